// The default resource serializer: texture download and upload on a worker.
#include <resourcesharingservice/defaultresourceserializer.h>

#include <utility>

#include <logging/logger.h>
#include <utils/sharedmemory.h>

namespace qv::graphics::ResourceSharingService {

using DriverInterface::ImageFormat;

namespace {

// Bytes of width x height x layers texels of format; 0 when any is not
// positive or the format has no host layout.
uint64_t GetPayloadSize(int width, int height, int layers, ImageFormat format) {
    const int texelBytes = DriverInterface::GetBytesPerTexel(format);
    if (width <= 0 || height <= 0 || layers <= 0 || texelBytes <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(layers) *
           static_cast<uint64_t>(texelBytes);
}

// The failure that answers a request: it names the request's resource, or,
// for an upload, the resource its message names.
template <typename Request>
qv::rss::SerializationResult FailureOf(const Request& request) {
    if constexpr (requires { request.message.uuid_low(); }) {
        qv::rss::SerializationResult result;
        result.set_result(qv::rss::RESULT_FAILURE);
        result.set_uuid_low(request.message.uuid_low());
        result.set_uuid_high(request.message.uuid_high());
        return result;
    } else {
        return MakeSerializationResult(request.resource->GetUuid(), qv::rss::RESULT_FAILURE);
    }
}

// The serializer's mutex held: answers a request the worker has not taken
// up with a failure and empties it; nothing when none is pending.
// replacedBy names the call that replaces it, for the log; null at a stop.
template <typename Request>
void FailPending(Request& request, const char* replacedBy = nullptr) {
    if (!request.pending) {
        return;
    }
    if (replacedBy != nullptr) {
        LOG_WARNING("%s replaces an unanswered request", replacedBy);
    }
    request.promise.set_value(FailureOf(request));
    request = Request();
}

// Sizes buffer to size bytes. A buffer of a larger frame before (a view made
// smaller) is let go: what frame sharing holds follows the views' sizes,
// which the server bounds.
void FitBuffer(std::vector<uint8_t>& buffer, uint64_t size) {
    if (buffer.capacity() > 2 * size) {
        std::vector<uint8_t>().swap(buffer);
    }
    buffer.resize(size);
}

}  // namespace

DefaultResourceSerializer::~DefaultResourceSerializer() {
    if (m_worker.joinable()) {
        LOG_ERROR("DefaultResourceSerializer destroyed without Uninit");
        Uninit();
    }
}

bool DefaultResourceSerializer::Init(const qv::rss::ResourceSerializer& description,
                                     std::shared_ptr<DriverInterface::RenderDeviceContext> context) {
    m_description = description;
    if (!context) {
        LOG_ERROR("DefaultResourceSerializer::Init failed, no render context");
        return false;
    }
    m_workerContext = context->CreateSharedContext();
    if (!m_workerContext) {
        LOG_ERROR("DefaultResourceSerializer::Init failed, no shared render context");
        return false;
    }
    std::unique_lock lock(m_mutex);
    m_serializeRequest.pending = false;
    m_deserializeRequest.pending = false;
    m_running = true;
    m_workerState = WorkerState::Starting;
    m_worker = std::thread([this] { AsyncWorker(); });
    m_wakeUp.wait(lock, [this] { return m_workerState != WorkerState::Starting; });
    if (m_workerState == WorkerState::Failed) {
        lock.unlock();
        m_worker.join();
        return false;
    }
    return true;
}

bool DefaultResourceSerializer::Uninit() {
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    m_wakeUp.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
    std::lock_guard lock(m_mutex);
    m_prepared = Prepared();
    return true;
}

uint64_t DefaultResourceSerializer::PrepareSerializeInto(const std::shared_ptr<SharedResource>& resource,
                                                         qv::rss::SharedResource* message, PrepareStart start) {
    if (!resource) {
        return 0;
    }
    {
        std::lock_guard lock(m_mutex);
        if (!m_running || m_workerState != WorkerState::Running) {
            return 0;
        }
    }
    std::shared_ptr<DriverInterface::SurfaceResource> surface = resource->GetSurface();
    ImageFormat format = ImageFormat::RGBA8;
    uint64_t size = 0;
    if (!surface || !Describe(*resource, *surface, &format, &size, message)) {
        return 0;
    }
    StageRequest stage;
    stage.pending = start == PrepareStart::kAtOnce;
    stage.held = !stage.pending;
    stage.ticket = ++m_lastTicket;
    stage.surface = std::move(surface);
    stage.fence = resource->GetFence();
    stage.format = format;
    stage.size = size;
    {
        std::lock_guard lock(m_mutex);
        m_prepared.uuid = resource->GetUuid();
        m_prepared.ticket = stage.ticket;
        m_prepared.size = size;
        // A staging not begun is of a payload prepared before: replaced.
        m_stageRequest = std::move(stage);
    }
    if (start == PrepareStart::kAtOnce) {
        m_wakeUp.notify_all();
    }
    return size;
}

uint64_t DefaultResourceSerializer::PreparedTicket(const std::shared_ptr<SharedResource>& resource) const {
    if (!resource || m_prepared.size == 0 || !(m_prepared.uuid == resource->GetUuid())) {
        return 0;
    }
    return m_prepared.ticket;
}

bool DefaultResourceSerializer::AwaitStaged(std::unique_lock<std::mutex>& lock, uint64_t ticket) {
    // The worker holds the mutex while it stages: once the request is taken
    // and the mutex is ours again, that staging ended.
    m_wakeUp.wait(lock, [this, ticket] {
        return !(m_stageRequest.pending && m_stageRequest.ticket == ticket) || !m_running;
    });
    return m_stagedWhole && m_stagedTicket == ticket;
}

bool DefaultResourceSerializer::KeepSerializeInto(const std::shared_ptr<SharedResource>& resource) {
    std::unique_lock lock(m_mutex);
    const uint64_t ticket = PreparedTicket(resource);
    if (ticket == 0) {
        LOG_ERROR("KeepSerializeInto failed, nothing was prepared for the resource");
        return false;
    }
    if (m_stageRequest.held && m_stageRequest.ticket == ticket) {
        m_stageRequest.held = false;
        m_stageRequest.pending = true;
        m_wakeUp.notify_all();
    }
    if (!AwaitStaged(lock, ticket)) {
        LOG_ERROR("KeepSerializeInto failed, the payload was not downloaded");
        return false;
    }
    return true;
}

void DefaultResourceSerializer::ReleaseSerializeInto(const std::shared_ptr<SharedResource>& resource) {
    // Locking waits for a download under way; one not begun is called off.
    std::lock_guard lock(m_mutex);
    const uint64_t ticket = PreparedTicket(resource);
    // A request run or dropped is an empty one, of ticket 0.
    if (ticket != 0 && m_stageRequest.ticket == ticket) {
        m_stageRequest = StageRequest();
    }
}

std::future<qv::rss::SerializationResult> DefaultResourceSerializer::AsyncSerializeInto(
    std::shared_ptr<SharedResource> resource, void* destination, uint64_t capacity) {
    const Uuid uuid = resource ? resource->GetUuid() : Uuid();
    std::future<qv::rss::SerializationResult> future;
    {
        std::lock_guard lock(m_mutex);
        if (!resource || !m_running || m_workerState != WorkerState::Running) {
            return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_FAILURE));
        }
        const Prepared prepared = m_prepared;
        if (prepared.size == 0 || !(prepared.uuid == uuid)) {
            LOG_ERROR("AsyncSerializeInto failed, nothing was prepared for the resource");
            return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_FAILURE));
        }
        FailPending(m_writeRequest, "AsyncSerializeInto");
        m_writeRequest.promise = std::promise<qv::rss::SerializationResult>();
        m_writeRequest.resource = std::move(resource);
        m_writeRequest.ticket = prepared.ticket;
        m_writeRequest.size = prepared.size;
        m_writeRequest.destination = destination;
        m_writeRequest.capacity = capacity;
        m_writeRequest.pending = true;
        future = m_writeRequest.promise.get_future();
    }
    m_wakeUp.notify_all();
    return future;
}

