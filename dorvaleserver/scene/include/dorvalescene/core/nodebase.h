// NodeBase: a node of the 3D scene, with its transform, parent and children,
// bounds and render hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <dorvalescene/core/aabb.h>
#include <dorvalescene/core/itransform.h>
#include <dorvalescene/core/nodetype.h>
#include <dorvalescene/core/rendercontext.h>
#include <utils/guardedptr.h>
#include <utils/mathutils.h>
#include <utils/uuid.h>

namespace qv {

class NodeBase;
class Scene;
class SceneGraph;

// A copy-on-write list of nodes: never changed once published, so a reader
// may walk it while the tree changes. Entries whose node died are skipped.
using NodeList = std::vector<std::weak_ptr<NodeBase>>;
using NodeListPtr = std::shared_ptr<const NodeList>;

// The rotation whose local +Z axis points from eye to target and whose +Y
// axis leans towards up, as a rotation-only matrix; the identity when eye
// equals target or the view direction is parallel to up.
glm::mat4 MakeLookAtRotation(const glm::vec3& eye, const glm::vec3& target, const glm::vec3& up);

// Every object placed in the scene derives from NodeBase. Nodes are made with
// std::make_shared and owned by exactly one place: a scene graph's top-level
// list, their parent's children, or (detached) only by outside holders. The
// parent is held weakly; an expired parent counts as no parent.
//
// Threads. The main thread reads and draws the tree every frame; command
// handlers on the server device's thread, the console thread, loader threads
// and trackers change nodes meanwhile. What guards what:
// - The transform (local values, Euler angles, cached matrices and world
//   values) is guarded by the node's transform mutex. Getters return copies.
//   Nothing else is locked or called while it is held.
// - The boxes are guarded by the bounds mutex, which serialises their
//   recomputation; the recomputation holds it while it refreshes the children
//   (parent before child).
// - The children list and the rebuild of its snapshot are guarded by the
//   children mutex; readers copy the snapshot pointer and never wait on it.
// - The dirty flags, enabled, manipulated and childrenChanged are atomics;
//   the parent, the scene graph and the children snapshot are GuardedPtr
//   references, read and replaced whole.
// - The name is guarded by its own mutex (a leaf): GetName returns a copy.
// - The node type and the drawing and selection switches are not guarded:
//   they are set while the node is built, and a caller that changes one
//   later must keep that change apart from drawing.
// Lock order: scene mutex, graph mutex, bounds mutex (parent before child),
// children mutex, transform mutex. GuardedPtr locks are leaves. The render
// pass takes none of the first two.
class NodeBase : public ITransform, public std::enable_shared_from_this<NodeBase> {
public:
    // A nil id is replaced by a fresh random one. scene is not owned and may
    // be null (a node made for no scene sends no events).
    NodeBase(Scene* scene, const std::string& name, const Uuid& id);
    ~NodeBase() override;
    NodeBase(const NodeBase&) = delete;
    NodeBase& operator=(const NodeBase&) = delete;

    // Identity and kind.
    static Uuid GetNewID();
    static std::string NodeTypeToString(NodeType type);
    const Uuid& GetID() const { return m_id; }
    // A copy: the console and command threads rename nodes while others
    // read the name.
    std::string GetName() const;
    void SetName(const std::string& name);
    NodeType GetNodeType() const { return m_nodeType; }
    void SetNodeType(NodeType type) { m_nodeType = type; }
    Scene* GetScene() const { return m_scene; }

