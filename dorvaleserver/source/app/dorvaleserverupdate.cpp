// DorvaleServer: the per-frame update of the main loop and the shutdown.
#include <dorvaleserver/app/dorvaleserver.h>

#include <glad/gl.h>
// After glad, which provides the GL declarations.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "sparsedeviceevents.pb.h"

#include <graphicsdriverinterface/renderdevicecontext.h>
#include <logging/logger.h>
#include <resourcesharingservice/resourceviewer.h>
#include <channels/protomessagedatatemplate.h>
#include <channels/transformdispatcher.h>
#include <utils/machineload.h>
#include <utils/mathutils.h>
#include <utils/osutils.h>
#include <protoutils/protoutils.h>

#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/nodes/gizmos/pivotpoint.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalescene/renderers/bvcube.h>
#include <dorvalesensing/renderers/coplanarrenderer.h>
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>
#include <dorvaleserver/app/viewportrender.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

// How long shutting down waits for stopped loads to end before it says so;
// well inside the application's limit for a whole shutdown.
constexpr int64_t kLoadStopWaitMs = 1500;

// Element by element, so that a NaN on either side counts as a difference.
bool Differs(const glm::mat4& a, const glm::mat4& b) {
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            if (!(a[column][row] == b[column][row])) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool DorvaleServer::ApplyHeadPose(const glm::vec3& position, const glm::quat& rotation) {
    std::shared_ptr<Camera> camera = GetDeviceViewCamera();
    if (!camera) {
        return false;
    }
    // A pose with a NaN or an infinity would poison the camera's matrices;
    // the camera keeps the last good one.
    bool changed = false;
    if (IsFinite(position) && position != camera->GetWorldPosition()) {
        camera->SetWorldPosition(position);
        changed = true;
    }
    if (IsFinite(rotation) && rotation != camera->GetWorldRotation()) {
        camera->SetWorldRotation(rotation);
        changed = true;
    }
    if (changed) {
        RequestRefresh();
    }
    return changed;
}

void DorvaleServer::AnnounceSceneViewCameraTransform(DorvaleServerSparseDevice& device) {
    std::shared_ptr<SceneViewCamera> camera = GetSceneViewCamera();
    if (!camera) {
        return;
    }
    const glm::mat4 transform = camera->GetWorldTransform();
    if (!Differs(transform, m_lastSentSceneViewTransform)) {
        return;
    }
    sd::SceneViewCameraTransformChangedEvent event;
    ProtoUtils::ConvertTo(camera->GetWorldPosition(), event.mutable_position());
    ProtoUtils::ConvertTo(camera->GetWorldRotation(), event.mutable_rotation());
    device.QueueSparseDeviceEvent(event);
    m_lastSentSceneViewTransform = transform;
}

void DorvaleServer::AdvanceKeyIdleTime(int64_t deltaMs) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    m_keyIdleTimeMs += deltaMs;
    if (m_keyIdleTimeMs > kKeyIdleLimitMs) {
        m_keyIdleTimeMs = 0;
        m_pressedKeys.clear();
    }
}

