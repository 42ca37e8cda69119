// The kind table, the shim check, device-event routing and the reset
// callback lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sparsedeviceevents.pb.h"

#include <devicekind/devicekinds.h>
#include <devicekind/kindcommandhandler.h>
#include <devicekind/kinddeviceevents.h>
#include <devicekind/kindstate.h>
#include <sparsedevice/sparsedevice.h>

namespace qv::sd::test {
namespace {

// Exercises the devicekind helpers without a hub: the kind table, the shim notice, the routing of
// reset events, the reset pose check, the callback list and the dirty flag. Most tests walk a
// table of cases that pairs an input with the expected result, so a new edge case is usually one
// more row. Where routing would ask the hub about a sender, a lambda answers instead.
TEST(DeviceKinds, ManifestNamesMapToTheKindsTypeNumbers) {
    const std::vector<std::pair<std::string, int>> expected = {
        {"EyeTracking", 4}, {"HandTracking", 7}, {"Headpose", 8}, {"Meshing", 9},
        {"Planes", 11},     {"Raycast", 13},     {"Input", 15},   {"ImageTracking", 18},
        {"PersistentCoordFrame", 19}};
    ASSERT_EQ(kDeviceKinds.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(kDeviceKinds[i].manifestTypeName, expected[i].first);
        EXPECT_EQ(static_cast<int>(kDeviceKinds[i].type), expected[i].second) << expected[i].first;
        EXPECT_EQ(SparseDeviceTypeFromString(kDeviceKinds[i].manifestTypeName), kDeviceKinds[i].type);
        EXPECT_TRUE(IsDeviceKind(kDeviceKinds[i].type));
    }
    // The server's own type and Generic, which unknown text maps to, have to stay out of the
    // table.
    EXPECT_FALSE(IsDeviceKind(SparseDeviceType::DorvaleServer));
    EXPECT_FALSE(IsDeviceKind(SparseDeviceType::Generic));
    // Exact match only.
    EXPECT_EQ(SparseDeviceTypeFromString("headpose"), SparseDeviceType::Generic);
}

// A kind handler that counts the shim notices.
class ShimCountingHandler : public ASparseDeviceCommandHandler {
public:
    // The count belongs to the test and must outlive the handler, which only keeps the pointer.
    explicit ShimCountingHandler(int* count) : m_count(count) {}
    bool RegisterHandlers(CommandIndex&) override { return true; }
    void OnShimUnregistered() override { ++*m_count; }

private:
    int* m_count;
};

class ShimDevice : public SparseDevice {
public:
    explicit ShimDevice(int* count) : SparseDevice(SparseDeviceType::Planes) {
        // Stored under the index NotifyShimUnregistered searches; under another one the notice
        // would find no handler.
        SetCommandHandler(kDeviceKindCommandHandlerIndex, std::make_unique<ShimCountingHandler>(count));
    }
    void OnDeviceUnregistered(const std::string& deviceName) override { NotifyShimUnregistered(*this, deviceName); }
};

// Near misses cover a trailing space, an extra letter, other case, a missing last letter and the
// empty name. The last row gives its length explicitly: 26 letters plus a zero byte make 27, so
// the zero byte is part of the string and the name must not match.
TEST(DeviceKinds, OnlyTheShimsExactNameReachesTheKindHandler) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"PerceptionShimSparseDevice", true},
        {"PerceptionShimSparseDevice ", false},
        {"PerceptionShimSparseDeviceX", false},
        {"perceptionshimsparsedevice", false},
        {"PerceptionShimSparseDevic", false},
        {"", false},
        {std::string("PerceptionShimSparseDevice\0", 27), false},
    };
    for (const auto& [name, reaches] : cases) {
        int count = 0;
        // A fresh device and counter per case, so a count of 1 can only come from this name.
        ShimDevice device(&count);
        device.OnDeviceUnregistered(name);
        EXPECT_EQ(count, reaches ? 1 : 0) << "'" << name << "'";
        EXPECT_EQ(IsPerceptionShimName(name), reaches);
    }
}

hvx::DeviceEvent MakeDeviceEvent(const std::string& sender, const std::string& type, const std::string& payload) {
    hvx::DeviceEvent event;
    event.set_device_name(sender);
    event.set_type_name(type);
    event.set_event_data(payload);
    return event;
}

