// DorvaleServer: initialisation: configuration bindings, the viewport window,
// graphics, cameras, default gizmos, the start-up room and session, and the
// console thread's request client.
#include <dorvaleserver/app/dorvaleserver.h>

#include <unistd.h>

#include <atomic>

#include <glutils/glplatformutils.h>
#include <graphicsdriverinterface/renderdevicefactory.h>
#include <resourcesharingservice/resourceviewerfactory.h>
#include <logging/logger.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/zmqmessagemanager.h>
#include <sparsedevice/sparsedeviceeventsender.h>
#include <utils/messageaddress.h>
#include <utils/osutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/camera/viewmemorybudget.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmos/compassgizmo.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalescene/nodes/gizmos/pivotpoint.h>
#include <dorvalescene/nodes/gizmos/viewgridgizmo.h>
#include <dorvalescene/nodes/splashmodelnode.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalescene/nodeutils/lightutils.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalescene/renderers/bvcube.h>
#include <dorvalesensing/renderers/coplanarrenderer.h>
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>
#include <dorvaleserver/app/viewportrender.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

namespace {

// The server whose window is on the X server, for the handler of a broken
// connection. Set on the main thread once the window exists, cleared by the
// server's destructor. Process-wide as what it serves: GLFW keeps one
// connection for every window of the process, and the X library's handler of
// its loss is one for the process and is told of no window.
std::atomic<DorvaleServer*> g_windowServer{nullptr};

}  // namespace

void DorvaleServer::ForgetWindowServer(DorvaleServer* server) {
    DorvaleServer* expected = server;
    g_windowServer.compare_exchange_strong(expected, nullptr);
}

int DorvaleServer::EndAfterDisplayLoss() {
    LOG_ERROR("Lost the connection to the X server, shutting down");
    if (DorvaleServer* server = g_windowServer.load()) {
        server->ShutdownAfterDisplayLoss();
    }
    // The exit code of a run in which every device started.
    return 1;
}

bool DorvaleServer::OnInitialization() {
    if (!SparseDeviceApplication::OnInitialization()) {
        return false;
    }
    std::shared_ptr<DorvaleServerSparseDevice> device = GetDorvaleServerSparseDevice();
    if (!device) {
        LOG_ERROR("No dorvale server sparse device to initialize");
        return false;
    }
    // Scene events (a room's completion among them) reach clients with or
    // without graphics; the default room's load starts once the devices'
    // post-initialisation is requested, after this.
    if (!m_scene.InitEventSender(std::make_shared<sd::SparseDeviceEventSender>(device))) {
        LOG_ERROR("Failed to initialize scene event sender");
    }
    cfg::ConfigurationState* state = &device->GetConfigurationState();
    m_scene.SetConfigurationState(state);
    m_scene.GetLightingSettings().InitSettings(state);
    m_scene.GetPivotPointSettings().InitSettings(state);
    m_scene.GetInputLimits().InitSettings(state);
    m_sensing->BindSettings(state);
    if (std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = GetImageTrackingFeatureProvider()) {
        provider->SetConfigurationState(state);
    }
    m_configurationBound = true;

    m_sensing->GetTrackerManager()->StartWorkQueues();
    // A stop during the start (a Ctrl-C) makes no window: its graphics take
    // seconds on a software renderer, and the shutdown follows at once.
    if (IsStopRequested()) {
        return true;
    }
    return InitViewport();
}

