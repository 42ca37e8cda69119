// A render context: the maker of surfaces, fences, semaphores, tasks and
// adapters of one graphics API, without naming that API.
//
// Threads: a context is used by one thread at a time; an OpenGL context must
// be current on the calling thread (MakeCurrent). IsGpuSharingSupported may be
// called from any thread. Factories return an empty pointer on failure, the
// reason logged once.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include <glm/mat4x4.hpp>

#include <graphicsdriverinterface/adapter.h>
#include <graphicsdriverinterface/driverenums.h>
#include <graphicsdriverinterface/resource.h>
#include <graphicsdriverinterface/task.h>

namespace qv::graphics::DriverInterface {

class RenderDevice;

class RenderDeviceContext {
public:
    virtual ~RenderDeviceContext() = default;

    virtual RenderContextType GetType() = 0;
    // Frees the native context (when the context made it or was given it) and
    // what the context made for itself. Once only.
    virtual bool Release() = 0;
    // A new context of the same kind whose objects are shared with this one.
    virtual std::shared_ptr<RenderDeviceContext> CreateSharedContext() = 0;
    // Points to the native context handle (OpenGL: a qv::gl::GLContextHandle).
    virtual const void* GetNativeHandle() = 0;
    virtual std::shared_ptr<RenderDevice> GetRenderDevice() = 0;
    // Binds the context to the calling thread.
    virtual bool MakeCurrent() = 0;
    // Submits the work recorded so far. Where the back-end can, the submission
    // first waits for the semaphores given to CreateFenceResource for fence,
    // then signals signalSemaphores and fence. Either may be empty.
    virtual bool Flush(std::shared_ptr<FenceResource> fence,
                       const std::set<std::shared_ptr<SemaphoreResource>>& signalSemaphores) = 0;

    // A new texture of layers layers (an array texture from 2 layers on),
    // starting all zero.
    virtual std::shared_ptr<SurfaceResource> CreateSurfaceResource(int width, int height, ImageFormat format,
                                                                   int layers) = 0;
    // Wraps an existing native texture without taking it over (OpenGL:
    // nativeSurface points to a texture name). Width and height 0 mean "ask
    // the API on every query".
    virtual std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(const void* nativeSurface, int width,
                                                                             int height) = 0;
    // A surface on memory exported by another API, with the semaphore handle
    // that orders access to it.
    virtual std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(
        int width, int height, ImageFormat format, int layers, void* memoryHandle, void* semaphoreHandle,
        uint64_t size) = 0;
    virtual std::shared_ptr<Adapter> CreateAdapter(void* sharedHandle, int width, int height, ImageFormat format) = 0;

    // Keeps context as this one's share peer (replacing an earlier one).
    virtual void AddToShareGroup(std::shared_ptr<RenderDeviceContext> context) = 0;
    // Whether frames can be handed to other processes as GPU memory: no when
    // QV_REMOTE_DISABLE_GPU_SHARING starts with "1" (read on every call),
    // else whether the context supports external memory.
    virtual bool IsGpuSharingSupported() = 0;

    // A fence for the next Flush; the flushed work waits for waitSemaphores
    // where the back-end can (OpenGL fences the work issued so far).
    virtual std::shared_ptr<FenceResource> CreateFenceResource(
        const std::set<std::shared_ptr<SemaphoreResource>>& waitSemaphores) = 0;
    virtual std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() = 0;
    virtual std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() = 0;
    virtual std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() = 0;
    virtual std::shared_ptr<TextureClearTask> CreateTextureClearTask() = 0;
    // Converts a projection between the system's convention and the
    // back-end's.
    virtual glm::mat4 ConvertMatrix(const glm::mat4& matrix) = 0;
};

}  // namespace qv::graphics::DriverInterface
