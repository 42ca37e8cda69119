// NodeBase: identity, transforms, dirty tracking and bounds.
#include <dorvalescene/core/nodebase.h>

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <glm/trigonometric.hpp>

#include <dorvalescene/core/geometryepoch.h>
#include <dorvalescene/core/scenegraph.h>
#include <logging/logger.h>
#include <utils/constants.h>
#include <utils/testpoint.h>

namespace qv {

namespace {

// glm's normalize already yields the identity for a length of 0 or less; a
// NaN or infinite component yields NaN, which callers refuse.
glm::quat NormaliseRotation(const glm::quat& q) {
    // glm compares the length with zero, and a NaN length fails that test, so bad input comes out
    // as NaN and the setters can refuse it by looking at the result alone.
    return glm::normalize(q);
}

bool HasInfinity(const glm::vec3& v) {
    return std::isinf(v.x) || std::isinf(v.y) || std::isinf(v.z);
}

glm::quat RotationFromEuler(const glm::vec3& radians) {
    float cx = std::cos(radians.x * 0.5f);
    float sx = std::sin(radians.x * 0.5f);
    float cy = std::cos(radians.y * 0.5f);
    float sy = std::sin(radians.y * 0.5f);
    float cz = std::cos(radians.z * 0.5f);
    float sz = std::sin(radians.z * 0.5f);
    return glm::quat(cx * cy * cz + sx * sy * sz,   // w
                     sx * cy * cz - cx * sy * sz,   // x
                     cx * sy * cz + sx * cy * sz,   // y
                     cx * cy * sz - sx * sy * cz);  // z
}

}  // namespace

// Builds an orthonormal basis whose third column points from eye to target, so it is the +Z axis
// that faces the target. With eye at the origin, target (5, 0, 0) and up (0, 1, 0), f is (1, 0,
// 0), s is (0, 0, -1) and u is (0, 1, 0). The result carries no translation.
glm::mat4 MakeLookAtRotation(const glm::vec3& eye, const glm::vec3& target, const glm::vec3& up) {
    glm::vec3 f = glm::normalize(target - eye);
    glm::vec3 s = glm::normalize(glm::cross(up, f));
    glm::vec3 u = glm::normalize(glm::cross(f, s));
    // Normalising a zero vector gives NaN here. That happens when eye equals target, or when up is
    // parallel to the view direction and the cross product vanishes; either NaN reaches s, so f
    // needs no test of its own.
    if (HasNaN(s) || HasNaN(u)) {
        return IdentityMatrix;
    }
    glm::mat4 result = IdentityMatrix;
    result[0] = glm::vec4(s, 0.0f);
    result[1] = glm::vec4(u, 0.0f);
    result[2] = glm::vec4(f, 0.0f);
    return result;
}

// An id that tests false is replaced by a fresh one. The snapshot starts as an empty list, not as
// null, because IsDirty dereferences it without first going through GetChildren.
NodeBase::NodeBase(Scene* scene, const std::string& name, const Uuid& id)
    : m_id(id ? id : Uuid::Generate()),
      m_name(name),
      m_childrenSnapshot(std::make_shared<const NodeList>()),
      m_scene(scene) {}

NodeBase::~NodeBase() {
    // What a derived structure took from this node is gone with it.
    GeometryEpoch::Bump();
}

Uuid NodeBase::GetNewID() {
    return Uuid::Generate();
}

std::string NodeBase::GetName() const {
    std::lock_guard lock(m_nameMutex);
    return m_name;
}

void NodeBase::SetName(const std::string& name) {
    std::lock_guard lock(m_nameMutex);
    m_name = name;
}

// Unknown and values without a case share the return after the switch. Leaving out a default label
// lets compilers warn when a new enumerator is not listed.
std::string NodeBase::NodeTypeToString(NodeType type) {
    switch (type) {
        case NodeType::MeshNode: return "Mesh Node";
        case NodeType::SplashModelNode: return "Splash Model Node";
        case NodeType::GizmoNode: return "Gizmo Node";
        case NodeType::HeadposeGizmo: return "Headpose Gizmo";
        case NodeType::InputControllerGizmo: return "Input Controller Gizmo";
        case NodeType::HandGestureGizmo: return "Hand Gesture Gizmo";
        case NodeType::ImageTargetGizmo: return "Image Target Gizmo";
        case NodeType::ManipulationGizmo: return "Manipulation Gizmo";
        case NodeType::CompassGizmo: return "Compass Gizmo";
        case NodeType::ViewGridGizmo: return "View Grid Gizmo";
        case NodeType::Frustum: return "Frustum Gizmo";
        case NodeType::EyeFixationGizmo: return "Eye Fixation";
        case NodeType::PCFNode: return "PCF Node";
        case NodeType::GeometryCacheBlock: return "Geometry Cache Block";
        case NodeType::RoomNode: return "Room Node";
        case NodeType::LightNode: return "Light Node";
        case NodeType::LightGizmo: return "Light Gizmo";
        case NodeType::Primitive: return "Primitive";
        case NodeType::PivotPoint: return "Pivot Point";
        case NodeType::Unknown: break;
    }
    return "Unknown Node Type";
}

// Local setters.

void NodeBase::SetLocalPosition(const glm::vec3& position) {
    // A stored NaN would spread through the matrices to the children and the boxes. It would also
    // defeat the equality test below, since NaN never equals itself.
    if (HasNaN(position)) {
        LOG_WARNING("Nan generated in operation setting position for node %s", GetName().c_str());
        return;
    }
    {
        std::lock_guard lock(m_transformMutex);
        if (position == m_localPosition) {
            return;
        }
        m_localPosition = position;
    }
    // Called after the lock scope has closed: MarkDirty takes the transform mutex itself and goes
    // on to other nodes, which must not happen while this node's mutex is held.
    MarkDirty();
}

void NodeBase::SetLocalScale(const glm::vec3& scale) {
    if (HasNaN(scale)) {
        LOG_WARNING("Nan generated in operation setting scale for node %s", GetName().c_str());
        return;
    }
    {
        std::lock_guard lock(m_transformMutex);
        if (scale == m_localScale) {
            return;
        }
        m_localScale = scale;
    }
    MarkDirty();
}

void NodeBase::SetLocalRotation(const glm::quat& rotation) {
    // The comparison and the store both use the normalised value, so passing (2, 0, 0, 0) to a
    // node at identity changes nothing. A quaternion and its negation are the same rotation but
    // compare unequal, so that switch still marks the node.
    glm::quat normalised = NormaliseRotation(rotation);
    if (HasNaN(normalised)) {
        LOG_WARNING("Nan generated in operation setting rotation for node %s", GetName().c_str());
        return;
    }
    {
        std::lock_guard lock(m_transformMutex);
        if (normalised == m_localRotation) {
            return;
        }
        m_localRotation = normalised;
        m_localEulerDegrees = glm::degrees(QuatToEulerAngles(normalised));
    }
    MarkDirty();
}

// Sets both values or neither: position and rotation are tested before either is stored. Both go
// in under one lock, so a reader of the local matrix cannot catch the new position with the old
// rotation, and one MarkDirty covers the pair.
void NodeBase::SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) {
    if (HasNaN(position)) {
        LOG_WARNING("Nan generated in operation setting position for node %s", GetName().c_str());
        return;
    }
    // An infinite component survives the NaN test of the raw value but
    // normalises to NaN; test what would be stored.
    glm::quat normalised = NormaliseRotation(rotation);
    if (HasNaN(rotation) || HasNaN(normalised)) {
        LOG_WARNING("Nan generated in operation setting rotation for node %s", GetName().c_str());
        return;
    }
    bool changed = false;
    {
        std::lock_guard lock(m_transformMutex);
        if (position != m_localPosition) {
            m_localPosition = position;
            changed = true;
        }
        if (normalised != m_localRotation) {
            m_localRotation = normalised;
            m_localEulerDegrees = glm::degrees(QuatToEulerAngles(normalised));
            changed = true;
        }
    }
    if (changed) {
        MarkDirty();
    }
}