std::future<qv::rss::SerializationResult> DefaultResourceSerializer::AsyncSerialize(
    std::shared_ptr<SharedResource> resource, qv::rss::SharedResource* message, const void** data, uint64_t* size) {
    const Uuid uuid = resource ? resource->GetUuid() : Uuid();
    std::future<qv::rss::SerializationResult> future;
    {
        std::lock_guard lock(m_mutex);
        if (!resource || !m_running || m_workerState != WorkerState::Running) {
            return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_FAILURE));
        }
        FailPending(m_serializeRequest, "AsyncSerialize");
        m_serializeRequest.promise = std::promise<qv::rss::SerializationResult>();
        m_serializeRequest.resource = std::move(resource);
        m_serializeRequest.message = message;
        m_serializeRequest.data = data;
        m_serializeRequest.size = size;
        m_serializeRequest.pending = true;
        future = m_serializeRequest.promise.get_future();
    }
    m_wakeUp.notify_all();
    return future;
}

std::future<qv::rss::SerializationResult> DefaultResourceSerializer::AsyncDeserialize(
    const qv::rss::SharedResource& message, std::shared_ptr<SharedResource> resource, const void* data,
    uint64_t size) {
    std::future<qv::rss::SerializationResult> future;
    {
        std::lock_guard lock(m_mutex);
        if (!resource || !m_running || m_workerState != WorkerState::Running) {
            qv::rss::SerializationResult result;
            result.set_result(qv::rss::RESULT_FAILURE);
            result.set_uuid_low(message.uuid_low());
            result.set_uuid_high(message.uuid_high());
            return MakeReadyResult(result);
        }
        FailPending(m_deserializeRequest, "AsyncDeserialize");
        m_deserializeRequest.promise = std::promise<qv::rss::SerializationResult>();
        m_deserializeRequest.message = message;
        m_deserializeRequest.resource = std::move(resource);
        m_deserializeRequest.data = data;
        m_deserializeRequest.size = size;
        m_deserializeRequest.pending = true;
        future = m_deserializeRequest.promise.get_future();
    }
    m_wakeUp.notify_all();
    return future;
}

