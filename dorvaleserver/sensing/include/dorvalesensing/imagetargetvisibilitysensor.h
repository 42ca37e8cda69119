// ImageTargetVisibilitySensor: which image targets the device sees, run by
// the scene for the image-tracking provider that registers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <dorvalescene/core/scenesensor.h>

namespace qv {

class MeshingCamera;

// Sets every image-target gizmo tracked (0) that lies inside the device
// camera's meshing frustum and is not hidden behind room geometry, every
// other one not tracked (2). Runs only with a meshing camera, at the rate
// rateMs gives (0 or less: every frame) and at once when targets came or
// went. Main thread only; its clock is its own.
class ImageTargetVisibilitySensor : public ISceneSensor {
public:
    // rateMs is read on every frame; it must stay callable for the sensor's
    // life.
    explicit ImageTargetVisibilitySensor(std::function<int32_t()> rateMs);

    void Sense(Scene& scene, int64_t deltaMs, const std::shared_ptr<Camera>& deviceCamera) override;
    // The test itself, now.
    static void TestVisibility(Scene& scene, MeshingCamera& camera);

private:
    const std::function<int32_t()> m_rateMs;
    // The clock since the last test and the number of targets it saw.
    int64_t m_elapsedMs = 0;
    size_t m_targetCount = 0;
};

}  // namespace qv