bool DorvaleServer::InitViewport() {
    if (m_cliProcessor.GetOptions().disableGraphics) {
        // Nothing is drawn, but the head, eye and hand gizmos place the
        // devices at their start pose and feed the eyes back: the sensors
        // work without graphics.
        for (KindGizmoPlace place :
             {KindGizmoPlace::BeforeCameraGizmos, KindGizmoPlace::BeforeViewGrid, KindGizmoPlace::Last}) {
            InitKindGizmos(place);
        }
        // The loaders build rooms without graphics too; the sensors observe
        // them.
        LoadCommandLineRoomAndSession();
        return true;
    }
    if (m_viewportRender) {
        LOG_ERROR("Viewport renderer is already initialized");
        return false;
    }
    LOG_VERBOSE("Initializing viewport renderer");
    {
        std::lock_guard lock(m_viewportMutex);
        m_viewportRender = std::make_unique<ViewportRender>();
    }
    m_viewportRender->GetPostInitList().AddCommand([this] { OnViewportPostInitialization(); });
    if (!m_viewportRender->Init("Dorvale", m_cliProcessor.GetOptions().renderViewport)) {
        LOG_ERROR("Failed to initialize viewport renderer");
        return false;
    }
    g_windowServer = this;
    gl::SetDisplayLostHandler(&EndAfterDisplayLoss);

    // The handler lists are the window's; each handler checks that the
    // server still takes input (it stops before the window goes).
    std::weak_ptr<bool> alive = m_callbackToken;
    m_viewportRender->AddKeyCallback([this, alive](GLFWwindow* window, int key, int scanCode, int action, int mods) {
        if (!alive.expired()) {
            KeyCallback(window, key, scanCode, action, mods);
        }
    });
    m_viewportRender->AddCursorPositionCallback([this, alive](GLFWwindow* window, double x, double y, int mods) {
        if (!alive.expired()) {
            CursorPositionCallback(window, x, y, mods);
        }
    });
    m_viewportRender->AddMouseButtonCallback([this, alive](GLFWwindow* window, int button, int action, int mods) {
        if (!alive.expired()) {
            MouseButtonCallback(window, button, action, mods);
        }
    });
    m_viewportRender->AddScrollCallback([this, alive](GLFWwindow* window, double xOffset, double yOffset) {
        if (!alive.expired()) {
            ScrollCallback(window, xOffset, yOffset);
        }
    });
    m_viewportRender->AddWindowPositionCallback([this, alive](GLFWwindow* window, int x, int y, GLFWmonitor* monitor) {
        if (!alive.expired()) {
            WindowMoveCallback(window, x, y, monitor);
        }
    });
    m_viewportRender->AddWindowSizeCallback([this, alive](GLFWwindow* window, int width, int height) {
        if (!alive.expired()) {
            WindowSizeCallback(window, width, height);
        }
    });
    m_viewportRender->AddWindowFocusCallback([this, alive](GLFWwindow* window, int focused) {
        if (!alive.expired()) {
            WindowFocusCallback(window, focused);
        }
    });
    return true;
}

void DorvaleServer::OnViewportPostInitialization() {
    // A stop requested meanwhile skips what is left (the shutdown releases
    // what was made): shaders, models and rooms take seconds to make.
    if (IsStopRequested()) {
        return;
    }
    InitGfx();
    if (IsStopRequested()) {
        return;
    }
    InitCameras();
    InitDefaultGizmos();
    if (IsStopRequested()) {
        return;
    }

    LoadCommandLineRoomAndSession();
    if (m_viewportRender) {
        if (std::shared_ptr<Camera> camera = GetActiveCamera()) {
            m_viewportRender->SetWindowSize(camera->GetWidth(), camera->GetHeight());
        }
    }
}

void DorvaleServer::LoadCommandLineRoomAndSession() {
    // Both load at once, each on a thread of its own (the default room of
    // the server device's settings joins them once the devices run); the
    // loaders keep concurrent loads of one archive apart.
    const CLIProcessor::Options& options = m_cliProcessor.GetOptions();
    LoaderManager& loaders = GetLoaderManager();
    if (options.loadRoom && !loaders.GetRoomLoader().LoadRoom(options.roomPath, this, Uuid(), true, false)) {
        LOG_ERROR("Failed to load default room %s", options.roomPath.c_str());
    }
    if (options.loadSession &&
        !loaders.GetSessionLoader().LoadSession(options.sessionPath, this, true, false, Uuid(), -1, true)) {
        LOG_ERROR("Failed to load default session %s", options.sessionPath.c_str());
    }
}

