// The transform dispatcher: recording, replaying, publishing and
// acknowledging pose changes.
#include <channels/transformdispatcher.h>

#include <cmath>

#include <glm/geometric.hpp>

#include <logging/logger.h>
#include <utils/mathutils.h>
#include <protoutils/protoutils.h>

namespace qv {

namespace {

using TransformEvent = qv::ch::TransformChannelDataEvent;
using IndexedTransformEvent = qv::ch::IndexedTransformChannelDataEvent;
using TransformData = ProtoMessageDataTemplate<TransformEvent>;
using IndexedTransformData = ProtoMessageDataTemplate<IndexedTransformEvent>;

// Keeps a pose that answers local changes at once, while their published result comes back later.
// Setters go through Record, which numbers a change and queues it as pending. Update publishes
// pending changes and, with an observer, holds them as unacknowledged until an observed pose
// covers their sequence. Readers replay both lists over the base pose; without an observer the
// base is changed directly instead. Init must come first, since it picks the mode and so which
// Update overload works. m_mutex guards the pose, the lists and the sequence.
const glm::vec3 kZero(0.0f, 0.0f, 0.0f);
const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);

// The flags each operation records: absolute position, absolute
// orientation, translate relative, rotate relative.
struct Flags {
    // With neither position flag set, the position is a world-space delta that is simply added; a
    // zero delta therefore means "leave the position alone".
    bool absolutePosition;
    bool absoluteOrientation;
    bool translateRelative;
    // Chooses the side of the multiplication: set, the rotation is about the object's own axes;
    // clear, about the world's.
    bool rotateRelative;
};

// The identity for a length of 0 or less.
glm::quat NormalizeOrIdentity(const glm::quat& q) {
    float length = std::sqrt(glm::dot(q, q));
    // Written as a negated comparison so that a NaN length also ends up here instead of in the
    // division.
    if (!(length > 0.0f)) {
        return kIdentity;
    }
    return q * (1.0f / length);
}

// The delta, given in the frame of orientation, in world space; a zero
// delta stays zero.
glm::vec3 TurnDelta(const glm::quat& orientation, const glm::vec3& delta) {
    float length = glm::length(delta);
    if (!(length > 0.0f)) {
        return delta;
    }
    // Turns the direction alone and then restores the length, so an orientation that is not quite
    // unit length cannot stretch the move. A quarter turn about Y takes (0, 0, 2) to (2, 0, 0).
    return glm::normalize(orientation * (delta / length)) * length;
}

// The pose event of a recorded change of either mode; null for anything else.
const TransformEvent* PoseOf(const std::shared_ptr<IData>& change) {
    // The returned pointer points into the sample, so it is valid only while the caller keeps
    // change alive.
    if (auto plain = std::dynamic_pointer_cast<TransformData>(change)) {
        return &plain->event;
    }
    if (auto indexed = std::dynamic_pointer_cast<IndexedTransformData>(change)) {
        return &indexed->event.transform();
    }
    return nullptr;
}

// Applies one recorded change to the pose, by its flags.
void ReplayPose(const TransformEvent& event, glm::vec3& position, glm::quat& orientation) {
    glm::quat rotation;
    ProtoUtils::ConvertTo(event.transform().rotation(), &rotation);
    // A NaN rotation drops the whole change, its position part included.
    if (HasNaN(rotation)) {
        LOG_WARNING("nan value found in local unobserved transform data");
        return;
    }
    if (event.absolute_orientation()) {
        orientation = rotation;
    } else {
        // Relative rotations pile up over many replays, so the product is brought back to unit
        // length. An identity rotation leaves the orientation as it was, which is how a pure move
        // passes through here.
        orientation = NormalizeOrIdentity(event.rotate_relative() ? orientation * rotation : rotation * orientation);
    }
    glm::vec3 delta;
    ProtoUtils::ConvertTo(event.transform().position(), &delta);
    if (event.absolute_position()) {
        position = delta;
        return;
    }
    // The orientation already includes this change's own rotation, so the order of the two halves
    // matters. From the identity, a local quarter turn about Y with delta (0, 0, 2) moves the
    // position by (2, 0, 0). ApplyDirectly follows the same order.
    position += event.translate_relative() ? TurnDelta(orientation, delta) : delta;
}

}  // namespace

