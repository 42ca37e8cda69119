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

namespace qv::graphics::ResourceSharingService {

// Threads: the caller (the transport's thread) stores requests; the worker
// runs them with its context, shared with the Init context, current: every
// GPU call of the instance (downloads, uploads, surfaces, fences and their
// release) runs there. m_mutex guards both requests and m_running; the worker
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
    enum class WorkerState { Starting, Running, Failed };

    void AsyncWorker();
    // Worker thread, m_mutex held.
    qv::rss::SerializationResult SyncSerialize();
    qv::rss::SerializationResult SyncDeserialize();

    qv::rss::ResourceSerializer m_description;
    std::shared_ptr<DriverInterface::TextureDownloadTask> m_downloadTask;
    std::shared_ptr<DriverInterface::TextureUploadTask> m_uploadTask;
    std::vector<uint8_t> m_stagingBuffer;  // only grows
    SerializeRequest m_serializeRequest;
    DeserializeRequest m_deserializeRequest;
    std::thread m_worker;
    bool m_running = false;
    WorkerState m_workerState = WorkerState::Starting;
    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_workerContext;
};

}  // namespace qv::graphics::ResourceSharingService
