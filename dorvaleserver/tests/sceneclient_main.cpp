// dorvale-sceneclient: a client of the server's scene commands that shares no
// code with the server: plain ZeroMQ sockets and the protocol messages. It
// asks the hub for the server device's address, then either creates a cube,
// moves it, reads it back and deletes it, or (with "room") loads a room,
// waits until the server no longer loads and reads the room's node, or (with
// "frames") reads the frames of a shared-buffer channel (below). Exit code 0
// when every answer was the expected one; otherwise the first wrong answer is
// printed.
//
// With "selection" it creates a cube, selects it by id, moves the selection
// and reads the cube back; then it clears the selection, puts the scene-view
// camera right before the cube and clicks the cube with the mouse commands,
// which must select it again.
//
// With "busyroom" it loads a room that takes a while to read and asks the
// device for its loading state and its nodes at once: the device must answer
// while the load still runs. It then tells the hub so, by asking it for the
// address of the device "answered-while-loading" (which the hub records and
// refuses), and waits for the load to end without errors.
//
// Usage: dorvale-sceneclient <hub address> <device name>
//            [room <room path> | busyroom <room path> | selection |
//             frames <channel name> | viewsizes <rounds> | growth <width> <height> |
//             imagetracking <image-tracking device name>]
// The hub address is in the hub's own form ("SOCKET:localhost:5555"). In the
// room scenario the room node's name and child count are printed.
//
// The frames scenario finds the channel among the hub's shared-buffer
// channels, listens to the hub's data-event broadcast for the channel's frame
// announcements, looks the channel's shared memory up at the hub and maps it
// (the operating system's named memory and mutex, as every process of the
// platform does), and reads the device-view frame each announcement
// describes. It then creates a cube in front of the head and waits for a
// frame whose middle differs from the first one's; it prints the frame's
// size and the share of the middle that changed.
//
// With "viewsizes" it asks sizes of both views that the views' memory refuses
// (16384 x 16384, 4294967295 x 4294967295, 65536 x 1) and then 1024 x 1024,
// switches the device view's stereo and reads a device-view frame from the
// shared memory after each round, for the rounds given: every size past the
// budget must be refused, every other taken, and frames must keep coming.
// scripts/viewsizes_stress.sh runs it beside several servers at once.
//
// With "growth <width> <height>" it measures what a view that grows costs:
// the device view's steady gap between frames at its size, then the time
// from a view size of width x height being answered to the first frame of
// that size, and back; three times, printed.
//
// The image-tracking scenario expects one image target made on the server's
// console (handle 0), gives the application's first target an image and
// drives it through the simulation commands; it watches the device's result
// channel on the hub's broadcast for a sample of the target it added and one
// after it changed a target's status.
#include <algorithm>
#include <chrono>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"
#include "dorvale.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"
#include "KeyMouseInput.pb.h"
#include "dorvaleperipheral.pb.h"
#include "imagetracking.pb.h"
#include "imagetrackingcommands.pb.h"

#include "zmqclient.h"
#include <sampleroom/sampleroomlayout.h>

#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