// --- Binding ----------------------------------------------------------------

void TransformDispatcher::Init(const std::string& name, int32_t contributorId, TransformProducer* producer,
                               TransformObserver* observer) {
    std::lock_guard lock(m_mutex);
    m_name = name;
    m_contributorId = contributorId;
    // The mode decides which pair of channel pointers is consulted from now on and which Update
    // overload is accepted.
    m_mode = kPlainMode;
    m_producer = producer;
    m_observer = observer;
    // The null test comes first because the observer message below reads the producer's name. A
    // missing producer is logged but not fatal: changes are still recorded, up to a limit.
    if (producer == nullptr) {
        LOG_ERROR("TransformDispatcher::Init failed, no producer channel for %s", name.c_str());
    } else if (observer == nullptr) {
        LOG_VERBOSE("No observer channel %s for deviceName %s", producer->GetName().c_str(), name.c_str());
    }
}

void TransformDispatcher::Init(const std::string& name, int32_t contributorId, const QVCoordinateFrameUID& index,
                               IndexedTransformProducer* producer, IndexedTransformObserver* observer) {
    std::lock_guard lock(m_mutex);
    m_name = name;
    m_contributorId = contributorId;
    m_mode = kIndexedMode;
    // Written into each change recorded in this mode, and compared with incoming samples to pick
    // out those meant for this dispatcher.
    m_index = index;
    m_indexedProducer = producer;
    m_indexedObserver = observer;
    if (producer == nullptr) {
        LOG_ERROR("TransformDispatcher::Init failed, no producer channel for %s", name.c_str());
    } else if (observer == nullptr) {
        LOG_VERBOSE("No observer channel %s for deviceName %s", producer->GetName().c_str(), name.c_str());
    }
}

// Takes no lock; Record and MixLocalTransforms call it with m_mutex already held.
bool TransformDispatcher::HasObserver() const {
    return m_mode == kPlainMode ? m_observer != nullptr : m_indexedObserver != nullptr;
}

bool TransformDispatcher::HasProducer() const {
    return m_mode == kPlainMode ? m_producer != nullptr : m_indexedProducer != nullptr;
}

// --- Setters ----------------------------------------------------------------

bool TransformDispatcher::SetPosition(const glm::vec3& position) {
    // The identity goes in as a relative rotation, so the orientation is kept. The orientation
    // setters do the same with a zero position delta.
    return Record(Operation::SetPosition, position, kIdentity);
}
bool TransformDispatcher::SetPosition(float x, float y, float z) {
    return SetPosition(glm::vec3(x, y, z));
}
bool TransformDispatcher::MovePosition(const glm::vec3& delta) {
    return Record(Operation::MovePosition, delta, kIdentity);
}
bool TransformDispatcher::MovePosition(float x, float y, float z) {
    return MovePosition(glm::vec3(x, y, z));
}
bool TransformDispatcher::SetOrientation(const glm::quat& orientation) {
    return Record(Operation::SetOrientation, kZero, orientation);
}
bool TransformDispatcher::SetOrientation(const glm::vec3& degrees) {
    return SetOrientation(QuatFromEulerDegrees(degrees));
}
bool TransformDispatcher::SetOrientation(float x, float y, float z) {
    return SetOrientation(glm::vec3(x, y, z));
}
bool TransformDispatcher::RotateOrientation(const glm::quat& rotation) {
    return Record(Operation::RotateOrientation, kZero, rotation);
}
bool TransformDispatcher::RotateOrientation(const glm::vec3& degrees) {
    return RotateOrientation(QuatFromEulerDegrees(degrees));
}
bool TransformDispatcher::RotateOrientation(float x, float y, float z) {
    return RotateOrientation(glm::vec3(x, y, z));
}
bool TransformDispatcher::RotateOrientationLocally(const glm::quat& rotation) {
    // Differs from RotateOrientation in the multiplication side: here the rotation follows the
    // object's current axes.
    return Record(Operation::RotateOrientationLocally, kZero, rotation);
}
bool TransformDispatcher::RotateOrientationLocally(const glm::vec3& degrees) {
    return RotateOrientationLocally(QuatFromEulerDegrees(degrees));
}
bool TransformDispatcher::RotateOrientationLocally(float x, float y, float z) {
    return RotateOrientationLocally(glm::vec3(x, y, z));
}
bool TransformDispatcher::SetTransform(const glm::vec3& position, const glm::quat& orientation) {
    return Record(Operation::SetTransform, position, orientation);
}
bool TransformDispatcher::MoveTransform(const glm::vec3& delta, const glm::quat& rotation) {
    return Record(Operation::MoveTransform, delta, rotation);
}
bool TransformDispatcher::MoveTransformLocally(const glm::vec3& delta, const glm::quat& rotation) {
    return Record(Operation::MoveTransformLocally, delta, rotation);
}

