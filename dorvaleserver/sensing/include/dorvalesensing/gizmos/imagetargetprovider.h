// IImageTargetProvider: what the scene's image targets ask of the server
// side of image tracking that owns their handles.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

namespace sd {
class ImageTrackingSparseDevice;
}

class ImageTargetGizmo;

// The image-target gizmos, image trackers and the session loader hold it
// without owning it; its owner outlives them (it drops their trackers before
// it goes). Any thread: an implementation guards its own state and takes no
// lock while calling back into the scene.
class IImageTargetProvider {
public:
    virtual ~IImageTargetProvider() = default;

    // Empty while the image-tracking device does not run.
    virtual std::shared_ptr<sd::ImageTrackingSparseDevice> GetImageTrackingSparseDevice() const = 0;
    virtual bool IsImageTargetAllocated(uint64_t handle) = 0;
    // Takes exactly that handle and builds its device target, tracker and
    // gizmo; false when it is in use or building fails.
    virtual bool AddImageTargetWithHandle(uint64_t handle) = 0;
    // Frees the handle and drops its tracker (the gizmo then goes); false
    // when the handle is not in use.
    virtual bool RemoveImageTarget(uint64_t handle) = 0;
    // The scene's gizmo of handle; empty when there is none.
    virtual std::weak_ptr<ImageTargetGizmo> GetImageTargetGizmo(uint64_t handle) = 0;
};

}  // namespace qv
