// HandTrackingSparseDevice: two simulated hands, each with a key pose and
// confidences, 24 key points and a hand-centre pose, published on the
// "Hand Tracking Data", "Hand Tracking Keypoint Data" and "Transform"
// channels.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <devicekind/kinddeviceevents.h>
#include <handtrackingsparsedevice/handtrackingmanifestprocessor.h>
#include <sparsedevice/sparsedevice.h>
#include <utils/qvplatformtypes.h>

namespace qv {
class ChannelProducer;
class TransformDispatcher;
}  // namespace qv

namespace qv::sd {

class HandTrackingCommandHandler;

// The state of one hand: key pose (a qv::sd::QVHandTrackingKeyPose value),
// confidences, key-point mask and normalised centre. Compared byte for byte.
using HandStateRecord = ::QVHandTrackingHandState;
// What QVHandTrackingSetConfiguration stores; read back by nothing.
using HandTrackingConfigurationRecord = ::QVHandTrackingConfiguration;

// The key-pose names of the key-point manifest, by value (0 "Finger" to 9
// "NoHand"). Value 10 is valid in messages but has no name.
const std::map<std::string, int>& KeyPoseNames();
// The value of a key-pose name (exact match); false when it has none.
bool KeyPoseFromName(const std::string& name, int& value);

// Device type 7, "HandTracking". Hands are numbered 0 (left) and 1 (right);
// an operation given another hand index logs "Invalid hand index %d" and
// fails or does nothing; key points are numbered 0 to 23.
//
// With the setting "EmitMockKeypoints" on, the device positions a hand's key
// points itself from the key-point manifest (its "KeypointsFile" setting)
// whenever the hand's key pose changes or its centre moves: the mock key
// points, at the manifest's positions with the hand centre's orientation.
//
// Threads. The device thread runs Init, OnUpdate, the command handler and
// device events; the reset callbacks run there too. The main thread (hand
// gizmos) and loader threads (saved sessions) call the setters and move the
// hand-centre dispatchers.
// Locks: m_stateMutex guards both hand states (their key-point masks
// included), the tracked flags and the configuration; each key point's own
// mutex guards its transform and its two flags; m_trackerHandleMutex guards
// the tracker handle; each dispatcher guards itself. A key point's mutex is
// only ever taken after the state mutex, never the other way round. Dirty,
// valid and reset flags are atomics that the device thread clears by
// exchange.
class HandTrackingSparseDevice : public SparseDevice {
public:
    using HandTrackingHandIndex = uint8_t;
    static constexpr HandTrackingHandIndex kLeftHand = 0;
    static constexpr HandTrackingHandIndex kRightHand = 1;
    static constexpr size_t kHandCount = 2;
    static constexpr size_t kKeypointCount = 24;
    // Key poses with a name, and the length of the confidence lists.
    static constexpr size_t kKeyPoseCount = 10;
    // The largest value of qv::sd::QVHandTrackingKeyPose.
    static constexpr int32_t kMaxKeyPose = 10;
    // The key pose of a hand at start: no hand.
    static constexpr int32_t kDefaultKeyPose = 9;
    // No tracker was created.
    static constexpr int64_t kNoTracker = -1;

    // Takes handler over (the server's subclass; the base handler when
    // null) and stores it as the kind's handler. Device thread.
    explicit HandTrackingSparseDevice(std::unique_ptr<HandTrackingCommandHandler> handler);
    ~HandTrackingSparseDevice() override;

    // The framework's Init, then the channels: "HandTrackingDataChannel"
    // and the two hand-centre producers are required, the key-point channels
    // and hand-centre observers optional; then the key-point manifest.
    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override;
    // Publishes the hand states when they changed, then per hand: runs a
    // pending reset's callbacks, updates the centre's dispatcher (re-applying
    // the mock key points when it moved), publishes the key points and
    // queues a pending reset's event. Always true.
    bool OnUpdate() override;
    // The shim leaving resets the tracker through the handler.
    void OnDeviceUnregistered(const std::string& deviceName) override;
    // A qv.hvx.DeviceEvent: another device's qv.sd.HandCenterResetEvent
    // resets that hand's centre; the device's own events, other types and a
    // reset that does not parse or names no hand are dropped. False only
    // when the message does not decode.
    bool OnDeviceEvent(AMessage* message);

    // ---- Hand state (any thread) -------------------------------------------
    bool GetHandTrackingState(HandTrackingHandIndex hand, HandStateRecord& out);
    // Stores record when it differs from the hand's state and then publishes
    // it once; a changed key pose re-applies the mock key points. False for a
    // bad hand or a key pose outside 0..10 (which no message could carry),
    // with nothing stored.
    bool SetHandTrackingState(HandTrackingHandIndex hand, const HandStateRecord& record);
    bool GetHandTracked(HandTrackingHandIndex hand);
    // Publishes the states once even when the flag did not change. An
    // untracked hand is published with not_tracked set.
    void SetHandTracked(HandTrackingHandIndex hand, bool tracked);

