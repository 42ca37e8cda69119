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
// "headpose" sets the head at (1, 2, 3), waits for its "Transform" sample and
// reads the position back, then sets mode 1 and counts one state sample;
// "eyes" sets and reads the fixation point and the left blink and waits for
// the state sample; "move" only sets the head position.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channels.pb.h"
#include "eyetrackingcommands.pb.h"
#include "headposecommands.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include "zmqbroadcast.h"
#include "zmqclient.h"

namespace {

using qv::testclient::Broadcast;
using qv::testclient::BroadcastEndpoint;
using qv::testclient::Connection;
using qv::testclient::Endpoint;
using qv::testclient::FindDevice;
using qv::testclient::Sample;

constexpr const char* kSender = "dorvale-kindclient";
// How long a sample may take to come through the hub.
constexpr int kSampleWaitMs = 5000;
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

int Eyes(Connection& eyes, Broadcast& broadcast) {
    if (!broadcast.WaitForHellos({"Eye Tracking State"})) {
        return Fail("no hello of the eye state channel");
    }
    qv::sd::SetEyeFixationPosition fixation;
    *fixation.mutable_position() = Vec3(0.1f, 1.5f, -2.0f);
    qv::sd::SetEyeFixationPosition::Reply fixationSet;
    if (!eyes.Call(fixation, fixationSet) || !fixationSet.success()) {
        return Fail("the fixation point was not set");
    }
    qv::sd::GetEyeFixationPosition::Reply fixationRead;
    if (!eyes.Call(qv::sd::GetEyeFixationPosition(), fixationRead) ||
        !Near(fixationRead.position(), 0.1f, 1.5f, -2.0f)) {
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

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc >= 3 ? argv[2] : "";
    if (!((argc == 3 && (scenario == "headpose" || scenario == "eyes")) || (argc == 6 && scenario == "move"))) {
        return Fail("usage: dorvale-kindclient <hub address> headpose | eyes | move <x> <y> <z>");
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
    const std::string endpoint = FindDevice(context, hubEndpoint, kSender, "Headpose", qv::sd::HeadposeGetMode(),
                                            qv::sd::HeadposeGetMode::Reply().GetTypeName());
    if (endpoint.empty()) {
        return Fail("the Headpose device was not found");
    }
    Connection head(context, endpoint, kSender);
    if (scenario == "move") {
        return MoveHead(head, std::strtof(argv[3], nullptr), std::strtof(argv[4], nullptr),
                        std::strtof(argv[5], nullptr));
    }
    return Headpose(head, broadcast);
}
