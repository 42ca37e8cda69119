// The selection commands and the manipulation-mode commands on the server's
// command handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dorvale.pb.h"

#include <protoutils/protoutils.h>
#include <sparsedeviceevents.pb.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalesensing/selectionmanager.h>

#include "commandtestsupport.h"

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::Near;

// Order and duplicates survive the copy, so comparing the result with an expected vector also
// checks the sequence and the number of ids, not just which ones are present.
template <typename Ids>
std::vector<std::string> Texts(const Ids& ids) {
    std::vector<std::string> texts;
    for (const sd::NodeID& id : ids) {
        texts.push_back(id.uuid());
    }
    return texts;
}

// Requests are filled and replies checked with this same text, so a comparison holds only while
// the server writes ids in the form ToString gives.
std::string SelectionId(const std::shared_ptr<NodeBase>& node) {
    return node->GetID().ToString();
}

// Adds direct access to the selection manager to the command bench, so a test can prepare the
// selection or read a mode without going through the command under test.
class SelectionCommandsTest : public test::CommandBenchTest {
protected:
    // A fatal assertion in the base SetUp returns from that function alone; the wrapper ends this
    // one too, before m_bench is used half set up.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test::CommandBenchTest::SetUp());
        m_selection = m_bench.GetSensing().GetSelectionManager();
    }

    std::shared_ptr<SelectionManager> m_selection;
};

// Mixes ids that exist with ids that do not in one request, then repeats an id, then sends none,
// checking after each step what remains selected.
TEST_F(SelectionCommandsTest, SelectNodesReportsWhatItCouldNotFindInOrder) {
    auto a = AddMesh("a");
    auto b = AddMesh("b");
    const std::string absent = Uuid::Generate().ToString();
    sd::SelectNodes request;
    request.set_clear_selection(false);
    // b goes in before a on purpose: the reply lists a first, which shows that the request's order
    // does not decide the order of the selected ids.
    request.add_node_ids()->set_uuid(SelectionId(b));
    request.add_node_ids()->set_uuid("not-an-id-xyz");
    // Well formed but freshly generated, so this one fails because no node bears it, not because
    // the text cannot be read.
    request.add_node_ids()->set_uuid(absent);
    request.add_node_ids()->set_uuid("");  // the nil id names no node
    request.add_node_ids()->set_uuid(SelectionId(a));
    sd::SelectNodes::Error error;
    // One unknown id is enough to turn the answer into the Error type, yet the nodes that were
    // found are selected all the same and listed in it.
    ASSERT_TRUE(m_bench.Call(request, error));
    // In the order the scene's search meets them, not the request's.
    EXPECT_EQ(Texts(error.selected_node_ids()), (std::vector<std::string>{SelectionId(a), SelectionId(b)}));
    // Unlike the selected ids, the invalid ones keep the request's order, and text that is no id
    // comes back as it was sent.
    EXPECT_EQ(Texts(error.invalid_node_ids()),
              (std::vector<std::string>{"not-an-id-xyz", absent, test::kNilText}));
    // The selection changed although the answer was an error, so a redraw must still be asked for.
    EXPECT_TRUE(m_bench.Server().ConsumeRefreshRequest());

    // An id twice names one node, which does not count as missing: the
    // reply, as for each once; deselecting the same way too.
    sd::SelectNodes twice;
    // Clearing drops b, still selected from the first request, so the reply can hold a alone.
    twice.set_clear_selection(true);
    twice.add_node_ids()->set_uuid(SelectionId(a));
    twice.add_node_ids()->set_uuid(SelectionId(a));
    sd::SelectNodes::Reply reply;
    ASSERT_TRUE(m_bench.Call(twice, reply));
    EXPECT_EQ(Texts(reply.selected_node_ids()), (std::vector<std::string>{SelectionId(a)}));
    sd::DeselectNodes deselectTwice;
    deselectTwice.add_node_ids()->set_uuid(SelectionId(a));
    deselectTwice.add_node_ids()->set_uuid(SelectionId(a));
    sd::DeselectNodes::Reply deselected;
    ASSERT_TRUE(m_bench.Call(deselectTwice, deselected));
    // The reply to a deselection lists what is still selected, not what was taken out.
    EXPECT_TRUE(deselected.selected_node_ids().empty());
    // Selects a again, because the requests without ids below need something selected to tell
    // keeping from emptying.
    ASSERT_TRUE(m_bench.Call(twice, reply));

    // No ids: with clear_selection the selection empties, without it stays.
    sd::SelectNodes none;
    none.set_clear_selection(false);
    ASSERT_TRUE(m_bench.Call(none, reply));
    EXPECT_EQ(Texts(reply.selected_node_ids()), (std::vector<std::string>{SelectionId(a)}));
    none.set_clear_selection(true);
    ASSERT_TRUE(m_bench.Call(none, reply));
    EXPECT_TRUE(reply.selected_node_ids().empty());

    sd::GetSelectedNodes::Reply listed;
    ASSERT_TRUE(m_bench.Call(sd::GetSelectedNodes(), listed));
    EXPECT_TRUE(listed.selected_node_ids().empty());
}

