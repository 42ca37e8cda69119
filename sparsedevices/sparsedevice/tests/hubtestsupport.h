// What every test of devices on an in-process stand-in hub shares: a polling
// wait, a fixture with the hub and a client of it, and a request/reply
// client of a device's pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <utilstestsupport/testwaits.h>

#include "logcapture.h"

namespace google::protobuf {
class MessageLite;
}

namespace qv {
class AMessagePipeRequestReply;
}

namespace qv::sd::test {

using qv::test::WaitUntil;

// A private home, an in-process hub for each test whose address the devices
// of this process use, a client of the hub, and the test's log records.
class HubTest : public LogCapture {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<standin::test::InProcessHub> m_hub;
    std::unique_ptr<standin::test::HubClient> m_client;
};

// A request/reply client to a device's pipe, found through the hub; for the
// test's thread.
class PipeClient {
public:
    // Looks the device's address up at the hub; pipeName prefixes the
    // client's unique pipe name.
    PipeClient(standin::test::HubClient& hub, const std::string& deviceName, const std::string& pipeName);

    bool IsValid() const { return m_pipe != nullptr; }
    struct Answer {
        std::string typeName;
        // The text of a qv.hvx.Error; empty for other answers.
        std::string errorText;
    };
    // Sends a request under typeName with the payload of message (which may
    // lack required fields) and decodes the answer into reply when given and
    // of the answer's type. False when nothing came back.
    bool Send(const std::string& typeName, const google::protobuf::MessageLite& payload, Answer& answer,
              google::protobuf::MessageLite* reply = nullptr);

private:
    AMessagePipeRequestReply* m_pipe = nullptr;
};

}  // namespace qv::sd::test