// Changes the chosen axes and keeps the others as last entered. The angles are merged in degrees
// from the stored triple, not from the quaternion, because one rotation has several Euler triples
// and the untouched axes could jump.
void NodeBase::SetLocalEulerRotation(const glm::vec3& degrees, bool setX, bool setY, bool setZ) {
    glm::vec3 merged = GetLocalEulerDegrees();
    if (setX) {
        merged.x = degrees.x;
    }
    if (setY) {
        merged.y = degrees.y;
    }
    if (setZ) {
        merged.z = degrees.z;
    }
    SetLocalRotation(RotationFromEuler(glm::radians(merged)));
    if (HasNaN(merged)) {
        return;  // refused above; the stored angles stay those of the stored rotation
    }
    // SetLocalRotation has stored angles worked out from the quaternion; the entered ones go back
    // over them. After Y is set to 270 the node keeps (0, 270, 0), so a later X of 10 merges to
    // (10, 270, 0).
    std::lock_guard lock(m_transformMutex);
    m_localEulerDegrees = merged;
}

// World setters.

void NodeBase::SetWorldPosition(const glm::vec3& position) {
    glm::mat4 parentWorld = IdentityMatrix;
    if (std::shared_ptr<NodeBase> parent = GetLiveParent()) {
        parentWorld = parent->GetWorldTransform();
    }
    glm::vec3 local = glm::vec3(glm::inverse(parentWorld) * glm::vec4(position, 1.0f));
    if (HasNaN(local)) {
        LOG_WARNING("Nan generated in operation setting position for node %s", GetName().c_str());
        return;
    }
    {
        std::lock_guard lock(m_transformMutex);
        if (local == m_localPosition) {
            return;
        }
        m_localPosition = local;
    }
    MarkDirty();
}

