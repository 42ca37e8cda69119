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
// release) runs there, but for the copy of KeepSerializeInto, which is made,
// fenced and released on the caller's thread with the Init context.
// m_mutex guards the requests and m_running; the worker
// holds it while it runs a request, so a call blocks while the worker is
// busy. One request of each kind can be outstanding: one stored over an
// unanswered one answers that one RESULT_FAILURE. After Uninit (or when the
// worker's context would not activate) requests are answered RESULT_FAILURE
// at once.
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
    // Keeps the surface and the resource's fence for the write. The caller's
    // thread; one prepared payload at a time, which the next Prepare replaces.
    uint64_t PrepareSerializeInto(const std::shared_ptr<SharedResource>& resource,
                                  qv::rss::SharedResource* message) override;
    // Copies the prepared surface into the serializer's own surface on the
    // caller's render context (current on the calling thread) and fences the
    // copy.
    bool KeepSerializeInto(const std::shared_ptr<SharedResource>& resource) override;
    // The worker downloads the prepared surface (or its kept copy), once its
    // fence is passed, straight into destination.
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
    struct WriteRequest {
        bool pending = false;
        std::promise<qv::rss::SerializationResult> promise;
        std::shared_ptr<SharedResource> resource;
        std::shared_ptr<DriverInterface::SurfaceResource> source;
        std::shared_ptr<DriverInterface::FenceResource> fence;
        DriverInterface::ImageFormat format = DriverInterface::ImageFormat::RGBA8;
        uint64_t size = 0;
        void* destination = nullptr;
        uint64_t capacity = 0;
    };
    // The payload of the last PrepareSerializeInto: the surface and the fence
    // of its drawing, or, once kept, the serializer's copy and the copy's
    // fence. size 0: nothing to write.
    struct Prepared {
        Uuid uuid;
        std::shared_ptr<DriverInterface::SurfaceResource> surface;
        std::shared_ptr<DriverInterface::FenceResource> fence;
        std::shared_ptr<DriverInterface::SurfaceResource> snapshot;
        std::shared_ptr<DriverInterface::FenceResource> snapshotFence;
        DriverInterface::ImageFormat format = DriverInterface::ImageFormat::RGBA8;
        uint64_t size = 0;
        bool kept = false;
    };
    enum class WorkerState { Starting, Running, Failed };

    void AsyncWorker();
    // Worker thread, m_mutex held.
    qv::rss::SerializationResult SyncSerialize();
    qv::rss::SerializationResult SyncDeserialize();
    qv::rss::SerializationResult SyncWrite();
    // Any thread. The download format of resource's surface and the
    // payload's size; fills *message (may be null) as a serialization does.
    // False (logged) when the surface cannot be serialized.
    bool Describe(const SharedResource& resource, DriverInterface::SurfaceResource& surface,
                  DriverInterface::ImageFormat* format, uint64_t* size, qv::rss::SharedResource* message) const;
    // Caller's thread: releases the snapshot surface and its fence.
    void ReleaseSnapshot();

    qv::rss::ResourceSerializer m_description;
    std::shared_ptr<DriverInterface::TextureDownloadTask> m_downloadTask;
    std::shared_ptr<DriverInterface::TextureUploadTask> m_uploadTask;
    std::vector<uint8_t> m_stagingBuffer;  // only grows
    std::vector<uint8_t> m_writeStaging;   // worker only; the downloads of in-place writes
    SerializeRequest m_serializeRequest;
    DeserializeRequest m_deserializeRequest;
    WriteRequest m_writeRequest;
    // Written on the caller's thread (the copy surface and its fence made,
    // copied into and released there, on m_renderContext); AsyncSerializeInto
    // reads it on any thread. Guarded by m_preparedMutex, which the worker
    // never holds while it works.
    Prepared m_prepared;
    std::mutex m_preparedMutex;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_renderContext;
    std::thread m_worker;
    bool m_running = false;
    WorkerState m_workerState = WorkerState::Starting;
    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_workerContext;
};

}  // namespace qv::graphics::ResourceSharingService
