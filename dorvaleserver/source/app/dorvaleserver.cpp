// DorvaleServer: construction, command line, device start, console hand-off
// and the small operations on cameras and the view grid.
#include <dorvaleserver/app/dorvaleserver.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <logging/logger.h>
#include <utils/osutils.h>

#include <resourcesharingservice/descriptorpassing.h>

#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/camera/viewmemorybudget.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/nodes/gizmos/viewgridgizmo.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvaleserver/app/viewportrender.h>
#include <dorvaleserver/console/consoleregistry.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/sessionexporter.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

constexpr const char* kDefaultManifestName = "DorvaleServerMultiDeviceManifest.json";
constexpr const char* kHeartbeatTimeoutVariable = "QV_HVX_HEARTBEAT_TIMEOUT_MS";

// Why the folder cannot be made, in the user's terms: a file (or another
// thing that is not a folder) where it or one of its parents should be is
// named as such, rather than as the system's "File exists".
std::string DescribeUnmadeFolder(const std::string& folder, const std::error_code& error) {
    std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
    if (!path.has_filename() && path.has_parent_path()) {
        path = path.parent_path();
    }
    for (std::filesystem::path part = path; !part.empty(); part = part.parent_path()) {
        std::error_code statusError;
        const std::filesystem::file_status status = std::filesystem::status(part, statusError);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
            return (part == path ? std::string("it is ") : part.string() + " is ") +
                   (std::filesystem::is_regular_file(status) ? "a file" : "not a folder");
        }
        if (part == part.parent_path()) {
            break;
        }
    }
    return error ? error.message() : "something else has that name";
}

// The folder of the saved render targets, made with its parents when it is
// missing: refused at start rather than failing on every frame. False
// (said) when it cannot be made or written.
//
// The start's refusals below are each one line for the user, without a
// source position: what was refused, why, and what to do.
bool PrepareRenderTargetFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::error_code kindError;
    if (!std::filesystem::is_directory(folder, kindError)) {
        LOG_FORCED(kLogError,
                   "Failed to start Dorvale Server, the folder %s for the saved render targets cannot be made: %s; "
                   "give -s a folder, or a path to make one at",
                   folder.c_str(), DescribeUnmadeFolder(folder, error).c_str());
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        LOG_FORCED(kLogError,
                   "Failed to start Dorvale Server, the folder %s for the saved render targets cannot be written: %s; "
                   "give -s a folder this user may write to",
                   folder.c_str(), GetSystemErrorText(errno).c_str());
        return false;
    }
    return true;
}

// The room and the session named on the command line, checked as their
// loaders check them at once (name, a regular readable file of a bounded
// size): a file that could not be loaded fails the start, rather than a load
// that fails after it. False (said) for one that would be refused.
bool CheckCommandLineFiles(const CLIProcessor::Options& options) {
    bool accepted = true;
    if (options.loadRoom) {
        const std::string refusal = RoomLoader::RefusalOfRoomFile(options.roomPath);
        if (!refusal.empty()) {
            LOG_FORCED(kLogError,
                       "Failed to start Dorvale Server, the room of -l/--load-room cannot be loaded: %s; give -l a "
                       "room (.room, .zip, .json or .session) this user may read",
                       refusal.c_str());
            accepted = false;
        }
    }
    if (options.loadSession) {
        const std::string refusal = SessionLoader::RefusalOfSessionFile(options.sessionPath);
        if (!refusal.empty()) {
            LOG_FORCED(kLogError,
                       "Failed to start Dorvale Server, the session of -e/--load-session cannot be loaded: %s; give -e "
                       "a session (.session or .json) this user may read",
                       refusal.c_str());
            accepted = false;
        }
    }
    return accepted;
}

}  // namespace

DorvaleServer::DorvaleServer() : DorvaleServer(ServerDeviceKinds()) {}

DorvaleServer::DorvaleServer(std::span<const ServerDeviceKind> kinds)
    : m_loaderManager(std::make_unique<LoaderManager>()),
      m_sensing(SceneSensing::Attach(m_scene)),
      m_viewMemory(std::make_shared<ViewMemoryBudget>(
          [&limits = m_scene.GetInputLimits()] { return limits.GetMaxViewMemoryBytes(); })),
      m_descriptorSender(std::make_shared<graphics::ResourceSharingService::DescriptorSender>()) {
    // The loaders outlive the scene (declared before it).
    m_scene.SetLoadActivity(m_loaderManager.get());
    for (const ServerDeviceKind& kind : kinds) {
        if (kind.makeRunner == nullptr) {
            LOG_ERROR("Device kind %s is registered without a runner, the registration is ignored",
                      SparseDeviceTypeToString(kind.type));
            continue;
        }
        if (m_kindRunners.count(kind.type) != 0) {
            LOG_ERROR("Device kind %s is registered twice, the later registration is ignored",
                      SparseDeviceTypeToString(kind.type));
            continue;
        }
        m_kinds.push_back(kind);
        m_kindRunners.emplace(kind.type, kind.makeRunner(*this));
    }
    m_renderFlags.SetRedrawRequest([this] { RequestRefresh(); });
    m_deviceViewCamera.store(std::make_shared<MeshingCamera>(&m_scene, "DeviceViewCamera", 1024, 1024, 45.0f, 0.1f,
                                                             100.0f, 224, 172, 45.0f, 0.3f, 4.0f));
    m_sceneViewCamera.store(
        std::make_shared<SceneViewCamera>(&m_scene, "SceneViewCamera", 512, 512, 45.0f, 0.001f, 1000.0f));
    m_activeCamera.store(1);
    m_imageTrackingFeatureProvider.store(std::make_shared<DorvaleImageTrackingFeatureProvider>(this));
}

