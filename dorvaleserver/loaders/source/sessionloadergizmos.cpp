// The session section of the gizmos: controller, hand, image-target and
// eye-fixation states and poses.
#include <dorvaleloaders/sessionloadcontext.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <json/value.h>

#include "input.pb.h"

#include <channels/transformdispatcher.h>
#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>
#include <handtrackingsparsedevice/handtrackingsparsedevice.h>
#include <inputsparsedevice/inputsparsedevice.h>
#include <logging/logger.h>
#include <utils/jsonfields.h>
#include <utils/posevalues.h>
#include <utils/qvplatformtypes.h>
#include <utils/uuid.h>

#include <dorvaleloaders/loaderhost.h>
#include <dorvalesensing/gizmos/imagetargetprovider.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <dorvaleloaders/sessionkeys.h>

namespace qv::session {
namespace {

namespace keys = sessionkeys;

// The member, or null when object is not an object or lacks it.
const Json::Value* Member(const Json::Value& object, const char* key) {
    return FindJsonMember(object, key);
}

QVVec3f ToVec3f(const glm::vec3& value) {
    return QVVec3f{value.x, value.y, value.z};
}

// One "Gizmos" element, as the kind loaders read it.
struct GizmoEntry {
    // Points into the constant kGizmoKinds table and is not copied, so the text outlives the
    // entry.
    const char* kind;  // the "GizmoType"
    int index;         // in "Gizmos"
    // Borrowed from the JSON document rather than copied, so an entry must not outlive the element
    // it was built from. LoadGizmos builds one per element and drops it when the kind loader
    // returns.
    const Json::Value& properties;  // an object
    std::string propertiesName;     // "Gizmos[<index>].Properties"
    // The pose is already parsed by the time a kind loader runs. The loaders apply it only when
    // LoadsPose() holds.
    glm::vec3 position;
    glm::quat rotation;
    SessionFilterMask mask;