void DorvaleServer::InitGfx() {
    if (!m_scene.GetShaderManager().InitShaders()) {
        LOG_ERROR("Failed to initialize shaders");
        return;
    }
    if (!m_scene.GetBoundingBoxCube().InitGfx()) {
        LOG_ERROR("Failed to initialize Gfx for BVCube");
        return;
    }
    if (!m_scene.InitGfx()) {
        LOG_ERROR("Failed to initialize Gfx for scene");
        return;
    }
    // Frames reach clients through the viewer; without it the server runs
    // on and shares nothing.
    std::shared_ptr<graphics::DriverInterface::RenderDevice> renderDevice =
        graphics::DriverInterface::CreateGLRenderDevice();
    if (!renderDevice) {
        LOG_ERROR("Failed to create render device");
        return;
    }
    m_renderContext = renderDevice->CreateRenderDeviceContext(nullptr);
    if (!m_renderContext) {
        LOG_ERROR("Failed to create render device context");
        return;
    }
    // GPU frames reach a client process as descriptors passed over the
    // sender's socket; without GPU sharing every client gets the download,
    // as do the files of saved render targets, which need the pixels.
    const bool passDescriptors = m_renderContext->IsGpuSharingSupported() &&
                                 !m_cliProcessor.GetOptions().saveRenderTarget && OpenDescriptorSender();
    m_resourceViewer = graphics::ResourceSharingService::CreateResourceViewer(
        m_serverDeviceMule, m_renderContext, graphics::ResourceSharingService::ExecutionMode::Deferred,
        passDescriptors ? m_descriptorSender : nullptr);
    if (!m_resourceViewer) {
        LOG_ERROR("Failed to create resource viewer");
    }
}

bool DorvaleServer::OpenDescriptorSender() {
    // Abstract socket names are per network namespace: the process id and a
    // count of the servers of this process make it this instance's.
    static std::atomic<uint32_t> instances{0};
    const std::string name =
        "dorvale-gpu." + std::to_string(getpid()) + "." + std::to_string(instances.fetch_add(1));
    if (!m_descriptorSender->Open(name)) {
        LOG_ERROR("Failed to open the GPU descriptor socket, clients get frames by download");
        return false;
    }
    LOG_INFO("GPU frame descriptors are passed on %s", name.c_str());
    return true;
}

std::shared_ptr<graphics::ResourceSharingService::SharedResource> DorvaleServer::MakeSharedResource(
    uint32_t texture) {
    if (!m_resourceViewer || !m_renderContext || texture == 0) {
        return {};
    }
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_GPU);
    const unsigned int name = texture;
    std::shared_ptr<graphics::DriverInterface::SurfaceResource> surface =
        m_renderContext->CreateSurfaceResourceFromNative(&name, 0, 0);
    if (!surface) {
        return {};
    }
    return m_resourceViewer->AddResource(surface, &config, nullptr);
}

void DorvaleServer::InitCameras() {
    std::shared_ptr<DorvaleServerSparseDevice> device = GetDorvaleServerSparseDevice();
    std::shared_ptr<SceneViewCamera> sceneCamera = GetSceneViewCamera();
    std::shared_ptr<MeshingCamera> deviceCamera = GetMeshingCamera();
    if (!device || !sceneCamera || !deviceCamera) {
        return;
    }
    sceneCamera->RegisterSettings();
    deviceCamera->RegisterSettings();
    sceneCamera->Reset();
    // Both views' targets, and what frame sharing copies of them, within
    // "MaxViewMemoryBytes"; the shown window's buffers follow a view's size.
    m_viewMemory->SetWindowShown(m_cliProcessor.GetOptions().renderViewport);
    deviceCamera->SetViewMemoryBudget(m_viewMemory);
    sceneCamera->SetViewMemoryBudget(m_viewMemory);
    deviceCamera->InitRenderTarget();
    sceneCamera->InitRenderTarget();

    if (std::shared_ptr<RenderTarget> target = sceneCamera->GetRenderTarget()) {
        m_sceneViewColorResource = MakeSharedResource(target->GetResolveColorTexture());
        m_sceneViewChannelName = "hvx:" + device->GetSceneViewChannelName();
    } else {
        LOG_ERROR("Failed to get scene view render target");
    }
    if (std::shared_ptr<RenderTarget> target = deviceCamera->GetRenderTarget()) {
        m_deviceViewColorResource = MakeSharedResource(target->GetResolveColorTexture());
        // Wrapped with the colour so that it carries the same context; it is
        // not sent.
        m_deviceViewDepthResource = MakeSharedResource(target->GetResolveDepthTexture());
        m_deviceViewChannelName = "hvx:" + device->GetDeviceViewChannelName();
    } else {
        LOG_ERROR("Failed to get device view render target");
    }
}

