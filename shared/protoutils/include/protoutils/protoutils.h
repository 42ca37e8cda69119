// Conversions between protocol messages and glm values, setting values and the
// platform's and devices' plain records. Library protoutils.
#pragma once

#include <cstdint>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <logging/logstream.h>
#include <utils/qvplatformtypes.h>

namespace qv::math {
class QVVec3f;
class QVQuaternionf;
class QVTransform;
class QVMat4f;
}  // namespace qv::math

namespace qv::cfg {
class Variant;
}  // namespace qv::cfg

namespace qv::ch {
class Vec3ChannelDataEvent;
class QuatChannelDataEvent;
class TransformChannelDataEvent;
class InputControllerDataEvent;
class KeyboardDataEvent;
}  // namespace qv::ch

namespace qv::sd {
class QVCoordinateFrameUID;
enum SurfaceFormat : int;
class QVControllerSystemState;
class QVHandTrackingData;
class QVHandTrackingHandState;
class QVHandTrackingConfiguration;
class QVInputControllerTouchpadGesture;
class QVPlanesQueryBegin;
class QVRaycastQuery;
class QVRaycastResult;
class QVMeshingExtents;
class QVImageTrackerSettings;
class QVImageTrackerTargetResult;
class QVImageTrackerTargetSettings;
class QVIdentityAttribute;
class ClipExtentsInfo;
class ClipExtentsInfoArray;
class FrameParams;
}  // namespace qv::sd

