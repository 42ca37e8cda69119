// dorvale-kindclient: a client of the simulated device kinds that shares no
// code with the server: plain ZeroMQ sockets and the protocol messages. It
// finds a device through the hub, sends it simulation commands and watches
// the device's channel samples on the hub's broadcast. Exit code 0 when every
// answer and sample was the expected one; otherwise the first wrong one is
// printed.
//
// Usage: dorvale-kindclient <hub address> headpose
//        dorvale-kindclient <hub address> eyes
//        dorvale-kindclient <hub address> move <x> <y> <z>
//        dorvale-kindclient <hub address> raycast
//        dorvale-kindclient <hub address> pcf
//        dorvale-kindclient <hub address> startpose
// "headpose" sets the head at (1, 2, 3), waits for its "Transform" sample and
// reads the position back, then sets mode 1 and counts one state sample;
// "eyes" sets and reads the fixation point and the left blink and waits for
// the state sample; "move" only sets the head position. "raycast" stands the
// head at the centre of the sample room facing the +x wall and casts a ray
// from (0, 1.25, 0) along +x until its result on "Raycast Results" hits the
// wall (the wall counts once the device has seen it); "pcf" asks for all
// persistent coordinate frames and waits for a "Pcf" sample holding some.
// "startpose" waits until the head stands at the default manifest's start
// pose, the eye centres beside it, the fixation point before it and the two
// controllers below it on either side.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channels.pb.h"
#include "eyetrackingcommands.pb.h"
#include "headposecommands.pb.h"
#include "inputcommands.pb.h"
#include "persistentcoordframe.pb.h"
#include "raycast.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include "zmqclient.h"
#include <sampleroom/sampleroomlayout.h>