// Each row fails at a different step of RouteDeviceEvent, in the order the steps run: own name,
// type, sender, payload. The first three carry a whole payload, so only the step under test can
// stop them.
TEST(DeviceKinds, DeviceEventsRouteOnlyAWholeResetOfAnotherDevice) {
    HeadposeResetEvent reset;
    reset.mutable_position()->set_x(1.0f);
    reset.mutable_position()->set_y(2.0f);
    reset.mutable_position()->set_z(3.0f);
    reset.mutable_rotation()->set_x(0.0f);
    reset.mutable_rotation()->set_y(0.0f);
    reset.mutable_rotation()->set_z(0.0f);
    reset.mutable_rotation()->set_w(1.0f);
    const std::string whole = reset.SerializeAsString();
    // Leaves the rotation unset. The row below serialises it with SerializePartialAsString, which
    // skips the check for required fields, so that the parse is what refuses it.
    HeadposeResetEvent positionOnly;
    *positionOnly.mutable_position() = reset.position();
    const std::string resetType = "qv.sd.HeadposeResetEvent";

    struct Case {
        const char* what;
        hvx::DeviceEvent event;
        DeviceEventRoute route;
    };
    const std::vector<Case> cases = {
        {"own event", MakeDeviceEvent("head", resetType, whole), DeviceEventRoute::OwnEvent},
        {"other type", MakeDeviceEvent("other", "qv.sd.InputControllerResetEvent", whole),
         DeviceEventRoute::OtherType},
        {"another kind's name", MakeDeviceEvent("eyes", resetType, whole), DeviceEventRoute::ForeignSender},
        {"whole reset", MakeDeviceEvent("other", resetType, whole), DeviceEventRoute::Applied},
        {"empty payload", MakeDeviceEvent("other", resetType, ""), DeviceEventRoute::BadPayload},
        {"missing rotation", MakeDeviceEvent("other", resetType, positionOnly.SerializePartialAsString()),
         DeviceEventRoute::BadPayload},
        {"garbage", MakeDeviceEvent("other", resetType, "\xff\xff\xff"), DeviceEventRoute::BadPayload},
    };
    for (const Case& c : cases) {
        int applied = 0;
        float x = 0.0f;
        // The device is "head", and the lambda refuses only "eyes", so "other" passes as a device
        // of the same kind.
        const DeviceEventRoute route =
            RouteDeviceEvent<HeadposeResetEvent>(
                "head", c.event, [](const std::string& sender) { return sender != "eyes"; },
                [&](const HeadposeResetEvent& event) {
                    ++applied;
                    x = event.position().x();
                });
        EXPECT_EQ(route, c.route) << c.what;
        EXPECT_EQ(applied, c.route == DeviceEventRoute::Applied ? 1 : 0) << c.what;
        // Shows that apply received the parsed values and not an empty event: x was set to 1 above
        // and starts at 0 here.
        if (applied == 1) {
            EXPECT_EQ(x, 1.0f);
        }
    }
}

// The second row needs its normalize call: the squares of 0.3, 0.1, -0.7 and 0.2 add up to 0.63, a
// length of about 0.79, which would be refused. The row with w = 2 is finite and not zero, so it
// fails on its length alone.
TEST(DeviceKinds, AResetPoseMustBeFiniteWithAUnitRotation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        glm::vec3 position;
        glm::quat rotation;  // w, x, y, z
        bool usable;
    } cases[] = {
        {{1, 2, 3}, {1, 0, 0, 0}, true},
        {{0, 0, 0}, glm::normalize(glm::quat(0.3f, 0.1f, -0.7f, 0.2f)), true},
        {{nan, 0, 0}, {1, 0, 0, 0}, false},
        {{0, inf, 0}, {1, 0, 0, 0}, false},
        {{0, 0, 0}, {nan, 0, 0, 0}, false},
        {{0, 0, 0}, {0, 0, 0, 0}, false},
        {{0, 0, 0}, {2, 0, 0, 0}, false},
        {{0, 0, 0}, {1, 0, 0, inf}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsUsableResetPose(c.position, c.rotation), c.usable)
            << c.position.x << " " << c.position.y << " " << c.rotation.w << " " << c.rotation.z;
    }
}

TEST(DeviceKinds, CallbackListRunsACopyInOrder) {
    CallbackList<int> list;
    std::vector<int> calls;
    list.Add([&](int value) { calls.push_back(value); });
    // A callback that adds another while the list runs: the new one runs
    // from the next run on, and nothing deadlocks.
    list.Add([&](int value) {
        calls.push_back(value * 10);
        list.Add([&](int later) { calls.push_back(later * 100); });
    });
    // Runs the two callbacks present at the start, giving 1 and 10; the second appends a third,
    // which the copy being run does not contain.
    list.Run(1);
    EXPECT_EQ(calls, (std::vector<int>{1, 10}));
    calls.clear();
    // Now three run, giving 2, 20 and 200, while the second appends a fourth. That one has not run
    // yet, but Size counts it.
    list.Run(2);
    EXPECT_EQ(calls, (std::vector<int>{2, 20, 200}));
    EXPECT_EQ(list.Size(), 4u);
}

// Add and Run compete for the list's mutex here. How many calls happen meanwhile depends on
// timing, so nothing is checked until the runner has stopped.
TEST(DeviceKinds, CallbackListTakesAdditionsWhileAnotherThreadRunsIt) {
    CallbackList<> list;
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    std::thread runner([&] {
        while (!done.load()) {
            list.Run();
        }
    });
    for (int i = 0; i < 200; ++i) {
        list.Add([&] { ++calls; });
    }
    done = true;
    runner.join();
    // Drops the calls made during the race, so the single run that follows must count exactly the
    // 200 callbacks added.
    calls = 0;
    list.Run();
    EXPECT_EQ(calls.load(), 200);
}

// Storing 0 over 0 must leave the flag alone, while 2 over 0 stores the value and sets it.
TEST(DeviceKinds, StoreIfChangedMarksOnlyRealChanges) {
    std::atomic<bool> dirty{false};
    int mode = 0;
    EXPECT_FALSE(StoreIfChanged(mode, 0, dirty));
    EXPECT_FALSE(dirty.load());
    EXPECT_TRUE(StoreIfChanged(mode, 2, dirty));
    EXPECT_TRUE(dirty.load());
    EXPECT_EQ(mode, 2);
    // A NaN never equals what is stored.
    dirty = false;
    float value = NAN;
    // NaN over NaN still counts as a change because the comparison is a plain ==, so a state
    // holding NaN would be marked dirty by each store.
    EXPECT_TRUE(StoreIfChanged(value, static_cast<float>(NAN), dirty));
    EXPECT_TRUE(dirty.load());
}

}  // namespace
}  // namespace qv::sd::test
