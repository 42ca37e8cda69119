// What the end-to-end tests of the views share: a client of a server's
// device that sizes its views, a reader of a view's shared frames as a client
// reads them, and a publisher of graphics contracts as a client's compositor
// sends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"
#include "dorvale.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"

namespace qv::test::views {

using standin::test::HubClient;

// How long a client waits for an answer or a frame (stretched on a busy
// machine, ScaledWaitMs).
inline constexpr int64_t kWaitMs = 30000;
// What the server's views are made at.
inline constexpr uint32_t kDeviceViewDefault = 1024;
inline constexpr uint32_t kSceneViewDefault = 512;

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

inline std::string Text(const Size& size) {
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}


// How long a wait for a frame or the memory looks at its server between
// looks at what came: a server that ended fails the test within it.
inline constexpr int64_t kServerLookMs = 250;

// A client of the server device: its own hub client and request pipe.
// Failures of Open are the test's. One thread at a time. The server it asks
// must outlive it.
class DeviceClient {
public:
    void Open(const MessageAddress& hubAddress, const std::string& name, const ServerProcess& server) {
        m_server = &server;
        m_client = std::make_unique<HubClient>(hubAddress);
        ASSERT_TRUE(m_client->IsValid());
        hvx::GetDeviceRequestReplyAddress request;
        request.set_device_name("DorvaleServer");
        request.set_flag(false);
        hvx::GetDeviceRequestReplyAddress_Reply reply;
        ASSERT_TRUE(m_client->Call(request, reply));
        m_device = m_client->Provider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()),
                                                              standin::test::UniqueName(name));
        ASSERT_NE(m_device, nullptr);
    }

    HubClient& Hub() { return *m_client; }
    // How long a request waits for its answer from now on (stretched by the
    // load); kWaitMs by default.
    void SetAnswerWaitMs(int64_t waitMs) { m_waitMs = waitMs; }

    // Sends the request; true when the server took it, false when it
    // answered with an error (of type Error, its text in *error). A missing
    // answer fails the test (answered, when given, says so instead); without
    // answered, a server that ended is not asked and fails the test at once.
    template <typename Request, typename Error = hvx::Error>
    bool Send(Request& request, std::string* error = nullptr, bool* answered = nullptr) {
        typename Request::Reply reply;
        return Ask<Request, Error>(request, reply, error, answered);
    }
    // The same, keeping the server's reply.
    template <typename Request, typename Error = hvx::Error>
    bool Ask(Request& request, typename Request::Reply& reply, std::string* error = nullptr,
             bool* answered = nullptr) {
        Error refusal;
        // A caller that takes a missing answer (answered) may ask from a
        // thread of its own while the test waits for the server's end: the
        // server is looked at on the test's calls alone.
        const bool running = answered != nullptr || m_server->IsRunning();
        const bool came =
            running && MessageUtils::SendReceive(m_device, request, reply, refusal, ScaledWaitMs(m_waitMs));
        if (answered != nullptr) {
            *answered = came;
        } else if (!came) {
            ADD_FAILURE() << request.GetTypeName() << " unanswered"
                          << (m_server->IsRunning() ? "" : ": the server has ended");
        }
        if constexpr (requires { refusal.error(); }) {
            if (error != nullptr && came && refusal.ByteSizeLong() != 0) {
                *error = refusal.error();
            }
        }
        return came && refusal.ByteSizeLong() == 0;
    }

    // A view's size request; true when taken.
    bool Resize(bool deviceView, const Size& size, std::string* error = nullptr, bool* answered = nullptr) {
        if (deviceView) {
            sd::ResizeDeviceViewCamera request;
            request.set_width(size.width);
            request.set_height(size.height);
            return Send(request, error, answered);
        }
        sd::ResizeSceneViewCamera request;
        request.set_width(size.width);
        request.set_height(size.height);
        return Send(request, error, answered);
    }

private:
    std::unique_ptr<HubClient> m_client;
    AMessagePipeRequestReply* m_device = nullptr;  // the client's provider's
    const ServerProcess* m_server = nullptr;       // the test's
    int64_t m_waitMs = kWaitMs;
};

