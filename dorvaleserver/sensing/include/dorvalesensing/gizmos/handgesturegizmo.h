// HandGestureGizmo: the hand model of one simulated hand, which shows the
// hand-tracking device's hand centre and moves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <dorvalescene/nodes/gizmonode.h>

namespace qv::sd {
class HandTrackingSparseDevice;
}

namespace qv {

class Frustum;
class HandGestureTracker;
class MeshNode;
class TransformDispatcher;

// Node type 6, lit, drawn in the device view too. One per hand (0 left, 1
// right), made by the server among its default gizmos. It follows the hand's
// HandGestureTracker, so it stands at the device's hand centre. A user's or
// client's move or turn of the gizmo (made with the node's user-edit flag
// raised) moves the device's hand centre by the difference instead. Whenever
// the device resets the hand, the gizmo puts it at its starting pose
// relative to the head-pose gizmo. With "HandGestureClipToMeshingFOV" on it
// reports the hand as tracked only while the hand centre is inside the
// meshing frustum.
//
// Settings (the scene's configuration state, read by listeners that hold the
// gizmo weakly): "HandGestureGizmoModelPosition", "...ModelRotation",
// "...ModelScale", "HandGestureGizmoRenderInDeviceView",
// "HandGestureGizmoEnabled", "LeftHandGestureHeadposeFollow",
// "RightHandGestureHeadposeFollow", "LeftHandGestureStartingPosition",
// "RightHandGestureStartingPosition", "LeftHandGestureStartingRotation",
// "RightHandGestureStartingRotation" (Euler degrees),
// "HandGestureClipToMeshingFOV", "HandGestureGizmoDiffuseColor", and the
// models "HandGestureGizmoLeftHandModel" / "HandGestureGizmoRightHandModel".
//
// Threads: InitGizmo, UpdateGizmo and CheckRender on the main thread; the
// device's reset callbacks (PlaceAtStartingPose) on the hand-tracking
// device's thread; settings listeners on the thread that changes a setting;
// scene-control commands that move the gizmo on the server device's thread.
// m_settingsMutex guards the setting members; the placement flags are
// atomics; the device's dispatchers and the nodes guard themselves.
class HandGestureGizmo : public GizmoNode {
public:
    static constexpr const char* kGizmoName = "HandGestureGizmo";

    // A nil id is replaced by a fresh one.
    HandGestureGizmo(Scene* scene, const Uuid& id);
    ~HandGestureGizmo() override;

    // Follows tracker, binds the settings, loads the hand's model, names the
    // gizmo "HandGestureGizmo0" or "...1" and registers PlaceAtStartingPose
    // with the device's two reset lists (weakly: it does nothing once the
    // gizmo is gone), then places the hand. False, logged, when the model
    // does not load (the gizmo then never draws and is never placed). Call
    // once, after the gizmo is held by a shared pointer and before it is
    // added to the scene. device and meshingFrustum may be empty (no
    // placement and no clipping then).
    bool InitGizmo(std::shared_ptr<ITransform> tracker, std::shared_ptr<sd::HandTrackingSparseDevice> device,
                   uint8_t handIndex, std::shared_ptr<Frustum> meshingFrustum);

    // Places the hand (handIndex must be the gizmo's own, else nothing) at its
    // starting pose relative to the head-pose gizmo (the base's placement:
    // pending while the head is missing or, the first time, not yet at its
    // own starting pose). Any thread.
    void PlaceAtStartingPose(uint8_t handIndex);

    // The base's step (with a pending placement), then the clip test.
    bool UpdateGizmo(int64_t frameTimeMs) override;
    // The base's rule, then the model must have loaded (warned otherwise) and
    // the gizmo be enabled.
    bool CheckRender(const RenderContext& context) override;

    // With the user-edit flag raised: moves the device's hand centre by the
    // difference to the current position (sent even when zero) or turns it by
    // q * inverse(current); otherwise the base's forwarding to the tracker.
    void SetLocalPosition(const glm::vec3& position) override;
    void SetWorldPosition(const glm::vec3& position) override;
    void SetLocalRotation(const glm::quat& rotation) override;
    void SetWorldRotation(const glm::quat& rotation) override;