namespace {

using qv::testclient::Broadcast;
using qv::testclient::BroadcastEndpoint;
using qv::testclient::Connection;
using qv::testclient::Endpoint;
using qv::testclient::kSampleWaitMs;
using qv::testclient::kTimeoutMs;
using qv::testclient::PollsOver;
using qv::testclient::Sample;

constexpr const char* kSender = "dorvale-sceneclient";

// How long the device may take to answer its first scene command: it
// registers with the hub before it serves its commands.
const int kFirstAnswerAttempts = PollsOver(10000);

bool Near(const qv::math::QVVec3f& value, float x, float y, float z) {
    return std::fabs(value.x() - x) < 1e-5f && std::fabs(value.y() - y) < 1e-5f && std::fabs(value.z() - z) < 1e-5f;
}

int Fail(const char* what) {
    std::fprintf(stderr, "dorvale-sceneclient: %s\n", what);
    return 1;
}

// Loads the room, polls until no load runs, and reads the room node back.
int LoadRoom(Connection& device, const std::string& path) {
    const int kLoadPolls = PollsOver(60000);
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

qv::sd::KeyModState NoModifiers() {
    qv::sd::KeyModState state;
    state.set_mod_shift(false);
    state.set_mod_ctrl(false);
    state.set_mod_alt(false);
    state.set_mod_super(false);
    return state;
}

// The ids of the selection, as the server lists it.
bool SelectedIds(Connection& device, std::vector<std::string>& ids) {
    qv::sd::GetSelectedNodes::Reply selected;
    if (!device.Call(qv::sd::GetSelectedNodes(), selected)) {
        return false;
    }
    ids.clear();
    for (const qv::sd::NodeID& id : selected.selected_node_ids()) {
        ids.push_back(id.uuid());
    }
    return true;
}

int Selection(Connection& device) {
    qv::sd::CreatePrimitive create;
    create.set_type(qv::sd::PrimitiveType_Cube);
    qv::sd::CreatePrimitive::Reply created;
    if (!device.Call(create, created)) {
        return Fail("the cube was not created");
    }
    const std::string id = created.node_id().uuid();

    qv::sd::SelectNodes select;
    select.set_clear_selection(true);
    select.add_node_ids()->set_uuid(id);
    qv::sd::SelectNodes::Reply selected;
    if (!device.Call(select, selected) || selected.selected_node_ids_size() != 1 ||
        selected.selected_node_ids(0).uuid() != id) {
        return Fail("the cube was not selected by its id");
    }

    qv::sd::SetSelectionPosition place;
    place.mutable_position()->set_x(1.0f);
    place.mutable_position()->set_y(2.0f);
    place.mutable_position()->set_z(3.0f);
    place.set_set_x(true);
    place.set_set_y(true);
    place.set_set_z(true);
    qv::sd::SetSelectionPosition::Reply placed;
    if (!device.Call(place, placed)) {
        return Fail("the selection was not placed");
    }
    qv::sd::GetNodes read;
    read.add_node_ids()->set_uuid(id);
    qv::sd::GetNodes::Reply nodes;
    if (!device.Call(read, nodes) || nodes.nodes_size() != 1 || !Near(nodes.nodes(0).position(), 1.0f, 2.0f, 3.0f)) {
        return Fail("the cube read back is not where the selection was put");
    }

    qv::sd::ClearSelectedNodes::Reply cleared;
    std::vector<std::string> ids;
    if (!device.Call(qv::sd::ClearSelectedNodes(), cleared) || !SelectedIds(device, ids) || !ids.empty()) {
        return Fail("the selection was not cleared");
    }

    // The camera 0.1 m before the cube's +Z face, looking at it: whatever
    // the window's size, every pixel of the view shows the cube.
    qv::sd::SetSceneViewCameraRotation turn;
    turn.mutable_rotation()->set_w(1.0f);
    turn.mutable_rotation()->set_x(0.0f);
    turn.mutable_rotation()->set_y(0.0f);
    turn.mutable_rotation()->set_z(0.0f);
    qv::sd::SetSceneViewCameraRotation::Reply turned;
    qv::sd::SetSceneViewCameraPosition move;
    move.mutable_position()->set_x(1.0f);
    move.mutable_position()->set_y(2.0f);
    move.mutable_position()->set_z(3.6f);
    qv::sd::SetSceneViewCameraPosition::Reply moved;
    if (!device.Call(turn, turned) || !device.Call(move, moved)) {
        return Fail("the scene-view camera was not placed");
    }

    qv::sd::MouseMoveInput pointer;
    pointer.set_pos_x(40.0f);
    pointer.set_pos_y(30.0f);
    *pointer.mutable_key_mod() = NoModifiers();
    qv::sd::MouseMoveInput::Reply pointed;
    if (!device.Call(pointer, pointed)) {
        return Fail("the mouse was not moved");
    }
    for (const bool pressed : {true, false}) {
        qv::sd::MouseButtonInput click;
        qv::sd::MouseButtonState* state = click.add_state();
        state->set_button(qv::sd::MouseButton_Left);
        state->set_pressed(pressed);
        *state->mutable_key_mod() = NoModifiers();
        qv::sd::MouseButtonInput::Reply clicked;
        if (!device.Call(click, clicked)) {
            return Fail("the mouse button was not taken");
        }
    }
    if (!SelectedIds(device, ids) || ids != std::vector<std::string>{id}) {
        return Fail("the click did not select the cube");
    }
    return 0;

}

// One frame of a shared-buffer channel: its description and the bytes of
// its first payload.
struct SharedFrame {
    qv::rss::SharedResource resource;
    std::vector<uint8_t> pixels;
};

// Reads the frames a shared-buffer channel announces on the hub's broadcast.
class FrameReader {
public:
    FrameReader(zmq::context_t& context, const std::string& broadcastEndpoint, std::string channel)
        : m_socket(context, zmq::socket_type::sub), m_channel(std::move(channel)) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
        m_socket.set(zmq::sockopt::subscribe, qv::ch::SharedBufferChannelDataUpdatedEvent().GetTypeName());
        m_socket.connect(broadcastEndpoint);
    }

    // Maps the channel's memory as the hub names it.
    bool Map(const qv::hvx::FindServerSharedMemory::Reply& memory) {
        m_mutex = std::make_unique<qv::SharedMutex>(memory.mutex_name());
        m_memory = qv::CreateSharedMemory(memory.memory_name(), memory.size(),
                                          memory.resizable() ? qv::SharedMemory::FILE : qv::SharedMemory::PAGEFILE);
        return m_mutex->Open() && m_memory && m_memory->Open() &&
               m_memory->Attach(qv::SharedMemory::Read) != nullptr;
    }

    // The next announced frame of the channel whose trailing link id still
    // matches its description; false on time-out.
    bool Next(SharedFrame& frame) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            std::vector<zmq::message_t> parts;
            do {
                zmq::message_t part;
                if (!m_socket.recv(part)) {
                    return false;
                }
                parts.push_back(std::move(part));
            } while (m_socket.get(zmq::sockopt::rcvmore));
            // The header: type name, NUL, channel name, NUL, channel id.
            const std::string header = parts.front().to_string();
            const size_t nameStart = header.find('\0');
            if (parts.size() != 2 || nameStart == std::string::npos ||
                header.compare(nameStart + 1, m_channel.size() + 1, m_channel + std::string(1, '\0')) != 0) {
                continue;
            }
            qv::ch::SharedBufferChannelDataUpdatedEvent event;
            if (!event.ParseFromString(parts[1].to_string()) || !event.descriptor().has_frame_buffer_descriptor()) {
                continue;
            }
            if (Read(event.descriptor().frame_buffer_descriptor(), frame)) {
                return true;
            }
        }
        return false;
    }