void DorvaleServer::InitDefaultGizmos() {
    std::shared_ptr<SelectionManager> selection = m_sensing->GetSelectionManager();
    if (!selection || !selection->InitManipulationGizmos()) {
        LOG_ERROR("Failed to initialize scene selection manipulation gizmos");
    }
    // The rest loads models too; after a stop nobody sees them.
    if (IsStopRequested()) {
        return;
    }

    // The splash model shows while no room is loaded.
    std::shared_ptr<DorvaleServerSparseDevice> device = GetDorvaleServerSparseDevice();
    std::string splashModel;
    if (device) {
        cfg::ConfigurationSetting setting;
        if (device->GetConfigurationState().CopySetting("SplashModel", setting) &&
            setting.value().value_case() == cfg::Variant::kStringValue) {
            splashModel = setting.value().string_value();
        }
    }
    Uuid splashId;
    if (!GetLoaderManager().GetNodeLoader().LoadSplashModelNode(&m_scene, GetDataPath() + splashModel,
                                                                        splashId)) {
        LOG_ERROR("Failed to load splash model");
    } else if (std::shared_ptr<SceneGraph> splashGraph = m_scene.GetSplashSceneGraph()) {
        if (auto splash = std::dynamic_pointer_cast<SplashModelNode>(splashGraph->GetNode(splashId).lock())) {
            splash->RegisterSettings();
        }
    }
    LightUtils::CreateDefaultLights(m_scene.GetSplashSceneGraph());

    InitKindGizmos(KindGizmoPlace::BeforeCameraGizmos);

    std::shared_ptr<SceneViewCamera> sceneCamera = GetSceneViewCamera();
    std::shared_ptr<MeshingCamera> deviceCamera = GetMeshingCamera();
    if (sceneCamera && deviceCamera) {
        if (!m_scene.AddGizmo(sceneCamera->GetFrustum())) {
            LOG_ERROR("Failed to add scene view frustum gizmo to scene");
        }
        if (!m_scene.AddGizmo(deviceCamera->GetFrustum())) {
            LOG_ERROR("Failed to add device view frustum gizmo to scene");
        }
        if (!m_scene.AddGizmo(deviceCamera->GetMeshingFrustum())) {
            LOG_ERROR("Failed to add device meshing frustum gizmo to scene");
        }
        if (!m_scene.AddGizmo(sceneCamera->GetPivotPoint())) {
            LOG_ERROR("Failed to add scene view pivot point gizmo to scene");
        }
        if (!m_scene.AddGizmo(deviceCamera->GetPivotPoint())) {
            LOG_ERROR("Failed to add device view pivot point gizmo to scene");
        }
    }

    auto compass = std::make_shared<CompassGizmo>(&m_scene, Uuid());
    // Added also when it did not initialise: it then never draws.
    if (!compass->InitGizmo(sceneCamera)) {
        LOG_ERROR("Failed to initialize compass gizmo");
    }
    if (!m_scene.AddGizmo(compass)) {
        LOG_ERROR("Failed to add compass gizmo to scene");
    }

    InitKindGizmos(KindGizmoPlace::BeforeViewGrid);

    auto viewGrid = std::make_shared<ViewGridGizmo>(&m_scene, Uuid());
    if (!viewGrid->InitGizmo()) {
        LOG_ERROR("Failed to initialize view grid gizmo");
    }
    if (!m_scene.AddGizmo(viewGrid)) {
        LOG_ERROR("Failed to add view grid gizmo to scene");
    }
    InitKindGizmos(KindGizmoPlace::Last);
}

bool DorvaleServer::OnInputThreadStart() {
    ZMQMessageManager& manager = ZMQMessageManager::Instance();
    const MessageAddress hubAddress = manager.GetServerAddress();
    AMessageContext* context = manager.GetMessageContext(hubAddress);
    std::shared_ptr<DorvaleServerSparseDevice> device = GetDorvaleServerSparseDevice();
    if (!device) {
        LOG_ERROR("DorvaleServerSparseDevice is null, cannot retrieve application configuration settings");
        return false;
    }
    const MessageAddress pipeAddress(hubAddress.kind, hubAddress.address, "sparseDevice." + device->GetInfo().name);
    m_consoleRequestClient =
        context != nullptr ? context->GetPipeProvider()->GetRequestReplyClient(pipeAddress, "") : nullptr;
    if (m_consoleRequestClient == nullptr) {
        LOG_ERROR("Failed to GetRequestReplyClient for internal DorvaleServerSparseDevice");
        return false;
    }
    return true;
}

}  // namespace qv
