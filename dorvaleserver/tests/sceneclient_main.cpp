// dorvale-sceneclient: a client of the server's scene commands that shares no
// code with the server: plain ZeroMQ sockets and the protocol messages. It
// asks the hub for the server device's address, then either creates a cube,
// moves it, reads it back and deletes it, or (with "room") loads a room,
// waits until the server no longer loads and reads the room's node. Exit
// code 0 when every answer was the expected one; otherwise the first wrong
// answer is printed.
//
// Usage: dorvale-sceneclient <hub address> <device name> [room <room path>]
//        dorvale-sceneclient <hub address> <device name> imagetracking <image-tracking device name>
// The hub address is in the hub's own form ("SOCKET:localhost:5555"). In the
// room scenario the room node's name and child count are printed. The
// image-tracking scenario expects one image target made on the server's
// console (handle 0), gives the application's first target an image and
// drives it through the simulation commands.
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
#include "imagetracking.pb.h"
#include "imagetrackingcommands.pb.h"

namespace {

constexpr int kTimeoutMs = 10000;
// How long the device may take to answer its first scene command: it
// registers with the hub before it serves its commands.
constexpr int kFirstAnswerAttempts = 100;

std::string Endpoint(const std::string& address) {
    const std::string socketKind = "SOCKET:";
    if (address.compare(0, socketKind.size(), socketKind) == 0) {
        return "tcp://" + address.substr(socketKind.size());
    }
    return "";
}

// One request/reply exchange in the transport's framing: the sender's name,
// the request's type name, the encoded request; the answer the same way.
class Connection {
public:
    Connection(zmq::context_t& context, const std::string& endpoint) : m_socket(context, zmq::socket_type::req) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
        m_socket.set(zmq::sockopt::sndtimeo, kTimeoutMs);
        m_socket.connect(endpoint);
    }

    // False when nothing came back in time; a request socket is then of no
    // further use.
    bool Exchange(const google::protobuf::MessageLite& request, std::string& answerType, std::string& answer) {
        const std::string payload = request.SerializePartialAsString();
        const std::vector<std::string> frames = {"dorvale-sceneclient", request.GetTypeName(), payload};
        for (size_t i = 0; i < frames.size(); ++i) {
            const zmq::send_flags flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            if (!m_socket.send(zmq::buffer(frames[i]), flags)) {
                return false;
            }
        }
        std::vector<std::string> received;
        do {
            zmq::message_t frame;
            if (!m_socket.recv(frame)) {
                return false;
            }
            received.push_back(frame.to_string());
        } while (m_socket.get(zmq::sockopt::rcvmore));
        if (received.size() != 3) {
            return false;
        }
        answerType = received[1];
        answer = received[2];
        return true;
    }

    // Sends request and decodes the answer into expected; false, printed,
    // when the answer is of another type or does not decode.
    bool Call(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& expected) {
        std::string answerType;
        std::string answer;
        if (!Exchange(request, answerType, answer)) {
            std::fprintf(stderr, "%s: no answer\n", request.GetTypeName().c_str());
            return false;
        }
        if (answerType != expected.GetTypeName()) {
            qv::hvx::Error error;
            std::fprintf(stderr, "%s: answered %s %s\n", request.GetTypeName().c_str(), answerType.c_str(),
                         error.ParseFromString(answer) ? error.error().c_str() : "");
            return false;
        }
        if (!expected.ParseFromString(answer)) {
            std::fprintf(stderr, "%s: undecodable %s\n", request.GetTypeName().c_str(), answerType.c_str());
            return false;
        }
        return true;
    }

private:
    zmq::socket_t m_socket;
};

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

// The address of a device's request/reply pipe; empty, printed, when the
// hub does not know it.
std::string DeviceEndpoint(zmq::context_t& context, const std::string& hubEndpoint, const std::string& name) {
    Connection hub(context, hubEndpoint);
    qv::hvx::GetDeviceRequestReplyAddress request;
    request.set_device_name(name);
    request.set_flag(false);
    qv::hvx::GetDeviceRequestReplyAddress::Reply reply;
    if (!hub.Call(request, reply)) {
        return "";
    }
    return Endpoint(reply.address());
}

qv::sd::QVImageTrackerAddTargetFromArray AddFromArray(const std::string& pixels) {
    qv::sd::QVImageTrackerAddTargetFromArray add;
    add.mutable_tracker_handle()->set_handle(8);
    add.mutable_target_settings()->set_name("poster");
    add.mutable_target_settings()->set_longer_dimension(0.5f);
    add.mutable_target_settings()->set_option_3(false);
    add.mutable_target_settings()->set_option_4(false);
    add.set_width(2);
    add.set_height(1);
    add.set_format(qv::sd::QVImageTrackerImageFormat_RGB);
    add.set_image_data(pixels);
    return add;
}

