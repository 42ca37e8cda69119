// DefaultResourceSerializer: copies a surface's pixels to host memory, and
// uploads received pixels into a local surface, on a worker thread with a
// render context of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <resourcesharingservice/resourceserializer.h>
#include <utils/uuid.h>

namespace qv::graphics::ResourceSharingService {

// Threads: the caller (the transport's thread) stores requests; the worker
// runs them with its context, shared with the Init context, current: every
// GPU call of the instance (downloads, uploads, surfaces, fences and their
// release) runs there.
// m_mutex guards the requests, the prepared and staged payloads and
// m_running; the worker holds it while it runs a request, so a call blocks
// while the worker is busy. One request of each kind can be outstanding: one stored over an
// unanswered one answers that one RESULT_FAILURE. After Uninit (or when the
// worker's context would not activate) requests are answered RESULT_FAILURE
// at once.
//
// A prepared payload is downloaded at once into the worker's own buffer
// (staged), while the link's thread is still on its way to the destination;
// the worker then streams it into the destination. The buffer is written
// and read by the worker only: a buffer another core has read costs a
// download several times as much.
class DefaultResourceSerializer : public ResourceSerializer {
public:
    DefaultResourceSerializer() = default;
    // Uninit must have run.
    ~DefaultResourceSerializer() override;

    // Makes the worker's shared context (context must be current on the
    // calling thread) and starts the worker; false (logged) when the worker's
    // context cannot be made current, with no thread left running.
    bool Init(const qv::rss::ResourceSerializer& description,
              std::shared_ptr<DriverInterface::RenderDeviceContext> context) override;
    // Stops and joins the worker; not from the worker itself. Twice is harmless.
    bool Uninit() override;
    qv::rss::ResourceSerializerType GetType() const override { return qv::rss::RESOURCE_SERIALIZER_DEFAULT; }
    const qv::rss::ResourceSerializer& GetInfo() const override { return m_description; }
    // The payload points into the serializer's staging buffer until the next
    // serialization.
    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource* message, const void** data,
                                                             uint64_t* size) override;
    // The worker downloads the payload, once the resource's fence is passed:
    // kAtOnce stages it into a buffer of the worker's own now; kWhenWritten
    // holds it until the write (straight into the destination) or
    // KeepSerializeInto (staged). The caller's thread; one prepared payload
    // at a time, which the next Prepare replaces. The worker holds the
    // resource's surface and fence until that download ended: the caller
    // releases or replaces them only after KeepSerializeInto,
    // ReleaseSerializeInto or a write of the resource has ended (a write
    // refused at once, of another resource, is none of these).
    uint64_t PrepareSerializeInto(const std::shared_ptr<SharedResource>& resource, qv::rss::SharedResource* message,
                                  PrepareStart start) override;
    // Has a held payload staged, and waits for the staging: the payload is
    // the serializer's from then on.
    bool KeepSerializeInto(const std::shared_ptr<SharedResource>& resource) override;
    // Waits for the download under way, or calls it off when not begun.
    void ReleaseSerializeInto(const std::shared_ptr<SharedResource>& resource) override;
    // On the worker: streams the staged payload into destination, or
    // downloads a held one straight into it.
    std::future<qv::rss::SerializationResult> AsyncSerializeInto(std::shared_ptr<SharedResource> resource,
                                                                 void* destination, uint64_t capacity) override;
    // The payload must hold width x height x layers texels of the message's
    // format, else RESULT_FAILURE.
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& message,
                                                               std::shared_ptr<SharedResource> resource,
                                                               const void* data, uint64_t size) override;

private:
    struct SerializeRequest {
        bool pending = false;
        std::promise<qv::rss::SerializationResult> promise;
        std::shared_ptr<SharedResource> resource;
        qv::rss::SharedResource* message = nullptr;
        const void** data = nullptr;
        uint64_t* size = nullptr;
    };
    struct DeserializeRequest {
        bool pending = false;
        std::promise<qv::rss::SerializationResult> promise;
        std::shared_ptr<SharedResource> resource;
        qv::rss::SharedResource message;
        const void* data = nullptr;
        uint64_t size = 0;
    };
    // The download of a prepared payload into m_writeStaging: pending, the
    // worker's to run; held, waiting for the write or for a keep.
    struct StageRequest {
        bool pending = false;
        bool held = false;
        uint64_t ticket = 0;  // the Prepare's
        std::shared_ptr<DriverInterface::SurfaceResource> surface;
        std::shared_ptr<DriverInterface::FenceResource> fence;
        DriverInterface::ImageFormat format = DriverInterface::ImageFormat::RGBA8;
        uint64_t size = 0;
    };
    // The copy of a staged payload into a destination.
    struct WriteRequest {
        bool pending = false;
        std::promise<qv::rss::SerializationResult> promise;
        std::shared_ptr<SharedResource> resource;
        uint64_t ticket = 0;  // the staging's
        uint64_t size = 0;
        void* destination = nullptr;
        uint64_t capacity = 0;
    };
    // The payload of the last PrepareSerializeInto, staged under ticket.
    // size 0: nothing to write.
    struct Prepared {
        Uuid uuid;
        uint64_t ticket = 0;
        uint64_t size = 0;
    };
    enum class WorkerState { Starting, Running, Failed };

    void AsyncWorker();
    // Worker thread, m_mutex held.
    qv::rss::SerializationResult SyncSerialize();
    qv::rss::SerializationResult SyncDeserialize();
    qv::rss::SerializationResult SyncWrite();
    void SyncStage();
    // Downloads request's surface into destination once its fence is
    // passed; false (logged) when it failed.
    bool Download(const StageRequest& request, void* destination);
    // m_mutex held (lock): waits until the worker is done with the staging
    // of ticket; true when m_writeStaging holds its payload.
    bool AwaitStaged(std::unique_lock<std::mutex>& lock, uint64_t ticket);
    // m_mutex held. The ticket of the prepared payload of resource; 0 for none.
    uint64_t PreparedTicket(const std::shared_ptr<SharedResource>& resource) const;
    // Any thread. The download format of resource's surface and the
    // payload's size; fills *message (may be null) as a serialization does.
    // False (logged) when the surface cannot be serialized.
    bool Describe(const SharedResource& resource, DriverInterface::SurfaceResource& surface,
                  DriverInterface::ImageFormat* format, uint64_t* size, qv::rss::SharedResource* message) const;

    qv::rss::ResourceSerializer m_description;
    std::shared_ptr<DriverInterface::TextureDownloadTask> m_downloadTask;
    std::shared_ptr<DriverInterface::TextureUploadTask> m_uploadTask;
    std::vector<uint8_t> m_stagingBuffer;  // let go when a frame needs less than half of it
    std::vector<uint8_t> m_writeStaging;  // worker only; the staged payloads
    // The Prepare whose payload m_writeStaging holds, when m_stagedWhole.
    uint64_t m_stagedTicket = 0;
    bool m_stagedWhole = false;
    StageRequest m_stageRequest;
    uint64_t m_lastTicket = 0;  // the caller's thread
    SerializeRequest m_serializeRequest;
    DeserializeRequest m_deserializeRequest;
    WriteRequest m_writeRequest;
    // Written on the caller's thread; AsyncSerializeInto reads it on any
    // thread.
    Prepared m_prepared;
    std::thread m_worker;
    bool m_running = false;
    WorkerState m_workerState = WorkerState::Starting;
    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_workerContext;
};

}  // namespace qv::graphics::ResourceSharingService
