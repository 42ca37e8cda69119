// Text output of maths messages and channel samples.
#include <protoutils/protoprint.h>

#include <cmath>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>

#include <utils/mathutils.h>
#include <protoutils/protoutils.h>

#include "channels.pb.h"
#include "math.pb.h"
#include "qvsdktypes.pb.h"

namespace {

// The rotation's Euler angles in degrees, taken from its rotation matrix.
glm::vec3 EulerDegrees(const qv::math::QVQuaternionf& rotation) {
    glm::quat q;
    qv::ProtoUtils::ConvertTo(rotation, &q);
    return qv::QuatToEulerDegrees(q);
}

// Writes the form "(x, y, z)", the same as for a vector message.
void WriteEuler(std::ostream& os, const qv::math::QVQuaternionf& rotation) {
    glm::vec3 angles = EulerDegrees(rotation);
    os << "(" << angles.x << ", " << angles.y << ", " << angles.z << ")";
}

// [w, x, y, z] followed by separator and the Euler angles.
void WriteQuaternion(std::ostream& os, const qv::math::QVQuaternionf& rotation, const char* separator) {
    // The real part w comes first. An identity rotation with the separator "~" starts "[1, 0, 0,
    // 0]~", and the angles follow.
    os << "[" << rotation.w() << ", " << rotation.x() << ", " << rotation.y() << ", " << rotation.z() << "]"
       << separator;
    WriteEuler(os, rotation);
}

// key=value and a blank.
template <typename Value>
void WriteItem(std::ostream& os, const char* key, const Value& value) {
    // The blank at the end lets items follow one another without a separator, so a list of items
    // ends in a blank. Booleans come out as 0 or 1.
    os << key << "=" << value << " ";
}

// Callers evaluate value even when has is false. That works for protobuf getters, which return the
// default for an unset field.
template <typename Value>
void WriteItemIf(std::ostream& os, bool has, const char* key, const Value& value) {
    if (has) {
        WriteItem(os, key, value);
    }
}

// Enumerations are written as their numbers.
template <typename Enum>
int Number(Enum value) {
    return static_cast<int>(value);
}

// The separator goes before each value but the first, so 1, 2 and 3 joined by ", " give "1, 2, 3"
// and an empty list gives nothing. write has to output the value itself, which lets each caller
// choose the form.
template <typename Values, typename Write>
void WriteJoined(std::ostream& os, const Values& values, const char* separator, Write write) {
    bool first = true;
    for (const auto& value : values) {
        if (!first) {
            os << separator;
        }
        first = false;
        write(value);
    }
}

// Shared by the output operators for transforms and by the transform sample. Missing parts are
// spelled out, so an empty transform reads "(no pos),(no rot)" and can be told from one at the
// origin.
void WriteTransform(std::ostream& os, const qv::ch::TransformChannelDataEvent& event) {
    const qv::math::QVTransform& transform = event.transform();
    if (transform.has_position()) {
        os << "pos=" << transform.position() << ",";
    } else {
        os << "(no pos),";
    }
    if (transform.has_rotation()) {
        os << "rot=";
        WriteQuaternion(os, transform.rotation(), "~");
    } else {
        os << "(no rot)";
    }
}

// --- Channel samples ----------------------------------------------------

void WriteSample(std::ostream& os, const qv::ch::TransformChannelDataEvent& event) {
    // A sample says more than the output operator for the same message: the shared transform text
    // comes first, then those of the four further fields that are set.
    WriteTransform(os, event);
    os << " ";
    WriteItemIf(os, event.has_absolute_position(), "absolute_position", event.absolute_position());
    WriteItemIf(os, event.has_absolute_orientation(), "absolute_orientation", event.absolute_orientation());
    WriteItemIf(os, event.has_translate_relative(), "translate_relative", event.translate_relative());
    WriteItemIf(os, event.has_rotate_relative(), "rotate_relative", event.rotate_relative());
}

// An event without a value gives an empty text, which differs from the "0" of a value that was set
// to zero.
void WriteSample(std::ostream& os, const qv::ch::IntegerChannelDataEvent& event) {
    if (event.has_value()) {
        os << event.value();
    }
}

void WriteSample(std::ostream& os, const qv::ch::TimestampChannelDataEvent& event) {
    // Written without a presence check, so an unset timestamp shows as its default.
    os << event.timestamp().value();
}

// Fields that are not set are left out altogether, so an event with none of them gives an empty
// text.
void WriteSample(std::ostream& os, const qv::ch::HeadTrackingStateDataEvent& event) {
    WriteItemIf(os, event.has_mode(), "mode", Number(event.mode()));
    WriteItemIf(os, event.has_confidence(), "confidence", event.confidence());
    WriteItemIf(os, event.has_error(), "error", Number(event.error()));
    WriteItemIf(os, event.has_map_events(), "map_events", event.map_events());
}

void WriteSample(std::ostream& os, const qv::ch::GraphicsContractChannelDataEvent& event) {
    WriteItemIf(os, event.has_contract_id(), "contract_id", event.contract_id());
    // Without camera information the text ends after the contract id, so that a missing array is
    // not mistaken for the empty list "virtual_cameras=[]".
    if (!event.has_virtual_camera_info()) {
        return;
    }
    const qv::sd::VirtualCameraInfoArray& cameras = event.virtual_camera_info();
    WriteItemIf(os, cameras.has_num_virtual_cameras(), "num_virtual_cameras", cameras.num_virtual_cameras());
    WriteItemIf(os, cameras.has_viewport(), "viewport", cameras.viewport());
    os << "virtual_cameras=[";
    // Goes by the entries present and not by num_virtual_cameras, so the text shows it when the
    // count and the list differ.
    for (const qv::sd::VirtualCameraInfo& camera : cameras.virtual_cameras()) {
        os << "{";
        WriteItemIf(os, camera.has_left_half_angle(), "left_half_angle", camera.left_half_angle());
        WriteItemIf(os, camera.has_right_half_angle(), "right_half_angle", camera.right_half_angle());
        WriteItemIf(os, camera.has_top_half_angle(), "top_half_angle", camera.top_half_angle());
        WriteItemIf(os, camera.has_bottom_half_angle(), "bottom_half_angle", camera.bottom_half_angle());
        os << " ... }";
    }
    os << "]";
}

void WriteHand(std::ostream& os, const qv::sd::QVHandTrackingHandState& hand) {
    os << "{ ";
    WriteItemIf(os, hand.has_keypose(), "keypose", Number(hand.keypose()));
    WriteItemIf(os, hand.has_hand_confidence(), "hand_confidence", hand.hand_confidence());
    WriteItemIf(os, hand.has_hand_center_normalized(), "hand_center_normalized", hand.hand_center_normalized());
    // The precision stays at 3 for the rest of the text.
    os << "keypose_confidence=[";
    // Three significant digits, not three decimals: 0.98765 becomes 0.988 and 12.345 becomes 12.3.
    // The precision is set as a value is written, so an empty list leaves the stream's precision
    // alone.
    WriteJoined(os, hand.keypose_confidence(), ", ", [&os](float value) { os << std::setprecision(3) << value; });
    os << "] ";
    os << "keypoints_mask=[";
    WriteJoined(os, hand.keypoints_mask(), ", ", [&os](bool flag) { os << flag; });
    os << "] ";
    os << "}";
}

// The left hand comes first and the order is the only thing that tells them apart. A hand that is
// not set still gets its braces: "{ keypose_confidence=[] keypoints_mask=[] }".
void WriteSample(std::ostream& os, const qv::ch::HandTrackingDataEvent& event) {
    WriteHand(os, event.data().left_hand_state());
    os << ",";
    WriteHand(os, event.data().right_hand_state());
}

// The form of a single keypoint is left to its output operator, so the list and a lone keypoint
// sample look alike.
void WriteSample(std::ostream& os, const qv::ch::HandTrackingKeypointDataEvent& event) {
    os << "keypoints=[";
    WriteJoined(os, event.keypoints(), ", ", [&os](const qv::ch::HandTrackingKeypoint& keypoint) { os << keypoint; });
    os << "]";
}

// A missing result reads as the default one, which has no status, so the text is then empty.
void WriteSample(std::ostream& os, const qv::ch::ImageTargetResultDataEvent& event) {
    WriteItemIf(os, event.result().has_status(), "status", Number(event.result().status()));
}

void WriteSample(std::ostream& os, const qv::ch::SharedBufferChannelDataUpdatedEvent& event) {
    WriteItemIf(os, event.has_generation(), "generation", event.generation());
    WriteItemIf(os, event.has_server_memory_id(), "server_memory_id", event.server_memory_id());
    WriteItemIf(os, event.has_updated_offset(), "updated_offset", event.updated_offset());
    WriteItemIf(os, event.has_updated_size(), "updated_size", event.updated_size());
    // Of the descriptor only the size and the number of the kind that is set are written, not the
    // contents of that kind. The number is 0 when no kind is set.
    if (event.has_descriptor()) {
        const qv::bd::BufferDescriptor& descriptor = event.descriptor();
        os << "descriptor={";
        WriteItemIf(os, descriptor.has_buffersize(), "buffersize", descriptor.buffersize());
        os << "case=" << Number(descriptor.kind_case()) << "}";
    }
}

// The state is read without asking whether it is present; an absent one has no fields set and
// therefore adds nothing to the text.
void WriteSample(std::ostream& os, const qv::ch::EyeTrackingStateDataEvent& event) {
    const qv::sd::QVEyeTrackingState& state = event.state();
    WriteItemIf(os, state.has_fixation_confidence(), "fixation_confidence", state.fixation_confidence());
    WriteItemIf(os, state.has_left_center_confidence(), "left_center_confidence", state.left_center_confidence());
    WriteItemIf(os, state.has_right_center_confidence(), "right_center_confidence", state.right_center_confidence());
    WriteItemIf(os, state.has_left_blink(), "left_blink", state.left_blink());
    WriteItemIf(os, state.has_right_blink(), "right_blink", state.right_blink());
    WriteItemIf(os, state.has_error(), "error", Number(state.error()));
    WriteItemIf(os, state.has_calibration_status(), "calibration_status", Number(state.calibration_status()));
}

void WriteGesture(std::ostream& os, const qv::sd::QVInputControllerTouchpadGesture& gesture) {
    os << "touchpad_gesture={";
    WriteItemIf(os, gesture.has_pos_and_force(), "pos_and_force", gesture.pos_and_force());
    WriteItemIf(os, gesture.has_type(), "type", Number(gesture.type()));
    WriteItemIf(os, gesture.has_direction(), "direction", Number(gesture.direction()));
    WriteItemIf(os, gesture.has_speed(), "speed", gesture.speed());
    WriteItemIf(os, gesture.has_distance(), "distance", gesture.distance());
    WriteItemIf(os, gesture.has_finger_gap(), "finger_gap", gesture.finger_gap());
    WriteItemIf(os, gesture.has_radius(), "radius", gesture.radius());
    WriteItemIf(os, gesture.has_angle(), "angle", gesture.angle());
    // Ends in a blank like WriteItem, so the next item can follow directly.
    os << "} ";
}

// The two touch lists are written with their brackets even when empty, while the single values
// appear only if set. The state's timestamp is not part of the text.
void WriteSample(std::ostream& os, const qv::ch::InputControllerDataEvent& event) {
    const qv::sd::QVInputControllerState& state = event.state();
    const qv::sd::QVInputControllerState_Controller& controller = state.controller();
    WriteItemIf(os, state.has_controller_id(), "controller_id", state.controller_id());
    os << "touch_pos_and_force=[";
    WriteJoined(os, controller.touch_pos_and_force(), ", ", [&os](const qv::math::QVVec3f& touch) { os << touch; });
    os << "] ";
    WriteItemIf(os, controller.has_trigger_normalized(), "trigger_normalized", controller.trigger_normalized());
    // The button keys in the text are longer than the field names: bs_move is written as
    // button_state_move, and the others follow the same pattern.
    WriteItemIf(os, controller.has_bs_move(), "button_state_move", controller.bs_move());
    WriteItemIf(os, controller.has_bs_app(), "button_state_app", controller.bs_app());
    WriteItemIf(os, controller.has_bs_bumper(), "button_state_bumper", controller.bs_bumper());
    WriteItemIf(os, controller.has_bs_home_tap(), "button_state_home_tap", controller.bs_home_tap());
    os << "is_touch_active=[";
    WriteJoined(os, controller.touch_active(), ", ", [&os](bool flag) { os << flag; });
    os << "] ";
    WriteItemIf(os, controller.has_connected(), "is_connected", controller.connected());
    // The gesture writes its braces unconditionally, so the check here keeps an empty pair out of
    // the text.
    if (controller.has_touchpad_gesture()) {
        WriteGesture(os, controller.touchpad_gesture());
    }
    WriteItemIf(os, controller.has_touchpad_gesture_state(), "touchpad_gesture_state",
                Number(controller.touchpad_gesture_state()));
    WriteItemIf(os, controller.has_controller_type(), "type", Number(controller.controller_type()));
    WriteItemIf(os, controller.has_dof(), "dof", Number(controller.dof()));
    WriteItemIf(os, controller.has_hardware_index(), "hardware_index", controller.hardware_index());
}

// The frames follow one another with no separator of their own; each begins at its "cfuid={".
void WriteSample(std::ostream& os, const qv::ch::PcfDataEvent& event) {
    for (const qv::sd::PcfData& pcf : event.pcf().frames()) {
        QVCoordinateFrameUID cfuid;
        // The id is turned into the record because its two numbers are what gets printed, as in
        // "cfuid={1-2} ".
        qv::ProtoUtils::ConvertTo(pcf.coordinate_frame_uid(), &cfuid);
        os << "cfuid={" << cfuid.data[0] << "-" << cfuid.data[1] << "} ";
        WriteItemIf(os, pcf.transform().has_position(), "position", pcf.transform().position());
        WriteItemIf(os, pcf.transform().has_rotation(), "rotation", pcf.transform().rotation());
    }
}

// The numbers after "Controller state" and "Stream" are positions in the message, counted from 0,
// and not ids. One controller with one stream may read "Controller state 0: {controller_id=5
// accuracy=3 Stream 0: {mode=1 is_active=1 }}". The accuracy of the system as a whole is not
// written.
void WriteSample(std::ostream& os, const qv::ch::ControllerSystemStateDataEvent& event) {
    int i = 0;
    for (const qv::sd::QVControllerState& state : event.state().controller_state()) {
        os << "Controller state " << i++ << ": {";
        WriteItemIf(os, state.has_controller_id(), "controller_id", state.controller_id());
        WriteItemIf(os, state.has_calib_accuracy(), "accuracy", Number(state.calib_accuracy()));
        // Declared inside the loop so that the stream numbers start again at 0 for each
        // controller.
        int j = 0;
        for (const qv::sd::QVControllerStream& stream : state.stream()) {
            os << "Stream " << j++ << ": {";
            WriteItemIf(os, stream.has_mode(), "mode", Number(stream.mode()));
            WriteItemIf(os, stream.has_enabled(), "is_active", stream.enabled());
            os << "}";
        }
        os << "}";
    }
}

// The sample types that have a text form, each decoded into a fresh message
// and written either by its output operator or by its WriteSample.
using SampleWriter = std::function<void(const std::string& payload, std::ostream& os)>;

template <typename Event>
std::pair<std::string, SampleWriter> Sample() {
    // The key is the message's full protobuf type name, with dots between the package parts, taken
    // from the default instance so that it cannot drift from the schema. The lambda captures
    // nothing, and each call decodes into a message of its own.
    return {Event::default_instance().GetTypeName(), [](const std::string& payload, std::ostream& os) {
                Event event;
                // Partial: missing required fields are accepted, and a payload
                // that breaks off leaves what was decoded before.
                event.ParsePartialFromString(payload);
                // Decided at compile time for each type. A WriteSample in this namespace is found
                // only if it is declared above this template; for one declared further down the
                // output operator would be chosen instead, or the build would fail if there is
                // none. Where both exist, as for the transform event, WriteSample wins.
                if constexpr (requires { WriteSample(os, event); }) {
                    WriteSample(os, event);
                } else {
                    os << event;
                }
            }};
}

// Built on the first call and shared afterwards; the language guarantees that concurrent first
// calls build it once. A message type gets a text form in ChannelDataToString only if it is listed
// here, and it needs either a WriteSample or an output operator to compile.
const std::vector<std::pair<std::string, SampleWriter>>& SampleWriters() {
    static const std::vector<std::pair<std::string, SampleWriter>> writers = {
        Sample<qv::ch::Vec3ChannelDataEvent>(),
        Sample<qv::ch::QuatChannelDataEvent>(),
        Sample<qv::ch::TransformChannelDataEvent>(),
        Sample<qv::ch::IndexedTransformChannelDataEvent>(),
        Sample<qv::ch::IntegerChannelDataEvent>(),
        Sample<qv::ch::TimestampChannelDataEvent>(),
        Sample<qv::ch::HeadTrackingStateDataEvent>(),
        Sample<qv::ch::GraphicsContractChannelDataEvent>(),
        Sample<qv::ch::HandTrackingDataEvent>(),
        Sample<qv::ch::HandTrackingKeypoint>(),
        Sample<qv::ch::HandTrackingKeypointDataEvent>(),
        Sample<qv::ch::ImageTargetResultDataEvent>(),
        Sample<qv::ch::SharedBufferChannelDataUpdatedEvent>(),
        Sample<qv::ch::EyeTrackingStateDataEvent>(),
        Sample<qv::ch::InputControllerDataEvent>(),
        Sample<qv::ch::PcfDataEvent>(),
        Sample<qv::ch::ControllerSystemStateDataEvent>(),
    };
    return writers;
}

}  // namespace

