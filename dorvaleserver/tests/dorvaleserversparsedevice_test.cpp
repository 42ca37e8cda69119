// The server's own device against an in-process stand-in hub: its channels,
// settings, default room, input-controller trackers, channel-mapping events
// and frame-time statistic; the server's device start from manifests and the
// device kinds' registrations it walks.
#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "hvxevents.pb.h"
#include "hvxrequests.pb.h"

#include <gltestsupport/logrecorder.h>
#include <devicekind/devicekinds.h>
#include <headposesparsedevice/headposesparsedevice.h>
#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/eventdispatcher.h>
#include <messaging/messageutils.h>
#include "sparsedevicerequests.pb.h"
#include <resourcesharingservice/descriptorpassing.h>
#include <resourcesharingservice/serializerbuilder.h>
#include <utilstestsupport/testwaits.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/app/serverdevicekind.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalesensing/renderers/coplanarrenderer.h>
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>
#include <dorvalesensing/scenesensing.h>
#include <dorvalegeometry/plane/coplanarsettings.h>

namespace qv {
namespace {

using Device = DorvaleServerSparseDevice;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The project's server device manifest, parsed.
Json::Value DefaultDeviceManifest() {
    Json::Value root;
    std::istringstream text(ReadFile(std::string(QV_SOURCE_DATA_DIR) + "/DorvaleServerSparseDevice.json"));
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &root, nullptr));
    return root;
}

class ServerDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin::test::UsePrivateHome(); }

    void SetUp() override {
        m_hub = std::make_unique<standin::test::InProcessHub>();
        ASSERT_TRUE(m_hub->Start());
        m_hub->ExportAddress();
        m_directory = standin::test::UsePrivateHome() + standin::test::UniqueName("serverdevice") + "/";
        ASSERT_EQ(system(("mkdir -p '" + m_directory + "'").c_str()), 0);
    }

    // Writes a multi-device manifest of the given device entries and loads
    // it into the server.
    bool LoadManifest(const std::vector<Json::Value>& devices) {
        Json::Value root;
        root["ApplicationName"] = "DorvaleServerTest";
        root["ApplicationLabel"] = "Dorvale Server Test";
        for (const Json::Value& device : devices) {
            root["Manifests"].append(device);
        }
        const std::string path = m_directory + "manifest.json";
        std::ofstream(path) << root.toStyledString();
        return m_server.LoadManifest(path);
    }

    // Runs work(device) on the device's thread.
    template <typename Work>
    auto OnDevice(Work work) {
        std::shared_ptr<Device> device = m_server.GetDorvaleServerSparseDevice();
        EXPECT_TRUE(device);
        using Result = decltype(work(*device));
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> result = promise->get_future();
        m_server.GetDorvaleServerSparseDeviceMule().Async([device, work, promise]() mutable {
            promise->set_value(work(*device));
            return true;
        });
        return result.get();
    }

    // The event as the hub would deliver it.
    static bool SendMapping(Device& device, const std::string& channel, std::vector<std::string> oldProducers,
                            std::vector<std::string> newProducers) {
        hvx::ChannelMappingChangedEvent event;
        event.set_channel_name(channel);
        for (const std::string& name : oldProducers) {
            event.add_old_producers(name);
        }
        for (const std::string& name : newProducers) {
            event.add_new_producers(name);
        }
        std::unique_ptr<AMessage> message(device.GetRequestReplyServer()->CreateMessage());
        EXPECT_TRUE(device.GetEventDispatcher()->GetMessageContext()->EncodeMessage(&event, message.get()));
        message->SetTypeName(event.GetTypeName());
        return device.OnChannelMappingChangedEvent(message.get());
    }

    // The hub event as delivered to the device's handler; on its thread.
    template <typename Event>
    static bool Deliver(Device& device, const Event& event, bool (Device::*handler)(AMessage*)) {
        std::unique_ptr<AMessage> message(device.GetRequestReplyServer()->CreateMessage());
        EXPECT_TRUE(device.GetEventDispatcher()->GetMessageContext()->EncodeMessage(&event, message.get()));
        message->SetTypeName(event.GetTypeName());
        return (device.*handler)(message.get());
    }

    // The hub's event of an application registered for the process.
    static hvx::DeviceApplicationRegisteredEvent Registered(uint32_t applicationId, int64_t processId) {
        hvx::DeviceApplicationRegisteredEvent event;
        event.set_application_id(applicationId);
        descriptors::data::DeviceApplicationDescription* description = event.mutable_description();
        description->set_application_name("client");
        description->set_application_label("client");
        description->set_flag_4(false);
        description->set_flag_5(false);
        description->set_flag_6(false);
        description->set_process_id(processId);
        description->set_flag_8(false);
        description->set_text_9("");
        return event;
    }

    // Waits while the device runs its passes (the hub's events are handled in
    // a pass, at the device's rate) until done holds; false when it did not
    // within the test support's limit. Bounded by time, not by a count of
    // tasks run on the device: those run between passes, and many of them
    // may run before the next pass comes.
    template <typename Condition>
    bool PassUntil(Condition done) {
        return test::WaitUntil([&] { return done(); });
    }

    std::unique_ptr<standin::test::InProcessHub> m_hub;
    std::string m_directory;
    DorvaleServer m_server;
};

