// dorvale-planesclient: a client of the planes device that shares no code
// with the server: plain ZeroMQ sockets and the protocol messages. It
// (optionally) loads a room through the server device, turns the simulated
// head around the room's centre so the room is observed, creates the planes
// tracker, begins a query over a box around the room with every orientation
// and semantic flag and boundaries, and checks the planes event: the floor,
// the ceiling and the four walls at the sample room's sizes with their
// semantic flags, the table top, and a non-empty outline for each plane.
// Planes found on an incomplete observation may be missing: the client
// looks around again and asks anew, a few times. Exit code 0 when everything
// was as expected; otherwise the first difference is printed.
//
// Usage: dorvale-planesclient <hub address> [room to load]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "channels.pb.h"
#include "planes.pb.h"

#include <sampleroom/sampleroomlayout.h>

#include "roomclient.h"
#include "zmqclient.h"

namespace {

using qv::testclient::Broadcast;
using qv::testclient::Connection;
using qv::testclient::LookAround;
using qv::testclient::Sample;
using qv::testclient::Vec3;
using Plane = qv::ch::PlaneDataEvent::Plane;
namespace room = qv::sampleroom;

constexpr const char* kSender = "dorvale-planesclient";
constexpr const char* kChannel = "Planes";
const int kResultWaitMs = static_cast<int>(qv::test::ScaledWaitMs(30000));
constexpr int kAttempts = 4;
constexpr uint64_t kTrackerHandle = 7;
constexpr uint32_t kAllOrientations = 0x7;
constexpr uint32_t kCeiling = 0x40;
constexpr uint32_t kFloor = 0x80;
constexpr uint32_t kWall = 0x100;
constexpr uint32_t kBoundaries = 0x200;
constexpr float kTolerance = 0.02f;

int Fail(const std::string& what) {
    std::fprintf(stderr, "dorvale-planesclient: %s\n", what.c_str());
    return 1;
}

// One plane the room must show: its flags, centre and sizes (in either
// order: the rectangle's axes are the tracker's choice).
struct Expected {
    const char* name;
    uint32_t flags;
    float x, y, z;
    float a, b;
};

std::vector<Expected> RoomPlanes() {
    const float midY = room::kHeight / 2.0f;
    const room::Box& top = room::kTableTop;
    return {
        {"floor", kFloor, 0.0f, room::kFloorY, 0.0f, room::kWidth, room::kDepth},
        {"ceiling", kCeiling, 0.0f, room::kCeilingY, 0.0f, room::kWidth, room::kDepth},
        {"north wall", kWall, 0.0f, midY, room::kMinZ, room::kWidth, room::kHeight},
        {"south wall", kWall, 0.0f, midY, room::kMaxZ, room::kWidth, room::kHeight},
        {"west wall", kWall, room::kMinX, midY, 0.0f, room::kDepth, room::kHeight},
        {"east wall", kWall, room::kMaxX, midY, 0.0f, room::kDepth, room::kHeight},
        // Not a semantic surface: reported with its orientation, horizontal.
        {"table top", 0x2, (top.minX + top.maxX) / 2, top.maxY, (top.minZ + top.maxZ) / 2, top.maxX - top.minX,
         top.maxZ - top.minZ},
    };
}

bool Near(float a, float b) {
    return std::fabs(a - b) <= kTolerance;
}

bool Matches(const Plane& plane, const Expected& expected) {
    const bool sizes = (Near(plane.width(), expected.a) && Near(plane.height(), expected.b)) ||
                       (Near(plane.width(), expected.b) && Near(plane.height(), expected.a));
    return plane.flags() == expected.flags && sizes && Near(plane.position().x(), expected.x) &&
           Near(plane.position().y(), expected.y) && Near(plane.position().z(), expected.z);
}

std::string Describe(const Plane& plane) {
    char text[160];
    std::snprintf(text, sizeof text, "[flags 0x%x at (%.3f, %.3f, %.3f), %.3f x %.3f]", plane.flags(),
                  plane.position().x(), plane.position().y(), plane.position().z(), plane.width(), plane.height());
    return text;
}

// The planes event of the query handle.
bool NextPlanes(Broadcast& broadcast, uint64_t handle, qv::ch::PlaneDataEvent& event) {
    Sample sample;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResultWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!broadcast.NextOf(event.GetTypeName(), kChannel, sample, kResultWaitMs)) {
            return false;
        }
        if (event.ParseFromString(sample.payload) && event.query_handle().handle() == handle) {
            return true;
        }
    }
    return false;
}

