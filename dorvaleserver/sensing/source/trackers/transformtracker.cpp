// TransformTracker: the pose read from and written to a device's dispatcher.
#include <dorvalesensing/trackers/transformtracker.h>

#include <utility>

#include <glm/gtc/matrix_transform.hpp>

#include <channels/transformdispatcher.h>

namespace qv {
namespace {

// Ids only tell trackers apart; several threads create trackers.
uint64_t NextTrackerID() {
    // Initialisation of a local static is thread-safe, and fetch_add returns the value before the
    // increment: the first tracker gets 1, the next 2.
    static std::atomic<uint64_t> nextId{1};
    return nextId.fetch_add(1);
}

}  // namespace

TransformTracker::TransformTracker(std::shared_ptr<TransformDispatcher> dispatcher)
    : TransformTracker(NextTrackerID(), std::move(dispatcher)) {}

// An id passed in does not advance the counter, so keeping it distinct is up to the caller.
TransformTracker::TransformTracker(uint64_t id, std::shared_ptr<TransformDispatcher> dispatcher)
    : m_id(id), m_dispatcher(std::move(dispatcher)) {
    // The first UpdateTracker reports only a move since construction.
    if (m_dispatcher) {
        m_lastPosition = m_dispatcher->GetPosition();
        m_lastRotation = m_dispatcher->GetOrientation();
    }
}

TransformTracker::~TransformTracker() = default;

bool TransformTracker::UpdateTracker() {
    if (!m_dispatcher) {
        return false;
    }
    // The dispatcher is read before the mutex is taken, so m_poseMutex is not held during its
    // calls.
    const glm::vec3 position = m_dispatcher->GetPosition();
    const glm::quat rotation = m_dispatcher->GetOrientation();
    std::lock_guard lock(m_poseMutex);
    // Exact comparison: any move counts, and q and -q differ.
    if (position == m_lastPosition && rotation == m_lastRotation) {
        return false;
    }
    // Storing the pose makes each move count once: after a move from x = 0 to x = 1 this poll
    // returns true and the next false. A move there and back between two polls goes unreported.
    m_lastPosition = position;
    m_lastRotation = rotation;
    return true;
}

void TransformTracker::SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) {
    if (!m_dispatcher) {
        return;
    }
    // An unchanged pose is not sent on. The stored last pose is not touched here, so the next
    // UpdateTracker can report this write as a change.
    if (position == m_dispatcher->GetPosition() && rotation == m_dispatcher->GetOrientation()) {
        return;
    }
    m_dispatcher->SetTransform(position, rotation);
}

glm::mat4 TransformTracker::GetWorldTransform() {
    if (!m_dispatcher) {
        std::lock_guard lock(m_poseMutex);
        // Without a dispatcher the cached matrix is returned as it stands.
        return m_transformCache;
    }
    // Rotation applies first, then translation: with position (1, 2, 3) and a 90 degree turn about
    // y, the point (1, 0, 0) turns to (0, 0, -1) and lands at (1, 2, 2).
    const glm::mat4 transform = glm::translate(glm::mat4(1.0f), m_dispatcher->GetPosition()) *
                                glm::mat4_cast(m_dispatcher->GetOrientation());
    std::lock_guard lock(m_poseMutex);
    m_transformCache = transform;
    return transform;
}

void TransformTracker::SetWorldPosition(const glm::vec3& position) {
    if (m_dispatcher && position != m_dispatcher->GetPosition()) {
        m_dispatcher->SetPosition(position);
    }
}

glm::vec3 TransformTracker::GetWorldPosition() {
    if (!m_dispatcher) {
        std::lock_guard lock(m_poseMutex);
        // This is the stored pose; with a dispatcher the live one is read instead, which may be
        // newer than the last poll.
        return m_lastPosition;
    }
    return m_dispatcher->GetPosition();
}

void TransformTracker::SetWorldRotation(const glm::quat& rotation) {
    if (m_dispatcher && rotation != m_dispatcher->GetOrientation()) {
        m_dispatcher->SetOrientation(rotation);
    }
}

glm::quat TransformTracker::GetWorldRotation() {
    if (!m_dispatcher) {
        std::lock_guard lock(m_poseMutex);
        return m_lastRotation;
    }
    return m_dispatcher->GetOrientation();
}

}  // namespace qv
