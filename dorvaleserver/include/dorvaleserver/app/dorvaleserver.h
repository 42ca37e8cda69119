// DorvaleServer: the server application object: devices, scene, cameras,
// viewport window, per-frame update, viewport input and shutdown.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <sparsedevice/sparsedeviceapplication.h>
#include <sparsedevicehelpers/sparsedevicemule.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

#include <dorvaleserver/app/dorvalecliprocessor.h>
#include <dorvaleserver/app/serverdevicekind.h>
#include <dorvaleserver/device/dorvaleserversparsedevice.h>
#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/cameramovementinput.h>
#include <dorvalescene/core/scene.h>

namespace qv::graphics::DriverInterface {
class RenderDeviceContext;
}
namespace qv::graphics::ResourceSharingService {
class DescriptorSender;
class ResourceViewer;
class SharedResource;
}

struct GLFWwindow;
struct GLFWmonitor;

namespace qv::sd {
class KeyInput;
class MouseButtonInput;
class MouseMoveInput;
class MouseScrollInput;
}  // namespace qv::sd

namespace qv {

class AMessagePipeRequestReply;
class Camera;
class DorvaleImageTrackingFeatureProvider;
class LoaderManager;
class MeshingCamera;
class SceneSensing;
class SceneViewCamera;
class TransformDispatcher;
class ViewMemoryBudget;
class ViewportRender;

// Built on main's stack; lives until main returns.
//
// Threads. The main thread constructs it, runs ProcessParams, Run (the main
// loop: OnInitialization, OnUpdate, the window callbacks, OnShutdown) and
// destroys it; it owns the window, the GL context and every GL object. The
// server device's thread calls the Process*Input operations for clients'
// input messages and the accessors; the console thread runs the console
// commands through HandleInputCommand. The viewport input state (camera
// movement input, cursor, modifiers, pressed keys, key idle time) is shared
// by the main and server device threads and guarded by m_inputMutex, which
// is taken before the camera's and the selection's own locks and never held
// while waiting on another thread. The render switches are atomics.
class DorvaleServer : public sd::SparseDeviceApplication, public ICommandHost {
public:
    // Key idle time after which the pressed-key set is emptied.
    static constexpr int64_t kKeyIdleLimitMs = 1000;
    // Age of the graphics contract after which the device-view camera
    // computes its own eye views, on an idle machine: stretched by the load
    // factor, since a busy machine delays the contracts of a client that
    // still sends them (its process, the hub's relay) as it delays the rest.
    static constexpr int64_t kGraphicsContractFallbackMs = 800;
    // How long shutting down (or destroying the server) waits for the loads
    // it stopped to end; a load that runs on past it (inside one long step,
    // a large model) ends the process at once, exit code 1.
    static constexpr int64_t kLoadEndWaitMs = 5000;
    // The files -s writes every rendered frame of the two views to, in its
    // folder.
    static constexpr const char* kDeviceViewDumpName = "device_view_color.tga";
    static constexpr const char* kSceneViewDumpName = "scene_view_color.tga";

    // Runs the device kinds of ServerDeviceKinds().
    DorvaleServer();
    // Runs the given kinds instead, each type once (a repeated type is
    // logged and left out).
    explicit DorvaleServer(std::span<const ServerDeviceKind> kinds);
    ~DorvaleServer() override;

    // Tests shorten the wait for loads at shutdown; anything but a positive
    // number sets kLoadEndWaitMs. Any thread, before the shutdown.
    void SetLoadEndWaitMs(int64_t waitMs) { m_loadEndWaitMs.store(waitMs > 0 ? waitMs : kLoadEndWaitMs); }

    std::string GetVersion() override { return "0.0.5"; }
    // Command line, then the manifest (the default one unless -m names
    // another); false ends the process with -1.
    bool ProcessParams(int argc, char** argv) override;
    // Starts the manifest's devices: the server's own and, through their
    // registrations, the simulated device kinds; true only when every one
    // started. An entry of a type without a registration is logged as
    // unknown and makes it false.
    bool RunDevices() override;
    bool HandleInputCommand(const std::string& line) override;
    // The shell's words and every word and alias of the console's commands.
    std::vector<std::string> GetInputCommandWords() const override;
    void PrintInputHelp() override;
    // Console thread: the request client of the server device's pipe.
    bool OnInputThreadStart() override;
    bool OnInitialization() override;
    bool OnShutdown() override;
    bool OnUpdate() override;