void DefaultResourceSerializer::AsyncWorker() {
    std::unique_lock lock(m_mutex);
    if (!m_workerContext->MakeCurrent()) {
        // The server runs on without this serializer; the builder reports it.
        LOG_ERROR("Unable to activate context");
        m_workerState = WorkerState::Failed;
        m_running = false;
        m_workerContext.reset();
        m_wakeUp.notify_all();
        return;
    }
    m_workerState = WorkerState::Running;
    m_wakeUp.notify_all();
    while (m_running) {
        m_wakeUp.wait(lock, [this] {
            return m_stageRequest.pending || m_serializeRequest.pending || m_deserializeRequest.pending ||
                   m_writeRequest.pending || !m_running;
        });
        if (!m_running) {
            break;
        }
        if (m_stageRequest.pending) {
            SyncStage();
            // The writer may wait for it.
            m_wakeUp.notify_all();
        }
        if (m_serializeRequest.pending) {
            m_serializeRequest.promise.set_value(SyncSerialize());
            m_serializeRequest.pending = false;
            m_serializeRequest.resource.reset();
        }
        if (m_writeRequest.pending) {
            m_writeRequest.promise.set_value(SyncWrite());
            m_writeRequest = WriteRequest();
        }
        if (m_deserializeRequest.pending) {
            m_deserializeRequest.promise.set_value(SyncDeserialize());
            m_deserializeRequest.pending = false;
            m_deserializeRequest.resource.reset();
        }
    }
    // Requests stored while the stop was on its way get an answer.
    m_stageRequest = StageRequest();
    FailPending(m_writeRequest);
    FailPending(m_serializeRequest);
    FailPending(m_deserializeRequest);
    if (m_uploadTask) {
        m_uploadTask->Release();
        m_uploadTask.reset();
    }
    if (m_downloadTask) {
        m_downloadTask->Release();
        m_downloadTask.reset();
    }
    m_workerContext->Release();
    m_workerContext.reset();
}

