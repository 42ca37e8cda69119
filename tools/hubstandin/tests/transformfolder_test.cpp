// Folding of transform changes into absolute poses and acknowledgements.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <utilstestsupport/near.h>

#include "transformfolder.h"

namespace standin {
namespace {

using qv::test::Near;

// Folded poses, up to float rounding.
constexpr float kFoldTolerance = 1e-5f;

// The cases below fill this struct by position, so the four flags and the two numbers after them
// must keep their order: {..., true, false, false, false, 1, 2} is an absolute position with a
// relative rotation, from contributor 1 with sequence 2.
struct Change {
    glm::vec3 position;
    glm::quat rotation;  // w, x, y, z
    bool absolutePosition;
    bool absoluteOrientation;
    bool translateRelative;
    bool rotateRelative;
    int32_t contributor;
    int32_t sequence;
};

// Builds an event with exactly one contributor and sets all four flags explicitly, false ones too.
// A flag that is set to false differs from one left unset, and the later test with a cleared flag
// depends on starting from a complete event.
qv::ch::TransformChannelDataEvent Encode(const Change& change) {
    qv::ch::TransformChannelDataEvent event;
    auto* rotation = event.mutable_transform()->mutable_rotation();
    rotation->set_x(change.rotation.x);
    rotation->set_y(change.rotation.y);
    rotation->set_z(change.rotation.z);
    rotation->set_w(change.rotation.w);
    auto* position = event.mutable_transform()->mutable_position();
    position->set_x(change.position.x);
    position->set_y(change.position.y);
    position->set_z(change.position.z);
    event.set_absolute_position(change.absolutePosition);
    event.set_absolute_orientation(change.absoluteOrientation);
    event.set_translate_relative(change.translateRelative);
    event.set_rotate_relative(change.rotateRelative);
    auto* contributor = event.add_contributors();
    contributor->set_contributor_id(change.contributor);
    contributor->set_sequence(change.sequence);
    return event;
}

const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);
// 90 degrees about y: turns +z into +x.
const glm::quat kYaw90 = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
// 90 degrees about x.
const glm::quat kPitch90 = glm::angleAxis(glm::radians(90.0f), glm::vec3(1.0f, 0.0f, 0.0f));

// Feeds each list of changes through the static Apply, without a folder, and compares the
// resulting pose. A flag pair of false, false for position means a move along the world axes added
// to the pose; translateRelative turns the move by the pose's orientation first.
TEST(TransformFolder, AppliesChangesByTheReplayRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The local move case fixes the order within one change: the yaw is applied first, so the move
    // (0, 0, 1) lands at (1, 0, 0). Moving before rotating would give (0, 0, 1). In the NaN case
    // only w is bad, yet the valid position (9, 9, 9) is not taken either and the pose stays at
    // (1, 0, 0).
    struct Case {
        const char* what;
        std::vector<Change> changes;
        glm::vec3 position;
        // Quaternion products do not commute, so the world case (kPitch90 * kYaw90) and the local
        // case (kYaw90 * kPitch90) cannot pass with the sides swapped.
        glm::quat orientation;
    } cases[] = {
        {"absolute position replaces",
         {{{1, 2, 3}, kIdentity, true, false, false, false, 1, 1}},
         {1, 2, 3},
         kIdentity},
        {"two moves add up",
         {{{1, 0, 0}, kIdentity, false, false, false, false, 1, 1},
          {{1, 0, 0}, kIdentity, false, false, false, false, 1, 2}},
         {2, 0, 0},
         kIdentity},
        {"a world rotation goes on the left",
         {{{0, 0, 0}, kYaw90, false, true, false, false, 1, 1},
          {{0, 0, 0}, kPitch90, false, false, false, false, 1, 2}},
         {0, 0, 0},
         kPitch90 * kYaw90},
        {"a local rotation goes on the right",
         {{{0, 0, 0}, kYaw90, false, true, false, false, 1, 1},
          {{0, 0, 0}, kPitch90, false, false, false, true, 1, 2}},
         {0, 0, 0},
         kYaw90 * kPitch90},
        {"a local move turns with the orientation already changed",
         {{{0, 0, 1}, kYaw90, false, false, true, true, 1, 1}},
         {1, 0, 0},
         kYaw90},
        {"a zero-length local move adds nothing",
         {{{5, 5, 5}, kIdentity, true, true, false, false, 1, 1},
          {{0, 0, 0}, kYaw90, false, false, true, true, 1, 2}},
         {5, 5, 5},
         kYaw90},
        {"a rotation with a NaN leaves the whole change out",
         {{{1, 0, 0}, kIdentity, true, true, false, false, 1, 1},
          {{9, 9, 9}, glm::quat(nan, 0, 0, 0), true, true, false, false, 1, 2}},
         {1, 0, 0},
         kIdentity},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // A new pose for each case. The cases that begin with a relative change rely on its
        // defaults, the origin and no rotation: two moves of 1 along x must end at 2.
        TransformFolder::Pose pose;
        for (const Change& change : test.changes) {
            TransformFolder::Apply(Encode(change), pose);
        }
        EXPECT_TRUE(Near(pose.position, test.position, kFoldTolerance));
        EXPECT_TRUE(Near(pose.orientation, test.orientation, kFoldTolerance));
        // Every change counts as applied, the one left out included.
        ASSERT_EQ(pose.contributors.size(), 1u);
        // The cases number their changes 1, 2, ... under contributor 1, so the highest sequence
        // equals the number of changes: 2 in the NaN case, although its second change did not move
        // the pose.
        EXPECT_EQ(pose.contributors.at(1), static_cast<int32_t>(test.changes.size()));
    }
}

TEST(TransformFolder, PublishesAbsolutePosesWithEachContributorsHighestSequence) {
    TransformFolder folder;
    std::string absolute;
    const std::string type = TransformFolder::kTransformType;
    // Sends a change through the folder as serialized bytes and returns the decoded result. The
    // folder is captured by reference, so the calls build on each other and their order matters.
    auto fold = [&](const Change& change, const std::string& channel) {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a lambda that returns the event.
        EXPECT_TRUE(folder.Fold(type, channel, Encode(change).SerializeAsString(), absolute));
        qv::ch::TransformChannelDataEvent event;
        EXPECT_TRUE(event.ParseFromString(absolute));
        return event;
    };
    // The three moves on "head" use one axis each, so the sum (1, 1, 1) shows that each was added
    // once, the late one with sequence 2 included.
    fold({{1, 0, 0}, kIdentity, false, false, false, false, 7, 3}, "head");
    fold({{0, 1, 0}, kIdentity, false, false, false, false, 4, 9}, "head");
    // A late change with a lower sequence does not lower the acknowledgement.
    qv::ch::TransformChannelDataEvent event = fold({{0, 0, 1}, kIdentity, false, false, false, false, 7, 2}, "head");
    // All the changes sent were relative; the published event must say absolute, or a receiver
    // would add the whole pose to what it already has.
    EXPECT_TRUE(event.absolute_position());
    EXPECT_TRUE(event.absolute_orientation());
    EXPECT_FALSE(event.translate_relative());
    EXPECT_FALSE(event.rotate_relative());
    // The getters above return false for an unset flag as well, so presence is checked separately.
    EXPECT_TRUE(event.has_absolute_position() && event.has_rotate_relative());
    EXPECT_FLOAT_EQ(event.transform().position().x(), 1.0f);
    EXPECT_FLOAT_EQ(event.transform().position().y(), 1.0f);
    EXPECT_FLOAT_EQ(event.transform().position().z(), 1.0f);
    // Fatal, since the indexed reads below need both entries to exist.
    ASSERT_EQ(event.contributors_size(), 2);
    // Contributors come out in order of their id, not of arrival: 7 changed the channel first, but
    // 4 is listed first.
    EXPECT_EQ(event.contributors(0).contributor_id(), 4);
    EXPECT_EQ(event.contributors(0).sequence(), 9);
    EXPECT_EQ(event.contributors(1).contributor_id(), 7);
    EXPECT_EQ(event.contributors(1).sequence(), 3);

    // Another channel starts from the origin.
    event = fold({{0, 0, 2}, kIdentity, false, false, false, false, 1, 1}, "hand");
    // "head" stands at x = 1 by now, so a pose shared between the channels would show 1 here.
    EXPECT_FLOAT_EQ(event.transform().position().x(), 0.0f);
    EXPECT_FLOAT_EQ(event.transform().position().z(), 2.0f);
    // Both bytes announce a following byte, so the payload ends in the middle of a number and
    // cannot be parsed as protobuf. Fold must report that and not publish a pose.
    EXPECT_FALSE(folder.Fold(type, "head", "\xff\xff", absolute));
    EXPECT_FALSE(folder.Fold("qv.ch.Vec3ChannelDataEvent", "head", "", absolute));
}

// An event that is its channel's new pose already (a device's absolute
// pose) is left as it came, so that its bytes can go on unchanged; any other
// is written anew. Either way it ends as the pose's absolute event.
TEST(TransformFolder, LeavesAnEventThatIsItsPoseAsItCame) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        // Alters one otherwise complete absolute event, so that each case differs from the first
        // case in a single respect.
        std::function<void(qv::ch::TransformChannelDataEvent&)> edit;
        bool otherContributorFirst;
        bool leftAsItCame;
    };
    // Only the first case may stay untouched. The relative change reaches the same position (1, 2,
    // 3) from the origin, but its flag has to become true; the unknown fields have no counterpart
    // in a pose, so an event carrying them is not yet the pose's own event.
    const Case cases[] = {
        {"an absolute pose with every flag, the channel's only contributor", [](auto&) {}, false, true},
        {"a relative change", [](auto& e) { e.set_absolute_position(false); }, false, false},
        {"a flag left unset", [](auto& e) { e.clear_translate_relative(); }, false, false},
        {"another contributor on the channel", [](auto&) {}, true, false},
        {"a rotation with a NaN", [nan](auto& e) { e.mutable_transform()->mutable_rotation()->set_w(nan); }, false,
         false},
        {"an unknown field", [](auto& e) { e.mutable_unknown_fields()->append("\x48\x07", 2); }, false, false},
        {"an unknown field in the position",
         [](auto& e) { e.mutable_transform()->mutable_position()->mutable_unknown_fields()->append("\x48\x07", 2); },
         false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        TransformFolder folder;
        // The expected pose, kept beside the folder and built from the same changes with Apply, so
        // that the folder's result can be checked against it.
        TransformFolder::Pose pose;
        if (test.otherContributorFirst) {
            const auto first = Encode({{0, 0, 1}, kIdentity, true, true, false, false, 9, 1});
            // FoldInPlace may rewrite its argument, so it gets a copy and the expected pose is
            // built from the original. Afterwards the channel has contributor 9, and the event
            // under test, from contributor 1 alone, no longer names everyone.
            qv::ch::TransformChannelDataEvent copy = first;
            folder.FoldInPlace("head", copy);
            TransformFolder::Apply(first, pose);
        }
        qv::ch::TransformChannelDataEvent event = Encode({{1, 2, 3}, kYaw90, true, true, false, false, 1, 5});
        test.edit(event);
        // Taken before the fold, which may overwrite the event. The partial form does not insist
        // on required fields, which suits an event with a flag cleared.
        const std::string sent = event.SerializePartialAsString();
        // The return value is true when the event was rewritten, hence the negation.
        EXPECT_EQ(folder.FoldInPlace("head", event), !test.leftAsItCame);
        if (test.leftAsItCame) {
            EXPECT_EQ(event.SerializePartialAsString(), sent);
        }
        // Decoded from the bytes sent, because the event itself holds the folded result by now and
        // applying that would test the result against itself.
        qv::ch::TransformChannelDataEvent change;
        ASSERT_TRUE(change.ParsePartialFromString(sent));
        TransformFolder::Apply(change, pose);
        qv::ch::TransformChannelDataEvent absolute;
        TransformFolder::Describe(pose, absolute);
        // Compares whole encodings, so flags, contributors and leftover unknown fields count as
        // well as the numbers. In the NaN case the event must end at the origin without rotation,
        // not at (1, 2, 3), and still acknowledge sequence 5 of contributor 1.
        EXPECT_EQ(event.SerializePartialAsString(), absolute.SerializePartialAsString());
    }
}

