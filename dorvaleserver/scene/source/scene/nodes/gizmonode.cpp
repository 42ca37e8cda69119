// GizmoNode: the gizmo defaults, the tracker link and the per-frame hooks.
#include <dorvalescene/nodes/gizmonode.h>

#include <utility>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/aheadposegizmo.h>
#include <dorvalescene/renderers/bvcube.h>
#include <logging/logger.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {

// Lets a node stand in for the object it tracks: while the tracker can be locked, transform reads
// and writes go to it, and otherwise to the node's own NodeBase pose. UpdateGizmo drives the
// per-frame work in a fixed order: notice tracker movement, follow the head, then place at the
// starting pose if that is pending. Follow and placement share the last head pose, kept under
// m_headPoseMutex, so a placement also sets the base for the next follow step. The tracker link
// and an attached flag together tell a gizmo whose tracker has died from one that has none.
GizmoNode::GizmoNode(Scene* scene, const std::string& name, const Uuid& id) : NodeBase(scene, name, id) {
    SetNodeType(NodeType::GizmoNode);
    SetUseLighting(false);
    SetUseTintOverride(true);
    SetUseReplacementShaders(false);
    SetScalable(false);
    SetSelectionFlags(1);
}

GizmoNode::~GizmoNode() = default;  // releases the tracker link and the model root

// The link is stored before the flag is raised. In the other order, another thread in
// IsRequestingRemoval could see an attached gizmo with no tracker yet and ask for its removal.
void GizmoNode::SetTracker(std::shared_ptr<ITransform> tracker) {
    m_tracker.Store(tracker);
    m_trackerAttached.store(true);
}

// Lowering the flag marks the missing tracker as intended, so IsRequestingRemoval stays false for
// a gizmo that waits in a pool.
void GizmoNode::ClearTracker() {
    m_tracker.Store(std::weak_ptr<ITransform>());
    m_trackerAttached.store(false);
}

// Adds a child node below the gizmo to carry the model, so that placement settings can correct the
// model without touching the gizmo's own pose. The settings are bound under the gizmo's name plus
// "Model"; without a configuration state the root is still made and returned, just unbound.
std::shared_ptr<NodeBase> GizmoNode::MakeModelRoot() {
    const std::string name = GetName();
    auto root = std::make_shared<NodeBase>(GetScene(), name + "ModelCorrection", Uuid());
    root->SetNodeType(GetNodeType());
    AddChild(root, false);
    m_modelRoot.Store(root);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        BindPlacementSettings(*state, root, name + "Model");
    }
    return root;
}

// Transform forwarding.

void GizmoNode::SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) {
    // The locked pointer keeps the tracker alive for the whole call. The node's own pose is not
    // written on this path, so once the tracker is gone the gizmo shows the pose it last had of
    // its own.
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetLocalTransform(position, rotation);
        return;
    }
    NodeBase::SetLocalTransform(position, rotation);
}

glm::mat4 GizmoNode::GetLocalTransform() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetTransform(TransformSpace::Local);
    }
    return NodeBase::GetLocalTransform();
}

glm::mat4 GizmoNode::GetWorldTransform() {
    // The tracker's world pose is used as it is: the gizmo's own parent has no part in it.
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetTransform(TransformSpace::World);
    }
    return NodeBase::GetWorldTransform();
}

void GizmoNode::SetLocalPosition(const glm::vec3& position) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetPosition(TransformSpace::Local, position);
        return;
    }
    NodeBase::SetLocalPosition(position);
}

glm::vec3 GizmoNode::GetLocalPosition() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetPosition(TransformSpace::Local);
    }
    return NodeBase::GetLocalPosition();
}

void GizmoNode::SetWorldPosition(const glm::vec3& position) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetPosition(TransformSpace::World, position);
        return;
    }
    NodeBase::SetWorldPosition(position);
}

glm::vec3 GizmoNode::GetWorldPosition() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetPosition(TransformSpace::World);
    }
    return NodeBase::GetWorldPosition();
}

void GizmoNode::SetLocalRotation(const glm::quat& rotation) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetRotation(TransformSpace::Local, rotation);
        return;
    }
    NodeBase::SetLocalRotation(rotation);
}

