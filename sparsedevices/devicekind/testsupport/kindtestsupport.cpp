// The device kinds' test fixture, request client and channel watcher.
#include <devicekind/kindtestsupport.h>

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

// Turns manifest text or files into device entries, filters the requests the hub recorded, and
// reaches a running device through the hub, by pipe for requests and by listener for samples. A
// manifest that does not parse is a non-fatal test failure, so the caller carries on with whatever
// entry is returned. The request client compares type names before it reports success. The watcher
// opens one listener when constructed, and its two reading methods both take events from it, so a
// sample read by one is gone for the other.
ManifestProcessor::ManifestData KindTest::ParseManifest(const std::string& json) {
    ManifestProcessor processor;
    EXPECT_TRUE(processor.ProcessManifestString(json)) << json;
    // Returned by value because the processor dies here. The empty check matters since front() on
    // an empty container is undefined; the caller then gets a default entry.
    return processor.Datas().empty() ? ManifestProcessor::ManifestData() : processor.Datas().front();
}

ManifestProcessor::ManifestData KindTest::LoadDataManifest(const std::string& fileName, const std::string& deviceName) {
    ManifestProcessor processor;
    const std::string path = std::string(QV_PROJECT_DATA_DIR) + "/" + fileName;
    EXPECT_TRUE(processor.ProcessManifest(path)) << path;
    ManifestProcessor::ManifestData data =
        processor.Datas().empty() ? ManifestProcessor::ManifestData() : processor.Datas().front();
    // Renames the returned copy after parsing, so the rest of the entry stays as the file gives
    // it.
    data.deviceName = deviceName;
    return data;
}

std::vector<hvx::SendSparseDeviceEvent> KindTest::SentDeviceEvents(const std::string& eventTypeName) const {
    std::vector<hvx::SendSparseDeviceEvent> sent;
    for (const standin::RecordedRequest& request : m_hub->Hub().GetRecordedRequests()) {
        // Gives null for a recorded request of any other message type, which the test below then
        // skips.
        auto event = std::dynamic_pointer_cast<const hvx::SendSparseDeviceEvent>(request.message);
        if (event && event->type_name() == eventTypeName) {
            sent.push_back(*event);
        }
    }
    return sent;
}

::testing::AssertionResult KindClient::Call(const google::protobuf::MessageLite& request,
                                            google::protobuf::MessageLite& reply) {
    Answer answer;
    if (!Send(request.GetTypeName(), request, answer, &reply)) {
        return ::testing::AssertionFailure() << "no answer to " << request.GetTypeName();
    }
    // An error answer ends up here as well, since its type name differs from the expected reply's;
    // reply is meaningful only after success.
    if (answer.typeName != reply.GetTypeName()) {
        return ::testing::AssertionFailure() << request.GetTypeName() << " answered " << answer.typeName << " "
                                             << answer.errorText;
    }
    return ::testing::AssertionSuccess();
}

std::string KindClient::ErrorOf(const google::protobuf::MessageLite& request, std::string* lastType) {
    Answer answer;
    if (!Send(request.GetTypeName(), request, answer)) {
        // Leaves lastType untouched, so a caller that must tell silence from an answer without
        // error text should set it beforehand.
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
    // The watcher holds a bare pointer to the listener and a reference to the client and releases
    // neither, so the client must outlive it. With a null listener, Next returns false and Count
    // returns 0 at once.
    m_listener = client.Listen(addresses.broadcast, eventTypeName);
}

bool ChannelWatcher::Next(google::protobuf::MessageLite& sample, int64_t timeoutMs) {
    // One deadline covers the whole call, so events of other channels cannot prolong it: with an
    // unscaled 5000 ms, an unrelated event after 3000 ms leaves 2000 ms for the next wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qv::test::ScaledWaitMs(timeoutMs));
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
            // A matching event whose payload does not parse ends the call with false; it does not
            // wait for another sample.
            return sample.ParseFromString(event.payload);
        }
    }
    return false;
}

int ChannelWatcher::Count(int64_t windowMs) {
    // Unlike the timeout in Next, the window is not scaled: a longer one would let in more samples
    // and change the count.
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
        // Needs no type check or decoding, as the listener was opened for one event type; events
        // of other channels use up window time but are not counted.
        if (event.channelName == m_channelName) {
            ++count;
        }
    }
    return count;
}

}  // namespace qv::sd::test
