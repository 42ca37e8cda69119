// The default resource serializer: texture download and upload on the caller's
// thread, and the host copy of a prepared payload.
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
    // GetBytesPerTexel answers for a format without a host layout with a value that is not
    // positive, so that case and an empty extent share one test, and callers read 0 as "do not
    // copy".
    const int texelBytes = DriverInterface::GetBytesPerTexel(format);
    if (width <= 0 || height <= 0 || layers <= 0 || texelBytes <= 0) {
        return 0;
    }
    // Each factor is widened before multiplying, so the product is formed in 64 bits: 32768 x
    // 32768 x 1 at four bytes is 4294967296, which no longer fits into 32 bits.
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(layers) *
           static_cast<uint64_t>(texelBytes);
}

// Sizes buffer to size bytes. A buffer of a larger frame before (a view made
// smaller) is let go: what frame sharing holds follows the views' sizes,
// which the server bounds.
void FitBuffer(std::vector<uint8_t>& buffer, uint64_t size) {
    // Twice the size is the slack allowed. A buffer of 8294400 bytes (1920 x 1080 at four bytes)
    // is kept for a frame of 5760000, as 11520000 is not exceeded, and let go for one of 3686400,
    // as 7372800 is.
    if (buffer.capacity() > 2 * size) {
        // Swapping with an empty temporary frees the storage; clear or a smaller resize would keep
        // the capacity.
        std::vector<uint8_t>().swap(buffer);
    }
    // May move the storage, so a pointer taken from data() earlier must not be used after this.
    buffer.resize(size);
}

}  // namespace

DefaultResourceSerializer::~DefaultResourceSerializer() {
    // Uninit is what calls Release on both tasks, so an object that is still initialized here runs
    // it late and logs the missed call.
    if (m_initialized) {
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
    m_downloadTask = context->CreateTextureDownloadTask();
    m_uploadTask = context->CreateTextureUploadTask();
    // Both directions are required. With either task missing, m_initialized stays false, and
    // preparing, serializing and deserializing all return early.
    if (!m_downloadTask || !m_uploadTask) {
        LOG_ERROR("DefaultResourceSerializer::Init failed, the render context cannot download or upload");
        m_downloadTask.reset();
        m_uploadTask.reset();
        return false;
    }
    // The context and the flag are set last, after the steps that can fail, so Uninit after a
    // failed Init finds nothing to undo and returns true.
    m_context = std::move(context);
    m_initialized = true;
    return true;
}

// May be called repeatedly: the flag is cleared first, and a second call returns true without
// touching the tasks, which are null by then.
bool DefaultResourceSerializer::Uninit() {
    if (!m_initialized) {
        return true;
    }
    m_initialized = false;
    {
        std::lock_guard lock(m_mutex);
        // KeepSerializeInto and AsyncSerializeInto look at m_prepared and not at m_initialized, so
        // the record has to go together with the buffer it describes, under the lock they take.
        m_prepared = Prepared();
        std::vector<uint8_t>().swap(m_writeStaging);
    }
    // Ends the life of the bytes AsyncSerialize handed out: its data pointer leads into this
    // buffer.
    std::vector<uint8_t>().swap(m_stagingBuffer);
    // The tasks came from the context, so they are released before the reference to it is dropped.
    m_uploadTask->Release();
    m_uploadTask.reset();
    m_downloadTask->Release();
    m_downloadTask.reset();
    m_context.reset();
    return true;
}

// The destination must hold size bytes. Both callers take format and size from one Describe call
// and fit their buffer to it first; format is that of the bytes wanted, which can differ from the
// surface's own.
bool DefaultResourceSerializer::Download(const std::shared_ptr<DriverInterface::SurfaceResource>& surface,
                                         ImageFormat format, uint64_t size, void* destination) {
    // Bounded by the size described: the description and the copy are two
    // reads of the texture, and only the copy's counts.
    if (!m_downloadTask->DownloadInto(surface, destination, size, format)) {
        LOG_ERROR("Failed to download texture");
        return false;
    }
    return true;
}

// First step of writing into shared memory: downloads into m_writeStaging, for AsyncSerializeInto
// to copy out later. The result is the capacity the destination needs, or 0 when the resource
// cannot be described. A failed download still returns the size; the failure is kept in
// m_prepared.whole and reported by the later calls.
uint64_t DefaultResourceSerializer::PrepareSerializeInto(const std::shared_ptr<SharedResource>& resource,
                                                         qv::rss::SharedResource* message, PrepareStart start) {
    (void)start;
    if (!resource || !m_initialized) {
        return 0;
    }
    std::shared_ptr<DriverInterface::SurfaceResource> surface = resource->GetSurface();
    ImageFormat format = ImageFormat::RGBA8;
    uint64_t size = 0;
    if (!surface || !Describe(*resource, *surface, &format, &size, message)) {
        return 0;
    }
    // The frame's GPU work was issued on this context before: the download
    // is ordered after it, and no fence needs waiting for.
    std::lock_guard lock(m_mutex);
    // One payload is held at a time. Preparing resource B after A replaces the record, and a later
    // AsyncSerializeInto for A then fails its uuid test.
    m_prepared = Prepared();
    m_prepared.uuid = resource->GetUuid();
    m_prepared.size = size;
    FitBuffer(m_writeStaging, size);
    m_prepared.whole = Download(surface, format, size, m_writeStaging.data());
    return size;
}

// Copies nothing, as the bytes have been in m_writeStaging since PrepareSerializeInto; it only
// confirms that they belong to this resource and arrived whole.
bool DefaultResourceSerializer::KeepSerializeInto(const std::shared_ptr<SharedResource>& resource) {
    std::lock_guard lock(m_mutex);
    if (!resource || m_prepared.size == 0 || !(m_prepared.uuid == resource->GetUuid())) {
        LOG_ERROR("KeepSerializeInto failed, nothing was prepared for the resource");
        return false;
    }
    if (!m_prepared.whole) {
        LOG_ERROR("KeepSerializeInto failed, the payload was not downloaded");
        return false;
    }
    return true;
}

// Nothing to give back: the staging buffer stays for the next frame, and PrepareSerializeInto or
// Uninit replaces the record.
void DefaultResourceSerializer::ReleaseSerializeInto(const std::shared_ptr<SharedResource>& resource) {
    (void)resource;
}

// Reads the host copy and not the texture. The record is not used up, so the same payload can be
// written to several destinations until the next prepare.
std::future<qv::rss::SerializationResult> DefaultResourceSerializer::AsyncSerializeInto(
    std::shared_ptr<SharedResource> resource, void* destination, uint64_t capacity) {
    // A null resource gets a default Uuid, so that a failure result can be built before the
    // checks.
    const Uuid uuid = resource ? resource->GetUuid() : Uuid();
    const qv::rss::SerializationResult failure = MakeSerializationResult(uuid, qv::rss::RESULT_FAILURE);
    std::lock_guard lock(m_mutex);
    if (!resource || m_prepared.size == 0 || !(m_prepared.uuid == uuid)) {
        LOG_ERROR("AsyncSerializeInto failed, nothing was prepared for the resource");
        return MakeReadyResult(failure);
    }
    if (!m_prepared.whole) {
        LOG_ERROR("Failed to write the payload, it was not downloaded");
        return MakeReadyResult(failure);
    }
    // A larger destination is fine and only m_prepared.size bytes of it are written; one byte too
    // few refuses the whole copy.
    if (destination == nullptr || capacity < m_prepared.size) {
        LOG_ERROR("Failed to write the payload, %llu bytes do not fit into %llu",
                  static_cast<unsigned long long>(m_prepared.size), static_cast<unsigned long long>(capacity));
        return MakeReadyResult(failure);
    }
    // The hook runs with m_mutex held, after the checks have passed and before the first byte is
    // written.
    if (m_copyHook) {
        m_copyHook();
    }
    // Streamed past the cache: the shared memory's lines sit in its reader's
    // cache, and ordinary stores into them cost several times the copy.
    CopyIntoSharedMemory(destination, m_writeStaging.data(), m_prepared.size);
    return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_SUCCESS));
}

