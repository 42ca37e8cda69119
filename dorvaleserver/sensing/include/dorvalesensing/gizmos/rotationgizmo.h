// RotationGizmo: the rotation manipulator.
#pragma once

#include <memory>
#include <mutex>

#include <glm/gtc/quaternion.hpp>

#include <dorvalesensing/gizmos/manipulatorgizmo.h>

namespace qv {

// Three rings (one about each axis) and a camera-facing ring. A drag turns
// the selection about the ring's axis by the signed angle, measured from the
// press, between the grabbed point and the mouse point on the ring's plane;
// with snapping the angle snaps to multiples of the rotate snap angle.
//
// While a rotate drag runs the selection manager reports the drag-start
// position and the drag rotation as its own pose; they are read on any
// thread under m_dragPoseMutex (a leaf). Other state as ManipulatorGizmo.
class RotationGizmo : public ManipulatorGizmo {
public:
    enum Component { kXAxis = 0, kYAxis, kZAxis, kScreenSpace, kComponentCount };

    explicit RotationGizmo(Scene* scene);
    ~RotationGizmo() override;

    void StartComponentDrag(const std::shared_ptr<NodeBase>& hitNode, const glm::vec3& hitPoint,
                            const std::shared_ptr<Camera>& camera, int x, int y) override;
    void UpdateComponentDrag(const std::shared_ptr<Camera>& camera, int x, int y) override;

    glm::vec3 GetDragStartPosition() const;
    glm::quat GetDragRotation() const;

    bool GetForwardArcCorrection() const { return m_forwardArcCorrection.load(); }
    // Store the value and write the setting.
    void SetForwardArcCorrection(bool value);
    glm::quat GetScreenSpaceModelRotation() const;
    // Euler degrees.
    void SetScreenSpaceModelRotation(const glm::vec3& degrees);

    // With forward arc correction on, turns each axis ring about its axis to
    // face the camera.
    bool Render(const RenderContext& context) override;

protected:
    std::shared_ptr<NodeBase> MakeHandleParent(size_t index) override;
    void OnSubComponentsLoaded() override;

private:
    std::atomic<bool> m_forwardArcCorrection{false};
    mutable std::mutex m_dragPoseMutex;  // guards the four members below
    glm::quat m_screenSpaceModelRotation{0.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 m_dragStartPosition{0.0f};
    glm::quat m_startRotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat m_dragRotation{1.0f, 0.0f, 0.0f, 0.0f};
    std::shared_ptr<NodeBase> m_screenSpaceCorrection;
};

}  // namespace qv
