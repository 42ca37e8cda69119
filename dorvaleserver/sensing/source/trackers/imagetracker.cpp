// ImageTracker: the handle as id and the removal of its own target.
#include <dorvalesensing/trackers/imagetracker.h>

#include <utility>

#include <dorvalesensing/gizmos/imagetargetprovider.h>

namespace qv {

ImageTracker::ImageTracker(uint64_t handle, std::shared_ptr<TransformDispatcher> dispatcher,
                           IImageTargetProvider* provider)
    : TransformTracker(handle, std::move(dispatcher)), m_provider(provider) {}

ImageTracker::~ImageTracker() = default;

void ImageTracker::RemoveTarget() {
    if (m_provider != nullptr) {
        m_provider->RemoveImageTarget(GetID());
    }
}

}  // namespace qv