    // Pose and state are separate bits of the mask, so a load can ask for one, both or neither.
    // The kind loaders test each on its own.
    bool LoadsPose() const { return HasSessionFilter(mask, FilterGizmoTransforms); }
    bool LoadsState() const { return HasSessionFilter(mask, FilterGizmoStates); }
    // The name of a property's element in the JSON readers' messages.
    std::string ElementName(const char* key, size_t element) const {
        // For the entry at index 3, element 1 of a property K becomes "Gizmos[3].Properties.K[1]".
        return propertiesName + "." + key + "[" + std::to_string(element) + "]";
    }
};

// Records "Gizmos[i]:Properties:<key> field <problem>".
void RecordPropertyError(const SessionLoadContext& context, const GizmoEntry& entry, const char* key,
                         const char* problem) {
    context.LogLoadError("%s[%d]:%s:%s field %s", keys::kGizmos, entry.index, keys::kProperties, key, problem);
}

// Records "Gizmos[i]:Properties:<key> field is invalid for <kind> gizmos".
void RecordInvalidProperty(const SessionLoadContext& context, const GizmoEntry& entry, const char* key) {
    context.LogLoadError("%s[%d]:%s:%s field is invalid for %s gizmos", keys::kGizmos, entry.index, keys::kProperties,
                         key, entry.kind);
}

// Called when the server has no device to receive the entry. The device argument is plain words
// for the message, such as "input" or "hand-tracking", not a key of the file.
void RecordMissingDevice(const SessionLoadContext& context, const GizmoEntry& entry, const char* device) {
    context.LogLoadError("%s[%d]:the server runs no %s device for %s gizmos", keys::kGizmos, entry.index, device,
                         entry.kind);
}

// Whether "Index" is present; records its absence.
const Json::Value* RequireIndex(const SessionLoadContext& context, const GizmoEntry& entry) {
    const Json::Value* value = Member(entry.properties, keys::kIndex);
    if (value == nullptr) {
        // Reported twice on purpose of form: the log line uses the dotted name the JSON readers
        // use, the load error the colon form of the other records here.
        LOG_ERROR("expected a %s.%s field", entry.propertiesName.c_str(), keys::kIndex);
        context.LogLoadError("%s[%d]:%s:%s field is required for %s gizmos", keys::kGizmos, entry.index,
                             keys::kProperties, keys::kIndex, entry.kind);
    }
    // Null tells the caller that the absence is already recorded, so ReadDeviceIndex and
    // ReadTargetHandle return false without recording it again.
    return value;
}

// The "Index" of a controller or a hand: an integer (or a text holding one)
// below count. Anything else is recorded: it would address no device pose.
bool ReadDeviceIndex(const SessionLoadContext& context, const GizmoEntry& entry, uint32_t count, uint32_t& out) {
    const Json::Value* value = RequireIndex(context, entry);
    if (value == nullptr) {
        return false;
    }
    int index = 0;
    // The sign is tested before the cast, so the unsigned comparison only sees values of 0 and up.
    // With a count of 2, indices 0 and 1 pass, while -1 and 2 are refused. out is written only on
    // success.
    if (!qv::TryGetIntField(*value, entry.propertiesName + "." + keys::kIndex, &index) || index < 0 ||
        static_cast<uint32_t>(index) >= count) {
        RecordInvalidProperty(context, entry, keys::kIndex);
        return false;
    }
    out = static_cast<uint32_t>(index);
    return true;
}

// The "Index" of an image target: the handle, written as an unsigned 64-bit
// decimal text (or a number).
bool ReadTargetHandle(const SessionLoadContext& context, const GizmoEntry& entry, uint64_t& out) {
    const Json::Value* value = RequireIndex(context, entry);
    if (value == nullptr) {
        return false;
    }
    // A JSON number is taken as it stands when it fits 64 unsigned bits. A negative number fails
    // this test, is no string either, and ends at the recorded error below.
    if (value->isUInt64()) {
        out = value->asUInt64();
        return true;
    }
    // The text form keeps large handles exact where a JSON tool would hold numbers as doubles,
    // which are exact only up to 2^53.
    if (value->isString()) {
        const std::string text = value->asString();
        const char* end = text.data() + text.size();
        const auto [last, error] = std::from_chars(text.data(), end, out);
        // The whole text must be consumed. "42" passes; "42x" stops at the x, so last differs from
        // end; "-1" is refused because from_chars takes no minus sign for unsigned types;
        // "18446744073709551616" is one past the maximum and reports out of range. After a refusal
        // out may hold a partial value, so callers use it only when this returns true.
        if (!text.empty() && error == std::errc() && last == end) {
            return true;
        }
    }
    RecordInvalidProperty(context, entry, keys::kIndex);
    return false;
}

// Moves a device's pose to the entry's pose.
bool SetDevicePose(const SessionLoadContext& context, const GizmoEntry& entry,
                   const std::shared_ptr<TransformDispatcher>& dispatcher) {
    // A device hands out its dispatcher as a shared pointer that may be empty, so this is tested
    // here once for the controller, hand and eye loaders, which pass theirs in unchecked.
    if (!dispatcher) {
        context.LogLoadError("%s[%d]:the device has no pose for %s gizmos", keys::kGizmos, entry.index, entry.kind);
        return false;
    }
    // Position and rotation go in through one call, so the device is not given the new position
    // with the old rotation.
    if (!dispatcher->SetTransform(entry.position, entry.rotation)) {
        context.LogLoadError("%s[%d]:%s field is invalid", keys::kGizmos, entry.index, keys::kPos);
        return false;
    }
    return true;
}

// An integer property (absent: 0) that must lie in [low, high]: a value the
// device could not publish is refused here rather than stored.
bool ReadBoundedInt(const SessionLoadContext& context, const GizmoEntry& entry, const char* key, int low, int high,
                    int32_t& out) {
    int value = 0;
    session::TryGetIntField(entry.propertiesName, entry.properties, key, value, true, 0);
    // Both bounds are inclusive, and the default is tested like a value from the file. With a
    // range of 0 to 255, an absent property gives 0 and passes; a property whose low bound were 1
    // could not be left out.
    if (value < low || value > high) {
        RecordInvalidProperty(context, entry, key);
        return false;
    }
    out = value;
    return true;
}

// An optional number, 0 when absent. A value that cannot be read as a float is recorded under the
// entry's kind and ends the load of that entry.
bool ReadFloat(const SessionLoadContext& context, const GizmoEntry& entry, const char* key, float& out) {
    if (!session::TryGetFloatField(entry.propertiesName, entry.properties, key, out, true, 0.0f)) {
        RecordInvalidProperty(context, entry, key);
        return false;
    }
    return true;
}

// An optional flag, false when absent. It takes no context and records no load error, so callers
// use the value directly instead of testing for failure.
bool ReadBool(const GizmoEntry& entry, const char* key) {
    bool value = false;
    session::TryGetBoolField(entry.propertiesName, entry.properties, key, value, true, false);
    return value;
}

// An optional vector, zero when absent. It is parsed into a glm vector first and converted only on
// success, so out keeps its old value when the property is refused.
bool ReadVec3(const SessionLoadContext& context, const GizmoEntry& entry, const char* key, QVVec3f& out) {
    glm::vec3 value(0.0f);
    if (!session::TryGetVec3Field(entry.propertiesName, entry.properties, key, value, true, glm::vec3(0.0f))) {
        RecordInvalidProperty(context, entry, key);
        return false;
    }
    out = ToVec3f(value);
    return true;
}

// An optional array property; null (nothing to read) when absent, and false
// (recorded) when it is no array.
bool FindArray(const SessionLoadContext& context, const GizmoEntry& entry, const char* key,
               const Json::Value*& outArray) {
    outArray = Member(entry.properties, key);
    // An absent property is not an error: outArray stays null and the result is true. Callers must
    // therefore test the pointer as well as the result, which the array readers do in their loop
    // conditions.
    if (outArray != nullptr && !outArray->isArray()) {
        RecordPropertyError(context, entry, key, "is not an array");
        outArray = nullptr;
        return false;
    }
    return true;
}

// The first count entries of an optional array of numbers; entries past
// count are ignored, those missing stay as they are.
bool ReadFloatArray(const SessionLoadContext& context, const GizmoEntry& entry, const char* key, float* out,
                    size_t count) {
    const Json::Value* array = nullptr;
    if (!FindArray(context, entry, key, array)) {
        return false;
    }
    // The null test comes first because an absent array has no size to ask for. With a count of 4
    // and two entries in the file, out[0] and out[1] are written and out[2] and out[3] keep what
    // the caller put there.
    for (Json::ArrayIndex i = 0; array != nullptr && i < array->size() && i < count; ++i) {
        // Stops at the first bad element, with the earlier ones already written to out.
        // ReadHandState's caller drops the whole record in that case, so a half-filled array does
        // not reach the device.
        if (ReadJsonFloatOr((*array)[i], entry.ElementName(key, i), 0.0, out[i]) != JsonFieldFault::kNone) {
            RecordInvalidProperty(context, entry, key);
            return false;
        }
    }
    return true;
}

// Works like ReadFloatArray, except that an element has no failure path: GetBoolFieldOrDefault is
// given false to fall back on. Only a property that is no array makes this return false.
bool ReadBoolArray(const SessionLoadContext& context, const GizmoEntry& entry, const char* key, bool* out,
                   size_t count) {
    const Json::Value* array = nullptr;
    if (!FindArray(context, entry, key, array)) {
        return false;
    }
    for (Json::ArrayIndex i = 0; array != nullptr && i < array->size() && i < count; ++i) {
        out[i] = GetBoolFieldOrDefault((*array)[i], entry.ElementName(key, i), false);
    }
    return true;
}

// The first count entries of an optional array of [x, y, z] arrays.
bool ReadVec3Array(const SessionLoadContext& context, const GizmoEntry& entry, const char* key, QVVec3f* out,
                   size_t count) {
    const Json::Value* array = nullptr;
    if (!FindArray(context, entry, key, array)) {
        return false;
    }
    for (Json::ArrayIndex i = 0; array != nullptr && i < array->size() && i < count; ++i) {
        static const char* const kComponents[3] = {"x", "y", "z"};
        const std::string name = entry.ElementName(key, i);
        // Left unset here and filled by ReadJsonFloatArray, so it must not be read before the
        // fault checks below have passed.
        float numbers[3];
        const JsonFieldError error = ReadJsonFloatArray((*array)[i], name, name, kComponents, 3, numbers);
        // The two specific faults are tested ahead of the general one, because each has its own
        // message. Testing error as a whole first would turn them both into "is invalid".
        if (error.fault == JsonFieldFault::kWrongKind) {
            RecordPropertyError(context, entry, key, "is not an array");
            return false;
        }
        if (error.fault == JsonFieldFault::kWrongCount) {
            RecordPropertyError(context, entry, key, "is an invalid array for vec3");
            return false;
        }
        if (error) {
            RecordInvalidProperty(context, entry, key);
            return false;
        }
        // The rule a request's vectors are held to (a key point, a touch).
        if (CheckVectorValue(glm::vec3(numbers[0], numbers[1], numbers[2])) != PoseValueFault::kNone) {
            RecordInvalidProperty(context, entry, key);
            return false;
        }
        // Written only after the components have been parsed and the vector has been checked, so a
        // refused element leaves its slot untouched.
        out[i] = QVVec3f{numbers[0], numbers[1], numbers[2]};
    }
    return true;
}

// ---- The kinds --------------------------------------------------------------

// The controller record of a "Control" entry. Fields the file does not give
// are zero; the pose fields keep the controller's current pose (the pose
// travels through the dispatcher).
bool ReadControllerState(const SessionLoadContext& context, const GizmoEntry& entry,
                         const InputControllerState& current, InputControllerState& state) {
    // Starting from a fresh record keeps buttons, touches and gesture values of the earlier state
    // from leaking into the loaded one. Only the two pose fields are then carried over from
    // current.
    state = InputControllerState();
    state.orientation = current.orientation;
    state.position = current.position;
    state.controllerType = 0;
    state.dof = 0;
    // std::size takes the limit from the record's own array, so the reader cannot write past it
    // and follows a change of the array's length.
    if (!ReadVec3Array(context, entry, keys::kTouchPosAndForce, state.touches, std::size(state.touches)) ||
        !ReadFloat(context, entry, keys::kTriggerNormalized, state.trigger)) {
        return false;
    }
    // The button array is indexed by the protobuf button values. Slots not assigned here keep the
    // value from the reset above.
    state.buttons[qv::sd::QVInputControllerButton_Move] = ReadBool(entry, keys::kBSMove);
    state.buttons[qv::sd::QVInputControllerButton_App] = ReadBool(entry, keys::kBSApp);
    state.buttons[qv::sd::QVInputControllerButton_Bumper] = ReadBool(entry, keys::kBSBumper);
    state.buttons[qv::sd::QVInputControllerButton_HomeTap] = ReadBool(entry, keys::kBSHomeTap);
    if (!ReadBoolArray(context, entry, keys::kTouchActive, state.touchActive, std::size(state.touchActive))) {
        return false;
    }
    state.connected = ReadBool(entry, keys::kConnected);
    // A reference into state, so the reads below fill the record directly and need no copy back.
    InputControllerTouchpadGesture& gesture = state.gesture;
    // The chain stops at the first property refused, and that reader has already recorded why, so
    // nothing is recorded here. One bad entry thus yields one property error, not a list.
    if (!ReadVec3(context, entry, keys::kPosAndForce, gesture.posAndForce) ||
        !ReadBoundedInt(context, entry, keys::kGestureType, qv::sd::QVInputControllerTouchpadGestureType_MIN,
                        qv::sd::QVInputControllerTouchpadGestureType_MAX, gesture.type) ||
        !ReadBoundedInt(context, entry, keys::kDirection, qv::sd::QVInputControllerTouchpadGestureDirection_MIN,
                        qv::sd::QVInputControllerTouchpadGestureDirection_MAX, gesture.direction) ||
        !ReadFloat(context, entry, keys::kSpeed, gesture.speed) ||
        !ReadFloat(context, entry, keys::kDistance, gesture.distance) ||
        !ReadFloat(context, entry, keys::kFingerGap, gesture.fingerGap) ||
        !ReadFloat(context, entry, keys::kRadius, gesture.radius) ||
        !ReadFloat(context, entry, keys::kAngle, gesture.angle) ||
        !ReadBoundedInt(context, entry, keys::kTouchpadGestureState, qv::sd::QVInputControllerTouchpadGestureState_MIN,
                        qv::sd::QVInputControllerTouchpadGestureState_MAX, state.gestureState) ||
        !ReadBoundedInt(context, entry, keys::kControllerType, qv::sd::QVInputControllerType_MIN,
                        qv::sd::QVInputControllerType_MAX, state.controllerType) ||
        !ReadBoundedInt(context, entry, keys::kDOF, qv::sd::QVInputControllerDof_MIN, qv::sd::QVInputControllerDof_MAX,
                        state.dof)) {
        return false;
    }
    // ReadBoundedInt writes an int32_t, while the record's field is 8 bits wide. The value is
    // bounded in the wider type first: 255 passes, and 256 is refused instead of wrapping to 0 in
    // the cast.
    int32_t hardwareIndex = 0;
    if (!ReadBoundedInt(context, entry, keys::kHardwareIndex, 0, UINT8_MAX, hardwareIndex)) {
        return false;
    }
    state.hardwareIndex = static_cast<uint8_t>(hardwareIndex);
    return true;
}

// Loads a "Control" entry in a fixed order: index, device, pose, state. The index is checked
// against the controller count before it is used to address the device, and each step that fails
// has recorded its reason before false is returned.
bool LoadControlGizmo(const SessionLoadContext& context, const GizmoEntry& entry) {
    using Device = sd::InputSparseDevice;
    uint32_t controller = 0;
    if (!ReadDeviceIndex(context, entry, Device::kControllerCount, controller)) {
        return false;
    }
    std::shared_ptr<Device> device = context.server->GetKindDevice<Device>(SparseDeviceType::Input);
    if (!device) {
        RecordMissingDevice(context, entry, "input");
        return false;
    }
    // The mask is tested first, so without the pose filter the dispatcher is not even asked for
    // and a missing one is no error.
    if (entry.LoadsPose() && !SetDevicePose(context, entry, device->GetTransformDispatcher(controller))) {
        return false;
    }
    if (entry.LoadsState()) {
        InputControllerState state;
        // The current state is fetched after the pose step, since ReadControllerState copies its
        // pose fields into the new record. Swapping the two blocks would build the record from the
        // pose held before this load.
        if (!ReadControllerState(context, entry, device->GetInputState(controller), state)) {
            return false;
        }
        // The state is handed over whole, and only once each property has been read. The device
        // has the last word and may still refuse it.
        if (!device->SetInputState(state, controller)) {
            context.LogLoadError("%s[%d]:the input device refused the state of controller %u", keys::kGizmos,
                                 entry.index, controller);
            return false;
        }
    }
    return true;
}

// Fills a fresh record, so properties the file leaves out do not keep values of an earlier hand
// state. The readers run left to right and stop at the first failure, which that reader has
// recorded; the caller must then discard the partly filled record.
bool ReadHandState(const SessionLoadContext& context, const GizmoEntry& entry, sd::HandStateRecord& record) {
    using Device = sd::HandTrackingSparseDevice;
    record = sd::HandStateRecord();
    return ReadBoundedInt(context, entry, keys::kKeypose, 0, Device::kMaxKeyPose, record.keypose) &&
           ReadFloat(context, entry, keys::kHandConfidence, record.hand_confidence) &&
           ReadFloatArray(context, entry, keys::kKeyposeConfidence, record.keypose_confidence,
                          std::size(record.keypose_confidence)) &&
           ReadFloatArray(context, entry, keys::kKeyposeConfidenceFiltered, record.keypose_confidence_filtered,
                          std::size(record.keypose_confidence_filtered)) &&
           ReadBoolArray(context, entry, keys::kKeypointsMask, record.keypoints_mask,
                         std::size(record.keypoints_mask)) &&
           ReadVec3(context, entry, keys::kHandCenterNormalized, record.hand_center_normalized);
}

// Follows the same order as LoadControlGizmo, with a hand in place of a controller. The pose moves
// the hand-center dispatcher, and the state goes in as one record.
bool LoadHandGizmo(const SessionLoadContext& context, const GizmoEntry& entry) {
    using Device = sd::HandTrackingSparseDevice;
    uint32_t hand = 0;
    if (!ReadDeviceIndex(context, entry, Device::kHandCount, hand)) {
        return false;
    }
    std::shared_ptr<Device> device = context.server->GetKindDevice<Device>(SparseDeviceType::HandTracking);
    if (!device) {
        RecordMissingDevice(context, entry, "hand-tracking");
        return false;
    }
    // The cast is in range because ReadDeviceIndex has already held the number below kHandCount.
    const auto handIndex = static_cast<Device::HandTrackingHandIndex>(hand);
    if (entry.LoadsPose() && !SetDevicePose(context, entry, device->GetHandCenterDispatcher(handIndex))) {
        return false;
    }
    if (entry.LoadsState()) {
        sd::HandStateRecord record;
        if (!ReadHandState(context, entry, record)) {
            return false;
        }
        if (!device->SetHandTrackingState(handIndex, record)) {
            context.LogLoadError("%s[%d]:the hand-tracking device refused the state of hand %u", keys::kGizmos,
                                 entry.index, hand);
            return false;
        }
    }
    return true;
}

// Finds or creates the image target with the file's handle, then moves its gizmo. Only the pose
// filter is consulted: the target is created even when the mask asks for no pose, and there is no
// separate state to read.
bool LoadImageTargetGizmo(const SessionLoadContext& context, const GizmoEntry& entry) {
    uint64_t handle = 0;
    if (!ReadTargetHandle(context, entry, handle)) {
        return false;
    }
    std::shared_ptr<IImageTargetProvider> provider = context.server->GetImageTargetProvider();
    // The provider can exist without a tracking device behind it, so both are required before a
    // target is looked up or added.
    if (!provider || !provider->GetImageTrackingSparseDevice()) {
        RecordMissingDevice(context, entry, "image-tracking");
        return false;
    }
    // uint64_t is unsigned long on some platforms, and %llu needs exactly unsigned long long in a
    // variadic call.
    const auto logged = static_cast<unsigned long long>(handle);
    bool recorded = false;
    // The add runs only for a handle not yet allocated, so loading onto a target that already
    // exists reuses it instead of creating a second one.
    if (!provider->IsImageTargetAllocated(handle) && !provider->AddImageTargetWithHandle(handle)) {
        context.LogLoadError("%s[%d] Unable to create image target %llu", keys::kGizmos, entry.index, logged);
        recorded = true;
    }
    // This lookup decides the result. The weak pointer is locked once and held to the end of the
    // function, so the gizmo cannot go away between the calls below. The recorded flag keeps a
    // failed add from producing the same message twice.
    std::shared_ptr<ImageTargetGizmo> gizmo = provider->GetImageTargetGizmo(handle).lock();
    if (!gizmo) {
        if (!recorded) {
            context.LogLoadError("%s[%d] Unable to create image target %llu", keys::kGizmos, entry.index, logged);
        }
        return false;
    }
    if (entry.LoadsPose()) {
        // With both flags up the gizmo hands the change on to its image
        // target instead of moving itself.
        gizmo->SetManipulated(true);
        // The earlier flag is kept and put back after the move, so a user edit already under way
        // is not ended by the load. The position and rotation calls must stay between the two
        // exchanges and inside the manipulated span.
        const bool wasUserEdit = gizmo->ExchangeUserEdit(true);
        gizmo->SetWorldPosition(entry.position);
        gizmo->SetWorldRotation(entry.rotation);
        gizmo->ExchangeUserEdit(wasUserEdit);
        gizmo->SetManipulated(false);
    }
    return true;
}

// Unlike the other three loaders, this reads no "Index": the device is asked for a single fixation
// pose. State values are passed to the device one by one as they are read, not gathered in a
// record first.
bool LoadEyeFixationGizmo(const SessionLoadContext& context, const GizmoEntry& entry) {
    using Device = sd::EyeTrackingSparseDevice;
    std::shared_ptr<Device> device = context.server->GetKindDevice<Device>(SparseDeviceType::EyeTracking);
    if (!device) {
        RecordMissingDevice(context, entry, "eye-tracking");
        return false;
    }
    if (entry.LoadsPose() && !SetDevicePose(context, entry, device->GetFixationTransformDispatcher())) {
        return false;
    }
    if (!entry.LoadsState()) {
        return true;
    }
    // In the order the device's state lists them; each setter refuses what
    // the device could not publish.
    struct Confidence {
        // Pairs a property with the setter that takes it, so one loop body handles the three
        // confidences with the same checks and errors.
        const char* key;
        bool (Device::*set)(float);
    };
    for (const Confidence& confidence : {Confidence{keys::kFixationConfidence, &Device::SetFixationConfidence},
                                         Confidence{keys::kLeftCenterConfidence, &Device::SetLeftCenterConfidence},
                                         Confidence{keys::kRightCenterConfidence, &Device::SetRightCenterConfidence}}) {
        float value = 0.0f;
        if (!ReadFloat(context, entry, confidence.key, value)) {
            return false;
        }
        // The outer parentheses are needed because a call binds tighter than the .* operator, and
        // the device is dereferenced first because shared_ptr has no ->* operator.
        if (!((*device).*confidence.set)(value)) {
            RecordInvalidProperty(context, entry, confidence.key);
            return false;
        }
    }
    // An absent blink property reads as false, so it clears the device's flag rather than leaving
    // it alone.
    device->SetLeftBlink(ReadBool(entry, keys::kLeftBlink));
    device->SetRightBlink(ReadBool(entry, keys::kRightBlink));
    struct Status {
        const char* key;
        bool (Device::*set)(int);
    };
    for (const Status& status : {Status{keys::kError, &Device::SetError},
                                 Status{keys::kCalibrationStatus, &Device::SetCalibrationStatus}}) {
        int value = 0;
        // No bounds are given here, unlike the integers of a controller. The setter's result is
        // the range check, and a refusal is recorded under the property's key.
        session::TryGetIntField(entry.propertiesName, entry.properties, status.key, value, true, 0);
        if (!((*device).*status.set)(value)) {
            RecordInvalidProperty(context, entry, status.key);
            return false;
        }
    }
    return true;
}

// One row of the dispatch table. A new kind needs a loader with this signature and a row in
// kGizmoKinds; LoadGizmos itself does not change.
struct GizmoKind {
    const char* type;
    bool (*load)(const SessionLoadContext&, const GizmoEntry&);
};

// Tested in this order; any other "GizmoType" is skipped.
constexpr GizmoKind kGizmoKinds[] = {
    {keys::kGizmoTypeControl, &LoadControlGizmo},
    {keys::kGizmoTypeHand, &LoadHandGizmo},
    {keys::kGizmoTypeImageTarget, &LoadImageTargetGizmo},
    {keys::kGizmoTypeEyeFixation, &LoadEyeFixationGizmo},
};

}  // namespace

// Runs once per element of the "Gizmos" section: reads the type and the pose, finds the kind's row
// in the table, bundles the parsed values into a GizmoEntry and hands it to that kind's loader.
// The mask travels along in the entry, and it is the loaders that act on it.
bool LoadGizmos(SessionLoadContext& context, SessionFilterMask mask) {
    LOG_VERBOSE("Loading Gizmos");
    // Built once outside the loop, so it carries no element number. The recorded errors add the
    // index themselves.
    const std::string objectName = std::string(keys::kGizmos) + "[]";
    return ForEachSectionElement(context, keys::kGizmos, [&](const Json::Value& gizmo, int index) {
        std::string type;
        if (!TryGetStringField(objectName, gizmo, keys::kGizmoType, type, false, "")) {
            context.LogLoadError("%s[%d]:%s field is required", keys::kGizmos, index, keys::kGizmoType);
            return false;
        }
        glm::vec3 position(0.0f);
        // glm::quat takes w first, so this is the identity rotation.
        glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
        // The pose is read before the kind is looked up, so an element of an unknown type still
        // fails when its pose is refused.
        if (!ReadSectionPose(context, keys::kGizmos, index, gizmo, position, rotation)) {
            return false;
        }
        const GizmoKind* kind = nullptr;
        for (const GizmoKind& candidate : kGizmoKinds) {
            // Compares the text of the type, not the pointers. The match is exact, including case.
            if (type == candidate.type) {
                kind = &candidate;
                break;
            }
        }
        if (kind == nullptr) {
            // An unknown type counts as success, and its "Properties" block is not looked at.
            return true;
        }
        // Required whatever the mask: every kind keeps its "Index" there.
        const Json::Value* properties = Member(gizmo, keys::kProperties);
        if (properties == nullptr || !properties->isObject()) {
            context.LogLoadError("%s[%d]:%s block is required for %s gizmos", keys::kGizmos, index,
                                 keys::kProperties, kind->type);
            return false;
        }
        // Aggregate initialization goes by position, so these values must stay in the order in
        // which GizmoEntry declares its fields.
        const GizmoEntry entry{kind->type,
                               index,
                               *properties,
                               std::string(keys::kGizmos) + "[" + std::to_string(index) + "]." + keys::kProperties,
                               position,
                               rotation,
                               mask};
        return kind->load(context, entry);
    });
}

}  // namespace qv::session
