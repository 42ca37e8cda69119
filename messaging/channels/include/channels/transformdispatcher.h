// Couples one device pose to a transform channel: setters record numbered
// local changes, Update publishes them and folds in the poses the channel
// delivers back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <channels/channelobservertemplate.h>
#include <channels/channelproducertemplate.h>
#include <utils/qvplatformtypes.h>

namespace qv {

// Setters and readers may run on any thread; Update runs on the owning
// device's thread, which owns the channel endpoints (never freed here). One
// plain mutex guards the base pose and both change lists; publishing happens
// only inside Update, under it.
//
// Each change carries one contributor entry {contributor id, sequence}. An
// observed pose carries the channel's absolute pose and, per contributor, the
// highest sequence that pose already includes; readers replay the changes not
// yet acknowledged on top of the last observed pose.
class TransformDispatcher {
public:
    using TransformProducer = ChannelProducerTemplate<qv::ch::TransformChannelDataEvent>;
    using TransformObserver = ChannelObserverTemplate<qv::ch::TransformChannelDataEvent>;
    using IndexedTransformProducer = ChannelProducerTemplate<qv::ch::IndexedTransformChannelDataEvent>;
    using IndexedTransformObserver = ChannelObserverTemplate<qv::ch::IndexedTransformChannelDataEvent>;
    using DataList = std::list<std::shared_ptr<IData>>;

    // Without a producer nothing is published and changes stay pending; the
    // list keeps at most this many, dropping the oldest with a warning. The
    // pose does not change by it: a dropped change is already in the base
    // pose, or is folded into it when an observer is set.
    static constexpr size_t kMaxPendingChanges = 256;

    TransformDispatcher() = default;
    TransformDispatcher(const TransformDispatcher&) = delete;
    TransformDispatcher& operator=(const TransformDispatcher&) = delete;

    // Plain mode on a "Transform" channel. The producer is required, the
    // observer optional (without one every change applies at once and
    // nothing is acknowledged).
    void Init(const std::string& name, int32_t contributorId, TransformProducer* producer, TransformObserver* observer);
    // Indexed mode: one object (index) of an "Indexed Transform" channel.
    void Init(const std::string& name, int32_t contributorId, const QVCoordinateFrameUID& index,
              IndexedTransformProducer* producer, IndexedTransformObserver* observer);

    // Every setter returns false, recording nothing, when an argument holds a
    // NaN. Euler forms take degrees, applied as glm's quaternion from Euler
    // angles (x pitch, y yaw, z roll).
    bool SetPosition(const glm::vec3& position);
    bool SetPosition(float x, float y, float z);
    bool MovePosition(const glm::vec3& delta);
    bool MovePosition(float x, float y, float z);
    bool SetOrientation(const glm::quat& orientation);
    bool SetOrientation(const glm::vec3& degrees);
    bool SetOrientation(float x, float y, float z);
    // In world space: rotation × orientation.
    bool RotateOrientation(const glm::quat& rotation);
    bool RotateOrientation(const glm::vec3& degrees);
    bool RotateOrientation(float x, float y, float z);
    // In the pose's own frame: orientation × rotation.
    bool RotateOrientationLocally(const glm::quat& rotation);
    bool RotateOrientationLocally(const glm::vec3& degrees);
    bool RotateOrientationLocally(float x, float y, float z);
    bool SetTransform(const glm::vec3& position, const glm::quat& orientation);
    bool MoveTransform(const glm::vec3& delta, const glm::quat& rotation);
    // Rotates locally first, then moves by the delta turned into the new
    // orientation's frame.
    bool MoveTransformLocally(const glm::vec3& delta, const glm::quat& rotation);

    // The current pose: the base with every unacknowledged and pending change
    // replayed (only when an observer is set).
    glm::vec3 GetPosition();
    glm::quat GetOrientation();
    // X, Y, Z Euler angles in degrees.
    glm::vec3 GetOrientationEuler();
    QVTransform GetTransform();
    void MixLocalTransforms(glm::vec3& position, glm::quat& orientation);

    // Plain mode: publishes the pending changes and applies the observer's
    // poses. True when something was published or applied. Logs an error and
    // returns false in indexed mode.
    bool Update();
    // Indexed mode: the same, with the observed items the caller took once
    // from the shared observer (the list is not changed; items of other
    // indices are skipped). Logs an error and returns false in plain mode.
    bool Update(const DataList& data);

    void ClearLocalChanges();
    // Sets the base pose; records and publishes nothing.
    void ResetTransform(const glm::vec3& position, const glm::quat& orientation);

private:
    enum class Operation {
        SetPosition,
        SetOrientation,
        SetTransform,
        MovePosition,
        RotateOrientation,
        RotateOrientationLocally,
        MoveTransform,
        MoveTransformLocally,
    };
    static constexpr int32_t kPlainMode = 0;
    static constexpr int32_t kIndexedMode = 1;

    bool Record(Operation operation, const glm::vec3& position, const glm::quat& rotation);
    void ApplyDirectly(Operation operation, const glm::vec3& position, const glm::quat& rotation);
    bool HasObserver() const;
    bool HasProducer() const;
    void Publish(ChannelProducer* producer, bool observed);
    void TakeObservedPose(const qv::ch::TransformChannelDataEvent& pose);

    std::string m_name;
    int32_t m_contributorId = -1;
    std::atomic<int32_t> m_sequence{0};
    int32_t m_mode = kPlainMode;
    TransformProducer* m_producer = nullptr;
    TransformObserver* m_observer = nullptr;
    QVCoordinateFrameUID m_index;
    IndexedTransformProducer* m_indexedProducer = nullptr;
    IndexedTransformObserver* m_indexedObserver = nullptr;

    std::mutex m_mutex;
    DataList m_pendingChanges;
    DataList m_unacknowledgedChanges;
    // Set while pending changes overflow, so the drop is reported once.
    bool m_droppingPending = false;
    glm::vec3 m_basePosition{0.0f, 0.0f, 0.0f};
    glm::quat m_baseOrientation{1.0f, 0.0f, 0.0f, 0.0f};
};

}  // namespace qv