void NodeBase::SetWorldRotation(const glm::quat& rotation) {
    std::shared_ptr<NodeBase> parent = GetLiveParent();
    if (!parent) {
        SetLocalRotation(rotation);
        return;
    }
    // World rotation is parent times local, so the parent's inverse has to stand on the left.
    // Under a parent turned 90 degrees about Y, a wanted 120 degrees about Y is stored as 30.
    SetLocalRotation(NormaliseRotation(glm::inverse(parent->GetWorldRotation()) * rotation));
}

void NodeBase::SetWorldScale(const glm::vec3& scale) {
    std::shared_ptr<NodeBase> parent = GetLiveParent();
    if (!parent) {
        SetLocalScale(scale);
        return;
    }
    // Divides axis by axis: a wanted (1, 6, 2) under a parent scale of (2, 2, 4) is stored as
    // (0.5, 3, 0.5).
    glm::vec3 local = scale / parent->GetWorldScale();
    // A zero in the parent's world scale gives an infinity (or NaN for 0/0,
    // which SetLocalScale refuses).
    if (HasInfinity(local) && !HasNaN(local)) {
        LOG_WARNING("Nan generated in operation setting scale for node %s", GetName().c_str());
        return;
    }
    SetLocalScale(local);
}

// Getters.

glm::vec3 NodeBase::GetLocalPosition() {
    std::lock_guard lock(m_transformMutex);
    return m_localPosition;
}

glm::quat NodeBase::GetLocalRotation() {
    std::lock_guard lock(m_transformMutex);
    return m_localRotation;
}

glm::vec3 NodeBase::GetLocalScale() {
    std::lock_guard lock(m_transformMutex);
    return m_localScale;
}

glm::vec3 NodeBase::GetLocalEulerDegrees() {
    std::lock_guard lock(m_transformMutex);
    return m_localEulerDegrees;
}

// Returns the cached local matrix, rebuilding it first when a setter has marked it. The product
// scales first, then rotates, then translates: at position (5, 0, 0) with scale 2 and no rotation,
// the point (1, 0, 0) lands at (7, 0, 0).
glm::mat4 NodeBase::GetLocalTransform() {
    std::lock_guard lock(m_transformMutex);
    if (!m_localMatrixDirty.load()) {
        return m_localMatrix;
    }
    glm::mat4 translation = glm::translate(IdentityMatrix, m_localPosition);
    glm::mat4 rotation = glm::mat4_cast(m_localRotation);
    glm::mat4 scale = glm::scale(IdentityMatrix, m_localScale);
    m_localMatrix = translation * rotation * scale;
    m_localMatrixDirty.store(false);
    // A world matrix cached earlier was built on the local matrix just replaced, so it must not be
    // served again.
    m_worldMatrixDirty.store(true);
    return m_localMatrix;
}

