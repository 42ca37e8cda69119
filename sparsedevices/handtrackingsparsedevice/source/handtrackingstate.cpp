// HandTrackingSparseDevice: the hand states, hand centres, key points, mock
// key points, tracker handle and configuration.
#include <handtrackingsparsedevice/handtrackingsparsedevice.h>

#include <cstring>

#include <channels/transformdispatcher.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>

namespace qv::sd {

namespace {

// Holds the per-hand data that other threads read and write between update passes. Setters check
// the hand index, change the data under a lock and set a dirty flag, which the update pass uses to
// decide what to send. m_stateMutex guards the hand states, the tracked flags and the
// configuration, and each key point has its own mutex. Where both are needed, m_stateMutex is
// taken first. A change of key pose can also fill the key points with mock positions from the
// manifest.
constexpr const char* kEmitMockKeypointsSetting = "EmitMockKeypoints";

// What a cleared key point is sent as once: every field zero.
constexpr QVTransform kClearedTransform{{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};

}  // namespace

// Pairs each key-pose name with its number. The names are also the lookup keys into the manifest,
// so their spelling and case have to match its KeyPose texts. The map is built on first use, which
// C++ makes thread-safe, and stays alive afterwards, so pointers to its names remain valid.
const std::map<std::string, int>& KeyPoseNames() {
    static const std::map<std::string, int> kNames = {
        {"Finger", 0}, {"Fist", 1}, {"Pinch", 2}, {"Thumb", 3},  {"L", 4},
        {"OpenHand", 5}, {"Ok", 6}, {"C", 7},     {"NoPose", 8}, {"NoHand", 9},
    };
    return kNames;
}

// Leaves value untouched when the name is unknown. The comparison is case-sensitive: "Fist" gives
// 1, "fist" fails.
bool KeyPoseFromName(const std::string& name, int& value) {
    auto found = KeyPoseNames().find(name);
    if (found == KeyPoseNames().end()) {
        return false;
    }
    value = found->second;
    return true;
}

bool HandTrackingSparseDevice::CheckHand(HandTrackingHandIndex hand) {
    if (hand < kHandCount) {
        return true;
    }
    LOG_ERROR("Invalid hand index %d", static_cast<int>(hand));
    return false;
}

bool HandTrackingSparseDevice::CheckKeypoint(size_t index) {
    if (index < kKeypointCount) {
        return true;
    }
    LOG_WARNING("keypointIndex %zu is out of range", index);
    return false;
}

// Copies the state out under the lock, so the caller gets one consistent record. On an invalid
// hand, out is left as it was.
bool HandTrackingSparseDevice::GetHandTrackingState(HandTrackingHandIndex hand, HandStateRecord& out) {
    if (!CheckHand(hand)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    out = m_hands[hand].state;
    return true;
}

// Replaces the whole state of a hand. It returns false only for an invalid hand or key pose;
// setting an equal state succeeds without causing a send.
bool HandTrackingSparseDevice::SetHandTrackingState(HandTrackingHandIndex hand, const HandStateRecord& record) {
    if (!CheckHand(hand)) {
        return false;
    }
    // The published state carries the key pose as a qv::sd::QVHandTrackingKeyPose.
    if (record.keypose < 0 || record.keypose > kMaxKeyPose) {
        LOG_ERROR("Invalid key pose %d for hand %d", record.keypose, static_cast<int>(hand));
        return false;
    }
    bool changed = false;
    bool keyPoseChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        HandStateRecord& state = m_hands[hand].state;
        // Compares bytes, not values: 0.0f and -0.0f count as a change. This relies on
        // HandStateRecord staying a plain record without pointers or strings.
        if (std::memcmp(&state, &record, sizeof(HandStateRecord)) != 0) {
            keyPoseChanged = state.keypose != record.keypose;
            state = record;
            changed = true;
        }
    }
    // Called after the lock's scope has ended, because TryMockKeypoints locks m_stateMutex itself
    // and a std::mutex cannot be locked twice by one thread. A failure is logged, but the new
    // state stands.
    if (keyPoseChanged && !TryMockKeypoints(hand)) {
        LOG_WARNING("Problem setting mock keypoint data");
    }
    // Set after the mock key points, so the send it triggers already includes the key-point mask
    // they wrote.
    if (changed) {
        m_stateDirty.store(true);
    }
    return true;
}

// False means either untracked or an invalid hand; the latter also leaves an error in the log.
bool HandTrackingSparseDevice::GetHandTracked(HandTrackingHandIndex hand) {
    if (!CheckHand(hand)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_hands[hand].tracked;
}

void HandTrackingSparseDevice::SetHandTracked(HandTrackingHandIndex hand, bool tracked) {
    if (!CheckHand(hand)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_hands[hand].tracked = tracked;
    // Marked dirty without comparing the old value, so repeating the same value still asks for a
    // send.
    m_stateDirty.store(true);
}

// An invalid hand or a missing dispatcher gives a transform of zeros. Its rotation is zero as
// well, which is not the identity rotation, so it should not be applied as a pose.
QVTransform HandTrackingSparseDevice::GetHandCenter(HandTrackingHandIndex hand) {
    std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand);
    return dispatcher ? dispatcher->GetTransform() : kClearedTransform;
}

bool HandTrackingSparseDevice::SetHandCenter(HandTrackingHandIndex hand, const QVTransform& transform) {
    std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand);
    if (!dispatcher) {
        return false;
    }
    glm::vec3 position;
    glm::quat rotation;
    ProtoUtils::ConvertTo(transform.position, &position);
    ProtoUtils::ConvertTo(transform.rotation, &rotation);
    return dispatcher->SetTransform(position, rotation);
}

// Hands out a shared pointer, so the dispatcher stays alive while the caller uses it. Null stands
// for both an invalid hand and a hand not yet set up.
std::shared_ptr<TransformDispatcher> HandTrackingSparseDevice::GetHandCenterDispatcher(HandTrackingHandIndex hand) {
    return CheckHand(hand) ? m_hands[hand].centerDispatcher : nullptr;
}

// The caller must hold m_stateMutex and have checked the index, since the mask is part of the hand
// state. The key point's own mutex is taken inside, because PublishKeypoints takes just that one.
// The dirty flag is set even when clearing, so that the cleared point is sent once.
void HandTrackingSparseDevice::SetKeypointLocked(Hand& hand, size_t index, const QVTransform& transform,
                                                 bool positioned) {
    Keypoint& keypoint = hand.keypoints[index];
    std::lock_guard<std::mutex> lock(keypoint.mutex);
    keypoint.transform = transform;
    hand.state.keypoints_mask[index] = positioned;
    keypoint.valid.store(positioned);
    keypoint.dirty.store(true);
}

bool HandTrackingSparseDevice::SetKeypointPosition(HandTrackingHandIndex hand, size_t index,
                                                   const QVTransform& transform) {
    if (!CheckHand(hand) || !CheckKeypoint(index)) {
        return false;
    }
    // The mask entry belongs to the hand state, so the state mutex comes first.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    SetKeypointLocked(m_hands[hand], index, transform, true);
    return true;
}

// Clearing leaves the point dirty but not valid, so the next update pass sends zeros for it once
// and later passes omit it.
bool HandTrackingSparseDevice::ResetKeypointPosition(HandTrackingHandIndex hand, size_t index) {
    if (!CheckHand(hand) || !CheckKeypoint(index)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    SetKeypointLocked(m_hands[hand], index, kClearedTransform, false);
    return true;
}

bool HandTrackingSparseDevice::GetKeypointPosition(HandTrackingHandIndex hand, size_t index, QVTransform& out) {
    // Zeroed before the checks, so out is defined even on failure. A cleared key point also reads
    // as zeros but returns true; HasKeypointPosition tells the two apart from a set one.
    out = kClearedTransform;
    if (!CheckHand(hand) || !CheckKeypoint(index)) {
        return false;
    }
    Keypoint& keypoint = m_hands[hand].keypoints[index];
    std::lock_guard<std::mutex> lock(keypoint.mutex);
    out = keypoint.transform;
    return true;
}

bool HandTrackingSparseDevice::HasKeypointPosition(HandTrackingHandIndex hand, size_t index) {
    if (!CheckHand(hand) || !CheckKeypoint(index)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_hands[hand].state.keypoints_mask[index];
}

// Replaces all key points of the hand with the given entries. The state mutex is held throughout,
// so readers of the mask do not see a half-filled hand.
bool HandTrackingSparseDevice::SetMockKeypoints(HandTrackingHandIndex hand, const std::vector<KeypointEntry>& entries) {
    if (!CheckHand(hand)) {
        return false;
    }
    Hand& target = m_hands[hand];
    std::lock_guard<std::mutex> lock(m_stateMutex);
    QVTransform transform;
    // One orientation, that of the hand centre, is used for each mock point. The entry positions
    // are taken as they are, neither rotated nor moved by the centre.
    if (target.centerDispatcher) {
        ProtoUtils::ConvertTo(target.centerDispatcher->GetOrientation(), &transform.rotation);
    }
    // Clears first, so points of the previous pose that the new one lacks do not linger. An empty
    // list therefore clears the hand.
    for (size_t i = 0; i < kKeypointCount; ++i) {
        SetKeypointLocked(target, i, kClearedTransform, false);
    }
    for (const KeypointEntry& entry : entries) {
        LOG_VERBOSE("Setting keypoint %d position to (%f, %f, %f)", entry.index, entry.x, entry.y, entry.z);
        // A negative index wraps to a large one and is refused the same way.
        const size_t index = static_cast<size_t>(static_cast<int64_t>(entry.index));
        // An entry out of range is skipped and the rest still apply. If an index occurs twice, the
        // later entry wins.
        if (!CheckKeypoint(index)) {
            continue;
        }
        transform.position = {entry.x, entry.y, entry.z};
        SetKeypointLocked(target, index, transform, true);
    }
    return true;
}

// Returns true when mock key points are switched off, as there is nothing to do. False means an
// invalid hand or a key pose without a name.
bool HandTrackingSparseDevice::TryMockKeypoints(HandTrackingHandIndex hand) {
    if (!CheckHand(hand)) {
        return false;
    }
    // Read on any thread: a copy taken under the configuration's lock.
    const cfg::Variant emit = GetConfigurationState().GetValueOrDefault(kEmitMockKeypointsSetting);
    if (!emit.has_bool_value() || !emit.bool_value()) {
        return true;
    }
    // Copies the key pose in a short scope of its own, so the mutex is free again when
    // SetMockKeypoints locks it.
    int32_t keyPose = 0;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        keyPose = m_hands[hand].state.keypose;
    }
    const std::string* name = nullptr;
    // The map is ordered by name, so finding a name by number takes a walk through it. Key pose 2
    // ends at "Pinch".
    for (const auto& [poseName, value] : KeyPoseNames()) {
        if (value == keyPose) {
            name = &poseName;
            break;
        }
    }
    if (name == nullptr) {
        LOG_ERROR("Missing handTracking name entry for handTracking category: %d", keyPose);
        return false;
    }
    // A pose missing from the manifest gives an empty list, which clears the key points and still
    // returns true.
    return SetMockKeypoints(hand, m_manifestProcessor.GetKeypoints(*name, hand));
}

// The handle has a mutex of its own, so access to it does not wait for hand-state work.
bool HandTrackingSparseDevice::SetTrackerHandle(int64_t handle) {
    std::lock_guard<std::mutex> lock(m_trackerHandleMutex);
    m_trackerHandle = handle;
    return true;
}

int64_t HandTrackingSparseDevice::GetTrackerHandle() {
    std::lock_guard<std::mutex> lock(m_trackerHandleMutex);
    return m_trackerHandle;
}

void HandTrackingSparseDevice::SetHandTrackingConfiguration(const HandTrackingConfigurationRecord& configuration) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_configuration = configuration;
}

// Returns a copy made under the lock, so a later change to the configuration does not reach the
// caller's record.
HandTrackingConfigurationRecord HandTrackingSparseDevice::GetHandTrackingConfiguration() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_configuration;
}

}  // namespace qv::sd