    // ---- Hand centre (any thread) -------------------------------------------
    // All zero for a bad hand or before Init.
    QVTransform GetHandCenter(HandTrackingHandIndex hand);
    bool SetHandCenter(HandTrackingHandIndex hand, const QVTransform& transform);
    // Empty for a bad hand or before Init.
    std::shared_ptr<TransformDispatcher> GetHandCenterDispatcher(HandTrackingHandIndex hand);

    // ---- Key points (any thread) --------------------------------------------
    // Positions key point index: stores the transform and sets its mask
    // entry, valid and dirty flags. False for a bad hand or index.
    bool SetKeypointPosition(HandTrackingHandIndex hand, size_t index, const QVTransform& transform);
    // Clears key point index: all-zero transform, mask entry and valid flag
    // cleared, dirty set (so it is sent once more, all zero).
    bool ResetKeypointPosition(HandTrackingHandIndex hand, size_t index);
    // The output is all zero on failure.
    bool GetKeypointPosition(HandTrackingHandIndex hand, size_t index, QVTransform& out);
    // The key point's mask entry; false on failure.
    bool HasKeypointPosition(HandTrackingHandIndex hand, size_t index);
    // Clears the hand's 24 key points and positions those of entries with
    // the hand centre's current orientation (positions as given).
    bool SetMockKeypoints(HandTrackingHandIndex hand, const std::vector<KeypointEntry>& entries);
    // With "EmitMockKeypoints" on, applies the manifest's key points of the
    // hand's key pose (none for a pose the manifest lacks); false for a key
    // pose without a name. True without doing anything while it is off.
    bool TryMockKeypoints(HandTrackingHandIndex hand);

    // ---- Tracker and configuration (any thread) ------------------------------
    bool SetTrackerHandle(int64_t handle);
    int64_t GetTrackerHandle();
    void SetHandTrackingConfiguration(const HandTrackingConfigurationRecord& configuration);
    HandTrackingConfigurationRecord GetHandTrackingConfiguration();

    // ---- Hand-centre resets ------------------------------------------------------
    // Run on the device thread with the hand index: after a reset received
    // from another device was applied, and in the update pass of a requested
    // reset before the hand's pose is read and its reset event queued.
    // Callbacks cannot be removed: one that may outlive what it refers to
    // holds it weakly. Any thread.
    void AddHandCenterResetAppliedCallback(std::function<void(uint8_t)> callback);
    void AddHandCenterResetRequestedCallback(std::function<void(uint8_t)> callback);
    // The next update pass notifies the requested-callbacks and sends the
    // hand's pose to the other devices as a qv.sd.HandCenterResetEvent.
    void RequestHandCenterReset(HandTrackingHandIndex hand);
    // Sets the hand centre's pose without publishing, drops its pending
    // changes and runs the applied-callbacks.
    void ResetHandCenter(HandTrackingHandIndex hand, const glm::vec3& position, const glm::quat& orientation);

    const HandTrackingManifestProcessor& GetManifestProcessor() const { return m_manifestProcessor; }

private:
    struct Keypoint {
        std::mutex mutex;
        QVTransform transform;  // guarded by mutex
        std::atomic<bool> valid{false};
        std::atomic<bool> dirty{false};
    };
    struct Hand {
        HandStateRecord state;  // guarded by m_stateMutex
        bool tracked = true;    // guarded by m_stateMutex
        ChannelProducer* keypointProducer = nullptr;
        std::array<Keypoint, kKeypointCount> keypoints;
        // Made by Init, then only read.
        std::shared_ptr<TransformDispatcher> centerDispatcher;
        std::atomic<bool> resetRequested{false};
    };

    // Whether hand is 0 or 1; logs "Invalid hand index %d" otherwise.
    static bool CheckHand(HandTrackingHandIndex hand);
    // Whether index is below 24; logs "keypointIndex %zu is out of range"
    // otherwise.
    static bool CheckKeypoint(size_t index);
    // m_stateMutex held.
    void SetKeypointLocked(Hand& hand, size_t index, const QVTransform& transform, bool positioned);
    // Finds the hand's key-point channel, the producer named by prefix +
    // "HandKeypointsChannel"; false, logged, when there is none.
    bool SetKeypointsChannel(Hand& hand, const std::string& prefix);
    // Finds the hand-centre producer (required) and observer (optional) of
    // property and makes the hand's dispatcher.
    bool InitHandCenter(Hand& hand, const std::string& property, const std::string& side);
    void PublishKeypoints(Hand& hand);

    std::array<Hand, kHandCount> m_hands;
    ChannelProducer* m_dataProducer = nullptr;
    std::atomic<bool> m_stateDirty{false};
    HandTrackingConfigurationRecord m_configuration;  // guarded by m_stateMutex
    std::mutex m_stateMutex;
    std::mutex m_trackerHandleMutex;
    int64_t m_trackerHandle = kNoTracker;  // guarded by m_trackerHandleMutex
    // Filled by Init, then only read.
    HandTrackingManifestProcessor m_manifestProcessor;
    CallbackList<uint8_t> m_resetAppliedCallbacks;
    CallbackList<uint8_t> m_resetRequestedCallbacks;
};

}  // namespace qv::sd