DorvaleServer::~DorvaleServer() {
    // The devices stop before anything they reach goes: a device still
    // running after a failed start would otherwise touch a destroyed scene.
    ForgetWindowServer(this);
    Shutdown();
    // A start that failed after a load began never ran OnShutdown.
    EndLoads();
    m_serverDeviceMule.StopDevice();
    for (const ServerDeviceKind& kind : m_kinds) {
        m_kindRunners.at(kind.type)->Stop();
    }
    m_imageTrackingFeatureProvider.store(nullptr);
    m_retiredImageTrackingFeatureProvider.reset();
    m_sceneViewCamera.store(nullptr);
    m_deviceViewCamera.store(nullptr);
}

bool DorvaleServer::ProcessParams(int argc, char** argv) {
    if (!m_cliProcessor.ProcessParams(argc, argv)) {
        return false;
    }
    const std::string defaultManifest = GetDataPath() + kDefaultManifestName;
    if (!LoadManifest(m_cliProcessor.GetDeviceApplicationParams(), defaultManifest)) {
        return false;
    }
    const CLIProcessor::Options& options = m_cliProcessor.GetOptions();
    if (options.renderViewport && options.disableGraphics) {
        LOG_FORCED(kLogError,
                   "Failed to start Dorvale Server, Render Viewport and Graphics Disabled startup settings are "
                   "conflicting: leave out -r (--render-viewport) or -g (--disable-graphics)");
        return false;
    }
    if (options.saveRenderTarget && !PrepareRenderTargetFolder(options.renderTargetFolder)) {
        return false;
    }
    if (!CheckCommandLineFiles(options)) {
        return false;
    }
    if (options.saveRenderTarget && options.disableGraphics) {
        LOG_FORCED(kLogInfo, "No frames are saved (-s): the graphics are disabled (-g)");
    } else if (options.saveRenderTarget) {
        LOG_FORCED(kLogInfo, "Saving every rendered frame as %s%s and %s%s", options.renderTargetFolder.c_str(),
                   kDeviceViewDumpName, options.renderTargetFolder.c_str(), kSceneViewDumpName);
    }
    m_renderFlags.SetRenderViewport(options.renderViewport);
    if (options.disableGraphics) {
        m_useTerminator.store(false);
        // The gizmos and the rooms still ask for shaders; none will come.
        m_scene.GetShaderManager().SetGraphicsEnabled(false);
    }
    // Tests shorten the wait for the hub's heartbeat; anything but a positive
    // number keeps the default.
    if (const char* timeout = getenv(kHeartbeatTimeoutVariable); timeout != nullptr && atoll(timeout) > 0) {
        SetHeartbeatTimeoutMs(atoll(timeout));
    }
    return true;
}

bool DorvaleServer::IsCommandLineRoom(const std::string& path) const {
    const CLIProcessor::Options& options = m_cliProcessor.GetOptions();
    struct stat named {};
    struct stat asked {};
    return options.loadRoom && stat(options.roomPath.c_str(), &named) == 0 && stat(path.c_str(), &asked) == 0 &&
           named.st_dev == asked.st_dev && named.st_ino == asked.st_ino;
}

bool DorvaleServer::HandleInputCommand(const std::string& line) {
    if (SparseDeviceApplication::HandleInputCommand(line)) {
        return true;
    }
    return ConsoleRegistry::Server().Dispatch(*this, m_consoleRequestClient, line);
}

std::vector<std::string> DorvaleServer::GetInputCommandWords() const {
    std::vector<std::string> words = SparseDeviceApplication::GetInputCommandWords();
    for (const ConsoleCommand& command : ConsoleRegistry::Server().GetCommands()) {
        words.emplace_back(command.word);
        words.insert(words.end(), command.aliases.begin(), command.aliases.end());
    }
    return words;
}

void DorvaleServer::PrintInputHelp() {
    SparseDeviceApplication::PrintInputHelp();
    ConsoleRegistry::Server().PrintHelp();
}