// The channel name is the same in all three calls; only the first number of the cfuid tells the
// poses apart.
TEST(TransformFolder, KeepsOnePosePerFrameOfAnIndexedChannel) {
    TransformFolder folder;
    // Folds a relative move along x for one frame and returns the absolute x published for it.
    // Contributor and sequence are 2 and 1 each time, so the repeated sequence on frame 11 also
    // shows that a change is added even when its sequence is not new.
    auto fold = [&folder](uint64_t frame, float x) {
        qv::ch::IndexedTransformChannelDataEvent change;
        *change.mutable_transform() = Encode({{x, 0, 0}, kIdentity, false, false, false, false, 2, 1});
        change.mutable_cfuid()->add_data(frame);
        change.mutable_cfuid()->add_data(0);
        std::string absolute;
        EXPECT_TRUE(folder.Fold(TransformFolder::kIndexedTransformType, "targets", change.SerializeAsString(),
                                absolute));
        qv::ch::IndexedTransformChannelDataEvent event;
        EXPECT_TRUE(event.ParseFromString(absolute));
        EXPECT_EQ(event.cfuid().data_size(), 2);
        // The result must carry the frame's id along, since the channel name alone does not say
        // whose pose it is.
        EXPECT_EQ(event.cfuid().data(0), frame);
        return event.transform().transform().position().x();
    };
    // Frame 11 goes to 1, frame 12 to 5, then frame 11 to 1 + 1 = 2. With one pose for the whole
    // channel the results would be 1, 6 and 7.
    EXPECT_FLOAT_EQ(fold(11, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(fold(12, 5.0f), 5.0f);
    EXPECT_FLOAT_EQ(fold(11, 1.0f), 2.0f);
}

}  // namespace
}  // namespace standin
