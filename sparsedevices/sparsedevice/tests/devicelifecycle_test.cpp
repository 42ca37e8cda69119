// A device's life with the hub: start-up, registration values, being pruned
// and registering again, the hub stopping, a failed connection, and the
// configuration-changed events.
#include <gtest/gtest.h>

#include <cstdlib>

#include "descriptors.pb.h"
#include "hvxrequests.pb.h"
#include "sparsedeviceevents.pb.h"

#include <channels/channelobserver.h>
#include <channels/channelproducer.h>
#include <utilstestsupport/scopedenvironment.h>

#include "devicetestsupport.h"

namespace qv::sd::test {
namespace {

// Each test sets one or more devices against the fixture's in-process hub and compares the
// requests the hub recorded with what the device itself reports. Most devices live on a
// DeviceRunner thread, so their state is read through Run, while a device that needs no loop is
// built directly on the test's thread. Tests that make the hub prune or stop a device first wait
// until that device hears the hub, since an event published earlier could miss it. Effects that
// arrive from another thread are polled with WaitUntil.
class DeviceLifecycle : public DeviceTest {};

TEST_F(DeviceLifecycle, StartsUpInOrderAndUnregistersWithFinalStatistics) {
    TestApplication application("app", "App", 7);
    DeviceRunner runner;
    // Producers C and A, observer B: registered as A, C, B.
    ASSERT_TRUE(runner.Start(MakeManifest("starter", R"(, "CustomChannels": [
        {"ChannelName": "A", "ChannelType": "Integer"}, {"ChannelName": "B", "ChannelType": "Integer"},
        {"ChannelName": "C", "ChannelType": "Vec3"}],
        "ProducerChannels": ["C", "A"], "ObserverChannels": ["B"])"),
                             &application));

    // This list is both the filter and the expected result, so the comparison fails on a wrong
    // order, an absent request and a repeated one alike.
    const std::vector<std::string> startup = {
        "qv.hvx.GetServerEventAddress",        "qv.hvx.GetServerDataEventBroadcastAddress",
        "qv.hvx.RegisterSparseDevice",         "qv.hvx.CreateServerDataEventListenerAddress",
        "qv.hvx.GetChannelInfos",              "qv.hvx.RegisterSparseDeviceChannels",
        "qv.hvx.ReportSparseDeviceInitialized"};
    EXPECT_EQ(RecordedTypes(startup), startup);

    const std::vector<hvx::RegisterSparseDevice> registered = Recorded<hvx::RegisterSparseDevice>();
    ASSERT_EQ(registered.size(), 1u);
    const descriptors::data::SparseDeviceDescription& description = registered[0].description();
    EXPECT_EQ(description.device_name(), "starter");
    // The manifest gives no label, so the device name takes its place.
    EXPECT_EQ(description.device_label(), "starter");
    EXPECT_EQ(description.device_type(), "Input");
    // The application's id 7 travels in application_id because the device type is Input; only the
    // type Shim moves it to the other field.
    EXPECT_EQ(description.application_id(), 7u);
    EXPECT_EQ(description.shim_application_id(), 0u);
    // The address is read on the device's thread, which owns the server.
    EXPECT_EQ(registered[0].address(),
              runner.Run([](TestDevice& device) { return device.GetRequestReplyServer()->GetAddress().ToString(); }));

    const std::vector<hvx::RegisterSparseDeviceChannels> channels = Recorded<hvx::RegisterSparseDeviceChannels>();
    ASSERT_EQ(channels.size(), 1u);
    // The application leaves noAutoMapping alone, so mapping is on; the pruning test sets it and
    // expects false here.
    EXPECT_TRUE(channels[0].automap_producer_channels());
    ASSERT_EQ(channels[0].channels_size(), 3);
    // The manifest lists the producers as C, A, yet they are sent sorted by name and ahead of the
    // observer. Role 0 goes with producers and role 1 with observers.
    const char* names[] = {"A", "C", "B"};
    const int roles[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(channels[0].channels(i).channel_name(), names[i]);
        EXPECT_EQ(channels[0].channels(i).role(), roles[i]);
    }
    // The ids must already be set on the device's own channel objects once Start has returned, not
    // only known to the hub.
    const std::vector<int32_t> ids = runner.Run([](TestDevice& device) {
        return std::vector<int32_t>{device.GetProducerChannel("A")->GetId(), device.GetProducerChannel("C")->GetId(),
                                    device.GetObserverChannel("B")->GetId()};
    });
    for (int32_t id : ids) {
        EXPECT_NE(id, 0);
    }
    EXPECT_EQ(runner.Run([](TestDevice& device) { return device.GetState(); }), SparseDevice::kStateRunning);

