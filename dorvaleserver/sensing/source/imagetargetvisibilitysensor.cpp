// ImageTargetVisibilitySensor: the frustum and line-of-sight test of the
// image targets, at the image-tracking rate.
#include <dorvalesensing/imagetargetvisibilitysensor.h>

#include <utility>
#include <vector>

#include <glm/geometric.hpp>

#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>

#include <dorvalegeometry/frustumculling.h>
#include <dorvalegeometry/raycast.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

// Sets the tracking status of each live image target from what the device camera can see. Sense is
// the entry point: it keeps the clock and the last target count, and hands over to TestVisibility
// when a pass is due. That pass refreshes the camera's frustum, tests the targets against its
// planes, then casts a ray through the room for those inside. A pass that returns early leaves the
// targets with the status they had.
ImageTargetVisibilitySensor::ImageTargetVisibilitySensor(std::function<int32_t()> rateMs)
    : m_rateMs(std::move(rateMs)) {}

void ImageTargetVisibilitySensor::Sense(Scene& scene, int64_t deltaMs, const std::shared_ptr<Camera>& deviceCamera) {
    auto meshingCamera = std::dynamic_pointer_cast<MeshingCamera>(deviceCamera);
    if (!meshingCamera) {
        return;
    }
    // At the frustum-test rate, and at once when targets came or went.
    SceneSensing* sensing = SceneSensing::Of(scene);
    std::shared_ptr<std::vector<std::weak_ptr<ImageTargetGizmo>>> targets =
        sensing != nullptr ? sensing->GetImageTargetGizmoNodes() : nullptr;
    const size_t targetCount = targets ? targets->size() : 0;
    m_elapsedMs += deltaMs;
    // The clock restarts from 0 and carries no remainder over: with a rate of 100 ms and steps of
    // 40 ms, the sums 40 and 80 wait, 120 runs the test.
    if (m_elapsedMs >= m_rateMs() || targetCount != m_targetCount) {
        TestVisibility(scene, *meshingCamera);
        m_elapsedMs = 0;
        m_targetCount = targetCount;
    }
}

void ImageTargetVisibilitySensor::TestVisibility(Scene& scene, MeshingCamera& camera) {
    SceneSensing* sensing = SceneSensing::Of(scene);
    std::shared_ptr<std::vector<std::weak_ptr<ImageTargetGizmo>>> targets =
        sensing != nullptr ? sensing->GetImageTargetGizmoNodes() : nullptr;
    if (!targets || targets->empty()) {
        return;
    }
    std::shared_ptr<Frustum> frustum = camera.GetMeshingFrustum();
    if (!frustum) {
        return;
    }
    // Must come before GetPlanes, which is read once and then used for the whole target list.
    camera.UpdateMeshingFrustum();
    const FrustumPlanes planes = frustum->GetPlanes();
    const glm::vec3 cameraPosition = camera.GetWorldPosition();
    std::shared_ptr<SceneGraph> room = scene.GetRoomSceneGraph();
    for (const std::weak_ptr<ImageTargetGizmo>& weak : *targets) {
        std::shared_ptr<ImageTargetGizmo> target = weak.lock();
        if (!target) {
            continue;
        }
        bool seen = false;
        const glm::vec3 position = target->GetWorldPosition();
        // A target that has a parent is reported as not tracked wherever it stands. For the
        // others, either the box or the centre point inside the frustum is enough.
        if (target->GetParent().expired() &&
            (AABBIntersectsFrustum(target->GetAABB(), planes) || PointInFrustum(position, planes))) {
            // Hidden when room geometry lies between the target and the
            // device.
            const glm::vec3 towardsCamera = cameraPosition - position;
            const float cameraDistance = glm::length(towardsCamera);
            seen = true;
            // The distance check also guards the division below. A target exactly at the camera,
            // or a scene without a room, counts as seen on the frustum test alone.
            if (room && cameraDistance > 0.0f) {
                const Ray ray{position, towardsCamera / cameraDistance};
                const std::vector<RaycastHit> hits = RaycastSceneGraph(*room, ray, 2, true);
                // The ray starts at the target, so a hit beyond the camera does not block the
                // view: with the camera 3 units away, a first hit at 1.2 hides the target and one
                // at 4 does not.
                seen = hits.empty() || hits.front().distance >= cameraDistance;
            }
        }
        target->SetTargetState(seen ? sd::ImageTrackingSparseDevice::kStatusTracked
                                    : sd::ImageTrackingSparseDevice::kStatusNotTracked);
    }
}

}  // namespace qv
