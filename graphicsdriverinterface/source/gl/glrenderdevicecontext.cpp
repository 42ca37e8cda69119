// GLRenderDeviceContext: the factories of surfaces, fences and tasks, and the
// flush. Binding and the native context's life are in
// glrenderdevicecontext_glx.cpp.
#include "glrenderdevicecontext.h"

#include <string>
#include <vector>

#include <glad/gl.h>

#include <logging/logger.h>

#include <glutils/glinfo.h>
#include <graphicsdriverinterface/renderdevicefactory.h>

#include "glexternalvkmemory.h"
#include "glexternalvksurfaceresource.h"
#include "glfenceresource.h"
#include "glrenderdevice.h"
#include "glsemaphoreresource.h"
#include "glsurfaceresource.h"
#include "glformats.h"
#include "gltexturecleartask.h"
#include "gltexturedownloadtask.h"
#include "gltextureuploadtask.h"
#include "../vulkan/vulkanrenderdevice.h"

namespace qv::graphics::DriverInterface {

// Makes the surfaces, fences, semaphores and texture tasks of the OpenGL back-end. Memory sharing
// goes through a Vulkan companion context that is made on first need and then kept:
// CreateSurfaceResourceFromExternalMemory has it allocate, IsExternalMemorySupported asks what it
// can do, and Flush flushes it too. A mutex guards the companion pointer, while the cached vendor
// class and test result have no lock and rely on use from one thread. Init only stores its
// arguments and must come before the calls that use the device or the native handle.
bool GLRenderDeviceContext::Init(std::shared_ptr<GLRenderDevice> device, const gl::GLContextHandle& nativeContext) {
    m_device = std::move(device);
    m_nativeContext = nativeContext;
    return true;
}

std::shared_ptr<RenderDevice> GLRenderDeviceContext::GetRenderDevice() {
    return m_device;
}

bool GLRenderDeviceContext::Flush(std::shared_ptr<FenceResource>, const std::set<std::shared_ptr<SemaphoreResource>>&) {
    glFlush();
    std::shared_ptr<RenderDeviceContext> companion;
    {
        // Copies the pointer under the lock and flushes after it, so the companion's work does not
        // run with the mutex held. GetVulkanCompanion is not used here because it would create a
        // companion just to flush it.
        std::lock_guard lock(m_companionMutex);
        companion = m_vulkanCompanion;
    }
    if (companion) {
        companion->Flush({}, {});
    }
    return true;
}

std::shared_ptr<SurfaceResource> GLRenderDeviceContext::CreateSurfaceResource(int width, int height,
                                                                              ImageFormat format, int layers) {
    auto surface = std::make_shared<GLSurfaceResource>();
    surface->Init(width, height, format, layers);
    return surface;
}

std::shared_ptr<SurfaceResource> GLRenderDeviceContext::CreateSurfaceResourceFromNative(const void* nativeSurface,
                                                                                        int width, int height) {
    if (nativeSurface == nullptr) {
        LOG_ERROR("CreateSurfaceResourceFromNative failed, no texture given");
        return {};
    }
    auto surface = std::make_shared<GLSurfaceResource>();
    surface->Wrap(*static_cast<const GLuint*>(nativeSurface), width, height);
    // A texture with storage must be one whose texels the back-end can move:
    // its size and its format have to agree, or a download overruns.
    if (surface->GetWidth() > 0) {
        ImageFormat format;
        const GLenum internalFormat = surface->GetInternalFormat();
        // Only the answer matters here: format is filled in but not used further.
        if (!GetImageFormatOfInternalFormat(internalFormat, &format)) {
            LOG_ERROR("CreateSurfaceResourceFromNative failed, texture %u has the unsupported internal format %d",
                      surface->GetTextureName(), static_cast<int>(internalFormat));
            return {};
        }
    }
    return surface;
}

std::shared_ptr<RenderDeviceContext> GLRenderDeviceContext::GetVulkanCompanion() {
    // Held through the creation too, so that two threads cannot each make a companion.
    std::lock_guard lock(m_companionMutex);
    // A failed attempt leaves the pointer empty, so the next call tries again.
    if (!m_vulkanCompanion) {
        // Empty when no Vulkan device or context can be made: the caller
        // reports no support instead of the process ending.
        if (std::shared_ptr<RenderDevice> device = CreateVulkanRenderDevice()) {
            m_vulkanCompanion = device->CreateRenderDeviceContext();
        }
        if (m_vulkanCompanion) {
            m_vulkanCompanion->MakeCurrent();
        }
    }
    return m_vulkanCompanion;
}

std::shared_ptr<SurfaceResource> GLRenderDeviceContext::CreateSurfaceResourceFromExternalMemory(
    int width, int height, ImageFormat format, int layers, void* memoryHandle, void* semaphoreHandle,
    uint64_t size) {
    // Only memory import is required at this point. Without the semaphore extension a surface can
    // still be made, but Signal on its memory returns false.
    if (!GLAD_GL_EXT_memory_object || !GLAD_GL_EXT_memory_object_fd) {
        LOG_ERROR("CreateSurfaceResourceFromExternalMemory failed, OpenGL cannot import memory");
        return {};
    }
    std::shared_ptr<RenderDeviceContext> companion;
    // Given descriptors need no allocation, so that path works without any Vulkan context.
    if (memoryHandle == nullptr) {
        companion = GetVulkanCompanion();
        if (!companion) {
            LOG_ERROR("CreateSurfaceResourceFromExternalMemory failed, no Vulkan context to allocate memory");
            return {};
        }
    }
    auto memory = std::make_shared<GLExternalVkMemory>();
    // Outside memory needs no companion; the memory only checks one is given.
    if (!memory->Init(companion ? companion : shared_from_this(), memoryHandle, semaphoreHandle, width, height,
                      format, layers, size)) {
        LOG_ERROR("Failed to initialize external memory");
        // Init may already have made the companion's surface or a GL semaphore before it failed;
        // Release frees both.
        memory->Release();
        return {};
    }
    auto surface = std::make_shared<GLExternalVkSurfaceResource>();
    if (!surface->Init(width, height, format, layers, memory)) {
        LOG_ERROR("Failed to initialize surface from external memory");
        // This releases the memory as well, since the surface takes hold of it at the start of its
        // Init.
        surface->Release();
        return {};
    }
    return surface;
}

std::shared_ptr<Adapter> GLRenderDeviceContext::CreateAdapter(void*, int, int, ImageFormat) {
    LOG_ERROR("CreateAdapter failed, external memory is not supported");
    return {};
}

std::shared_ptr<FenceResource> GLRenderDeviceContext::CreateFenceResource(
    const std::set<std::shared_ptr<SemaphoreResource>>&) {
    // The class must be known before the fence is made, since it selects the kind of wait.
    // GetAdapterInfo reads the context current on the calling thread, so this one has to be
    // current. Without a device the class stays Other and the GPU waits.
    if (m_vendorClass == AdapterVendor::Other && m_device) {
        m_vendorClass = m_device->GetAdapterInfo().vendorClass;
    }
    auto fence = std::make_shared<GLFenceResource>();
    // Intel's GPU-side wait is not to be trusted: the client waits there.
    if (!fence->Init(m_vendorClass == AdapterVendor::Intel)) {
        return {};
    }
    return fence;
}

std::shared_ptr<SemaphoreResource> GLRenderDeviceContext::CreateSemaphoreResource() {
    auto semaphore = std::make_shared<GLSemaphoreResource>();
    semaphore->Init();
    return semaphore;
}

std::shared_ptr<TextureDownloadTask> GLRenderDeviceContext::CreateTextureDownloadTask() {
    return std::make_shared<GLTextureDownloadTask>();
}

std::shared_ptr<TextureUploadTask> GLRenderDeviceContext::CreateTextureUploadTask() {
    return std::make_shared<GLTextureUploadTask>();
}

std::shared_ptr<TextureClearTask> GLRenderDeviceContext::CreateTextureClearTask() {
    return std::make_shared<GLTextureClearTask>();
}

// Tests the cheaper conditions first and makes the companion only when they hold. The environment
// switch is not looked at here; IsGpuSharingSupported checks it before it calls this.
bool GLRenderDeviceContext::IsExternalMemorySupported() {
    if (m_externalMemoryTested) {
        return m_externalMemorySupported;
    }
    // Set before the tests so that an early return is remembered too: m_externalMemorySupported
    // keeps its initial false, and later calls return that without testing again.
    m_externalMemoryTested = true;
    // OpenGL must import memory and semaphores as descriptors; without the
    // semaphores nothing orders access to the shared memory.
    if (!gl::IsExternalMemorySupported(&m_nativeContext) || !GLAD_GL_EXT_semaphore || !GLAD_GL_EXT_semaphore_fd) {
        LOG_INFO("GPU sharing is not supported: OpenGL cannot import memory and semaphores");
        return false;
    }
    const std::vector<std::string> wanted = {"VK_KHR_external_memory_capabilities",
                                             "VK_KHR_external_semaphore_capabilities"};
    // Two names are wanted, so a result with one or none ends the test before a companion is made.
    if (VulkanRenderDevice::EnumerateVkExtensions(nullptr, wanted).size() != wanted.size()) {
        LOG_INFO("GPU sharing is not supported: no Vulkan runtime with the external capabilities");
        return false;
    }
    // From here on a companion may exist even if the answer turns out to be false, and Flush then
    // flushes it as well.
    std::shared_ptr<RenderDeviceContext> companion = GetVulkanCompanion();
    // An empty companion casts to an empty pointer, as does a context not derived from
    // BaseRenderDeviceContext, and both give false below.
    auto base = std::dynamic_pointer_cast<BaseRenderDeviceContext>(companion);
    m_externalMemorySupported = base && base->IsExternalMemorySupported();
    return m_externalMemorySupported;
}

}  // namespace qv::graphics::DriverInterface
