// TransformTracker: the scene-side view of one device transform, read from
// and written to the device's TransformDispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/rigidtransform.h>

namespace qv {

class TransformDispatcher;

// A tracker keeps no pose of its own: getters read the dispatcher, setters
// hand changes to it (a value equal to the current one is dropped, so it
// sends nothing on the channel). It has no parent, so local and world are
// the same, and no scale: scale setters do nothing, getters read (1, 1, 1).
//
// Created and owned by the TrackerManager; gizmos follow it through a weak
// link. UpdateTracker runs on the server device's thread under the manager's
// lock; getters and setters run on the main thread (gizmos) and command
// threads. The dispatcher guards its own pose; m_poseMutex guards the
// tracker's last-seen pose and matrix cache (a leaf: nothing is called while
// it is held). enabled is atomic.
class TransformTracker : public RigidTransform {
public:
    // Takes the next id of the process-wide counter (from 1). dispatcher may
    // be empty only for a tracker that is never updated.
    explicit TransformTracker(std::shared_ptr<TransformDispatcher> dispatcher);
    TransformTracker(uint64_t id, std::shared_ptr<TransformDispatcher> dispatcher);
    ~TransformTracker() override;
    TransformTracker(const TransformTracker&) = delete;
    TransformTracker& operator=(const TransformTracker&) = delete;

    uint64_t GetID() const { return m_id; }
    const std::shared_ptr<TransformDispatcher>& GetDispatcher() const { return m_dispatcher; }

    // Reads the dispatcher's pose; true when any of its seven components
    // differs (exactly) from the pose at the last reported change, which it
    // then becomes. False without a dispatcher.
    virtual bool UpdateTracker();

    void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) override;
    // translate(position) * rotation of the dispatcher's pose; without one,
    // the last matrix computed (identity at first).
    glm::mat4 GetWorldTransform() override;
    void SetWorldPosition(const glm::vec3& position) override;
    glm::vec3 GetWorldPosition() override;
    void SetWorldRotation(const glm::quat& rotation) override;
    glm::quat GetWorldRotation() override;
    bool IsEnabled() override { return m_enabled.load(); }
    // Nothing else reacts; a gizmo following a disabled tracker is hidden.
    void SetEnabled(bool enabled) override { m_enabled.exchange(enabled); }

private:
    const uint64_t m_id;
    std::atomic<bool> m_enabled{true};
    const std::shared_ptr<TransformDispatcher> m_dispatcher;

    mutable std::mutex m_poseMutex;  // guards the three members below
    glm::vec3 m_lastPosition{0.0f};
    glm::quat m_lastRotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::mat4 m_transformCache{1.0f};
};

}  // namespace qv
