// MoveGizmo: the handles, their drag planes, the drag step and snapping.
#include <dorvalesensing/gizmos/movegizmo.h>

#include <glm/geometric.hpp>

#include <dorvalescene/camera/camera.h>
#include <dorvalesensing/selectionmanager.h>
#include <logging/logger.h>

namespace qv {
namespace {

// Which of x, y, z each handle moves along, in the gizmo's axes.
constexpr bool kAllowedAxes[MoveGizmo::kComponentCount][3] = {
    {true, false, false}, {false, true, false}, {false, false, true},  // arrows
    {true, true, false},  {true, false, true},  {false, true, true},   // planes
    {true, true, true},                                                // screen space
};

}  // namespace

// The position of a handle in this list becomes its component index, so the order must match the
// kXAxis to kScreenSpace constants and the rows of kAllowedAxes.
MoveGizmo::MoveGizmo(Scene* scene)
    : ManipulatorGizmo(scene, "MoveGizmo", "Move Gizmo ", "move",
                       {{"XAxis", false},
                        {"YAxis", false},
                        {"ZAxis", false},
                        {"XYPlane", false},
                        {"XZPlane", false},
                        {"YZPlane", false},
                        {"ScreenSpace", true}}) {}

MoveGizmo::~MoveGizmo() = default;

// Picks the colours and the drag plane for the grabbed handle, then takes the start point on that
// plane. StartDragAtMouse has to come last because it casts onto m_dragPlane.
void MoveGizmo::StartComponentDrag(const std::shared_ptr<NodeBase>& hitNode, const glm::vec3& hitPoint,
                                   const std::shared_ptr<Camera>& camera, int x, int y) {
    const int component = BeginComponentDrag(hitNode, camera);
    if (component == kNoDrag) {
        return;
    }
    // An arrow keeps its colours while it takes part in the drag: the arrow
    // itself and the two planes that contain it.
    const bool takesPart[kComponentCount] = {
        component == kXAxis || component == kXYPlane || component == kXZPlane,
        component == kYAxis || component == kXYPlane || component == kYZPlane,
        component == kZAxis || component == kYZPlane || component == kXZPlane,
        component == kXYPlane,
        component == kXZPlane,
        component == kYZPlane,
        component == kScreenSpace,
    };
    // Dragging the XY plane, for example, leaves the X and Y arrows and that plane in colour and
    // greys the other four handles.
    for (int index = 0; index < kComponentCount; ++index) {
        ShowOwnMaterials(static_cast<size_t>(index), takesPart[index]);
    }

    const glm::vec3 pivot = GetWorldPosition();
    const glm::quat rotation = GetWorldRotation();
    const glm::vec3 towardsCamera = camera->GetWorldPosition() - hitPoint;
    switch (component) {
    case kScreenSpace:
        m_dragPlane = ScreenDragPlane(hitPoint, *camera);
        break;
    case kXAxis:
    case kYAxis:
    case kZAxis:
        // The component is passed on as an axis number, which works because the three arrows come
        // first, in the order x, y, z.
        m_dragPlane = AxisDragPlane(pivot, rotation, component, towardsCamera);
        break;
    case kXYPlane:
        m_dragPlane = AxesDragPlane(pivot, rotation, 0, 1);
        break;
    case kXZPlane:
        m_dragPlane = AxesDragPlane(pivot, rotation, 0, 2);
        break;
    case kYZPlane:
        m_dragPlane = AxesDragPlane(pivot, rotation, 1, 2);
        break;
    default:
        break;  // not a handle: the update refuses the drag
    }
    StartDragAtMouse(*camera, x, y);
}

// Works in steps: each call moves the gizmo by the mouse's movement on the plane since the last
// applied step, not since the start of the drag.
void MoveGizmo::UpdateComponentDrag(const std::shared_ptr<Camera>& camera, int x, int y) {
    glm::vec3 point;
    const int component = BeginComponentUpdate(camera, x, y, point);
    if (component == kNoDrag) {
        return;
    }
    glm::vec3 delta = point - m_dragStartPoint;
    if (component != kScreenSpace) {
        delta = KeepGizmoAxes(delta, kAllowedAxes[component]);
    }
    // The step is added to the tracker's position, so without a tracker nothing moves and the
    // start point stays.
    std::shared_ptr<ITransform> tracker = LockTracker();
    if (!tracker) {
        return;
    }
    std::shared_ptr<SelectionManager> selection = GetSelection();
    // SnapPosition sets both the position and the next start point itself, so the plain step below
    // must not run as well.
    if (selection && selection->IsSnapping()) {
        SnapPosition(tracker, point, delta);
        return;
    }
    SetWorldPosition(tracker->GetPosition(TransformSpace::World) + delta);
    // Moving the start point on keeps a movement from being counted twice: mouse points 1, 3 and 4
    // along an axis give steps of 2 and then 1.
    m_dragStartPoint = point;
}

// Rounds the moved position to multiples of the step along the handle's allowed axes, and carries
// the amount lost or gained by rounding into the next start point.
void MoveGizmo::SnapPosition(const std::shared_ptr<ITransform>& tracker, const glm::vec3& hitPoint,
                             const glm::vec3& delta) {
    if (!AreSubComponentsInitialized() || !tracker) {
        return;
    }
    std::shared_ptr<SelectionManager> selection = GetSelection();
    const float step = selection ? selection->GetMoveSnapSize() : 0.0f;
    // In local mode the position is turned into the gizmo's axes before rounding, so the grid
    // follows those axes but still counts from the world origin.
    const bool local = !selection || selection->GetReferenceMode() == 0;
    const glm::quat rotation = glm::normalize(GetWorldRotation());

    glm::vec3 target = tracker->GetPosition(TransformSpace::World) + delta;
    if (local) {
        target = glm::inverse(rotation) * target;
    }
    // Without this carry, moves shorter than half a step would be lost each time. With a step of
    // 1, a gizmo at 0 and a grab at 0, a mouse at 0.4 snaps to 0, corrects by -0.4 and leaves the
    // start point at 0. A mouse at 0.6 then gives a delta of 0.6 and snaps to 1.
    glm::vec3 correction(0.0f);
    const int component = ComponentIndex(m_dragComponent.Load());
    if (component < 0) {
        LOG_WARNING("Failed to snap position dragComponent was null");
    } else {
        for (int axis = 0; axis < 3; ++axis) {
            if (kAllowedAxes[component][axis]) {
                const float snapped = Snap(target[axis], step);
                correction[axis] = snapped - target[axis];
                target[axis] = snapped;
            }
        }
    }
    if (local) {
        // Both values go back to world axes, since SetWorldPosition and the hit point use those.
        target = rotation * target;
        correction = rotation * correction;
    }
    SetWorldPosition(target);
    m_dragStartPoint = hitPoint + correction;
}

}  // namespace qv
