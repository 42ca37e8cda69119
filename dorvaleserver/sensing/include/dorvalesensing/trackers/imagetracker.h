// ImageTracker: the pose of one image target, identified by its handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <dorvalesensing/trackers/transformtracker.h>

namespace qv {

class IImageTargetProvider;

// Its id is the image target's handle. The image-target gizmo calls
// RemoveTarget from its destructor, so deleting the gizmo removes the target
// with its tracker.
class ImageTracker : public TransformTracker {
public:
    // provider is not owned; it outlives its trackers (it clears them when it
    // shuts down). May be null: RemoveTarget then does nothing.
    ImageTracker(uint64_t handle, std::shared_ptr<TransformDispatcher> dispatcher,
                 IImageTargetProvider* provider);
    ~ImageTracker() override;

    uint64_t GetHandle() const { return GetID(); }
    // Asks the provider to remove the target of this handle (device target,
    // this tracker and its gizmo).
    void RemoveTarget();

    // The target's longer side in metres, as the application gave it; 0
    // until an image was given. Any thread.
    float GetLongerDimension() const { return m_longerDimension.load(); }
    void SetLongerDimension(float metres) { m_longerDimension.store(metres); }

private:
    std::atomic<float> m_longerDimension{0.0f};
    IImageTargetProvider* const m_provider;  // not owned
};

}  // namespace qv