glm::quat GizmoNode::GetLocalRotation() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetRotation(TransformSpace::Local);
    }
    return NodeBase::GetLocalRotation();
}

void GizmoNode::SetWorldRotation(const glm::quat& rotation) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetRotation(TransformSpace::World, rotation);
        return;
    }
    NodeBase::SetWorldRotation(rotation);
}

glm::quat GizmoNode::GetWorldRotation() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetRotation(TransformSpace::World);
    }
    return NodeBase::GetWorldRotation();
}

void GizmoNode::SetLocalScale(const glm::vec3& scale) {
    // Scaling a tracked gizmo scales the tracked object itself, not just its display.
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetScale(TransformSpace::Local, scale);
        return;
    }
    NodeBase::SetLocalScale(scale);
}

glm::vec3 GizmoNode::GetLocalScale() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetScale(TransformSpace::Local);
    }
    return NodeBase::GetLocalScale();
}

void GizmoNode::SetWorldScale(const glm::vec3& scale) {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        tracker->SetScale(TransformSpace::World, scale);
        return;
    }
    NodeBase::SetWorldScale(scale);
}

glm::vec3 GizmoNode::GetWorldScale() {
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        return tracker->GetScale(TransformSpace::World);
    }
    return NodeBase::GetWorldScale();
}