TEST_F(SelectionCommandsTest, AGizmoIsSelectedOnlyAlone) {
    auto mesh = AddMesh("mesh");
    auto gizmo = std::make_shared<GizmoNode>(&m_bench.GetScene(), "gizmo", Uuid());
    ASSERT_TRUE(m_bench.GetScene().AddGizmo(gizmo));
    sd::SelectNodes request;
    request.set_clear_selection(true);
    // The gizmo is named first and still loses to the mesh, so its place in the request gives it
    // no precedence.
    request.add_node_ids()->set_uuid(SelectionId(gizmo));
    request.add_node_ids()->set_uuid(SelectionId(mesh));
    sd::SelectNodes::Reply reply;
    ASSERT_TRUE(m_bench.Call(request, reply));
    // The room graph is searched first; the gizmo cannot join the mesh.
    EXPECT_EQ(Texts(reply.selected_node_ids()), (std::vector<std::string>{SelectionId(mesh)}));

    sd::SelectNodes alone;
    // Without the clear, the mesh would still be selected and the gizmo could not join it.
    alone.set_clear_selection(true);
    alone.add_node_ids()->set_uuid(SelectionId(gizmo));
    ASSERT_TRUE(m_bench.Call(alone, reply));
    EXPECT_EQ(Texts(reply.selected_node_ids()), (std::vector<std::string>{SelectionId(gizmo)}));

    sd::DeselectNodes deselect;
    deselect.add_node_ids()->set_uuid(SelectionId(gizmo));
    deselect.add_node_ids()->set_uuid("zz");
    sd::DeselectNodes::Error error;
    ASSERT_TRUE(m_bench.Call(deselect, error));
    // The unreadable id makes the answer an error but does not hold back the rest: the gizmo is
    // deselected.
    EXPECT_TRUE(error.selected_node_ids().empty());
    EXPECT_EQ(Texts(error.invalid_node_ids()), (std::vector<std::string>{"zz"}));

    m_sender->Clear();
    sd::ClearSelectedNodes::Reply cleared;
    ASSERT_TRUE(m_bench.Call(sd::ClearSelectedNodes(), cleared));
    // The deselection above already left nothing selected, yet clearing still sends exactly one
    // event.
    EXPECT_EQ(CountEvents(sd::SelectedNodesChangedEvent().GetTypeName()), 1);
}

TEST_F(SelectionCommandsTest, TransformCommandsSetTheFlaggedComponentsOfEveryNode) {
    auto a = AddMesh("a");
    auto b = AddMesh("b");
    // Three different values make an untouched component recognisable: with y alone flagged, (5,
    // 6, 7) and the request's (1, 2, 3) give (5, 2, 7).
    a->SetLocalPosition(glm::vec3(5.0f, 6.0f, 7.0f));
    b->SetScalable(false);
    ASSERT_TRUE(m_selection->SelectNode(a));
    ASSERT_TRUE(m_selection->SelectNode(b));

    sd::SetSelectionPosition position;
    ProtoUtils::ConvertTo(glm::vec3(1.0f, 2.0f, 3.0f), position.mutable_position());
    position.set_set_x(false);
    position.set_set_y(true);
    position.set_set_z(false);
    sd::SetSelectionPosition::Reply positionReply;
    ASSERT_TRUE(m_bench.Call(position, positionReply));
    EXPECT_TRUE(Near(a->GetLocalPosition(), glm::vec3(5.0f, 2.0f, 7.0f)));
    // The value is written to each node's own position, not applied as a shift of the group: b
    // keeps its zeros in x and z.
    EXPECT_TRUE(Near(b->GetLocalPosition(), glm::vec3(0.0f, 2.0f, 0.0f)));

    sd::SetSelectionRotation rotation;
    ProtoUtils::ConvertTo(glm::vec3(0.0f, 90.0f, 0.0f), rotation.mutable_euler_rotation());
    rotation.set_set_x(false);
    rotation.set_set_y(true);
    rotation.set_set_z(false);
    sd::SetSelectionRotation::Reply rotationReply;
    ASSERT_TRUE(m_bench.Call(rotation, rotationReply));
    EXPECT_TRUE(Near(a->GetLocalEulerDegrees(), glm::vec3(0.0f, 90.0f, 0.0f)));

    m_sender->Clear();
    sd::SetSelectionScale scale;
    ProtoUtils::ConvertTo(glm::vec3(2.0f), scale.mutable_scale());
    scale.set_set_x(true);
    scale.set_set_y(true);
    scale.set_set_z(true);
    sd::SetSelectionScale::Reply scaleReply;
    ASSERT_TRUE(m_bench.Call(scale, scaleReply));
    EXPECT_TRUE(Near(a->GetLocalScale(), glm::vec3(2.0f)));
    // A node that is not scalable is passed over without an error, and a is scaled regardless.
    EXPECT_TRUE(Near(b->GetLocalScale(), glm::vec3(1.0f)));
    // One event covers the whole command, although two nodes are selected.
    EXPECT_EQ(CountEvents(sd::SelectedNodesDataChangedEvent().GetTypeName()), 1);

    // A value that is not a number is refused and sets nothing.
    ProtoUtils::ConvertTo(glm::vec3(std::nanf(""), 1.0f, 1.0f), scale.mutable_scale());
    sd::SetSelectionScale::Error error;
    ASSERT_TRUE(m_bench.Call(scale, error));
    EXPECT_EQ(error.error_message(), "Invalid scale, not a finite number");
    // The flags are still all set and y and z were finite, so a partial write would leave (2, 1,
    // 1); the whole vector is refused before a node is touched.
    EXPECT_TRUE(Near(a->GetLocalScale(), glm::vec3(2.0f)));
}