// A forked process that waits for a socket name on its pipe, takes the
// descriptors there and reads the frame through the first. Exit codes: 0 the
// frame, 2 refused, 3 another content, 4 never asked.
class ClientProcess {
public:
    static constexpr char kFrame[] = "the server's frame";
    // The resource whose offer the client asks for.
    static inline const Uuid kResource{0xf4a3e, 1};

    ClientProcess() {
        int ends[2] = {-1, -1};
        if (pipe(ends) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ends[1]);
            // Another thread may have held the log's lock at the fork.
            logdetail::g_processVerbosity.store(-1);
            char name[128] = {};
            const ssize_t length = read(ends[0], name, sizeof(name) - 1);
            if (length <= 0) {
                _exit(4);
            }
            graphics::ResourceSharingService::ReceivedDescriptors received;
            if (!graphics::ResourceSharingService::ReceiveDescriptors(std::string(name, length), kResource, -1,
                                                                       &received)) {
                _exit(2);
            }
            char seen[sizeof(kFrame)] = {};
            const bool same = received.GetDescriptors().size() == 1 &&
                              pread(received.GetDescriptors()[0].Get(), seen, sizeof(seen), 0) == sizeof(seen) &&
                              memcmp(seen, kFrame, sizeof(kFrame)) == 0;
            _exit(same ? 0 : 3);
        }
        close(ends[0]);
        m_ask = ends[1];
    }
    ~ClientProcess() { Finish(); }

    uint32_t GetPid() const { return static_cast<uint32_t>(m_pid); }
    void Ask(const std::string& name) {
        EXPECT_EQ(write(m_ask, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    }
    // The exit code; -1 when the process did not exit.
    int Finish() {
        if (m_ask >= 0) {
            close(m_ask);
            m_ask = -1;
        }
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return m_code;
    }

private:
    pid_t m_pid = -1;
    int m_ask = -1;
    int m_code = -1;
};

TEST_F(ServerDeviceTest, DefaultManifestStartsTheDeviceWithItsChannelsAndSettings) {
    ASSERT_TRUE(LoadManifest({DefaultDeviceManifest()}));
    ASSERT_TRUE(m_server.RunDevices());
    std::shared_ptr<Device> device = m_server.GetDorvaleServerSparseDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetSceneViewChannelName(), "Scene View");
    EXPECT_EQ(device->GetDeviceViewChannelName(), "Device View");
    EXPECT_EQ(device->GetFrameBufferChannelName(), "Frame Buffer");
    EXPECT_NE(device->GetEyeTrackingStateObserver(), nullptr);
    EXPECT_NE(device->GetHandTrackingDataObserver(), nullptr);

    // The members follow their settings, whoever changes them.
    EXPECT_FALSE(device->IsRedrawOnDemand());
    device->GetConfigurationState().SetBool("RedrawOnDemand", true);
    EXPECT_TRUE(device->IsRedrawOnDemand());
    device->GetConfigurationState().SetString("RedrawOnDemand", "yes");
    EXPECT_FALSE(device->IsRedrawOnDemand());
    device->SetDefaultRoomPath("rooms/a.room");
    cfg::ConfigurationSetting setting;
    ASSERT_TRUE(device->GetConfigurationState().CopySetting("DefaultRoomPath", setting));
    EXPECT_EQ(setting.value().string_value(), "rooms/a.room");
    device->GetConfigurationState().SetString("DefaultRoomPath", "b.zip");
    EXPECT_EQ(device->GetDefaultRoomPath(), "b.zip");
}