// Turns a setter call into a queued pose event. Returns false, with nothing queued and no sequence
// number used, when an input holds a NaN; otherwise true, even if there is no producer to publish
// to yet.
bool TransformDispatcher::Record(Operation operation, const glm::vec3& position, const glm::quat& rotation) {
    if (HasNaN(position)) {
        // The lock is needed just for reading m_name, and it ends with this block before the main
        // one below is taken.
        std::lock_guard lock(m_mutex);
        LOG_VERBOSE("%s received NaN value when setting position", m_name.c_str());
        return false;
    }
    if (HasNaN(rotation)) {
        std::lock_guard lock(m_mutex);
        LOG_VERBOSE("%s received NaN value when setting orientation", m_name.c_str());
        return false;
    }
    Flags flags{};
    switch (operation) {
        case Operation::SetPosition: flags = {true, false, false, false}; break;
        case Operation::SetOrientation: flags = {false, true, false, false}; break;
        case Operation::SetTransform: flags = {true, true, false, false}; break;
        // No flag set means a world-space delta, which is why MovePosition, RotateOrientation and
        // MoveTransform share the same row; the neutral zero or identity argument tells their
        // effects apart.
        case Operation::MovePosition: flags = {false, false, false, false}; break;
        case Operation::RotateOrientation: flags = {false, false, false, false}; break;
        case Operation::RotateOrientationLocally: flags = {false, false, false, true}; break;
        case Operation::MoveTransform: flags = {false, false, false, false}; break;
        case Operation::MoveTransformLocally: flags = {false, false, true, true}; break;
    }
    TransformEvent pose;
    ProtoUtils::ConvertTo(position, pose.mutable_transform()->mutable_position());
    ProtoUtils::ConvertTo(rotation, pose.mutable_transform()->mutable_rotation());
    pose.set_absolute_position(flags.absolutePosition);
    pose.set_absolute_orientation(flags.absoluteOrientation);
    pose.set_translate_relative(flags.translateRelative);
    pose.set_rotate_relative(flags.rotateRelative);

    // Numbering and queueing happen under one lock, so the list order is the sequence order.
    // TakeObservedPose depends on that when it drops changes from the front.
    std::lock_guard lock(m_mutex);
    qv::ch::ContributorInfo* contributor = pose.add_contributors();
    contributor->set_contributor_id(m_contributorId);
    // This entry becomes contributors(0) of the change, the one that acknowledgement reads back.
    contributor->set_sequence(++m_sequence);
    if (m_mode == kPlainMode) {
        m_pendingChanges.push_back(std::make_shared<TransformData>(std::move(pose)));
    } else {
        auto change = std::make_shared<IndexedTransformData>();
        *change->event.mutable_transform() = std::move(pose);
        ProtoUtils::ConvertTo(m_index, change->event.mutable_cfuid());
        m_pendingChanges.push_back(std::move(change));
    }
    // With no observer, no pose will come back to update the base, so the change goes into it now.
    if (!HasObserver()) {
        ApplyDirectly(operation, position, rotation);
    }
    // Publish empties the list when there is a producer, so the limit applies only without one.
    // One change is added per call, so removing one is enough to get back to the limit.
    if (!HasProducer() && m_pendingChanges.size() > kMaxPendingChanges) {
        // Warns once per dropping spell; Publish and ClearLocalChanges reset the flag.
        if (!m_droppingPending) {
            LOG_WARNING("%s has no producer channel, dropping its oldest unpublished pose changes", m_name.c_str());
            m_droppingPending = true;
        }
        // Readers with an observer replay the pending list over the base, so the dropped change is
        // folded into the base first, or the pose would jump. Without an observer ApplyDirectly
        // has put it there already.
        if (HasObserver()) {
            if (const TransformEvent* dropped = PoseOf(m_pendingChanges.front())) {
                ReplayPose(*dropped, m_basePosition, m_baseOrientation);
            }
        }
        m_pendingChanges.pop_front();
    }
    return true;
}

