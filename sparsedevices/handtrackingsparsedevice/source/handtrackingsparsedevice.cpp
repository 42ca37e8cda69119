// HandTrackingSparseDevice: construction, Init, the update pass, device
// events and the hand-centre resets.
#include <handtrackingsparsedevice/handtrackingsparsedevice.h>

#include "channels.pb.h"
#include "hvxevents.pb.h"
#include "sparsedeviceevents.pb.h"

#include <channels/protomessagedatatemplate.h>
#include <channels/transformdispatcher.h>
#include <devicekind/kindchannels.h>
#include <devicekind/kindstate.h>
#include <handtrackingsparsedevice/handtrackingcommandhandler.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <utils/osutils.h>

namespace qv::sd {

namespace {

// Connects two tracked hands to their channels and publishes their data on each update pass. Init
// finds the channels, builds a transform dispatcher per hand centre, registers for device events
// and loads the optional key-point manifest. OnUpdate then sends the hand states when they are
// dirty, updates each hand centre and sends the key points. A centre reset takes two steps: a
// request sets a flag that OnUpdate turns into a HandCenterResetEvent, and OnDeviceEvent applies
// events of that type. Hand states are shared with other callers under m_stateMutex, key points
// under a mutex of their own.
constexpr const char* kDataChannelProperty = "HandTrackingDataChannel";
constexpr const char* kKeypointsChannelSuffix = "HandKeypointsChannel";
constexpr const char* kLeftCenterProperty = "LeftHandCenterTransformChannel";
constexpr const char* kRightCenterProperty = "RightHandCenterTransformChannel";
constexpr const char* kKeypointsFileSetting = "KeypointsFile";

// The state a hand has before the first SetHandTrackingState call: the default key pose at full
// hand confidence, so readers get usable values at once.
HandStateRecord DefaultHandState() {
    HandStateRecord state;
    state.keypose = HandTrackingSparseDevice::kDefaultKeyPose;
    state.hand_confidence = 1.0f;
    return state;
}

// Turns on the flag of each key pose; the other fields keep the record's own defaults.
HandTrackingConfigurationRecord DefaultConfiguration() {
    HandTrackingConfigurationRecord configuration;
    std::fill(std::begin(configuration.keypose_flags), std::end(configuration.keypose_flags), true);
    return configuration;
}

}  // namespace

// Both hand states are filled here and not in Init, so they can be read before the channels exist.
// The device takes over ownership of the handler.
HandTrackingSparseDevice::HandTrackingSparseDevice(std::unique_ptr<HandTrackingCommandHandler> handler)
    : SparseDevice(SparseDeviceType::HandTracking), m_configuration(DefaultConfiguration()) {
    for (Hand& hand : m_hands) {
        hand.state = DefaultHandState();
    }
    SetKindCommandHandler(std::move(handler));
}

HandTrackingSparseDevice::~HandTrackingSparseDevice() = default;

// The base class goes first. The data channel and both hand centres are required, and a failure
// there ends Init with false. The key-point channels and the manifest are optional.
bool HandTrackingSparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }
    m_dataProducer = FindProducerChannel<ch::HandTrackingDataEvent>(
        *this, kDataChannelProperty, "Failed to find hand tracking data channel property %s");
    if (m_dataProducer == nullptr) {
        return false;
    }
    // The results are ignored on purpose of the flow: a hand whose key-point channel is missing
    // keeps a null producer, and PublishKeypoints returns early for it.
    SetKeypointsChannel(m_hands[kLeftHand], "Left");
    SetKeypointsChannel(m_hands[kRightHand], "Right");
    if (!InitHandCenter(m_hands[kLeftHand], kLeftCenterProperty, "left") ||
        !InitHandCenter(m_hands[kRightHand], kRightCenterProperty, "right")) {
        return false;
    }
    // Registered after both hand centres are set up, because a reset event leads to
    // ResetHandCenter, which uses the dispatchers.
    RegisterDeviceEventHandler(*this, [this](AMessage* message) { return OnDeviceEvent(message); });

    const cfg::Variant keypointsFile = GetConfigurationState().GetValueOrDefault(kKeypointsFileSetting);
    if (keypointsFile.has_string_value() && !keypointsFile.string_value().empty()) {
        const std::string& name = keypointsFile.string_value();
        // The file name is appended to the data path as it stands, with no separator added. A
        // manifest that fails to load does not fail Init; mock key points then find no entries for
        // poses that were not read and clear the hand instead.
        if (m_manifestProcessor.ParseHandTrackingKeypointsManifest(GetDataPath() + name)) {
            LOG_VERBOSE("Successfully read in hand tracking keypoints file %s.", name.c_str());
        }
    }
    return true;
}

