// What the sensing test clients share: loading a room through the server
// device and turning the simulated head around the sample room so its
// sensors observe it (plain ZeroMQ and the protocol messages, as zmqclient.h).
#pragma once

#include <chrono>
#include <cmath>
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

}  // namespace qv::testclient
