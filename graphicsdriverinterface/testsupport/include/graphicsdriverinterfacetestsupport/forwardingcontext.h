// A render context for tests that passes every call to another context (or
// answers empty without one) and can claim another type, refuse to make
// download tasks or make ones that download whole surfaces only.
#pragma once

#include <memory>
#include <optional>
#include <set>

#include <graphicsdriverinterface/renderdevicecontext.h>

namespace qv::graphics::DriverInterface::test {

// Stands between code under test and a real render context, handing each call on and changing just
// the answers a test has asked to change. The public fields are read on each call, so a test can
// switch them at any time, but a download task already handed out keeps its behaviour. Without an
// inner context, objects come back null, most actions report success and GPU sharing is denied, so
// code can run with no device at all. The fields have no lock: set them while no other thread is
// calling.
class ForwardingContext : public RenderDeviceContext {
public:
    explicit ForwardingContext(std::shared_ptr<RenderDeviceContext> inner) : m_inner(std::move(inner)) {}

    // What GetType answers instead of the inner context's type.
    std::optional<RenderContextType> type;
    // CreateTextureDownloadTask answers empty.
    bool refuseDownloadTasks = false;
    // The download tasks made download whole surfaces only, as a device that
    // cannot download rows.
    bool wholeDownloadsOnly = false;

    // The test's choice wins, then the inner context's type, then GL when there is neither. The
    // native handle and the device still come from the inner context, so a claimed type need not
    // match them.
    RenderContextType GetType() override {
        return type ? *type : (m_inner ? m_inner->GetType() : RenderContextType::GL);
    }
    // Releases the inner context itself, which other holders of that pointer will notice. Without
    // one there is nothing to release, and that counts as success.
    bool Release() override { return m_inner ? m_inner->Release() : true; }
    // The result is the inner context's own and is not wrapped, so type, refuseDownloadTasks and
    // wholeDownloadsOnly have no effect on it.
    std::shared_ptr<RenderDeviceContext> CreateSharedContext() override {
        return m_inner ? m_inner->CreateSharedContext() : nullptr;
    }
    const void* GetNativeHandle() override { return m_inner ? m_inner->GetNativeHandle() : nullptr; }
    std::shared_ptr<RenderDevice> GetRenderDevice() override {
        return m_inner ? m_inner->GetRenderDevice() : nullptr;
    }
    bool MakeCurrent() override { return m_inner ? m_inner->MakeCurrent() : true; }
    bool Flush(std::shared_ptr<FenceResource> fence,
               const std::set<std::shared_ptr<SemaphoreResource>>& signalSemaphores) override {
        // Without an inner context the fence is dropped and nothing is submitted, though the
        // answer is true.
        return m_inner ? m_inner->Flush(std::move(fence), signalSemaphores) : true;
    }
    std::shared_ptr<SurfaceResource> CreateSurfaceResource(int width, int height, ImageFormat format,
                                                           int layers) override {
        return m_inner ? m_inner->CreateSurfaceResource(width, height, format, layers) : nullptr;
    }
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(const void* nativeSurface, int width,
                                                                     int height) override {
        return m_inner ? m_inner->CreateSurfaceResourceFromNative(nativeSurface, width, height) : nullptr;
    }
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(int width, int height,
                                                                             ImageFormat format, int layers,
                                                                             void* memoryHandle,
                                                                             void* semaphoreHandle,
                                                                             uint64_t size) override {
        return m_inner ? m_inner->CreateSurfaceResourceFromExternalMemory(width, height, format, layers,
                                                                          memoryHandle, semaphoreHandle, size)
                       : nullptr;
    }
    std::shared_ptr<Adapter> CreateAdapter(void* sharedHandle, int width, int height, ImageFormat format) override {
        return m_inner ? m_inner->CreateAdapter(sharedHandle, width, height, format) : nullptr;
    }
    // The context is passed on as it is: a ForwardingContext given here reaches the inner context
    // still wrapped.
    void AddToShareGroup(std::shared_ptr<RenderDeviceContext> context) override {
        if (m_inner) {
            m_inner->AddToShareGroup(std::move(context));
        }
    }
    bool IsGpuSharingSupported() override { return m_inner ? m_inner->IsGpuSharingSupported() : false; }
    std::shared_ptr<FenceResource> CreateFenceResource(
        const std::set<std::shared_ptr<SemaphoreResource>>& waitSemaphores) override {
        return m_inner ? m_inner->CreateFenceResource(waitSemaphores) : nullptr;
    }
    std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() override {
        return m_inner ? m_inner->CreateSemaphoreResource() : nullptr;
    }
    // Refusal comes first: with refuseDownloadTasks set, the inner context is not asked and
    // wholeDownloadsOnly has nothing to wrap.
    std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() override {
        std::shared_ptr<TextureDownloadTask> task =
            m_inner && !refuseDownloadTasks ? m_inner->CreateTextureDownloadTask() : nullptr;
        // The test for null matters because WholeDownloads calls its task without checking it.
        // Moving task is fine here, as the conditional evaluates one branch alone.
        return task && wholeDownloadsOnly ? std::make_shared<WholeDownloads>(std::move(task)) : task;
    }
    std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() override {
        return m_inner ? m_inner->CreateTextureUploadTask() : nullptr;
    }
    std::shared_ptr<TextureClearTask> CreateTextureClearTask() override {
        return m_inner ? m_inner->CreateTextureClearTask() : nullptr;
    }
    // Without an inner context the matrix comes back unchanged, as if no convention had to be
    // converted.
    glm::mat4 ConvertMatrix(const glm::mat4& matrix) override {
        return m_inner ? m_inner->ConvertMatrix(matrix) : matrix;
    }

private:
    // A download task without DownloadRows (the default, which refuses).
    class WholeDownloads : public TextureDownloadTask {
    public:
        // The task must not be null; CreateTextureDownloadTask makes sure of it.
        explicit WholeDownloads(std::shared_ptr<TextureDownloadTask> inner) : m_task(std::move(inner)) {}
        bool Release() override { return m_task->Release(); }
        // Whole-surface downloads go through unchanged. A row download ends in the base class and
        // never reaches m_task, even if that task could do it.
        bool Download(std::shared_ptr<SurfaceResource> surface, void* destination, ImageFormat format) override {
            return m_task->Download(std::move(surface), destination, format);
        }

    private:
        std::shared_ptr<TextureDownloadTask> m_task;
    };

    // May be null, which is why each forwarding method tests it. The shared pointer keeps the
    // inner context object alive as long as this wrapper.
    std::shared_ptr<RenderDeviceContext> m_inner;
};

}  // namespace qv::graphics::DriverInterface::test