// A frame as a client reads it: its description and its pixels.
struct Frame {
    rss::SharedResource resource;
    std::vector<uint8_t> pixels;
};

// Reads a shared-buffer channel of the server as a client does: the hub's
// announcements of its frames, and the frames in its shared memory. It looks
// at its server while it waits: a server that ended fails the test at once.
// The server must outlive it.
class ChannelReader {
public:
    // Subscribes to the channel's announcements and maps its memory (which
    // exists once the first frame was written). Failures are the test's.
    void Open(HubClient& client, const std::string& channel, const ServerProcess& server) {
        m_server = &server;
        m_channel = channel;
        hvx::GetServerDataEventBroadcastAddress::Reply broadcast;
        ASSERT_TRUE(client.Call(hvx::GetServerDataEventBroadcastAddress(), broadcast));
        m_listener = client.Listen(MessageAddress::FromString(broadcast.address()),
                                   ch::SharedBufferChannelDataUpdatedEvent().GetTypeName());
        ASSERT_NE(m_listener, nullptr);
        ASSERT_TRUE(Map(client, 0)) << channel << " has no memory";
    }

    // The size of the next frame announced that is still whole in the memory,
    // after checking that its payload holds four bytes a pixel; false when
    // none came in time or a frame was malformed (a failure of the test).
    // With frame, also what the frame says of itself and its pixels (rows
    // bottom-up, four bytes a pixel).
    bool Next(HubClient& client, Size& size, Frame* frame = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(kWaitMs));
        while (std::chrono::steady_clock::now() < deadline) {
            if (!m_server->IsRunning()) {
                ADD_FAILURE() << "the server has ended while a frame of " << m_channel << " was awaited";
                return false;
            }
            HubClient::RawEvent event;
            if (!client.NextEvent(m_listener, event, kServerLookMs) ||
                event.typeName != ch::SharedBufferChannelDataUpdatedEvent().GetTypeName()) {
                continue;
            }
            if (event.channelName != m_channel) {
                continue;
            }
            ch::SharedBufferChannelDataUpdatedEvent update;
            if (!update.ParseFromString(event.payload) || !update.descriptor().has_frame_buffer_descriptor()) {
                ADD_FAILURE() << "an announcement of " << m_channel << " without a frame";
                return false;
            }
            // A frame larger than the memory mapped is in the memory the
            // channel grew into.
            const uint64_t bytes = update.descriptor().frame_buffer_descriptor().size();
            if (bytes > m_memory->GetSize() && !Map(client, bytes)) {
                ADD_FAILURE() << "no memory of " << m_channel << " holds a frame of " << bytes << " bytes";
                return false;
            }
            bool whole = false;
            if (!Read(update.descriptor().frame_buffer_descriptor(), size, whole, frame)) {
                return false;
            }
            if (whole) {
                return true;
            }
        }
        ADD_FAILURE() << "no frame of " << m_channel;
        return false;
    }

