// dorvale-sessionclient: a client of the server's session commands that
// shares no code with the server: plain ZeroMQ sockets and the protocol
// messages. It adds a few nodes to the scene (beside what is there already),
// poses and parents them, lists the room's nodes, saves the session, clears
// the scene, loads the session again and lists the nodes once more: the two
// lists must name the same nodes, with the same kinds, names, parents and
// poses. A save to a name that is no session file must be refused, and leave
// no file.
//
// Usage: dorvale-sessionclient <hub address> <device name> <session path>
// Exit code 0 when every answer was the expected one; otherwise the first
// wrong one is printed.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "dorvale.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include "zmqclient.h"

namespace {

using qv::testclient::Connection;
using qv::testclient::Endpoint;
using qv::testclient::FindDevice;

constexpr const char* kSender = "dorvale-sessionclient";
constexpr float kTolerance = 1e-4f;

int Fail(const std::string& what) {
    std::fprintf(stderr, "dorvale-sessionclient: %s\n", what.c_str());
    return 1;
}

bool Near(float a, float b) { return std::fabs(a - b) < kTolerance; }

bool Near(const qv::math::QVVec3f& a, const qv::math::QVVec3f& b) {
    return Near(a.x(), b.x()) && Near(a.y(), b.y()) && Near(a.z(), b.z());
}

// q and -q are one rotation.
bool Near(const qv::math::QVQuaternionf& a, const qv::math::QVQuaternionf& b) {
    const float dot = a.x() * b.x() + a.y() * b.y() + a.z() * b.z() + a.w() * b.w();
    return std::fabs(std::fabs(dot) - 1.0f) < kTolerance;
}

// Every node of the listing by id, children included.
void Flatten(const qv::sd::NodeData& node, std::map<std::string, qv::sd::NodeData>& out) {
    out[node.id().uuid()] = node;
    for (const qv::sd::NodeData& child : node.children()) {
        Flatten(child, out);
    }
}

bool ListNodes(Connection& device, std::map<std::string, qv::sd::NodeData>& out) {
    out.clear();
    qv::sd::GetNodes::Reply nodes;
    if (!device.Call(qv::sd::GetNodes(), nodes)) {
        return false;
    }
    for (const qv::sd::NodeData& node : nodes.nodes()) {
        Flatten(node, out);
    }
    return true;
}

// Polls until no load runs; false (printed) on a load error or time-out.
bool WaitForLoads(Connection& device) {
    const int kLoadPolls = qv::testclient::PollsOver(60000);
    for (int poll = 0; poll < kLoadPolls; ++poll) {
        qv::sd::IsLoading::Reply state;
        if (!device.Call(qv::sd::IsLoading(), state)) {
            return false;
        }
        if (!state.load_errors().empty()) {
            std::fprintf(stderr, "load errors: %s\n", state.load_errors().c_str());
            return false;
        }
        if (!state.is_loading()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool Create(Connection& device, qv::sd::PrimitiveType type, const std::string& name, std::string& id) {
    qv::sd::CreatePrimitive create;
    create.set_type(type);
    create.set_name(name);
    qv::sd::CreatePrimitive::Reply created;
    if (!device.Call(create, created)) {
        return false;
    }
    id = created.node_id().uuid();
    return true;
}

bool Pose(Connection& device, const std::string& id, float x, float y, float z, float turnDegrees, float scale) {
    qv::sd::SetNodePosition move;
    move.mutable_node_id()->set_uuid(id);
    move.mutable_position()->set_x(x);
    move.mutable_position()->set_y(y);
    move.mutable_position()->set_z(z);
    qv::sd::SetNodePosition::Reply moved;
    qv::sd::SetNodeRotation turn;
    turn.mutable_node_id()->set_uuid(id);
    const float half = turnDegrees * 3.14159265f / 360.0f;
    turn.mutable_rotation()->set_x(0.0f);
    turn.mutable_rotation()->set_y(std::sin(half));
    turn.mutable_rotation()->set_z(0.0f);
    turn.mutable_rotation()->set_w(std::cos(half));
    qv::sd::SetNodeRotation::Reply turned;
    qv::sd::SetNodeScale grow;
    grow.mutable_node_id()->set_uuid(id);
    grow.mutable_scale()->set_x(scale);
    grow.mutable_scale()->set_y(scale);
    grow.mutable_scale()->set_z(scale);
    qv::sd::SetNodeScale::Reply grown;
    return device.Call(move, moved) && device.Call(turn, turned) && device.Call(grow, grown);
}

// The differences between two listings, as text; empty when they agree.
std::string Compare(const std::map<std::string, qv::sd::NodeData>& before,
                    const std::map<std::string, qv::sd::NodeData>& after) {
    std::string differences;
    for (const auto& [id, node] : before) {
        const auto found = after.find(id);
        if (found == after.end()) {
            differences += "missing " + node.name() + " " + id + "\n";
            continue;
        }
        const qv::sd::NodeData& loaded = found->second;
        if (loaded.type() != node.type() || loaded.name() != node.name() ||
            loaded.parent_id().uuid() != node.parent_id().uuid() || loaded.children_size() != node.children_size() ||
            !Near(loaded.position(), node.position()) || !Near(loaded.rotation(), node.rotation()) ||
            !Near(loaded.scale(), node.scale())) {
            differences += "changed " + node.name() + " " + id + "\n";
        }
    }
    for (const auto& [id, node] : after) {
        if (before.count(id) == 0) {
            differences += "new " + node.name() + " " + id + "\n";
        }
    }
    return differences;
}

bool FileExists(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
        std::fclose(file);
    }
    return file != nullptr;
}

int Run(Connection& device, const std::string& path) {
    std::string cube;
    std::string quad;
    std::string light;
    if (!Create(device, qv::sd::PrimitiveType_Cube, "saved cube", cube) ||
        !Create(device, qv::sd::PrimitiveType_Quad, "saved quad", quad) ||
        !Create(device, qv::sd::PrimitiveType_Light, "saved light", light)) {
        return Fail("the nodes were not created");
    }
    if (!Pose(device, cube, 1.0f, 0.5f, -2.0f, 30.0f, 1.5f) || !Pose(device, quad, 0.0f, 1.0f, 0.0f, -45.0f, 0.5f) ||
        !Pose(device, light, -1.0f, 2.5f, 1.0f, 90.0f, 1.0f)) {
        return Fail("the nodes were not posed");
    }
    qv::sd::ParentNodes parent;
    parent.add_node_ids()->set_uuid(quad);
    parent.mutable_parent_id()->set_uuid(cube);
    parent.set_keep_world_transform(false);
    qv::sd::ParentNodes::Reply parented;
    if (!device.Call(parent, parented)) {
        return Fail("the quad was not parented to the cube");
    }

    std::map<std::string, qv::sd::NodeData> before;
    if (!ListNodes(device, before) || before.count(cube) == 0 || before.count(quad) == 0) {
        return Fail("the nodes were not listed before the save");
    }

    qv::sd::SaveSession refused;
    refused.set_path(path + ".txt");
    qv::sd::SaveSession::Error refusal;
    if (!device.Call(refused, refusal) || FileExists(refused.path())) {
        return Fail("a save to a name that is no session file was not refused");
    }

    qv::sd::SaveSession save;
    save.set_path(path);
    qv::sd::SaveSession::Reply saved;
    if (!device.Call(save, saved) || !FileExists(path)) {
        return Fail("the session was not saved");
    }

    qv::sd::ClearScene::Reply cleared;
    if (!device.Call(qv::sd::ClearScene(), cleared)) {
        return Fail("the scene was not cleared");
    }
    // The clear is done when it is answered.
    std::map<std::string, qv::sd::NodeData> between;
    if (!ListNodes(device, between)) {
        return Fail("the nodes were not listed after the clear");
    }
    if (!between.empty()) {
        return Fail("the scene was not emptied by the clear");
    }

    qv::sd::LoadSession load;
    load.set_path(path);
    qv::sd::LoadSession::Reply loading;
    if (!device.Call(load, loading)) {
        return Fail("the session load was not started");
    }
    if (!WaitForLoads(device)) {
        return Fail("the session load failed or did not end");
    }
    std::map<std::string, qv::sd::NodeData> after;
    if (!ListNodes(device, after)) {
        return Fail("the nodes were not listed after the load");
    }
    const std::string differences = Compare(before, after);
    if (!differences.empty()) {
        return Fail("the loaded scene differs from the saved one:\n" + differences);
    }
    std::printf("nodes %zu\n", after.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return Fail("usage: dorvale-sessionclient <hub address> <device name> <session path>");
    }
    const std::string hubEndpoint = Endpoint(argv[1]);
    if (hubEndpoint.empty()) {
        return Fail("the hub address is not a SOCKET address");
    }
    zmq::context_t context(1);
    const std::string deviceEndpoint =
        FindDevice(context, hubEndpoint, kSender, argv[2], qv::sd::GetNodes(), qv::sd::GetNodes::Reply().GetTypeName());
    if (deviceEndpoint.empty()) {
        return Fail("the device never served scene commands");
    }
    Connection device(context, deviceEndpoint, kSender);
    return Run(device, argv[3]);
}
