// What the sensing test clients share: loading a room through the server
// device and turning the simulated head around the sample room so its
// sensors observe it (plain ZeroMQ and the protocol messages, as zmqclient.h).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "dorvale.pb.h"
#include "headposecommands.pb.h"
#include "math.pb.h"
#include "sparsedevicerequests.pb.h"
#include "stats.pb.h"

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

// How long the server may take to draw the frames a head turn waits for.
inline const int kFrameWaitMs = static_cast<int>(qv::test::ScaledWaitMs(10000));
// How often the frame count is asked while a turn waits: a fraction of the
// server's frame.
constexpr int kFramePollMs = 5;

// The frames the server has counted so far: the samples of its frame-time
// statistic, which it takes once per frame it draws (with or without
// graphics). -1, printed, when the server did not answer.
inline int64_t CountedFrames(Connection& server) {
    qv::sd::RequestStats::Reply stats;
    if (!server.Call(qv::sd::RequestStats(), stats)) {
        return -1;
    }
    for (const qv::st::TimerData& timer : stats.stats().timers()) {
        if (timer.name() == "DorvaleServer_FrameDeltaTime") {
            return timer.count();
        }
    }
    return 0;
}

// Waits until the server has counted more than after frames; the count
// reached in counted. False, with what went wrong in problem, when it did not
// within the deadline.
inline bool WaitForFramesPast(Connection& server, int64_t after, int64_t& counted,
                              const std::chrono::steady_clock::time_point& deadline, std::string& problem) {
    for (;;) {
        counted = CountedFrames(server);
        if (counted < 0) {
            problem = "the server's frame count was not answered";
            return false;
        }
        if (counted > after) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            problem = "the server counted no frame past " + std::to_string(after) + " within " +
                      std::to_string(kFrameWaitMs) + " ms of a head turn";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kFramePollMs));
    }
}

// Returns once the server has run its sensing on a frame that began after the
// head pose last set was answered. The answer comes once the head-pose device
// holds the pose, and the server reads it from there directly: every read
// after the answer sees the new pose.
//
// Each pass of the server's main loop reads the head pose into the device
// camera first; later in the same pass it counts the frame (one sample of
// its frame-time statistic, with or without graphics) and right after runs
// its sensing, whose capture takes the camera's pose there and then. The
// server device's thread collects the counted frames now and then, and
// answers the count collected so far. So, with N the count first asked after
// the pose was answered:
// - a count M > N proves a collection after that question, which took every
//   frame counted before the pose was answered: those are within M;
// - frame M+1 was counted after the answer, so frame M+2 began its pass, and
//   read the pose, after the answer;
// - frame M+2 has run its sensing once frame M+3 is counted.
// Nothing else turns the head meanwhile. The capture itself is passed over
// while one of an earlier frame still runs, which nothing shows outside the
// server: the clients look around again when what they find is incomplete.
// A server drawing on demand only would count no more frames: the wait then
// ends at its deadline.
inline bool WaitForSensingAtPose(Connection& server, std::string& problem) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameWaitMs);
    const int64_t first = CountedFrames(server);
    if (first < 0) {
        problem = "the server's frame count was not answered";
        return false;
    }
    int64_t collected = 0;
    int64_t counted = 0;
    return WaitForFramesPast(server, first, collected, deadline, problem) &&
           WaitForFramesPast(server, collected + 2, counted, deadline, problem);
}

// Turns the head around the sample room's centre: eight headings at three
// pitches, each held until the server has run its sensing there. False, with
// what went wrong in problem, otherwise.
inline bool LookAround(Connection& head, Connection& server, std::string& problem) {
    namespace room = qv::sampleroom;
    qv::sd::HeadposeSetPosition position;
    *position.mutable_position() = Vec3(0.0f, room::kHeight / 2.0f, 0.0f);
    qv::sd::HeadposeSetPosition::Reply placed;
    if (!head.Call(position, placed) || !placed.success()) {
        problem = "the head was not placed at the room's centre";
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
                problem = "the head was not turned";
                return false;
            }
            if (!WaitForSensingAtPose(server, problem)) {
                problem += " (heading " + std::to_string(step) + " at pitch " + std::to_string(pitch) + ")";
                return false;
            }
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