// The overloads, one per pair of types. Each takes the destination by
// reference and assumes it valid; callers go through ProtoUtils::ConvertTo.
//
// Into a message, a conversion sets every field it writes (presence included)
// and creates missing sub-messages; fields it does not write keep their
// values. Out of a message, an unset field reads as its default and a missing
// sub-message as the default instance (an absent rotation is the identity).
// Enumeration values of records must be valid: the generated setters assert
// it. No conversion throws; all may run on any thread.
namespace qv::ProtoUtilsDetail {

// --- Vectors, quaternions, poses, identifiers ---------------------------

void ConvertTo(const glm::vec3& source, qv::math::QVVec3f& destination);
void ConvertTo(const qv::math::QVVec3f& source, glm::vec3& destination);
void ConvertTo(const ::QVVec3f& source, qv::math::QVVec3f& destination);
void ConvertTo(const qv::math::QVVec3f& source, ::QVVec3f& destination);
void ConvertTo(const glm::quat& source, qv::math::QVQuaternionf& destination);
void ConvertTo(const qv::math::QVQuaternionf& source, glm::quat& destination);
void ConvertTo(const ::QVQuaternionf& source, qv::math::QVQuaternionf& destination);
void ConvertTo(const qv::math::QVQuaternionf& source, ::QVQuaternionf& destination);
void ConvertTo(const glm::vec3& source, ::QVVec3f& destination);
void ConvertTo(const ::QVVec3f& source, glm::vec3& destination);
void ConvertTo(const glm::quat& source, ::QVQuaternionf& destination);
void ConvertTo(const ::QVQuaternionf& source, glm::quat& destination);
// The trailing "absolute" flags are not converted.
void ConvertTo(const qv::ch::Vec3ChannelDataEvent& source, qv::math::QVVec3f& destination);
void ConvertTo(const qv::ch::QuatChannelDataEvent& source, qv::math::QVQuaternionf& destination);
void ConvertTo(const ::QVTransform& source, qv::math::QVTransform& destination);
void ConvertTo(const qv::math::QVTransform& source, ::QVTransform& destination);
// Clears the message, then appends word 0 and word 1.
void ConvertTo(const ::QVCoordinateFrameUID& source, qv::sd::QVCoordinateFrameUID& destination);
// A word the message lacks reads as 0; further words are ignored.
void ConvertTo(const qv::sd::QVCoordinateFrameUID& source, ::QVCoordinateFrameUID& destination);

// --- Matrices -----------------------------------------------------------

// Replaces the message's values with the 16 of the matrix.
void ConvertTo(const ::QVMat4f& source, qv::math::QVMat4f& destination);
// A message of fewer than 16 values is refused: error logged, destination
// unchanged, false returned. Of a longer one only the first 16 are read.
bool ConvertToChecked(const qv::math::QVMat4f& source, float (&destination)[16]);
bool ConvertToChecked(const qv::math::QVMat4f& source, glm::mat4& destination);
// The same without the result, for ProtoUtils::ConvertTo.
void ConvertTo(const qv::math::QVMat4f& source, float (&destination)[16]);
void ConvertTo(const qv::math::QVMat4f& source, glm::mat4& destination);

// --- Setting values -----------------------------------------------------

// A float or integer gives all three components; a float or integer list of
// three or more its first three. Anything else logs a warning and leaves the
// destination unchanged.
void ConvertTo(const qv::cfg::Variant& source, glm::vec3& destination);
// As above; w is the fourth list element, or 1 for a list of exactly three.
void ConvertTo(const qv::cfg::Variant& source, glm::vec4& destination);
// A float or integer list of three: Euler angles in degrees; of four: w, x,
// y, z (not normalised). Anything else logs a warning and leaves the
// destination unchanged.
void ConvertTo(const qv::cfg::Variant& source, glm::quat& destination);

// --- Surface formats ----------------------------------------------------

// QVSurfaceFormat_Ensure32Bits gives format 0; a value outside 0 to 7 logs
// "Unhandled surface format" and returns false with the destination unchanged.
bool ConvertToChecked(const QVSurfaceFormat& source, qv::sd::SurfaceFormat& destination);
bool ConvertToChecked(const qv::sd::SurfaceFormat& source, QVSurfaceFormat& destination);

// --- Input controllers and keyboard -------------------------------------

// Touches and touch-active flags come from the first two entries of the
// message's lists; further entries are ignored, missing ones leave the
// record's values. Orientation and position are not touched.
void ConvertTo(const qv::ch::InputControllerDataEvent& source, InputControllerState& destination);
// The event's position and rotation into the record's position and orientation.
void ConvertTo(const qv::ch::TransformChannelDataEvent& source, InputControllerState& destination);
void ConvertTo(const InputControllerTouchpadGesture& source, qv::sd::QVInputControllerTouchpadGesture& destination);
void ConvertTo(const qv::sd::QVInputControllerTouchpadGesture& source, InputControllerTouchpadGesture& destination);
// Appends two controller states of three streams each: give a fresh message.
void ConvertTo(const ::QVControllerSystemState& source, qv::sd::QVControllerSystemState& destination);
// Reads at most two controller states and three streams of each.
void ConvertTo(const qv::sd::QVControllerSystemState& source, ::QVControllerSystemState& destination);
// Kind 1 sets the character, kind 2 the key data (the key code must be a
// valid qv::sd::QVKeyCode); another kind logs "Encountered wrong event type"
// and changes nothing.
void ConvertTo(const KeyboardInputEvent& source, qv::ch::KeyboardDataEvent& destination);
// A message holding neither alternative logs "Encountered wrong event type"
// and changes nothing.
void ConvertTo(const qv::ch::KeyboardDataEvent& source, KeyboardInputEvent& destination);

// --- Hand tracking ------------------------------------------------------

void ConvertTo(const ::QVHandTrackingData& source, qv::sd::QVHandTrackingData& destination);
void ConvertTo(const qv::sd::QVHandTrackingData& source, ::QVHandTrackingData& destination);
// Replaces the message's lists with the record's 24 flags and two lists of 10.
void ConvertTo(const ::QVHandTrackingHandState& source, qv::sd::QVHandTrackingHandState& destination);
// Clears the record's lists, then fills them from at most 24 flags and 10
// values of each list.
void ConvertTo(const qv::sd::QVHandTrackingHandState& source, ::QVHandTrackingHandState& destination);
// Clears the nine flags, then fills them from at most nine elements.
void ConvertTo(const qv::sd::QVHandTrackingConfiguration& source, ::QVHandTrackingConfiguration& destination);

// --- Planes, raycast, meshing -------------------------------------------

void ConvertTo(const ::QVPlanesQuery& source, qv::sd::QVPlanesQueryBegin& destination);
void ConvertTo(const qv::sd::QVPlanesQueryBegin& source, ::QVPlanesQuery& destination);
void ConvertTo(const ::QVRaycastQuery& source, qv::sd::QVRaycastQuery& destination);
void ConvertTo(const qv::sd::QVRaycastQuery& source, ::QVRaycastQuery& destination);
void ConvertTo(const ::QVRaycastResult& source, qv::sd::QVRaycastResult& destination);
void ConvertTo(const qv::sd::QVRaycastResult& source, ::QVRaycastResult& destination);
void ConvertTo(const ::QVMeshingExtents& source, qv::sd::QVMeshingExtents& destination);
void ConvertTo(const qv::sd::QVMeshingExtents& source, ::QVMeshingExtents& destination);

// --- Image tracking and identity ----------------------------------------

void ConvertTo(const ::QVImageTrackerSettings& source, qv::sd::QVImageTrackerSettings& destination);
void ConvertTo(const qv::sd::QVImageTrackerSettings& source, ::QVImageTrackerSettings& destination);
// The status is a qv::sd::QVImageTrackerTargetStatus value.
void ConvertTo(const int32_t& source, qv::sd::QVImageTrackerTargetResult& destination);
void ConvertTo(const qv::sd::QVImageTrackerTargetResult& source, int32_t& destination);
// The record receives its own copy of the name.
void ConvertTo(const qv::sd::QVImageTrackerTargetSettings& source, ::QVImageTrackerTargetSettings& destination);
void ConvertTo(const ::QVIdentityAttribute& source, qv::sd::QVIdentityAttribute& destination);

// --- Graphics -----------------------------------------------------------

void ConvertTo(const ::QVClipExtentsInfo& source, qv::sd::ClipExtentsInfo& destination);
// A projection of fewer than 16 values is refused as for the matrices above
// and leaves the record's projection unchanged.
void ConvertTo(const qv::sd::ClipExtentsInfo& source, ::QVClipExtentsInfo& destination);
// Appends one camera entry per virtual camera, at most
// QVGraphics_MaxVirtualCameras: give a fresh message.
void ConvertTo(const ::QVClipExtentsInfoArray& source, qv::sd::ClipExtentsInfoArray& destination);
// Copies only the cameras that the message both claims and holds, at most
// QVGraphics_MaxVirtualCameras; the record's count says how many that was.
void ConvertTo(const qv::sd::ClipExtentsInfoArray& source, ::QVClipExtentsInfoArray& destination);
void ConvertTo(const ::QVFrameParams& source, qv::sd::FrameParams& destination);
void ConvertTo(const qv::sd::FrameParams& source, ::QVFrameParams& destination);

}  // namespace qv::ProtoUtilsDetail

namespace qv::ProtoUtils {

// The one entry point of the conversions: a null destination is a fatal CHECK.
template <typename Source, typename Destination>
void ConvertTo(const Source& source, Destination* destination) {
    CHECK(destination != nullptr);
    ProtoUtilsDetail::ConvertTo(source, *destination);
}

// Fills a freshly built input-controller event and transform event from one
// controller record: the pose goes into the transform event, everything else
// and the current steady-clock time in milliseconds into the controller
// event. The repeated fields are appended to. Both events must be given (a
// null one is a fatal CHECK).
void ConvertTo(const InputControllerState& state, qv::ch::InputControllerDataEvent* event,
               qv::ch::TransformChannelDataEvent* transformEvent, uint32_t controllerId);

}  // namespace qv::ProtoUtils