bool DefaultResourceSerializer::Describe(const SharedResource& resource, DriverInterface::SurfaceResource& surface,
                                         ImageFormat* format, uint64_t* size,
                                         qv::rss::SharedResource* message) const {
    *format = surface.GetFormat();
    const qv::rss::ResourceSerializer& requested = resource.GetConfig().serializer();
    if (*format != ImageFormat::DEPTH && requested.has_default_info() && requested.default_info().has_format()) {
        GetFormatFromPb(requested.default_info().format(), format);
    }
    qv::rss::SurfaceResourceFormat wireFormat;
    if (!GetFormatPb(*format, &wireFormat)) {
        return false;
    }
    const int width = surface.GetWidth();
    const int height = surface.GetHeight();
    const int layers = surface.GetLayers();
    // Sized for the download format: a format of more bytes per texel than
    // the surface's must not overrun the buffer.
    *size = GetPayloadSize(width, height, layers, *format);
    if (*size == 0) {
        LOG_ERROR("Failed to download texture, the surface is %d x %d x %d", width, height, layers);
        return false;
    }
    if (message != nullptr) {
        qv::rss::SurfaceInformation* info = message->mutable_surface_info();
        info->set_format(wireFormat);
        info->set_width(width);
        info->set_height(height);
        info->set_layers(layers);
        message->set_uuid_low(resource.GetUuid().GetSecondWord());
        message->set_uuid_high(resource.GetUuid().GetFirstWord());
        message->mutable_serializer()->Clear();
        message->mutable_serializer()->set_type(GetType());
    }
    return true;
}

qv::rss::SerializationResult DefaultResourceSerializer::SyncSerialize() {
    SerializeRequest& request = m_serializeRequest;
    SharedResource& resource = *request.resource;
    qv::rss::SerializationResult result = MakeSerializationResult(resource.GetUuid(), qv::rss::RESULT_FAILURE);
    if (const auto& fence = resource.GetFence(); fence && !fence->Wait()) {
        LOG_WARNING("Fence wait failed");
    }
    const std::shared_ptr<DriverInterface::SurfaceResource> surface = resource.GetSurface();
    if (!surface) {
        LOG_ERROR("Failed to download texture, the resource has no surface");
        return result;
    }
    ImageFormat format = ImageFormat::RGBA8;
    uint64_t size = 0;
    if (!Describe(resource, *surface, &format, &size, nullptr)) {
        return result;
    }
    FitBuffer(m_stagingBuffer, size);
    if (!m_downloadTask) {
        m_downloadTask = m_workerContext->CreateTextureDownloadTask();
    }
    if (!m_downloadTask || !m_downloadTask->DownloadInto(surface, m_stagingBuffer.data(), size, format)) {
        LOG_ERROR("Failed to download texture");
        return result;
    }
    *request.data = m_stagingBuffer.data();
    *request.size = size;
    Describe(resource, *surface, &format, &size, request.message);
    result.set_result(qv::rss::RESULT_SUCCESS);
    return result;
}

qv::rss::SerializationResult DefaultResourceSerializer::SyncWrite() {
    WriteRequest& request = m_writeRequest;
    qv::rss::SerializationResult result =
        MakeSerializationResult(request.resource->GetUuid(), qv::rss::RESULT_FAILURE);
    const bool held = m_stageRequest.held && m_stageRequest.ticket == request.ticket;
    if (!held && (!m_stagedWhole || m_stagedTicket != request.ticket)) {
        LOG_ERROR("Failed to write the payload, it was not downloaded");
        return result;
    }
    if (request.destination == nullptr || request.capacity < request.size) {
        LOG_ERROR("Failed to write the payload, %llu bytes do not fit into %llu",
                  static_cast<unsigned long long>(request.size), static_cast<unsigned long long>(request.capacity));
        if (held) {
            m_stageRequest = StageRequest();
        }
        return result;
    }
    if (held) {
        // Nothing staged: one pass, straight from the surface.
        const StageRequest stage = std::exchange(m_stageRequest, StageRequest());
        if (!Download(stage, request.destination)) {
            return result;
        }
    } else {
        // Streamed past the cache: the shared memory's lines sit in its
        // reader's cache, and ordinary stores into them cost several times
        // the copy.
        CopyIntoSharedMemory(request.destination, m_writeStaging.data(), request.size);
    }
    result.set_result(qv::rss::RESULT_SUCCESS);
    return result;
}

