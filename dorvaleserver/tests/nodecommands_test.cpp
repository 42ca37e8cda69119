// The node commands of the server's handler against a scene: queries, edits,
// deletion and parenting.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dorvale.pb.h"
#include "sparsedeviceevents.pb.h"

#include <protoutils/protoutils.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalesensing/selectionmanager.h>

#include "commandtestsupport.h"

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::kNilText;
using test::Near;

// Lets a test send an id in another letter case than `ToString()` gives. Expected values are built
// without it, so a matching reply shows the id was read as a value and written back in its usual
// form.
std::string Upper(std::string text) {
    // The parameter is `unsigned char` because `std::toupper` is undefined for negative values,
    // which a plain `char` can hold. Digits and hyphens come through unchanged.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Turns a protocol vector into its glm counterpart, so that a test can compare all three
// components in one expectation with `==` or `Near`.
glm::vec3 Vec(const math::QVVec3f& value) {
    glm::vec3 converted;
    ProtoUtils::ConvertTo(value, &converted);
    return converted;
}

glm::quat Quat(const math::QVQuaternionf& value) {
    glm::quat converted;
    ProtoUtils::ConvertTo(value, &converted);
    return converted;
}

// Keeps order and repeats, so comparing the result with a literal list checks the sequence and the
// count as well as the members.
std::vector<std::string> Texts(const google::protobuf::RepeatedPtrField<sd::NodeID>& ids) {
    std::vector<std::string> texts;
    for (const sd::NodeID& id : ids) {
        texts.push_back(id.uuid());
    }
    return texts;
}

// Reads just the records handed in and does not go down into their `children`. A nested node shows
// up here only if the answer lists it as a record of its own.
std::vector<std::string> Ids(const google::protobuf::RepeatedPtrField<sd::NodeData>& records) {
    std::vector<std::string> ids;
    for (const sd::NodeData& record : records) {
        ids.push_back(record.id().uuid());
    }
    return ids;
}

// The text form in which the tests expect ids to come back from the server.
std::string Id(const std::shared_ptr<NodeBase>& node) {
    return node->GetID().ToString();
}

// Adds nothing to its base, from which the tests take the bench, the recording sender and helpers
// such as `AddMesh`. GoogleTest builds a new fixture object for each test, so members set in one
// test don't carry over to the next.
class NodeCommandsTest : public test::CommandBenchTest {};

// ---- Queries ---------------------------------------------------------------

TEST_F(NodeCommandsTest, GetNodesWithoutIdsListsTheRoomTrees) {
    auto parent = AddMesh("parent");
    auto child = AddMesh("child", parent);
    // Position and scalable flag are given values unlike those the test expects for an untouched
    // node, so the record checks below can't pass on defaults.
    child->SetLocalPosition({1.0f, 2.0f, 3.0f});
    child->SetScalable(false);
    // The gizmo belongs to the scene but not to a room tree. The count of one record below proves
    // that a request without ids leaves it out.
    auto gizmo = std::make_shared<GizmoNode>(&m_bench.GetScene(), "gizmo", Uuid());
    ASSERT_TRUE(m_bench.GetScene().AddGizmo(gizmo));

    sd::GetNodes::Reply reply;
    ASSERT_TRUE(m_bench.Call(sd::GetNodes(), reply));
    // An assertion rather than an expectation, because `nodes(0)` on an empty repeated field is
    // invalid. The same guard stands before `children(0)`.
    ASSERT_EQ(reply.nodes_size(), 1);
    const sd::NodeData& top = reply.nodes(0);
    EXPECT_EQ(top.id().uuid(), Id(parent));
    // A top-level node reports the nil id as its parent, while the nested one below names its real
    // parent.
    EXPECT_EQ(top.parent_id().uuid(), kNilText);
    EXPECT_EQ(top.type(), sd::NodeType_Mesh);
    ASSERT_EQ(top.children_size(), 1);
    const sd::NodeData& nested = top.children(0);
    EXPECT_EQ(nested.id().uuid(), Id(child));
    EXPECT_EQ(nested.parent_id().uuid(), Id(parent));
    EXPECT_EQ(nested.name(), "child");
    EXPECT_FALSE(nested.scalable());
    EXPECT_TRUE(nested.selectable());
    EXPECT_EQ(Vec(nested.position()), glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(Vec(nested.scale()), glm::vec3(1.0f));
    EXPECT_EQ(Vec(nested.euler_rotation()), glm::vec3(0.0f));
}

TEST_F(NodeCommandsTest, GetNodesAnswersInSceneOrderWithoutChildren) {
    auto parent = AddMesh("parent");
    auto child = AddMesh("child", parent);
    sd::GetNodes request;
    // Child first, then parent, the reverse of the order expected in the answer. An implementation
    // that walked the request instead of the scene would fail here.
    request.add_node_ids()->set_uuid(Id(child));
    request.add_node_ids()->set_uuid(Upper(Id(parent)));

    sd::GetNodes::Reply reply;
    ASSERT_TRUE(m_bench.Call(request, reply));
    EXPECT_EQ(Ids(reply.nodes()), (std::vector<std::string>{Id(parent), Id(child)}));
    // With ids given, the parent's record comes without its subtree, although the child exists and
    // is asked for too. Without ids, the same tree would arrive nested.
    EXPECT_EQ(reply.nodes(0).children_size(), 0);
}

TEST_F(NodeCommandsTest, GetNodesOfAMixedListAnswersTheErrorInRequestOrder) {
    auto node = AddMesh("node");
    const std::string unknown = Uuid::Generate().ToString();
    sd::GetNodes request;
    // One id that can't be parsed, one well-formed id that no node has, one real node, and the
    // text "null". The valid one sits in the middle so that the order of the rejected ones can be
    // checked around it.
    request.add_node_ids()->set_uuid("not an id");
    request.add_node_ids()->set_uuid(Upper(unknown));
    request.add_node_ids()->set_uuid(Id(node));
    request.add_node_ids()->set_uuid("null");

    sd::GetNodes::Error error;
    // A single bad id turns the whole answer into an error, yet the error still carries the
    // records of the nodes that were found.
    ASSERT_TRUE(m_bench.Call(request, error));
    EXPECT_EQ(Ids(error.nodes()), std::vector<std::string>{Id(node)});
    // Unparsable text is echoed as it was sent, a parsed but unknown id comes back in its usual
    // letter case, and "null" is reported as the nil id.
    EXPECT_EQ(Texts(error.invalid_node_ids()), (std::vector<std::string>{"not an id", unknown, kNilText}));
}

// The same node twice is one node, found.
TEST_F(NodeCommandsTest, GetNodesCountsAnIdListedTwiceAsFound) {
    auto node = AddMesh("node");
    sd::GetNodes request;
    request.add_node_ids()->set_uuid(Id(node));
    // The second mention differs in letter case, so the two must be matched as ids and not as
    // strings. Comparing the number of found nodes with the number of requested ids would wrongly
    // make this an error.
    request.add_node_ids()->set_uuid(Upper(Id(node)));

    sd::GetNodes::Reply reply;
    ASSERT_TRUE(m_bench.Call(request, reply));
    EXPECT_EQ(Ids(reply.nodes()), std::vector<std::string>{Id(node)});
}

TEST_F(NodeCommandsTest, GetNodesOfTypeWalksTheRoomAndTheGizmoRoots) {
    auto room = AddMesh("top");
    auto nested = AddMesh("nested", room);
    // Makes the two meshes differ in one property, which the filter cases below rely on to tell
    // them apart.
    nested->SetSelectable(false);
    auto gizmo = std::make_shared<GizmoNode>(&m_bench.GetScene(), "gizmo", Uuid());
    // The gizmo gets a child of the same type. That child is missing from the expected list, which
    // shows that the query looks at gizmo roots and doesn't descend, whereas nested room nodes are
    // found.
    ASSERT_TRUE(gizmo->AddChild(std::make_shared<GizmoNode>(&m_bench.GetScene(), "part", Uuid()), false));
    ASSERT_TRUE(m_bench.GetScene().AddGizmo(gizmo));

    struct Case {
        sd::NodeType type;
        std::vector<sd::NodeFilter> include;
        std::vector<sd::NodeFilter> exclude;
        std::vector<std::string> expected;
    };
    // In the third case both meshes are scalable, but `room` is also selectable and drops out,
    // leaving `nested`. In the fourth the same filter is on both sides and exclusion wins, so
    // nothing is left. The unknown type yields an empty reply and not an error.
    const Case cases[] = {
        {sd::NodeType_Mesh, {}, {}, {Id(room), Id(nested)}},
        {sd::NodeType_Gizmo, {}, {}, {Id(gizmo)}},
        {sd::NodeType_Mesh, {sd::NodeFilter_Scalable}, {sd::NodeFilter_Selectable}, {Id(nested)}},
        {sd::NodeType_Mesh, {sd::NodeFilter_Scalable}, {sd::NodeFilter_Scalable}, {}},
        {sd::NodeType_Unknown, {}, {}, {}},
    };
    for (const Case& test : cases) {
        // Built anew for each case, since the repeated filter fields would otherwise pile up from
        // one case to the next.
        sd::GetNodesOfType request;
        request.set_type(test.type);
        for (sd::NodeFilter filter : test.include) {
            request.add_include_filters(filter);
        }
        for (sd::NodeFilter filter : test.exclude) {
            request.add_exclude_filters(filter);
        }
        sd::GetNodesOfType::Reply reply;
        ASSERT_TRUE(m_bench.Call(request, reply));
        // The type is printed on failure because the expectation alone doesn't say which case it
        // belongs to.
        EXPECT_EQ(Ids(reply.nodes()), test.expected) << "type " << test.type;
    }
}

TEST_F(NodeCommandsTest, TransformQueriesAnswerLocalValues) {
    auto parent = AddMesh("parent");
    // Moves the parent off the origin so that local and world values differ: the child's world x
    // would be 10 + 1 = 11, while the query must answer 1.
    parent->SetLocalPosition({10.0f, 0.0f, 0.0f});
    auto child = AddMesh("child", parent);
    child->SetLocalPosition({1.0f, 2.0f, 3.0f});
    child->SetLocalScale({2.0f, 2.0f, 2.0f});
    // A quarter turn about the y axis. Its components include the sine and cosine of 45 degrees,
    // which floats can't hold exactly, hence `Near` instead of `==` for the rotation.
    const glm::quat turn = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    child->SetLocalRotation(turn);

    sd::GetNodePosition position;
    position.mutable_node_id()->set_uuid(Id(child));
    sd::GetNodePosition::Reply positionReply;
    ASSERT_TRUE(m_bench.Call(position, positionReply));
    EXPECT_EQ(Vec(positionReply.position()), glm::vec3(1.0f, 2.0f, 3.0f));

    sd::GetNodeRotation rotation;
    rotation.mutable_node_id()->set_uuid(Id(child));
    sd::GetNodeRotation::Reply rotationReply;
    ASSERT_TRUE(m_bench.Call(rotation, rotationReply));
    EXPECT_TRUE(Near(Quat(rotationReply.rotation()), turn));

    sd::GetNodeScale scale;
    scale.mutable_node_id()->set_uuid(Id(child));
    sd::GetNodeScale::Reply scaleReply;
    ASSERT_TRUE(m_bench.Call(scale, scaleReply));
    EXPECT_EQ(Vec(scaleReply.scale()), glm::vec3(2.0f));

    // Text that is no id and a well-formed id that no node has get the same message, so a client
    // can't tell the two apart from this answer.
    for (const std::string& text : {std::string("garbage"), Uuid::Generate().ToString(), std::string()}) {
        // Reuses the request from above and replaces just the id. The position query stands in for
        // the three here; the rotation and scale queries aren't tried with bad ids.
        position.mutable_node_id()->set_uuid(text);
        sd::GetNodePosition::Error error;
        ASSERT_TRUE(m_bench.Call(position, error));
        EXPECT_EQ(error.error_message(), "Invalid node ID") << text;
    }
}

// ---- Edits -----------------------------------------------------------------

TEST_F(NodeCommandsTest, SetsAndReadsBackTheTransformAndName) {
    auto parent = AddMesh("parent");
    // The offset parent shows that the command sets the local position: 5 + 1 gives world x = 6,
    // while the reply repeats the local 1.
    parent->SetLocalPosition({5.0f, 0.0f, 0.0f});
    auto node = AddMesh("node", parent);

    sd::SetNodePosition position;
    position.mutable_node_id()->set_uuid(Id(node));
    ProtoUtils::ConvertTo(glm::vec3(1.0f, 2.0f, 3.0f), position.mutable_position());
    sd::SetNodePosition::Reply positionReply;
    ASSERT_TRUE(m_bench.Call(position, positionReply));
    EXPECT_EQ(Vec(positionReply.position()), glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_TRUE(Near(node->GetWorldPosition(), {6.0f, 2.0f, 3.0f}));

    // Normalised; a zero-length rotation is refused, as every command's is,
    // and the node keeps its rotation.
    sd::SetNodeRotation rotation;
    rotation.mutable_node_id()->set_uuid(Id(node));
    // The `glm::quat` constructor takes w first, so this is the identity rotation at length 2.
    // Normalising divides by 2 and gives (1, 0, 0, 0), which the reply must show instead of the
    // value sent.
    ProtoUtils::ConvertTo(glm::quat(2.0f, 0.0f, 0.0f, 0.0f), rotation.mutable_rotation());
    sd::SetNodeRotation::Reply rotationReply;
    ASSERT_TRUE(m_bench.Call(rotation, rotationReply));
    EXPECT_EQ(Quat(rotationReply.rotation()), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    // A zero quaternion has no direction, and normalising it would divide by zero.
    ProtoUtils::ConvertTo(glm::quat(0.0f, 0.0f, 0.0f, 0.0f), rotation.mutable_rotation());
    sd::SetNodeRotation::Error zeroRotation;
    ASSERT_TRUE(m_bench.Call(rotation, zeroRotation));
    EXPECT_EQ(zeroRotation.error_message(), "Invalid rotation, a quaternion of zero length");
    // Reads the node itself, because the error answer says nothing about what the node now holds.
    EXPECT_EQ(node->GetLocalRotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

    sd::SetNodeScale scale;
    scale.mutable_node_id()->set_uuid(Id(node));
    // Three different factors, so swapped components or a uniform scale would be noticed.
    ProtoUtils::ConvertTo(glm::vec3(0.5f, 2.0f, 3.0f), scale.mutable_scale());
    sd::SetNodeScale::Reply scaleReply;
    ASSERT_TRUE(m_bench.Call(scale, scaleReply));
    EXPECT_EQ(Vec(scaleReply.scale()), glm::vec3(0.5f, 2.0f, 3.0f));
    EXPECT_EQ(node->GetLocalScale(), glm::vec3(0.5f, 2.0f, 3.0f));
    // After the position, rotation and scale commands the node must not be left marked as being
    // edited by a user.
    EXPECT_FALSE(node->IsUserEdit());

    sd::SetNodeName name;
    name.mutable_node_id()->set_uuid(Id(node));
    name.set_name("");
    sd::SetNodeName::Reply nameReply;
    ASSERT_TRUE(m_bench.Call(name, nameReply));
    EXPECT_EQ(nameReply.name(), "");
    // Checked on the reply and on the node, so an answer that merely echoes the request isn't
    // enough.
    EXPECT_EQ(node->GetName(), "");
}

TEST_F(NodeCommandsTest, RefusedScalesLeaveTheNodeAlone) {
    auto fixed = AddMesh("fixed");
    fixed->SetScalable(false);
    auto node = AddMesh("node");
    // NaN and infinity are tested in different components, so a check that looks at x alone would
    // let some of the cases through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();

    struct Case {
        std::string id;
        glm::vec3 scale;
        std::string expected;
    };
    // 3.4e38 lies just below the largest float, so it passes the finite check and is caught by the
    // extent limit instead. The first case sends a perfectly valid scale, so the refusal there
    // comes from the node's own flag.
    const Case cases[] = {
        {Id(fixed), {2.0f, 2.0f, 2.0f}, "Node is not scalable"},
        {Uuid::Generate().ToString(), {1.0f, 1.0f, 1.0f}, "Invalid node ID"},
        // The value is refused before the node is looked for.
        {Uuid::Generate().ToString(), {nan, 1.0f, 1.0f}, "Invalid scale, not a finite number"},
        {Id(node), {1.0f, 3.4e38f, 1.0f}, "Invalid scale, outside the world extent of 100000 m"},
        {Id(node), {1.0f, nan, 1.0f}, "Invalid scale, not a finite number"},
        {Id(node), {1.0f, 1.0f, infinity}, "Invalid scale, not a finite number"},
    };
    for (const Case& test : cases) {
        sd::SetNodeScale request;
        request.mutable_node_id()->set_uuid(test.id);
        ProtoUtils::ConvertTo(test.scale, request.mutable_scale());
        sd::SetNodeScale::Error error;
        ASSERT_TRUE(m_bench.Call(request, error));
        EXPECT_EQ(error.error_message(), test.expected);
    }
    // Checked after the loop, once the refusals have run: both nodes still have the scale they
    // were created with. NaN compares unequal to everything, so a stored NaN would fail here too.
    EXPECT_EQ(fixed->GetLocalScale(), glm::vec3(1.0f));
    EXPECT_EQ(node->GetLocalScale(), glm::vec3(1.0f));

    // The position command refuses non-finite values as well, with a message that names the
    // position.
    sd::SetNodePosition position;
    position.mutable_node_id()->set_uuid(Id(node));
    ProtoUtils::ConvertTo(glm::vec3(nan, 0.0f, 0.0f), position.mutable_position());
    sd::SetNodePosition::Error error;
    ASSERT_TRUE(m_bench.Call(position, error));
    EXPECT_EQ(error.error_message(), "Invalid position, not a finite number");
}

// A request without the value is not taken as the origin.
TEST_F(NodeCommandsTest, AnUndecodableEditAnswersTheErrorAndChangesNothing) {
    auto node = AddMesh("node");
    // Placed away from the origin on purpose. Had the missing position been read as (0, 0, 0), the
    // node would have moved and the last check would show it.
    node->SetLocalPosition({1.0f, 1.0f, 1.0f});
    sd::SetNodePosition request;
    request.mutable_node_id()->set_uuid(Id(node));

    sd::SetNodePosition::Error error;
    ASSERT_TRUE(m_bench.Call(request, error));
    // The message names the command by its full protobuf type name, package included.
    EXPECT_EQ(error.error_message(), "failed to decode message: command type: qv.sd.SetNodePosition");
    EXPECT_EQ(node->GetLocalPosition(), glm::vec3(1.0f));
}

TEST_F(NodeCommandsTest, EditsOfSelectedNodesAnnounceTheirData) {
    // Takes the name from the message type itself, so the test follows along if the event is
    // renamed in the protocol.
    const std::string dataChanged = sd::SelectedNodesDataChangedEvent().GetTypeName();
    auto selected = AddMesh("selected");
    auto other = AddMesh("other");
    ASSERT_TRUE(m_bench.GetSensing().GetSelectionManager()->SelectNode(selected));
    // Drops what was sent while the selection was made. It has to come after `SelectNode`, or
    // events caused by selecting could be counted as caused by the edits.
    m_sender->Clear();

    sd::SetNodePosition request;
    ProtoUtils::ConvertTo(glm::vec3(1.0f, 0.0f, 0.0f), request.mutable_position());
    sd::SetNodePosition::Reply reply;
    // The unselected node goes first, while the count must still be zero. The same position is
    // then sent for the selected node, so selection is the one difference between the two calls.
    request.mutable_node_id()->set_uuid(Id(other));
    ASSERT_TRUE(m_bench.Call(request, reply));
    EXPECT_EQ(CountEvents(dataChanged), 0);
    request.mutable_node_id()->set_uuid(Id(selected));
    ASSERT_TRUE(m_bench.Call(request, reply));
    EXPECT_EQ(CountEvents(dataChanged), 1);

    sd::SetNodeName name;
    name.mutable_node_id()->set_uuid(Id(selected));
    name.set_name("renamed");
    sd::SetNodeName::Reply nameReply;
    ASSERT_TRUE(m_bench.Call(name, nameReply));
    EXPECT_EQ(CountEvents(dataChanged), 1);
}

TEST_F(NodeCommandsTest, DeletingAParentTakesItsChildAlong) {
    auto parent = AddMesh("parent");
    auto child = AddMesh("child", parent);
    // Clears a refresh left over from building the scene, so that the check at the end of the test
    // speaks for the deletion alone.
    m_bench.Server().ConsumeRefreshRequest();
    sd::DeleteNodes request;
    request.add_node_ids()->set_uuid(Id(parent));
    // The child is named explicitly as well, although deleting its parent removes it. This must
    // not turn the answer into an error, even if the child is already gone when its turn comes.
    request.add_node_ids()->set_uuid(Id(child));

    // An id listed twice is one node, found.
    request.add_node_ids()->set_uuid(Upper(Id(parent)));

    sd::DeleteNodes::Reply reply;
    ASSERT_TRUE(m_bench.Call(request, reply));
    // Only the root of the deleted tree is reported: the child isn't listed separately, and the
    // repeated parent appears once.
    EXPECT_EQ(Texts(reply.deleted_node_ids()), std::vector<std::string>{Id(parent)});
    EXPECT_TRUE(m_bench.GetScene().GetRoomSceneGraph()->IsEmpty());
    // The test still holds `child`, so the object is alive. The expired pointer therefore means
    // that the scene no longer finds the id, not that the node was destroyed.
    EXPECT_TRUE(m_bench.GetScene().GetNode(child->GetID()).expired());
    // One announcement with one id in it, even though the request had three entries.
    EXPECT_EQ(m_sender->DeletedNodes(), std::vector<std::vector<std::string>>{{Id(parent)}});
    EXPECT_TRUE(m_bench.Server().ConsumeRefreshRequest());
}

TEST_F(NodeCommandsTest, DeleteNodesReportsWhatItCouldNotFind) {
    auto node = AddMesh("node");
    // The scene now has one node in each of three places: the room graph, the splash graph and the
    // gizmos. Deletion treats them differently.
    auto splash = std::make_shared<MeshNode>(&m_bench.GetScene(), "splash", Uuid());
    ASSERT_TRUE(m_bench.GetScene().GetSplashSceneGraph()->AddTopLevelNode(splash));
    auto gizmo = std::make_shared<GizmoNode>(&m_bench.GetScene(), "gizmo", Uuid());
    ASSERT_TRUE(m_bench.GetScene().AddGizmo(gizmo));

    sd::DeleteNodes request;
    // The bad id comes first, so the test also shows that it doesn't stop the deletions after it.
    request.add_node_ids()->set_uuid("not an id");
    request.add_node_ids()->set_uuid(Id(node));
    request.add_node_ids()->set_uuid(Id(splash));
    request.add_node_ids()->set_uuid(Id(gizmo));
    sd::DeleteNodes::Error error;
    // The answer is an error because of the one unparsable id, but the deletions have taken place
    // and are listed in it.
    ASSERT_TRUE(m_bench.Call(request, error));
    // The splash model is found but stays.
    EXPECT_EQ(Texts(error.deleted_node_ids()), (std::vector<std::string>{Id(node), Id(gizmo)}));
    // The splash node is in neither list, so a client learns from its absence that it was not
    // deleted.
    EXPECT_EQ(Texts(error.invalid_node_ids()), std::vector<std::string>{"not an id"});
    EXPECT_FALSE(m_bench.GetScene().GetNode(splash->GetID()).expired());
    EXPECT_TRUE(m_bench.GetScene().GetNode(gizmo->GetID()).expired());
}

// ---- Parenting -------------------------------------------------------------

TEST_F(NodeCommandsTest, ParentNodesMovesUnderAParentKeepingTheWorldPoseWhenAsked) {
    auto parent = AddMesh("parent");
    parent->SetLocalPosition({10.0f, 0.0f, 0.0f});
    auto kept = AddMesh("kept");
    kept->SetLocalPosition({1.0f, 0.0f, 0.0f});

    sd::ParentNodes request;
    request.add_node_ids()->set_uuid(Upper(Id(kept)));
    request.mutable_parent_id()->set_uuid(Id(parent));
    // Asks for the local position to be recomputed under the new parent: 1 - 10 = -9 in x, while
    // the world x stays 1.
    request.set_keep_world_transform(true);
    sd::ParentNodes::Reply reply;
    ASSERT_TRUE(m_bench.Call(request, reply));
    ASSERT_EQ(reply.nodes_size(), 1);
    EXPECT_EQ(reply.nodes(0).parent_id().uuid(), Id(parent));
    EXPECT_TRUE(Near(Vec(reply.nodes(0).position()), {-9.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(Near(kept->GetWorldPosition(), {1.0f, 0.0f, 0.0f}));

    // Back to the top level: the world pose stays.
    sd::ParentNodes toTop;
    // Neither a parent nor the keep flag is set. A missing parent means the top level, where the
    // world pose is kept without asking.
    toTop.add_node_ids()->set_uuid(Id(kept));
    ASSERT_TRUE(m_bench.Call(toTop, reply));
    EXPECT_EQ(reply.nodes(0).parent_id().uuid(), kNilText);
    // At the top level local and world are the same, so x is 1 again. Had the local -9 been
    // carried over, the node would have jumped.
    EXPECT_TRUE(Near(kept->GetLocalPosition(), {1.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(kept->IsTopLevel());
}

TEST_F(NodeCommandsTest, ParentNodesRefusalsBeforeAnyMoveMoveNothing) {
    auto parent = AddMesh("parent");
    auto child = AddMesh("child");
    auto gizmo = std::make_shared<GizmoNode>(&m_bench.GetScene(), "gizmo", Uuid());
    ASSERT_TRUE(m_bench.GetScene().AddGizmo(gizmo));
    // Must outlive the cases below, since one of them keeps the pointer from `unknown.c_str()`.
    const std::string unknown = Uuid::Generate().ToString();

    struct Case {
        std::vector<std::string> children;
        const char* parent;  // null: no parent_id
        std::string message;
        std::vector<std::string> failed;
    };
    // The cases follow the order of the checks. With bad children and a bad parent together, the
    // children are reported first, both of them, and the parent isn't mentioned. The gizmo exists
    // in the scene but not in the room graph, so it counts as not found, and its id comes back in
    // the usual letter case.
    const Case cases[] = {
        {{}, nullptr, "Invalid number of node ids - 0", {}},
        {{"bad one", Id(child), "bad two"}, "also bad", "Invalid node id", {"bad one", "bad two"}},
        {{Id(child)}, "also bad", "Invalid parent node id", {"also bad"}},
        {{Id(child)}, unknown.c_str(), "Parent node id not found in room scene graph", {unknown}},
        {{Id(child), Upper(Id(gizmo))}, nullptr, "Child node id not found in room scene graph", {Id(gizmo)}},
    };
    for (const Case& test : cases) {
        sd::ParentNodes request;
        for (const std::string& id : test.children) {
            request.add_node_ids()->set_uuid(id);
        }
        // Leaves the field unset for null, which asks for a move to the top level and isn't the
        // same as sending an invalid parent id.
        if (test.parent != nullptr) {
            request.mutable_parent_id()->set_uuid(test.parent);
        }
        sd::ParentNodes::Error error;
        ASSERT_TRUE(m_bench.Call(request, error));
        EXPECT_EQ(error.error_message(), test.message);
        EXPECT_EQ(Texts(error.failed_node_ids()), test.failed) << test.message;
        EXPECT_EQ(error.nodes_size(), 0);
    }
    // In two of the cases a valid `child` accompanies the ids that are refused, ahead of the gizmo
    // in the last one. It would have moved if the nodes were checked one at a time while being
    // moved.
    EXPECT_TRUE(child->IsTopLevel());
    EXPECT_TRUE(parent->IsTopLevel());
}

TEST_F(NodeCommandsTest, ParentNodesMovesTheOthersPastARefusedChild) {
    auto parent = AddMesh("parent");
    auto first = AddMesh("first");
    auto second = AddMesh("second");

    // The parent cannot become its own child.
    sd::ParentNodes request;
    request.add_node_ids()->set_uuid(Id(first));
    // Put between two valid children, so that `second` can be moved only if the work goes on after
    // the failure.
    request.add_node_ids()->set_uuid(Id(parent));
    request.add_node_ids()->set_uuid(Id(second));
    request.mutable_parent_id()->set_uuid(Id(parent));
    sd::ParentNodes::Error error;
    ASSERT_TRUE(m_bench.Call(request, error));
    EXPECT_EQ(error.error_message(), "Failed to add child node to parent");
    EXPECT_EQ(Texts(error.failed_node_ids()), std::vector<std::string>{Id(parent)});
    // The moved nodes are reported in the error, in request order. Unlike the refusals found
    // before a move, this kind of error leaves a partly changed scene.
    EXPECT_EQ(Ids(error.nodes()), (std::vector<std::string>{Id(first), Id(second)}));
    EXPECT_EQ(first->GetParent().lock(), parent);
    EXPECT_EQ(second->GetParent().lock(), parent);

    // Already at the top level.
    sd::ParentNodes toTop;
    // The first mention moves the node to the top level; the second then finds it there and fails.
    // Repeated ids are worked through one by one here, so the same id ends up in both lists.
    // `GetNodes` and `DeleteNodes` count a repeat as one node.
    toTop.add_node_ids()->set_uuid(Id(first));
    toTop.add_node_ids()->set_uuid(Id(first));
    ASSERT_TRUE(m_bench.Call(toTop, error));
    EXPECT_EQ(error.error_message(), "Failed to add child as top level root node in room scene graph");
    EXPECT_EQ(Texts(error.failed_node_ids()), std::vector<std::string>{Id(first)});
    EXPECT_EQ(Ids(error.nodes()), std::vector<std::string>{Id(first)});
    EXPECT_TRUE(first->IsTopLevel());
}

// ---- Primitives ------------------------------------------------------------

TEST_F(NodeCommandsTest, CubesShareTheirMeshAndMaterial) {
    sd::CreatePrimitive request;
    request.set_type(sd::PrimitiveType_Cube);
    sd::CreatePrimitive::Reply first;
    ASSERT_TRUE(m_bench.Call(request, first));
    // The first request has no name and gets the default "New Cube". This one sets the field, and
    // the node must bear exactly what was sent.
    request.set_name("");
    sd::CreatePrimitive::Reply second;
    ASSERT_TRUE(m_bench.Call(request, second));
    ASSERT_NE(first.node_id().uuid(), second.node_id().uuid());

    Uuid firstId;
    Uuid secondId;
    ASSERT_TRUE(Uuid::FromString(first.node_id().uuid(), firstId));
    ASSERT_TRUE(Uuid::FromString(second.node_id().uuid(), secondId));
    // The cast gives null both when the id isn't in the room graph and when the node is of another
    // class, so the assertion below covers the two together.
    auto one = std::dynamic_pointer_cast<MeshNode>(m_bench.GetScene().GetRoomSceneGraph()->GetNode(firstId).lock());
    auto two = std::dynamic_pointer_cast<MeshNode>(m_bench.GetScene().GetRoomSceneGraph()->GetNode(secondId).lock());
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(one->IsTopLevel());
    EXPECT_EQ(one->GetName(), "New Cube");
    EXPECT_EQ(two->GetName(), "");
    // The object is a `MeshNode`, but its node type is `Primitive`. That is why the mesh query at
    // the end of the test finds nothing.
    EXPECT_EQ(one->GetNodeType(), NodeType::Primitive);
    ASSERT_TRUE(one->GetMesh());
    // Compares pointers, so the cubes must hold the very same mesh and not two equal ones. The
    // comparison of the material lists works the same way.
    EXPECT_EQ(one->GetMesh(), two->GetMesh());
    EXPECT_EQ(one->GetMesh()->GetName(), "Primitive Cube");
    ASSERT_EQ(one->GetMaterials().size(), 1u);
    EXPECT_EQ(one->GetMaterials(), two->GetMaterials());
    EXPECT_EQ(one->GetMaterials().front()->GetName(), "Primitive Cube Material");

    // Primitives are not mesh nodes to a type query.
    sd::GetNodesOfType meshes;
    meshes.set_type(sd::NodeType_Mesh);
    sd::GetNodesOfType::Reply none;
    ASSERT_TRUE(m_bench.Call(meshes, none));
    EXPECT_EQ(none.nodes_size(), 0);
}

TEST_F(NodeCommandsTest, RoomsAndLightsAreMadeAtTheTopOfTheRoom) {
    sd::CreatePrimitive request;
    request.set_type(sd::PrimitiveType_Light);
    sd::CreatePrimitive::Reply light;
    ASSERT_TRUE(m_bench.Call(request, light));
    // The same request with just the kind changed. Light first and room second is the order in
    // which the query below must list them.
    request.set_type(sd::PrimitiveType_Room);
    sd::CreatePrimitive::Reply room;
    ASSERT_TRUE(m_bench.Call(request, room));

    sd::GetNodes all;
    sd::GetNodes::Reply nodes;
    ASSERT_TRUE(m_bench.Call(all, nodes));
    // Two and not three: the gizmo that comes with the light isn't part of the room trees.
    ASSERT_EQ(nodes.nodes_size(), 2);
    EXPECT_EQ(nodes.nodes(0).id().uuid(), light.node_id().uuid());
    EXPECT_EQ(nodes.nodes(0).type(), sd::NodeType_Light);
    EXPECT_EQ(nodes.nodes(0).name(), "New Light");
    EXPECT_EQ(nodes.nodes(1).id().uuid(), room.node_id().uuid());
    EXPECT_EQ(nodes.nodes(1).type(), sd::NodeType_Room);
    EXPECT_EQ(nodes.nodes(1).name(), "New Room");

    // The light's gizmo joined the gizmos.
    sd::GetNodesOfType gizmos;
    gizmos.set_type(sd::NodeType_LightGizmo);
    sd::GetNodesOfType::Reply lightGizmos;
    ASSERT_TRUE(m_bench.Call(gizmos, lightGizmos));
    EXPECT_EQ(lightGizmos.nodes_size(), 1);

    // A new room takes children.
    auto node = AddMesh("node");
    sd::ParentNodes parent;
    parent.add_node_ids()->set_uuid(Id(node));
    *parent.mutable_parent_id() = room.node_id();
    sd::ParentNodes::Reply parented;
    ASSERT_TRUE(m_bench.Call(parent, parented));
    EXPECT_EQ(parented.nodes(0).parent_id().uuid(), room.node_id().uuid());
}

// A kind the protocol does not know is not taken as an empty room.
TEST_F(NodeCommandsTest, AnUnknownPrimitiveKindIsRefused) {
    // Sends raw bytes under the command's name instead of a typed message, which puts the
    // handler's own decoding to the test. The length is passed explicitly, so the string is taken
    // by count and not up to a terminator.
    std::vector<test::RecordedMessage> answers = m_bench.Dispatch("qv.sd.CreatePrimitive", std::string("\x08\x07", 2));
    ASSERT_EQ(answers.size(), 1u);
    sd::CreatePrimitive::Error error;
    // Protobuf bytes don't carry their type, and parsing them as the wrong message can succeed.
    // The recorded type name is therefore checked before the payload is parsed.
    ASSERT_EQ(answers.front().GetTypeName(), error.GetTypeName());
    ASSERT_TRUE(error.ParseFromString(answers.front().GetPayload()));
    EXPECT_EQ(error.error_message(), "failed to decode message: command type: qv.sd.CreatePrimitive");
    // The refusal must come before a node is made, so the room graph is still empty.
    EXPECT_TRUE(m_bench.GetScene().GetRoomSceneGraph()->IsEmpty());
}

}  // namespace
}  // namespace qv
