// TransformFolder: turns the pose changes that devices publish on transform
// channels into the absolute poses that observers of those channels expect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "channels.pb.h"

namespace standin {

// For every "Transform" channel, and every coordinate frame of every
// "Indexed Transform" channel, the folder keeps the absolute pose and, per
// contributor, the highest sequence it applied. Each change is applied by the
// rules by which a transform dispatcher replays its own changes, so that an
// observed pose and a dispatcher's replay agree. Used on the hub's thread
// only.
class TransformFolder {
public:
    static constexpr char kTransformType[] = "qv.ch.TransformChannelDataEvent";
    static constexpr char kIndexedTransformType[] = "qv.ch.IndexedTransformChannelDataEvent";

    static bool IsTransformEvent(const std::string& typeName) {
        return typeName == kTransformType || typeName == kIndexedTransformType;
    }

    // Applies one event of a transform type on the channel and writes the
    // absolute event of the same type that stands for the new pose. False,
    // with a warning, when the payload does not parse as that type.
    bool Fold(const std::string& typeName, const std::string& channelName, const std::string& payload,
              std::string& absolutePayload);
    // The same on an event already parsed: applies the change and turns the
    // event, in place, into the absolute event (what Fold would write, field
    // for field, the change's unknown fields dropped), so that the relay
    // parses and encodes each event once and reuses the message. False when
    // the event was that absolute event already (an absolute pose from the
    // channel's only contributor, all four flags set, no unknown field) and
    // is left as it came: then its bytes may go on as they are.
    bool FoldInPlace(const std::string& channelName, qv::ch::TransformChannelDataEvent& event);
    bool FoldInPlace(const std::string& channelName, qv::ch::IndexedTransformChannelDataEvent& event);

    struct Pose {
        glm::vec3 position{0.0f, 0.0f, 0.0f};
        glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z: the identity
        // Contributor id to the highest sequence applied.
        std::map<int32_t, int32_t> contributors;
    };

    // Applies one change to a pose (exposed for tests).
    static void Apply(const qv::ch::TransformChannelDataEvent& change, Pose& pose);
    // The absolute event of a pose: both absolute flags true, both relative
    // flags false, one contributor entry per contributor in id order.
    static void Describe(const Pose& pose, qv::ch::TransformChannelDataEvent& event);
    // Whether event, as it is, holds what Describe writes for pose: the same
    // fields set, bit for bit, and nothing else.
    static bool Describes(const qv::ch::TransformChannelDataEvent& event, const Pose& pose);

private:
    // Channel name, then for indexed channels a NUL and each frame id word.
    const std::string& FrameKey(const std::string& channelName, const qv::sd::QVCoordinateFrameUID& frame);

    std::map<std::string, Pose, std::less<>> m_poses;  // by channel, and frame for indexed channels
    std::string m_key;  // FrameKey's result, kept for its capacity
};

}  // namespace standin
