// RotationGizmo: the rings, their drag planes, the drag angle and snapping,
// and the rings' turn towards the camera.
#include <dorvalesensing/gizmos/rotationgizmo.h>

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtx/quaternion.hpp>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalesensing/selectionmanager.h>
#include <logging/logger.h>
#include <utils/mathutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {
namespace {

// Each key serves the listener, the read inside it and the setter's write, so all three must keep
// using the same constant.
constexpr const char* kScreenSpaceModelRotationKey = "RotationGizmoScreenSpaceModelRotation";
constexpr const char* kForwardArcCorrectionKey = "RotationGizmoForwardArcCorrection";
constexpr float kRotationDegreesToRadians = 0.017453292f;
constexpr float kHalfPi = 1.5707963f;

// The turn by angle about axis, normalised; the identity for a zero axis.
glm::quat RotationAngleAxis(float angle, const glm::vec3& axis) {
    // A quaternion holds half the angle: 90 degrees about z gives w and z of about 0.7071. With a
    // zero axis only the cosine remains, which normalises to no turn. The negated test also
    // catches a length that is not a number.
    const float half = angle * 0.5f;
    glm::quat q(std::cos(half), axis * std::sin(half));
    const float length = glm::length(q);
    if (!(length > 0.0f)) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    return q / length;
}

}  // namespace

RotationGizmo::RotationGizmo(Scene* scene)
    : ManipulatorGizmo(scene, "RotationGizmo", "Rotation Gizmo ", "rotation",
                       {{"XAxis", false}, {"YAxis", false}, {"ZAxis", false}, {"ScreenSpace", true}}) {}

RotationGizmo::~RotationGizmo() = default;

// The three axis rings hang directly under the scaling node. The screen-space ring gets a node of
// its own in between, so its model can be given a fixed turn apart from the ring's own rotation.
std::shared_ptr<NodeBase> RotationGizmo::MakeHandleParent(size_t index) {
    if (index != kScreenSpace) {
        return GetScreenScalingNode();
    }
    // Runs once, which also keeps the listeners from being added a second time.
    if (!m_screenSpaceCorrection) {
        m_screenSpaceCorrection =
            std::make_shared<NodeBase>(GetScene(), GetName() + "ScreenSpaceRotationCorrection", Uuid());
        m_screenSpaceCorrection->SetNodeType(NodeType::ManipulationGizmo);
        GetScreenScalingNode()->AddChild(m_screenSpaceCorrection, false);
        // The settings of the screen-space ring and the arc correction are
        // bound once the nodes exist, before the rings load.
        if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
            // The listeners hold a weak pointer, so the settings do not keep the gizmo alive and a
            // call after its end does nothing. Because of shared_from_this, the gizmo must already
            // be owned by a shared pointer here, so this cannot move into the constructor.
            std::weak_ptr<RotationGizmo> weak = std::static_pointer_cast<RotationGizmo>(shared_from_this());
            state->AddSettingListener(kScreenSpaceModelRotationKey, [weak, state] {
                glm::vec3 degrees;
                if (auto gizmo = weak.lock(); gizmo && ReadVec3Setting(*state, kScreenSpaceModelRotationKey, degrees)) {
                    std::lock_guard lock(gizmo->m_dragPoseMutex);
                    // The three degrees are read as Euler angles about x, y and z. A setting that
                    // cannot be read leaves the previous rotation in place.
                    gizmo->m_screenSpaceModelRotation = glm::quat(degrees * kRotationDegreesToRadians);
                }
            });
            state->AddSettingListener(kForwardArcCorrectionKey, [weak, state] {
                if (auto gizmo = weak.lock()) {
                    gizmo->m_forwardArcCorrection.store(ReadBoolSetting(*state, kForwardArcCorrectionKey));
                }
            });
        }
    }
    return m_screenSpaceCorrection;
}