// The node's own switch comes first and can hide the gizmo alone. The tracker's switch counts only
// when m_followsTracker is set and the tracker still exists; a lost tracker leaves the gizmo
// enabled here, and its removal is up to IsRequestingRemoval.
bool GizmoNode::IsEnabled() {
    if (!NodeBase::IsEnabled()) {
        return false;
    }
    if (m_followsTracker.load()) {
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
    // A device view pass needs the gizmo's own consent on top of the GizmoNodes flag tested below,
    // which applies to both kinds of pass.
    if (context.renderFlags[RenderFlag::DeviceViewPass] && !m_renderInDeviceView.load()) {
        return false;
    }
    return context.renderFlags[RenderFlag::GizmoNodes];
}

bool GizmoNode::Render(const RenderContext& context) {
    if (!NodeBase::Render(context)) {
        return false;
    }
    // The bounding box is a viewing aid, so it is kept out of device view passes even for gizmos
    // that are drawn there. The cube may be null in a context, hence the last test.
    if (!context.renderFlags[RenderFlag::DeviceViewPass] && context.renderFlags[RenderFlag::GizmoNodeAABB] &&
        GetShowBoundingVolume() && context.boundingBoxCube != nullptr) {
        context.boundingBoxCube->RenderAABB(context, GetAABB());
    }
    return true;
}

// Per-frame hooks.

bool GizmoNode::IsRequestingRemoval() {
    // True only for a gizmo that follows a tracker, was given one and can no longer lock it. The
    // call changes no state, so the answer stays true on later calls until a tracker is set or
    // cleared.
    if (!m_followsTracker.load()) {
        return false;
    }
    if (LockTracker() || !m_trackerAttached.load()) {
        return false;
    }
    LOG_VERBOSE("Gizmo %s requesting removal", GetID().ToString().c_str());
    return true;
}

bool GizmoNode::UpdateGizmo(int64_t) {
    bool changed = false;
    if (std::shared_ptr<ITransform> tracker = LockTracker()) {
        const glm::mat4 transform = tracker->GetTransform(TransformSpace::World);
        // An exact comparison, so a tracker at rest costs one matrix compare and leaves the box
        // alone, while the smallest movement refreshes it.
        if (transform != m_lastTrackerTransform) {
            MarkDirty();
            RecalculateAABB();
            m_lastTrackerTransform = transform;
            changed = true;
        }
    }
    if (FollowHeadpose()) {
        changed = true;
    }
    if (m_startingPosePending.load()) {
        PlaceAtStartingPose();
        changed = true;
    }
    return changed;
}

void GizmoNode::PlaceAtStartingPose() {
    // The flag is lowered before the work and raised again on the paths that must wait. A new
    // request from another thread during the placement thus survives to the next frame instead of
    // being wiped at the end.
    m_startingPosePending.store(false);
    Scene* scene = GetScene();
    std::shared_ptr<AHeadposeGizmo> head =
        scene != nullptr && !scene->IsShutDown() ? scene->GetHeadposeGizmoNode().lock() : nullptr;
    if (!head) {
        m_startingPosePending.store(true);
        return;
    }
    // Only the first placement waits for the head to stand at its own
    // starting pose; later ones (device resets) follow the head wherever it
    // is.
    if (m_firstPlacement.load()) {
        if (!head->IsAtStartingPose()) {
            m_startingPosePending.store(true);
            return;
        }
        m_firstPlacement.store(false);
    }
    const glm::vec3 headPosition = head->GetWorldPosition();
    const glm::quat headRotation = head->GetWorldRotation();
    PlaceRelativeToHead(headPosition, headRotation);
    // Recording the pose used here stops the next FollowHeadpose from applying the same head
    // movement a second time.
    SetLastHeadPose(headPosition, headRotation);
}

// Does nothing here, so a plain gizmo's placement only records the head pose.
void GizmoNode::PlaceRelativeToHead(const glm::vec3&, const glm::quat&) {}

bool GizmoNode::FollowHeadpose() {
    // With follow off the head pose is not needed: the next frame with follow
    // on starts by recording it.
    if (!GetHeadposeFollow()) {
        // Forgetting the pose matters: otherwise switching follow back on would apply in one jump
        // all the head movement made in between.
        std::lock_guard lock(m_headPoseMutex);
        m_hasLastHeadPose = false;
        return false;
    }
    Scene* scene = GetScene();
    if (scene == nullptr || scene->IsShutDown()) {
        return false;
    }
    std::shared_ptr<AHeadposeGizmo> head = scene->GetHeadposeGizmoNode().lock();
    if (!head) {
        return false;
    }
    const glm::vec3 headPosition = head->GetWorldPosition();
    const glm::quat headRotation = head->GetWorldRotation();
    bool hasLast = false;
    glm::vec3 lastPosition;
    glm::quat lastRotation;
    {
        // The last pose is copied out so that the transform calls below, which may reach into the
        // tracker, run without the mutex.
        std::lock_guard lock(m_headPoseMutex);
        hasLast = m_hasLastHeadPose;
        lastPosition = m_lastHeadPosition;
        lastRotation = m_lastHeadRotation;
    }
    bool moved = false;
    // The first frame only records.
    if (hasLast && (headPosition != lastPosition || headRotation != lastRotation)) {
        // The gizmo moves as if fixed to the head: its offset from the old head position is turned
        // by the head's change and added to the new position. With the head staying at the origin
        // and turning 90 degrees about +Y, a gizmo at (0, 0, -2) goes to (-2, 0, 0).
        glm::quat turn = headRotation * glm::inverse(lastRotation);
        // Normalizing keeps rounding errors from building up over many frames. A zero or NaN
        // length fails the test and gives no turn at all.
        turn = glm::length(turn) > 0.0f ? glm::normalize(turn) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        const glm::vec3 position = headPosition + turn * (GetLocalPosition() - lastPosition);
        const glm::quat rotation = turn * GetLocalRotation();
        // The user-edit flag is up only around this one transform call.
        ExchangeUserEdit(true);
        SetLocalTransform(position, rotation);
        ExchangeUserEdit(false);
        moved = true;
    }
    SetLastHeadPose(headPosition, headRotation);
    return moved;
}

void GizmoNode::SetLastHeadPose(const glm::vec3& position, const glm::quat& rotation) {
    std::lock_guard lock(m_headPoseMutex);
    m_lastHeadPosition = position;
    m_lastHeadRotation = rotation;
    m_hasLastHeadPose = true;
}

// Follow is off here and the setter below ignores its argument, so FollowHeadpose just clears its
// record and returns false unless a derived gizmo supplies its own setting.
bool GizmoNode::GetHeadposeFollow() {
    return false;
}

void GizmoNode::SetHeadposeFollow(bool) {}

}  // namespace qv