// One-call path with a buffer of its own, apart from the prepared payload. The data pointer stays
// owned by the serializer and holds until the next call or Uninit. m_stagingBuffer is used without
// m_mutex, so calls must not overlap.
std::future<qv::rss::SerializationResult> DefaultResourceSerializer::AsyncSerialize(
    std::shared_ptr<SharedResource> resource, qv::rss::SharedResource* message, const void** data, uint64_t* size) {
    const Uuid uuid = resource ? resource->GetUuid() : Uuid();
    qv::rss::SerializationResult result = MakeSerializationResult(uuid, qv::rss::RESULT_FAILURE);
    if (!resource || !m_initialized) {
        return MakeReadyResult(result);
    }
    const std::shared_ptr<DriverInterface::SurfaceResource> surface = resource->GetSurface();
    if (!surface) {
        LOG_ERROR("Failed to download texture, the resource has no surface");
        return MakeReadyResult(result);
    }
    ImageFormat format = ImageFormat::RGBA8;
    uint64_t bytes = 0;
    // No message is passed yet, so a download that fails leaves the caller's message as it was.
    if (!Describe(*resource, *surface, &format, &bytes, nullptr)) {
        return MakeReadyResult(result);
    }
    FitBuffer(m_stagingBuffer, bytes);
    if (!Download(surface, format, bytes, m_stagingBuffer.data())) {
        return MakeReadyResult(result);
    }
    *data = m_stagingBuffer.data();
    *size = bytes;
    // Runs again to fill the message, now that the payload is there.
    Describe(*resource, *surface, &format, &bytes, message);
    result.set_result(qv::rss::RESULT_SUCCESS);
    return MakeReadyResult(result);
}

