// GPU resources of a render context: surfaces, fences, semaphores and memory
// shared between APIs. Made by the factories of RenderDeviceContext.
//
// Every operation runs on a thread for which a context of the resource's
// share group is current (OpenGL) or that owns the context (Vulkan). GPU
// objects are freed by Release(), which the last user calls before dropping
// its reference; destructors of the OpenGL classes free nothing.
#pragma once

#include <cstdint>
#include <memory>

#include <graphicsdriverinterface/driverenums.h>

namespace qv::graphics::DriverInterface {

class ExternalMemory;

class Resource {
public:
    virtual ~Resource() = default;
    // The object's handle in its API as the calling context sees it (a GL
    // texture name or sync object; null for a GL semaphore).
    virtual void* Export() = 0;
};

class FenceResource : public Resource {
public:
    virtual bool Release() = 0;
    // Blocks the calling thread, or makes the GPU wait, until the fenced work
    // is complete. Waiting on a signalled fence returns at once.
    virtual bool Wait() = 0;
};

class SemaphoreResource : public Resource {
public:
    virtual bool Release() = 0;
};

class SurfaceResource : public Resource {
public:
    virtual bool Release() = 0;
    // Copies a box of texels from source (of the same back-end) into this
    // surface; z values are layers.
    virtual bool CopyFrom(std::shared_ptr<SurfaceResource> source, int srcX, int srcY, int srcZ, int dstX, int dstY,
                          int dstZ, int width, int height, int depth) = 0;
    virtual int GetWidth() = 0;
    virtual int GetHeight() = 0;
    virtual int GetLayers() = 0;
    // Bytes of the whole surface (all layers) in the layout of GetFormat():
    // what a download in that format writes. 0 when unknown.
    virtual int64_t GetSize() = 0;
    virtual ImageFormat GetFormat() = 0;
    // The API's own format code (GL internal format, Vulkan format).
    virtual int GetNativeFormat() = 0;
    // The memory shared with another API behind the surface; empty for none.
    virtual std::shared_ptr<ExternalMemory> GetExternalMemory() = 0;
};

// Memory shared between two APIs with the semaphore that orders access to it.
class ExternalMemory {
public:
    virtual ~ExternalMemory() = default;
    virtual bool Release() = 0;
    virtual void* GetHandle() = 0;
    virtual void* GetSemaphoreHandle() = 0;
    // Signals the semaphore after this API's work.
    virtual bool Signal() = 0;
    // Makes this API wait for the semaphore.
    virtual bool WaitSemaphore() = 0;
    virtual uint64_t GetSize() = 0;
};

}  // namespace qv::graphics::DriverInterface