TEST_F(SelectionCommandsTest, ModesAreSetAndReadBackAndBadValuesChangeNothing) {
    sd::GetManipulationMode::Reply manipulation;
    ASSERT_TRUE(m_bench.Call(sd::GetManipulationMode(), manipulation));
    // The starting modes matter below: each value set later differs from its default, so the
    // change can be seen.
    EXPECT_EQ(manipulation.mode(), sd::ManipulationMode_Move);
    sd::GetReferenceMode::Reply reference;
    ASSERT_TRUE(m_bench.Call(sd::GetReferenceMode(), reference));
    EXPECT_EQ(reference.mode(), sd::ReferenceMode_Local);
    sd::GetAnchorMode::Reply anchor;
    ASSERT_TRUE(m_bench.Call(sd::GetAnchorMode(), anchor));
    EXPECT_EQ(anchor.mode(), sd::AnchorMode_Center);

    sd::SetManipulationMode set;
    set.set_mode(sd::ManipulationMode_Scale);
    sd::SetManipulationMode::Reply setReply;
    m_sender->Clear();
    ASSERT_TRUE(m_bench.Call(set, setReply));
    ASSERT_TRUE(m_bench.Call(sd::GetManipulationMode(), manipulation));
    EXPECT_EQ(manipulation.mode(), sd::ManipulationMode_Scale);
    EXPECT_EQ(CountEvents(sd::ManipulationModeChangedEvent().GetTypeName()), 1);
    // The same mode again: no event, still a redraw and a reply.
    m_bench.Server().ConsumeRefreshRequest();
    ASSERT_TRUE(m_bench.Call(set, setReply));
    // The count runs on from the Clear above, so still 1 means the repeated command added no
    // event.
    EXPECT_EQ(CountEvents(sd::ManipulationModeChangedEvent().GetTypeName()), 1);
    EXPECT_TRUE(m_bench.Server().ConsumeRefreshRequest());

    sd::SetReferenceMode setReference;
    setReference.set_mode(sd::ReferenceMode_World);
    sd::SetReferenceMode::Reply referenceReply;
    ASSERT_TRUE(m_bench.Call(setReference, referenceReply));
    // The manager holds its modes as plain integers: World reads as 1 here, and further down Pivot
    // as 0 and Scale as 3.
    EXPECT_EQ(m_selection->GetReferenceMode(), 1);
    sd::SetAnchorMode setAnchor;
    setAnchor.set_mode(sd::AnchorMode_Pivot);
    sd::SetAnchorMode::Reply anchorReply;
    ASSERT_TRUE(m_bench.Call(setAnchor, anchorReply));
    EXPECT_EQ(m_selection->GetAnchorMode(), 0);

    // A number outside the enum (field 1 = 4) or no mode at all: the
    // command's error, and the mode stays.
    for (const std::string& payload : {std::string("\x08\x04", 2), std::string()}) {
        for (const char* type : {"qv.sd.SetManipulationMode", "qv.sd.SetReferenceMode", "qv.sd.SetAnchorMode"}) {
            // Raw bytes go in under the type's name, and the answer is recognised by name too, for
            // example qv.sd.SetAnchorMode.Error.
            std::vector<test::RecordedMessage> answers = m_bench.Dispatch(type, payload);
            // Fatal, because front() on an empty vector is undefined.
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers.front().GetTypeName(), std::string(type) + ".Error");
        }
    }
    // These are the values set earlier in the test, so a refused command that fell back to the
    // defaults would fail here as well.
    EXPECT_EQ(m_selection->GetManipulationMode(), 3);
    EXPECT_EQ(m_selection->GetReferenceMode(), 1);
    EXPECT_EQ(m_selection->GetAnchorMode(), 0);
}

}  // namespace
}  // namespace qv
