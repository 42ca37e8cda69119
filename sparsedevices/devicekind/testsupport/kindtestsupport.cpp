// The device kinds' test fixture, request client and channel watcher.
#include <devicekind/kindtestsupport.h>

#include <chrono>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>

namespace qv::sd::test {

namespace {

constexpr int64_t kAnswerTimeoutMs = 5000;

}  // namespace

void KindTest::SetUp() {
    LogCapture::SetUp();
    ASSERT_FALSE(standin::test::UsePrivateHome().empty());
    m_hub = std::make_unique<standin::test::InProcessHub>();
    ASSERT_TRUE(m_hub->Start());
    m_hub->ExportAddress();
    m_client = std::make_unique<standin::test::HubClient>(m_hub->Addresses().request);
    ASSERT_TRUE(m_client->IsValid());
}

void KindTest::TearDown() {
    m_client.reset();
    m_hub.reset();
    LogCapture::TearDown();
}

ManifestProcessor::ManifestData KindTest::ParseManifest(const std::string& json) {
    ManifestProcessor processor;
    EXPECT_TRUE(processor.ProcessManifestString(json)) << json;
    return processor.Datas().empty() ? ManifestProcessor::ManifestData() : processor.Datas().front();
}

ManifestProcessor::ManifestData KindTest::LoadDataManifest(const std::string& fileName, const std::string& deviceName) {
    ManifestProcessor processor;
    const std::string path = std::string(QV_PROJECT_DATA_DIR) + "/" + fileName;
    EXPECT_TRUE(processor.ProcessManifest(path)) << path;
    ManifestProcessor::ManifestData data =
        processor.Datas().empty() ? ManifestProcessor::ManifestData() : processor.Datas().front();
    data.deviceName = deviceName;
    return data;
}

KindClient::KindClient(standin::test::HubClient& hub, const std::string& deviceName) {
    hvx::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    hvx::GetDeviceRequestReplyAddress_Reply reply;
    if (!hub.Call(request, reply)) {
        return;
    }
    m_pipe = hub.Provider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()),
                                                   standin::test::UniqueName("kindclient"));
}

bool KindClient::Send(const std::string& typeName, const google::protobuf::MessageLite& payload, Answer& answer,
                      google::protobuf::MessageLite* reply) {
    answer = Answer();
    if (m_pipe == nullptr) {
        return false;
    }
    AMessageContext* context = m_pipe->GetMessageContext();
    // Encoded through an empty carrier so that the payload may lack required
    // fields of its type.
    hvx::Empty carrier;
    if (!carrier.ParseFromString(payload.SerializePartialAsString())) {
        return false;
    }
    std::unique_ptr<AMessage> request(m_pipe->CreateMessage());
    if (!context->EncodeMessage(&carrier, request.get())) {
        return false;
    }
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
    if (reply != nullptr && answer.typeName == reply->GetTypeName()) {
        context->DecodeMessage(received.get(), reply);
    }
    return true;
}

::testing::AssertionResult KindClient::Call(const google::protobuf::MessageLite& request,
                                            google::protobuf::MessageLite& reply) {
    Answer answer;
    if (!Send(request.GetTypeName(), request, answer, &reply)) {
        return ::testing::AssertionFailure() << "no answer to " << request.GetTypeName();
    }
    if (answer.typeName != reply.GetTypeName()) {
        return ::testing::AssertionFailure() << request.GetTypeName() << " answered " << answer.typeName << " "
                                             << answer.errorText;
    }
    return ::testing::AssertionSuccess();
}

std::string KindClient::ErrorOf(const google::protobuf::MessageLite& request, std::string* lastType) {
    Answer answer;
    if (!Send(request.GetTypeName(), request, answer)) {
        return "";
    }
    if (lastType != nullptr) {
        *lastType = answer.typeName;
    }
    return answer.errorText;
}

ChannelWatcher::ChannelWatcher(standin::test::HubClient& client, const standin::HubAddresses& addresses,
                               const std::string& eventTypeName, const std::string& channelName)
    : m_client(client), m_channelName(channelName) {
    m_listener = client.Listen(addresses.broadcast, eventTypeName);
}

bool ChannelWatcher::Next(google::protobuf::MessageLite& sample, int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_listener != nullptr) {
        const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count();
        if (left <= 0) {
            return false;
        }
        standin::test::HubClient::RawEvent event;
        if (!m_client.NextEvent(m_listener, event, left)) {
            return false;
        }
        if (event.channelName == m_channelName && event.typeName == sample.GetTypeName()) {
            return sample.ParseFromString(event.payload);
        }
    }
    return false;
}

int ChannelWatcher::Count(int64_t windowMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    int count = 0;
    while (m_listener != nullptr) {
        const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count();
        if (left <= 0) {
            break;
        }
        standin::test::HubClient::RawEvent event;
        if (!m_client.NextEvent(m_listener, event, left)) {
            break;
        }
        if (event.channelName == m_channelName) {
            ++count;
        }
    }
    return count;
}

}  // namespace qv::sd::test