// The scene's image targets and the image-tracking device's API and
// simulation commands.
int ImageTracking(Connection& server, zmq::context_t& context, const std::string& hubEndpoint,
                  const std::string& trackingName) {
    // The console's target (made before this client started) is handle 0.
    qv::sd::GetAllImageTargets::Reply targets;
    for (int poll = 0; poll < 100 && targets.handles_size() == 0; ++poll) {
        if (!server.Call(qv::sd::GetAllImageTargets(), targets)) {
            return Fail("the image targets were not listed");
        }
        if (targets.handles_size() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (targets.handles_size() != 1 || targets.handles(0) != 0) {
        return Fail("the console's image target is not handle 0");
    }
    qv::sd::AddImageTarget::Reply added;
    if (!server.Call(qv::sd::AddImageTarget(), added) || added.handle() != 1) {
        return Fail("the second image target is not handle 1");
    }

    const std::string endpoint = DeviceEndpoint(context, hubEndpoint, trackingName);
    if (endpoint.empty()) {
        return Fail("the hub does not know the image-tracking device");
    }
    Connection tracking(context, endpoint);
    qv::sd::QVImageTrackerCreate create;
    create.mutable_settings()->set_option_1(25);
    create.mutable_settings()->set_option_2(true);
    qv::sd::QVImageTrackerCreate::Reply created;
    if (!tracking.Call(create, created) || created.result() != 0 || created.tracker_handle().handle() != 8) {
        return Fail("the image tracker was not created");
    }
    qv::sd::QVImageTrackerAddTargetFromArray::Reply first;
    if (!tracking.Call(AddFromArray(std::string(6, '\x80')), first) || first.result() != 0 ||
        first.target_handle().handle() != 0) {
        return Fail("the target from an array was not added as handle 0");
    }
    qv::sd::QVImageTrackerAddTargetFromArray::Reply shortArray;
    if (!tracking.Call(AddFromArray(std::string(5, '\x80')), shortArray) || shortArray.result() != 4) {
        return Fail("a short pixel array was not refused");
    }

    qv::sd::GetTargetResult getResult;
    getResult.set_target_handle(0);
    qv::sd::GetTargetResult::Reply result;
    if (!tracking.Call(getResult, result) || result.not_found()) {
        return Fail("the target's result was not answered");
    }
    std::printf("target 0 status %d\n", static_cast<int>(result.target_result().status()));

    qv::sd::SetTargetPosition setPosition;
    setPosition.set_target_handle(0);
    setPosition.mutable_position()->set_x(1.0f);
    setPosition.mutable_position()->set_y(2.0f);
    setPosition.mutable_position()->set_z(3.0f);
    qv::sd::SetTargetPosition::Reply positioned;
    if (!tracking.Call(setPosition, positioned) || !positioned.success()) {
        return Fail("the target's position was not set");
    }
    qv::sd::GetTargetPosition getPosition;
    getPosition.set_target_handle(0);
    qv::sd::GetTargetPosition::Reply position;
    if (!tracking.Call(getPosition, position) || position.not_found() || !Near(position.position(), 1.0f, 2.0f, 3.0f)) {
        return Fail("the target's position was not read back");
    }
    getPosition.set_target_handle(77);
    if (!tracking.Call(getPosition, position) || !position.not_found()) {
        return Fail("an unknown target was found");
    }
    qv::sd::QVImageTrackerGetTargetStaticData staticData;
    staticData.mutable_tracker_handle()->set_handle(8);
    staticData.mutable_target_handle()->set_handle(0);
    qv::sd::QVImageTrackerGetTargetStaticData::Reply data;
    if (!tracking.Call(staticData, data) || data.result() != 0 ||
        data.static_data().coordinate_frame_uid().data_size() != 2 ||
        data.static_data().coordinate_frame_uid().data(0) != 4 ||
        data.static_data().coordinate_frame_uid().data(1) != 0) {
        return Fail("the target's static data is not (4, 0)");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool roomScenario = argc == 5 && std::string(argv[3]) == "room";
    const bool imageScenario = argc == 5 && std::string(argv[3]) == "imagetracking";
    if (argc != 3 && !roomScenario && !imageScenario) {
        return Fail("usage: dorvale-sceneclient <hub address> <device name> [room <room path>]");
    }
    const std::string hubEndpoint = Endpoint(argv[1]);
    if (hubEndpoint.empty()) {
        return Fail("the hub address is not a SOCKET address");
    }
    zmq::context_t context(1);

    const std::string deviceEndpoint = DeviceEndpoint(context, hubEndpoint, argv[2]);
    if (deviceEndpoint.empty()) {
        return Fail("the hub does not know the device (or its address is not a SOCKET address)");
    }

    // The first command may reach the device before it serves scene
    // commands; it is then refused and asked again.
    bool serving = false;
    for (int attempt = 0; attempt < kFirstAnswerAttempts && !serving; ++attempt) {
        Connection probe(context, deviceEndpoint);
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
    Connection device(context, deviceEndpoint);
    if (roomScenario) {
        return LoadRoom(device, argv[4]);
    }
    if (imageScenario) {
        return ImageTracking(device, context, hubEndpoint, argv[4]);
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