std::shared_ptr<Camera> DorvaleServer::GetDeviceViewCamera() const {
    return m_deviceViewCamera.load();
}

std::shared_ptr<MeshingCamera> DorvaleServer::GetMeshingCamera() const {
    return m_deviceViewCamera.load();
}

std::shared_ptr<SceneViewCamera> DorvaleServer::GetSceneViewCamera() const {
    return m_sceneViewCamera.load();
}

std::shared_ptr<Camera> DorvaleServer::GetActiveCamera() const {
    if (m_activeCamera.load() == 1) {
        return m_sceneViewCamera.load();
    }
    return m_deviceViewCamera.load();
}

void DorvaleServer::SwitchCamera() {
    m_activeCamera.store(m_activeCamera.load() != 1 ? 1 : 0);
    RequestRefresh();
}

void DorvaleServer::ToggleSceneViewCameraMode() {
    if (std::shared_ptr<SceneViewCamera> camera = GetSceneViewCamera()) {
        camera->SetSceneViewCameraMode(camera->GetSceneViewCameraMode() == 0 ? 1 : 0);
    }
    RequestRefresh();
}

void DorvaleServer::ResetSceneViewCamera() {
    if (std::shared_ptr<SceneViewCamera> camera = GetSceneViewCamera()) {
        camera->Reset();
    }
    RequestRefresh();
}

void DorvaleServer::SetDeviceViewCameraMode(int mode) {
    if (std::shared_ptr<Camera> camera = GetDeviceViewCamera()) {
        camera->SetCameraMode(mode);
    }
    RequestRefresh();
}

namespace {

// The common body of the two camera size operations.
void SetCameraSize(Camera* camera, bool active, ViewportRender* viewport, int width, int height, float renderScale,
                   bool resizeWindow) {
    if (camera == nullptr) {
        return;
    }
    if (width <= 0 || height <= 0) {
        camera->ResetSize();
    } else {
        camera->SetSize(width, height);
    }
    if (renderScale != 0.0f) {
        camera->SetRenderScale(renderScale);
    }
    if (resizeWindow && active && viewport != nullptr) {
        viewport->SetWindowSize(camera->GetWidth(), camera->GetHeight());
    }
}

}  // namespace

void DorvaleServer::SetDeviceViewCameraSize(int width, int height, float renderScale, bool resizeWindow) {
    std::shared_ptr<Camera> camera = GetDeviceViewCamera();
    SetCameraSize(camera.get(), m_activeCamera.load() == 0, m_viewportRender.get(), width, height, renderScale,
                  resizeWindow);
    RequestRefresh();
}

void DorvaleServer::SetSceneViewCameraSize(int width, int height, float renderScale, bool resizeWindow) {
    std::shared_ptr<SceneViewCamera> camera = GetSceneViewCamera();
    SetCameraSize(camera.get(), m_activeCamera.load() == 1, m_viewportRender.get(), width, height, renderScale,
                  resizeWindow);
    RequestRefresh();
}

ICommandHost::ViewSizeAnswer DorvaleServer::RequestViewSize(bool deviceView, int width, int height,
                                                            float renderScale) {
    std::shared_ptr<Camera> camera =
        deviceView ? GetDeviceViewCamera() : std::shared_ptr<Camera>(GetSceneViewCamera());
    bool drawn = false;
    {
        std::lock_guard lock(m_viewportMutex);
        drawn = m_viewportRender != nullptr;
    }
    if (!camera || !drawn) {
        // Nothing is drawn: nothing to size; the redraw is asked as for a
        // size taken.
        RequestRefresh();
        return {};
    }
    const std::string asked = std::to_string(width) + " x " + std::to_string(height);
    std::lock_guard lock(m_pendingViewChangesMutex);
    // 0 x 0 goes back to a size the view had or a contract asked: checked
    // as it is built.
    if (width > 0 && height > 0) {
        if (camera->IsSizeRefused(width, height)) {
            return {false, "The view cannot be drawn at " + asked + ", the GL could not build it before"};
        }
        const int64_t bytes = m_viewMemory->BytesFor(width, height);
        int64_t others = 0;
        if (!m_viewMemory->Reserve(camera.get(), bytes, &others)) {
            return {false, "Invalid camera size " + asked + ", " + m_viewMemory->Refusal(bytes, others)};
        }
    }
    // One task per view at most: a request the main thread has not taken
    // yet gives way to this one (a scale it set stays unless this one sets
    // another).
    PendingViewSize& pending = m_pendingViewSizes[deviceView ? 0 : 1];
    const bool queued = pending.queued;
    pending.queued = true;
    pending.width = width;
    pending.height = height;
    if (renderScale != 0.0f) {
        pending.renderScale = renderScale;
    }
    if (!queued && !QueueViewportTask([this, deviceView] { ApplyViewSize(deviceView); })) {
        pending = PendingViewSize();
    }
    RequestRefresh();
    return {};
}

