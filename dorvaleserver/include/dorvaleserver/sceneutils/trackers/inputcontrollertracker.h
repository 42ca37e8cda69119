// InputControllerTracker: the pose of one simulated input controller, as its
// transform dispatcher holds it.
#pragma once

#include <memory>
#include <mutex>

#include <channels/channelobservertemplate.h>
#include <channels/transformdispatcher.h>

#include <dorvaleserver/scene/core/itransform.h>

#include "channels.pb.h"

namespace qv {

// A tracker has no parent: local and world values are the same and the scale
// is one. Update runs on the server device's thread; the getters on any
// thread (the pose is copied under the tracker's mutex).
//
// So far the pose and the enabled switch; the controller's buttons and state
// channel come with the trackers.
class InputControllerTracker : public ITransform {
public:
    using StateObserver = ChannelObserverTemplate<qv::ch::InputControllerDataEvent>;

    // observer is the controller's state channel, owned by the server device
    // (not null); dispatcher the controller's pose (not null).
    InputControllerTracker(StateObserver* observer, std::shared_ptr<TransformDispatcher> dispatcher);
    ~InputControllerTracker() override;

    // Copies the dispatcher's pose while enabled; true when it changed.
    bool Update();
    StateObserver* GetStateObserver() const { return m_observer; }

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
    // Scale setters do nothing; the getters return (1, 1, 1).
    void SetLocalScale(const glm::vec3& scale) override;
    glm::vec3 GetLocalScale() override;
    void SetWorldScale(const glm::vec3& scale) override;
    glm::vec3 GetWorldScale() override;
    bool IsEnabled() override;
    void SetEnabled(bool enabled) override;

private:
    StateObserver* m_observer;  // not owned
    std::shared_ptr<TransformDispatcher> m_dispatcher;
    std::mutex m_mutex;  // guards the pose and the switch
    glm::vec3 m_position{0.0f};
    glm::quat m_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    bool m_enabled = true;
};

}  // namespace qv