bool DorvaleServer::OnUpdate() {
    if (!SparseDeviceApplication::OnUpdate()) {
        return false;
    }
    // A stop that came while the pass waited for its time (console, signal,
    // lost hub) draws no further frame: the shutdown has its deadline.
    if (IsStopRequested()) {
        return true;
    }
    const int64_t deltaMs = GetFrameDeltaMs();
    const CLIProcessor::Options& options = m_cliProcessor.GetOptions();

    if (std::shared_ptr<TransformDispatcher> head = GetHeadTransformDispatcher()) {
        ApplyHeadPose(head->GetPosition(), head->GetOrientation());
    }
    if (std::shared_ptr<SceneViewCamera> sceneCamera = GetSceneViewCamera()) {
        CameraMovementInput input;
        {
            std::lock_guard<std::mutex> lock(m_inputMutex);
            input = m_cameraMovementInput;
            // One scroll event moves the camera in one frame only.
            m_cameraMovementInput.scroll = 0.0f;
        }
        if (sceneCamera->ProcessCameraMovement(input, deltaMs)) {
            RequestRefresh();
        }
    }
    std::shared_ptr<DorvaleServerSparseDevice> device = GetDorvaleServerSparseDevice();
    if (device) {
        AnnounceSceneViewCameraTransform(*device);
    }
    if (!GetLoaderManager().IsLoading() && m_scene.Update(deltaMs)) {
        RequestRefresh();
    }
    if (options.renderViewport && m_viewportRender && m_viewportRender->GetWindow() != nullptr) {
        glfwPollEvents();
        if (glfwWindowShouldClose(m_viewportRender->GetWindow())) {
            RequestStop();
        }
    }
    if (!device) {
        // The device's configuration state is gone with it: nothing may
        // reach it through the bindings made at initialisation any more.
        ClearConfigurationStates();
        return false;
    }

    if (!options.disableGraphics) {
        if (std::shared_ptr<Camera> deviceCamera = GetDeviceViewCamera()) {
            m_graphicsContractAgeMs += deltaMs;
            // A contract that sizes the view anew, or its end, is drawn at
            // the new size (the target is rebuilt as the view is drawn) even
            // when the view is redrawn on demand only.
            const std::array<glm::vec4, 2> eyeViewports = deviceCamera->GetEyeViewports();
            bool isNew = false;
            std::shared_ptr<IData> sample =
                m_serverDeviceMule.GetLatestObserverDataFromProperty("GraphicsContractChannel", &isNew);
            auto contract =
                std::dynamic_pointer_cast<ProtoMessageDataTemplate<qv::ch::GraphicsContractChannelDataEvent>>(sample);
            if (isNew && contract) {
                if (deviceCamera->SetGraphicsContract(
                        std::shared_ptr<const qv::ch::GraphicsContractChannelDataEvent>(contract, &contract->event))) {
                    m_graphicsContractAgeMs = 0;
                    m_graphicsContractFollowed = true;
                }
            } else if (m_graphicsContractAgeMs > kGraphicsContractFallbackMs &&
                       (!m_graphicsContractFollowed ||
                        m_graphicsContractAgeMs >
                            static_cast<int64_t>(kGraphicsContractFallbackMs * MachineLoadFactor()))) {
                if (m_graphicsContractFollowed) {
                    m_graphicsContractFollowed = false;
                    LOG_INFO("No graphics contract came for %lld ms, the device view takes its own size again",
                             static_cast<long long>(m_graphicsContractAgeMs));
                }
                deviceCamera->UpdateEyeViews();
            }
            if (deviceCamera->GetEyeViewports() != eyeViewports) {
                RequestRefresh();
            }
        }
    }

    if (device->IsRedrawOnDemand() && !ConsumeRefreshRequest()) {
        return true;
    }
    RenderFrame(*device, deltaMs);
    AdvanceKeyIdleTime(deltaMs);
    if (!options.disableGraphics && m_viewportRender) {
        m_viewportRender->SwapBuffers();
    }
    return true;
}

void DorvaleServer::RenderFrame(DorvaleServerSparseDevice& device, int64_t deltaMs) {
    const CLIProcessor::Options& options = m_cliProcessor.GetOptions();
    std::shared_ptr<Camera> deviceCamera = GetDeviceViewCamera();
    std::shared_ptr<SceneViewCamera> sceneCamera = GetSceneViewCamera();
    // The frame shared last may still be read out of its textures (the reads
    // began when it was handed over, so this seldom waits).
    if (m_resourceViewer) {
        m_resourceViewer->WaitForReads();
    }

    if (options.renderViewport) {
        std::shared_ptr<Camera> active = GetActiveCamera();
        if (active && active->GetRenderTarget()) {
            m_renderFlags.SetDeviceViewPass(active == deviceCamera);
            if (m_viewportRender) {
                m_viewportRender->Render(active, &m_scene, m_renderFlags, true);
            }
        }
    }
    device.RecordFrameDeltaTime(static_cast<float>(deltaMs) / 1000.0f);
    // The simulated sensors observe the room with or without graphics: their
    // capture reads meshes and the camera's frustum only.
    if (deviceCamera && !GetLoaderManager().IsLoading()) {
        m_scene.UpdateSensing(deltaMs, deviceCamera);
    }
    if (options.disableGraphics) {
        return;
    }
    // Frames go as GPU handles while a client process can take them.
    if (m_descriptorSender->IsOpen()) {
        graphics::ResourceSharingService::FollowDescriptorPeers(*m_descriptorSender, &m_descriptorPeersSeen,
                                                                {m_sceneViewColorResource, m_deviceViewColorResource});
    }
    // A stop asked for during the frame ends it: the views would go to no
    // one, and a pass that compiles shaders in the software rasteriser can
    // take seconds that the shutdown must not wait for. A view whose target
    // is not complete (never built), or not at the size the view's
    // viewports need (a size it could not be built at), is neither drawn
    // nor shared: a frame's description says the size it has.
    if (deviceCamera && !IsStopRequested()) {
        m_renderFlags.SetDeviceViewPass(true);
        if (m_viewportRender) {
            m_viewportRender->Render(deviceCamera, &m_scene, m_renderFlags, false);
            std::shared_ptr<RenderTarget> target = deviceCamera->GetRenderTarget();
            if (target && target->IsCompleteFor(*deviceCamera)) {
                ShareFrame(*deviceCamera, qv::rss::SURFACE_TYPE_DEVICE_VIEW, target->GetResolveColorTexture(),
                           m_deviceViewColorResource, m_deviceViewChannelName, kDeviceViewDumpName);
            }
        }
    }
    if (sceneCamera && !IsStopRequested()) {
        m_renderFlags.SetDeviceViewPass(false);
        if (m_viewportRender) {
            m_viewportRender->Render(sceneCamera, &m_scene, m_renderFlags, false);
            std::shared_ptr<RenderTarget> target = sceneCamera->GetRenderTarget();
            if (target && target->IsCompleteFor(*sceneCamera)) {
                ShareFrame(*sceneCamera, qv::rss::SURFACE_TYPE_SCENE_VIEW, target->GetResolveColorTexture(),
                           m_sceneViewColorResource, m_sceneViewChannelName, kSceneViewDumpName);
            }
        }
    }
    if (m_resourceViewer) {
        m_resourceViewer->Sync();
    }
}

