// ScaleGizmo: the handles, the drag scale and snapping, and the grey look of
// a selection that cannot be scaled.
#include <dorvalesensing/gizmos/scalegizmo.h>

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include <dorvalescene/camera/camera.h>
#include <dorvalesensing/selectionmanager.h>
#include <logging/logger.h>

namespace qv {
namespace {

// A grab point this close to the node's origin along an axis gives that axis
// the factor 1.
constexpr float kMinimumGrabDistance = 0.0001f;

// |M * (point, 1)|, component by component.
glm::vec3 LocalAbsolute(const glm::mat4& inverse, const glm::vec3& point) {
    const glm::vec4 local = inverse * glm::vec4(point, 1.0f);
    return glm::abs(glm::vec3(local));
}

}  // namespace

ScaleGizmo::ScaleGizmo(Scene* scene)
    : ManipulatorGizmo(scene, "ScaleGizmo", "Scale Gizmo ", "scale",
                       {{"XAxis", false}, {"YAxis", false}, {"ZAxis", false}, {"ScreenSpace", true}}) {}

ScaleGizmo::~ScaleGizmo() = default;

bool ScaleGizmo::Render(const RenderContext& context) {
    if (!m_dragComponent.Load()) {
        bool scalable = false;
        if (std::shared_ptr<SelectionManager> selection = GetSelection()) {
            const auto selected = selection->GetSelectedNodes();
            for (const std::weak_ptr<NodeBase>& entry : *selected) {
                if (std::shared_ptr<NodeBase> node = entry.lock(); node && node->IsScalable()) {
                    scalable = true;
                    break;
                }
            }
        }
        ShowOwnMaterials(scalable);
    }
    return ManipulatorGizmo::Render(context);
}

void ScaleGizmo::StartComponentDrag(const std::shared_ptr<NodeBase>& hitNode, const glm::vec3& hitPoint,
                                    const std::shared_ptr<Camera>& camera, int, int) {
    const int component = BeginComponentDrag(hitNode, camera);
    if (component == kNoDrag) {
        return;
    }
    ShowOnlyOwnMaterials(component);
    m_dragStartPoint = hitPoint;
    m_startScale = GetLocalScale();

    std::shared_ptr<SelectionManager> selection = GetSelection();
    std::shared_ptr<const SelectionManager::NodeList> nodes =
        selection ? selection->GetSelectedNodes() : std::shared_ptr<const SelectionManager::NodeList>();
    std::shared_ptr<NodeBase> last = nodes && !nodes->empty() ? nodes->back().lock() : nullptr;
    if (!last) {
        // Nothing to measure against: no drag rather than one against the
        // plane and transform of an earlier one.
        EndComponentDrag();
        return;
    }
    m_startInverseTransform = glm::inverse(last->GetWorldTransform());
    const glm::vec3 pivot = GetWorldPosition();
    const glm::quat rotation = GetWorldRotation();
    if (component == kScreenSpace) {
        m_dragPlane = ScreenDragPlane(hitPoint, *camera);
    } else if (component >= 0) {
        m_dragPlane = AxisDragPlane(pivot, rotation, component, camera->GetWorldPosition() - hitPoint);
    }
}

void ScaleGizmo::UpdateComponentDrag(const std::shared_ptr<Camera>& camera, int x, int y) {
    glm::vec3 point;
    const int component = BeginComponentUpdate(camera, x, y, point);
    if (component == kNoDrag) {
        return;
    }
    glm::vec3 delta = point - m_dragStartPoint;
    if (component != kScreenSpace) {
        const bool along[3] = {component == kXAxis, component == kYAxis, component == kZAxis};
        delta = KeepGizmoAxes(delta, along);
    }
    glm::vec3 a = LocalAbsolute(m_startInverseTransform, m_dragStartPoint);
    glm::vec3 b = LocalAbsolute(m_startInverseTransform, m_dragStartPoint + delta);
    if (component == kScreenSpace) {
        a = glm::vec3(std::max({a.x, a.y, a.z}));
        b = glm::vec3(std::max({b.x, b.y, b.z}));
    }
    // The start scale times the ratio of the dragged to the grabbed distance
    // along each local axis. An axis on which the grab point lies at the
    // origin gives no ratio: it keeps its start scale (taking the dragged
    // distance itself would collapse it to 0 for a grab on the axis).
    glm::vec3 scale;
    for (int axis = 0; axis < 3; ++axis) {
        scale[axis] = std::fabs(a[axis]) > kMinimumGrabDistance ? std::fabs(m_startScale[axis] / a[axis]) * b[axis]
                                                                : std::fabs(m_startScale[axis]);
    }
    std::shared_ptr<SelectionManager> selection = GetSelection();
    if (selection && selection->IsSnapping()) {
        SnapScale(scale);
    }
    SetLocalScale(scale);
}

void ScaleGizmo::EndComponentDrag() {
    m_dragComponent.Store(nullptr);
}

void ScaleGizmo::SnapScale(glm::vec3& scale) const {
    std::shared_ptr<SelectionManager> selection = GetSelection();
    const float step = selection ? selection->GetScaleSnapSize() : 0.0f;
    if (!(step > 0.0f) || !std::isfinite(step)) {
        return;  // no snapping
    }
    const int component = ComponentIndex(m_dragComponent.Load());
    if (component < 0) {
        LOG_WARNING("dragComponent was null when trying to snap scale");
        return;
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (component != kScreenSpace && component != axis) {
            continue;
        }
        const float value = scale[axis];
        float snapped = Snap(value, step);
        // A snapped scale is never 0: it becomes one step.
        if (snapped == 0.0f) {
            snapped = value > 0.0f ? step : -step;
        }
        scale[axis] = snapped;
    }
}

}  // namespace qv