    void RequestRefresh() override { SparseDeviceApplication::RequestRefresh(); }
    bool IsStopRequested() const override { return SparseDeviceApplication::IsStopRequested(); }
    bool IsCommandLineRoom(const std::string& path) const override;

    // Empty when the device does not run. Any thread; lock only while used.
    std::shared_ptr<DorvaleServerSparseDevice> GetDorvaleServerSparseDevice() const override;
    // Hands GPU frame descriptors to the client processes the server device
    // learns of from the hub; open only while the render context shares GPU
    // memory. Never null; its peer calls take any thread, the rest the main
    // thread.
    const std::shared_ptr<graphics::ResourceSharingService::DescriptorSender>& GetDescriptorSender() const override {
        return m_descriptorSender;
    }
    // Opens the descriptor sender on a socket name of this server instance;
    // false (logged) when it cannot. Main thread.
    bool OpenDescriptorSender();
    sd::SparseDeviceMule<DorvaleServerSparseDevice>& GetDorvaleServerSparseDeviceMule() { return m_serverDeviceMule; }
    // The running device of a registered kind, from the kind table's
    // runners; empty when the kind does not run or has no registration. Any
    // thread; hold the reference only while it is used (the device is
    // destroyed on its own thread once its runner stops). The typed form,
    // GetKindDevice<Device>(type), is ILoaderHost's.
    std::shared_ptr<sd::SparseDevice> GetKindDevice(SparseDeviceType type) const override;
    using ILoaderHost::GetKindDevice;
    // Made with the server, released at its shutdown (empty afterwards). Any
    // thread; the caller's reference keeps it alive while used.
    std::shared_ptr<DorvaleImageTrackingFeatureProvider> GetImageTrackingFeatureProvider() const override {
        return m_imageTrackingFeatureProvider.load();
    }
    // The same provider as the loaders see it.
    std::shared_ptr<IImageTargetProvider> GetImageTargetProvider() const override;

    Scene& GetScene() override { return m_scene; }
    // The server's loaders; any thread, for the server's lifetime.
    LoaderManager& GetLoaderManager() override { return *m_loaderManager; }
    // The scene's sensing (cache, PCFs, selection, trackers, their renderers
    // and settings), made with the server and kept by its scene. Any thread.
    SceneSensing& GetSensing() const override { return *m_sensing; }
    RenderFlags& GetRenderFlags() override { return m_renderFlags; }
    const CLIProcessor::Options& GetOptions() const { return m_cliProcessor.GetOptions(); }
    // Null unless the viewport was initialised. Main thread.
    ViewportRender* GetViewportRender() const { return m_viewportRender.get(); }
    // Hands task to the main thread, which runs it at the start of the next
    // ViewportRender::Render; false, with nothing queued, while there is no
    // viewport renderer. Any thread: the renderer is not destroyed while a
    // task is being queued.
    bool QueueViewportTask(std::function<void()> task) override;
    // The largest width and height a camera may be given: what the viewport
    // renderer's context can render into, or, while no context was made,
    // what every OpenGL 4.1 context can. Any thread.
    int GetMaxCameraSize() override;
    // The console thread's request client; null before OnInputThreadStart.
    AMessagePipeRequestReply* GetConsoleRequestClient() const { return m_consoleRequestClient; }

    // Writes the parts of the scene that mask selects to a session file at
    // path; returns when it is written or has failed (logged). The server
    // device's thread (saving reads the scene while the main thread draws).
    bool SaveSession(const std::string& path, SessionFilterMask mask) override;

