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

using qv::testclient::Connection;
using qv::testclient::Endpoint;

namespace in = qv::sd::input;

constexpr const char* kClientName = "dorvale-inputclient";
constexpr int kAttempts = 100;  // 100 ms apart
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

// The channel samples the hub relays: a header frame (event type, NUL,
// channel name, NUL, channel id) and the encoded event.
class ChannelListener {
public:
    ChannelListener(zmq::context_t& context, const std::string& endpoint) : m_socket(context, zmq::socket_type::sub) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, 100);
        m_socket.set(zmq::sockopt::subscribe, "qv.ch.");
        m_socket.connect(endpoint);
    }

    // The next sample of eventType on channel within the socket's wait;
    // false when none came.
    bool Next(const std::string& eventType, const std::string& channel, google::protobuf::MessageLite& event) {
        std::vector<std::string> frames;
        do {
            zmq::message_t frame;
            if (!m_socket.recv(frame)) {
                return false;
            }
            frames.push_back(frame.to_string());
        } while (m_socket.get(zmq::sockopt::rcvmore));
        if (frames.size() != 2) {
            return false;
        }
        const std::string& header = frames[0];
        const size_t typeEnd = header.find('\0');
        const size_t nameEnd = typeEnd == std::string::npos ? typeEnd : header.find('\0', typeEnd + 1);
        if (nameEnd == std::string::npos || header.substr(0, typeEnd) != eventType ||
            header.substr(typeEnd + 1, nameEnd - typeEnd - 1) != channel) {
            return false;
        }
        return event.ParseFromString(frames[1]);
    }

private:
    zmq::socket_t m_socket;
};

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
    ChannelListener samples(context, broadcastEndpoint);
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
            bumper = samples.Next("qv.ch.InputControllerDataEvent", "Input Controller 1", state) &&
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
            sampled = samples.Next("qv.ch.TransformChannelDataEvent", "Input Controller 2 Transform", transform) &&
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
