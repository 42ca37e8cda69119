// GizmoNode: the gizmo defaults, the tracker link and the per-frame hooks.
#include <dorvaleserver/scene/nodes/gizmonode.h>

#include <utility>

#include <dorvaleserver/sceneutils/renderers/bvcube.h>
#include <logging/logger.h>

namespace qv {

// Provides a scene node that can take its transform from a tracker. While LockTracker yields one,
// the transform getters and setters go to the tracker; otherwise they use the node's own values in
// NodeBase. The same link drives the per-frame hooks: UpdateGizmo refreshes the box when the
// tracker has moved, and IsRequestingRemoval reports a tracker that was attached and is now lost.
// The enabled state and the removal request depend on the tracker only when m_followsTracker is
// set.
GizmoNode::GizmoNode(Scene* scene, const std::string& name, const Uuid& id) : NodeBase(scene, name, id) {
    SetNodeType(NodeType::GizmoNode);
    // These are defaults for derived gizmos, whose constructor bodies run later and may replace
    // them: HeadposeGizmo turns lighting and replacement shaders on, and CompassGizmo sets the
    // selection flags to 0.
    SetUseLighting(false);
    SetUseTintOverride(true);
    SetUseReplacementShaders(false);
    SetScalable(false);
    SetSelectionFlags(1);
}

GizmoNode::~GizmoNode() = default;

void GizmoNode::SetTracker(std::shared_ptr<ITransform> tracker) {
    m_tracker.Store(tracker);
    // Records that a tracker was once given, so that IsRequestingRemoval can tell a lost tracker
    // from one that was never set.
    m_trackerAttached.store(true);
}

// Transform forwarding.

void GizmoNode::SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) {
    // The local shared_ptr keeps the tracker alive for the whole call. The early return means the
    // value is not stored in NodeBase as well, so if the tracker is lost the getters fall back to
    // the node's own older transform. The other setters follow the same pattern.
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetLocalTransform(position, rotation);
        return;
    }
    NodeBase::SetLocalTransform(position, rotation);
}

glm::mat4 GizmoNode::GetLocalTransform() {
    // Each getter locks the tracker afresh, so two calls in a row can answer from different
    // sources if the tracker disappears between them.
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetLocalTransform();
    }
    return NodeBase::GetLocalTransform();
}

glm::mat4 GizmoNode::GetWorldTransform() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetWorldTransform();
    }
    return NodeBase::GetWorldTransform();
}

void GizmoNode::SetLocalPosition(const glm::vec3& position) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetLocalPosition(position);
        return;
    }
    NodeBase::SetLocalPosition(position);
}

glm::vec3 GizmoNode::GetLocalPosition() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetLocalPosition();
    }
    return NodeBase::GetLocalPosition();
}

void GizmoNode::SetWorldPosition(const glm::vec3& position) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetWorldPosition(position);
        return;
    }
    NodeBase::SetWorldPosition(position);
}

glm::vec3 GizmoNode::GetWorldPosition() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetWorldPosition();
    }
    return NodeBase::GetWorldPosition();
}

void GizmoNode::SetLocalRotation(const glm::quat& rotation) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetLocalRotation(rotation);
        return;
    }
    NodeBase::SetLocalRotation(rotation);
}

glm::quat GizmoNode::GetLocalRotation() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetLocalRotation();
    }
    return NodeBase::GetLocalRotation();
}

void GizmoNode::SetWorldRotation(const glm::quat& rotation) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetWorldRotation(rotation);
        return;
    }
    NodeBase::SetWorldRotation(rotation);
}

glm::quat GizmoNode::GetWorldRotation() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetWorldRotation();
    }
    return NodeBase::GetWorldRotation();
}

void GizmoNode::SetLocalScale(const glm::vec3& scale) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetLocalScale(scale);
        return;
    }
    NodeBase::SetLocalScale(scale);
}

glm::vec3 GizmoNode::GetLocalScale() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetLocalScale();
    }
    return NodeBase::GetLocalScale();
}

void GizmoNode::SetWorldScale(const glm::vec3& scale) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetWorldScale(scale);
        return;
    }
    NodeBase::SetWorldScale(scale);
}

glm::vec3 GizmoNode::GetWorldScale() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetWorldScale();
    }
    return NodeBase::GetWorldScale();
}

bool GizmoNode::IsEnabled() {
    // The node's own switch comes first: a disabled node stays disabled whatever its tracker says.
    if (!NodeBase::IsEnabled()) {
        return false;
    }
    if (m_followsTracker.load()) {
        // A following gizmo whose tracker is missing falls through and counts as enabled; dropping
        // it is left to IsRequestingRemoval.
        if (std::shared_ptr<ITransform> tracker = LockTracker()) {
            return tracker->IsEnabled();
        }
    }
    return true;
}

// Render hooks.

bool GizmoNode::CheckRender(const RenderContext& context) {
    if (!NodeBase::CheckRender(context)) {
        return false;
    }
    // In the device view pass the gizmo needs m_renderInDeviceView as well as the GizmoNodes flag
    // tested below; in other passes that flag alone decides.
    if (context.renderFlags[RenderFlag::DeviceViewPass] && !m_renderInDeviceView.load()) {
        return false;
    }
    return context.renderFlags[RenderFlag::GizmoNodes];
}

bool GizmoNode::Render(const RenderContext& context) {
    if (!NodeBase::Render(context)) {
        return false;
    }
    // The box needs both the pass-wide flag and this node's own setting, and is left out of the
    // device view pass even when both are on.
    if (!context.renderFlags[RenderFlag::DeviceViewPass] && context.renderFlags[RenderFlag::GizmoNodeAABB] &&
        GetShowBoundingVolume()) {
        BVCube::GetInstance().RenderAABB(context, GetAABB());
    }
    return true;
}

// Per-frame hooks.

bool GizmoNode::IsRequestingRemoval() {
    if (!m_followsTracker.load()) {
        return false;
    }
    // A gizmo still waiting for its first tracker is kept, because m_trackerAttached is false
    // until SetTracker has run.
    if (LockTracker() || !m_trackerAttached.load()) {
        return false;
    }
    LOG_VERBOSE("Gizmo %s requesting removal", GetID().ToString().c_str());
    return true;
}

// Returns true only when the tracker's world transform differs from the one seen at the last
// update; without a tracker nothing is touched.
bool GizmoNode::UpdateGizmo(int64_t) {
    std::shared_ptr<ITransform> tracker = LockTracker();
    if (!tracker) {
        return false;
    }
    glm::mat4 transform = tracker->GetWorldTransform();
    // The matrices are compared exactly, so even a tiny movement counts as a change, while a
    // resting tracker costs no box recalculation.
    if (transform == m_lastTrackerTransform) {
        return false;
    }
    MarkDirty();
    RecalculateAABB();
    m_lastTrackerTransform = transform;
    return true;
}

// The setter below discards its argument, so setting true and reading it back still gives false.
bool GizmoNode::GetHeadposeFollow() {
    return false;
}

void GizmoNode::SetHeadposeFollow(bool) {}

}  // namespace qv