private:
    bool Read(const qv::bd::FrameBufferDescriptor& description, SharedFrame& frame) {
        const qv::rss::ResourcePackage& package = description.resource_package();
        const uint64_t frameSize = description.size();
        if (package.resources_size() != 1 || frameSize < 8 || frameSize > m_memory->GetSize()) {
            return false;
        }
        frame.resource = package.resources(0);
        const qv::rss::ResourceMemoryInfo& placement = frame.resource.serializer().memory_info();
        if (placement.offset() > frameSize - 8 || placement.size() > frameSize - 8 - placement.offset()) {
            return false;
        }
        if (!m_mutex->Lock(kTimeoutMs)) {
            return false;
        }
        const auto* memory = static_cast<const uint8_t*>(m_memory->Attach(qv::SharedMemory::Read));
        uint64_t linkId = 0;
        for (int i = 0; i < 8 && memory != nullptr; ++i) {
            linkId |= static_cast<uint64_t>(memory[frameSize - 8 + i]) << (8 * i);
        }
        const bool current = memory != nullptr && linkId == package.link_id();
        if (current) {
            frame.pixels.assign(memory + placement.offset(), memory + placement.offset() + placement.size());
        }
        m_mutex->Unlock();
        return current;
    }

    zmq::socket_t m_socket;
    std::string m_channel;
    std::unique_ptr<qv::SharedMutex> m_mutex;
    std::shared_ptr<qv::SharedMemory> m_memory;
};

// A reader of channel's frames on the hub's broadcast, with the channel's
// memory mapped (it exists once the first frame was written); null, said,
// when either fails.
std::unique_ptr<FrameReader> OpenFrameReader(zmq::context_t& context, Connection& hub, const std::string& channel) {
    qv::hvx::GetServerDataEventBroadcastAddress::Reply broadcast;
    if (!hub.Call(qv::hvx::GetServerDataEventBroadcastAddress(), broadcast)) {
        Fail("the hub did not give its broadcast address");
        return nullptr;
    }
    auto reader = std::make_unique<FrameReader>(context, Endpoint(broadcast.address()), channel);
    qv::hvx::FindServerSharedMemory find;
    find.set_name(channel);
    qv::hvx::FindServerSharedMemory::Reply memory;
    const int kMemoryPolls = PollsOver(10000);
    for (int attempt = 0; attempt < kMemoryPolls && !(hub.Call(find, memory) && memory.found()); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!memory.found() || !reader->Map(memory)) {
        Fail("the frame channel's shared memory was not mapped");
        return nullptr;
    }
    return reader;
}

