// SelectionManager: the manipulators, picking under the mouse, hover
// highlighting, and the press, drag, release and cancel of a manipulator
// drag.
#include <dorvalesensing/selectionmanager.h>

#include <array>
#include <functional>
#include <string>
#include <utility>

#include <logging/logger.h>
#include <dorvalegeometry/raycast.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/gizmos/movegizmo.h>
#include <dorvalesensing/gizmos/rotationgizmo.h>
#include <dorvalesensing/gizmos/scalegizmo.h>
#include <dorvalescene/nodes/meshnode.h>

namespace qv {
namespace {

// The node of a hit, when it is still alive.
std::shared_ptr<MeshNode> HitMeshNode(const RaycastHit& hit) {
    // Null comes back in two cases: the node has expired, or it is alive but not a MeshNode.
    // Callers therefore test the result, even for a hit the raycast did report.
    return std::dynamic_pointer_cast<MeshNode>(hit.node.lock());
}

// Looks at the node first and then at its root, so a mesh inside a light gizmo counts as well as
// the gizmo itself. The node must not be null; a root that is gone simply counts as no marker.
bool IsLightMarker(const std::shared_ptr<NodeBase>& node) {
    if (node->GetNodeType() == NodeType::LightGizmo) {
        return true;
    }
    std::shared_ptr<NodeBase> root = node->GetRoot().lock();
    return root && root->GetNodeType() == NodeType::LightGizmo;
}

}  // namespace

namespace {

// Makes, initialises and adds one manipulator; empty, logged, when it does
// not initialise. shortName is the verb of the log line ("rotate").
template <typename Gizmo>
std::shared_ptr<Gizmo> MakeManipulator(Scene* scene, const std::shared_ptr<ITransform>& tracker, const char* kind,
                                       const char* shortName) {
    LOG_VERBOSE("Making %s gizmo", shortName);
    auto gizmo = std::make_shared<Gizmo>(scene);
    if (!gizmo->InitGizmo(tracker)) {
        LOG_ERROR("Failed to initialize %s gizmo", kind);
        return nullptr;
    }
    if (scene != nullptr) {
        scene->AddGizmo(gizmo);
    }
    return gizmo;
}

}  // namespace

// Makes all three manipulators in local variables and stores them only when each one initialised,
// so after a failure the members and the flag are as they were. shared_from_this needs a manager
// that a shared_ptr already owns, which rules out a call from the constructor.
bool SelectionManager::InitManipulationGizmos() {
    std::shared_ptr<ITransform> self = shared_from_this();
    std::shared_ptr<MoveGizmo> move = MakeManipulator<MoveGizmo>(m_scene, self, "move", "move");
    if (!move) {
        return false;
    }
    std::shared_ptr<ScaleGizmo> scale = MakeManipulator<ScaleGizmo>(m_scene, self, "scale", "scale");
    if (!scale) {
        return false;
    }
    std::shared_ptr<RotationGizmo> rotation = MakeManipulator<RotationGizmo>(m_scene, self, "rotation", "rotate");
    if (!rotation) {
        return false;
    }
    m_moveGizmo = std::move(move);
    m_scaleGizmo = std::move(scale);
    m_rotationGizmo = std::move(rotation);
    // Readers test the flag before they touch the three pointers.
    m_gizmosInitialized.store(true);
    // Returns at once while the flag is unset, so this call has to follow the store.
    UpdateManipulationGizmoVisibility();
    BindSnapSettings();
    return true;
}

// Null until InitManipulationGizmos has set the flag, so callers must be ready for an empty
// pointer. The other two getters work the same way.
std::shared_ptr<MoveGizmo> SelectionManager::GetMoveGizmo() const {
    return m_gizmosInitialized.load() ? m_moveGizmo : nullptr;
}

std::shared_ptr<RotationGizmo> SelectionManager::GetRotationGizmo() const {
    return m_gizmosInitialized.load() ? m_rotationGizmo : nullptr;
}

std::shared_ptr<ScaleGizmo> SelectionManager::GetScaleGizmo() const {
    return m_gizmosInitialized.load() ? m_scaleGizmo : nullptr;
}

void SelectionManager::UpdateManipulationGizmoVisibility() {
    if (!m_gizmosInitialized.load()) {
        return;
    }
    // Read once, so the three tests below agree even if another thread changes the mode in
    // between. At most one manipulator ends up enabled: mode 2 enables rotation alone, and a value
    // outside 1 to 3, such as 0, disables all of them.
    const int mode = m_manipulationMode.load();
    m_moveGizmo->SetEnabled(mode == 1);
    m_rotationGizmo->SetEnabled(mode == 2);
    m_scaleGizmo->SetEnabled(mode == 3);
}

// Finds the owner by ancestry, because a hit reports a handle's mesh somewhere below the
// manipulator. Null means the node belongs to none of the three, or that they are not initialised
// yet.
std::shared_ptr<ManipulatorGizmo> SelectionManager::ManipulatorOf(const std::shared_ptr<NodeBase>& node) const {
    if (!node || !m_gizmosInitialized.load()) {
        return nullptr;
    }
    const std::array<std::shared_ptr<ManipulatorGizmo>, 3> manipulators = {m_moveGizmo, m_rotationGizmo,
                                                                           m_scaleGizmo};
    for (const std::shared_ptr<ManipulatorGizmo>& manipulator : manipulators) {
        if (node->IsDescendantOf(manipulator)) {
            return manipulator;
        }
    }
    return nullptr;
}

namespace {

// The handles under the pointer, nearest first. A handle of a manipulator
// that is not enabled (hidden by the mode, or following an empty selection)
// is neither drawn nor hit.
std::vector<RaycastHit> RaycastHandles(Scene& scene, Camera& camera, int x, int y,
                                       const std::function<std::shared_ptr<ManipulatorGizmo>(
                                           const std::shared_ptr<NodeBase>&)>& manipulatorOf) {
    std::vector<RaycastHit> hits = RaycastScreenPoint(scene, x, y, camera, kRaycastFilterManipulators, false);
    std::vector<RaycastHit> kept;
    for (RaycastHit& hit : hits) {
        std::shared_ptr<NodeBase> node = hit.node.lock();
        if (!node) {
            continue;
        }
        std::shared_ptr<ManipulatorGizmo> manipulator = manipulatorOf(node);
        // A hit that belongs to none of the manipulators is kept; only handles of a disabled one
        // are dropped. Callers still have to check ManipulatorOf for each hit.
        if (manipulator && !manipulator->IsEnabled()) {
            continue;
        }
        kept.push_back(std::move(hit));
    }
    return kept;
}

}  // namespace

// Starts the sequence that RaycastDrag and RaycastRelease continue; both refuse to work until
// m_pressReceived is set here. The transform is recorded before the early returns, so
// CancelDragLocked has start values from the latest press.
void SelectionManager::RaycastPress(const std::shared_ptr<Camera>& camera, int x, int y) {
    std::lock_guard picking(m_pickingMutex);
    m_pressReceived.store(true);
    m_dragCancelled.store(false);
    m_dragStartPosition = GetWorldPosition();
    m_dragStartRotation = GetWorldRotation();
    m_dragStartScale = GetWorldScale();
    if (!camera || m_scene == nullptr) {
        return;
    }
    const auto manipulatorOf = [this](const std::shared_ptr<NodeBase>& node) { return ManipulatorOf(node); };
    std::vector<RaycastHit> hits = RaycastHandles(*m_scene, *camera, x, y, manipulatorOf);
    if (hits.empty()) {
        return;
    }
    // The nearest hit is only the default. The loop replaces it with the first hit owned by a
    // manipulator, so with a loose mesh in front of a move handle the handle is pressed and its
    // drag starts.
    m_pressedNode = HitMeshNode(hits.front());
    for (const RaycastHit& hit : hits) {
        std::shared_ptr<MeshNode> node = HitMeshNode(hit);
        if (!node) {
            continue;
        }
        if (std::shared_ptr<ManipulatorGizmo> manipulator = ManipulatorOf(node)) {
            m_pressedNode = node;
            manipulator->StartComponentDrag(node, hit.point, camera, x, y);
            m_dragActive.store(true);
            break;
        }
    }
    // Also runs for a pressed node without a manipulator: it is marked as dragged and makes the
    // release end a drag instead of changing the selection, although RaycastDrag has no
    // manipulator to step.
    if (std::shared_ptr<MeshNode> pressed = m_pressedNode.lock()) {
        pressed->SetDragged(true);
        m_dragActive.store(true);
        m_pressX = static_cast<float>(x);
        m_pressY = static_cast<float>(y);
    }
}

void SelectionManager::RaycastDrag(const std::shared_ptr<Camera>& camera, int x, int y) {
    std::lock_guard picking(m_pickingMutex);
    if (!m_pressReceived.load()) {
        LOG_ERROR("Received selection drag updates before receiving a selection press update");
        return;
    }
    // After a cancel the button may still be down, so moves only update the highlight until the
    // next press clears m_dragCancelled.
    if (m_dragCancelled.load()) {
        HoverLocked(camera, x, y);
        return;
    }
    // A move reported at the pixel of the press is no drag step, so a click without motion leaves
    // the transform alone.
    if (static_cast<float>(x) == m_pressX && static_cast<float>(y) == m_pressY) {
        return;
    }
    std::shared_ptr<MeshNode> pressed = m_pressedNode.lock();
    if (!pressed || !m_dragActive.load()) {
        return;
    }
    // A manipulator that refused the drag (it was hidden, or had nothing to
    // measure against) gets no steps.
    std::shared_ptr<ManipulatorGizmo> manipulator = ManipulatorOf(pressed);
    if (manipulator && manipulator->GetDragComponent()) {
        manipulator->UpdateComponentDrag(camera, x, y);
    }
}

bool SelectionManager::RaycastHover(const std::shared_ptr<Camera>& camera, int x, int y) {
    std::lock_guard picking(m_pickingMutex);
    return HoverLocked(camera, x, y);
}

// The caller holds m_pickingMutex, which lets RaycastDrag use this while it has the lock. Returns
// true when a node is highlighted now or a highlight was just removed, and false when there was
// none before and is none now.
bool SelectionManager::HoverLocked(const std::shared_ptr<Camera>& camera, int x, int y) {
    std::vector<RaycastHit> hits;
    if (camera && m_scene != nullptr) {
        const auto manipulatorOf = [this](const std::shared_ptr<NodeBase>& node) { return ManipulatorOf(node); };
        hits = RaycastHandles(*m_scene, *camera, x, y, manipulatorOf);
        // Handles win over the scene: selectable nodes are searched only when no handle was hit,
        // even if one of them lies nearer to the camera.
        if (hits.empty()) {
            hits = RaycastScreenPoint(*m_scene, x, y, *camera, kRaycastFilterSelectable, false);
        }
    }
    std::shared_ptr<MeshNode> previous = m_hoveredNode.lock();
    std::shared_ptr<MeshNode> nearest = hits.empty() ? nullptr : HitMeshNode(hits.front());
    if (!nearest) {
        if (previous) {
            previous->SetHovered(false);
            m_hoveredNode.reset();
            return true;
        }
        return false;
    }
    if (previous && previous != nearest) {
        previous->SetHovered(false);
    }
    nearest->SetHovered(true);
    m_hoveredNode = nearest;
    return true;
}

// Either finishes a drag or acts as a click that toggles the nearest selectable node. The active
// drag is tested first, so letting go of a handle never reaches the selection code.
void SelectionManager::RaycastRelease(const std::shared_ptr<Camera>& camera, int x, int y, bool clearSelection) {
    std::lock_guard picking(m_pickingMutex);
    if (!m_pressReceived.load()) {
        LOG_ERROR("Received selection drag updates before receiving a selection press update");
        return;
    }
    // Still set after a cancelled drag, because CancelDragLocked leaves it alone. The release that
    // follows a cancel is used up here and does not select what lies under the pointer.
    if (m_dragActive.load()) {
        m_dragActive.store(false);
        EndDragLocked();
        return;
    }
    // Comes before the raycast, so a click on empty space still clears the selection.
    if (clearSelection) {
        ClearSelectedNodes();
    }
    if (!camera || m_scene == nullptr) {
        return;
    }
    const bool lightMarkersShown = m_scene->GetLightingSettings().IsRenderLightMesh();
    for (const RaycastHit& hit : RaycastScreenPoint(*m_scene, x, y, *camera, kRaycastFilterSelectable, false)) {
        std::shared_ptr<NodeBase> node = hit.node.lock();
        // Skipping a hidden light marker, rather than stopping at it, lets the click reach the
        // node behind it.
        if (!node || (!lightMarkersShown && IsLightMarker(node))) {
            continue;
        }
        // SelectNode runs only when DeselectNode returned false, which makes the click a toggle.
        // The break limits it to the nearest acceptable hit.
        if (!DeselectNode(node)) {
            SelectNode(node);
        }
        break;
    }
}

void SelectionManager::CancelDrag() {
    std::lock_guard picking(m_pickingMutex);
    CancelDragLocked();
}

// The caller holds m_pickingMutex. Does nothing without an active drag or when the drag was
// cancelled before, so a repeated cancel does not write the start transform again.
void SelectionManager::CancelDragLocked() {
    if (!m_dragActive.load() || m_dragCancelled.load()) {
        return;
    }
    m_dragCancelled.store(true);
    SetLocalPosition(m_dragStartPosition);
    SetLocalRotation(m_dragStartRotation);
    SetLocalScale(m_dragStartScale);
    EndDragLocked();
}

void SelectionManager::EndDrag() {
    std::lock_guard picking(m_pickingMutex);
    EndDragLocked();
}

// The caller holds m_pickingMutex. m_dragActive is not touched here; RaycastRelease clears it
// before calling, and a cancel relies on it staying set.
void SelectionManager::EndDragLocked() {
    std::shared_ptr<MeshNode> pressed = m_pressedNode.lock();
    if (!pressed) {
        return;
    }
    pressed->SetDragged(false);
    if (std::shared_ptr<ManipulatorGizmo> manipulator = ManipulatorOf(pressed)) {
        manipulator->EndComponentDrag();
    }
}

}  // namespace qv
