// What the sensing test clients share: loading a room through the server
// device and turning the simulated head around the sample room so its
// sensors observe it (plain ZeroMQ and the protocol messages, as zmqclient.h).
#pragma once

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "dorvale.pb.h"
#include "headposecommands.pb.h"
#include "math.pb.h"

#include <sampleroom/sampleroomlayout.h>

#include "zmqclient.h"

namespace qv::testclient {

inline qv::math::QVVec3f Vec3(float x, float y, float z) {
    qv::math::QVVec3f v;
    v.set_x(x);
    v.set_y(y);
    v.set_z(z);
    return v;
}

// Loads the room at path through the server device and waits until the load
// ended; false, with what went wrong in problem, otherwise.
inline bool LoadRoom(Connection& server, const std::string& path, std::string& problem) {
    qv::sd::LoadRoom load;
    load.set_path(path);
    qv::sd::LoadRoom::Reply loaded;
    if (!server.Call(load, loaded)) {
        problem = "the room load was not started";
        return false;
    }
    for (int poll = 0; poll < 600; ++poll) {
        qv::sd::IsLoading::Reply state;
        if (!server.Call(qv::sd::IsLoading(), state)) {
            problem = "the loading state was not answered";
            return false;
        }
        if (!state.load_errors().empty()) {
            problem = "the room load failed: " + state.load_errors();
            return false;
        }
        if (!state.is_loading()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    problem = "the room load did not end";
    return false;
}

// Turns the head around the sample room's centre: eight headings at three
// pitches, a little over a device frame apart.
inline bool LookAround(Connection& head) {
    namespace room = qv::sampleroom;
    qv::sd::HeadposeSetPosition position;
    *position.mutable_position() = Vec3(0.0f, room::kHeight / 2.0f, 0.0f);
    qv::sd::HeadposeSetPosition::Reply placed;
    if (!head.Call(position, placed) || !placed.success()) {
        return false;
    }
    for (float pitch : {-0.6f, 0.0f, 0.6f}) {
        for (int step = 0; step < 8; ++step) {
            const float yaw = static_cast<float>(step) * 3.14159265f / 4.0f;
            // yaw about +y, then pitch about the turned x axis.
            const float cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
            const float cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
            qv::sd::HeadposeSetOrientation turn;
            qv::math::QVQuaternionf* q = turn.mutable_orientation();
            q->set_w(cy * cp);
            q->set_x(cy * sp);
            q->set_y(sy * cp);
            q->set_z(-sy * sp);
            qv::sd::HeadposeSetOrientation::Reply turned;
            if (!head.Call(turn, turned) || !turned.success()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
    }
    return true;
}

// What a sensing client works with: the hub's broadcast and connections to
// the server device, the head-pose device and the sensing device.
struct SensingSession {
    std::unique_ptr<Broadcast> broadcast;
    std::unique_ptr<Connection> server;
    std::unique_ptr<Connection> head;
    std::unique_ptr<Connection> device;
};

// Starts a sensing client from its arguments (<hub address> [room to
// load]): listens to the hub's broadcast, finds the server, the head-pose
// device and the device named deviceName (once it answers probe with
// probeReply), and loads the room when one is given. Empty when done, else
// what went wrong.
inline std::string OpenSensingSession(zmq::context_t& context, int argc, char** argv, const char* sender,
                                      const std::string& deviceName, const google::protobuf::MessageLite& probe,
                                      const std::string& probeReply, SensingSession& session) {
    if (argc != 2 && argc != 3) {
        return std::string("usage: ") + sender + " <hub address> [room to load]";
    }
    const std::string hubEndpoint = Endpoint(argv[1]);
    if (hubEndpoint.empty()) {
        return "the hub address is not a SOCKET address";
    }
    session.broadcast = std::make_unique<Broadcast>(context, BroadcastEndpoint(context, hubEndpoint, sender));
    if (!session.broadcast->WaitUntilConnected()) {
        return "nothing arrives on the hub's broadcast";
    }
    const std::string serverEndpoint = FindDevice(context, hubEndpoint, sender, "DorvaleServer", qv::sd::IsLoading(),
                                                  qv::sd::IsLoading::Reply().GetTypeName());
    const std::string headEndpoint = FindDevice(context, hubEndpoint, sender, "Headpose", qv::sd::HeadposeGetMode(),
                                                qv::sd::HeadposeGetMode::Reply().GetTypeName());
    const std::string deviceEndpoint = FindDevice(context, hubEndpoint, sender, deviceName, probe, probeReply);
    if (serverEndpoint.empty() || headEndpoint.empty() || deviceEndpoint.empty()) {
        return "the server, head-pose or " + deviceName + " device was not found";
    }
    session.server = std::make_unique<Connection>(context, serverEndpoint, sender);
    session.head = std::make_unique<Connection>(context, headEndpoint, sender);
    session.device = std::make_unique<Connection>(context, deviceEndpoint, sender);
    std::string problem;
    if (argc == 3 && !LoadRoom(*session.server, argv[2], problem)) {
        return problem;
    }
    return "";
}

}  // namespace qv::testclient