// The share, in percent, of the middle quarter of two RGBA frames of width
// that differs.
double ChangedMiddle(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width, int height) {
    int changed = 0;
    int total = 0;
    for (int y = height / 4; y < height * 3 / 4; ++y) {
        for (int x = width / 4; x < width * 3 / 4; ++x) {
            const size_t at = (static_cast<size_t>(y) * width + x) * 4;
            changed += a[at] != b[at] || a[at + 1] != b[at + 1] || a[at + 2] != b[at + 2] ? 1 : 0;
            ++total;
        }
    }
    return 100.0 * changed / total;
}

int ReadFrames(zmq::context_t& context, Connection& hub, Connection& device, const std::string& channel) {
    qv::hvx::GetChannelsOfType channels;
    channels.set_channel_type("Shared Buffer Data");
    channels.set_flag(false);
    qv::hvx::GetChannelsOfType::Reply found;
    if (!hub.Call(channels, found) ||
        std::find(found.channel_names().begin(), found.channel_names().end(), channel) ==
            found.channel_names().end()) {
        return Fail("the hub does not list the frame channel");
    }
    const std::unique_ptr<FrameReader> opened = OpenFrameReader(context, hub, channel);
    if (!opened) {
        return 1;
    }
    FrameReader& reader = *opened;

    SharedFrame first;
    if (!reader.Next(first)) {
        return Fail("no frame was read");
    }
    const qv::rss::SurfaceInformation& info = first.resource.surface_info();
    const int width = info.width();
    const int height = info.height();
    // The render targets hold sRGB colour: four bytes a pixel, red first.
    if ((info.format() != qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8 &&
         info.format() != qv::rss::SURFACE_RESOURCE_FORMAT_SRGB8_ALPHA8) ||
        first.pixels.size() != static_cast<size_t>(width) * height * 4 ||
        first.resource.context().contract_info().surface_type() != qv::rss::SURFACE_TYPE_DEVICE_VIEW) {
        std::fprintf(stderr, "format %d, %d x %d, %zu bytes, surface type %d\n", static_cast<int>(info.format()),
                     width, height, first.pixels.size(),
                     static_cast<int>(first.resource.context().contract_info().surface_type()));
        return Fail("the frame is not a four-byte colour device-view frame");
    }

    // The view settles first (the splash model and the gizmos arrive in the
    // first frames): two frames in a row with the same middle.
    SharedFrame frame;
    bool settled = false;
    for (int attempt = 0; attempt < 100 && !settled; ++attempt) {
        if (!reader.Next(frame)) {
            return Fail("the frames stopped");
        }
        settled = frame.pixels.size() == first.pixels.size() &&
                  ChangedMiddle(first.pixels, frame.pixels, width, height) == 0.0;
        first.pixels.swap(frame.pixels);
    }
    if (!settled) {
        return Fail("the view did not settle");
    }

    // A cube two metres in front of the head: the device-view camera follows
    // the head, which starts at the default manifest's starting pose (the
    // view settled there above), turned by yaw about y after pitch about x.
    qv::sd::CreatePrimitive create;
    create.set_type(qv::sd::PrimitiveType_Cube);
    qv::sd::CreatePrimitive::Reply created;
    if (!device.Call(create, created)) {
        return Fail("the cube was not created");
    }
    qv::sd::SetNodePosition move;
    move.mutable_node_id()->set_uuid(created.node_id().uuid());
    const float pitch = qv::sampleroom::kHeadStartPitch * 3.14159265f / 180.0f;
    const float yaw = qv::sampleroom::kHeadStartYaw * 3.14159265f / 180.0f;
    const float distance = 2.0f;
    move.mutable_position()->set_x(qv::sampleroom::kHeadStartX - distance * std::sin(yaw) * std::cos(pitch));
    move.mutable_position()->set_y(qv::sampleroom::kHeadStartY + distance * std::sin(pitch));
    move.mutable_position()->set_z(qv::sampleroom::kHeadStartZ - distance * std::cos(yaw) * std::cos(pitch));
    qv::sd::SetNodePosition::Reply moved;
    if (!device.Call(move, moved)) {
        return Fail("the cube was not moved");
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!reader.Next(frame)) {
            return Fail("the frames stopped");
        }
        const double changed = ChangedMiddle(first.pixels, frame.pixels, width, height);
        if (frame.pixels.size() == first.pixels.size() && changed > 10.0) {
            std::printf("frame %d x %d, middle changed %.1f%%\n", width, height, changed);
            return 0;
        }
    }
    return Fail("the frames did not show the cube");
}