namespace qv::math {

// Defined in the namespace of the message, as are the operators below, so that "os << message"
// finds it through its argument from any namespace, including from the templates above.
std::ostream& operator<<(std::ostream& os, const QVVec3f& value) {
    return os << "(" << value.x() << ", " << value.y() << ", " << value.z() << ")";
}

std::ostream& operator<<(std::ostream& os, const QVQuaternionf& value) {
    // The separator here is "=", whereas WriteTransform uses "~", so the same rotation looks
    // slightly different inside a transform.
    WriteQuaternion(os, value, "=");
    return os;
}

// Position and size are parted by an x: a rectangle at 0, 0 with width 640 and height 480 reads
// "(0, 0 x 640, 480)".
std::ostream& operator<<(std::ostream& os, const QVRectf& value) {
    return os << "(" << value.x() << ", " << value.y() << " x " << value.width() << ", " << value.height() << ")";
}

}  // namespace qv::math

namespace qv::sd {

// Within this namespace the plain name means the message, so the record needs its leading "::".
// Brackets and a comma are used here, unlike the braces and dash of the PCF sample.
std::ostream& operator<<(std::ostream& os, const QVCoordinateFrameUID& value) {
    ::QVCoordinateFrameUID cfuid;
    qv::ProtoUtils::ConvertTo(value, &cfuid);
    return os << "cfuid=[" << cfuid.data[0] << ", " << cfuid.data[1] << "]";
}

}  // namespace qv::sd

