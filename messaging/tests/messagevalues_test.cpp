// The generated value walkers: which types carry values, the paths and the
// order of the visits, changes in place, and the stop at a refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handtrackingcommands.pb.h"
#include "headposecommands.pb.h"
#include "math.pb.h"
#include "raycast.pb.h"

#include <messaging/messagevalues.h>

namespace qv {
namespace {

// Records every visit as "path=value"; refuses the visit of refusePath and
// sets every quaternion's w to 1.
class RecordingVisitor : public MessageValueVisitor {
public:
    explicit RecordingVisitor(std::string refusePath = "") : m_refusePath(std::move(refusePath)) {}

    bool VisitScalar(double value, const std::string& path) override {
        // The cast drops the fraction, so 7.0f is recorded as "=7" and the expected strings stay
        // short. Test values must be whole numbers to be told apart.
        visits.push_back(path + "=" + std::to_string(static_cast<int>(value)));
        // The visit is recorded before the answer is given, so a refused path still appears in
        // visits.
        return path != m_refusePath;
    }
    bool VisitVector(math::QVVec3f& vector, const std::string& path) override {
        // Only x goes into the record, which is why Vec takes just that one component: Vec(4.0f)
        // shows up as "=v4".
        visits.push_back(path + "=v" + std::to_string(static_cast<int>(vector.x())));
        return path != m_refusePath;
    }
    bool VisitQuaternion(math::QVQuaternionf& quaternion, const std::string& path) override {
        // w is recorded before it is overwritten, so the record holds the old value while the
        // message ends up with 1.
        visits.push_back(path + "=q" + std::to_string(static_cast<int>(quaternion.w())));
        quaternion.set_w(1.0f);
        return path != m_refusePath;
    }

    std::vector<std::string> visits;

private:
    std::string m_refusePath;
};

math::QVVec3f Vec(float x) {
    math::QVVec3f v;
    v.set_x(x);
    v.set_y(0.0f);
    v.set_z(0.0f);
    return v;
}

// Each value is different, so a record such as "=3" can belong to one field only. The two
// keypose_confidence entries make the index in the path visible.
sd::SetHandTrackingState HandState() {
    sd::SetHandTrackingState request;
    // mutable_state() creates the nested message inside the request and marks it as set; the
    // request owns it, so the pointer must not outlive the request.
    sd::QVHandTrackingHandState* state = request.mutable_state();
    state->set_hand_confidence(7.0f);
    state->add_keypose_confidence(1.0f);
    state->add_keypose_confidence(2.0f);
    state->add_keypose_confidence_filtered(3.0f);
    *state->mutable_hand_center_normalized() = Vec(4.0f);
    return request;
}

TEST(MessageValues, TypesCarryValuesAtAnyDepth) {
    EXPECT_TRUE(MessageValues::Carries("qv.sd.HeadposeSetOrientation"));
    EXPECT_TRUE(MessageValues::Carries("qv.sd.HeadposeSetConfidence"));
    EXPECT_TRUE(MessageValues::Carries("qv.sd.SetHandTrackingState"));
    EXPECT_TRUE(MessageValues::Carries("qv.sd.QVRaycastRequest"));
    EXPECT_TRUE(MessageValues::Carries("qv.math.QVVec3f"));
    EXPECT_TRUE(MessageValues::Carries("qv.math.QVTransform"));
    EXPECT_FALSE(MessageValues::Carries("qv.sd.HeadposeGetOrientation"));
    EXPECT_FALSE(MessageValues::Carries("qv.sd.HeadposeSetMode"));
    EXPECT_FALSE(MessageValues::Carries("qv.hvx.Error"));
    // A name that belongs to no known type gives false, the same answer as a known type without
    // values.
    EXPECT_FALSE(MessageValues::Carries("no.such.Type"));
}

TEST(MessageValues, AWalkVisitsEverySetValueByPathInFieldOrder) {
    sd::SetHandTrackingState request = HandState();
    RecordingVisitor visitor;
    EXPECT_TRUE(MessageValues::Walk(request, visitor));
    EXPECT_EQ(visitor.visits,
              (std::vector<std::string>{"state.hand_confidence=7", "state.keypose_confidence[0]=1",
                                        "state.keypose_confidence[1]=2", "state.keypose_confidence_filtered[0]=3",
                                        "state.hand_center_normalized=v4"}));

    // An optional message left unset is not visited.
    sd::QVRaycastRequest raycast;
    // The angle is set before the origin, yet the walk below reports the origin first. This shows
    // that the order comes from the fields and not from the order of the set calls.
    raycast.mutable_query()->set_horizontal_fov_degrees(45.0f);
    *raycast.mutable_query()->mutable_origin() = Vec(1.0f);
    RecordingVisitor raycastVisitor;
    EXPECT_TRUE(MessageValues::Walk(raycast, raycastVisitor));
    EXPECT_EQ(raycastVisitor.visits,
              (std::vector<std::string>{"query.origin=v1", "query.horizontal_fov_degrees=45"}));

    // A type without values is walked without a visit.
    sd::HeadposeSetMode mode;
    RecordingVisitor none;
    EXPECT_TRUE(MessageValues::Walk(mode, none));
    EXPECT_TRUE(none.visits.empty());
}

TEST(MessageValues, AVisitorChangesTheMessageAndARefusalStopsTheWalk) {
    sd::HeadposeSetOrientation orientation;
    orientation.mutable_orientation()->set_w(5.0f);
    RecordingVisitor visitor;
    EXPECT_TRUE(MessageValues::Walk(orientation, visitor));
    // The visitor was given the message's own quaternion and not a copy: w went in as 5, was
    // recorded as "q5", and reads 1 after the walk.
    EXPECT_EQ(orientation.orientation().w(), 1.0f);
    EXPECT_EQ(visitor.visits, (std::vector<std::string>{"orientation=q5"}));

    sd::SetHandTrackingState request = HandState();
    RecordingVisitor refusing("state.keypose_confidence[1]");
    std::string failedPath;
    EXPECT_FALSE(MessageValues::Walk(request, refusing, &failedPath));
    EXPECT_EQ(failedPath, "state.keypose_confidence[1]");
    // The three visits are hand_confidence, keypose_confidence[0] and the refused
    // keypose_confidence[1]. The filtered confidence and the hand centre come later in field order
    // and are not reached.
    EXPECT_EQ(refusing.visits.size(), 3u);
}

}  // namespace
}  // namespace qv
