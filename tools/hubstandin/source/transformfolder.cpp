// Folding of transform changes into absolute poses.
#include "transformfolder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include <utils/mathutils.h>

#include "hublog.h"

namespace standin {

namespace {

// Normalises, giving the identity for a length of 0 or less (or NaN).
glm::quat Normalized(const glm::quat& q) {
    // A quaternion of length 2, such as (2, 0, 0, 0), comes out as (1, 0, 0, 0); its rotation is
    // the same, only the scale goes.
    const float length = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    // Written as a negated test because comparisons with NaN are false: a plain "length <= 0"
    // would let NaN through to the division below.
    if (!(length > 0.0f)) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    return glm::quat(q.w / length, q.x / length, q.y / length, q.z / length);
}

// Bit for bit, so that NaN equals itself and -0 differs from 0.
bool SameFloat(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

}  // namespace

// The result refers to m_key, so it holds only until the next call; a caller that keeps it must
// copy it, as the map does when it stores a new key. Reusing the one string spares an allocation
// for most events once its capacity has grown.
const std::string& TransformFolder::FrameKey(const std::string& channelName,
                                             const qv::sd::QVCoordinateFrameUID& frame) {
    m_key.assign(channelName);
    // Channel names hold no NUL (the event header ends them with one).
    for (int i = 0; i < frame.data_size(); ++i) {
        // A separator before each word keeps frames apart: without it the words 1, 23 and 12, 3
        // would both end in "123" and share one pose.
        m_key += '\0';
        m_key += std::to_string(frame.data(i));
    }
    return m_key;
}

// Orientation is updated before position, because a relative translation is turned by the new
// orientation. Reads and writes nothing but its arguments.
void TransformFolder::Apply(const qv::ch::TransformChannelDataEvent& change, Pose& pose) {
    const auto& rotation = change.transform().rotation();
    const glm::quat r(rotation.w(), rotation.x(), rotation.y(), rotation.z());
    // A change whose rotation holds a NaN is left out, as a dispatcher leaves
    // it out of its replay; its sequence still counts as applied, so that the
    // dispatcher is not left waiting for an acknowledgement of it.
    if (!qv::HasNaN(r)) {
        // An absolute orientation is taken bit for bit, without normalising, so that Describes can
        // still find the event equal to the pose and let it pass unchanged.
        if (change.absolute_orientation()) {
            pose.orientation = r;
        } else if (change.rotate_relative()) {
            // Multiplying on the right turns about the pose's own axes, on the left (below) about
            // the fixed axes. Both products are normalised, or rounding errors would build up over
            // a long run of changes.
            pose.orientation = Normalized(pose.orientation * r);
        } else {
            pose.orientation = Normalized(r * pose.orientation);
        }
        const auto& position = change.transform().position();
        glm::vec3 v(position.x(), position.y(), position.z());
        if (change.absolute_position()) {
            pose.position = v;
        } else {
            // Only the direction is rotated; the length is put back afterwards, so that an
            // orientation of another length than 1 cannot stretch the step. With a pose turned 90
            // degrees about z, a step of (2, 0, 0) becomes the direction (0, 1, 0) and then (0, 2,
            // 0). A zero step skips this, since it has no direction to divide out.
            const float length = glm::length(v);
            if (change.translate_relative() && length > 0.0f) {
                v = glm::normalize(pose.orientation * (v / length)) * length;
            }
            pose.position += v;
        }
    }
    for (const auto& contributor : change.contributors()) {
        // emplace leaves an existing entry alone, so the larger sequence is chosen by hand: after
        // 12, a late 9 from the same contributor keeps 12.
        auto [entry, added] = pose.contributors.emplace(contributor.contributor_id(), contributor.sequence());
        if (!added) {
            entry->second = std::max(entry->second, contributor.sequence());
        }
    }
}

// Replaces whatever the event held. Describes is the matching test: a field added here must be
// checked there too, or changed events would be passed on as they came.
void TransformFolder::Describe(const Pose& pose, qv::ch::TransformChannelDataEvent& event) {
    event.Clear();
    auto* rotation = event.mutable_transform()->mutable_rotation();
    rotation->set_x(pose.orientation.x);
    rotation->set_y(pose.orientation.y);
    rotation->set_z(pose.orientation.z);
    rotation->set_w(pose.orientation.w);
    auto* position = event.mutable_transform()->mutable_position();
    position->set_x(pose.position.x);
    position->set_y(pose.position.y);
    position->set_z(pose.position.z);
    // The false flags are set explicitly as well, since Describes asks for their presence and an
    // unset field would encode to other bytes.
    event.set_absolute_position(true);
    event.set_absolute_orientation(true);
    event.set_translate_relative(false);
    event.set_rotate_relative(false);
    for (const auto& [id, sequence] : pose.contributors) {
        auto* contributor = event.add_contributors();
        contributor->set_contributor_id(id);
        contributor->set_sequence(sequence);
    }
}

// Lets FoldInPlace skip the rewrite. A wrong true would send observers a pose that differs from
// the stored one, so any doubt, such as an unknown field at any level, has to end in false.
bool TransformFolder::Describes(const qv::ch::TransformChannelDataEvent& event, const Pose& pose) {
    // The transform's fields are required: a parsed event has them all.
    const auto& rotation = event.transform().rotation();
    const auto& position = event.transform().position();
    // Presence is tested beside the value, because an unset flag also reads as false. The
    // contributor count comes last and guards the indexing in the loop below.
    if (!(event.has_absolute_position() && event.absolute_position() && event.has_absolute_orientation() &&
          event.absolute_orientation() && event.has_translate_relative() && !event.translate_relative() &&
          event.has_rotate_relative() && !event.rotate_relative()) ||
        !event.unknown_fields().empty() || !event.transform().unknown_fields().empty() ||
        !rotation.unknown_fields().empty() || !position.unknown_fields().empty() ||
        !SameFloat(rotation.x(), pose.orientation.x) || !SameFloat(rotation.y(), pose.orientation.y) ||
        !SameFloat(rotation.z(), pose.orientation.z) || !SameFloat(rotation.w(), pose.orientation.w) ||
        !SameFloat(position.x(), pose.position.x) || !SameFloat(position.y(), pose.position.y) ||
        !SameFloat(position.z(), pose.position.z) ||
        static_cast<size_t>(event.contributors_size()) != pose.contributors.size()) {
        return false;
    }
    // The map runs in ascending id order, and so does what Describe writes. An event listing
    // contributors 5, 2 therefore fails against the pose's 2, 5 and is rewritten in order.
    int i = 0;
    for (const auto& [id, sequence] : pose.contributors) {
        const qv::ch::ContributorInfo& contributor = event.contributors(i++);
        if (contributor.contributor_id() != id || contributor.sequence() != sequence ||
            !contributor.unknown_fields().empty()) {
            return false;
        }
    }
    return true;
}

// The stored pose is updated whichever value is returned; false means "nothing to rewrite", not a
// failure. A channel's first event starts from the default pose, at the origin with the identity
// orientation.
bool TransformFolder::FoldInPlace(const std::string& channelName, qv::ch::TransformChannelDataEvent& event) {
    auto found = m_poses.find(channelName);
    if (found == m_poses.end()) {
        found = m_poses.emplace(channelName, Pose()).first;
    }
    // The change must be applied before Describe overwrites it. If contributor 3 sends an absolute
    // pose on a new channel, the event already matches; had contributor 4 sent one before, the
    // pose would list both and the event would be rewritten.
    Apply(event, found->second);
    if (Describes(event, found->second)) {
        return false;
    }
    Describe(found->second, event);
    return true;
}

// Works as the overload above, but with one pose per channel and frame, so changes to one frame
// leave the channel's other frames alone.
bool TransformFolder::FoldInPlace(const std::string& channelName, qv::ch::IndexedTransformChannelDataEvent& event) {
    const std::string& key = FrameKey(channelName, event.cfuid());
    auto found = m_poses.find(key);
    if (found == m_poses.end()) {
        found = m_poses.emplace(key, Pose()).first;
    }
    Apply(event.transform(), found->second);
    // Describes sees only the inner transform, so the outer message's unknown fields are checked
    // here.
    if (event.unknown_fields().empty() && Describes(event.transform(), found->second)) {
        return false;
    }
    // Only the frame id goes on: the change's other fields, unknown ones
    // included, give way to the pose.
    qv::sd::QVCoordinateFrameUID frame;
    // The frame id is swapped out before Clear would wipe it, and swapped back after; no copy of
    // its words is needed.
    frame.Swap(event.mutable_cfuid());
    event.Clear();
    event.mutable_cfuid()->Swap(&frame);
    Describe(found->second, *event.mutable_transform());
    return true;
}

// Parsing comes first, so a malformed payload changes no pose and leaves absolutePayload as it
// was.
bool TransformFolder::Fold(const std::string& typeName, const std::string& channelName, const std::string& payload,
                           std::string& absolutePayload) {
    if (typeName == kTransformType) {
        qv::ch::TransformChannelDataEvent event;
        if (!event.ParseFromString(payload)) {
            HUB_LOG_WARNING("dropping a malformed %s on channel %s", typeName.c_str(), channelName.c_str());
            return false;
        }
        // The result is not needed: rewritten or not, the event now holds the absolute pose and is
        // encoded afresh.
        FoldInPlace(channelName, event);
        absolutePayload = event.SerializeAsString();
        return true;
    }
    if (typeName == kIndexedTransformType) {
        qv::ch::IndexedTransformChannelDataEvent event;
        if (!event.ParseFromString(payload)) {
            HUB_LOG_WARNING("dropping a malformed %s on channel %s", typeName.c_str(), channelName.c_str());
            return false;
        }
        FoldInPlace(channelName, event);
        absolutePayload = event.SerializeAsString();
        return true;
    }
    // Any other type name ends here without a warning; IsTransformEvent tells beforehand which
    // types are handled.
    return false;
}

}  // namespace standin