void DorvaleServer::ShareFrame(Camera& camera, int surfaceType, uint32_t texture,
                               const std::shared_ptr<graphics::ResourceSharingService::SharedResource>& resource,
                               const std::string& channelName, const char* fileName) {
    if (!m_resourceViewer || !resource || texture == 0 || !FollowTexture(*resource, texture)) {
        return;
    }
    if (m_cliProcessor.GetOptions().saveRenderTarget) {
        m_resourceViewer->Submit("file:" + m_cliProcessor.GetOptions().renderTargetFolder + fileName, resource);
    }
    // Both views carry the device-view camera's contract.
    std::shared_ptr<Camera> deviceCamera = GetDeviceViewCamera();
    qv::rss::ResourceContext context;
    qv::rss::ContractInfo* contract = context.mutable_contract_info();
    contract->set_contract_id(deviceCamera ? deviceCamera->GetGraphicsContractID() : 0);
    contract->set_surface_type(static_cast<qv::rss::SurfaceType>(surfaceType));
    if (surfaceType == qv::rss::SURFACE_TYPE_DEVICE_VIEW) {
        // One eye's width in stereo (the frame holds both side by side), the
        // whole width in mono.
        const float width = camera.IsStereo() ? camera.GetEyeViewports()[0].z : camera.GetViewport().z;
        contract->set_viewport_width(static_cast<int32_t>(width));
        // The depth wrapped with the colour follows its texture too: a
        // resource never names a texture its target let go.
        std::shared_ptr<RenderTarget> target = camera.GetRenderTarget();
        if (m_deviceViewDepthResource && target && FollowTexture(*m_deviceViewDepthResource, target->GetResolveDepthTexture())) {
            m_deviceViewDepthResource->SetContext(context);
        }
    }
    resource->SetContext(context);
    m_resourceViewer->Submit(channelName, resource);
}

bool DorvaleServer::FollowTexture(graphics::ResourceSharingService::SharedResource& resource, uint32_t texture) {
    // A render target made again has new textures: the resource follows.
    // Main thread, after the reads of the frame before were waited for.
    const auto& surface = resource.GetSurface();
    if (surface && reinterpret_cast<uintptr_t>(surface->Export()) == static_cast<uintptr_t>(texture)) {
        return true;
    }
    if (texture == 0) {
        return false;
    }
    const unsigned int name = texture;
    resource.SetSurface(m_renderContext->CreateSurfaceResourceFromNative(&name, 0, 0));
    return resource.GetSurface() != nullptr;
}

void DorvaleServer::ClearConfigurationStates() {
    if (!m_configurationBound) {
        return;
    }
    m_configurationBound = false;
    // The provider may have been retired by the shutdown already.
    for (const std::shared_ptr<DorvaleImageTrackingFeatureProvider>& provider :
         {GetImageTrackingFeatureProvider(), m_retiredImageTrackingFeatureProvider}) {
        if (provider) {
            provider->ClearConfigurationState();
        }
    }
    m_scene.GetLightingSettings().ClearSettings();
    m_scene.GetPivotPointSettings().ClearSettings();
    m_scene.GetInputLimits().ClearSettings();
    m_sensing->BindSettings(nullptr);
    m_scene.ClearConfigurationState();
}

