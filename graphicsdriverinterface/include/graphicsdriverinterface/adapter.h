// An adapter pairs a surface of the context's API with a texture of another
// API that a consumer (the encoder) reads.
#pragma once

#include <memory>

#include <graphicsdriverinterface/resource.h>

namespace qv::graphics::DriverInterface {

class Adapter {
public:
    virtual ~Adapter() = default;
    // Releases the shared surface and the objects the adapter made.
    virtual bool Release() = 0;
    // The surface the caller writes its frame into.
    virtual std::shared_ptr<SurfaceResource> GetSharedResource() = 0;
    // Waits until the other API has finished with the shared memory.
    virtual void Wait() = 0;
    // Hands the written frame over to the other API's texture.
    virtual void Sync() = 0;
};

}  // namespace qv::graphics::DriverInterface
