// HubClient: a scripted client of a hub for tests, built on the messaging
// transport: requests on a REQ pipe, raw ones included, and events on SUB
// pipes.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <utils/messageaddress.h>

namespace qv {
class AMessageContext;
}

namespace standin::test {

// Uses a message context of its own (the hub address with a unique logical
// name), so its pipes never mix with those of devices or of an in-process hub.
// One thread uses a client.
class HubClient {
public:
    explicit HubClient(const MessageAddress& hubAddress, int64_t timeoutMs = 5000);
    ~HubClient();
    HubClient(const HubClient&) = delete;
    HubClient& operator=(const HubClient&) = delete;

    bool IsValid() const { return m_requests != nullptr; }
    qv::AMessageContext* Context() const { return m_context; }
    qv::AMessagePipeProvider* Provider() const;

    // One answer of the hub, undecoded.
    struct RawAnswer {
        std::string typeName;
        std::string payload;
    };
    // Sends the request under any type name with any payload that is a
    // protobuf encoding (as raw bytes); false when nothing came back in time.
    bool CallRaw(const std::string& typeName, const std::string& payload, RawAnswer& answer);

    // Sends the request and decodes the answer into reply when its type is
    // the reply's; otherwise the answer is kept in LastAnswer and the call is
    // false.
    bool Call(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply);
    // The answer of the last call.
    const RawAnswer& LastAnswer() const { return m_last; }
    // The text of a qv.hvx.Error (or of any answer whose field 1 is a string)
    // in the last answer; empty when it is none.
    std::string LastErrorText() const;

    // A SUB pipe connected to the address and subscribed to the prefix and to
    // the first event's type (by default the hub's hello, which its event and
    // broadcast publishers send with every heartbeat period), returned once
    // such an event arrived, so that later events are not lost; null when none
    // came in time. The pipe belongs to this client.
    qv::AMessagePipeEventListener* Listen(const MessageAddress& address, const std::string& prefix,
                                          const std::string& firstEvent = "qv.hvx.HelloEvent");
    // Takes events until one of the type arrives and decodes it; the others
    // (hellos included) are dropped. False on time-out.
    bool WaitForEvent(qv::AMessagePipeEventListener* listener, google::protobuf::MessageLite& event,
                      int64_t timeoutMs = -1);
    // The next event of any type but the hub's hello, undecoded, with its
    // channel name and id.
    struct RawEvent {
        std::string typeName;
        std::string channelName;
        int32_t channelId = 0;
        std::string payload;
    };
    bool NextEvent(qv::AMessagePipeEventListener* listener, RawEvent& event, int64_t timeoutMs = -1);

private:
    int64_t m_timeoutMs;
    qv::AMessageContext* m_context = nullptr;
    qv::AMessagePipeRequestReply* m_requests = nullptr;
    RawAnswer m_last;
    int m_listeners = 0;
};

}  // namespace standin::test
