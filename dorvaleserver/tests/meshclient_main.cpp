// dorvale-meshclient: a client of the meshing device that shares no code with
// the server: plain ZeroMQ sockets and the protocol messages. It (optionally)
// loads a room through the server device, turns the simulated head around
// the room's centre so the meshing camera observes it, creates a meshing
// client, asks for the mesh information of a box around the room and then
// for the meshes of the blocks listed, and checks the triangles: every
// vertex on the room's surfaces (inside its box) and the area of the distinct
// triangles equal to the room's surface area. Exit code 0 when everything
// was as expected; otherwise the first difference is printed.
//
// Usage: dorvale-meshclient <hub address> [room to load]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels.pb.h"
#include "dorvale.pb.h"
#include "headposecommands.pb.h"
#include "meshing2.pb.h"

#include <sampleroom/sampleroomlayout.h>

#include "roomclient.h"
#include "zmqclient.h"

namespace {

using qv::testclient::Broadcast;
using qv::testclient::Connection;
using qv::testclient::LookAround;
using qv::testclient::Vec3;
using qv::testclient::Sample;
namespace room = qv::sampleroom;

constexpr const char* kSender = "dorvale-meshclient";
const int kResultWaitMs = static_cast<int>(qv::test::ScaledWaitMs(20000));
constexpr int kSweeps = 6;
constexpr float kTolerance = 1e-3f;

int Fail(const std::string& what) {
    std::fprintf(stderr, "dorvale-meshclient: %s\n", what.c_str());
    return 1;
}

double BoxArea(const room::Box& b) {
    const double x = b.maxX - b.minX;
    const double y = b.maxY - b.minY;
    const double z = b.maxZ - b.minZ;
    return 2.0 * (x * y + y * z + z * x);
}

// Every face of the sample room's models: the shell without its sides'
// shared edges, the table's top and four legs, and the cabinet.
double RoomSurfaceArea() {
    const double shell = 2.0 * room::kWidth * room::kDepth + 2.0 * room::kWidth * room::kHeight +
                         2.0 * room::kDepth * room::kHeight;
    const double legHeight = room::kTableTop.minY - room::kFloorY;
    const double leg = BoxArea({0, 0, 0, room::kTableLegSide, static_cast<float>(legHeight), room::kTableLegSide});
    return shell + BoxArea(room::kTableTop) + 4.0 * leg + BoxArea(room::kCabinet);
}

bool InsideRoom(const qv::math::QVVec3f& v) {
    return v.x() >= room::kMinX - kTolerance && v.x() <= room::kMaxX + kTolerance &&
           v.y() >= room::kFloorY - kTolerance && v.y() <= room::kCeilingY + kTolerance &&
           v.z() >= room::kMinZ - kTolerance && v.z() <= room::kMaxZ + kTolerance;
}

// The next event of type on channel whose request handle is handle.
template <typename Event>
bool NextResult(Broadcast& broadcast, const std::string& channel, uint64_t handle, Event& event) {
    Sample sample;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResultWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!broadcast.NextOf(event.GetTypeName(), channel, sample, kResultWaitMs)) {
            return false;
        }
        if (event.ParseFromString(sample.payload) && event.request_handle().handle() == handle) {
            return true;
        }
    }
    return false;
}

