// Conversions of the records of input controllers, the keyboard and hand
// tracking.
#include <protoutils/protoutils.h>

#include <algorithm>
#include <chrono>

#include "channels.pb.h"
#include "handtracking.pb.h"
#include "input.pb.h"
#include "math.pb.h"
#include "qvkeycodes.pb.h"

namespace qv {

namespace {

// These are the capacities of the record arrays, used as limits wherever a message is read into a
// record. None may exceed the length of its array, or the copy would write past the end; a smaller
// one would leave the last elements without the message's values.
constexpr int kTouches = 2;
constexpr int kControllers = 2;
constexpr int kStreams = 3;
constexpr int kKeyposeValues = 10;
constexpr int kKeypoints = 24;
constexpr int kKeyposeFlags = 9;

// Milliseconds on the monotonic clock, which does not jump when the system time is set. Its
// starting point is unspecified, so a value is good for differences against the same clock and not
// as a date.
uint64_t SteadyNowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The number of entries to read from a repeated field into a record array.
int Bounded(int held, int capacity) { return std::min(held, capacity); }

}  // namespace

namespace ProtoUtils {

// Splits one controller state over two messages: the pose goes to transformEvent, the rest to
// event. Both pointers have to be non-null. The touch lists are appended to, so event should
// arrive without touches, or the new ones land behind the old and the reader takes the old ones
// first.
void ConvertTo(const InputControllerState& state, qv::ch::InputControllerDataEvent* event,
               qv::ch::TransformChannelDataEvent* transformEvent, uint32_t controllerId) {
    CHECK(event != nullptr);
    CHECK(transformEvent != nullptr);
    qv::sd::QVInputControllerState* controllerState = event->mutable_state();
    qv::sd::QVInputControllerState_Controller* controller = controllerState->mutable_controller();
    // The time of this conversion, not a time taken from state.
    controllerState->set_timestamp(SteadyNowMs());

    qv::math::QVTransform* transform = transformEvent->mutable_transform();
    ProtoUtils::ConvertTo(state.position, transform->mutable_position());
    ProtoUtils::ConvertTo(state.orientation, transform->mutable_rotation());

    // One entry per array element, including idle touches, so that the position in the message is
    // the touch's index in the record.
    for (const QVVec3f& touch : state.touches) {
        ProtoUtilsDetail::ConvertTo(touch, *controller->add_touch_pos_and_force());
    }
    controller->set_trigger_normalized(state.trigger);
    // The array is indexed by the message's button enumeration, but each button has a field of its
    // own on the wire. A further button needs a line here and one in the overload that reads the
    // event.
    controller->set_bs_move(state.buttons[qv::sd::QVInputControllerButton_Move]);
    controller->set_bs_app(state.buttons[qv::sd::QVInputControllerButton_App]);
    controller->set_bs_bumper(state.buttons[qv::sd::QVInputControllerButton_Bumper]);
    controller->set_bs_home_tap(state.buttons[qv::sd::QVInputControllerButton_HomeTap]);
    for (const QVVec3f& touch : state.touches) {
        // A touch counts as active when its z component, the force, is above zero: (0.2, 0.4, 0.1)
        // gives true and (0.2, 0.4, 0) gives false. The flag is derived here, and the record's own
        // touchActive is not consulted.
        controller->add_touch_active(touch.z > 0.0f);
    }
    controller->set_connected(state.connected);
    ProtoUtilsDetail::ConvertTo(state.gesture, *controller->mutable_touchpad_gesture());
    controller->set_touchpad_gesture_state(
        static_cast<qv::sd::QVInputControllerTouchpadGestureState>(state.gestureState));
    controller->set_controller_type(static_cast<qv::sd::QVInputControllerType>(state.controllerType));
    controller->set_dof(static_cast<qv::sd::QVInputControllerDof>(state.dof));
    controller->set_hardware_index(state.hardwareIndex);

    // The id comes from the caller, as state is not asked for one.
    controllerState->set_controller_id(controllerId);
}

}  // namespace ProtoUtils

namespace ProtoUtilsDetail {

// Fills everything but position and orientation, which the overload for the transform event
// supplies. A complete state needs both calls; they write different members, so their order does
// not matter. The timestamp and the controller id stay in the message.
void ConvertTo(const qv::ch::InputControllerDataEvent& source, InputControllerState& destination) {
    const qv::sd::QVInputControllerState_Controller& controller = source.state().controller();
    // Three touches in the message are cut to two. With a single one only touches[0] is written
    // and touches[1] keeps its earlier value.
    int touches = Bounded(controller.touch_pos_and_force_size(), kTouches);
    for (int i = 0; i < touches; ++i) {
        ConvertTo(controller.touch_pos_and_force(i), destination.touches[i]);
    }
    destination.trigger = controller.trigger_normalized();
    destination.buttons[qv::sd::QVInputControllerButton_Move] = controller.bs_move();
    destination.buttons[qv::sd::QVInputControllerButton_App] = controller.bs_app();
    destination.buttons[qv::sd::QVInputControllerButton_Bumper] = controller.bs_bumper();
    destination.buttons[qv::sd::QVInputControllerButton_HomeTap] = controller.bs_home_tap();
    // Bounded separately from the positions, because the two lists are independent and a message
    // may hold a different number of entries in each.
    int flags = Bounded(controller.touch_active_size(), kTouches);
    for (int i = 0; i < flags; ++i) {
        destination.touchActive[i] = controller.touch_active(i);
    }
    destination.connected = controller.connected();
    ConvertTo(controller.touchpad_gesture(), destination.gesture);
    destination.gestureState = controller.touchpad_gesture_state();
    destination.controllerType = controller.controller_type();
    destination.dof = controller.dof();
    // Narrowed to one byte, so indices from 0 to 255 arrive unchanged.
    destination.hardwareIndex = static_cast<uint8_t>(controller.hardware_index());
}

// The counterpart of the event overload above: it touches the pose and nothing else in the record.
void ConvertTo(const qv::ch::TransformChannelDataEvent& source, InputControllerState& destination) {
    ConvertTo(source.transform().position(), destination.position);
    ConvertTo(source.transform().rotation(), destination.orientation);
}

void ConvertTo(const InputControllerTouchpadGesture& source, qv::sd::QVInputControllerTouchpadGesture& destination) {
    ConvertTo(source.posAndForce, *destination.mutable_pos_and_force());
    // Type and direction keep their numbers through the casts, so the record and the message have
    // to number them alike.
    destination.set_type(static_cast<qv::sd::QVInputControllerTouchpadGestureType>(source.type));
    destination.set_direction(static_cast<qv::sd::QVInputControllerTouchpadGestureDirection>(source.direction));
    destination.set_speed(source.speed);
    destination.set_distance(source.distance);
    destination.set_finger_gap(source.fingerGap);
    destination.set_radius(source.radius);
    destination.set_angle(source.angle);
}

void ConvertTo(const qv::sd::QVInputControllerTouchpadGesture& source, InputControllerTouchpadGesture& destination) {
    ConvertTo(source.pos_and_force(), destination.posAndForce);
    destination.type = source.type();
    destination.direction = source.direction();
    destination.speed = source.speed();
    destination.distance = source.distance();
    destination.fingerGap = source.finger_gap();
    destination.radius = source.radius();
    destination.angle = source.angle();
}

// Controllers and streams are sent whole, idle ones included, because the reader assigns them to
// array slots by position. The entries are appended, so destination has to start without
// controllers.
void ConvertTo(const ::QVControllerSystemState& source, qv::sd::QVControllerSystemState& destination) {
    destination.set_calib_accuracy(static_cast<qv::sd::QVControllerCalibAccuracy>(source.calib_accuracy));
    for (const ::QVControllerState& controller : source.controller_state) {
        qv::sd::QVControllerState* state = destination.add_controller_state();
        state->set_controller_id(controller.controller_id);
        state->set_calib_accuracy(static_cast<qv::sd::QVControllerCalibAccuracy>(controller.calib_accuracy));
        for (const ::QVControllerStream& stream : controller.stream) {
            qv::sd::QVControllerStream* entry = state->add_stream();
            // The record's is_active is called enabled in the message.
            entry->set_enabled(stream.is_active);
            entry->set_mode(static_cast<qv::sd::QVControllerMode>(stream.mode));
        }
    }
}

// Both levels are bounded on their own: a message with 3 controllers of 4 streams each fills 2
// controllers with 3 streams each. Slots for which the message has no entry are left as they were.
void ConvertTo(const qv::sd::QVControllerSystemState& source, ::QVControllerSystemState& destination) {
    destination.calib_accuracy = source.calib_accuracy();
    int controllers = Bounded(source.controller_state_size(), kControllers);
    for (int i = 0; i < controllers; ++i) {
        const qv::sd::QVControllerState& state = source.controller_state(i);
        ::QVControllerState& controller = destination.controller_state[i];
        // The record takes the id as one byte, so ids from 0 to 255 arrive unchanged.
        controller.controller_id = static_cast<uint8_t>(state.controller_id());
        controller.calib_accuracy = state.calib_accuracy();
        int streams = Bounded(state.stream_size(), kStreams);
        for (int j = 0; j < streams; ++j) {
            controller.stream[j].is_active = state.stream(j).enabled();
            controller.stream[j].mode = state.stream(j).mode();
        }
    }
}

// Character and key data share a oneof, so setting one drops the other. A destination that is used
// again therefore carries just the latest kind.
void ConvertTo(const KeyboardInputEvent& source, qv::ch::KeyboardDataEvent& destination) {
    switch (source.kind) {
    case kKeyboardInputCharacter:
        destination.set_character(source.character);
        break;
    case kKeyboardInputKeyUpDown: {
        // Taking the mutable pointer already selects the key case, before a value is set.
        qv::ch::KeyboardDataEvent_KeyUpDownData* key = destination.mutable_key_up_down();
        key->set_key_code(static_cast<qv::sd::QVKeyCode>(source.keyCode));
        key->set_pressed(source.pressed);
        key->set_modifiers(source.modifiers);
        break;
    }
    // Nothing is written for an unknown kind, so destination keeps the case it had, or none if it
    // was empty.
    default:
        LOG_ERROR("Encountered wrong event type");
        break;
    }
}

// The case held by the message decides the record's kind, and only the members that belong to that
// kind are written. The others keep earlier values and mean nothing for the event.
void ConvertTo(const qv::ch::KeyboardDataEvent& source, KeyboardInputEvent& destination) {
    switch (source.data_case()) {
    case qv::ch::KeyboardDataEvent::kCharacter:
        destination.kind = kKeyboardInputCharacter;
        destination.character = source.character();
        break;
    case qv::ch::KeyboardDataEvent::kKeyUpDown:
        destination.kind = kKeyboardInputKeyUpDown;
        destination.keyCode = source.key_up_down().key_code();
        destination.pressed = source.key_up_down().pressed();
        destination.modifiers = source.key_up_down().modifiers();
        break;
    // Also reached when the message holds no data at all. The record, its kind included, is then
    // unchanged, and the log entry is the only sign of it.
    default:
        LOG_ERROR("Encountered wrong event type");
        break;
    }
}

void ConvertTo(const ::QVHandTrackingData& source, qv::sd::QVHandTrackingData& destination) {
    ConvertTo(source.left_hand_state, *destination.mutable_left_hand_state());
    ConvertTo(source.right_hand_state, *destination.mutable_right_hand_state());
}

void ConvertTo(const qv::sd::QVHandTrackingData& source, ::QVHandTrackingData& destination) {
    ConvertTo(source.left_hand_state(), destination.left_hand_state);
    ConvertTo(source.right_hand_state(), destination.right_hand_state);
}

void ConvertTo(const ::QVHandTrackingHandState& source, qv::sd::QVHandTrackingHandState& destination) {
    destination.set_keypose(static_cast<qv::sd::QVHandTrackingKeyPose>(source.keypose));
    destination.set_hand_confidence(source.hand_confidence);
    // The three lists are cleared before they are filled, because add_ appends: without this, a
    // message used for a second sample would hold twice the entries.
    destination.clear_keypoints_mask();
    for (bool flag : source.keypoints_mask) {
        destination.add_keypoints_mask(flag);
    }
    destination.clear_keypose_confidence();
    for (float value : source.keypose_confidence) {
        destination.add_keypose_confidence(value);
    }
    destination.clear_keypose_confidence_filtered();
    for (float value : source.keypose_confidence_filtered) {
        destination.add_keypose_confidence_filtered(value);
    }
    ConvertTo(source.hand_center_normalized, *destination.mutable_hand_center_normalized());
}

void ConvertTo(const qv::sd::QVHandTrackingHandState& source, ::QVHandTrackingHandState& destination) {
    destination.keypose = source.keypose();
    destination.hand_confidence = source.hand_confidence();
    ConvertTo(source.hand_center_normalized(), destination.hand_center_normalized);
    // Reset first, then overwritten as far as the message goes, so that a short list leaves no
    // values of an earlier sample behind. With 4 of 10 confidences sent, the first four are copied
    // and the other six are zero. An empty list copies nothing and leaves the array reset.
    std::fill(std::begin(destination.keypoints_mask), std::end(destination.keypoints_mask), false);
    std::copy_n(source.keypoints_mask().begin(), Bounded(source.keypoints_mask_size(), kKeypoints),
                destination.keypoints_mask);
    std::fill(std::begin(destination.keypose_confidence), std::end(destination.keypose_confidence), 0.0f);
    std::copy_n(source.keypose_confidence().begin(), Bounded(source.keypose_confidence_size(), kKeyposeValues),
                destination.keypose_confidence);
    std::fill(std::begin(destination.keypose_confidence_filtered), std::end(destination.keypose_confidence_filtered),
              0.0f);
    // Bounded by its own size, since the filtered list may differ in length from the unfiltered
    // one.
    std::copy_n(source.keypose_confidence_filtered().begin(),
                Bounded(source.keypose_confidence_filtered_size(), kKeyposeValues),
                destination.keypose_confidence_filtered);
}

void ConvertTo(const qv::sd::QVHandTrackingConfiguration& source, ::QVHandTrackingConfiguration& destination) {
    // The same reset and bounded copy as for the hand state: a flag that the message does not list
    // ends up off, whatever destination held before.
    std::fill(std::begin(destination.keypose_flags), std::end(destination.keypose_flags), false);
    std::copy_n(source.keypose_flags().begin(), Bounded(source.keypose_flags_size(), kKeyposeFlags),
                destination.keypose_flags);
    destination.tracking_enabled = source.tracking_enabled();
    destination.keypoints_filter_level = source.keypoints_filter_level();
    destination.pose_filter_level = source.pose_filter_level();
}

}  // namespace ProtoUtilsDetail

}  // namespace qv