private:
    // Maps the channel's memory once it holds at least bytes; false when it
    // did not in time.
    bool Map(HubClient& client, uint64_t bytes) {
        hvx::FindServerSharedMemory find;
        find.set_name(m_channel);
        hvx::FindServerSharedMemory::Reply memory;
        bool ended = false;
        if (!WaitUntil(
                [&] {
                    ended = !m_server->IsRunning();
                    return ended || (client.Call(find, memory) && memory.found() && memory.size() >= bytes);
                },
                kWaitMs) ||
            ended) {
            if (ended) {
                ADD_FAILURE() << "the server has ended while the memory of " << m_channel << " was awaited";
            }
            return false;
        }
        m_mutex = std::make_unique<SharedMutex>(memory.mutex_name());
        m_memory = CreateSharedMemory(memory.memory_name(), memory.size(),
                                      memory.resizable() ? SharedMemory::FILE : SharedMemory::PAGEFILE);
        return m_mutex->Open() && m_memory && m_memory->Open() && m_memory->Attach(SharedMemory::Read) != nullptr;
    }

    bool Read(const bd::FrameBufferDescriptor& frame, Size& size, bool& whole, Frame* copy) {
        const rss::ResourcePackage& package = frame.resource_package();
        if (package.resources_size() != 1 || frame.size() < 8 || frame.size() > m_memory->GetSize()) {
            ADD_FAILURE() << "a frame of " << frame.size() << " bytes with " << package.resources_size()
                          << " payloads in " << m_memory->GetSize();
            return false;
        }
        const rss::SharedResource& resource = package.resources(0);
        const rss::ResourceMemoryInfo& placement = resource.serializer().memory_info();
        size = {static_cast<uint32_t>(resource.surface_info().width()),
                static_cast<uint32_t>(resource.surface_info().height())};
        if (placement.size() != uint64_t{size.width} * size.height * 4 || placement.offset() != 0 ||
            placement.size() > frame.size() - 8) {
            ADD_FAILURE() << "a frame of " << Text(size) << " in " << placement.size() << " bytes at "
                          << placement.offset();
            return false;
        }
        if (!m_mutex->Lock(ScaledWaitMs(kWaitMs))) {
            ADD_FAILURE() << "the frame memory stayed locked";
            return false;
        }
        const auto* memory = static_cast<const uint8_t*>(m_memory->Attach(SharedMemory::Read));
        uint64_t linkId = 0;
        for (int i = 0; i < 8 && memory != nullptr; ++i) {
            linkId |= static_cast<uint64_t>(memory[frame.size() - 8 + i]) << (8 * i);
        }
        if (copy != nullptr && memory != nullptr) {
            copy->resource = resource;
            copy->pixels.assign(memory, memory + placement.size());
        }
        m_mutex->Unlock();
        whole = memory != nullptr && linkId == package.link_id();
        return true;
    }

    std::string m_channel;
    const ServerProcess* m_server = nullptr;          // the test's
    AMessagePipeEventListener* m_listener = nullptr;  // the client's
    std::unique_ptr<SharedMutex> m_mutex;
    std::shared_ptr<SharedMemory> m_memory;
};

// Publishes graphics contracts on the server's "Graphics Contract" channel as
// a client's compositor does: anew every few milliseconds, each with a new
// number, both eyes at one pose with one projection (so that both halves of a
// stereo frame show the same picture). Its hub client is its thread's alone.
class ContractFeeder {
public:
    ~ContractFeeder() { Stop(); }

    // Connects a publisher to the hub and returns once the hub relays it;
    // then publishes, from a thread of its own, while an eye image size is
    // set. Failures are the test's.
    void Start(const MessageAddress& hubAddress) {
        m_client = std::make_unique<HubClient>(hubAddress);
        ASSERT_TRUE(m_client->IsValid());
        hvx::CreateServerDataEventListenerAddress create;
        hvx::CreateServerDataEventListenerAddress_Reply created;
        ASSERT_TRUE(m_client->Call(create, created));
        m_sender = m_client->Provider()->GetEventSender(MessageAddress::FromString(created.address()), "", false);
        ASSERT_NE(m_sender, nullptr);
        hvx::GetServerDataEventBroadcastAddress broadcast;
        hvx::GetServerDataEventBroadcastAddress::Reply address;
        ASSERT_TRUE(m_client->Call(broadcast, address));
        AMessagePipeEventListener* relayed = m_client->Listen(MessageAddress::FromString(address.address()),
                                                              ch::HelloDataEvent().GetTypeName());
        ASSERT_NE(relayed, nullptr);
        // The hub's listener connects asynchronously: hellos on a channel
        // nobody observes until one comes back.
        ch::HelloDataEvent hello;
        hello.set_text("contract feeder");
        bool connected = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(kWaitMs));
        while (!connected && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(Publish(hello, "contract feeder"));
            HubClient::RawEvent event;
            connected = m_client->NextEvent(relayed, event, 20) && event.channelName == "contract feeder";
        }
        ASSERT_TRUE(connected) << "the hub relayed nothing of the feeder";
        m_thread = std::thread([this] { Run(); });
    }

    // The eye image size of the contracts from now on; 0 x 0 publishes none.
    void SetEyeSize(const Size& size) { SetEyeSizes({size}); }
    // Eye image sizes the contracts from now on take in turn, one a
    // contract (as clients asking each their own do).
    void SetEyeSizes(const std::vector<Size>& sizes) {
        std::lock_guard lock(m_mutex);
        m_eyeSizes = sizes;
        m_next = 0;
    }

    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Contracts the thread could not publish.
    int Failures() const { return m_failures.load(); }

