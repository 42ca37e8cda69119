// GLRenderDeviceContext: the OpenGL context of the driver interface, around
// a context of the window system (its own or one it was given).
//
// Threads: used by the thread for which it is current (MakeCurrent); every GL
// call of its factories and objects acts on that thread's current context.
// CreateSharedContext gives a context for another thread. m_companionMutex
// guards m_vulkanCompanion only.
#pragma once

#include <memory>
#include <mutex>

#include <glutils/glplatformutils.h>

#include <graphicsdriverinterface/baserenderdevicecontext.h>

namespace qv::graphics::DriverInterface {

class GLRenderDevice;

class GLRenderDeviceContext : public BaseRenderDeviceContext,
                              public std::enable_shared_from_this<GLRenderDeviceContext> {
public:
    // Keeps device and a copy of the native handle; always succeeds.
    bool Init(std::shared_ptr<GLRenderDevice> device, const gl::GLContextHandle& nativeContext);

    RenderContextType GetType() override { return RenderContextType::GL; }
    // Unbinds the calling thread's context and destroys the native context.
    // The hidden window's own context stays GLFW's: it is only unbound. A
    // second call does nothing. Never release a context around a window's own
    // context while the window uses it.
    bool Release() override;
    // Made on this context's binding, sharing objects with it, same device.
    // Needs this context current on the calling thread (the new context takes
    // its version). Returned also when the window system refused (logged);
    // its MakeCurrent then fails.
    std::shared_ptr<RenderDeviceContext> CreateSharedContext() override;
    const void* GetNativeHandle() override { return &m_nativeContext; }
    std::shared_ptr<RenderDevice> GetRenderDevice() override;
    bool MakeCurrent() override;
    // glFlush; the arguments matter to back-ends that submit explicitly.
    bool Flush(std::shared_ptr<FenceResource> fence,
               const std::set<std::shared_ptr<SemaphoreResource>>& signalSemaphores) override;

    // Returned also when the texture could not be made (logged; texture 0).
    std::shared_ptr<SurfaceResource> CreateSurfaceResource(int width, int height, ImageFormat format,
                                                           int layers) override;
    // nativeSurface points to a GLuint texture name (a GL_TEXTURE_2D). Empty
    // (logged) for a null pointer or a texture whose internal format the
    // back-end cannot move to and from the host.
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(const void* nativeSurface, int width,
                                                                     int height) override;
    // A texture on memory shared with Vulkan: the given descriptors, or
    // (memoryHandle null) memory the Vulkan companion allocates. Empty
    // (logged) when OpenGL cannot import memory or no companion can be made.
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(int width, int height,
                                                                             ImageFormat format, int layers,
                                                                             void* memoryHandle,
                                                                             void* semaphoreHandle,
                                                                             uint64_t size) override;
    // Direct3D textures do not exist here: empty (logged).
    std::shared_ptr<Adapter> CreateAdapter(void* sharedHandle, int width, int height, ImageFormat format) override;

    // Client-side waits on Intel, GPU-side elsewhere. waitSemaphores unused.
    std::shared_ptr<FenceResource> CreateFenceResource(
        const std::set<std::shared_ptr<SemaphoreResource>>& waitSemaphores) override;
    std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() override;
    std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() override;
    std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() override;
    // Reads the current context's version to choose how it clears.
    std::shared_ptr<TextureClearTask> CreateTextureClearTask() override;
    glm::mat4 ConvertMatrix(const glm::mat4& matrix) override { return matrix; }

    // Tested once, on this context (current on the calling thread): OpenGL
    // imports memory and semaphores as descriptors, the Vulkan runtime has
    // the external capabilities and the companion supports them too.
    bool IsExternalMemorySupported() override;

    // The Vulkan context that allocates shared memory, made on first need
    // under m_companionMutex; empty when none can be made.
    std::shared_ptr<RenderDeviceContext> GetVulkanCompanion();

private:
    std::shared_ptr<GLRenderDevice> m_device;
    gl::GLContextHandle m_nativeContext;
    // Made on first need of memory shared with other APIs; guarded by
    // m_companionMutex.
    std::shared_ptr<RenderDeviceContext> m_vulkanCompanion;
    std::mutex m_companionMutex;
    bool m_externalMemoryTested = false;
    bool m_externalMemorySupported = false;
    // Read from the adapter on first need; Other is read again next time.
    AdapterVendor m_vendorClass = AdapterVendor::Other;
};

}  // namespace qv::graphics::DriverInterface