    // Stop returns after the device has been destroyed and its thread joined, so the closing
    // requests are already recorded and need no polling.
    runner.Stop();
    const std::vector<std::string> ending =
        RecordedTypes({"qv.hvx.SparseDeviceStatsUpdate", "qv.hvx.UnregisterSparseDevice"});
    // Statistics may also have been sent while the device ran, so only the last two entries are
    // compared; the size check keeps the index size() - 2 valid.
    ASSERT_GE(ending.size(), 2u);
    EXPECT_EQ(ending[ending.size() - 2], "qv.hvx.SparseDeviceStatsUpdate");
    EXPECT_EQ(ending.back(), "qv.hvx.UnregisterSparseDevice");
}

TEST_F(DeviceLifecycle, RegistrationValuesFromTheManifestAndApplication) {
    TestApplication application("app", "App", 9);
    // The rates trace the limits: 0 in the manifest gives the default 10, 0.5 is raised to 1, 1001
    // is kept and 1e9 is lowered to 1001. Only the exact type Shim puts the id 9 into
    // shim_application_id; Shimmer, Shi and Sh differ from it by a few letters and are treated as
    // ordinary types. An empty label becomes the device name, "case".
    struct Case {
        const char* deviceType;
        const char* label;
        float manifestHertz;
        uint32_t applicationId;
        uint32_t shimApplicationId;
        const char* registeredLabel;
        float hertz;
    } cases[] = {
        {"Input", "Label", 0.0f, 9, 0, "Label", 10.0f},
        {"Shim", "", 30.0f, 0, 9, "case", 30.0f},
        {"Shimmer", "Label", 0.5f, 9, 0, "Label", 1.0f},
        {"Shi", "Label", 1001.0f, 9, 0, "Label", 1001.0f},
        {"Sh", "Label", 1e9f, 9, 0, "Label", 1001.0f},  // faster than any device serves
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceType);
        // One hub serves all the cases, so requests of the previous device, including those from
        // its destruction, are dropped before the count below.
        m_hub->Hub().ClearRecordedRequests();
        ManifestProcessor::ManifestData data = MakeManifest("case");
        data.deviceType = c.deviceType;
        data.deviceLabel = c.label;
        data.updateHertz = c.manifestHertz;
        // Built and connected on this thread, which then owns it.
        TestDevice device;
        // Init alone connects and registers; neither FinishInitialization nor Start is needed for
        // the values checked here.
        ASSERT_TRUE(device.Init(data, &application));
        EXPECT_FLOAT_EQ(device.GetUpdateHertz(), c.hertz);
        EXPECT_EQ(device.GetInfo().label, c.registeredLabel);
        // Already registered: nothing more to do.
        EXPECT_TRUE(device.SetupComms());
        const std::vector<hvx::RegisterSparseDevice> registered = Recorded<hvx::RegisterSparseDevice>();
        // The count of one covers both Init and the second SetupComms call.
        ASSERT_EQ(registered.size(), 1u);
        EXPECT_EQ(registered[0].description().application_id(), c.applicationId);
        EXPECT_EQ(registered[0].description().shim_application_id(), c.shimApplicationId);
        EXPECT_EQ(registered[0].description().device_label(), c.registeredLabel);
    }
}