void DorvaleServer::ApplyViewSize(bool deviceView) {
    PendingViewSize size;
    {
        std::lock_guard lock(m_pendingViewChangesMutex);
        size = std::exchange(m_pendingViewSizes[deviceView ? 0 : 1], PendingViewSize());
    }
    std::shared_ptr<Camera> camera =
        deviceView ? GetDeviceViewCamera() : std::shared_ptr<Camera>(GetSceneViewCamera());
    if (!size.queued || !camera) {
        return;
    }
    // The window takes the size only once the view's target was built at
    // it.
    if (deviceView) {
        SetDeviceViewCameraSize(size.width, size.height, size.renderScale, false);
    } else {
        SetSceneViewCameraSize(size.width, size.height, size.renderScale, false);
    }
    std::weak_ptr<Camera> weak = camera;
    camera->WhenRenderTargetUpdated([this, weak, deviceView](bool built) {
        std::shared_ptr<Camera> drawn = weak.lock();
        if (built && drawn && m_viewportRender && m_activeCamera.load() == (deviceView ? 0 : 1)) {
            m_viewportRender->SetWindowSize(drawn->GetWidth(), drawn->GetHeight());
        }
    });
}

bool DorvaleServer::RequestDeviceViewCameraMode(int mode) {
    std::lock_guard lock(m_pendingViewChangesMutex);
    // The mode asked last is the one applied; its task is queued once.
    m_pendingViewMode.mode = mode;
    if (m_pendingViewMode.queued) {
        return true;
    }
    m_pendingViewMode.queued = QueueViewportTask([this] { ApplyDeviceViewCameraMode(); });
    return m_pendingViewMode.queued;
}

bool DorvaleServer::RequestSceneViewCameraReset() {
    std::lock_guard lock(m_pendingViewChangesMutex);
    // Resets asked before the main thread made the one queued are that one.
    if (m_sceneViewResetQueued) {
        return true;
    }
    m_sceneViewResetQueued = QueueViewportTask([this] { ApplySceneViewCameraReset(); });
    return m_sceneViewResetQueued;
}

void DorvaleServer::ApplyDeviceViewCameraMode() {
    PendingViewMode pending;
    {
        std::lock_guard lock(m_pendingViewChangesMutex);
        pending = std::exchange(m_pendingViewMode, PendingViewMode());
    }
    if (pending.queued) {
        SetDeviceViewCameraMode(pending.mode);
    }
}

void DorvaleServer::ApplySceneViewCameraReset() {
    bool queued = false;
    {
        std::lock_guard lock(m_pendingViewChangesMutex);
        queued = std::exchange(m_sceneViewResetQueued, false);
    }
    if (queued) {
        ResetSceneViewCamera();
    }
}

bool DorvaleServer::QueueViewportTask(std::function<void()> task) {
    std::lock_guard lock(m_viewportMutex);
    if (!m_viewportRender) {
        return false;
    }
    m_viewportRender->GetCommandQueue().AddCommand(std::move(task));
    return true;
}

bool DorvaleServer::SaveSession(const std::string& path, SessionFilterMask mask) {
    return SessionExporter().SaveSession(path, *this, mask);
}

int DorvaleServer::GetMaxCameraSize() {
    // OpenGL 4.1 guarantees textures, renderbuffers and viewports of 16384.
    constexpr int kGuaranteedRenderTargetSize = 16384;
    std::lock_guard lock(m_viewportMutex);
    const int limit = m_viewportRender ? m_viewportRender->GetMaxRenderTargetSize() : 0;
    return limit > 0 ? limit : kGuaranteedRenderTargetSize;
}

namespace {

// The scene's view grid gizmo; empty without one.
std::shared_ptr<ViewGridGizmo> FindViewGrid(Scene& scene) {
    for (const std::weak_ptr<NodeBase>& weak : scene.GetNodesOfType(NodeType::ViewGridGizmo, {}, {})) {
        if (auto grid = std::dynamic_pointer_cast<ViewGridGizmo>(weak.lock())) {
            return grid;
        }
    }
    return nullptr;
}

}  // namespace

bool DorvaleServer::GetViewGridRenderingEnabled() {
    std::shared_ptr<ViewGridGizmo> grid = FindViewGrid(m_scene);
    return grid && grid->IsGizmoEnabled();
}

bool DorvaleServer::SetViewGridRenderingEnabled(bool enabled) {
    std::shared_ptr<ViewGridGizmo> grid = FindViewGrid(m_scene);
    if (!grid) {
        return false;
    }
    grid->SetGizmoEnabled(enabled);
    RequestRefresh();
    return grid->IsGizmoEnabled();
}

}  // namespace qv
