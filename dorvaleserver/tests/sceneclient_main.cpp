// dorvale-sceneclient: a client of the server's scene commands that shares no
// code with the server: plain ZeroMQ sockets and the protocol messages. It
// asks the hub for the server device's address, then either creates a cube,
// moves it, reads it back and deletes it, or (with "room") loads a room,
// waits until the server no longer loads and reads the room's node. Exit
// code 0 when every answer was the expected one; otherwise the first wrong
// answer is printed.
//
// Usage: dorvale-sceneclient <hub address> <device name> [room <room path>]
// The hub address is in the hub's own form ("SOCKET:localhost:5555"). In the
// room scenario the room node's name and child count are printed.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "dorvale.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include "plainclient.h"

namespace {

using plainclient::Connection;
using plainclient::Endpoint;

constexpr const char* kClientName = "dorvale-sceneclient";
// How long the device may take to answer its first scene command: it
// registers with the hub before it serves its commands.
constexpr int kFirstAnswerAttempts = 100;

bool Near(const qv::math::QVVec3f& value, float x, float y, float z) {
    return std::fabs(value.x() - x) < 1e-5f && std::fabs(value.y() - y) < 1e-5f && std::fabs(value.z() - z) < 1e-5f;
}

int Fail(const char* what) {
    std::fprintf(stderr, "dorvale-sceneclient: %s\n", what);
    return 1;
}

// Loads the room, polls until no load runs, and reads the room node back.
int LoadRoom(Connection& device, const std::string& path) {
    constexpr int kLoadPolls = 600;  // 100 ms apart
    qv::sd::LoadRoom load;
    load.set_path(path);
    qv::sd::LoadRoom::Reply loaded;
    if (!device.Call(load, loaded)) {
        return Fail("the room load was not started");
    }
    bool loading = true;
    for (int poll = 0; poll < kLoadPolls && loading; ++poll) {
        qv::sd::IsLoading::Reply state;
        if (!device.Call(qv::sd::IsLoading(), state)) {
            return Fail("the loading state was not answered");
        }
        if (!state.load_errors().empty()) {
            std::fprintf(stderr, "load errors: %s\n", state.load_errors().c_str());
            return Fail("the room load failed");
        }
        loading = state.is_loading();
        if (loading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (loading) {
        return Fail("the room load did not end");
    }
    // Without ids: the whole room graph, with every node's children.
    qv::sd::GetNodes::Reply nodes;
    if (!device.Call(qv::sd::GetNodes(), nodes)) {
        return Fail("the room's nodes were not listed");
    }
    const qv::sd::NodeData* found = nullptr;
    for (const qv::sd::NodeData& node : nodes.nodes()) {
        if (node.id().uuid() == loaded.node_id().uuid()) {
            found = &node;
        }
    }
    if (found == nullptr) {
        return Fail("the room node is not listed");
    }
    const qv::sd::NodeData& room = *found;
    std::printf("room %s children %d\n", room.name().c_str(), room.children_size());
    for (const qv::sd::NodeData& child : room.children()) {
        std::printf("child %s\n", child.name().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool roomScenario = argc == 5 && std::string(argv[3]) == "room";
    if (argc != 3 && !roomScenario) {
        return Fail("usage: dorvale-sceneclient <hub address> <device name> [room <room path>]");
    }
    const std::string hubEndpoint = Endpoint(argv[1]);
    if (hubEndpoint.empty()) {
        return Fail("the hub address is not a SOCKET address");
    }
    zmq::context_t context(1);

    std::string deviceEndpoint;
    {
        Connection hub(context, hubEndpoint, kClientName);
        qv::hvx::GetDeviceRequestReplyAddress request;
        request.set_device_name(argv[2]);
        request.set_flag(false);
        qv::hvx::GetDeviceRequestReplyAddress::Reply reply;
        if (!hub.Call(request, reply)) {
            return Fail("the hub does not know the device");
        }
        deviceEndpoint = Endpoint(reply.address());
        if (deviceEndpoint.empty()) {
            return Fail("the device's address is not a SOCKET address");
        }
    }

    // The first command may reach the device before it serves scene
    // commands; it is then refused and asked again.
    bool serving = false;
    for (int attempt = 0; attempt < kFirstAnswerAttempts && !serving; ++attempt) {
        Connection probe(context, deviceEndpoint, kClientName);
        std::string answerType;
        std::string answer;
        if (!probe.Exchange(qv::sd::GetNodes(), answerType, answer)) {
            return Fail("the device does not answer");
        }
        serving = answerType == qv::sd::GetNodes::Reply().GetTypeName();
        if (!serving) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!serving) {
        return Fail("the device never served scene commands");
    }
    Connection device(context, deviceEndpoint, kClientName);
    if (roomScenario) {
        return LoadRoom(device, argv[4]);
    }

    qv::sd::CreatePrimitive create;
    create.set_type(qv::sd::PrimitiveType_Cube);
    qv::sd::CreatePrimitive::Reply created;
    if (!device.Call(create, created)) {
        return Fail("the cube was not created");
    }
    const std::string id = created.node_id().uuid();

    qv::sd::SetNodePosition move;
    move.mutable_node_id()->set_uuid(id);
    move.mutable_position()->set_x(1.0f);
    move.mutable_position()->set_y(2.0f);
    move.mutable_position()->set_z(-3.0f);
    qv::sd::SetNodePosition::Reply moved;
    if (!device.Call(move, moved) || !Near(moved.position(), 1.0f, 2.0f, -3.0f)) {
        return Fail("the cube was not moved");
    }

    qv::sd::GetNodes read;
    read.add_node_ids()->set_uuid(id);
    qv::sd::GetNodes::Reply nodes;
    if (!device.Call(read, nodes) || nodes.nodes_size() != 1) {
        return Fail("the cube was not read back");
    }
    const qv::sd::NodeData& cube = nodes.nodes(0);
    if (cube.type() != qv::sd::NodeType_Primitive || cube.name() != "New Cube" ||
        !Near(cube.position(), 1.0f, 2.0f, -3.0f)) {
        return Fail("the cube read back is not the cube that was moved");
    }

    qv::sd::DeleteNodes remove;
    remove.add_node_ids()->set_uuid(id);
    qv::sd::DeleteNodes::Reply removed;
    if (!device.Call(remove, removed) || removed.deleted_node_ids_size() != 1 ||
        removed.deleted_node_ids(0).uuid() != id) {
        return Fail("the cube was not deleted");
    }
    qv::sd::GetNodes::Error gone;
    if (!device.Call(read, gone) || gone.invalid_node_ids_size() != 1) {
        return Fail("the deleted cube is still found");
    }
    return 0;
}