    // Cameras; empty after shutdown.
    std::shared_ptr<Camera> GetDeviceViewCamera() const override;
    // The device-view camera as the meshing camera it is.
    std::shared_ptr<MeshingCamera> GetMeshingCamera() const override;
    std::shared_ptr<SceneViewCamera> GetSceneViewCamera() const override;
    // The scene-view camera when it is active (1), else the device-view one.
    std::shared_ptr<Camera> GetActiveCamera() const;
    int GetActiveCameraIndex() const override { return m_activeCamera.load(); }
    void SwitchCamera() override;
    void ToggleSceneViewCameraMode() override;
    void ResetSceneViewCamera() override;
    // 0 mono, anything else two-eye.
    void SetDeviceViewCameraMode(int mode) override;
    // A width or height of 0 or less resets the camera's size; a render scale
    // other than 0 becomes its render target's viewport scale; resizeWindow
    // resizes the window when that camera is the active one.
    void SetDeviceViewCameraSize(int width, int height, float renderScale, bool resizeWindow) override;
    void SetSceneViewCameraSize(int width, int height, float renderScale, bool resizeWindow) override;
    // Checks and reserves the size (ViewMemoryBudget), keeps it as the
    // view's pending size and queues the task that applies it, once per
    // view until the main thread took it; returns at once. Any thread but
    // the main one.
    ViewSizeAnswer RequestViewSize(bool deviceView, int width, int height, float renderScale) override;
    // Keep the mode asked last, and that a reset was asked, and queue the
    // task that applies them, once until the main thread took it. Any
    // thread but the main one.
    bool RequestDeviceViewCameraMode(int mode) override;
    bool RequestSceneViewCameraReset() override;
    // What the views' images may hold together; never null.
    const std::shared_ptr<ViewMemoryBudget>& GetViewMemoryBudget() const { return m_viewMemory; }
    // The view grid gizmo's enabled flag; false without one.
    bool GetViewGridRenderingEnabled() override;
    bool SetViewGridRenderingEnabled(bool enabled) override;