void DorvaleServer::EndLoads() {
    m_scene.CloseToLoads();
    LoaderManager& loaders = GetLoaderManager();
    if (!loaders.IsLoading()) {
        // A load that just ended may still be leaving its thread.
        loaders.JoinLoadThreads();
        return;
    }
    loaders.StopLoading();
    const int64_t endWaitMs = m_loadEndWaitMs.load();
    const int64_t firstWaitMs = std::min(kLoadStopWaitMs, endWaitMs);
    if (loaders.WaitForLoads(firstWaitMs)) {
        loaders.JoinLoadThreads();
        return;
    }
    // A stopped load ends at its next step (one model, or the unzip program
    // killed); the scene must not go before it. A step can last long (the
    // import library reads a model in one call), and the shutdown is bounded
    // like the rest of it: past the bound the process ends at once, so that
    // no destructor runs into the load.
    LOG_WARNING("Shutting down while a load is still running, waiting for it to stop");
    if (loaders.WaitForLoads(endWaitMs - firstWaitMs)) {
        loaders.JoinLoadThreads();
        return;
    }
    LOG_ERROR("A load did not stop within %lld ms of the shutdown, ending the process",
              static_cast<long long>(endWaitMs));
    _exit(1);
}

bool DorvaleServer::OnShutdown() {
    if (m_displayLost.load()) {
        // Another thread found the X connection gone and shuts down without
        // graphics; it ends the process.
        for (;;) {
            pause();
        }
    }
    // Resource sharing ends while the devices run: the shared-memory link's
    // queued writes run on the server device's thread.
    if (m_resourceViewer) {
        m_resourceViewer->Shutdown();
        m_resourceViewer.reset();
    }
    m_sceneViewColorResource.reset();
    m_deviceViewColorResource.reset();
    m_deviceViewDepthResource.reset();
    m_descriptorSender->Close();
    // The context wraps the window's own context, which GLFW destroys.
    m_renderContext.reset();
    const bool result = SparseDeviceApplication::OnShutdown();
    // No window callback may reach this server any more.
    m_callbackToken.reset();
    m_sceneViewCamera.store(nullptr);
    m_deviceViewCamera.store(nullptr);
    // The devices still run and may still be asked for a load.
    EndLoads();
    if (std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = GetImageTrackingFeatureProvider()) {
        provider->ReleaseImages();
    }
    // Without a window (no graphics, or a stop during the start made none)
    // no GL context ever existed to release anything from.
    if (!m_cliProcessor.GetOptions().disableGraphics && m_viewportRender) {
        m_scene.Shutdown(true);
        m_scene.GetBoundingBoxCube().ReleaseGfx();
        m_sensing->GetObservedGeometryCacheRenderer().ReleaseGfx();
        m_sensing->GetCoPlanarRenderer().ReleaseGfx();
        m_scene.GetShaderManager().ClearGfx();
        if (m_viewportRender) {
            m_viewportRender->ClearGfx();
            // Tasks still queued are dropped with it.
            std::lock_guard lock(m_viewportMutex);
            m_viewportRender.reset();
        }
    }
    ShutdownWithoutGraphics();
    return result;
}

void DorvaleServer::ShutdownWithoutGraphics() {
    // The image targets' gizmos lose their trackers; the provider itself
    // (and its device runner) goes with the server.
    m_sensing->GetTrackerManager()->ClearImageTrackers();
    m_retiredImageTrackingFeatureProvider = m_imageTrackingFeatureProvider.exchange(nullptr);
    m_sensing->GetTrackerManager()->StopWorkQueues();
    ClearConfigurationStates();
}

void DorvaleServer::ShutdownAfterDisplayLoss() {
    m_displayLost.store(true);
    RequestStop();
    // Taken before the runners stop: a device that outlives its runner is
    // held elsewhere and would leave the hub only with its last holder.
    std::vector<std::weak_ptr<sd::SparseDevice>> devices;
    for (sd::SparseDeviceMuleBase* mule : GetDevices()) {
        devices.push_back(mule->GetSparseDevice());
    }
    // What OnShutdown does, in its order, but for the window, the resource
    // viewer (its workers draw through the lost display) and the scene's
    // graphics, which stay as they are until the process ends.
    EndLoads();
    if (std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = GetImageTrackingFeatureProvider()) {
        provider->ReleaseImages();
    }
    ShutdownWithoutGraphics();
    Shutdown();
    // The runners are joined: nothing else runs on these devices now.
    for (const std::weak_ptr<sd::SparseDevice>& weak : devices) {
        if (std::shared_ptr<sd::SparseDevice> device = weak.lock()) {
            device->Uninit();
        }
    }
    UnregisterApplication();
}

}  // namespace qv
