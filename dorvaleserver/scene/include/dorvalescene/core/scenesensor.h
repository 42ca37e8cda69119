// ISceneSensor: a per-frame step that observes the scene from the device's
// camera, registered with the scene by whoever provides it.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

class Camera;
class Scene;

// The scene owns the sensors registered with it (shared with whoever made
// them) and runs them in the order they were added.
class ISceneSensor {
public:
    virtual ~ISceneSensor() = default;

    // Once per frame on the main thread, from Scene::UpdateSensing, after the
    // cache's and the PCF manager's steps and without any scene lock held.
    // deviceCamera may be null.
    virtual void Sense(Scene& scene, int64_t deltaMs, const std::shared_ptr<Camera>& deviceCamera) = 0;
};

}  // namespace qv
