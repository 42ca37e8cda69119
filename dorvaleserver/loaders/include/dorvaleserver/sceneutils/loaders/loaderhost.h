// ILoaderHost: what the room and session loaders and the session exporter
// reach of the server that runs them.
#pragma once

#include <memory>

namespace qv {

namespace sd {
class EyeTrackingSparseDevice;
class HandTrackingSparseDevice;
class HeadposeSparseDevice;
class InputSparseDevice;
}  // namespace sd

class Camera;
class IImageTargetProvider;
class Scene;
class SceneViewCamera;

// The host outlives every load it starts (it waits for them at shutdown).
// Any thread: loaders call it from their own threads. The device getters
// give empty pointers while that kind does not run; a caller keeps what it
// gets only while it uses it.
class ILoaderHost {
public:
    virtual ~ILoaderHost() = default;

    virtual Scene& GetScene() = 0;
    virtual std::shared_ptr<SceneViewCamera> GetSceneViewCamera() const = 0;
    virtual std::shared_ptr<Camera> GetDeviceViewCamera() const = 0;

    // The devices a session updates.
    virtual std::shared_ptr<sd::HeadposeSparseDevice> GetHeadposeSparseDevice() const = 0;
    virtual std::shared_ptr<sd::EyeTrackingSparseDevice> GetEyeTrackingSparseDevice() const = 0;
    virtual std::shared_ptr<sd::HandTrackingSparseDevice> GetHandTrackingSparseDevice() const = 0;
    virtual std::shared_ptr<sd::InputSparseDevice> GetInputSparseDevice() const = 0;
    // The owner of the image-target handles; empty once it is released.
    virtual std::shared_ptr<IImageTargetProvider> GetImageTargetProvider() const = 0;
};

}  // namespace qv