private:
    bool Publish(const google::protobuf::MessageLite& event, const std::string& channel) {
        std::unique_ptr<AChannelMessage> message(m_sender->CreateChannelMessage());
        if (!m_client->Context()->EncodeMessage(&event, message.get())) {
            return false;
        }
        message->SetTypeName(event.GetTypeName());
        message->SetChannelName(channel);
        return m_sender->SendNext(message.get(), ScaledWaitMs(kWaitMs), nullptr);
    }

    void Run() {
        uint64_t id = 0;
        while (!m_stop.load()) {
            Size size;
            {
                std::lock_guard lock(m_mutex);
                if (!m_eyeSizes.empty()) {
                    size = m_eyeSizes[m_next++ % m_eyeSizes.size()];
                }
            }
            if (size.width != 0 && !Publish(Contract(++id, size), "Graphics Contract")) {
                m_failures.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static ch::GraphicsContractChannelDataEvent Contract(uint64_t id, const Size& eye) {
        ch::GraphicsContractChannelDataEvent contract;
        contract.set_contract_id(id);
        sd::VirtualCameraInfoArray* info = contract.mutable_virtual_camera_info();
        info->set_num_virtual_cameras(2);
        info->mutable_viewport()->set_x(0.0f);
        info->mutable_viewport()->set_y(0.0f);
        info->mutable_viewport()->set_width(static_cast<float>(eye.width));
        info->mutable_viewport()->set_height(static_cast<float>(eye.height));
        // A 90-degree view from a metre and a half up, looking along -z: an
        // OpenGL perspective, column by column.
        const float aspect = static_cast<float>(eye.width) / static_cast<float>(eye.height);
        const float nearPlane = 0.1f;
        const float farPlane = 100.0f;
        const float projection[16] = {1.0f / aspect, 0, 0, 0, 0, 1.0f, 0, 0, 0, 0,
                                      -(farPlane + nearPlane) / (farPlane - nearPlane), -1.0f, 0, 0,
                                      -2.0f * farPlane * nearPlane / (farPlane - nearPlane), 0};
        for (int eyeIndex = 0; eyeIndex < 2; ++eyeIndex) {
            sd::VirtualCameraInfo* camera = info->add_virtual_cameras();
            camera->set_value1(0);
            for (const float value : projection) {
                camera->mutable_projection()->add_elements(value);
            }
            math::QVTransform* pose = camera->mutable_transform();
            pose->mutable_position()->set_x(0.0f);
            pose->mutable_position()->set_y(1.5f);
            pose->mutable_position()->set_z(0.0f);
            pose->mutable_rotation()->set_x(0.0f);
            pose->mutable_rotation()->set_y(0.0f);
            pose->mutable_rotation()->set_z(0.0f);
            pose->mutable_rotation()->set_w(1.0f);
            camera->set_left_half_angle(45.0f);
            camera->set_right_half_angle(45.0f);
            camera->set_top_half_angle(45.0f);
            camera->set_bottom_half_angle(45.0f);
        }
        return contract;
    }

    std::unique_ptr<HubClient> m_client;
    AMessagePipeEventSender* m_sender = nullptr;  // the client's provider's
    std::mutex m_mutex;
    std::vector<Size> m_eyeSizes;  // guarded by m_mutex
    size_t m_next = 0;             // guarded by m_mutex
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_failures{0};
    std::thread m_thread;
};

}  // namespace qv::test::views