void RotationGizmo::OnSubComponentsLoaded() {
    // Only the load applies the screen-space model rotation; a later change
    // of the setting is kept for the next start.
    if (m_screenSpaceCorrection) {
        m_screenSpaceCorrection->SetLocalRotation(GetScreenSpaceModelRotation());
    }
}

// The pose getters return copies made under m_dragPoseMutex, so a caller never sees a value half
// written by a drag. Two separate calls may still straddle an update.
glm::vec3 RotationGizmo::GetDragStartPosition() const {
    std::lock_guard lock(m_dragPoseMutex);
    return m_dragStartPosition;
}

glm::quat RotationGizmo::GetDragRotation() const {
    std::lock_guard lock(m_dragPoseMutex);
    return m_dragRotation;
}

glm::quat RotationGizmo::GetScreenSpaceModelRotation() const {
    std::lock_guard lock(m_dragPoseMutex);
    return m_screenSpaceModelRotation;
}

// The atomic is set first, so the new value applies even when the scene has no settings to store
// it in.
void RotationGizmo::SetForwardArcCorrection(bool value) {
    m_forwardArcCorrection.store(value);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kForwardArcCorrectionKey, value);
    }
}

// The lock ends before the setting is written. The listener on this key takes the same mutex, so
// writing under the lock would deadlock if listeners run inside the call.
void RotationGizmo::SetScreenSpaceModelRotation(const glm::vec3& degrees) {
    {
        std::lock_guard lock(m_dragPoseMutex);
        m_screenSpaceModelRotation = glm::quat(degrees * kRotationDegreesToRadians);
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kScreenSpaceModelRotationKey, {degrees.x, degrees.y, degrees.z});
    }
}

bool RotationGizmo::Render(const RenderContext& context) {
    if (!ManipulatorGizmo::Render(context)) {
        return false;
    }
    if (!m_forwardArcCorrection.load() || !context.camera) {
        return true;
    }
    // Turned into the gizmo's own axes, because the rings' axes and local rotations are given in
    // them.
    const glm::vec3 towardsCamera =
        glm::inverse(GetWorldRotation()) * (context.camera->GetWorldPosition() - GetWorldPosition());
    // Each ring keeps the side of its model that lies along its reference
    // direction turned to the camera. On a ring's axis the projection is 0
    // and the turn not a number, which the node refuses.
    struct Ring {
        int index;
        glm::vec3 axis;
        glm::vec3 reference;
    };
    const Ring rings[] = {{kXAxis, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},
                          {kYAxis, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},
                          {kZAxis, {0.0f, 0.0f, 1.0f}, {0.0f, -1.0f, 0.0f}}};
    for (const Ring& ring : rings) {
        const std::shared_ptr<MeshNode>& node = GetComponents()[static_cast<size_t>(ring.index)];
        if (!node) {
            continue;
        }
        // Removing the part along the ring's axis leaves the camera's direction within the ring's
        // plane. For the Z ring, (3, -4, 7) becomes (3, -4, 0) with length 5, and the reference is
        // turned to (0.6, -0.8, 0).
        const glm::vec3 projected = towardsCamera - glm::dot(towardsCamera, ring.axis) * ring.axis;
        const float length = glm::length(projected);
        // A camera exactly on the axis gives no direction to turn to, so the ring keeps its last
        // rotation and the division by zero is avoided.
        if (!(length > 0.0f)) {
            continue;
        }
        node->SetLocalRotation(glm::rotation(ring.reference, projected / length));
    }
    return true;
}

