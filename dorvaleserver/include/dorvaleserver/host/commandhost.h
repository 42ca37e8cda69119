// ICommandHost: what the console commands, the server device with its
// command handlers and the feature providers reach of the server that runs
// them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <dorvaleloaders/loaderhost.h>
#include <dorvaleloaders/sessionfiltermask.h>

namespace qv::graphics::ResourceSharingService {
class DescriptorSender;
}

namespace qv::sd {
class KeyInput;
class MouseButtonInput;
class MouseMoveInput;
class MouseScrollInput;
}  // namespace qv::sd

namespace qv {

class DorvaleImageTrackingFeatureProvider;
class DorvaleServerSparseDevice;
class LoaderManager;
class MeshingCamera;
class RenderFlags;
class SceneSensing;

// The application object implements it and outlives every command, device
// and provider that holds it. Every operation may be called from any thread
// (the console thread, the server device's thread, a loader's thread) unless
// it says otherwise; the objects it hands out guard themselves, and a caller
// keeps a shared pointer only while it uses it.
class ICommandHost : public ILoaderHost {
public:
    ~ICommandHost() override = default;

    // Asks for a redraw of the viewport in the next frame.
    virtual void RequestRefresh() = 0;
    // Whether the application is shutting down.
    virtual bool IsStopRequested() const = 0;
    // Whether path is the file of the room named on the command line
    // (-l/--load-room), which the start loads: the same file, by whatever
    // name.
    virtual bool IsCommandLineRoom(const std::string& path) const = 0;

    // The server's own device; empty when it does not run.
    virtual std::shared_ptr<DorvaleServerSparseDevice> GetDorvaleServerSparseDevice() const = 0;
    // Hands GPU frame descriptors to client processes; never null.
    virtual const std::shared_ptr<graphics::ResourceSharingService::DescriptorSender>& GetDescriptorSender()
        const = 0;
    // Empty once the server shut down.
    virtual std::shared_ptr<DorvaleImageTrackingFeatureProvider> GetImageTrackingFeatureProvider() const = 0;
    // The server's loaders, for the server's lifetime.
    virtual LoaderManager& GetLoaderManager() = 0;
    // The scene's sensing (cache, PCFs, selection, trackers), for the
    // server's lifetime.
    virtual SceneSensing& GetSensing() const = 0;
    virtual RenderFlags& GetRenderFlags() = 0;

    // Hands task to the main thread, which runs it before it next draws the
    // viewport; false, with nothing queued, while there is no viewport.
    virtual bool QueueViewportTask(std::function<void()> task) = 0;
    // The largest width and height a camera may be given.
    virtual int GetMaxCameraSize() = 0;
    // Writes the parts of the scene that mask selects to a session file at
    // path; returns when it is written or has failed (logged).
    virtual bool SaveSession(const std::string& path, SessionFilterMask mask) = 0;

    // ---- View cameras (empty after shutdown) -------------------------------
    // The device-view camera as the meshing camera it is.
    virtual std::shared_ptr<MeshingCamera> GetMeshingCamera() const = 0;
    // 1 while the scene-view camera is the active one, else 0.
    virtual int GetActiveCameraIndex() const = 0;
    virtual void SwitchCamera() = 0;
    virtual void ToggleSceneViewCameraMode() = 0;
    virtual void ResetSceneViewCamera() = 0;
    // 0 mono, anything else two-eye.
    virtual void SetDeviceViewCameraMode(int mode) = 0;
    // A width or height of 0 or less resets the camera's size; a render
    // scale other than 0 becomes its render target's viewport scale;
    // resizeWindow resizes the window when that camera is the active one.
    virtual void SetDeviceViewCameraSize(int width, int height, float renderScale, bool resizeWindow) = 0;
    virtual void SetSceneViewCameraSize(int width, int height, float renderScale, bool resizeWindow) = 0;
    // What became of a view's size request (RequestViewSize): taken, or
    // refused with the reason for the client (naming the size and the bound
    // or the GL's refusal).
    struct ViewSizeAnswer {
        bool taken = true;
        std::string refusal;
    };
    // Gives the device view (deviceView) or the scene view a size as
    // Set...CameraSize does, on the main thread before it next draws (the
    // window follows once the view's target was built at it), and returns at
    // once: the size is checked here against what the views may hold beside
    // each other ("MaxViewMemoryBytes") and against the sizes the GL could
    // not build before, and a request the main thread has not applied yet is
    // replaced by the view's next one. Without a viewport nothing is drawn
    // and nothing changes: taken. Not from the main thread.
    virtual ViewSizeAnswer RequestViewSize(bool deviceView, int width, int height, float renderScale) = 0;
    // The device view's mode (0 mono, anything else two-eye) and the reset
    // of the scene-view camera as clients ask them: SetDeviceViewCameraMode
    // and ResetSceneViewCamera on the main thread before it next draws,
    // returning at once. A mode the main thread has not applied yet gives
    // way to the next one, and a reset not yet made stands for the ones
    // asked meanwhile: a flood of requests costs one task each. Without a
    // viewport nothing is queued (false). Not from the main thread.
    virtual bool RequestDeviceViewCameraMode(int mode) = 0;
    virtual bool RequestSceneViewCameraReset() = 0;
    // The view grid gizmo's enabled flag; false without one.
    virtual bool GetViewGridRenderingEnabled() = 0;
    virtual bool SetViewGridRenderingEnabled(bool enabled) = 0;

    // ---- Clients' viewport input (the server device's thread) --------------
    // Non-finite positions and amounts are dropped.
    virtual void ProcessKeyInput(const sd::KeyInput& input) = 0;
    virtual void ProcessMouseButtonInput(const sd::MouseButtonInput& input) = 0;
    virtual void ProcessMouseMoveInput(const sd::MouseMoveInput& input) = 0;
    virtual void ProcessMouseScrollInput(const sd::MouseScrollInput& input) = 0;
};

}  // namespace qv