TEST_F(DeviceLifecycle, PrunedDeviceRegistersAgainWithItsChannels) {
    TestApplication application("app", "App", 3);
    // The switch has to be set before the device starts, because it is sent along with the channel
    // registration.
    application.GetManifestProcessor().GetApplicationData().noAutoMapping = true;
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("pruned", R"(, "ProducerChannels": ["Count"])"), &application));
    DeviceRunner other;
    ASSERT_TRUE(other.Start(MakeManifest("other")));
    ASSERT_TRUE(runner.WaitUntilHearingTheHub());
    // The id from the first registration is kept because a changed id is what tells the second
    // registration from the first.
    const int32_t firstId = runner.DeviceId();

    // The pruning message is logged at verbose level, so the level is raised for this stretch and
    // put back afterwards.
    const int verbosity = Logger::Get().SetVerbosity(kLogVerbose);
    ASSERT_TRUE(m_hub->Hub().PruneDevice("pruned"));
    // Running alone would already be true before the pruning takes effect, hence the id
    // comparison. The postInits condition requires that OnPostInit has run once in total, over
    // both registrations.
    ASSERT_TRUE(WaitUntil([&] {
        return runner.Run([&](TestDevice& device) {
            return device.GetState() == SparseDevice::kStateRunning && device.GetDeviceId() != firstId &&
                   device.postInits == 1;
        });
    }));
    Logger::Get().SetVerbosity(verbosity);
    EXPECT_TRUE(HasLogged("My sparse device was PRUNED: pruned", kLogVerbose));
    // Pruned devices do not unregister; they register again, channels too.
    EXPECT_TRUE(Recorded<hvx::UnregisterSparseDevice>().empty());
    // Three registrations are "pruned", "other" and "pruned" again; the channel registrations
    // below add up the same way.
    EXPECT_EQ(Recorded<hvx::RegisterSparseDevice>().size(), 3u);
    const std::vector<hvx::RegisterSparseDeviceChannels> channels = Recorded<hvx::RegisterSparseDeviceChannels>();
    ASSERT_EQ(channels.size(), 3u);
    // The last entry is the repeated registration, which must still carry the application's
    // noAutoMapping choice.
    EXPECT_FALSE(channels.back().automap_producer_channels());
    EXPECT_EQ(channels.back().channels(0).channel_name(), "Count");

    // The manifest's own channels reach the new channel factory too: "Late"
    // is known only from the manifest. Made while running, it is registered
    // at once and mapped whatever the application's switch.
    const int32_t lateId = runner.Run([](TestDevice& device) {
        ChannelProducer* late = device.MakeProducerChannel("Late");
        return late != nullptr ? late->GetId() : -1;
    });
    // A producer that could not be made yields -1, so this one check covers both its creation and
    // its id.
    EXPECT_GT(lateId, 0);
    const std::vector<hvx::RegisterSparseDeviceChannels> late = Recorded<hvx::RegisterSparseDeviceChannels>();
    // The three earlier registrations plus one for "Late" alone.
    ASSERT_EQ(late.size(), 4u);
    EXPECT_TRUE(late.back().automap_producer_channels());

    // Another device leaving is reported to the device kind.
    other.Stop();
    ASSERT_TRUE(WaitUntil([&] {
        return runner.Run([](TestDevice& device) {
            std::lock_guard lock(device.mutex);
            // Equality also demands that the device's own pruning was not reported to it as
            // another device leaving; that would put "pruned" into the list.
            return device.unregisteredDevices == std::vector<std::string>{"other"};
        });
    }));
}

TEST_F(DeviceLifecycle, HubStoppingEndsTheDeviceWithoutWaiting) {
    TestApplication application("app", "App", 4);
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("stopper"), &application));
    ASSERT_TRUE(runner.WaitUntilHearingTheHub());
    // Statistics may have been sent before the stop, so the final check compares against this
    // count and not against zero.
    const size_t statsBefore = Recorded<hvx::SparseDeviceStatsUpdate>().size();

    m_hub->Hub().RequestStop();
    // The stop arrives asynchronously and is polled. Once the application has been asked to stop,
    // the device must already show both flags.
    ASSERT_TRUE(WaitUntil([&] { return application.IsStopRequested(); }));
    EXPECT_TRUE(runner.Run([](TestDevice& device) { return device.IsQuitting() && device.IsHubStopping(); }));
    EXPECT_TRUE(HasLogged("(stopper) Halvex stopping", kLogVerbose));

    runner.Stop();
    // Unregistered without final statistics and without waiting for the
    // answer (a missing answer is not an error then).
    ASSERT_TRUE(WaitUntil([&] { return Recorded<hvx::UnregisterSparseDevice>().size() == 1; }));
    EXPECT_EQ(Recorded<hvx::SparseDeviceStatsUpdate>().size(), statsBefore);
    EXPECT_FALSE(HasLogged("Failed to unregister sparse device from Halvex"));
}

// A device without a name is refused before it takes any pipe: the name ""
// is the application's own hub client, which the failed device would
// otherwise take down with its own pipes.
TEST_F(DeviceLifecycle, ADeviceWithoutANameLeavesTheApplicationsHubClientAlone) {
    TestApplication application("app", "App", 9);
    // The pointer is kept to show later that the application still has the same client and not a
    // replacement.
    AMessagePipeRequestReply* hubClient = application.GetServerRequestReply();
    ASSERT_NE(hubClient, nullptr);
    {
        // The manifest processor refuses such a name; an entry can still be
        // made by hand.
        ManifestProcessor::ManifestData data = MakeManifest("unnamed");
        data.deviceName.clear();
        // The inner scope destroys the failed device before the client is checked, since its
        // teardown is what could take the client's pipes down.
        TestDevice device;
        EXPECT_FALSE(device.Init(data, &application));
        EXPECT_TRUE(HasLogged("SparseDevice::Init failed, the device has no name", kLogError));
    }
    EXPECT_EQ(application.GetServerRequestReply(), hubClient);
    hvx::GetServerEventAddress_Reply reply;
    // An unchanged pointer does not prove a working pipe, so a real exchange with the hub follows.
    EXPECT_TRUE(application.SendReceive(hvx::GetServerEventAddress(), reply, 5000));
}