// The area of the distinct triangles of the mesh; false when a triangle has
// a vertex outside the room or an index out of range.
bool DistinctArea(const qv::ch::MeshDataEvent& mesh, double& area, std::string& problem) {
    std::set<std::array<long, 9>> seen;
    area = 0.0;
    for (const auto& block : mesh.blocks()) {
        for (const auto& vertex : block.vertices()) {
            if (!InsideRoom(vertex)) {
                problem = "a vertex lies outside the room";
                return false;
            }
        }
        for (int k = 0; k + 2 < block.indices_size(); k += 3) {
            std::array<std::array<long, 3>, 3> corners;
            std::array<double, 9> p;
            for (int c = 0; c < 3; ++c) {
                const uint32_t index = block.indices(k + c);
                if (index >= static_cast<uint32_t>(block.vertices_size())) {
                    problem = "an index lies past the block's vertices";
                    return false;
                }
                const auto& v = block.vertices(static_cast<int>(index));
                p[3 * c] = v.x();
                p[3 * c + 1] = v.y();
                p[3 * c + 2] = v.z();
                corners[c] = {std::lround(v.x() * 1000), std::lround(v.y() * 1000), std::lround(v.z() * 1000)};
            }
            std::sort(corners.begin(), corners.end());
            std::array<long, 9> key;
            for (int c = 0; c < 3; ++c) {
                for (int i = 0; i < 3; ++i) {
                    key[3 * c + i] = corners[c][i];
                }
            }
            if (!seen.insert(key).second) {
                continue;
            }
            const double ax = p[3] - p[0], ay = p[4] - p[1], az = p[5] - p[2];
            const double bx = p[6] - p[0], by = p[7] - p[1], bz = p[8] - p[2];
            const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
            area += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    zmq::context_t context(1);
    qv::sd::QVMeshingDestroyClient probe;
    probe.mutable_client_handle()->set_handle(0);
    qv::testclient::SensingSession session;
    const std::string probeReply = qv::sd::QVMeshingDestroyClient::Reply().GetTypeName();
    std::string problem =
        qv::testclient::OpenSensingSession(context, argc, argv, kSender, "Meshing", probe, probeReply, session);
    if (!problem.empty()) {
        return Fail(problem);
    }
    Broadcast& broadcast = *session.broadcast;
    Connection& head = *session.head;
    Connection& server = *session.server;
    Connection& meshing = *session.device;

    qv::sd::QVMeshingCreateClient create;
    create.mutable_settings()->set_flags(0x6);
    create.mutable_settings()->set_reserved_param_a(0.0f);
    create.mutable_settings()->set_reserved_param_b(0.0f);
    qv::sd::QVMeshingCreateClient::Reply created;
    if (!meshing.Call(create, created) || created.result() != 0) {
        return Fail("the meshing client was not created");
    }
    const uint64_t client = created.client_handle().handle();
    std::printf("meshing client %llu\n", static_cast<unsigned long long>(client));

    const double expected = RoomSurfaceArea();
    double area = 0.0;
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        if (!LookAround(head, server, problem)) {
            return Fail(problem);
        }
        qv::sd::QVMeshingRequestMeshInfo info;
        info.mutable_client_handle()->set_handle(client);
        qv::sd::QVMeshingExtents* box = info.mutable_extents();
        *box->mutable_center() = Vec3(0.0f, room::kHeight / 2.0f, 0.0f);
        *box->mutable_extents() = Vec3(room::kWidth + 1.0f, room::kHeight + 1.0f, room::kDepth + 1.0f);
        box->mutable_rotation()->set_x(0.0f);
        box->mutable_rotation()->set_y(0.0f);
        box->mutable_rotation()->set_z(0.0f);
        box->mutable_rotation()->set_w(1.0f);
        qv::sd::QVMeshingRequestMeshInfo::Reply infoReply;
        if (!meshing.Call(info, infoReply) || infoReply.result() != 0) {
            return Fail("the mesh information was not requested");
        }
        qv::ch::MeshInfoDataEvent blocks;
        if (!NextResult(broadcast, "Mesh Info", infoReply.request_handle().handle(), blocks) ||
            blocks.result_code() != 0) {
            return Fail("no mesh information arrived on MeshInfoDataChannel");
        }
        qv::sd::QVMeshingRequestMesh request;
        request.mutable_client_handle()->set_handle(client);
        uint32_t tag = 0;
        for (const auto& block : blocks.blocks()) {
            if (block.state() != qv::sd::QVMeshingMeshState_Removed) {
                qv::sd::QVMeshingBlockRequest* wanted = request.add_blocks();
                *wanted->mutable_block_id() = block.cfuid();
                wanted->set_block_tag(tag++);
            }
        }
        qv::sd::QVMeshingRequestMesh::Reply meshReply;
        if (!meshing.Call(request, meshReply) || meshReply.result() != 0) {
            return Fail("the meshes were not requested");
        }
        qv::ch::MeshDataEvent mesh;
        if (!NextResult(broadcast, "Mesh", meshReply.request_handle().handle(), mesh) || mesh.result_code() != 0 ||
            mesh.result() != qv::sd::QVMeshingResult_Success) {
            return Fail("no mesh arrived on MeshDataChannel");
        }
        if (!DistinctArea(mesh, area, problem)) {
            return Fail(problem);
        }
        for (const auto& block : mesh.blocks()) {
            if (block.normals_size() != block.vertices_size() || block.confidence_size() != block.vertices_size()) {
                return Fail("a block lacks its normals or confidences");
            }
        }
        std::printf("sweep %d: %d blocks, %d meshes, area %.4f of %.4f\n", sweep, blocks.blocks_size(),
                    mesh.blocks_size(), area, expected);
        if (std::fabs(area - expected) < 1e-3 * expected) {
            std::printf("room meshed\n");
            return 0;
        }
    }
    return Fail("the meshes' area " + std::to_string(area) + " is not the room's " + std::to_string(expected));
}