std::future<qv::rss::SerializationResult> DefaultResourceSerializer::AsyncDeserialize(
    const qv::rss::SharedResource& message, std::shared_ptr<SharedResource> resource, const void* data,
    uint64_t size) {
    // The uuid is taken from the message and not from the resource, so a failure can be matched to
    // its request even when resource is null.
    qv::rss::SerializationResult result;
    result.set_result(qv::rss::RESULT_FAILURE);
    result.set_uuid_low(message.uuid_low());
    result.set_uuid_high(message.uuid_high());
    if (!resource || !m_initialized) {
        return MakeReadyResult(result);
    }
    const qv::rss::SurfaceInformation& info = message.surface_info();
    const int width = info.width();
    const int height = info.height();
    // A message that names no layers describes a plain texture of one layer.
    const int layers = info.has_layers() ? info.layers() : 1;
    ImageFormat format;
    if (!GetFormatFromPb(info.format(), &format)) {
        LOG_ERROR("Failed to upload texture, unknown format %d", static_cast<int>(info.format()));
        return MakeReadyResult(result);
    }
    const uint64_t needed = GetPayloadSize(width, height, layers, format);
    // The message's extent is checked against the bytes that came before any surface is touched:
    // 640 x 480 x 1 at four bytes needs 1228800, and a larger payload passes with the rest unread.
    if (needed == 0 || data == nullptr || size < needed) {
        LOG_ERROR("Failed to upload texture, %d x %d x %d texels need %llu bytes and the payload holds %llu", width,
                  height, layers, static_cast<unsigned long long>(needed),
                  static_cast<unsigned long long>(size));
        return MakeReadyResult(result);
    }
    std::shared_ptr<DriverInterface::SurfaceResource> surface = resource->GetSurface();
    // The surface is reused only when width, height, format and layers all match; otherwise the
    // old one is released before its successor is created.
    if (!surface || surface->GetWidth() != width || surface->GetHeight() != height ||
        surface->GetFormat() != format || surface->GetLayers() != layers) {
        if (surface) {
            surface->Release();
        }
        surface = m_context->CreateSurfaceResource(width, height, format, layers);
        resource->SetSurface(surface);
        if (!surface || surface->Export() == nullptr) {
            LOG_ERROR("Failed to upload texture, no surface of %d x %d x %d", width, height, layers);
            return MakeReadyResult(result);
        }
    }
    if (!m_uploadTask->Upload(surface, data, format)) {
        LOG_ERROR("Failed to upload texture");
        return MakeReadyResult(result);
    }
    // Reached only after a successful upload, so a failed one leaves the resource with its earlier
    // fence.
    if (const auto& old = resource->GetFence()) {
        old->Release();
    }
    // The flush follows the upload and is given the fence just set on the resource, which ties
    // that fence to this upload.
    std::shared_ptr<DriverInterface::FenceResource> fence = m_context->CreateFenceResource({});
    resource->SetFence(fence);
    m_context->Flush(fence, {});
    result.set_result(qv::rss::RESULT_SUCCESS);
    return MakeReadyResult(result);
}

// Settles format and byte count for a download, and fills message when there is one. Both
// serialize paths go through here, so buffer, download and message agree on one format.
bool DefaultResourceSerializer::Describe(const SharedResource& resource, DriverInterface::SurfaceResource& surface,
                                         ImageFormat* format, uint64_t* size,
                                         qv::rss::SharedResource* message) const {
    *format = surface.GetFormat();
    const qv::rss::ResourceSerializer& requested = resource.GetConfig().serializer();
    // The resource's configuration may ask for another download format; a depth surface keeps its
    // own.
    if (*format != ImageFormat::DEPTH && requested.has_default_info() && requested.default_info().has_format()) {
        GetFormatFromPb(requested.default_info().format(), format);
    }
    qv::rss::SurfaceResourceFormat wireFormat;
    if (!GetFormatPb(*format, &wireFormat)) {
        return false;
    }
    // With a surface of four bytes per texel and a requested format of eight, 100 x 100 x 1 gives
    // 80000 bytes, not 40000.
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
    // Written only once all checks have passed, so a false return leaves the message untouched.
    if (message != nullptr) {
        qv::rss::SurfaceInformation* info = message->mutable_surface_info();
        info->set_format(wireFormat);
        info->set_width(width);
        info->set_height(height);
        info->set_layers(layers);
        // The first word of the Uuid travels as high and the second as low.
        message->set_uuid_low(resource.GetUuid().GetSecondWord());
        message->set_uuid_high(resource.GetUuid().GetFirstWord());
        // Drops whatever serializer settings the message carried before, so that only this
        // serializer's type goes out.
        message->mutable_serializer()->Clear();
        message->mutable_serializer()->set_type(GetType());
    }
    return true;
}

}  // namespace qv::graphics::ResourceSharingService