// Clears the flags first so that the first update pass sends no key point before one has been set.
// The prefix completes the property name: "Left" gives "LeftHandKeypointsChannel".
bool HandTrackingSparseDevice::SetKeypointsChannel(Hand& hand, const std::string& prefix) {
    for (Keypoint& keypoint : hand.keypoints) {
        keypoint.dirty.store(false);
        keypoint.valid.store(false);
    }
    hand.keypointProducer = FindUntypedProducerChannel(
        *this, prefix + kKeypointsChannelSuffix, "Failed to find " + prefix + " hand keypoints channel property %s");
    return hand.keypointProducer != nullptr;
}

// Looks up a producer and an observer under the same property. The producer is required. The
// observer result is passed on unchecked, since without it the hand centre merely goes without
// globally corrected values, as the log text says.
bool HandTrackingSparseDevice::InitHandCenter(Hand& hand, const std::string& property, const std::string& side) {
    auto* producer = FindProducerChannel<ch::TransformChannelDataEvent>(
        *this, property, "Failed to find hand tracking " + side + " hand center transform producer channel property %s");
    if (producer == nullptr) {
        return false;
    }
    // The two texts differ as they always have.
    const std::string observerText =
        side == "left" ? "Failed to find hand tracking left hand center transform observer channel for property %s, "
                         "will not use globally corrected transform values"
                       : "Failed to find hand tracking right hand center transform observer channel property %s, "
                         "will not use globally corrected transform values";
    auto* observer = FindObserverChannel<ch::TransformChannelDataEvent>(*this, property, observerText);
    hand.centerDispatcher = MakeTransformDispatcher(*this, producer, observer);
    return hand.centerDispatcher != nullptr;
}

// Runs one publishing pass: first the joint state of both hands, then each hand's centre, key
// points and pending reset.
bool HandTrackingSparseDevice::OnUpdate() {
    PublishStateIfDirty<ch::HandTrackingDataEvent>(
        m_dataProducer, m_stateDirty, m_stateMutex, "sending hand tracking state update",
        [this](ch::HandTrackingDataEvent& event) {
            qv::sd::QVHandTrackingHandState* states[kHandCount] = {event.mutable_data()->mutable_left_hand_state(),
                                                                   event.mutable_data()->mutable_right_hand_state()};
            // The callback reads state and tracked, which the setters change under m_stateMutex,
            // the mutex passed along with it.
            for (size_t i = 0; i < kHandCount; ++i) {
                ProtoUtils::ConvertTo(m_hands[i].state, states[i]);
                // The message stores the negated flag and it is written only for an untracked
                // hand, so a tracked hand leaves the field at its default.
                if (!m_hands[i].tracked) {
                    states[i]->set_not_tracked(true);
                }
            }
        });

    for (HandTrackingHandIndex index = 0; index < kHandCount; ++index) {
        Hand& hand = m_hands[index];
        // exchange reads and clears the request in one step. Several requests between two passes
        // merge into one reset, and a request arriving after this line waits for the next pass.
        const bool reset = hand.resetRequested.exchange(false);
        if (reset) {
            // Runs before the dispatcher check, so listeners hear of the request even for a hand
            // that has no dispatcher. No reset event is queued in that case.
            m_resetRequestedCallbacks.Run(index);
        }
        if (!hand.centerDispatcher) {
            continue;
        }
        // Both values are read before Update is called, and the reset event below carries these
        // earlier values, not those after the update.
        const glm::vec3 position = hand.centerDispatcher->GetPosition();
        const glm::quat orientation = hand.centerDispatcher->GetOrientation();
        if (hand.centerDispatcher->Update()) {
            // Mock key points carry the orientation of the hand centre, so they are laid out again
            // when Update reports true. This comes before PublishKeypoints so that the same pass
            // sends the new points.
            TryMockKeypoints(index);
        }
        PublishKeypoints(hand);
        if (reset) {
            HandCenterResetEvent event;
            event.set_hand(index);
            ProtoUtils::ConvertTo(position, event.mutable_position());
            ProtoUtils::ConvertTo(orientation, event.mutable_rotation());
            QueueSparseDeviceEvent(event);
        }
    }
    return true;
}