namespace qv::ch {

// Goes through the plain vector message so that the channel event shares its text form; the
// quaternion event below does the same.
std::ostream& operator<<(std::ostream& os, const Vec3ChannelDataEvent& value) {
    qv::math::QVVec3f vector;
    qv::ProtoUtils::ConvertTo(value, &vector);
    return os << vector;
}

std::ostream& operator<<(std::ostream& os, const QuatChannelDataEvent& value) {
    qv::math::QVQuaternionf rotation;
    qv::ProtoUtils::ConvertTo(value, &rotation);
    return os << rotation;
}

// The transform alone. The absolute and relative fields of the event appear only in its sample
// text.
std::ostream& operator<<(std::ostream& os, const TransformChannelDataEvent& value) {
    WriteTransform(os, value);
    return os;
}

// Unlike a plain transform, a missing one is left out here and not spelled out, so an event with
// neither part gives an empty text.
std::ostream& operator<<(std::ostream& os, const IndexedTransformChannelDataEvent& value) {
    if (value.has_transform()) {
        WriteTransform(os, value.transform());
    }
    if (value.has_cfuid()) {
        os << ", " << value.cfuid();
    }
    return os;
}

// Nothing is checked for presence: an unset index, position or rotation is written with its
// default values.
std::ostream& operator<<(std::ostream& os, const HandTrackingKeypoint& value) {
    return os << "(index=" << value.index() << ", position=" << value.transform().position()
              << ", rotation=" << value.transform().rotation() << ")";
}

}  // namespace qv::ch

namespace qv {

// Looks for an exact match of the type name, one entry after another. An unknown type returns
// false and leaves text as it was. True means that the type is known, not that the payload was
// decoded in full: a payload that breaks off still gives the text of what was read.
bool ChannelDataToString(const std::string& typeName, const std::string& payload, std::string& text) {
    for (const auto& [name, write] : SampleWriters()) {
        if (name == typeName) {
            // A new stream for each sample, so the precision that a hand sample sets does not
            // carry over to the next one.
            std::ostringstream os;
            write(payload, os);
            text = os.str();
            return true;
        }
    }
    return false;
}

}  // namespace qv