    // The transform. Setters refuse NaN with a warning naming the node and
    // keep the old values; a value equal to the stored one changes nothing.
    void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) override;
    virtual glm::mat4 GetLocalTransform();
    virtual glm::mat4 GetWorldTransform();
    virtual void SetLocalPosition(const glm::vec3& position);
    virtual glm::vec3 GetLocalPosition();
    virtual void SetWorldPosition(const glm::vec3& position);
    virtual glm::vec3 GetWorldPosition();
    virtual void SetLocalRotation(const glm::quat& rotation);
    virtual glm::quat GetLocalRotation();
    virtual void SetWorldRotation(const glm::quat& rotation);
    virtual glm::quat GetWorldRotation();
    // Zero and negative scales are taken.
    virtual void SetLocalScale(const glm::vec3& scale);
    virtual glm::vec3 GetLocalScale();
    // Refuses a result that is infinite (a parent with a zero world scale) as
    // it refuses NaN.
    virtual void SetWorldScale(const glm::vec3& scale);
    virtual glm::vec3 GetWorldScale();
    // True when this node and every live ancestor are enabled.
    bool IsEnabled() override;
    void SetEnabled(bool enabled) override;

    // ITransform: each space reaches the named form above, so a subclass
    // overrides those.
    glm::mat4 GetTransform(TransformSpace space) final {
        return space == TransformSpace::Local ? GetLocalTransform() : GetWorldTransform();
    }
    glm::vec3 GetPosition(TransformSpace space) final {
        return space == TransformSpace::Local ? GetLocalPosition() : GetWorldPosition();
    }
    glm::quat GetRotation(TransformSpace space) final {
        return space == TransformSpace::Local ? GetLocalRotation() : GetWorldRotation();
    }
    glm::vec3 GetScale(TransformSpace space) final {
        return space == TransformSpace::Local ? GetLocalScale() : GetWorldScale();
    }
    void SetPosition(TransformSpace space, const glm::vec3& position) final {
        space == TransformSpace::Local ? SetLocalPosition(position) : SetWorldPosition(position);
    }
    void SetRotation(TransformSpace space, const glm::quat& rotation) final {
        space == TransformSpace::Local ? SetLocalRotation(rotation) : SetWorldRotation(rotation);
    }
    void SetScale(TransformSpace space, const glm::vec3& scale) final {
        space == TransformSpace::Local ? SetLocalScale(scale) : SetWorldScale(scale);
    }

    // Dirty tracking and bounds.
    // True when this node, or any live node below it, changed since its last
    // UpdateIfDirty.
    virtual bool IsDirty();
    // Refreshes the world values and boxes, keeps the box as the previous one,
    // clears this node's own flag and returns what it was.
    virtual bool UpdateIfDirty();
    // Invalidates this node and its subtree, and the boxes of its ancestors.
    virtual void MarkDirty();

    // Render hooks, called by SceneGraph::RenderNode on the render thread.
    // Whether the node takes part in this pass.
    virtual bool CheckRender(const RenderContext& context);
    // Draws the node itself; false when drawing failed.
    virtual bool Render(const RenderContext& context);
    // The context for the node's children; a copy of the given one here.
    virtual RenderContext MakeRenderContext(const RenderContext& context);
    virtual void PreRender(const RenderContext& context);
    virtual void PostRender(const RenderContext& context);
    // Recomputes the boxes when they are stale.
    virtual void RecalculateAABB();
    // Turns the node's +Z axis towards the pass's camera; nothing without one.
    virtual void FaceCamera(const RenderContext& context);

    // Box of the node with its enabled subtree, and of the node alone, in world
    // space; both refresh first.
    AABB GetAABB();
    AABB GetLocalAABB();
    // The box as it was when the node last became dirty or was last cleaned.
    AABB GetPreviousAABB();
    // Sets the dirty and bounds flags of every live ancestor.
    void MarkParentBoundsDirty();

    // The local rotation as Euler angles in degrees, applied x, then y, then z.
    glm::vec3 GetLocalEulerDegrees();
    // Replaces the flagged components of the Euler angles and sets the rotation
    // from them; the angles read back are those given.
    void SetLocalEulerRotation(const glm::vec3& degrees, bool setX, bool setY, bool setZ);