    // The follow switch of the gizmo's hand (false and nothing for another
    // index).
    bool GetHeadposeFollow() override;
    void SetHeadposeFollow(bool follow) override;

    // The followed tracker as a hand tracker; empty when there is none.
    std::shared_ptr<HandGestureTracker> GetTracker() const;
    uint8_t GetHandIndex() const { return m_handIndex.load(); }
    // Reports the hand as tracked or not to the device.
    void SetHandTracked(bool tracked);
    std::shared_ptr<MeshNode> GetHandModel() const;

    // Setters store the value, then write its setting (also when unchanged).
    void SetGizmoEnabled(bool enabled);
    void SetClipToMeshingFOV(bool clip);
    void SetLeftHeadposeFollow(bool follow);
    void SetRightHeadposeFollow(bool follow);
    void SetLeftStartingPosition(const glm::vec3& position);
    void SetRightStartingPosition(const glm::vec3& position);
    // A quaternion is written as Euler degrees; Euler degrees are stored as
    // their quaternion and written unchanged.
    void SetLeftStartingRotation(const glm::quat& rotation);
    void SetRightStartingRotation(const glm::quat& rotation);
    void SetLeftStartingRotation(const glm::vec3& degrees);
    void SetRightStartingRotation(const glm::vec3& degrees);

    bool IsGizmoEnabled() const;
    bool GetClipToMeshingFOV() const;
    bool GetLeftHeadposeFollow() const;
    bool GetRightHeadposeFollow() const;
    glm::vec3 GetLeftStartingPosition() const;
    glm::vec3 GetRightStartingPosition() const;
    glm::quat GetLeftStartingRotation() const;
    glm::quat GetRightStartingRotation() const;
    // Of the gizmo's hand: zero and identity for another index.
    glm::vec3 GetStartingPosition() const;
    glm::quat GetStartingRotation() const;

private:
    struct Settings {
        bool enabled = false;
        glm::vec3 leftStartingPosition{0.0f};
        glm::quat leftStartingRotation{1.0f, 0.0f, 0.0f, 0.0f};
        bool leftHeadposeFollow = false;
        glm::vec3 rightStartingPosition{0.0f};
        glm::quat rightStartingRotation{1.0f, 0.0f, 0.0f, 0.0f};
        bool rightHeadposeFollow = false;
        bool clipToMeshingFOV = false;
    };

    // Registers the twelve setting listeners of InitGizmo.
    void BindSettings();
    // Registers the colour listener once the model has loaded.
    void BindColorSetting();
    // Applies a colour the listener stored; main thread.
    void ApplyPendingColor();
    // The device's hand-centre dispatcher for this hand; empty without.
    std::shared_ptr<TransformDispatcher> HandCenterDispatcher() const;
    // Position head + head rotation * starting position, rotation head
    // rotation * starting rotation, handed to the device as a user edit.
    void PlaceRelativeToHead(const glm::vec3& headPosition, const glm::quat& headRotation) override;
    // Writes a setting when the scene has settings.
    void WriteBool(const char* key, bool value);
    void WriteVec3(const char* key, const glm::vec3& value);
    // Stores rotation for hand 0 (left) or 1 (right) and writes degrees.
    void StoreStartingRotation(bool left, const glm::quat& rotation, const glm::vec3& degrees);

    mutable std::mutex m_settingsMutex;
    Settings m_settings;  // guarded by m_settingsMutex
    glm::vec4 m_pendingColor{1.0f};  // guarded by m_settingsMutex
    std::atomic<bool> m_colorPending{false};

    // Set by InitGizmo before the gizmo is shared with other threads. The
    // device belongs to its runner and is destroyed on the runner's thread,
    // so the gizmo never keeps it alive.
    std::weak_ptr<sd::HandTrackingSparseDevice> m_device;
    std::shared_ptr<Frustum> m_meshingFrustum;
    std::atomic<uint8_t> m_handIndex{0};
    std::atomic<bool> m_subComponentsInitialized{false};
    GuardedPtr<std::shared_ptr<MeshNode>> m_handModel;
};

}  // namespace qv