// Asks view sizes and stereo switches for rounds rounds, reading a
// device-view frame after each (the top comment's "viewsizes").
int ViewSizes(zmq::context_t& context, Connection& hub, Connection& device, int rounds) {
    const std::unique_ptr<FrameReader> opened = OpenFrameReader(context, hub, "Device View");
    if (!opened) {
        return 1;
    }
    FrameReader& reader = *opened;
    struct Asked {
        uint32_t width;
        uint32_t height;
        bool taken;
    };
    const Asked sizes[] = {
        {16384, 16384, false}, {4294967295u, 4294967295u, false}, {65536, 1, false}, {1024, 1024, true}};
    for (int round = 0; round < rounds; ++round) {
        for (const bool deviceView : {true, false}) {
            for (const Asked& size : sizes) {
                std::string answerType;
                std::string answer;
                bool exchanged = false;
                std::string replyType;
                if (deviceView) {
                    qv::sd::ResizeDeviceViewCamera request;
                    request.set_width(size.width);
                    request.set_height(size.height);
                    exchanged = device.Exchange(request, answerType, answer);
                    replyType = qv::sd::ResizeDeviceViewCamera::Reply().GetTypeName();
                } else {
                    qv::sd::ResizeSceneViewCamera request;
                    request.set_width(size.width);
                    request.set_height(size.height);
                    exchanged = device.Exchange(request, answerType, answer);
                    replyType = qv::sd::ResizeSceneViewCamera::Reply().GetTypeName();
                }
                if (!exchanged) {
                    return Fail("a view size was not answered");
                }
                if ((answerType == replyType) != size.taken) {
                    std::fprintf(stderr, "%s view %u x %u: %s\n", deviceView ? "device" : "scene", size.width,
                                 size.height, answerType.c_str());
                    return Fail(size.taken ? "a view size within the budget was refused"
                                           : "a view size past the budget was taken");
                }
            }
        }
        qv::sd::ConfigureDeviceViewCamera stereo;
        stereo.set_stereo(round % 2 == 0);
        qv::sd::ConfigureDeviceViewCamera::Reply configured;
        if (!device.Call(stereo, configured)) {
            return Fail("the stereo switch was not taken");
        }
        SharedFrame frame;
        if (!reader.Next(frame)) {
            return Fail("the frames stopped");
        }
    }
    std::printf("%d rounds of view sizes answered, frames read after each\n", rounds);
    return 0;
}

// Prints the steady gap between device-view frames and the time to the first
// frame after the view is sized width x height, and after it is sized back
// (the "growth" scenario).
int Growth(zmq::context_t& context, Connection& hub, Connection& device, uint32_t width, uint32_t height) {
    const std::unique_ptr<FrameReader> opened = OpenFrameReader(context, hub, "Device View");
    if (!opened) {
        return 1;
    }
    FrameReader& reader = *opened;
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // Sizes the device view and waits for the first frame of that size; the
    // milliseconds from the answer, or a negative number when none came.
    const auto sizeAndWait = [&](uint32_t w, uint32_t h) -> double {
        qv::sd::ResizeDeviceViewCamera request;
        request.set_width(w);
        request.set_height(h);
        qv::sd::ResizeDeviceViewCamera::Reply reply;
        if (!device.Call(request, reply)) {
            return -1.0;
        }
        const auto asked = Clock::now();
        for (int attempt = 0; attempt < 400; ++attempt) {
            SharedFrame frame;
            if (!reader.Next(frame)) {
                return -1.0;
            }
            const qv::rss::SurfaceInformation& info = frame.resource.surface_info();
            if (static_cast<uint32_t>(info.width()) == w && static_cast<uint32_t>(info.height()) == h) {
                return ms(Clock::now() - asked);
            }
        }
        return -1.0;
    };
    // The gap between frames of the view's size, over ten frames.
    const auto steadyGap = [&]() -> double {
        SharedFrame frame;
        if (!reader.Next(frame)) {
            return -1.0;
        }
        const auto first = Clock::now();
        for (int i = 0; i < 10; ++i) {
            if (!reader.Next(frame)) {
                return -1.0;
            }
        }
        return ms(Clock::now() - first) / 10.0;
    };
    const uint32_t small = 1024;
    if (sizeAndWait(small, small) < 0.0) {
        return Fail("no frame at 1024 x 1024");
    }
    for (int round = 0; round < 3; ++round) {
        const double gapSmall = steadyGap();
        const double grown = sizeAndWait(width, height);
        const double gapLarge = steadyGap();
        const double shrunk = sizeAndWait(small, small);
        if (gapSmall < 0.0 || grown < 0.0 || gapLarge < 0.0 || shrunk < 0.0) {
            return Fail("the frames stopped");
        }
        std::printf("steady gap %.0f ms at 1024 x 1024; first frame %.0f ms after growing to %u x %u, steady gap "
                    "%.0f ms there; first frame %.0f ms after shrinking back\n",
                    gapSmall, grown, width, height, gapLarge, shrunk);
    }
    return 0;
}