// Class of fault: a bound as a weapon. A client's SetDeviceConfiguration of
// "MaxClientTextBytes" = 1 was accepted, and from then on every text of
// every request was refused (the request that would undo it too); a reset
// answered with its reply and left the value. With the project's manifest,
// each bound set by the user to a value of their own: every bound the
// server holds, set by a client to every extreme (0, -1, 2^63 - 1, -2^63,
// 2^64 as a float, the texts "100" and "-1", 10^13 for a duration), is
// refused with the setting named and stays the user's; another client's
// requests keep working (a text of 4,000 bytes, a setting that is no bound
// given as text); a reset answers with its reply and puts back the user's
// value, after the owner changed it too; a reset that would remove a bound
// is refused.
TEST_F(ServerDeviceTest, NoClientMovesABoundAndAResetPutsTheUsersValueBack) {
    Json::Value manifest = DefaultDeviceManifest();
    // The user's values: each bound the server holds its shipped default
    // and 1.
    for (const InputLimits::Bound& bound : InputLimits::Bounds()) {
        Json::Value& value = manifest["ConfigurationSettings"][bound.key];
        ASSERT_TRUE(value.isIntegral()) << bound.key << " is not in the shipped manifest";
        EXPECT_EQ(value.asInt64(), bound.defaultValue) << bound.key;
        value = Json::Int64(value.asInt64() + 1);
    }
    ASSERT_TRUE(LoadManifest({manifest}));
    ASSERT_TRUE(m_server.RunDevices());
    std::shared_ptr<Device> device = m_server.GetDorvaleServerSparseDevice();
    ASSERT_TRUE(device);
    cfg::ConfigurationState& state = device->GetConfigurationState();
    // As the server's start binds them.
    m_server.GetScene().GetInputLimits().InitSettings(&state);

    standin::test::HubClient hub(m_hub->Addresses().request, 10000);
    hvx::GetDeviceRequestReplyAddress where;
    where.set_device_name(device->GetInfo().name);
    where.set_flag(false);
    hvx::GetDeviceRequestReplyAddress_Reply address;
    ASSERT_TRUE(hub.Call(where, address));
    AMessagePipeRequestReply* pipe =
        hub.Provider()->GetRequestReplyClient(MessageAddress::FromString(address.address()), "bounds");
    ASSERT_NE(pipe, nullptr);
    const auto valueOf = [&](const std::string& key) {
        sd::GetDeviceConfiguration_Reply reply;
        EXPECT_TRUE(MessageUtils::SendReceive(pipe, sd::GetDeviceConfiguration(), reply, 10000));
        for (const cfg::ConfigurationSetting& setting : reply.settings()) {
            if (setting.name() == key) {
                return setting.value();
            }
        }
        return cfg::Variant();
    };

    // Every bound the server holds, whoever added it.
    std::vector<std::string> held;
    for (const std::string& name : manifest["ConfigurationSettings"].getMemberNames()) {
        if (state.IsHeld(name)) {
            held.push_back(name);
        }
    }
    // The bounds, and the asset folders: no bound, but held as one.
    std::vector<std::string> bounds;
    for (const InputLimits::Bound& bound : InputLimits::Bounds()) {
        bounds.push_back(bound.key);
    }
    std::vector<std::string> user = bounds;
    user.push_back(InputLimits::kModelAssetFoldersKey);
    for (const std::string& key : user) {
        EXPECT_NE(std::find(held.begin(), held.end(), key), held.end()) << key << " is not held";
    }
    EXPECT_EQ(held.size(), user.size());
    {
        sd::SetDeviceConfiguration set;
        cfg::ConfigurationSetting* setting = set.add_settings();
        setting->set_name(InputLimits::kModelAssetFoldersKey);
        setting->mutable_value()->set_string_value("/");
        sd::SetDeviceConfiguration_Reply reply;
        sd::SetDeviceConfiguration_Error error;
        ASSERT_TRUE(MessageUtils::SendReceive(pipe, set, reply, error, 10000));
        EXPECT_NE(error.error().find("Cannot set property 'ModelAssetFolders'"), std::string::npos) << error.error();
        EXPECT_TRUE(m_server.GetScene().GetInputLimits().GetModelAssetFolders().empty());
    }

    const auto extreme = [](auto set) {
        cfg::Variant value;
        set(value);
        return value;
    };
    const cfg::Variant extremes[] = {
        extreme([](cfg::Variant& v) { v.set_int_value(0); }),
        extreme([](cfg::Variant& v) { v.set_int_value(-1); }),
        extreme([](cfg::Variant& v) { v.set_int_value(INT64_MAX); }),
        extreme([](cfg::Variant& v) { v.set_int_value(INT64_MIN); }),
        extreme([](cfg::Variant& v) { v.set_int_value(10000000000000); }),
        extreme([](cfg::Variant& v) { v.set_float_value(1.8446744e19f); }),
        extreme([](cfg::Variant& v) { v.set_string_value("100"); }),
        extreme([](cfg::Variant& v) { v.set_string_value("-1"); }),
    };
    for (const std::string& key : bounds) {
        const int64_t users = manifest["ConfigurationSettings"][key].asInt64();
        for (const cfg::Variant& value : extremes) {
            SCOPED_TRACE(key + " = " + value.ShortDebugString());
            sd::SetDeviceConfiguration set;
            cfg::ConfigurationSetting* setting = set.add_settings();
            setting->set_name(key);
            *setting->mutable_value() = value;
            sd::SetDeviceConfiguration_Reply reply;
            sd::SetDeviceConfiguration_Error error;
            ASSERT_TRUE(MessageUtils::SendReceive(pipe, set, reply, error, 10000));
            EXPECT_NE(error.error().find("Cannot set property '" + key + "'"), std::string::npos) << error.error();
            EXPECT_EQ(valueOf(key).int_value(), users);
        }
    }

    // Another client's requests work as before.
    sd::SetDeviceConfiguration other;
    cfg::ConfigurationSetting* redraw = other.add_settings();
    redraw->set_name("RedrawOnDemand");
    redraw->mutable_value()->set_string_value("true");
    cfg::ConfigurationSetting* text = other.add_settings();
    text->set_name("ClientNote");
    text->mutable_value()->set_string_value(std::string(4000, 'n'));
    sd::SetDeviceConfiguration_Reply otherReply;
    sd::SetDeviceConfiguration_Error otherError;
    ASSERT_TRUE(MessageUtils::SendReceive(pipe, other, otherReply, otherError, 10000));
    EXPECT_FALSE(otherError.has_error()) << otherError.error();
    EXPECT_TRUE(valueOf("RedrawOnDemand").bool_value());

    for (const std::string& key : bounds) {
        SCOPED_TRACE(key);
        const int64_t users = manifest["ConfigurationSettings"][key].asInt64();
        state.SetInt64(key, users + 1000);
        sd::ResetDeviceConfiguration reset;
        reset.add_setting_names(key);
        sd::ResetDeviceConfiguration_Reply reply;
        sd::ResetDeviceConfiguration_Error error;
        ASSERT_TRUE(MessageUtils::SendReceive(pipe, reset, reply, error, 10000));
        EXPECT_FALSE(error.has_error()) << error.error();
        EXPECT_EQ(valueOf(key).int_value(), users);
        reset.set_remove_settings(true);
        ASSERT_TRUE(MessageUtils::SendReceive(pipe, reset, reply, error, 10000));
        EXPECT_NE(error.error().find("Cannot remove property '" + key + "'"), std::string::npos) << error.error();
        EXPECT_EQ(valueOf(key).int_value(), users);
    }
    EXPECT_EQ(m_server.GetScene().GetInputLimits().GetMaxClientTextBytes(),
              InputLimits::kDefaultMaxClientTextBytes + 1);
    m_server.GetScene().GetInputLimits().ClearSettings();
}

