// dorvale-inputclient: a client of the input-controller device that shares no
// code with the server: plain ZeroMQ sockets and the protocol messages. It
// finds the input device and the server device through the hub, listens to
// the channel data the hub relays, presses Bumper on controller 0 and waits
// for the state sample that carries it, moves controller 1 and waits for its
// transform sample, and reads the controller's gizmo from the scene. Exit
// code 0 when everything arrived; otherwise the first thing missing is
// printed.
//
// Usage: dorvale-inputclient <hub address> <input device name> <server device name>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "channels.pb.h"
#include "dorvale.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"
#include "inputcommands.pb.h"

#include "zmqclient.h"

namespace {

using qv::testclient::Broadcast;
using qv::testclient::Connection;
using qv::testclient::Endpoint;
using qv::testclient::Sample;

namespace in = qv::sd::input;

constexpr const char* kClientName = "dorvale-inputclient";
const int kAttempts = qv::testclient::PollsOver(10000);
// Where controller 1 is moved to.
constexpr float kX = 0.3f;
constexpr float kY = 1.2f;
constexpr float kZ = -0.5f;

int Fail(const char* what) {
    std::fprintf(stderr, "dorvale-inputclient: %s\n", what);
    return 1;
}

bool Near(const qv::math::QVVec3f& value) {
    return std::fabs(value.x() - kX) < 1e-4f && std::fabs(value.y() - kY) < 1e-4f && std::fabs(value.z() - kZ) < 1e-4f;
}

std::string DeviceEndpoint(Connection& hub, const std::string& deviceName) {
    qv::hvx::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    qv::hvx::GetDeviceRequestReplyAddress::Reply reply;
    return hub.Call(request, reply) ? Endpoint(reply.address()) : "";
}

// The next sample of eventType on channel within 100 ms, decoded.
bool NextSample(Broadcast& samples, const std::string& eventType, const std::string& channel,
                google::protobuf::MessageLite& event) {
    Sample sample;
    return samples.NextOf(eventType, channel, sample, 100) && event.ParseFromString(sample.payload);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return Fail("usage: dorvale-inputclient <hub address> <input device name> <server device name>");
    }
    const std::string hubEndpoint = Endpoint(argv[1]);
    if (hubEndpoint.empty()) {
        return Fail("the hub address is not a SOCKET address");
    }
    zmq::context_t context(1);
    std::string inputEndpoint;
    std::string serverEndpoint;
    std::string broadcastEndpoint;
    {
        Connection hub(context, hubEndpoint, kClientName);
        inputEndpoint = DeviceEndpoint(hub, argv[2]);
        serverEndpoint = DeviceEndpoint(hub, argv[3]);
        qv::hvx::GetServerDataEventBroadcastAddress::Reply broadcast;
        if (hub.Call(qv::hvx::GetServerDataEventBroadcastAddress(), broadcast)) {
            broadcastEndpoint = Endpoint(broadcast.address());
        }
    }
    if (inputEndpoint.empty() || serverEndpoint.empty() || broadcastEndpoint.empty()) {
        return Fail("the hub does not know the devices or its broadcast address");
    }
    Broadcast samples(context, broadcastEndpoint);
    Connection input(context, inputEndpoint, kClientName);
    Connection server(context, serverEndpoint, kClientName);

    // Bumper on controller 0, then its state sample. The press is repeated
    // (released and pressed again) until a sample shows it, so a sample sent
    // before the subscription took hold does not matter.
    bool bumper = false;
    for (int attempt = 0; attempt < kAttempts && !bumper; ++attempt) {
        for (const bool pressed : {false, true}) {
            in::SetButtonPressed press;
            press.set_controller_id(0);
            press.set_button(qv::sd::QVInputControllerButton_Bumper);
            press.set_pressed(pressed);
            in::SetButtonPressed::Reply reply;
            if (!input.Call(press, reply) || !reply.success()) {
                return Fail("the bumper press was refused");
            }
        }
        qv::ch::InputControllerDataEvent state;
        for (int read = 0; read < 10 && !bumper; ++read) {
            bumper = NextSample(samples, "qv.ch.InputControllerDataEvent", "Input Controller 1", state) &&
                     state.state().controller_id() == 0 && state.state().controller().bs_bumper();
        }
    }
    if (!bumper) {
        return Fail("no state sample of controller 0 carried the bumper");
    }
    in::GetButtonPressed readBumper;
    readBumper.set_controller_id(0);
    readBumper.set_button(qv::sd::QVInputControllerButton_Bumper);
    in::GetButtonPressed::Reply bumperValue;
    if (!input.Call(readBumper, bumperValue) || !bumperValue.pressed()) {
        return Fail("the bumper does not read as pressed");
    }

    // Controller 1 moves; its transform sample and its gizmo follow.
    bool sampled = false;
    bool gizmoMoved = false;
    for (int attempt = 0; attempt < kAttempts && !(sampled && gizmoMoved); ++attempt) {
        in::SetPosition move;
        move.set_controller_id(1);
        move.mutable_position()->set_x(kX);
        move.mutable_position()->set_y(kY);
        move.mutable_position()->set_z(kZ);
        in::SetPosition::Reply moved;
        if (!input.Call(move, moved) || !moved.success()) {
            return Fail("the move of controller 1 was refused");
        }
        qv::ch::TransformChannelDataEvent transform;
        for (int read = 0; read < 10 && !sampled; ++read) {
            sampled =
                NextSample(samples, "qv.ch.TransformChannelDataEvent", "Input Controller 2 Transform", transform) &&
                Near(transform.transform().position());
        }
        qv::sd::GetNodesOfType query;
        query.set_type(qv::sd::NodeType_InputControllerGizmo);
        qv::sd::GetNodesOfType::Reply nodes;
        if (!server.Call(query, nodes)) {
            return Fail("the scene's controller gizmos were not listed");
        }
        for (const qv::sd::NodeData& node : nodes.nodes()) {
            if (node.name() == "InputControllerGizmo1" && Near(node.position())) {
                gizmoMoved = true;
            }
        }
        if (!(sampled && gizmoMoved)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!sampled) {
        return Fail("no transform sample of controller 1 carried its new position");
    }
    if (!gizmoMoved) {
        return Fail("the gizmo of controller 1 did not move");
    }
    in::GetPosition readPosition;
    readPosition.set_controller_id(1);
    in::GetPosition::Reply position;
    if (!input.Call(readPosition, position) || !Near(position.position())) {
        return Fail("controller 1 does not read at its new position");
    }
    std::printf("bumper pressed, controller 1 moved, gizmo moved\n");
    return 0;
}