namespace {

using qv::testclient::Broadcast;
using qv::testclient::BroadcastEndpoint;
using qv::testclient::Connection;
using qv::testclient::Endpoint;
using qv::testclient::FindDevice;
using qv::testclient::kSampleWaitMs;
using qv::testclient::Sample;

constexpr const char* kSender = "dorvale-kindclient";
// After the one expected state sample, how long no other may follow.
constexpr int kQuietMs = 1000;

int Fail(const std::string& what) {
    std::fprintf(stderr, "dorvale-kindclient: %s\n", what.c_str());
    return 1;
}

bool Near(const qv::math::QVVec3f& value, float x, float y, float z) {
    return std::fabs(value.x() - x) < 1e-5f && std::fabs(value.y() - y) < 1e-5f && std::fabs(value.z() - z) < 1e-5f;
}

qv::math::QVVec3f Vec3(float x, float y, float z) {
    qv::math::QVVec3f vector;
    vector.set_x(x);
    vector.set_y(y);
    vector.set_z(z);
    return vector;
}

int MoveHead(Connection& head, float x, float y, float z) {
    qv::sd::HeadposeSetPosition set;
    *set.mutable_position() = Vec3(x, y, z);
    qv::sd::HeadposeSetPosition::Reply done;
    if (!head.Call(set, done) || !done.success()) {
        return Fail("the head position was not set");
    }
    return 0;
}

int Headpose(Connection& head, Broadcast& broadcast) {
    if (!broadcast.WaitForHellos({"Head Transform", "Head Tracking State"})) {
        return Fail("no hellos of the head's channels");
    }
    if (MoveHead(head, 1.0f, 2.0f, 3.0f) != 0) {
        return 1;
    }
    Sample sample;
    if (!broadcast.NextOf("qv.ch.TransformChannelDataEvent", "Head Transform", sample, kSampleWaitMs)) {
        return Fail("no Transform sample on Head Transform");
    }
    qv::sd::HeadposeGetPosition::Reply position;
    if (!head.Call(qv::sd::HeadposeGetPosition(), position) || !Near(position.position(), 1.0f, 2.0f, 3.0f)) {
        return Fail("the head position read back is not (1, 2, 3)");
    }

    broadcast.Drain();
    qv::sd::HeadposeSetMode mode;
    mode.set_mode(qv::sd::QVHeadTrackingMode_Mode1);
    qv::sd::HeadposeSetMode::Reply modeSet;
    if (!head.Call(mode, modeSet) || !modeSet.success()) {
        return Fail("the head tracking mode was not set");
    }
    const std::string stateType = "qv.ch.HeadTrackingStateDataEvent";
    if (!broadcast.NextOf(stateType, "Head Tracking State", sample, kSampleWaitMs)) {
        return Fail("no state sample after the mode changed");
    }
    qv::ch::HeadTrackingStateDataEvent state;
    if (!state.ParseFromString(sample.payload) || state.mode() != qv::sd::QVHeadTrackingMode_Mode1) {
        return Fail("the state sample does not hold mode 1");
    }
    if (broadcast.NextOf(stateType, "Head Tracking State", sample, kQuietMs)) {
        return Fail("a second state sample followed one change");
    }
    return 0;
}

// The default manifest's start pose (the sample room's layout): the head,
// turned by pitch about x, then yaw about y; in the head's frame the eyes
// 64 mm apart; the fixation point 1.5 m before the head; the controllers
// 0.2 m to either side, 0.3 m below and 0.4 m before it.
constexpr float kStartX = qv::sampleroom::kHeadStartX;
constexpr float kStartY = qv::sampleroom::kHeadStartY;
constexpr float kStartZ = qv::sampleroom::kHeadStartZ;
constexpr float kHalfIpd = 0.032f;
constexpr float kFixationDistance = 1.5f;
constexpr float kControllerSide = 0.2f;
constexpr float kControllerBelow = 0.3f;
constexpr float kControllerBefore = 0.4f;
constexpr float kStartTolerance = 1e-3f;

// A point given in the start pose's frame, in the world.
struct Point {
    float x, y, z;
};
Point FromStartPose(float x, float y, float z) {
    const float pitch = qv::sampleroom::kHeadStartPitch * 3.14159265f / 180.0f;
    const float yaw = qv::sampleroom::kHeadStartYaw * 3.14159265f / 180.0f;
    const float pitchedY = std::cos(pitch) * y - std::sin(pitch) * z;
    const float pitchedZ = std::sin(pitch) * y + std::cos(pitch) * z;
    return {kStartX + std::cos(yaw) * x + std::sin(yaw) * pitchedZ, kStartY + pitchedY,
            kStartZ - std::sin(yaw) * x + std::cos(yaw) * pitchedZ};
}

int Eyes(Connection& eyes, Broadcast& broadcast) {
    if (!broadcast.WaitForHellos({"Eye Tracking State"})) {
        return Fail("no hello of the eye state channel");
    }
    // Two metres before the head where the "headpose" scenario put it,
    // (1, 2, 3) turned as it starts: a point the head sees stays where it
    // is put (one outside the view would slide into it).
    const Point ahead = FromStartPose(0.0f, 0.0f, -2.0f);
    const Point target{1.0f + ahead.x - kStartX, 2.0f + ahead.y - kStartY, 3.0f + ahead.z - kStartZ};
    qv::sd::SetEyeFixationPosition fixation;
    *fixation.mutable_position() = Vec3(target.x, target.y, target.z);
    qv::sd::SetEyeFixationPosition::Reply fixationSet;
    if (!eyes.Call(fixation, fixationSet) || !fixationSet.success()) {
        return Fail("the fixation point was not set");
    }
    qv::sd::GetEyeFixationPosition::Reply fixationRead;
    if (!eyes.Call(qv::sd::GetEyeFixationPosition(), fixationRead) ||
        !Near(fixationRead.position(), target.x, target.y, target.z)) {
        return Fail("the fixation point read back is not the one set");
    }
    broadcast.Drain();
    qv::sd::SetLeftBlink blink;
    blink.set_blink(true);
    qv::sd::SetLeftBlink::Reply blinked;
    if (!eyes.Call(blink, blinked) || !blinked.success()) {
        return Fail("the left blink was not set");
    }
    qv::sd::GetLeftBlink::Reply blinkRead;
    if (!eyes.Call(qv::sd::GetLeftBlink(), blinkRead) || !blinkRead.blink()) {
        return Fail("the left blink read back is not set");
    }
    Sample sample;
    qv::ch::EyeTrackingStateDataEvent state;
    if (!broadcast.NextOf("qv.ch.EyeTrackingStateDataEvent", "Eye Tracking State", sample, kSampleWaitMs) ||
        !state.ParseFromString(sample.payload) || !state.state().left_blink()) {
        return Fail("no eye state sample with the left blink");
    }
    return 0;
}

// The sample room's +x wall, as the device sees it from the room's centre.
constexpr float kWallX = 2.0f;
constexpr float kRayHeight = 1.25f;
// How long the device may take to see the wall after the head turned.
const int kObserveWaitMs = static_cast<int>(qv::test::ScaledWaitMs(40000));

int Raycast(Connection& head, Connection& raycast, Broadcast& broadcast) {
    if (!broadcast.WaitForHellos({"Raycast Results"})) {
        return Fail("no hello of the raycast results channel");
    }
    if (MoveHead(head, 0.0f, kRayHeight, 0.0f) != 0) {
        return 1;
    }
    // From looking along -z to looking along +x: -90 degrees about +y.
    qv::sd::HeadposeSetOrientation turn;
    turn.mutable_orientation()->set_x(0.0f);
    turn.mutable_orientation()->set_y(-std::sqrt(0.5f));
    turn.mutable_orientation()->set_z(0.0f);
    turn.mutable_orientation()->set_w(std::sqrt(0.5f));
    qv::sd::HeadposeSetOrientation::Reply turned;
    if (!head.Call(turn, turned) || !turned.success()) {
        return Fail("the head was not turned");
    }

    qv::sd::QVRaycastRequest request;
    qv::sd::QVRaycastQuery* query = request.mutable_query();
    *query->mutable_origin() = Vec3(0.0f, kRayHeight, 0.0f);
    *query->mutable_direction() = Vec3(1.0f, 0.0f, 0.0f);
    *query->mutable_up_vector() = Vec3(0.0f, 1.0f, 0.0f);
    query->set_columns(1);
    query->set_rows(1);
    query->set_horizontal_fov_degrees(0.0f);
    query->set_reserved_flag(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kObserveWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        qv::sd::QVRaycastRequest::Reply reply;
        if (!raycast.Call(request, reply) || reply.result() != 0) {
            return Fail("the raycast request was not answered with result 0");
        }
        // The result of this query; others (the probe's) are skipped.
        qv::ch::RaycastResultsDataEvent result;
        Sample sample;
        do {
            if (!broadcast.NextOf("qv.ch.RaycastResultsDataEvent", "Raycast Results", sample, kSampleWaitMs)) {
                return Fail("no raycast result for query " + std::to_string(reply.handle().handle()));
            }
            if (!result.ParseFromString(sample.payload)) {
                return Fail("a raycast result does not parse");
            }
        } while (result.query_handle().handle() != reply.handle().handle());
        if (result.result().state() == qv::sd::QVRaycastResult::QVRaycastResultState_Hit) {
            if (!Near(result.result().hit_point(), kWallX, kRayHeight, 0.0f) ||
                !Near(result.result().normal(), -1.0f, 0.0f, 0.0f) || result.result().confidence() != 1.0f) {
                return Fail("the ray hit elsewhere than the +x wall");
            }
            std::printf("raycast hit (%g, %g, %g)\n", result.result().hit_point().x(), result.result().hit_point().y(),
                        result.result().hit_point().z());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Fail("the ray never hit the +x wall");
}

int Pcfs(Connection& pcf, Broadcast& broadcast) {
    if (!broadcast.WaitForHellos({"Pcf"})) {
        return Fail("no hello of the PCF channel");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kObserveWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        qv::sd::QVPersistentCoordinateFrameRequestAll::Reply reply;
        if (!pcf.Call(qv::sd::QVPersistentCoordinateFrameRequestAll(), reply) || reply.result() != 0) {
            return Fail("the request for all frames was not answered with result 0");
        }
        Sample sample;
        if (broadcast.NextOf("qv.ch.PcfDataEvent", "Pcf", sample, 1000)) {
            qv::ch::PcfDataEvent frames;
            if (!frames.ParseFromString(sample.payload) || frames.pcf().frames_size() == 0) {
                return Fail("a PCF sample without frames");
            }
            const qv::sd::PcfData& first = frames.pcf().frames(0);
            if (first.coordinate_frame_uid().data_size() != 2 || !first.has_state() ||
                std::fabs(first.state().value_1() - 0.99f) > 1e-6f) {
                return Fail("a PCF frame without its identity or state");
            }
            std::printf("pcf frames %d\n", frames.pcf().frames_size());
            return 0;
        }
    }
    return Fail("no PCF sample after asking for all frames");
}

bool NearWithin(const qv::math::QVVec3f& value, const Point& point) {
    return std::fabs(value.x() - point.x) < kStartTolerance && std::fabs(value.y() - point.y) < kStartTolerance &&
           std::fabs(value.z() - point.z) < kStartTolerance;
}

std::string Text(const qv::math::QVVec3f& value) {
    return "(" + std::to_string(value.x()) + ", " + std::to_string(value.y()) + ", " + std::to_string(value.z()) + ")";
}

int StartPose(Connection& head, Connection& eyes, Connection& input) {
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kObserveWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        qv::sd::HeadposeGetPosition::Reply headPosition;
        qv::sd::GetEyeLeftCenterPosition::Reply left;
        qv::sd::GetEyeRightCenterPosition::Reply right;
        qv::sd::GetEyeFixationPosition::Reply fixation;
        if (!head.Call(qv::sd::HeadposeGetPosition(), headPosition) ||
            !eyes.Call(qv::sd::GetEyeLeftCenterPosition(), left) ||
            !eyes.Call(qv::sd::GetEyeRightCenterPosition(), right) ||
            !eyes.Call(qv::sd::GetEyeFixationPosition(), fixation)) {
            return Fail("a position was not answered");
        }
        qv::sd::input::GetPosition::Reply controllers[2];
        for (uint32_t id = 0; id < 2; ++id) {
            qv::sd::input::GetPosition request;
            request.set_controller_id(id);
            if (!input.Call(request, controllers[id])) {
                return Fail("a controller position was not answered");
            }
        }
        if (NearWithin(headPosition.position(), FromStartPose(0.0f, 0.0f, 0.0f)) &&
            NearWithin(left.position(), FromStartPose(-kHalfIpd, 0.0f, 0.0f)) &&
            NearWithin(right.position(), FromStartPose(kHalfIpd, 0.0f, 0.0f)) &&
            NearWithin(fixation.position(), FromStartPose(0.0f, 0.0f, -kFixationDistance)) &&
            NearWithin(controllers[0].position(),
                       FromStartPose(-kControllerSide, -kControllerBelow, -kControllerBefore)) &&
            NearWithin(controllers[1].position(),
                       FromStartPose(kControllerSide, -kControllerBelow, -kControllerBefore))) {
            std::printf("start pose head %s\n", Text(headPosition.position()).c_str());
            return 0;
        }
        last = "head " + Text(headPosition.position()) + ", left eye " + Text(left.position()) + ", right eye " +
               Text(right.position()) + ", fixation " + Text(fixation.position()) + ", controllers " +
               Text(controllers[0].position()) + " " + Text(controllers[1].position());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Fail("not at the start pose: " + last);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc >= 3 ? argv[2] : "";
    if (!((argc == 3 && (scenario == "headpose" || scenario == "eyes" || scenario == "raycast" ||
                         scenario == "pcf" || scenario == "startpose")) ||
          (argc == 6 && scenario == "move"))) {
        return Fail(
            "usage: dorvale-kindclient <hub address> headpose | eyes | move <x> <y> <z> | raycast | pcf | startpose");
    }
    const std::string hubEndpoint = Endpoint(argv[1]);
    if (hubEndpoint.empty()) {
        return Fail("the hub address is not a SOCKET address");
    }
    zmq::context_t context(1);
    const std::string broadcastEndpoint = BroadcastEndpoint(context, hubEndpoint, kSender);
    if (broadcastEndpoint.empty()) {
        return Fail("the hub gave no broadcast address");
    }
    Broadcast broadcast(context, broadcastEndpoint);
    if (!broadcast.WaitUntilConnected()) {
        return Fail("nothing arrives on the hub's broadcast");
    }

    if (scenario == "eyes") {
        const std::string endpoint = FindDevice(context, hubEndpoint, kSender, "EyeTracking", qv::sd::GetLeftBlink(),
                                                qv::sd::GetLeftBlink::Reply().GetTypeName());
        if (endpoint.empty()) {
            return Fail("the EyeTracking device was not found");
        }
        Connection eyes(context, endpoint, kSender);
        return Eyes(eyes, broadcast);
    }
    if (scenario == "pcf") {
        const std::string endpoint =
            FindDevice(context, hubEndpoint, kSender, "PersistentCoordFrame", qv::sd::QVPersistentCoordinateFrameRequestAll(),
                       qv::sd::QVPersistentCoordinateFrameRequestAll::Reply().GetTypeName());
        if (endpoint.empty()) {
            return Fail("the PersistentCoordFrame device was not found");
        }
        Connection pcf(context, endpoint, kSender);
        return Pcfs(pcf, broadcast);
    }
    const std::string endpoint = FindDevice(context, hubEndpoint, kSender, "Headpose", qv::sd::HeadposeGetMode(),
                                            qv::sd::HeadposeGetMode::Reply().GetTypeName());
    if (endpoint.empty()) {
        return Fail("the Headpose device was not found");
    }
    Connection head(context, endpoint, kSender);
    if (scenario == "startpose") {
        const std::string eyesEndpoint = FindDevice(context, hubEndpoint, kSender, "EyeTracking",
                                                    qv::sd::GetLeftBlink(), qv::sd::GetLeftBlink::Reply().GetTypeName());
        if (eyesEndpoint.empty()) {
            return Fail("the EyeTracking device was not found");
        }
        Connection eyes(context, eyesEndpoint, kSender);
        qv::sd::input::GetPosition probe;
        probe.set_controller_id(0);
        const std::string inputEndpoint = FindDevice(context, hubEndpoint, kSender, "Input", probe,
                                                     qv::sd::input::GetPosition::Reply().GetTypeName());
        if (inputEndpoint.empty()) {
            return Fail("the Input device was not found");
        }
        Connection input(context, inputEndpoint, kSender);
        return StartPose(head, eyes, input);
    }
    if (scenario == "move") {
        return MoveHead(head, std::strtof(argv[3], nullptr), std::strtof(argv[4], nullptr),
                        std::strtof(argv[5], nullptr));
    }
    if (scenario == "raycast") {
        qv::sd::QVRaycastRequest probe;
        *probe.mutable_query()->mutable_origin() = Vec3(0.0f, 0.0f, 0.0f);
        *probe.mutable_query()->mutable_direction() = Vec3(0.0f, 0.0f, 0.0f);
        *probe.mutable_query()->mutable_up_vector() = Vec3(0.0f, 0.0f, 0.0f);
        probe.mutable_query()->set_columns(1);
        probe.mutable_query()->set_rows(1);
        probe.mutable_query()->set_horizontal_fov_degrees(0.0f);
        probe.mutable_query()->set_reserved_flag(false);
        const std::string raycastEndpoint =
            FindDevice(context, hubEndpoint, kSender, "Raycast", probe, qv::sd::QVRaycastRequest::Reply().GetTypeName());
        if (raycastEndpoint.empty()) {
            return Fail("the Raycast device was not found");
        }
        Connection raycast(context, raycastEndpoint, kSender);
        return Raycast(head, raycast, broadcast);
    }
    return Headpose(head, broadcast);
}