// Class of fault: a duration that overflowed ("ModelImportTimeoutMs" of
// 10^13 ms made every import fail at once; an interval past 32 bits wrapped
// into a short or negative one). Every duration setting of the shipped
// manifest (an integer whose name ends in "Ms"), set by its owner to ever
// longer times up to the largest integer: the duration the server then
// uses never shrinks as the setting grows, and is at least the setting or
// an hour. A duration setting this test cannot read fails it.
TEST_F(ServerDeviceTest, EveryDurationSettingSaturates) {
    const Json::Value manifest = DefaultDeviceManifest();
    ASSERT_TRUE(LoadManifest({manifest}));
    ASSERT_TRUE(m_server.RunDevices());
    std::shared_ptr<Device> device = m_server.GetDorvaleServerSparseDevice();
    ASSERT_TRUE(device);
    cfg::ConfigurationState& state = device->GetConfigurationState();
    // Bound as the server's start binds them.
    InputLimits& limits = m_server.GetScene().GetInputLimits();
    limits.InitSettings(&state);
    SceneSensing& sensing = m_server.GetSensing();
    sensing.BindSettings(&state);
    const std::shared_ptr<DorvaleImageTrackingFeatureProvider> images = m_server.GetImageTrackingFeatureProvider();
    ASSERT_TRUE(images);
    images->SetConfigurationState(&state);
    const std::map<std::string, std::function<int64_t()>> readers = {
        {"ModelImportTimeoutMs", [&] { return limits.GetModelImportTimeoutMs(); }},
        {"ModelImportLoadTimeoutMs", [&] { return limits.GetModelImportLoadTimeoutMs(); }},
        {"PCFUpdateRateMs", [&] { return sensing.GetPCFManager()->EffectiveUpdateRateMs(); }},
        {"CoPlanarUpdateIntervalMs", [&] { return sensing.GetCoPlanarSettings().GetUpdateIntervalMs(); }},
        {"CoPlanarRenderUpdateIntervalMs", [&] { return sensing.GetCoPlanarRenderer().GetRenderUpdateIntervalMs(); }},
        {"ObservedGeometryShowCacheDataUpdateIntervalMs",
         [&] { return sensing.GetObservedGeometryCacheRenderer().GetUpdateIntervalMs(); }},
        {"ImageTargetFrustumTestRateMs", [&] { return images->GetFrustumTestRateMs(); }},
    };
    const int64_t lengths[] = {1000,           INT32_MAX,          int64_t{1} << 31, (int64_t{1} << 32) + 5,
                               10000000000000, int64_t{1} << 53,   INT64_MAX / 1000, INT64_MAX};
    constexpr int64_t kHourMs = 3600000;
    size_t durations = 0;
    const Json::Value& properties = manifest["ConfigurationProperties"];
    for (const std::string& key : properties.getMemberNames()) {
        const bool duration = key.size() > 2 && key.compare(key.size() - 2, 2, "Ms") == 0;
        if (!duration || properties[key]["Type"].asString() != "integer") {
            continue;
        }
        SCOPED_TRACE(key);
        ++durations;
        const auto reader = readers.find(key);
        if (reader == readers.end()) {
            ADD_FAILURE() << "a duration setting this test does not read";
            continue;
        }
        int64_t shortest = 0;
        for (const int64_t length : lengths) {
            state.SetInt64(key, length);
            const int64_t used = reader->second();
            EXPECT_GE(used, shortest) << "set to " << length;
            EXPECT_GE(used, std::min(length, kHourMs)) << "set to " << length;
            shortest = std::max(shortest, used);
        }
    }
    EXPECT_EQ(durations, readers.size()) << "a reader of a setting the manifest no longer has";
    images->SetConfigurationState(nullptr);
    sensing.BindSettings(nullptr);
    limits.ClearSettings();
}