    // ---- Viewport input -------------------------------------------------------
    // Window callbacks, on the main thread inside the window poll. window may
    // be null (it is not used but for the focus).
    void KeyCallback(GLFWwindow* window, int key, int scanCode, int action, int mods);
    void CursorPositionCallback(GLFWwindow* window, double x, double y, int mods);
    void MouseButtonCallback(GLFWwindow* window, int button, int action, int mods);
    void ScrollCallback(GLFWwindow* window, double xOffset, double yOffset);
    void WindowMoveCallback(GLFWwindow* window, int x, int y, GLFWmonitor* monitor);
    void WindowSizeCallback(GLFWwindow* window, int width, int height);
    void WindowFocusCallback(GLFWwindow* window, int focused);
    // Also called by the server device's command handler for clients' input
    // (server device thread). Non-finite positions and amounts are dropped.
    void ProcessKeyInput(const sd::KeyInput& input) override;
    void ProcessMouseButtonInput(const sd::MouseButtonInput& input) override;
    void ProcessMouseMoveInput(const sd::MouseMoveInput& input) override;
    void ProcessMouseScrollInput(const sd::MouseScrollInput& input) override;
    // The head-pose follow of the device-view camera: each part of the pose
    // that is finite and differs from the camera's goes to the camera, with
    // a redraw request; a part with a NaN or an infinity is ignored (the
    // camera keeps the last good one). True when the camera moved. Main
    // thread.
    bool ApplyHeadPose(const glm::vec3& position, const glm::quat& rotation);
    // The simulated head pose; empty while no head-pose device runs.
    std::shared_ptr<TransformDispatcher> GetHeadTransformDispatcher();
    // Copies, for the frame update and tests.
    CameraMovementInput GetCameraMovementInput();
    bool IsKeyPressed(int keyCode);

protected:
    static void LogUnknownDevice(const sd::ManifestProcessor::ManifestData& entry);
    bool InitViewport();
    void OnViewportPostInitialization();
    // The handler of a broken X connection no longer reaches this server.
    static void ForgetWindowServer(DorvaleServer* server);
    // The handler of a broken X connection: shuts the window's server down
    // (ShutdownAfterDisplayLoss) and returns the process's exit code.
    static int EndAfterDisplayLoss();
    void InitGfx();
    void InitCameras();
    void InitDefaultGizmos();
    // Starts the loads of the room and the session named on the command
    // line, with graphics or without. Main thread, during the
    // initialisation.
    void LoadCommandLineRoomAndSession();
    // The gizmos of the registered kinds that go at place, in the order of
    // the registrations; each kind logs and skips its gizmos when its device
    // does not run.
    void InitKindGizmos(KindGizmoPlace place);
    void AnnounceSceneViewCameraTransform(DorvaleServerSparseDevice& device);
    // Advances the key idle time; past the limit the pressed keys are
    // forgotten.
    void AdvanceKeyIdleTime(int64_t deltaMs);

private:
    // The four Process*Input bodies; m_inputMutex held.
    void ProcessKeyInputLocked(const sd::KeyInput& input);
    void KeyDownLocked(int keyCode, bool alt, bool control);
    // Renders the three views and shares them; main thread.
    void RenderFrame(DorvaleServerSparseDevice& device, int64_t deltaMs);
    // Wraps texture as a shared resource asking for the GPU serializer; empty
    // (logged) without a viewer or when the texture cannot be wrapped.
    std::shared_ptr<graphics::ResourceSharingService::SharedResource> MakeSharedResource(uint32_t texture);
    // Has resource wrap texture (a texture its target made anew since);
    // false when it cannot. Main thread.
    bool FollowTexture(graphics::ResourceSharingService::SharedResource& resource, uint32_t texture);
    // Submits the camera's colour frame with its context to the channel name
    // and, with -s, to the file; main thread.
    void ShareFrame(Camera& camera, int surfaceType, uint32_t texture,
                    const std::shared_ptr<graphics::ResourceSharingService::SharedResource>& resource,
                    const std::string& channelName, const char* fileName);
    // Drops the configuration-state bindings made at initialisation.
    void ClearConfigurationStates();
    // The steps of OnShutdown that need no graphics: loads end, image
    // targets and trackers go, the configuration bindings are dropped.
    void ShutdownWithoutGraphics();
    // The X server went away: the same ordered shutdown as a quit without a
    // single GL or window call (they may hang or never return), then every
    // device that still has a holder other than its runner (a gizmo, the
    // frame that the loss interrupted) leaves the hub explicitly, and the
    // application unregisters. On the thread whose X request found the
    // connection gone; the process ends right after. A main thread that was
    // not that thread stops in its next X request or in OnShutdown.
    void ShutdownAfterDisplayLoss();
    // Closes the scene to loads, stops the running ones, waits until they
    // ended and joins their threads: a load fills the scene and holds this
    // server. Past m_loadEndWaitMs it ends the process instead. Main thread, at shutdown
    // and destruction.
    void EndLoads();
    // Main thread, as a viewport task: applies the size a client asked of
    // the view last (RequestViewSize).
    void ApplyViewSize(bool deviceView);
    // Main thread, as viewport tasks: the device view's mode asked last
    // (RequestDeviceViewCameraMode), and the scene-view camera's reset
    // (RequestSceneViewCameraReset).
    void ApplyDeviceViewCameraMode();
    void ApplySceneViewCameraReset();