// Changes the base pose in place; Record calls it with m_mutex held, and only when there is no
// observer.
void TransformDispatcher::ApplyDirectly(Operation operation, const glm::vec3& position, const glm::quat& rotation) {
    switch (operation) {
        case Operation::SetPosition:
            m_basePosition = position;
            break;
        case Operation::SetOrientation:
            m_baseOrientation = rotation;
            break;
        case Operation::SetTransform:
            m_basePosition = position;
            m_baseOrientation = rotation;
            break;
        case Operation::MovePosition:
            m_basePosition += position;
            break;
        case Operation::RotateOrientation:
            m_baseOrientation = rotation * m_baseOrientation;
            break;
        case Operation::RotateOrientationLocally:
            m_baseOrientation = m_baseOrientation * rotation;
            break;
        case Operation::MoveTransform:
            m_basePosition += position;
            m_baseOrientation = rotation * m_baseOrientation;
            break;
        case Operation::MoveTransformLocally:
            m_baseOrientation = m_baseOrientation * rotation;
            // Uses the orientation just updated above, as ReplayPose does, so a local move ends in
            // the same place with or without an observer.
            m_basePosition += TurnDelta(m_baseOrientation, position);
            break;
    }
}

// --- Readers ----------------------------------------------------------------

void TransformDispatcher::MixLocalTransforms(glm::vec3& position, glm::quat& orientation) {
    std::lock_guard lock(m_mutex);
    position = m_basePosition;
    orientation = m_baseOrientation;
    // Here the base already holds the recorded changes; replaying the pending ones would apply
    // them twice.
    if (!HasObserver()) {
        return;
    }
    // Unacknowledged changes were recorded before the pending ones, and rotations and absolute
    // sets do not commute, so the older list must come first.
    for (const DataList* changes : {&m_unacknowledgedChanges, &m_pendingChanges}) {
        for (const std::shared_ptr<IData>& change : *changes) {
            if (const TransformEvent* pose = PoseOf(change)) {
                ReplayPose(*pose, position, orientation);
            }
        }
    }
}

glm::vec3 TransformDispatcher::GetPosition() {
    glm::vec3 position;
    glm::quat orientation;
    MixLocalTransforms(position, orientation);
    return position;
}

glm::quat TransformDispatcher::GetOrientation() {
    glm::vec3 position;
    glm::quat orientation;
    MixLocalTransforms(position, orientation);
    return orientation;
}

glm::vec3 TransformDispatcher::GetOrientationEuler() {
    return QuatToEulerDegrees(GetOrientation());
}

QVTransform TransformDispatcher::GetTransform() {
    QVTransform transform{};
    glm::vec3 position;
    glm::quat orientation;
    // One call gives position and orientation from the same locked moment; separate GetPosition
    // and GetOrientation calls could straddle an Update.
    MixLocalTransforms(position, orientation);
    ProtoUtils::ConvertTo(orientation, &transform.rotation);
    ProtoUtils::ConvertTo(position, &transform.position);
    return transform;
}

// --- Update -----------------------------------------------------------------

void TransformDispatcher::Publish(ChannelProducer* producer, bool observed) {
    for (std::shared_ptr<IData>& change : m_pendingChanges) {
        producer->PublishData(change);
        // Kept only if an observer can acknowledge them; otherwise the unacknowledged list would
        // grow without end.
        if (observed) {
            m_unacknowledgedChanges.push_back(std::move(change));
        }
    }
    m_pendingChanges.clear();
    m_droppingPending = false;
}