void DefaultResourceSerializer::SyncStage() {
    const StageRequest request = std::exchange(m_stageRequest, StageRequest());
    m_stagedTicket = request.ticket;
    FitBuffer(m_writeStaging, request.size);
    m_stagedWhole = Download(request, m_writeStaging.data());
}

bool DefaultResourceSerializer::Download(const StageRequest& request, void* destination) {
    if (request.fence && !request.fence->Wait()) {
        LOG_WARNING("Fence wait failed");
    }
    // The destination holds what the surface held when it was prepared: a
    // surface that holds more or less now (its texture gone, or made again
    // at another size) is not downloaded into it.
    const uint64_t size = GetPayloadSize(request.surface->GetWidth(), request.surface->GetHeight(),
                                         request.surface->GetLayers(), request.format);
    if (size != request.size) {
        LOG_ERROR("Failed to download texture, it holds %llu bytes where %llu were prepared",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(request.size));
        return false;
    }
    if (!m_downloadTask) {
        m_downloadTask = m_workerContext->CreateTextureDownloadTask();
    }
    // Bounded by what was prepared: the check above and the copy are two
    // reads of the texture, and only the copy's counts.
    if (!m_downloadTask || !m_downloadTask->DownloadInto(request.surface, destination, request.size, request.format)) {
        LOG_ERROR("Failed to download texture");
        return false;
    }
    return true;
}

qv::rss::SerializationResult DefaultResourceSerializer::SyncDeserialize() {
    DeserializeRequest& request = m_deserializeRequest;
    qv::rss::SerializationResult result;
    result.set_result(qv::rss::RESULT_FAILURE);
    result.set_uuid_low(request.message.uuid_low());
    result.set_uuid_high(request.message.uuid_high());

    const qv::rss::SurfaceInformation& info = request.message.surface_info();
    const int width = info.width();
    const int height = info.height();
    const int layers = info.has_layers() ? info.layers() : 1;
    ImageFormat format;
    if (!GetFormatFromPb(info.format(), &format)) {
        LOG_ERROR("Failed to upload texture, unknown format %d", static_cast<int>(info.format()));
        return result;
    }
    const uint64_t needed = GetPayloadSize(width, height, layers, format);
    if (needed == 0 || request.data == nullptr || request.size < needed) {
        LOG_ERROR("Failed to upload texture, %d x %d x %d texels need %llu bytes and the payload holds %llu", width,
                  height, layers, static_cast<unsigned long long>(needed),
                  static_cast<unsigned long long>(request.size));
        return result;
    }
    SharedResource& resource = *request.resource;
    std::shared_ptr<DriverInterface::SurfaceResource> surface = resource.GetSurface();
    if (!surface || surface->GetWidth() != width || surface->GetHeight() != height ||
        surface->GetFormat() != format || surface->GetLayers() != layers) {
        if (surface) {
            surface->Release();
        }
        surface = m_workerContext->CreateSurfaceResource(width, height, format, layers);
        resource.SetSurface(surface);
        if (!surface || surface->Export() == nullptr) {
            LOG_ERROR("Failed to upload texture, no surface of %d x %d x %d", width, height, layers);
            return result;
        }
    }
    if (!m_uploadTask) {
        m_uploadTask = m_workerContext->CreateTextureUploadTask();
    }
    if (!m_uploadTask || !m_uploadTask->Upload(surface, request.data, format)) {
        LOG_ERROR("Failed to upload texture");
        return result;
    }
    if (const auto& old = resource.GetFence()) {
        old->Release();
    }
    std::shared_ptr<DriverInterface::FenceResource> fence = m_workerContext->CreateFenceResource({});
    resource.SetFence(fence);
    m_workerContext->Flush(fence, {});
    result.set_result(qv::rss::RESULT_SUCCESS);
    return result;
}

}  // namespace qv::graphics::ResourceSharingService