    CLIProcessor m_cliProcessor;
    AMessagePipeRequestReply* m_consoleRequestClient = nullptr;  // owned by the pipe provider
    sd::SparseDeviceMule<DorvaleServerSparseDevice> m_serverDeviceMule;
    // The registrations the server walks, in their order, and one runner per
    // registered kind. Both are filled by the constructor and not changed
    // afterwards, so any thread may read them; the runners are stopped by
    // the application's shutdown (in start order) and by the destructor.
    // (The image-tracking runner belongs to the image-tracking feature
    // provider.)
    std::vector<ServerDeviceKind> m_kinds;
    std::map<SparseDeviceType, std::unique_ptr<AServerKindRunner>> m_kindRunners;
    // Made before the scene, which asks it whether loads run, and gone after
    // it; EndLoads joins its threads before the scene goes. Never null.
    std::unique_ptr<LoaderManager> m_loaderManager;
    Scene m_scene;
    // Never null; the scene keeps it too, for as long as the scene lives.
    const std::shared_ptr<SceneSensing> m_sensing;
    RenderFlags m_renderFlags;
    std::atomic<std::shared_ptr<DorvaleImageTrackingFeatureProvider>> m_imageTrackingFeatureProvider;
    // The provider after OnShutdown: its device runner stays listed with the
    // application until Shutdown has stopped the devices; released by the
    // destructor.
    std::shared_ptr<DorvaleImageTrackingFeatureProvider> m_retiredImageTrackingFeatureProvider;
    // Made and destroyed by the main thread under m_viewportMutex, which
    // other threads hold while they queue a task on it.
    std::mutex m_viewportMutex;
    std::unique_ptr<ViewportRender> m_viewportRender;
    // Released by the main thread at shutdown while other threads may read
    // them.
    std::atomic<std::shared_ptr<MeshingCamera>> m_deviceViewCamera;
    std::atomic<std::shared_ptr<SceneViewCamera>> m_sceneViewCamera;
    std::atomic<int> m_activeCamera{1};
    // What the views may hold ("MaxViewMemoryBytes"); the cameras are built
    // within it.
    const std::shared_ptr<ViewMemoryBudget> m_viewMemory;
    // The size a client asked of each view (device view first) that the
    // main thread has not applied yet; a view's task is queued while queued
    // is set.
    struct PendingViewSize {
        bool queued = false;
        int width = 0;
        int height = 0;
        float renderScale = 0.0f;
    };
    // The same for the device view's mode and the scene-view camera's
    // reset: one task each while its flag is set.
    struct PendingViewMode {
        bool queued = false;
        int mode = 0;
    };
    // Taken before m_viewportMutex, never the other way round.
    std::mutex m_pendingViewChangesMutex;
    std::array<PendingViewSize, 2> m_pendingViewSizes;  // guarded by m_pendingViewChangesMutex
    PendingViewMode m_pendingViewMode;                  // guarded by m_pendingViewChangesMutex
    bool m_sceneViewResetQueued = false;                // guarded by m_pendingViewChangesMutex
    std::atomic<int64_t> m_loadEndWaitMs{kLoadEndWaitMs};
    glm::mat4 m_lastSentSceneViewTransform{1.0f};

    // The thread that built the server: the main thread, which owns the
    // window.
    const std::thread::id m_mainThreadId = std::this_thread::get_id();
    // The viewport input state.
    std::mutex m_inputMutex;
    double m_cursorX = 0.0;
    double m_cursorY = 0.0;
    bool m_cursorKnown = false;
    int m_lastModifiers = 0;
    CameraMovementInput m_cameraMovementInput;
    std::set<int> m_pressedKeys;
    int64_t m_keyIdleTimeMs = 0;

    // Resource sharing, main thread: the render context around the viewport
    // window's context, the viewer, the shared render targets and their
    // destination names ("hvx:" and a channel name). Empty when graphics are
    // off or the set-up failed.
    std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> m_renderContext;
    std::shared_ptr<graphics::ResourceSharingService::ResourceViewer> m_resourceViewer;
    std::shared_ptr<graphics::ResourceSharingService::SharedResource> m_sceneViewColorResource;
    std::shared_ptr<graphics::ResourceSharingService::SharedResource> m_deviceViewColorResource;
    std::shared_ptr<graphics::ResourceSharingService::SharedResource> m_deviceViewDepthResource;
    std::string m_deviceViewChannelName;
    std::string m_sceneViewChannelName;
    const std::shared_ptr<graphics::ResourceSharingService::DescriptorSender> m_descriptorSender;
    uint64_t m_descriptorPeersSeen = 0;  // the sender's peer generation the frames follow
    int64_t m_graphicsContractAgeMs = 0;
    // Whether contracts size the device view: from a contract applied to the
    // fallback. Main thread. Only while they do is the fallback's wait
    // stretched by the machine's load, so frames without contracts never
    // read the load.
    bool m_graphicsContractFollowed = false;
    // The configuration-state bindings are in place.
    bool m_configurationBound = false;
    // Alive while the window callbacks may reach this server; the process-
    // wide handler lists keep their handlers after it is gone.
    std::shared_ptr<bool> m_callbackToken = std::make_shared<bool>(true);
    // Set once the connection to the X server broke: nothing may touch the
    // window or GL any more.
    std::atomic<bool> m_displayLost{false};
};

}  // namespace qv