// Replaces the base with an observed pose and drops the local changes it already contains, so that
// they are not replayed on top a second time.
void TransformDispatcher::TakeObservedPose(const TransformEvent& pose) {
    ProtoUtils::ConvertTo(pose.transform().position(), &m_basePosition);
    ProtoUtils::ConvertTo(pose.transform().rotation(), &m_baseOrientation);
    for (const qv::ch::ContributorInfo& entry : pose.contributors()) {
        // Sequence numbers of other contributors say nothing about our own changes. A pose without
        // an entry of ours still sets the base but acknowledges nothing.
        if (entry.contributor_id() != m_contributorId) {
            continue;
        }
        while (!m_unacknowledgedChanges.empty()) {
            const TransformEvent* oldest = PoseOf(m_unacknowledgedChanges.front());
            // With 4, 5 and 6 waiting and an entry of 5, changes 4 and 5 are dropped and 6 stays
            // to be replayed. A change without a pose or contributor is dropped too, as it could
            // not be matched later.
            if (oldest != nullptr && oldest->contributors_size() > 0 &&
                oldest->contributors(0).sequence() > entry.sequence()) {
                break;
            }
            m_unacknowledgedChanges.pop_front();
        }
    }
}

// The plain-mode update: publishes, then takes in what was observed. Returns true if there were
// changes to publish or a pose was received.
bool TransformDispatcher::Update() {
    std::lock_guard lock(m_mutex);
    if (m_mode != kPlainMode) {
        LOG_ERROR("Incorrect Update() method invoked!");
        return false;
    }
    bool result = false;
    if (m_producer != nullptr) {
        result = !m_pendingChanges.empty();
        // Publishing comes first, so the changes are already in the unacknowledged list when the
        // observed poses below are matched against it.
        Publish(m_producer, m_observer != nullptr);
    }
    if (m_observer != nullptr) {
        DataList observed;
        m_observer->TakeAllData(observed);
        for (const std::shared_ptr<IData>& item : observed) {
            auto data = std::dynamic_pointer_cast<TransformData>(item);
            if (!data) {
                continue;
            }
            // Poses are taken in queue order, so the last one sets the base.
            TakeObservedPose(data->event);
            result = true;
        }
    }
    return result;
}

// The indexed-mode update. The observed samples are passed in by the caller instead of being taken
// from the observer, whose pointer is merely tested here.
bool TransformDispatcher::Update(const DataList& data) {
    std::lock_guard lock(m_mutex);
    if (m_mode != kIndexedMode) {
        LOG_ERROR("Incorrect Update() method invoked!");
        return false;
    }
    bool result = false;
    if (m_indexedProducer != nullptr) {
        result = !m_pendingChanges.empty();
        Publish(m_indexedProducer, m_indexedObserver != nullptr);
    }
    if (m_indexedObserver != nullptr) {
        for (const std::shared_ptr<IData>& item : data) {
            auto observed = std::dynamic_pointer_cast<IndexedTransformData>(item);
            if (!observed) {
                continue;
            }
            QVCoordinateFrameUID index;
            ProtoUtils::ConvertTo(observed->event.cfuid(), &index);
            // Both parts of the id must match. Samples for other frames are skipped and left in
            // the list, so the same list can serve several dispatchers.
            if (index.data[0] != m_index.data[0] || index.data[1] != m_index.data[1]) {
                continue;
            }
            TakeObservedPose(observed->event.transform());
            result = true;
        }
    }
    return result;
}

// Forgets changes that are unpublished or unacknowledged. With an observer the pose falls back to
// the base; without one the base keeps what was applied directly. The sequence keeps counting, so
// later changes do not reuse numbers.
void TransformDispatcher::ClearLocalChanges() {
    std::lock_guard lock(m_mutex);
    m_pendingChanges.clear();
    m_unacknowledgedChanges.clear();
    m_droppingPending = false;
}

// Sets the base without recording or publishing anything. With an observer, changes still in the
// lists are replayed over the new base, and the next observed pose replaces it.
void TransformDispatcher::ResetTransform(const glm::vec3& position, const glm::quat& orientation) {
    std::lock_guard lock(m_mutex);
    m_basePosition = position;
    m_baseOrientation = orientation;
}

}  // namespace qv
