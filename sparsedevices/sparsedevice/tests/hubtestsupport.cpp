// The hub fixture and device pipe client of the device tests.
#include "hubtestsupport.h"

#include <chrono>
#include <thread>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <utilstestsupport/testwaits.h>

namespace qv::sd::test {

namespace {

// Gives each test its own hub and a client of it, and lets a test send raw requests to a device's
// pipe. The pipe's address is looked up at the hub by device name; a request then goes out and its
// answer is read within this time limit, which applies to the send and to the receive separately.
constexpr int64_t kAnswerTimeoutMs = 5000;

}  // namespace

void HubTest::SetUp() {
    LogCapture::SetUp();
    ASSERT_FALSE(standin::test::UsePrivateHome().empty());
    m_hub = std::make_unique<standin::test::InProcessHub>();
    ASSERT_TRUE(m_hub->Start());
    m_hub->ExportAddress();
    m_client = std::make_unique<standin::test::HubClient>(m_hub->Addresses().request);
    ASSERT_TRUE(m_client->IsValid());
}

void HubTest::TearDown() {
    // The client goes before the hub it talks to, and the log capture goes last so that it still
    // records what both log while closing.
    m_client.reset();
    m_hub.reset();
    LogCapture::TearDown();
}

PipeClient::PipeClient(standin::test::HubClient& hub, const std::string& deviceName, const std::string& pipeName) {
    hvx::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    hvx::GetDeviceRequestReplyAddress_Reply reply;
    // A failed lookup leaves m_pipe null, so IsValid is false and Send returns false.
    if (!hub.Call(request, reply)) {
        return;
    }
    m_pipe = hub.Provider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()),
                                                   standin::test::UniqueName(pipeName));
}

bool PipeClient::Send(const std::string& typeName, const google::protobuf::MessageLite& payload, Answer& answer,
                      google::protobuf::MessageLite* reply) {
    answer = Answer();
    if (m_pipe == nullptr) {
        return false;
    }
    AMessageContext* context = m_pipe->GetMessageContext();
    // Encoded through an empty carrier so that the payload may lack required
    // fields of its type.
    hvx::Empty carrier;
    // Protobuf keeps fields unknown to a message when parsing and writes them out again, so the
    // payload's bytes pass through the carrier unchanged.
    if (!carrier.ParseFromString(payload.SerializePartialAsString())) {
        return false;
    }
    std::unique_ptr<AMessage> request(m_pipe->CreateMessage());
    if (!context->EncodeMessage(&carrier, request.get())) {
        return false;
    }
    // Named after encoding, because the encoded message was the carrier and not the requested
    // type.
    request->SetTypeName(typeName);
    if (!m_pipe->SendNext(request.get(), kAnswerTimeoutMs, nullptr)) {
        return false;
    }
    std::unique_ptr<AMessage> received(m_pipe->ReceiveNext(kAnswerTimeoutMs, nullptr));
    if (!received) {
        return false;
    }
    answer.typeName = received->GetTypeName();
    hvx::Error error;
    if (answer.typeName == error.GetTypeName() && context->DecodeMessage(received.get(), &error)) {
        answer.errorText = error.error();
    }
    // An answer of another type leaves reply untouched, and Send still returns true.
    if (reply != nullptr && answer.typeName == reply->GetTypeName()) {
        context->DecodeMessage(received.get(), reply);
    }
    return true;
}

}  // namespace qv::sd::test
