// One-line text of maths messages and channel samples for logs and the
// console. Library protoutils.
#pragma once

#include <ostream>
#include <string>

namespace qv::math {
class QVVec3f;
class QVQuaternionf;
class QVRectf;
}  // namespace qv::math

namespace qv::sd {
class QVCoordinateFrameUID;
}  // namespace qv::sd

namespace qv::ch {
class Vec3ChannelDataEvent;
class QuatChannelDataEvent;
class TransformChannelDataEvent;
class IndexedTransformChannelDataEvent;
class HandTrackingKeypoint;
}  // namespace qv::ch

// The operators write with the stream's own formatting (six significant
// digits unless the caller changed the precision; bools as 1 or 0).
// A quaternion is written as [w, x, y, z]=(X, Y, Z), its Euler angles in
// degrees after the "=".
namespace qv::math {
std::ostream& operator<<(std::ostream& os, const QVVec3f& value);
std::ostream& operator<<(std::ostream& os, const QVQuaternionf& value);
std::ostream& operator<<(std::ostream& os, const QVRectf& value);
}  // namespace qv::math

namespace qv::sd {
std::ostream& operator<<(std::ostream& os, const QVCoordinateFrameUID& value);
}  // namespace qv::sd

namespace qv::ch {
std::ostream& operator<<(std::ostream& os, const Vec3ChannelDataEvent& value);
std::ostream& operator<<(std::ostream& os, const QuatChannelDataEvent& value);
// pos=(x, y, z),rot=[w, x, y, z]~(X, Y, Z), or "(no pos)" / "(no rot)" for a
// part that is not set.
std::ostream& operator<<(std::ostream& os, const TransformChannelDataEvent& value);
std::ostream& operator<<(std::ostream& os, const IndexedTransformChannelDataEvent& value);
std::ostream& operator<<(std::ostream& os, const HandTrackingKeypoint& value);
}  // namespace qv::ch

namespace qv {

// The text of one channel sample, given as its event type name
// ("qv.ch.Vec3ChannelDataEvent") and its encoded payload. A payload that does
// not decode gives the text of what was decoded. Returns false, with text
// untouched, for a type that has no text form. Logs nothing.
bool ChannelDataToString(const std::string& typeName, const std::string& payload, std::string& text);

}  // namespace qv