TEST_F(ServerDeviceTest, AMissingChannelStopsInitAtTheFirstOneMissing) {
    struct Case {
        const char* property;
        Json::Value value;  // null: the setting is removed
        const char* message;
        const char* notLookedUp;
    } cases[] = {
        {"HandTrackingDataChannel", Json::Value(), "Failed to find Hand Tracking Data channel property HandTrackingDataChannel",
         "Eye Tracking State channel"},
        {"GraphicsContractChannel", "Scene View", "Failed to find Graphics Contract channel property GraphicsContractChannel",
         "Hand Tracking Data channel"},
        {"DeviceViewChannel", "Eye Tracking State", "Failed to find Device View channel property DeviceViewChannel", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.property);
        Json::Value manifest = DefaultDeviceManifest();
        if (test.value.isNull()) {
            manifest["ConfigurationSettings"].removeMember(test.property);
            manifest["ConfigurationProperties"].removeMember(test.property);
        } else {
            manifest["ConfigurationSettings"][test.property] = test.value;
        }
        DorvaleServer server;
        Json::Value root;
        root["Manifests"].append(manifest);
        const std::string path = m_directory + "missing.json";
        std::ofstream(path) << root.toStyledString();
        ASSERT_TRUE(server.LoadManifest(path));
        test::LogRecorder log(kLogWarning);
        EXPECT_FALSE(server.RunDevices());
        EXPECT_FALSE(server.GetDorvaleServerSparseDevice());
        EXPECT_EQ(log.Count(test.message), 1u);
        if (*test.notLookedUp != '\0') {
            EXPECT_FALSE(log.Contains(test.notLookedUp));
        }
    }
}

// Every kind of the framework's table has exactly one registration with the
// server, and the server registers nothing else.
TEST(ServerDeviceKindsTest, EveryDeviceKindHasOneRegistration) {
    std::span<const ServerDeviceKind> registered = ServerDeviceKinds();
    for (const sd::DeviceKindInfo& kind : sd::kDeviceKinds) {
        SCOPED_TRACE(kind.manifestTypeName);
        EXPECT_EQ(SparseDeviceTypeFromString(kind.manifestTypeName), kind.type);
        const auto count = std::count_if(registered.begin(), registered.end(),
                                         [&](const ServerDeviceKind& entry) { return entry.type == kind.type; });
        EXPECT_EQ(count, 1);
    }
    EXPECT_EQ(registered.size(), sd::kDeviceKinds.size());
    for (const ServerDeviceKind& entry : registered) {
        SCOPED_TRACE(SparseDeviceTypeToString(entry.type));
        EXPECT_TRUE(sd::IsDeviceKind(entry.type));
        EXPECT_NE(entry.makeRunner, nullptr);
    }
}

// A kind the framework does not know, registered by the test alone.
class FakeKindDevice : public sd::SparseDevice {
public:
    FakeKindDevice() : sd::SparseDevice(SparseDeviceType::Gestures) {}
};

class GizmoRecordingServer : public DorvaleServer {
public:
    using DorvaleServer::DorvaleServer;
    using DorvaleServer::InitKindGizmos;
};

// What the fake kind's gizmo function saw, in call order.
std::vector<std::string> g_fakeKindGizmoCalls;

bool StartFakeKind(DorvaleServer& server, sd::SparseDeviceMule<FakeKindDevice>& mule,
                   const sd::ManifestProcessor::ManifestData& entry) {
    return server.RunDevice(mule, entry);
}

ServerDeviceKind FakeKind(SparseDeviceType type, KindGizmoPlace place) {
    ServerDeviceKind kind{type, &MakeKindRunner<FakeKindDevice, &StartFakeKind>};
    kind.initGizmos = [](DorvaleServer& server) {
        g_fakeKindGizmoCalls.push_back(server.GetKindDevice<FakeKindDevice>(SparseDeviceType::Gestures)
                                           ? "with device"
                                           : "without device");
    };
    kind.gizmoPlace = place;
    return kind;
}

// A kind plugs in through its registration alone: the server's walk starts
// its runner for its manifest entry, finds its device, adds its gizmos at
// their place and stops it at shutdown; a kind registered twice keeps the
// first registration, and a kind of the framework that the test did not
// register is unknown to this server.
TEST_F(ServerDeviceTest, ARegisteredKindIsStartedFoundAndStoppedByTheWalk) {
    const ServerDeviceKind kinds[] = {
        FakeKind(SparseDeviceType::Gestures, KindGizmoPlace::Last),
        FakeKind(SparseDeviceType::Gestures, KindGizmoPlace::BeforeCameraGizmos),
    };
    test::LogRecorder log(kLogWarning);
    GizmoRecordingServer server(kinds);
    EXPECT_TRUE(log.Contains("Device kind Gestures is registered twice, the later registration is ignored"));
    Json::Value fake;
    fake["ManifestType"] = "SparseDevice";
    fake["DeviceName"] = standin::test::UniqueName("fakekind");
    fake["DeviceType"] = "Gestures";
    fake["UpdateHertz"] = 100;
    Json::Value root;
    root["Manifests"].append(DefaultDeviceManifest());
    root["Manifests"].append(fake);
    const std::string path = m_directory + "fakekind.json";
    std::ofstream(path) << root.toStyledString();
    ASSERT_TRUE(server.LoadManifest(path));

    g_fakeKindGizmoCalls.clear();
    server.InitKindGizmos(KindGizmoPlace::Last);
    ASSERT_TRUE(server.RunDevices());
    std::weak_ptr<FakeKindDevice> device = server.GetKindDevice<FakeKindDevice>(SparseDeviceType::Gestures);
    ASSERT_FALSE(device.expired());
    EXPECT_EQ(device.lock()->GetInfo().name, fake["DeviceName"].asString());
    EXPECT_EQ(server.GetDevices().size(), 2u);
    EXPECT_FALSE(server.GetKindDevice(SparseDeviceType::Headpose));
    EXPECT_FALSE(server.GetKindDevice<sd::HeadposeSparseDevice>(SparseDeviceType::Headpose));

    server.InitKindGizmos(KindGizmoPlace::BeforeCameraGizmos);
    server.InitKindGizmos(KindGizmoPlace::Last);
    EXPECT_EQ(g_fakeKindGizmoCalls, (std::vector<std::string>{"without device", "with device"}));

    server.Shutdown();
    EXPECT_TRUE(device.expired());
    EXPECT_FALSE(server.GetKindDevice(SparseDeviceType::Gestures));

    // The default registrations do not reach this server.
    root["Manifests"][1]["DeviceType"] = "Headpose";
    std::ofstream(path) << root.toStyledString();
    GizmoRecordingServer other(kinds);
    ASSERT_TRUE(other.LoadManifest(path));
    EXPECT_FALSE(other.RunDevices());
    EXPECT_TRUE(log.Contains("(type: Headpose) in sparse devices manifest"));
}

