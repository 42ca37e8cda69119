// GizmoNode: the base of the nodes that show something other than room
// content (head set, controllers, light markers, manipulators...).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/nodebase.h>
#include <utils/guardedptr.h>

namespace qv {

// A gizmo lives as a top-level node of the scene's gizmo graph. The scene
// polls every top-level gizmo once per frame on the main thread:
// IsRequestingRemoval, then UpdateGizmo.
//
// A gizmo may follow a tracker: any ITransform (a device transform, a camera)
// to which every transform call is forwarded while it lives. The link is weak
// and never keeps the tracker alive; once a tracker it was given is gone the
// gizmo asks to be removed. The link is read and replaced whole under its own
// guard, so it may be changed from any thread (a gizmo pool hands gizmos to
// new trackers on device threads while the main thread draws them).
//
// A gizmo whose kind turns head-pose follow on is carried rigidly with the
// head-pose gizmo: each head move or turn since the previous frame is applied
// to the gizmo's pose (through its tracker when it has one).
//
// Threads: the scene calls IsRequestingRemoval, UpdateGizmo, CheckRender and
// Render on the main thread; the head-pose record and the last tracker
// matrix belong to it. The model root is set by the kind's InitGizmo before
// the gizmo is added to the scene.
class GizmoNode : public NodeBase {
public:
    // Node type 3; unlit, tint override on, no replacement shaders, not
    // scalable, selected on its own (selection group 1).
    GizmoNode(Scene* scene, const std::string& name, const Uuid& id);
    ~GizmoNode() override;

    // Stores a weak link to tracker (empty clears it) and notes that a link
    // was given, in both cases.
    void SetTracker(std::shared_ptr<ITransform> tracker);
    // Clears the link and the note together: the gizmo then asks for nothing
    // until it is given a tracker again. Used by the gizmo pool when it takes
    // a gizmo back.
    void ClearTracker();
    std::weak_ptr<ITransform> GetTracker() const { return m_tracker.Load(); }
    // Whether a tracker (also an empty one) was given since the last clear.
    bool IsTrackerAttached() const { return m_trackerAttached.load(); }

    // Whether the selection manager may delete the gizmo with the selection;
    // false by default.
    bool IsDeletable() const { return m_deletable.load(); }
    void SetDeletable(bool value) { m_deletable.store(value); }
    // The kind's model root (its sub components hang below it); empty until
    // the kind makes one.
    std::shared_ptr<NodeBase> GetModelRoot() const { return m_modelRoot.Load(); }

    // Drawn also in the device-view pass; false by default.
    bool GetRenderInDeviceView() const { return m_renderInDeviceView.load(); }
    void SetRenderInDeviceView(bool value) { m_renderInDeviceView.store(value); }

    // Forwarded to the live tracker, else the node's own transform.
    void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) override;
    glm::mat4 GetLocalTransform() override;
    glm::mat4 GetWorldTransform() override;
    void SetLocalPosition(const glm::vec3& position) override;
    glm::vec3 GetLocalPosition() override;
    void SetWorldPosition(const glm::vec3& position) override;
    glm::vec3 GetWorldPosition() override;
    void SetLocalRotation(const glm::quat& rotation) override;
    glm::quat GetLocalRotation() override;
    void SetWorldRotation(const glm::quat& rotation) override;
    glm::quat GetWorldRotation() override;
    void SetLocalScale(const glm::vec3& scale) override;
    glm::vec3 GetLocalScale() override;
    void SetWorldScale(const glm::vec3& scale) override;
    glm::vec3 GetWorldScale() override;
    // False when the node (or a parent) is disabled; else the live tracker's
    // state, or true without one.
    bool IsEnabled() override;

    // The node's rule, then never in the device-view pass unless asked for,
    // then the pass's gizmo switch.
    bool CheckRender(const RenderContext& context) override;
    // The node's drawing, then the box of the node with its children when the
    // gizmo-box switch is on (never in the device-view pass).
    bool Render(const RenderContext& context) override;

    // True once a tracker the gizmo was given has died (also an empty one);
    // the scene then removes the gizmo. Never for a gizmo given no tracker or
    // one that does not follow its tracker.
    virtual bool IsRequestingRemoval();
    // The gizmo's per-frame step; true when it changed and the view should be
    // redrawn. Here: a change of the tracker's world transform marks the node
    // dirty; with head-pose follow on, the head's move since the previous
    // frame moves the gizmo (the first frame with follow on only records the
    // head's pose); then a pending placement at the starting pose is tried
    // again. frameTimeMs is the scene update's frame time.
    virtual bool UpdateGizmo(int64_t frameTimeMs);
    // False here; kinds that follow the head keep their own switch.
    virtual bool GetHeadposeFollow();
    virtual void SetHeadposeFollow(bool follow);
    // Whether a placement at the starting pose still waits for the head.
    bool IsStartingPosePending() const { return m_startingPosePending.load(); }

protected:
    // Whether the tracker takes part in IsEnabled and in removal; true by
    // default.
    void SetFollowsTracker(bool value) { m_followsTracker.store(value); }
    std::shared_ptr<ITransform> LockTracker() const { return m_tracker.Load().lock(); }
    // Makes the model root: a plain child named GetName() + "ModelCorrection"
    // of the gizmo's node type, placed by the settings GetName() +
    // "ModelPosition", "ModelRotation" (Euler degrees) and "ModelScale" when
    // the scene has settings. For the kinds' InitGizmo.
    std::shared_ptr<NodeBase> MakeModelRoot();
    // Records the head pose as seen by the head-pose follow, so that only
    // later head moves carry the gizmo along: for a kind that has just placed
    // itself relative to the head. Any thread.
    void SetLastHeadPose(const glm::vec3& position, const glm::quat& rotation);
    // Places the gizmo at its starting pose relative to the head-pose gizmo:
    // PlaceRelativeToHead with the head's world pose, which then becomes the
    // last head pose seen by the head-pose follow. While there is no
    // head-pose gizmo or, the first time only, while the head has not yet
    // stood at its own starting pose, the placement stays pending and
    // UpdateGizmo retries it. Any thread (device reset callbacks call it as
    // well as the main thread).
    void PlaceAtStartingPose();
    // The kind's own placement for a head at (headPosition, headRotation):
    // its starting offset applied to the head. Nothing here.
    virtual void PlaceRelativeToHead(const glm::vec3& headPosition, const glm::quat& headRotation);

private:
    // The head-pose part of UpdateGizmo; true when it moved the gizmo.
    bool FollowHeadpose();

    std::atomic<bool> m_renderInDeviceView{false};
    std::atomic<bool> m_followsTracker{true};
    std::atomic<bool> m_trackerAttached{false};
    std::atomic<bool> m_deletable{false};
    // Main thread (UpdateGizmo).
    glm::mat4 m_lastTrackerTransform{1.0f};
    // The head pose last seen by the follow; a leaf lock, never held while
    // calling out.
    std::mutex m_headPoseMutex;
    glm::vec3 m_lastHeadPosition{0.0f};
    glm::quat m_lastHeadRotation{1.0f, 0.0f, 0.0f, 0.0f};
    bool m_hasLastHeadPose = false;
    std::atomic<bool> m_startingPosePending{false};
    std::atomic<bool> m_firstPlacement{true};
    GuardedPtr<std::shared_ptr<NodeBase>> m_modelRoot;
    GuardedPtr<std::weak_ptr<ITransform>> m_tracker;
};

}  // namespace qv
