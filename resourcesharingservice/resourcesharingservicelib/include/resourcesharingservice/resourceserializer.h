// ResourceSerializer: turns a shared resource into a wire item and back; and
// the conversions between the wire's and the driver's surface formats.
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "resourcesharingservice.pb.h"

#include <graphicsdriverinterface/driverenums.h>
#include <graphicsdriverinterface/renderdevicecontext.h>
#include <resourcesharingservice/sharedresource.h>

namespace qv::graphics::ResourceSharingService {

// The transport keeps one serializer per resource identifier and calls it
// from its own thread; a serializer may do the work on a thread of its own.
// Every result carries the resource's identifier and a code: success,
// failure of this step, or (500 and above) a failure for good.
class ResourceSerializer {
public:
    virtual ~ResourceSerializer() = default;
    // Prepares the serializer on context and keeps a copy of description.
    virtual bool Init(const qv::rss::ResourceSerializer& description,
                      std::shared_ptr<DriverInterface::RenderDeviceContext> context) = 0;
    // Releases what Init and the work made; before destruction.
    virtual bool Uninit() = 0;
    virtual qv::rss::ResourceSerializerType GetType() const = 0;
    // The description kept by Init.
    virtual const qv::rss::ResourceSerializer& GetInfo() const = 0;
    // Fills the item's message and payload (*data, *size) from resource. The
    // pointers stay the caller's and must live until the future is ready.
    virtual std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                                     qv::rss::SharedResource* message,
                                                                     const void** data, uint64_t* size) = 0;
    // When a prepared payload is read from its surface.
    enum class PrepareStart {
        // Only when it is written (straight into its destination: one pass
        // over the payload) or kept: for frames the link takes as they come.
        kWhenWritten,
        // At once, into the serializer's own memory, while the link is busy
        // with the frame before; the write then copies it, a second pass,
        // but holds the destination for that copy only: for frames drawn
        // faster than the link takes them.
        kAtOnce,
    };
    // For a link that has the payload written where it goes (a channel's
    // shared memory), on the caller's thread: fills *message as
    // AsyncSerialize would and returns the payload's size in bytes; the
    // payload is what resource's surface shows (once its fence is passed)
    // until KeepSerializeInto. 0 when this serializer cannot (the default):
    // the caller uses AsyncSerialize.
    virtual uint64_t PrepareSerializeInto(const std::shared_ptr<SharedResource>& resource,
                                          qv::rss::SharedResource* message, PrepareStart start) {
        (void)resource;
        (void)message;
        (void)start;
        return 0;
    }
    // On the caller's thread, after PrepareSerializeInto and before any
    // AsyncSerializeInto of it: takes what the surface shows now into a copy
    // of the serializer's own (a copy on the GPU ordered before anything
    // drawn into the surface later, or a download already under way, which
    // it waits for), so the caller may draw again once it returns. False
    // (logged) when it could not: the write then fails.
    virtual bool KeepSerializeInto(const std::shared_ptr<SharedResource>& resource) {
        (void)resource;
        return false;
    }
    // On the caller's thread, for a prepared payload that will not be
    // written (its frame was given up): returns once the serializer reads
    // the surface no more, so the caller may draw into it and release its
    // fence. Nothing by default.
    virtual void ReleaseSerializeInto(const std::shared_ptr<SharedResource>& resource) { (void)resource; }
    // Any thread, once per PrepareSerializeInto that gave a size, never
    // beside KeepSerializeInto: writes the payload into destination (capacity
    // bytes), which must live until the future is ready. RESULT_FAILURE when
    // it does not fit or nothing was prepared (the default).
    virtual std::future<qv::rss::SerializationResult> AsyncSerializeInto(std::shared_ptr<SharedResource> resource,
                                                                         void* destination, uint64_t capacity);
    // Brings resource's surface up to date from one item; data (size bytes)
    // must live until the future is ready.
    virtual std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& message,
                                                                       std::shared_ptr<SharedResource> resource,
                                                                       const void* data, uint64_t size) = 0;
};

// The driver format of a wire format; false for none.
bool GetFormatFromPb(int wireFormat, DriverInterface::ImageFormat* format);
// The wire format of a driver format; false (logged "Unsupported format %d")
// for RG8, the planar formats and invalid values.
bool GetFormatPb(DriverInterface::ImageFormat format, qv::rss::SurfaceResourceFormat* wireFormat);

// Copies every layer of from into to at the origin (same size and format).
void CopySurfaceLayers(DriverInterface::SurfaceResource& to,
                       const std::shared_ptr<DriverInterface::SurfaceResource>& from);

// A result for the identifier with the code.
qv::rss::SerializationResult MakeSerializationResult(const Uuid& uuid, qv::rss::Result code);
// A future that is ready with result.
std::future<qv::rss::SerializationResult> MakeReadyResult(const qv::rss::SerializationResult& result);

}  // namespace qv::graphics::ResourceSharingService