TEST_F(ServerDeviceTest, UnknownDeviceKindsFailTheStartButNotTheOthers) {
    Json::Value audio;
    audio["DeviceName"] = "speaker";
    audio["DeviceType"] = "Audio";
    ASSERT_TRUE(LoadManifest({DefaultDeviceManifest(), audio}));
    test::LogRecorder log(kLogWarning);
    EXPECT_FALSE(m_server.RunDevices());
    EXPECT_TRUE(log.Contains("Unknown sparse device speaker (type: Audio) in sparse devices manifest"));
    EXPECT_TRUE(m_server.GetDorvaleServerSparseDevice());
}

TEST_F(ServerDeviceTest, DefaultRoomIsResolvedOnceAfterStart) {
    // A data directory of the test's own with one file in it, which the room
    // loader refuses at once (its name is no room's: a file's content is
    // read on the load's thread).
    const std::string data = m_directory + "data/";
    ASSERT_EQ(system(("mkdir -p '" + data + "rooms'").c_str()), 0);
    std::ofstream(data + "home.txt") << "room";
    setenv("QV_HVX_DATA", data.c_str(), 1);
    ASSERT_TRUE(LoadManifest({DefaultDeviceManifest()}));
    ASSERT_TRUE(m_server.RunDevices());

    struct Case {
        std::string path;
        std::string settingAfter;
        const char* logged;
    } cases[] = {
        {"", "", nullptr},
        {"home.txt", data + "home.txt", "Failed to load default room"},
        {"rooms", "", "Invalid default room file path"},
        {"missing.room", "", "Invalid default room file path"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        test::LogRecorder log(kLogWarning);
        const bool result = OnDevice([&test](Device& device) {
            device.SetDefaultRoomPath(test.path);
            return device.OnPostInit();
        });
        EXPECT_TRUE(result);  // no input-controller channel at the hub
        cfg::ConfigurationSetting setting;
        std::shared_ptr<Device> device = m_server.GetDorvaleServerSparseDevice();
        ASSERT_TRUE(device->GetConfigurationState().CopySetting("DefaultRoomPath", setting));
        EXPECT_EQ(setting.value().string_value(), test.settingAfter);
        if (test.logged != nullptr) {
            EXPECT_TRUE(log.Contains(test.logged));
        } else {
            EXPECT_TRUE(log.Entries().empty());
        }
    }
    unsetenv("QV_HVX_DATA");
}

TEST_F(ServerDeviceTest, ChannelMappingSwitchesInputControllerTrackers) {
    ASSERT_TRUE(LoadManifest({DefaultDeviceManifest()}));
    ASSERT_TRUE(m_server.RunDevices());
    // The gizmo's model comes from the scene's settings.
    setenv("QV_HVX_DATA", QV_SOURCE_DATA_DIR, 1);
    cfg::ConfigurationState gizmoSettings;
    gizmoSettings.SetString("InputControllerGizmoControlModel", "models/gizmos/controller.obj");
    m_server.GetScene().SetConfigurationState(&gizmoSettings);
    struct RestoreScene {
        Scene& scene;
        ~RestoreScene() {
            scene.SetConfigurationState(nullptr);
            unsetenv("QV_HVX_DATA");
        }
    } restore{m_server.GetScene()};
    const std::string channel = "Input Controller 1";
    ASSERT_TRUE(OnDevice([&](Device& device) {
        auto* observer =
            dynamic_cast<Device::InputControllerObserver*>(device.MakeObserverChannel(channel, "Input Controller"));
        return device.CreateInputControllerTracker(observer, std::make_shared<TransformDispatcher>());
    }));
    std::shared_ptr<InputControllerTracker> tracker =
        m_server.GetSensing().GetTrackerManager()->GetInputControllerTracker(channel);
    ASSERT_TRUE(tracker);
    // No device produces the channel yet.
    EXPECT_FALSE(tracker->IsEnabled());
    const auto gizmoCount = [this] {
        size_t count = 0;
        for (const std::weak_ptr<NodeBase>& node :
             m_server.GetScene().GetNodesOfType(NodeType::InputControllerGizmo, {}, {})) {
            std::shared_ptr<NodeBase> found = node.lock();
            count += found && found->GetName() == "InputControllerGizmo0" ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(gizmoCount(), 1u);

    struct Step {
        std::vector<std::string> oldProducers;
        std::vector<std::string> newProducers;
        std::string name;
        bool enabledAfter;
    } steps[] = {
        {{}, {"input"}, channel, true},
        {{"input"}, {}, channel, false},
        {{"a"}, {"b"}, channel, false},
        {{}, {"input"}, "Scene View", false},
        {{}, {"input"}, channel, true},
        {{}, {}, "Untracked", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name + " " + std::to_string(step.newProducers.size()));
        EXPECT_TRUE(OnDevice([&](Device& device) {
            return SendMapping(device, step.name, step.oldProducers, step.newProducers);
        }));
        EXPECT_EQ(tracker->IsEnabled(), step.enabledAfter);
    }
    // The gizmo stays; no second one was made.
    EXPECT_EQ(gizmoCount(), 1u);

    test::LogRecorder log(kLogError);
    EXPECT_FALSE(OnDevice([](Device& device) {
        std::unique_ptr<AMessage> message(device.GetRequestReplyServer()->CreateMessage());
        message->SetTypeName("qv.hvx.ChannelMappingChangedEvent");
        return device.OnChannelMappingChangedEvent(message.get());
    }));
    EXPECT_TRUE(log.Contains("Failed to decode channel mapping message"));
    EXPECT_TRUE(OnDevice([](Device& device) {
        return !device.CreateInputControllerTracker(nullptr, std::make_shared<TransformDispatcher>());
    }));
    EXPECT_TRUE(log.Contains("Invalid state channel passed to CreateInputControllerTracker"));
}

// The devices stop before the scene they reach goes: work still queued on the
// server device's thread when the server is destroyed runs against a live
// scene. (A sanitizer build reports the other order.)
TEST_F(ServerDeviceTest, DestroyingTheServerStopsItsDevicesBeforeTheScene) {
    auto server = std::make_unique<DorvaleServer>();
    Json::Value root;
    root["Manifests"].append(DefaultDeviceManifest());
    const std::string path = m_directory + "order.json";
    std::ofstream(path) << root.toStyledString();
    ASSERT_TRUE(server->LoadManifest(path));
    ASSERT_TRUE(server->RunDevices());
    std::atomic<int> sceneVisits{0};
    Scene* scene = &server->GetScene();
    for (int i = 0; i < 20; ++i) {
        server->GetDorvaleServerSparseDeviceMule().Async([scene, &sceneVisits] {
            scene->GetNodesOfType(NodeType::MeshNode, {}, {});
            sceneVisits.fetch_add(1);
            return true;
        });
    }
    server.reset();
    EXPECT_EQ(sceneVisits.load(), 20);
}

TEST_F(ServerDeviceTest, FrameTimesReachTheStatisticsOnTheDeviceThread) {
    ASSERT_TRUE(LoadManifest({DefaultDeviceManifest()}));
    ASSERT_TRUE(m_server.RunDevices());
    std::shared_ptr<Device> device = m_server.GetDorvaleServerSparseDevice();
    device->RecordFrameDeltaTime(0.25f);
    device->RecordFrameDeltaTime(16.0f / 1000.0f);
    const StatTimer timer = OnDevice([](Device& device) {
        device.CollectFrameTimes();
        return device.GetStats().GetTimer(kStatFrameDeltaTime);
    });
    EXPECT_EQ(timer.count, 2);
    EXPECT_EQ(timer.max, 250000000);
    // Single precision: 0.016 s is 16,000,001 ns.
    EXPECT_EQ(timer.last, 16000001);

    // The main thread records while the device thread runs its passes.
    constexpr int kSamples = 1000;
    for (int i = 0; i < kSamples; ++i) {
        device->RecordFrameDeltaTime(0.001f);
    }
    const int count = OnDevice([](Device& device) {
        device.CollectFrameTimes();
        return device.GetStats().GetTimer(kStatFrameDeltaTime).count;
    });
    EXPECT_EQ(count, kSamples + 2);
}

// The server learns its client processes from the hub: a device
// application's process takes the GPU frame descriptors from its
// registration until its applications are gone, and the frames asking for
// GPU sharing follow; any other process is refused them.
TEST_F(ServerDeviceTest, RegisteredClientProcessesTakeTheGpuFrameDescriptors) {
    namespace rss = graphics::ResourceSharingService;
    ClientProcess client;
    ClientProcess stranger;
    ClientProcess gone;
    ASSERT_GT(client.GetPid(), 0u);
    ASSERT_GT(stranger.GetPid(), 0u);
    ASSERT_GT(gone.GetPid(), 0u);
    const uint32_t gonePid = gone.GetPid();
    ASSERT_EQ(gone.Finish(), 4);

    standin::test::HubClient hub(m_hub->Addresses().request);
    ASSERT_TRUE(hub.IsValid());
    const auto registerApplication = [&hub](const std::string& name, uint32_t pid) {
        hvx::RegisterDeviceApplication request;
        request.set_application_name(name);
        request.set_application_label(name);
        request.set_process_id(pid);
        hvx::RegisterDeviceApplication_Reply reply;
        EXPECT_TRUE(hub.Call(request, reply)) << hub.LastAnswer().typeName;
        return reply.application_id();
    };
    // One client registered before the server started.
    const uint32_t early = registerApplication("early", client.GetPid());
    ASSERT_TRUE(LoadManifest({DefaultDeviceManifest()}));
    ASSERT_TRUE(m_server.RunDevices());
    // The hub's events below reach the device once its subscription is live
    // (the hub publishes a hello every pass): an event published before a
    // publisher has taken the subscription is not delivered.
    ASSERT_TRUE(PassUntil([&] { return OnDevice([](Device& device) { return device.GetHubEventCount() > 0; }); }));
    const std::shared_ptr<rss::DescriptorSender>& sender = m_server.GetDescriptorSender();
    ASSERT_TRUE(PassUntil([&] { return sender->IsPeer(client.GetPid()); })) << "learned at start";

    // Registrations that name no client process.
    struct Case {
        const char* what;
        int64_t pid;
    } cases[] = {
        {"process id 0", 0},
        {"a negative process id", -5},
        {"the server's own process", getpid()},
        {"a process that ended", gonePid},
    };
    uint32_t applicationId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const hvx::DeviceApplicationRegisteredEvent event = Registered(++applicationId, c.pid);
        EXPECT_TRUE(OnDevice([&](Device& device) {
            return Deliver(device, event, &Device::OnDeviceApplicationRegisteredEvent);
        }));
        EXPECT_FALSE(sender->IsPeer(static_cast<uint32_t>(c.pid)));
    }

    // Through the hub: the client unregisters, then registers again.
    hvx::UnregisterDeviceApplication unregister;
    unregister.set_application_id(early);
    hvx::UnregisterDeviceApplication_Reply unregistered;
    ASSERT_TRUE(hub.Call(unregister, unregistered));
    ASSERT_TRUE(PassUntil([&] { return !sender->IsPeer(client.GetPid()); }));
    const uint32_t late = registerApplication("late", client.GetPid());
    ASSERT_TRUE(PassUntil([&] { return sender->IsPeer(client.GetPid()); }));

    // A second application names the same process (the stranger claims the
    // client's id): the process stays a peer until both are gone.
    const hvx::DeviceApplicationRegisteredEvent claim = Registered(++applicationId, client.GetPid());
    hvx::DeviceApplicationUnregisteredEvent lateGone;
    lateGone.set_application_id(late);
    hvx::DeviceApplicationCrashedEvent claimCrashed;
    claimCrashed.set_application_id(claim.application_id());
    claimCrashed.set_text_2("lost its heartbeat");
    EXPECT_TRUE(OnDevice([&](Device& device) {
        return Deliver(device, claim, &Device::OnDeviceApplicationRegisteredEvent) &&
               Deliver(device, lateGone, &Device::OnDeviceApplicationGoneEvent);
    }));
    EXPECT_TRUE(sender->IsPeer(client.GetPid())) << "still named by the claim";

    // The frames take the GPU path; the client takes the memory, the
    // stranger gets nothing.
    ASSERT_TRUE(m_server.OpenDescriptorSender());
    auto resource = std::make_shared<rss::SharedResource>(nullptr, nullptr, nullptr, nullptr);
    uint64_t seen = 0;
    rss::FollowDescriptorPeers(*sender, &seen, {resource});
    EXPECT_EQ(resource->GetConfig().serializer().type(), qv::rss::RESOURCE_SERIALIZER_GPU);
    const int memory = memfd_create("frame", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    ASSERT_EQ(pwrite(memory, ClientProcess::kFrame, sizeof(ClientProcess::kFrame), 0),
              static_cast<ssize_t>(sizeof(ClientProcess::kFrame)));
    ASSERT_NE(sender->Offer(ClientProcess::kResource, {memory}), 0u);
    client.Ask(sender->GetName());
    EXPECT_EQ(sender->Serve(-1), 1);
    EXPECT_EQ(client.Finish(), 0);
    stranger.Ask(sender->GetName());
    EXPECT_EQ(sender->Serve(-1), 0);
    EXPECT_EQ(stranger.Finish(), 2);
    sender->Withdraw(ClientProcess::kResource);
    close(memory);

    // Once the claim crashed too, the frames take the download.
    EXPECT_TRUE(OnDevice([&](Device& device) {
        return Deliver(device, claimCrashed, &Device::OnDeviceApplicationGoneEvent);
    }));
    EXPECT_FALSE(sender->HasPeers());
    rss::FollowDescriptorPeers(*sender, &seen, {resource});
    EXPECT_EQ(resource->GetConfig().serializer().type(), qv::rss::RESOURCE_SERIALIZER_DEFAULT);

    test::LogRecorder log(kLogError);
    EXPECT_FALSE(OnDevice([](Device& device) {
        std::unique_ptr<AMessage> message(device.GetRequestReplyServer()->CreateMessage());
        message->SetTypeName("qv.hvx.DeviceApplicationUnregisteredEvent");
        return device.OnDeviceApplicationGoneEvent(message.get());
    }));
    EXPECT_TRUE(log.Contains("Failed to decode device application event"));
}

}  // namespace
}  // namespace qv
