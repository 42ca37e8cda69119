// Channel lookup by property, the kinds' dispatchers and the state publish,
// on a device registered with an in-process hub.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include <devicekind/kindchannels.h>
#include <devicekind/kindstate.h>
#include <devicekind/kindtestsupport.h>

namespace qv::sd::test {
namespace {

// Runs the channel lookups, a pose dispatcher and the dirty-flag state publish against one device
// that the fixture builds from this manifest for each test. A lookup goes from a property to its
// setting's value and from there to a channel of that name. The entries are chosen so that
// different steps fail: CountChannel names a channel of another type, NumberChannel holds an
// integer and MissingChannel names a channel that is not declared. The tests judge the outcome by
// the returned pointer, the logged text and the producer's latest sample.
constexpr const char* kManifest = R"({
    "ManifestType": "SparseDevice", "DeviceName": "KindChannels", "DeviceType": "Headpose",
    "UpdateHertz": "unlimited",
    "ProducerChannels": ["Pose", "Count", "State"],
    "ObserverChannels": ["Pose", "Count"],
    "CustomChannels": [
        {"ChannelName": "Pose", "ChannelType": "Transform"},
        {"ChannelName": "Count", "ChannelType": "Integer"},
        {"ChannelName": "State", "ChannelType": "Head Tracking State"}],
    "ConfigurationProperties": {
        "PoseChannel": {"Type": "string", "Default": "Pose"},
        "CountChannel": {"Type": "string", "Default": "Count"},
        "StateChannel": {"Type": "string", "Default": "State"},
        "NumberChannel": {"Type": "integer", "Default": 5},
        "MissingChannel": {"Type": "string", "Default": "Nowhere"}},
    "ConfigurationSettings": {"PoseChannel": "Pose", "CountChannel": "Count", "StateChannel": "State",
        "NumberChannel": 5, "MissingChannel": "Nowhere"}
})";

class KindChannelsTest : public KindTest {
protected:
    void SetUp() override {
        KindTest::SetUp();
        // The device belongs to this thread: it runs Init here.
        m_device = std::make_unique<SparseDevice>(SparseDeviceType::Headpose);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a device
        // whose Init failed.
        ASSERT_TRUE(m_device->Init(ParseManifest(kManifest), nullptr));
    }
    void TearDown() override {
        // The device goes first, while everything the base fixture set up for it still exists.
        m_device.reset();
        KindTest::TearDown();
    }

    std::unique_ptr<SparseDevice> m_device;
};

TEST_F(KindChannelsTest, ProducersAreFoundByPropertyAndType) {
    using Transform = ch::TransformChannelDataEvent;
    struct Case {
        const char* property;
        bool found;
    };
    const Case cases[] = {
        {"PoseChannel", true},
        {"CountChannel", false},    // a channel of another type
        {"NumberChannel", false},   // a setting that is not text names no channel
        {"MissingChannel", false},  // no such channel
        {"NoSuchSetting", false},
    };
    for (const Case& c : cases) {
        // Empties the log so that the check below sees this case's records alone.
        ClearLog();
        // The %s takes the property's name, not the channel name it holds: the record for
        // MissingChannel ends in "MissingChannel", not in "Nowhere".
        KindProducer<Transform>* producer =
            FindProducerChannel<Transform>(*m_device, c.property, "Failed to find pose channel property %s");
        EXPECT_EQ(producer != nullptr, c.found) << c.property;
        // Checks both directions: a failed lookup must log the error, and the successful one for
        // PoseChannel must not.
        EXPECT_EQ(HasLogged(std::string("Failed to find pose channel property ") + c.property, kLogError), !c.found)
            << c.property;
    }
    // Untyped: any producer of that name.
    EXPECT_NE(FindUntypedProducerChannel(*m_device, "CountChannel", "no %s"), nullptr);
    // Dropping the type check does not help here: the setting is the number 5, so there is no name
    // to look up.
    EXPECT_EQ(FindUntypedProducerChannel(*m_device, "NumberChannel", "no %s"), nullptr);
    EXPECT_TRUE(HasLogged("no NumberChannel", kLogError));
}

