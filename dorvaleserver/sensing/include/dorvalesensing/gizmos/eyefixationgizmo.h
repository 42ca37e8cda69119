// EyeFixationGizmo: the simulated eye fixation point in the room, the gaze
// arrows from the eyes to it, and what it feeds back to the eye-tracking
// device (fixation confidence, eye-centre poses, pulling an escaped fixation
// point back in front of the head).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/nodes/gizmonode.h>

namespace qv::sd {
class EyeTrackingSparseDevice;
}

namespace qv {

class EyeFixationTracker;
class Frustum;
class MeshNode;

// Node type 12, lit. Follows the eye-fixation tracker over the device's
// fixation dispatcher, so its world position is the fixation point. Moves
// made with the node's user-edit flag set (its own placement and smoothing,
// the head-pose follow, drags) go to the fixation dispatcher as a change; the
// gizmo sees them through its tracker on the next frame.
//
// Threads: set-up, UpdateGizmo, CheckRender and the setters run on the main
// thread; the settings listeners run on whichever thread changes a setting.
// m_settingsMutex guards the vector settings; flags and sizes are atomics.
class EyeFixationGizmo : public GizmoNode {
public:
    // A nil id is replaced by a fresh one.
    EyeFixationGizmo(Scene* scene, const Uuid& id);
    ~EyeFixationGizmo() override;

    // Follows tracker, keeps the device and the view frustum (the
    // device-view camera's), and updateRate (hertz) as the smoothing divisor;
    // builds the eye nodes, binds the settings, loads the "EyeFixation" model
    // and the gaze arrows, and places the gizmo at its starting pose. False,
    // logged, when the model or the arrows' shader is missing (the gizmo then
    // never draws, but is still placed and still drives the device). Before
    // the gizmo is added to the scene.
    bool InitGizmo(std::shared_ptr<EyeFixationTracker> tracker, std::shared_ptr<sd::EyeTrackingSparseDevice> device,
                   std::shared_ptr<Frustum> viewFrustum, float updateRate);

    void SetLocalPosition(const glm::vec3& position) override;
    void SetWorldPosition(const glm::vec3& position) override;
    bool CheckRender(const RenderContext& context) override;
    bool UpdateGizmo(int64_t frameTimeMs) override;
    bool GetHeadposeFollow() override { return m_headposeFollow.load(); }
    void SetHeadposeFollow(bool follow) override;

    // The followed tracker; empty without one.
    std::shared_ptr<EyeFixationTracker> GetTracker() const;

    void SetGizmoEnabled(bool enabled);
    void SetHeadposeFOV(bool enabled);
    void SetRenderGaze(bool enabled);
    void SetEyeCenterOffset(const glm::vec3& offset);
    void SetStartingPosition(const glm::vec3& position);
    void SetStartingRotation(const glm::quat& rotation);
    // Euler angles in degrees.
    void SetStartingRotation(const glm::vec3& degrees);
    bool IsGizmoEnabled() const { return m_gizmoEnabled.load(); }
    bool GetHeadposeFOV() const { return m_headposeFov.load(); }
    bool GetRenderGaze() const { return m_renderGaze.load(); }
    float GetGazeSize() const { return m_gazeSize.load(); }
    glm::vec3 GetEyeCenterOffset() const;
    glm::vec3 GetStartingPosition() const;
    glm::quat GetStartingRotation() const;
    float GetUpdateRate() const { return m_updateRate; }

private:
    enum MeshIndex { kModel = 0, kLeftArrow = 1, kRightArrow = 2 };

    void BindSettings();
    bool MakeGazeArrows();
    // The starting position and rotation applied to the head.
    void PlaceRelativeToHead(const glm::vec3& headPosition, const glm::quat& headRotation) override;
    void UpdateGazeNodes(const glm::vec3& headPosition, const glm::quat& headRotation);
    // Moves the fixation dispatcher to position; nothing without one.
    void MoveFixation(const glm::vec3& position);
    // Runs move with the user-edit flag set.
    template <typename Move>
    void Manipulate(Move&& move) {
        ExchangeUserEdit(true);
        move();
        ExchangeUserEdit(false);
    }

    std::atomic<bool> m_gizmoEnabled{false};
    std::atomic<bool> m_headposeFov{false};
    std::atomic<float> m_gizmoSize{0.0f};
    std::atomic<float> m_gazeSize{0.0f};
    std::atomic<bool> m_renderGaze{false};
    std::atomic<float> m_ipdMm{0.0f};
    std::atomic<bool> m_headposeFollow{false};
    mutable std::mutex m_settingsMutex;
    glm::vec3 m_eyeCenterOffset{0.0f};                    // guarded by m_settingsMutex
    glm::vec3 m_startingPosition{0.0f};                   // guarded by m_settingsMutex
    glm::quat m_startingRotation{1.0f, 0.0f, 0.0f, 0.0f};  // guarded by m_settingsMutex

    std::shared_ptr<NodeBase> m_uniformScaling;
    std::shared_ptr<NodeBase> m_centerEye;
    std::shared_ptr<NodeBase> m_leftEye;
    std::shared_ptr<NodeBase> m_rightEye;
    std::atomic<bool> m_subComponentsInitialized{false};
    std::array<std::shared_ptr<MeshNode>, 3> m_meshes;
    std::shared_ptr<sd::EyeTrackingSparseDevice> m_device;
    std::shared_ptr<Frustum> m_viewFrustum;
    float m_updateRate = 60.0f;
    // The fixation point as the last UpdateGizmo left it; main thread only.
    glm::vec3 m_lastFixation{0.0f};
    bool m_hasLastFixation = false;
};

}  // namespace qv
