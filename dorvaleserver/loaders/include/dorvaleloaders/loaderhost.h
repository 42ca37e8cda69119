// ILoaderHost: what the room and session loaders and the session exporter
// reach of the server that runs them.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

// Defined in <virtualdevicedatatypes/sparsedevicetype.h>, which callers of
// GetKindDevice include to name a kind.
enum class SparseDeviceType : int32_t;

namespace sd {
class SparseDevice;
}

class Camera;
class IImageTargetProvider;
class Scene;
class SceneViewCamera;

// The host outlives every load it starts (it waits for them at shutdown).
// Any thread: loaders call it from their own threads. The device lookups
// give empty pointers while that kind does not run; a caller keeps what it
// gets only while it uses it.
class ILoaderHost {
public:
    virtual ~ILoaderHost() = default;

    virtual Scene& GetScene() = 0;
    virtual std::shared_ptr<SceneViewCamera> GetSceneViewCamera() const = 0;
    virtual std::shared_ptr<Camera> GetDeviceViewCamera() const = 0;

    // The running device of a device kind (the devices a session updates);
    // empty when the kind does not run or the host does not run it.
    virtual std::shared_ptr<sd::SparseDevice> GetKindDevice(SparseDeviceType type) const = 0;
    // The same as the kind's device class; empty also when the device is not
    // a Device.
    template <typename Device>
    std::shared_ptr<Device> GetKindDevice(SparseDeviceType type) const {
        return std::dynamic_pointer_cast<Device>(GetKindDevice(type));
    }
    // The owner of the image-target handles; empty once it is released.
    virtual std::shared_ptr<IImageTargetProvider> GetImageTargetProvider() const = 0;
};

}  // namespace qv