// Sends valid key points on each pass and a cleared one once. After key point 5 is reset it is
// dirty but not valid: this pass sends its zero transform and clears dirty, and the next pass
// leaves it out.
void HandTrackingSparseDevice::PublishKeypoints(Hand& hand) {
    // A hand without a key-point channel sends nothing.
    if (hand.keypointProducer == nullptr) {
        return;
    }
    auto sample = std::make_shared<ProtoMessageDataTemplate<ch::HandTrackingKeypointDataEvent>>();
    for (size_t i = 0; i < kKeypointCount; ++i) {
        Keypoint& keypoint = hand.keypoints[i];
        // Each key point is locked by itself, so its transform and flags are read as one unit
        // while a writer waits for a single point, not for the whole hand.
        std::lock_guard<std::mutex> lock(keypoint.mutex);
        if (keypoint.valid.load() || keypoint.dirty.load()) {
            ch::HandTrackingKeypoint* entry = sample->event.add_keypoints();
            entry->set_index(static_cast<uint32_t>(i));
            ProtoUtils::ConvertTo(keypoint.transform, entry->mutable_transform());
        }
        keypoint.dirty.exchange(false);
    }
    // A hand with nothing to report sends no message, rather than an empty one.
    if (sample->event.keypoints_size() > 0) {
        hand.keypointProducer->PublishData(std::move(sample));
    }
}

void HandTrackingSparseDevice::OnDeviceUnregistered(const std::string& deviceName) {
    NotifyShimUnregistered(*this, deviceName);
}

// Returns false only when the message cannot be decoded. A decoded event returns true even if its
// reset is dropped for a bad hand or an unreadable pose.
bool HandTrackingSparseDevice::OnDeviceEvent(AMessage* message) {
    hvx::DeviceEvent event;
    if (!DecodeDeviceEvent(*this, message, event)) {
        return false;
    }
    RouteDeviceEvent<HandCenterResetEvent>(
        *this, GetInfo().name, event, [this, &event](const HandCenterResetEvent& reset) {
            // The index comes from a message, so it is checked at its full width, before the cast
            // to HandTrackingHandIndex below.
            if (reset.hand() >= kHandCount) {
                LOG_WARNING("Dropping hand center reset event for hand %u", reset.hand());
                return;
            }
            glm::vec3 position;
            glm::quat orientation;
            // An unreadable pose leaves the hand centre unchanged, and the applied callbacks do
            // not run.
            if (!ReadResetPose(reset.position(), reset.rotation(), event, position, orientation)) {
                return;
            }
            ResetHandCenter(static_cast<HandTrackingHandIndex>(reset.hand()), position, orientation);
        });
    return true;
}

void HandTrackingSparseDevice::AddHandCenterResetAppliedCallback(std::function<void(uint8_t)> callback) {
    m_resetAppliedCallbacks.Add(std::move(callback));
}

void HandTrackingSparseDevice::AddHandCenterResetRequestedCallback(std::function<void(uint8_t)> callback) {
    m_resetRequestedCallbacks.Add(std::move(callback));
}

// Sets a flag and returns; the callbacks and the event follow in the next OnUpdate, on the thread
// that runs it. An invalid hand is logged and ignored.
void HandTrackingSparseDevice::RequestHandCenterReset(HandTrackingHandIndex hand) {
    if (CheckHand(hand)) {
        m_hands[hand].resetRequested.store(true);
    }
}

// Gives the dispatcher the new pose and then clears its local changes, in that order. The applied
// callbacks run last, so a listener that reads the hand centre finds the reset already done. They
// also run when the hand has no dispatcher.
void HandTrackingSparseDevice::ResetHandCenter(HandTrackingHandIndex hand, const glm::vec3& position,
                                               const glm::quat& orientation) {
    if (!CheckHand(hand)) {
        return;
    }
    if (const std::shared_ptr<TransformDispatcher>& dispatcher = m_hands[hand].centerDispatcher) {
        dispatcher->ResetTransform(position, orientation);
        dispatcher->ClearLocalChanges();
    }
    m_resetAppliedCallbacks.Run(hand);
}

}  // namespace qv::sd