    // Hierarchy. Each change of parent sends a parent-changed event through
    // the scene's event sender when the node has a scene and the scene a sender.
    // Makes child the last child of this node, taking it from its parent or
    // graph. With keepWorldTransform it keeps its place in the world, else its
    // local values. Refuses a null child and a child that is this node or one
    // of its ancestors.
    bool AddChild(std::shared_ptr<NodeBase> child, bool keepWorldTransform);
    // Detaches child (then owned only by the caller's reference).
    bool RemoveChild(std::shared_ptr<NodeBase> child, bool keepWorldTransform, bool sendEvent);
    // Null parents are sent as the nil id.
    static void SendParentChangedEvent(std::shared_ptr<NodeBase> node, std::shared_ptr<NodeBase> newParent,
                                       std::shared_ptr<NodeBase> oldParent);
    // The current snapshot of the children, rebuilt first when they changed.
    NodeListPtr GetChildren();
    std::weak_ptr<NodeBase> GetLastChild();
    std::weak_ptr<NodeBase> GetParent() const { return m_parent.Load(); }
    bool IsTopLevel() const { return !m_parent.Load().lock(); }
    // The topmost live ancestor, or this node.
    std::weak_ptr<NodeBase> GetRoot();
    bool IsDescendantOf(const std::shared_ptr<NodeBase>& node) const;
    bool IsAncestorOf(const std::shared_ptr<NodeBase>& node) const;
    std::shared_ptr<SceneGraph> GetSceneGraph() const { return m_sceneGraph.Load().lock(); }
    // Stores graph in this node and every live descendant.
    void SetSceneGraph(std::shared_ptr<SceneGraph> graph);
    // True when this node or a live ancestor is drawn in the late gizmo pass.
    bool IsLateRender() const;

    // Drawing and selection switches.
    bool GetLateRender() const { return m_lateRender; }
    void SetLateRender(bool value) { m_lateRender = value; }
    bool GetTransparencyOverride() const { return m_transparencyOverride; }
    void SetTransparencyOverride(bool value) { m_transparencyOverride = value; }
    bool GetUseLighting() const { return m_useLighting; }
    void SetUseLighting(bool value) { m_useLighting = value; }
    bool GetUseVertexColors() const { return m_useVertexColors; }
    void SetUseVertexColors(bool value) { m_useVertexColors = value; }
    bool GetUseTintOverride() const { return m_useTintOverride; }
    void SetUseTintOverride(bool value) { m_useTintOverride = value; }
    bool GetUseReplacementShaders() const { return m_useReplacementShaders; }
    void SetUseReplacementShaders(bool value) { m_useReplacementShaders = value; }
    bool IsScalable() const { return m_scalable; }
    void SetScalable(bool value) { m_scalable = value; }
    // Set and cleared only by the selection manager.
    bool IsSelected() const { return m_selected.load(); }
    void SetSelected(bool value) { m_selected.store(value); }
    bool IsSelectable() const { return m_selectable; }
    void SetSelectable(bool value) { m_selectable = value; }
    int32_t GetSelectionFlags() const { return m_selectionFlags; }
    void SetSelectionFlags(int32_t flags) { m_selectionFlags = flags; }
    const glm::vec4& GetSelectionColor() const { return m_selectionColor; }
    void SetSelectionColor(const glm::vec4& color) { m_selectionColor = color; }
    bool IsBillboarded() const { return m_billboarded; }
    void SetBillboarded(bool value) { m_billboarded = value; }
    bool GetShowBoundingVolume() const { return m_showBoundingVolume; }
    void SetShowBoundingVolume(bool value) { m_showBoundingVolume = value; }
    // Set by the selection manager while it moves the node.
    bool IsManipulated() const { return m_manipulated.load(); }
    void SetManipulated(bool value) { m_manipulated.store(value); }
    // Raised while the user or a client, rather than a device, sets the
    // node's transform: a gizmo that shows a device's pose then hands the
    // change on to the device. Exchange returns the previous value.
    bool IsUserEdit() const { return m_userEdit.load(); }
    bool ExchangeUserEdit(bool value) { return m_userEdit.exchange(value); }

protected:
    // The rules of RecalculateAABB, with the node's own world-space box made
    // by ownBox (called under the bounds mutex; it may read the transform)
    // instead of the point at the node's world position. For node kinds with
    // geometry.
    void RecalculateAABBWith(const std::function<AABB()>& ownBox);

private:
    struct WorldValues {
        glm::mat4 matrix{1.0f};
        glm::vec3 position{0.0f};
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
        glm::vec3 scale{1.0f};
    };