qv::sd::QVPlanesQueryBegin RoomQuery() {
    qv::sd::QVPlanesQueryBegin begin;
    qv::sd::QVPlanesQuery* query = begin.mutable_query();
    query->set_flags(kAllOrientations | kCeiling | kFloor | kWall | kBoundaries);
    *query->mutable_bounds_center() = Vec3(0.0f, room::kHeight / 2.0f, 0.0f);
    *query->mutable_bounds_extents() = Vec3(room::kWidth + 1.0f, room::kHeight + 1.0f, room::kDepth + 1.0f);
    query->mutable_bounds_rotation()->set_x(0.0f);
    query->mutable_bounds_rotation()->set_y(0.0f);
    query->mutable_bounds_rotation()->set_z(0.0f);
    query->mutable_bounds_rotation()->set_w(1.0f);
    query->set_max_results(20);
    query->set_min_hole_size(0.0f);
    query->set_min_plane_area(0.0f);
    return begin;
}

// The first of the room's planes the event lacks; empty when none. Each
// plane of the event must have its boundaries, with an outline.
std::string CheckPlanes(const qv::ch::PlaneDataEvent& event) {
    for (const Expected& expected : RoomPlanes()) {
        const auto& planes = event.planes();
        if (std::none_of(planes.begin(), planes.end(), [&](const Plane& p) { return Matches(p, expected); })) {
            return std::string("no ") + expected.name;
        }
    }
    if (event.boundaries_size() != event.planes_size()) {
        return "the boundaries do not go with the planes";
    }
    for (int i = 0; i < event.planes_size(); ++i) {
        const auto& boundaries = event.boundaries(i);
        if (boundaries.id().handle() != event.planes(i).id().handle() || boundaries.boundaries_size() == 0 ||
            boundaries.boundaries(0).polygon().vertices_size() < 3) {
            return "plane " + std::to_string(i) + " lacks its outline";
        }
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    zmq::context_t context(1);
    qv::sd::QVPlanesDestroy probe;
    probe.mutable_tracker_handle()->set_handle(kTrackerHandle);
    qv::testclient::SensingSession session;
    const std::string probeReply = qv::sd::QVPlanesDestroy::Reply().GetTypeName();
    std::string problem =
        qv::testclient::OpenSensingSession(context, argc, argv, kSender, "Planes", probe, probeReply, session);
    if (!problem.empty()) {
        return Fail(problem);
    }
    Broadcast& broadcast = *session.broadcast;
    Connection& head = *session.head;
    Connection& server = *session.server;
    Connection& planes = *session.device;

    // Before the tracker exists a query is refused.
    qv::sd::QVPlanesQueryBegin::Reply early;
    if (!planes.Call(RoomQuery(), early) || early.result() != 4 || !early.has_error_message()) {
        return Fail("a query before the tracker was not refused");
    }
    qv::sd::QVPlanesCreate::Reply created;
    if (!planes.Call(qv::sd::QVPlanesCreate(), created) || created.result() != 0) {
        return Fail("the planes tracker was not created");
    }
    std::printf("planes tracker %llu\n", static_cast<unsigned long long>(created.tracker_handle().handle()));

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!LookAround(head, server, problem)) {
            return Fail(problem);
        }
        qv::sd::QVPlanesQueryBegin::Reply begun;
        if (!planes.Call(RoomQuery(), begun) || begun.result() != 0) {
            return Fail("the planes query was not begun: " + begun.error_message());
        }
        qv::ch::PlaneDataEvent event;
        if (!NextPlanes(broadcast, begun.query_handle().handle(), event) || event.result_code() != 0) {
            return Fail("no planes arrived on PlanesDataChannel");
        }
        std::printf("attempt %d: %d planes\n", attempt, event.planes_size());
        for (const Plane& plane : event.planes()) {
            std::printf("  %s\n", Describe(plane).c_str());
        }
        problem = CheckPlanes(event);
        if (problem.empty()) {
            std::printf("room planes found\n");
            return 0;
        }
    }
    return Fail(problem);
}