// The address of a device's request/reply pipe; empty, printed, when the
// hub does not know it.
std::string DeviceEndpoint(Connection& hub, const std::string& name) {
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

constexpr const char* kResultChannel = "Image Target Result";

// Waits for a result sample of the target with handle (coordinate frame
// (4, handle)) and prints its status.
bool WaitForResultOf(Broadcast& broadcast, uint64_t handle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSampleWaitMs);
    Sample sample;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!broadcast.NextOf(qv::ch::ImageTargetResultDataEvent().GetTypeName(), kResultChannel, sample,
                              static_cast<int>(left.count()) + 1)) {
            return false;
        }
        qv::ch::ImageTargetResultDataEvent result;
        if (result.ParseFromString(sample.payload) && result.cfuid().data_size() == 2 && result.cfuid().data(0) == 4 &&
            result.cfuid().data(1) == handle) {
            std::printf("result sample target %llu status %d\n", static_cast<unsigned long long>(handle),
                        static_cast<int>(result.result().status()));
            return true;
        }
    }
    return false;
}

// The scene's image targets and the image-tracking device's API and
// simulation commands, and the result samples of the targets on the hub's
// broadcast.
int ImageTracking(Connection& server, zmq::context_t& context, Connection& hub, const std::string& trackingName) {
    // The console's target (made before this client started) is handle 0.
    qv::sd::GetAllImageTargets::Reply targets;
    const int kTargetPolls = PollsOver(10000);
    for (int poll = 0; poll < kTargetPolls && targets.handles_size() == 0; ++poll) {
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
    const std::string broadcastEndpoint = BroadcastEndpoint(hub);
    if (broadcastEndpoint.empty()) {
        return Fail("the hub gave no broadcast address");
    }
    Broadcast broadcast(context, broadcastEndpoint);
    if (!broadcast.WaitForHellos({kResultChannel})) {
        return Fail("the result channel is not relayed");
    }
    // A new target is published once, whatever the scene then finds.
    qv::sd::AddImageTarget::Reply added;
    if (!server.Call(qv::sd::AddImageTarget(), added) || added.handle() != 1) {
        return Fail("the second image target is not handle 1");
    }
    if (!WaitForResultOf(broadcast, 1)) {
        return Fail("no result sample for the added target");
    }

    const std::string endpoint = DeviceEndpoint(hub, trackingName);
    if (endpoint.empty()) {
        return Fail("the hub does not know the image-tracking device");
    }
    Connection tracking(context, endpoint, kSender);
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
    // A status change is published.
    qv::sd::SetTargetResult setResult;
    setResult.set_target_handle(0);
    const bool tracked = result.target_result().status() == qv::sd::QVImageTrackerTargetStatus_Tracked;
    setResult.mutable_target_result()->set_status(tracked ? qv::sd::QVImageTrackerTargetStatus_NotTracked
                                                          : qv::sd::QVImageTrackerTargetStatus_Tracked);
    qv::sd::SetTargetResult::Reply resultSet;
    broadcast.Drain();
    if (!tracking.Call(setResult, resultSet) || !resultSet.success()) {
        return Fail("the target's result was not set");
    }
    if (!WaitForResultOf(broadcast, 0)) {
        return Fail("no result sample for the client's target");
    }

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

int AnswerWhileLoading(Connection& hub, Connection& device, const std::string& path) {
    qv::sd::LoadRoom load;
    load.set_path(path);
    qv::sd::LoadRoom::Reply loaded;
    if (!device.Call(load, loaded)) {
        return Fail("the room load was not started");
    }
    qv::sd::IsLoading::Reply state;
    if (!device.Call(qv::sd::IsLoading(), state)) {
        return Fail("the loading state was not answered");
    }
    if (!state.is_loading()) {
        return Fail("the load had ended before the device answered");
    }
    qv::sd::GetNodes::Reply nodes;
    if (!device.Call(qv::sd::GetNodes(), nodes)) {
        return Fail("the nodes were not listed while the room loaded");
    }
    qv::hvx::GetDeviceRequestReplyAddress marker;
    marker.set_device_name("answered-while-loading");
    marker.set_flag(false);
    std::string answerType;
    std::string answer;
    if (!hub.Exchange(marker, answerType, answer)) {
        return Fail("the hub did not take the mark");
    }
    const int kLoadPolls = PollsOver(120000);
    for (int poll = 0; poll < kLoadPolls; ++poll) {
        if (!device.Call(qv::sd::IsLoading(), state)) {
            return Fail("the loading state was not answered");
        }
        if (!state.load_errors().empty()) {
            std::fprintf(stderr, "load errors: %s\n", state.load_errors().c_str());
            return Fail("the room load failed");
        }
        if (!state.is_loading()) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Fail("the room load did not end");
}

}  // namespace

int main(int argc, char** argv) {
    const bool roomScenario = argc == 5 && std::string(argv[3]) == "room";
    const bool busyRoomScenario = argc == 5 && std::string(argv[3]) == "busyroom";
    const bool selectionScenario = argc == 4 && std::string(argv[3]) == "selection";
    const bool frameScenario = argc == 5 && std::string(argv[3]) == "frames";
    const bool imageScenario = argc == 5 && std::string(argv[3]) == "imagetracking";
    const bool viewSizesScenario = argc == 5 && std::string(argv[3]) == "viewsizes";
    const bool growthScenario = argc == 6 && std::string(argv[3]) == "growth";
    if (argc != 3 && !roomScenario && !busyRoomScenario && !selectionScenario && !frameScenario && !imageScenario &&
        !viewSizesScenario && !growthScenario) {
        return Fail("usage: dorvale-sceneclient <hub address> <device name> [room <room path> | "
                    "busyroom <room path> | selection | frames <channel> | viewsizes <rounds> | "
                    "growth <width> <height> | imagetracking <image-tracking device>]");
    }
    uint32_t grownSides[2] = {0, 0};
    for (int side = 0; growthScenario && side < 2; ++side) {
        const long value = std::atol(argv[4 + side]);
        if (value < 1 || value > 16384) {
            return Fail("a side is not a count from 1 to 16384");
        }
        grownSides[side] = static_cast<uint32_t>(value);
    }
    int rounds = 0;
    if (viewSizesScenario) {
        rounds = std::atoi(argv[4]);
        if (rounds <= 0 || rounds > 100000) {
            return Fail("the rounds are not a count from 1 to 100000");
        }
    }
    const std::string hubEndpoint = Endpoint(argv[1]);
    if (hubEndpoint.empty()) {
        return Fail("the hub address is not a SOCKET address");
    }
    zmq::context_t context(1);

    std::string deviceEndpoint;
    Connection hub(context, hubEndpoint, kSender);
    {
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
        Connection probe(context, deviceEndpoint, kSender);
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
    Connection device(context, deviceEndpoint, kSender);
    if (roomScenario) {
        return LoadRoom(device, argv[4]);
    }
    if (busyRoomScenario) {
        return AnswerWhileLoading(hub, device, argv[4]);
    }
    if (selectionScenario) {
        return Selection(device);
    }
    if (frameScenario) {
        return ReadFrames(context, hub, device, argv[4]);
    }
    if (imageScenario) {
        return ImageTracking(device, context, hub, argv[4]);
    }
    if (viewSizesScenario) {
        return ViewSizes(context, hub, device, rounds);
    }
    if (growthScenario) {
        return Growth(context, hub, device, grownSides[0], grownSides[1]);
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