    // The world matrix and the values taken from it, recomputed when stale.
    WorldValues RefreshWorld();
    std::shared_ptr<NodeBase> GetLiveParent() const { return m_parent.Load().lock(); }
    void KeepBoxAsPrevious();

    std::atomic<bool> m_dirty{true};
    std::atomic<bool> m_boundsDirty{true};
    std::atomic<bool> m_localMatrixDirty{true};
    std::atomic<bool> m_worldMatrixDirty{true};

    // Guarded by m_transformMutex.
    mutable std::mutex m_transformMutex;
    // Counts invalidations, so that a world matrix computed from inputs that
    // changed meanwhile is returned but not cached.
    uint64_t m_transformGeneration = 0;
    glm::vec3 m_localScale{1.0f, 1.0f, 1.0f};
    glm::vec3 m_localPosition{0.0f, 0.0f, 0.0f};
    glm::quat m_localRotation{1.0f, 0.0f, 0.0f, 0.0f};  // always normalised
    glm::vec3 m_localEulerDegrees{0.0f, 0.0f, 0.0f};
    glm::vec3 m_worldPosition{0.0f, 0.0f, 0.0f};
    glm::quat m_worldRotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 m_worldScale{1.0f, 1.0f, 1.0f};
    glm::mat4 m_localMatrix{1.0f};
    glm::mat4 m_worldMatrix{1.0f};

    // Guarded by m_boundsMutex; world space.
    std::mutex m_boundsMutex;
    AABB m_aabb;          // the node with its enabled subtree
    AABB m_previousAabb;  // m_aabb when last made dirty or cleaned
    AABB m_localAabb;     // the node alone

    std::atomic<bool> m_enabled{true};
    bool m_lateRender = false;
    bool m_transparencyOverride = false;
    bool m_useLighting = true;
    bool m_useVertexColors = true;
    bool m_useTintOverride = false;
    bool m_useReplacementShaders = true;
    bool m_scalable = true;
    std::atomic<bool> m_selected{false};  // any thread reads it
    bool m_selectable = true;
    int32_t m_selectionFlags = 0;  // bit 0 is set by every gizmo node
    glm::vec4 m_selectionColor{0.286f, 0.769f, 0.859f, 1.0f};
    bool m_billboarded = false;
    bool m_showBoundingVolume = true;
    std::atomic<bool> m_manipulated{false};
    std::atomic<bool> m_userEdit{false};

    Uuid m_id;
    mutable std::mutex m_nameMutex;  // guards m_name
    std::string m_name;
    NodeType m_nodeType = NodeType::Unknown;

    std::mutex m_childrenMutex;  // guards m_children and the snapshot rebuild
    std::atomic<bool> m_childrenChanged{false};
    GuardedPtr<std::weak_ptr<NodeBase>> m_parent;
    std::vector<std::shared_ptr<NodeBase>> m_children;  // owned, insertion order
    GuardedPtr<NodeListPtr> m_childrenSnapshot;
    Scene* m_scene;  // not owned
    // Weak: the graph owns its nodes, and a graph dropped without Clear
    // would otherwise keep itself and every node it holds alive.
    GuardedPtr<std::weak_ptr<SceneGraph>> m_sceneGraph;
};

}  // namespace qv