// Records the pose at the start of the drag and sets the plane in which the angle is measured. The
// plane of an axis ring is spanned by the two other axes, so its normal lies along the ring's
// axis.
void RotationGizmo::StartComponentDrag(const std::shared_ptr<NodeBase>& hitNode, const glm::vec3& hitPoint,
                                       const std::shared_ptr<Camera>& camera, int x, int y) {
    const int component = BeginComponentDrag(hitNode, camera);
    if (component == kNoDrag) {
        return;
    }
    ShowOnlyOwnMaterials(component);
    const glm::vec3 pivot = GetWorldPosition();
    const glm::quat rotation = GetWorldRotation();
    {
        // The start position and rotation stay fixed for the whole drag, as every update measures
        // from them. The drag rotation starts out equal to the start rotation.
        std::lock_guard lock(m_dragPoseMutex);
        m_dragStartPosition = pivot;
        m_startRotation = rotation;
        m_dragRotation = rotation;
    }
    switch (component) {
    case kScreenSpace:
        m_dragPlane = ScreenDragPlane(hitPoint, *camera);
        break;
    case kXAxis:
        m_dragPlane = AxesDragPlane(pivot, rotation, 2, 1);
        break;
    case kYAxis:
        m_dragPlane = AxesDragPlane(pivot, rotation, 2, 0);
        break;
    default:
        // The Z ring; a node that is no ring is refused by the update.
        m_dragPlane = AxesDragPlane(pivot, rotation, 1, 0);
        break;
    }
    StartDragAtMouse(*camera, x, y);
}

// Measures the whole angle from the grab point to the mouse about the pivot and applies it to the
// start rotation. The start point is not moved on between calls, so rounding errors do not add up
// and snapping counts from the rotation at the start.
void RotationGizmo::UpdateComponentDrag(const std::shared_ptr<Camera>& camera, int x, int y) {
    glm::vec3 point;
    if (BeginComponentUpdate(camera, x, y, point) == kNoDrag) {
        return;
    }
    // The direction of the normal does not affect the result: reversing it flips the sign of the
    // angle and the axis of the turn together.
    const glm::vec3 normal = m_dragPlane.normal;
    glm::vec3 start;
    glm::quat startRotation;
    {
        std::lock_guard lock(m_dragPoseMutex);
        start = m_dragStartPosition;
        startRotation = m_startRotation;
    }
    const glm::vec3 grabbed = m_dragStartPoint - start;
    const glm::vec3 current = point - start;
    // A grab or mouse point on the pivot has no direction: no step.
    if (!(glm::length(grabbed) > 0.0f) || !(glm::length(current) > 0.0f)) {
        return;
    }
    const glm::vec3 a = glm::normalize(grabbed);
    // The grab direction turned a quarter about the normal marks the positive side, which the sign
    // test below needs.
    const glm::vec3 b = RotationAngleAxis(kHalfPi, normal) * a;
    const glm::vec3 c = glm::normalize(current);
    // Rounding can push the dot product of two unit vectors slightly past 1, where acos gives no
    // number, hence the clamp. The result lies between 0 and pi and has no sign yet.
    float angle = std::acos(std::clamp(glm::dot(c, a), -1.0f, 1.0f));
    // With the normal on z and the grab on x, b is y. A mouse direction of -y gives 90 degrees
    // from acos and a dot product of -1 with b, so the angle becomes -90 degrees.
    if (glm::dot(b, c) <= 0.0f) {
        angle = -angle;
    }
    std::shared_ptr<SelectionManager> selection = GetSelection();
    if (selection && selection->IsSnapping()) {
        // The snap angle is in degrees and is converted first. With 15 degrees, an angle of 40
        // rounds to 45; a snap angle of 0 leaves it unchanged.
        angle = Snap(angle, static_cast<float>(selection->GetRotateSnapAngle()) * kRotationDegreesToRadians);
    }
    // The turn is multiplied from the left because the normal is in world space; on the right it
    // would act about the gizmo's own axes.
    const glm::quat rotation = RotationAngleAxis(angle, normal) * startRotation;
    SetWorldRotation(rotation);
    // Locked only after SetWorldRotation, so the mutex is not held during that call.
    std::lock_guard lock(m_dragPoseMutex);
    m_dragRotation = rotation;
}

}  // namespace qv
