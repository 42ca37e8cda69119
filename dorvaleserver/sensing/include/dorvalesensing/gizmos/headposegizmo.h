// HeadposeGizmo: the gizmo of the simulated head pose: the headset model
// where the head is, moving the head when it is dragged, and the head's
// starting pose.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/nodes/gizmos/aheadposegizmo.h>

namespace qv::sd {
class HeadposeSparseDevice;
}

namespace qv {

class MeshNode;

// Node type 4, named "HeadposeGizmo", lit; the scene and the other gizmos
// know it as an AHeadposeGizmo, found among the roots of the scene's gizmo
// graph. It follows the device-view camera, which the server
// moves to the head pose every frame; its transform setters move the head
// pose instead of the node (the camera and the gizmo follow on the next
// frame). It applies its starting pose ("HeadposeStartingPosition",
// "HeadposeStartingRotation") to the head at set-up and after every head
// reset, and tells the other device gizmos once the head stands there.
//
// Threads: set-up, UpdateGizmo, CheckRender and the setters run on the main
// thread; ApplyStartingPose also runs on the head-pose device's thread (its
// reset callbacks) and the settings listeners on whichever thread changes a
// setting. m_startMutex guards the starting pose; the other flags are
// atomics.
class HeadposeGizmo : public AHeadposeGizmo {
public:
    // A nil id is replaced by a fresh one.
    HeadposeGizmo(Scene* scene, const Uuid& id);
    ~HeadposeGizmo() override;

    // Follows transform (the device-view camera), refers to device weakly, binds the
    // settings, loads the "Wearable" model, registers ApplyStartingPose with
    // the device's reset callbacks and applies it once. False, logged, when
    // the model does not load (the gizmo then never draws, but its setters
    // still move the head). Before the gizmo is added to the scene.
    bool InitGizmo(std::shared_ptr<ITransform> transform, std::shared_ptr<sd::HeadposeSparseDevice> device);

    // Sets the head pose of the device to the starting pose in one change;
    // nothing without a device or its dispatcher.
    void ApplyStartingPose();
    bool IsAtStartingPose() const override { return m_atStartingPose.load(); }

    // With a tracker attached these move the head pose by the difference to
    // its current value (nothing when equal); otherwise the node's own.
    void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) override;
    void SetLocalPosition(const glm::vec3& position) override;
    void SetWorldPosition(const glm::vec3& position) override;
    void SetLocalRotation(const glm::quat& rotation) override;
    void SetWorldRotation(const glm::quat& rotation) override;

    bool CheckRender(const RenderContext& context) override;
    bool UpdateGizmo(int64_t frameTimeMs) override;

    // Store and write back to the scene's settings (when it has them).
    void SetGizmoEnabled(bool enabled);
    void SetStartingPosition(const glm::vec3& position);
    void SetStartingRotation(const glm::quat& rotation);
    // Euler angles in degrees.
    void SetStartingRotation(const glm::vec3& degrees);
    bool IsGizmoEnabled() const { return m_gizmoEnabled.load(); }
    glm::vec3 GetStartingPosition() const;
    glm::quat GetStartingRotation() const;

private:
    // Moves the head by the difference between the targets and its current
    // pose; either target may be absent.
    void MoveHead(const glm::vec3* position, const glm::quat* rotation);
    void BindStartSettings();

    std::atomic<bool> m_gizmoEnabled{false};
    mutable std::mutex m_startMutex;
    glm::vec3 m_startingPosition{0.0f};                       // guarded by m_startMutex
    glm::quat m_startingRotation{1.0f, 0.0f, 0.0f, 0.0f};     // guarded by m_startMutex
    // Weakly: the device is destroyed on its own thread once its runner
    // stops, never by the scene dropping the gizmo. Set once by InitGizmo.
    std::weak_ptr<sd::HeadposeSparseDevice> m_device;
    std::atomic<bool> m_subComponentsInitialized{false};
    std::shared_ptr<MeshNode> m_wearable;
    std::atomic<bool> m_atStartingPose{false};
};

}  // namespace qv