// Returns matrix, position, rotation and scale as one consistent set, from the cache when it is
// valid and otherwise worked out through the parent chain. The world getters go through here.
// Callers get the values by copy, because a result overtaken by a change is returned but not
// cached.
NodeBase::WorldValues NodeBase::RefreshWorld() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(m_transformMutex);
        if (!m_worldMatrixDirty.load()) {
            return WorldValues{m_worldMatrix, m_worldPosition, m_worldRotation, m_worldScale};
        }
        // Taken before any input is read, so a change at any later point shows up as a different
        // count. An ancestor's MarkDirty descends to this node and raises this same counter, so
        // there is no need to watch the ancestors' counters.
        generation = m_transformGeneration;
    }
    // No lock is held while other nodes are asked: the transform mutex stays
    // the innermost lock, also up the parent chain.
    glm::mat4 local = GetLocalTransform();
    glm::mat4 parentWorld = IdentityMatrix;
    std::shared_ptr<NodeBase> parent = GetLiveParent();
    if (parent) {
        parentWorld = parent->GetWorldTransform();
    }
    WorldValues values;
    values.matrix = parentWorld * local;
    glm::vec3 c0(values.matrix[0]);
    glm::vec3 c1(values.matrix[1]);
    glm::vec3 c2(values.matrix[2]);
    values.position = glm::vec3(values.matrix[3]);
    // The column lengths are the scale along each axis. A length is never negative, so a local
    // scale of -2 reads back as 2.
    values.scale = glm::vec3(glm::length(c0), glm::length(c1), glm::length(c2));
    // Dividing the columns by their lengths leaves a pure rotation for quat_cast; the test keeps
    // out a division by zero.
    if (values.scale.x > 0.0f && values.scale.y > 0.0f && values.scale.z > 0.0f) {
        values.rotation = glm::quat_cast(glm::mat3(c0 / values.scale.x, c1 / values.scale.y, c2 / values.scale.z));
    } else {
        // A zero scale leaves no rotation in the matrix: compose the
        // rotations instead.
        const glm::quat parentRotation = parent ? parent->GetWorldRotation() : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        values.rotation = parentRotation * GetLocalRotation();
    }

    // The values may be stale by now (this node or an ancestor moved while
    // they were worked out): the generation says, and only fresh ones are
    // kept.
    ReachTestPoint("node.world-computed", this);
    std::lock_guard lock(m_transformMutex);
    // On a mismatch the world flag stays set and the next call works the values out again. Storing
    // them anyway would clear the flag over a stale matrix.
    if (generation == m_transformGeneration) {
        m_worldMatrix = values.matrix;
        m_worldPosition = values.position;
        m_worldScale = values.scale;
        m_worldRotation = values.rotation;
        m_worldMatrixDirty.store(false);
        // The node's box is built from its world position, so a box computed before this refresh
        // no longer holds.
        m_boundsDirty.store(true);
    }
    return values;
}

glm::mat4 NodeBase::GetWorldTransform() {
    return RefreshWorld().matrix;
}

glm::vec3 NodeBase::GetWorldPosition() {
    return RefreshWorld().position;
}

glm::quat NodeBase::GetWorldRotation() {
    return RefreshWorld().rotation;
}

glm::vec3 NodeBase::GetWorldScale() {
    return RefreshWorld().scale;
}

// A node counts as enabled only if it and its whole parent chain are; disabling a parent hides its
// subtree without touching the children's own flags.
bool NodeBase::IsEnabled() {
    if (!m_enabled.load()) {
        return false;
    }
    std::shared_ptr<NodeBase> parent = GetLiveParent();
    return !parent || parent->IsEnabled();
}

void NodeBase::SetEnabled(bool enabled) {
    // The exchange lets just a real switch through. It has to mark the node because a parent's box
    // leaves out disabled children, so the boxes above change as well.
    if (m_enabled.exchange(enabled) != enabled) {
        MarkDirty();
    }
}

// Dirty tracking.

bool NodeBase::IsDirty() {
    if (m_dirty.load()) {
        return true;
    }
    NodeListPtr children = m_childrenSnapshot.Load();
    for (const std::weak_ptr<NodeBase>& weakChild : *children) {
        if (std::shared_ptr<NodeBase> child = weakChild.lock(); child && child->IsDirty()) {
            return true;
        }
    }
    return false;
}

// Brings the world values and the box up to date, makes that box the previous one, and returns
// whether the node was dirty. The order matters: refreshing the matrix can mark the box stale, and
// the box must be current before it is kept.
bool NodeBase::UpdateIfDirty() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(m_transformMutex);
        generation = m_transformGeneration;
    }
    GetWorldTransform();
    RecalculateAABB();
    KeepBoxAsPrevious();
    std::lock_guard lock(m_transformMutex);
    // MarkDirty raises the count and sets m_dirty under this same mutex, so an equal count means
    // no such change has slipped in and the flag can be cleared.
    if (generation != m_transformGeneration) {
        // Changed while the values were refreshed: stays dirty for the next
        // update instead of losing the change.
        return m_dirty.load();
    }
    return m_dirty.exchange(false);
}