TEST_F(DeviceLifecycle, DeviceWithoutHubIsNeverMarkedRunning) {
    // The unique loopback name has no hub behind it, and the variable overrides the fixture's
    // exported address for this test only.
    qv::test::ScopedEnvironmentVariable address("QV_HVX_ADDRESS",
                                                ("LOOPBACK:" + standin::test::UniqueName("nohub")).c_str());
    TestDevice device;
    // Short timeouts, because both Init and Update below run into them.
    device.SetHubTimeouts({50, 50});
    EXPECT_FALSE(device.Init(MakeManifest("lonely"), nullptr));
    EXPECT_TRUE(HasLogged("Failed to setup communication channels", kLogError));
    // The update pass tries again and fails again; the device stays
    // unregistered and its kind's update never runs.
    EXPECT_FALSE(device.Update());
    EXPECT_EQ(device.GetState(), SparseDevice::kStateNotRegistered);
    EXPECT_EQ(device.updates, 0);
    // Finishing after a failed Init must be refused and must not move the state on to running.
    EXPECT_FALSE(device.FinishInitialization());
    EXPECT_EQ(device.GetState(), SparseDevice::kStateNotRegistered);
}

// The events the hub received from a device, of one type.
template <typename Event>
std::vector<Event> SentEvents(const std::vector<hvx::SendSparseDeviceEvent>& sent) {
    std::vector<Event> events;
    for (const hvx::SendSparseDeviceEvent& request : sent) {
        Event event;
        // The type name is compared first because protobuf can parse the bytes of one message as
        // another without an error. A payload that does not parse is left out, which shows up as a
        // lower count.
        if (request.type_name() == Event::default_instance().GetTypeName() &&
            event.ParseFromString(request.payload())) {
            events.push_back(event);
        }
    }
    return events;
}

TEST_F(DeviceLifecycle, OneConfigurationEventPerChangeAlsoAfterReinitialisation) {
    TestApplication application("app", "App", 5);
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("configured"), &application));
    ASSERT_TRUE(runner.WaitUntilHearingTheHub());
    const int32_t firstId = runner.DeviceId();
    // Pruning makes the device set itself up a second time; if its change listener were then
    // attached twice, each change below would send two events.
    ASSERT_TRUE(m_hub->Hub().PruneDevice("configured"));
    ASSERT_TRUE(WaitUntil([&] {
        return runner.Run([&](TestDevice& device) {
            return device.GetState() == SparseDevice::kStateRunning && device.GetDeviceId() != firstId;
        });
    }));

    // Changed from this thread, not the device's.
    std::shared_ptr<TestDevice> device = runner.Device().lock();
    ASSERT_TRUE(device);
    cfg::ConfigurationState& state = device->GetConfigurationState();
    // Clears any request left from start-up, so the one found after SetString must come from that
    // change.
    application.ConsumeRefreshRequest();
    state.SetString("Mode", "fast");
    EXPECT_TRUE(application.ConsumeRefreshRequest());
    state.SetInt("Level", 2);
    state.RemoveSetting("Level");
    // Removing a setting that does not exist changes nothing, so these four calls make three
    // events.
    state.RemoveSetting("Absent");
    // The runner must hold the last reference again, so that the device is destroyed on its own
    // thread when the runner stops.
    device.reset();

    std::vector<ConfigurationChangedEvent> events;
    ASSERT_TRUE(WaitUntil([&] {
        events = SentEvents<ConfigurationChangedEvent>(Recorded<hvx::SendSparseDeviceEvent>());
        return events.size() >= 3;
    }));
    // The last event is queued after the first two, so duplicates of those
    // would have arrived before it.
    ASSERT_EQ(events.size(), 3u);
    ASSERT_EQ(events[0].changed_settings_size(), 1);
    EXPECT_EQ(events[0].changed_settings(0).name(), "Mode");
    EXPECT_EQ(events[0].changed_settings(0).value().string_value(), "fast");
    EXPECT_EQ(events[0].removed_settings_size(), 0);
    // settings holds the whole configuration after the change: Mode alone here, Mode and Level in
    // the second event, and Mode alone again in the third.
    EXPECT_EQ(events[0].settings_size(), 1);
    EXPECT_EQ(events[1].changed_settings(0).name(), "Level");
    EXPECT_EQ(events[1].settings_size(), 2);
    ASSERT_EQ(events[2].removed_settings_size(), 1);
    EXPECT_EQ(events[2].removed_settings(0).name(), "Level");
    // A removed setting is sent by name without its old value, so 0 is read and not the 2 set
    // before.
    EXPECT_EQ(events[2].removed_settings(0).value().int_value(), 0);
    EXPECT_EQ(events[2].changed_settings_size(), 0);
    EXPECT_EQ(events[2].settings_size(), 1);
}

}  // namespace
}  // namespace qv::sd::test
