// Wire and driver surface formats, ready serialization results and the
// serializers' shared defaults.
#include <resourcesharingservice/resourceserializer.h>

#include <logging/logger.h>

namespace qv::graphics::ResourceSharingService {

using DriverInterface::ImageFormat;

// Translates surface formats between the wire and the driver, and supplies the layer copy and
// result objects that serializers share. The two format switches mirror each other, and both leave
// the output untouched when they return false, so callers must test the result before using it.
// Serializers that finish their work at once pair MakeSerializationResult with MakeReadyResult to
// answer through the asynchronous interface.
bool GetFormatFromPb(int wireFormat, ImageFormat* format) {
    switch (wireFormat) {
        case qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8: *format = ImageFormat::RGBA8; return true;
        case qv::rss::SURFACE_RESOURCE_FORMAT_R8: *format = ImageFormat::R8; return true;
        case qv::rss::SURFACE_RESOURCE_FORMAT_DEPTH32F: *format = ImageFormat::DEPTH; return true;
        case qv::rss::SURFACE_RESOURCE_FORMAT_BGRA8: *format = ImageFormat::BGRA8; return true;
        case qv::rss::SURFACE_RESOURCE_FORMAT_SRGB8_ALPHA8: *format = ImageFormat::SRGB8_ALPHA8; return true;
        default: return false;
    }
}

bool GetFormatPb(ImageFormat format, qv::rss::SurfaceResourceFormat* wireFormat) {
    switch (format) {
        case ImageFormat::RGBA8: *wireFormat = qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8; return true;
        case ImageFormat::R8: *wireFormat = qv::rss::SURFACE_RESOURCE_FORMAT_R8; return true;
        case ImageFormat::DEPTH: *wireFormat = qv::rss::SURFACE_RESOURCE_FORMAT_DEPTH32F; return true;
        case ImageFormat::BGRA8: *wireFormat = qv::rss::SURFACE_RESOURCE_FORMAT_BGRA8; return true;
        case ImageFormat::SRGB8_ALPHA8: *wireFormat = qv::rss::SURFACE_RESOURCE_FORMAT_SRGB8_ALPHA8; return true;
        default:
            LOG_ERROR("Unsupported format %d", static_cast<int>(format));
            return false;
    }
}

// The extent and layer count come from the source, so the destination must be at least as large.
// Each layer lands at the same index and origin.
void CopySurfaceLayers(DriverInterface::SurfaceResource& to,
                       const std::shared_ptr<DriverInterface::SurfaceResource>& from) {
    for (int layer = 0; layer < from->GetLayers(); ++layer) {
        to.CopyFrom(from, 0, 0, layer, 0, 0, layer, from->GetWidth(), from->GetHeight(), 1);
    }
}

// Fallback for serializers that cannot fill a caller's buffer: it answers at once with a failure,
// under a default identifier when the resource is null.
std::future<qv::rss::SerializationResult> ResourceSerializer::AsyncSerializeInto(
    std::shared_ptr<SharedResource> resource, void* destination, uint64_t capacity) {
    (void)destination;
    (void)capacity;
    LOG_ERROR("AsyncSerializeInto failed, the serializer does not write into a destination");
    return MakeReadyResult(MakeSerializationResult(resource ? resource->GetUuid() : Uuid(), qv::rss::RESULT_FAILURE));
}

qv::rss::SerializationResult MakeSerializationResult(const Uuid& uuid, qv::rss::Result code) {
    qv::rss::SerializationResult result;
    result.set_result(code);
    // The second word is the low half and the first word the high half; readers must rebuild the
    // identifier in that order.
    result.set_uuid_low(uuid.GetSecondWord());
    result.set_uuid_high(uuid.GetFirstWord());
    return result;
}

std::future<qv::rss::SerializationResult> MakeReadyResult(const qv::rss::SerializationResult& result) {
    std::promise<qv::rss::SerializationResult> promise;
    promise.set_value(result);
    // The shared state outlives the local promise and already holds the value, so get() on the
    // returned future does not block.
    return promise.get_future();
}

}  // namespace qv::graphics::ResourceSharingService
