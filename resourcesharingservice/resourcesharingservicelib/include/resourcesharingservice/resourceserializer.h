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

// A result for the identifier with the code.
qv::rss::SerializationResult MakeSerializationResult(const Uuid& uuid, qv::rss::Result code);
// A future that is ready with result.
std::future<qv::rss::SerializationResult> MakeReadyResult(const qv::rss::SerializationResult& result);

}  // namespace qv::graphics::ResourceSharingService