TEST_F(KindChannelsTest, AMissingObserverIsOnlyLoggedVerbose) {
    using Transform = ch::TransformChannelDataEvent;
    EXPECT_NE(FindObserverChannel<Transform>(*m_device, "PoseChannel", "no observer %s"), nullptr);
    // The manifest lists Count among the observer channels too, so this lookup fails on the
    // channel's type, not on its absence.
    EXPECT_EQ(FindObserverChannel<Transform>(*m_device, "CountChannel", "no observer %s"), nullptr);
    EXPECT_FALSE(HasLogged("no observer CountChannel", kLogError));
}

TEST_F(KindChannelsTest, DispatcherPublishesAsTheDevice) {
    using Transform = ch::TransformChannelDataEvent;
    auto* producer = FindProducerChannel<Transform>(*m_device, "PoseChannel", "");
    ASSERT_NE(producer, nullptr);
    std::shared_ptr<TransformDispatcher> dispatcher = MakeTransformDispatcher(*m_device, producer, nullptr);
    ASSERT_TRUE(dispatcher->SetPosition(1.0f, 2.0f, 3.0f));
    EXPECT_TRUE(dispatcher->Update());
    // The cast gives null both when nothing was published and when the sample is of another type,
    // so the one assertion below covers both.
    auto sample = std::dynamic_pointer_cast<ProtoMessageDataTemplate<Transform>>(producer->GetLatestData());
    ASSERT_TRUE(sample);
    EXPECT_EQ(dispatcher->GetPosition(), glm::vec3(1.0f, 2.0f, 3.0f));
}

TEST_F(KindChannelsTest, StatePublishesOneSampleOnlyWhileDirty) {
    using State = ch::HeadTrackingStateDataEvent;
    ChannelProducer* channel = FindUntypedProducerChannel(*m_device, "StateChannel", "");
    ASSERT_NE(channel, nullptr);
    std::atomic<bool> dirty{false};
    std::mutex mutex;
    int mode = 0;
    // Captures mode by reference, so a sample carries the value mode has when it is filled, not
    // the 0 it has here.
    auto fill = [&](State& event) {
        event.set_mode(static_cast<qv::sd::QVHeadTrackingMode>(mode));
        event.set_confidence(1.0f);
        event.set_error(static_cast<qv::sd::QVHeadTrackingError>(0));
        event.set_map_events(0);
    };
    EXPECT_FALSE(PublishStateIfDirty<State>(channel, dirty, mutex, "state", fill));
    EXPECT_EQ(channel->GetLatestData(), nullptr);

    {
        // The guard's block ends before the next publish, which is handed the same mutex: a
        // std::mutex must not be locked again by the thread that holds it.
        std::lock_guard lock(mutex);
        // The stored 0 differs from 1, so this also raises dirty; storing 0 again would leave it
        // down.
        StoreIfChanged(mode, 1, dirty);
    }
    EXPECT_TRUE(PublishStateIfDirty<State>(channel, dirty, mutex, "state", fill));
    EXPECT_FALSE(dirty.load());
    auto sample = std::dynamic_pointer_cast<ProtoMessageDataTemplate<State>>(channel->GetLatestData());
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->event.mode(), 1);
    EXPECT_FALSE(PublishStateIfDirty<State>(channel, dirty, mutex, "state", fill));
    // Compares pointers, not contents: a second publish would have left a different sample object,
    // even with equal fields.
    EXPECT_EQ(channel->GetLatestData(), sample);
    // No channel: nothing, and the state stays dirty for when one exists.
    dirty = true;
    EXPECT_FALSE(PublishStateIfDirty<State>(nullptr, dirty, mutex, "state", fill));
    EXPECT_TRUE(dirty.load());
}

}  // namespace
}  // namespace qv::sd::test