// Marks this node and its subtree stale, then the boxes of its ancestors, and finally counts the
// change. Setters call it after storing the new value.
void NodeBase::MarkDirty() {
    // The new local value is already stored, but while the world flag is clear GetWorldTransform
    // still returns the cached matrix from before the change. Flags must therefore be set after
    // this block. A node already dirty skips it: moved from 0 to 1 to 2 between updates, it keeps
    // the box from 0.
    if (!m_dirty.load()) {
        // Keep the box from before the change for the observed-geometry cache.
        GetWorldTransform();
        RecalculateAABB();
        KeepBoxAsPrevious();
    }
    {
        std::lock_guard lock(m_transformMutex);
        ++m_transformGeneration;
        m_boundsDirty.store(true);
        m_worldMatrixDirty.store(true);
        m_localMatrixDirty.store(true);
        m_dirty.store(true);
    }
    // The children's world matrices contain this node's, so they go stale too. The walk starts
    // after the mutex is released.
    NodeListPtr children = GetChildren();
    for (const std::weak_ptr<NodeBase>& weakChild : *children) {
        if (std::shared_ptr<NodeBase> child = weakChild.lock()) {
            child->MarkDirty();
        }
    }
    MarkParentBoundsDirty();
    // Counted last, once every flag is set: a reader that sees the change
    // counted also sees the stale values marked. A node of a graph counts in
    // its graph, any other in the process-wide epoch.
    if (std::shared_ptr<SceneGraph> graph = GetSceneGraph()) {
        graph->MarkNodeChanged(this);
    } else {
        GeometryEpoch::Bump();
    }
}

// Marks boxes and dirty flags up to the root. The ancestors' matrices are left valid, since a
// parent's transform does not depend on its children.
void NodeBase::MarkParentBoundsDirty() {
    std::shared_ptr<NodeBase> ancestor = GetLiveParent();
    while (ancestor) {
        ancestor->m_boundsDirty.store(true);
        ancestor->m_dirty.store(true);
        ancestor = ancestor->GetLiveParent();
    }
}

// Bounds.

void NodeBase::RecalculateAABB() {
    // The node's own part is a single point at its world position, a box with no extent.
    RecalculateAABBWith([this] {
        AABB own;
        own.AddPoint(GetWorldPosition());
        return own;
    });
}

// Rebuilds both boxes if they are stale; ownBox runs only in that case. The flag is tested again
// under the mutex because another thread may have finished the work while this one waited. The
// mutex is held while the children are asked for their boxes, so bounds locks are taken from
// parent to child; taking them upwards could deadlock.
void NodeBase::RecalculateAABBWith(const std::function<AABB()>& ownBox) {
    if (!m_boundsDirty.load()) {
        return;
    }
    std::lock_guard lock(m_boundsMutex);
    if (!m_boundsDirty.load()) {
        return;
    }
    AABB all;
    NodeListPtr children = GetChildren();
    for (const std::weak_ptr<NodeBase>& weakChild : *children) {
        std::shared_ptr<NodeBase> child = weakChild.lock();
        if (child && child->IsEnabled()) {
            all.AddAABB(child->GetAABB());
        }
    }
    const AABB own = ownBox();
    // The two corners are enough to enclose the own box. An own point at the origin and a child
    // box from (2, 0, 0) to (3, 1, 1) give (0, 0, 0) to (3, 1, 1).
    all.AddPoint(own.max);
    all.AddPoint(own.min);
    m_localAabb = own;
    m_aabb = all;
    MarkParentBoundsDirty();
    // Cleared last, because a child that rebuilt its box above has set this node's flag again
    // through MarkParentBoundsDirty.
    m_boundsDirty.store(false);
}

// The world transform is refreshed first because that may mark the box stale; RecalculateAABB
// alone could return early with the old one.
AABB NodeBase::GetAABB() {
    GetWorldTransform();
    RecalculateAABB();
    std::lock_guard lock(m_boundsMutex);
    return m_aabb;
}

// Local here means without the children, not in local coordinates: the default own box is a point
// in world space.
AABB NodeBase::GetLocalAABB() {
    GetWorldTransform();
    RecalculateAABB();
    std::lock_guard lock(m_boundsMutex);
    return m_localAabb;
}

// Returns the box last kept by MarkDirty or UpdateIfDirty and refreshes nothing, since a refresh
// would lose the state before the change.
AABB NodeBase::GetPreviousAABB() {
    std::lock_guard lock(m_boundsMutex);
    return m_previousAabb;
}

void NodeBase::KeepBoxAsPrevious() {
    std::lock_guard lock(m_boundsMutex);
    m_previousAabb.SetFromCorners(m_aabb);
}

}  // namespace qv
