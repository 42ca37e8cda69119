// ManipulatorGizmo: the manipulators' node tree, handles, materials, constant
// on-screen size, overlay drawing and drag planes.
#include <dorvalesensing/gizmos/manipulatorgizmo.h>

#include <array>
#include <cmath>
#include <utility>

#include <glm/geometric.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/nodeutils/gizmoutils.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/scenesensing.h>
#include <logging/logger.h>

namespace qv {
namespace {

// The camera height, in pixels, at which one unit of the handles' models
// spans one metre per metre of distance.
constexpr float kReferenceHeightPixels = 512.0f;

// The x, y and z axes turned by rotation.
std::array<glm::vec3, 3> RotatedAxes(const glm::quat& rotation) {
    // Each result is a world-space unit vector as long as rotation is a unit quaternion. Callers
    // index the array with 0, 1 or 2 for x, y or z and do no range check.
    return {rotation * glm::vec3(1.0f, 0.0f, 0.0f), rotation * glm::vec3(0.0f, 1.0f, 0.0f),
            rotation * glm::vec3(0.0f, 0.0f, 1.0f)};
}

}  // namespace

const glm::vec4 ManipulatorGizmo::kNotDraggedColor(0.6f, 0.6f, 0.6f, 0.1f);

// The sizes of the three per-handle vectors are read from m_handles, because the handles parameter
// has already been moved from. Members are initialised in declaration order, so m_handles must
// stay declared before them. Every slot starts null or empty and is filled by LoadComponent under
// the same index.
ManipulatorGizmo::ManipulatorGizmo(Scene* scene, const std::string& name, std::string materialPrefix,
                                   std::string kind, std::vector<Handle> handles)
    : GizmoNode(scene, "New Gizmo", Uuid()),
      m_materialPrefix(std::move(materialPrefix)),
      m_kind(std::move(kind)),
      m_handles(std::move(handles)),
      m_components(m_handles.size()),
      m_ownMaterials(m_handles.size()),
      m_notDraggedMaterials(m_handles.size()) {
    SetName(name);
    SetNodeType(NodeType::ManipulationGizmo);
    SetUseVertexColors(false);
    SetLateRender(true);
    SetSelectable(false);
}

ManipulatorGizmo::~ManipulatorGizmo() = default;

// Builds the tree from the top down: model root, scaling node, then one mesh per handle. The first
// handle that fails to load ends the call with false, and the initialised flag is then not set,
// which is what CheckRender and the drag methods test.
bool ManipulatorGizmo::InitGizmo(std::shared_ptr<ITransform> tracker) {
    SetTracker(std::move(tracker));
    std::shared_ptr<NodeBase> root = MakeModelRoot();
    // The scaling node sits between the root and the handles, so the scale that Render sets
    // reaches the handles without changing the gizmo's own transform.
    m_screenScaling = std::make_shared<NodeBase>(GetScene(), GetName() + "ScreenScaling", Uuid());
    m_screenScaling->SetNodeType(NodeType::ManipulationGizmo);
    root->AddChild(m_screenScaling, false);
    for (size_t index = 0; index < m_handles.size(); ++index) {
        if (!LoadComponent(index)) {
            return false;
        }
    }
    // The hook runs after the last handle has loaded and before the flag is set, so a subclass can
    // finish its nodes while drags are still refused.
    OnSubComponentsLoaded();
    m_subComponentsInitialized = true;
    return true;
}

std::shared_ptr<NodeBase> ManipulatorGizmo::MakeHandleParent(size_t) {
    return m_screenScaling;
}

// Loads one handle and prepares two material lists of equal length, its own and the grey one, so
// that a drag only has to swap lists. The member slots are written at the very end, so a handle
// that fails leaves its slot null.
bool ManipulatorGizmo::LoadComponent(size_t index) {
    const Handle& handle = m_handles[index];
    const std::string name = GetName();
    std::shared_ptr<NodeBase> parent = MakeHandleParent(index);
    if (!GizmoUtils::LoadGizmoSubComponent(GetScene(), name, handle.name, parent, NodeType::ManipulationGizmo,
                                           GizmoUtils::ShadingOf(*this, handle.billboarded), true, true)) {
        LOG_ERROR("Failed to load %s %s sub component", name.c_str(), handle.name.c_str());
        return false;
    }
    // The loader reports only success, so the mesh is fetched as the parent's last child. Nothing
    // else may be added to that parent between the load and this line.
    auto component = std::dynamic_pointer_cast<MeshNode>(parent->GetLastChild().lock());
    if (!component) {
        LOG_ERROR("Failed to load %s %s sub component", name.c_str(), handle.name.c_str());
        return false;
    }
    // Handles are picked as handles, never selected as scene nodes.
    component->SetSelectable(false);
    // The handle's own materials must be read before any grey list is set on it, since this copy
    // is what EndComponentDrag later puts back.
    std::vector<std::shared_ptr<Material>> own = component->GetMaterials();
    // Every entry of one handle shares one grey material, made from the
    // handle's first material; one that exists under the name is reused.
    const std::string greyName = m_materialPrefix + handle.name + " Not Dragged Material";
    // Without a scene or a resource manager the grey material is still made, but it then belongs
    // to this handle alone and cannot be found by name.
    std::shared_ptr<ResourceManager> resources = GetScene() != nullptr ? GetScene()->GetResourceManager() : nullptr;
    std::shared_ptr<Material> grey = resources ? resources->GetMaterialByName(greyName) : nullptr;
    std::vector<std::shared_ptr<Material>> greyList;
    for (const std::shared_ptr<Material>& material : own) {
        if (!grey) {
            grey = std::make_shared<Material>(greyName);
            if (material) {
                grey->CopyProperties(*material);
            }
            grey->SetDiffuse(kNotDraggedColor);
            if (resources) {
                // The pointer returned by the manager replaces the local one, so the remaining
                // entries of the list use the registered material.
                grey = resources->AddMaterial(grey);
            }
        }
        greyList.push_back(grey);
    }
    m_ownMaterials[index] = std::move(own);
    m_notDraggedMaterials[index] = std::move(greyList);
    m_components[index] = component;
    return true;
}

// Gives every handle its own materials back and forgets the dragged node. It may be called with no
// drag running; later updates are refused until a new drag starts.
void ManipulatorGizmo::EndComponentDrag() {
    if (m_subComponentsInitialized) {
        ShowOwnMaterials(true);
    }
    m_dragComponent.Store(nullptr);
}

// Shared first step of the subclasses' drag starts. Any result other than kNoDrag means that
// hitNode and camera are not null, so callers use the camera without testing it again. A node that
// is no handle gives the -1 of ComponentIndex.
int ManipulatorGizmo::BeginComponentDrag(const std::shared_ptr<NodeBase>& hitNode,
                                         const std::shared_ptr<Camera>& camera) {
    if (!IsEnabled() || !m_subComponentsInitialized) {
        return kNoDrag;
    }
    // Stored before the null test, so a start with no hit node also clears the node of an earlier
    // drag.
    m_dragComponent.Store(hitNode);
    if (!hitNode || !camera) {
        return kNoDrag;
    }
    return ComponentIndex(hitNode);
}

// Shared first step of the subclasses' drag updates. It checks the state, finds the dragged handle
// and casts the mouse onto the drag plane. The point is written only when a handle's index is
// returned.
int ManipulatorGizmo::BeginComponentUpdate(const std::shared_ptr<Camera>& camera, int x, int y, glm::vec3& point) {
    if (!IsEnabled() || !m_subComponentsInitialized) {
        return kNoDrag;
    }
    // Loaded once into a local, so the null test and the index lookup see the same node even if
    // the stored one is replaced meanwhile.
    const std::shared_ptr<NodeBase> dragComponent = m_dragComponent.Load();
    if (!dragComponent) {
        LOG_ERROR("Failed to update %s gizmo drag, no start drag command received", m_kind.c_str());
        return kNoDrag;
    }
    const int component = ComponentIndex(dragComponent);
    if (component < 0) {
        LOG_ERROR("Failed to update %s gizmo drag, invalid drag node", m_kind.c_str());
        return kNoDrag;
    }
    if (!camera || !CastToDragPlane(*camera, x, y, point)) {
        return kNoDrag;
    }
    return component;
}

// Compares by pointer identity. The early return for null matters because a handle that has not
// loaded has a null slot, which a null node would otherwise match.
int ManipulatorGizmo::ComponentIndex(const std::shared_ptr<NodeBase>& node) const {
    if (!node) {
        return -1;
    }
    for (size_t index = 0; index < m_components.size(); ++index) {
        if (m_components[index] == node) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

// An index out of range or an empty slot is ignored, so callers can loop over all handles without
// checking them.
void ManipulatorGizmo::ShowOwnMaterials(size_t index, bool own) {
    if (index < m_components.size() && m_components[index]) {
        m_components[index]->SetMaterials(own ? m_ownMaterials[index] : m_notDraggedMaterials[index]);
    }
}

void ManipulatorGizmo::ShowOwnMaterials(bool own) {
    for (size_t index = 0; index < m_components.size(); ++index) {
        ShowOwnMaterials(index, own);
    }
}

// With a component of -1 no index matches, so every handle turns grey.
void ManipulatorGizmo::ShowOnlyOwnMaterials(int component) {
    for (size_t index = 0; index < m_components.size(); ++index) {
        ShowOwnMaterials(index, static_cast<int>(index) == component);
    }
}

std::shared_ptr<SelectionManager> ManipulatorGizmo::GetSelection() const {
    return SceneSensing::SelectionOf(GetScene());
}

bool ManipulatorGizmo::CheckRender(const RenderContext& context) {
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    if (!m_subComponentsInitialized) {
        LOG_WARNING("Sub components are not initialized for %s", GetName().c_str());
        return false;
    }
    return true;
}

// A perspective view shrinks an object in proportion to its distance and enlarges it with the
// height in pixels, so a scale of distance over height cancels both. With a height of 1024, a
// distance of 10 and a frame scale of 1, s is 512 / 1024 * 10 = 5.
bool ManipulatorGizmo::Render(const RenderContext& context) {
    if (!GizmoNode::Render(context)) {
        return false;
    }
    if (!context.camera || !m_screenScaling) {
        return true;
    }
    const float distance = glm::length(context.camera->GetWorldPosition() - GetWorldPosition());
    const int height = context.camera->GetHeight();
    // Guards the division below. The handles keep the scale of the last frame that had a valid
    // height.
    if (height <= 0) {
        return true;
    }
    const float k = static_cast<float>(context.frameScale > 0 ? context.frameScale : 1);
    const float s = k * kReferenceHeightPixels / static_cast<float>(height) * distance;
    m_screenScaling->SetLocalScale(glm::vec3(s));
    return true;
}

// Moves the camera's target to its overlay depth buffer for this gizmo's drawing. PostRender
// undoes it through the same camera, so the two must enclose the same draw.
void ManipulatorGizmo::PreRender(const RenderContext& context) {
    if (context.camera) {
        if (std::shared_ptr<RenderTarget> target = context.camera->GetRenderTarget()) {
            target->SwitchToOverlayDepthBuffer();
        }
    }
}

void ManipulatorGizmo::PostRender(const RenderContext& context) {
    if (context.camera) {
        if (std::shared_ptr<RenderTarget> target = context.camera->GetRenderTarget()) {
            target->RestoreDepthBuffer();
        }
    }
}

// On a miss, point is left as it was, so callers must test the result before they use it.
bool ManipulatorGizmo::CastToDragPlane(Camera& camera, int x, int y, glm::vec3& point) const {
    PlaneHit hit;
    IntersectScreenPointWithPlane(hit, m_dragPlane, x, y, camera);
    if (!hit.hit) {
        return false;
    }
    point = hit.point;
    return true;
}

// The drag plane must be set before this call. The start point is the mouse cast onto that plane
// rather than the hit on the mesh, so an update with an unmoved mouse and camera measures no
// movement.
void ManipulatorGizmo::StartDragAtMouse(Camera& camera, int x, int y) {
    glm::vec3 point;
    if (CastToDragPlane(camera, x, y, point)) {
        m_dragStartPoint = point;
    }
}

// Turns the vector into the gizmo's axes, zeroes the components not allowed and turns it back.
// With a gizmo turned 90 degrees about z, its x axis is world y, so (3, 4, 0) with only x allowed
// becomes (0, 4, 0).
glm::vec3 ManipulatorGizmo::KeepGizmoAxes(const glm::vec3& vector, const bool (&axes)[3]) {
    const glm::quat rotation = GetWorldRotation();
    const glm::vec3 local = glm::inverse(rotation) * vector;
    glm::vec3 kept(0.0f);
    for (int axis = 0; axis < 3; ++axis) {
        if (axes[axis]) {
            kept[axis] = local[axis];
        }
    }
    return rotation * kept;
}

// The axes are perpendicular unit vectors, so the three points are never in one line as long as
// first and second differ. Swapping the two reverses the order of the points.
Plane ManipulatorGizmo::AxesDragPlane(const glm::vec3& pivot, const glm::quat& rotation, int first, int second) {
    const std::array<glm::vec3, 3> axes = RotatedAxes(rotation);
    return Plane(pivot, pivot + axes[first], pivot + axes[second]);
}

// Infinitely many planes contain one axis, and one seen edge-on would turn small mouse moves into
// huge steps. For the x axis with no rotation and towardsCamera (0, 1, 5), y faces the camera by 1
// and z by 5, so the plane spans x and y.
Plane ManipulatorGizmo::AxisDragPlane(const glm::vec3& pivot, const glm::quat& rotation, int axis,
                                      const glm::vec3& towardsCamera) {
    const std::array<glm::vec3, 3> axes = RotatedAxes(rotation);
    const glm::vec3& along = axes[axis];
    // The two other axes, x before y before z; the plane is the one whose
    // normal (the other of the two) points most towards the camera.
    const glm::vec3& first = axes[axis == 0 ? 1 : 0];
    const glm::vec3& second = axes[axis == 2 ? 1 : 2];
    const float firstFacing = std::fabs(glm::dot(first, towardsCamera));
    const float secondFacing = std::fabs(glm::dot(second, towardsCamera));
    // The first axis lies in the plane while the second faces the camera at
    // least as well.
    const bool firstInPlane = firstFacing <= secondFacing;
    return Plane(pivot, pivot + along, pivot + (firstInPlane ? first : second));
}

// Spanned by the camera's own y and x axes, so it is parallel to the screen. It is fixed when
// computed and does not follow a camera that turns later.
Plane ManipulatorGizmo::ScreenDragPlane(const glm::vec3& point, Camera& camera) {
    const glm::quat rotation = camera.GetWorldRotation();
    return Plane(point, point + rotation * glm::vec3(0.0f, 1.0f, 0.0f), point + rotation * glm::vec3(1.0f, 0.0f, 0.0f));
}

// A step that is zero, negative, infinite or not a number turns snapping off; the negated
// comparison is what catches the last. With a step of 0.25, 0.37 gives round(1.48) = 1 and so
// 0.25. Halves round away from zero.
float ManipulatorGizmo::Snap(float value, float step) {
    if (!(step > 0.0f) || !std::isfinite(step)) {
        return value;
    }
    return std::round(value / step) * step;
}

}  // namespace qv
