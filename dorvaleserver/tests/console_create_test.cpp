// The console's creation commands and the image-target handles behind them.
#include "consoletestsupport.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmos/lightgizmo.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/material.h>

namespace qv::test {
namespace {

// Runs a creation line through the console and takes the room graph's top-level nodes that were
// not there before as its result. The log recorder shows what the command reported. Because a new
// node gets its own ID, the expected success text is built from the node and not written out.
class ConsoleCreateTest : public ConsoleTest {
protected:
    // Turns the graph's weak entries into owning pointers, so the nodes stay alive while a test
    // looks at them. An entry whose node is gone does not lock and is skipped, so the result holds
    // no null but may be shorter than the graph's own list.
    std::vector<std::shared_ptr<NodeBase>> TopLevelNodes(const std::shared_ptr<SceneGraph>& graph) {
        std::vector<std::shared_ptr<NodeBase>> nodes;
        const auto roots = graph->GetTopLevelNodes();
        for (const std::weak_ptr<NodeBase>& entry : *roots) {
            if (std::shared_ptr<NodeBase> node = entry.lock()) {
                nodes.push_back(node);
            }
        }
        return nodes;
    }
    std::vector<std::shared_ptr<NodeBase>> RoomNodes() { return TopLevelNodes(GetScene().GetRoomSceneGraph()); }

    // The top-level room nodes made by line (run once), in order.
    std::vector<std::shared_ptr<NodeBase>> NewRoomNodes(const std::string& line) {
        // New nodes are expected at the end of the list, so the old size is the index of the first
        // new one: with 2 nodes before and 3 after, the result is the node at index 2.
        const size_t before = RoomNodes().size();
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
        // compile in a function that returns a vector.
        EXPECT_TRUE(Run(line));
        std::vector<std::shared_ptr<NodeBase>> nodes = RoomNodes();
        // The clamp keeps the start inside the list. If 3 nodes were there before and 2 are left,
        // the start becomes the end and the result is empty; unclamped, the iterator would point
        // past the end.
        return {nodes.begin() + static_cast<std::ptrdiff_t>(std::min(before, nodes.size())), nodes.end()};
    }

    // Gives, for a cube called Box, "New cube Box created with ID of " and the ID. The kind is the
    // wording of the message, which can differ from the command word, as "ico sphere" does.
    std::string CreatedText(const char* kind, const std::shared_ptr<NodeBase>& node) {
        return std::string("New ") + kind + " " + node->GetName() + " created with ID of " + node->GetID().ToString();
    }
};

TEST_F(ConsoleCreateTest, CubeWithoutNameGetsTheDefaultNameAndTheSharedMesh) {
    std::vector<std::shared_ptr<NodeBase>> made = NewRoomNodes("create-cube");
    ASSERT_EQ(made.size(), 1u);
    // The cast gives null for a node of another class, and the assertion below ends the test
    // before the pointer is used.
    auto cube = std::dynamic_pointer_cast<MeshNode>(made[0]);
    ASSERT_TRUE(cube);
    EXPECT_EQ(cube->GetName(), "New Cube");
    EXPECT_EQ(cube->GetNodeType(), NodeType::Primitive);
    ASSERT_TRUE(cube->GetMesh());
    EXPECT_EQ(cube->GetMesh()->GetName(), "Primitive Cube");
    EXPECT_EQ(cube->GetMaterials().size(), 1u);
    EXPECT_EQ(cube->GetShaders().size(), 1u);
    EXPECT_EQ(cube->GetWorldPosition(), glm::vec3(0.0f));
    // Without graphics the shader manager also warns that it has no shaders.
    EXPECT_EQ(m_log->Count("No node name provided"), 1u);
    // The shorter text above allows one such warning in all; this one pins down the default name
    // it announces.
    EXPECT_EQ(m_log->Count("No node name provided New Cube will be used"), 1u);
    EXPECT_EQ(m_log->Count(CreatedText("cube", cube)), 1u);
}

TEST_F(ConsoleCreateTest, CubesShareOneMeshAndOneMaterial) {
    std::vector<std::shared_ptr<NodeBase>> first = NewRoomNodes("create-cube A");
    std::vector<std::shared_ptr<NodeBase>> second = NewRoomNodes("create-cube B");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    auto a = std::dynamic_pointer_cast<MeshNode>(first[0]);
    auto b = std::dynamic_pointer_cast<MeshNode>(second[0]);
    ASSERT_TRUE(a && b);
    // Different IDs come first, so that the equal meshes and materials below cannot be the result
    // of comparing one node with itself.
    EXPECT_NE(a->GetID(), b->GetID());
    EXPECT_EQ(a->GetMesh(), b->GetMesh());
    EXPECT_EQ(a->GetMaterials(), b->GetMaterials());
}

// The first token after the command word is the name and later tokens are dropped without a
// complaint. Quotes make a name with a space one token.
TEST_F(ConsoleCreateTest, NameIsOneTokenAndTheRestIsIgnored) {
    std::vector<std::shared_ptr<NodeBase>> made = NewRoomNodes("add-cube Box extra");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->GetName(), "Box");
    // A given name must also keep the default-name warning away.
    EXPECT_FALSE(m_log->Contains("No node name provided"));

    made = NewRoomNodes("create-quad \"Two Words\"");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->GetName(), "Two Words");
}

TEST_F(ConsoleCreateTest, EveryPrimitiveKind) {
    struct Case {
        const char* line;
        const char* defaultName;
        const char* kind;  // in the success message
        const char* meshName;
    };
    // No line here gives a name, so each row goes through the default-name path. The create and
    // add words of one kind expect the same name, message and mesh.
    const Case cases[] = {
        {"create-quad", "New Quad", "quad", "Primitive Quad"},
        {"add-quad", "New Quad", "quad", "Primitive Quad"},
        {"add-cube", "New Cube", "cube", "Primitive Cube"},
        {"create-cone", "New Cone", "cone", "Primitive Cone"},
        {"add-cone", "New Cone", "cone", "Primitive Cone"},
        {"create-icosphere", "New IcoSphere", "ico sphere", "Primitive IcoSphere"},
        {"add-icosphere", "New IcoSphere", "ico sphere", "Primitive IcoSphere"},
        {"create-arrow", "New Arrow", "arrow", "Primitive Arrow"},
        {"add-arrow", "New Arrow", "arrow", "Primitive Arrow"},
    };
    for (const Case& c : cases) {
        // Adds the command line to a failure message; the expectations below would otherwise not
        // tell which row failed.
        SCOPED_TRACE(c.line);
        // The counts of one below hold for a single row only: create-quad and add-quad both
        // announce "New Quad", so without clearing the second row would count two.
        m_log->Clear();
        std::vector<std::shared_ptr<NodeBase>> made = NewRoomNodes(c.line);
        ASSERT_EQ(made.size(), 1u);
        auto node = std::dynamic_pointer_cast<MeshNode>(made[0]);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->GetName(), c.defaultName);
        EXPECT_EQ(node->GetNodeType(), NodeType::Primitive);
        ASSERT_TRUE(node->GetMesh());
        EXPECT_EQ(node->GetMesh()->GetName(), c.meshName);
        EXPECT_EQ(m_log->Count(std::string("No node name provided ") + c.defaultName + " will be used"), 1u);
        EXPECT_EQ(m_log->Count(CreatedText(c.kind, node)), 1u);
        // Only errors are ruled out. Warnings are expected here, for the missing name and for the
        // missing shaders.
        EXPECT_TRUE(m_log->Texts(kLogError).empty());
    }
}

// The light goes into the room graph and its gizmo into the gizmo graph, so the test looks at both
// and ties them together through the gizmo's link to its light.
TEST_F(ConsoleCreateTest, LightWithoutNameGetsItsGizmo) {
    std::vector<std::shared_ptr<NodeBase>> made = NewRoomNodes("create-light");
    ASSERT_EQ(made.size(), 1u);
    auto light = std::dynamic_pointer_cast<LightNode>(made[0]);
    ASSERT_TRUE(light);
    EXPECT_EQ(light->GetName(), "New Light");
    // This server has no shaders (no GL): the light's gizmo says it has none.
    EXPECT_EQ(m_log->Texts(kLogWarning),
              (std::vector<std::string>{"No node name provided New Light will be used",
                                        "Failed to find shader with name UnlitColor",
                                        "Failed to retrieve shader for light"}));
    EXPECT_EQ(m_log->Count(CreatedText("light", light)), 1u);
    size_t gizmos = 0;
    for (const std::shared_ptr<NodeBase>& node : TopLevelNodes(GetScene().GetGizmoSceneGraph())) {
        // The link is read only if the cast succeeded, and locking it gives the light to compare
        // with. Gizmos of other lights are passed over, and counting catches a second gizmo as
        // well as a missing one.
        if (auto gizmo = std::dynamic_pointer_cast<LightGizmo>(node); gizmo && gizmo->GetLight().lock() == light) {
            ++gizmos;
        }
    }
    EXPECT_EQ(gizmos, 1u);
}

// The three words must act alike. The passes add up to three rooms named Kitchen, so a name
// already in use is accepted, and the helper hands back only the newest room.
TEST_F(ConsoleCreateTest, NamedRoomIsAnEmptyTopLevelRoomNode) {
    for (const char* line : {"create-room Kitchen", "create-empty-room Kitchen", "add-empty-room Kitchen"}) {
        SCOPED_TRACE(line);
        m_log->Clear();
        std::vector<std::shared_ptr<NodeBase>> made = NewRoomNodes(line);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0]->GetName(), "Kitchen");
        EXPECT_EQ(made[0]->GetNodeType(), NodeType::RoomNode);
        EXPECT_TRUE(made[0]->IsTopLevel());
        EXPECT_TRUE(made[0]->GetChildren()->empty());
        // With a name given, a room causes no warning at all, unlike the light above, which still
        // warns about its shader.
        EXPECT_TRUE(m_log->Texts(kLogWarning).empty());
        EXPECT_EQ(m_log->Count(CreatedText("room", made[0])), 1u);
    }
    m_log->Clear();
    std::vector<std::shared_ptr<NodeBase>> made = NewRoomNodes("create-room");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->GetName(), "New Room");
    EXPECT_EQ(m_log->Texts(kLogWarning), std::vector<std::string>{"No node name provided New Room will be used"});
}

// Two different failures: an argument that is missing or not a whole number gives "Handle
// required", while a readable handle without a target gives an error with its number. "1.5" is
// refused as a whole and not read as 1.
TEST_F(ConsoleCreateTest, RemovingAnImageTargetNeedsAHandleThatHasATarget) {
    for (const char* line : {"remove-image-target", "delete-image-target", "remove-image-target one",
                             "remove-image-target 1.5"}) {
        SCOPED_TRACE(line);
        m_log->Clear();
        // Run tells whether the word was taken as a command, not whether the command worked, so it
        // is true for these failures too.
        EXPECT_TRUE(Run(line));
        EXPECT_EQ(m_log->Texts(kLogError), std::vector<std::string>{"Handle required"});
    }
    m_log->Clear();
    EXPECT_TRUE(Run("remove-image-target 7"));
    EXPECT_EQ(m_log->Texts(kLogError), std::vector<std::string>{"Error removing target 7"});
}

// The messages marked "not forced" are left out below the error verbosity;
// the forced ones are not.
TEST_F(ConsoleCreateTest, ImageTargetFailuresAreOrdinaryErrors) {
    // Two errors are expected for one failure: the provider names the device it could not get,
    // then the command reports that no target was added. The failed attempt must leave no handle
    // behind.
    EXPECT_TRUE(Run("create-image-target"));
    EXPECT_EQ(m_log->Count("Failed to get Image Tracking Sparse Device"), 1u);
    EXPECT_EQ(m_log->Count("Failed to add image target."), 1u);
    ASSERT_TRUE(m_server->GetImageTrackingFeatureProvider());
    EXPECT_TRUE(m_server->GetImageTrackingFeatureProvider()->GetImageTargetHandles().empty());

    // From here on ordinary errors are dropped, so only forced messages reach the recorder.
    Logger::Get().SetVerbosity(0);
    m_log->Clear();
    EXPECT_TRUE(Run("add-image-target extra"));
    EXPECT_TRUE(Run("remove-image-target 3"));
    EXPECT_TRUE(Run("remove-image-target"));
    // The commands' own messages: a device's thread may still log one that
    // passed the verbosity before it was lowered.
    std::vector<std::string> logged;
    // The commands run on the calling thread, so filtering by its ID keeps their messages and
    // leaves out those of the device threads.
    for (const LogRecorder::Entry& entry : m_log->EntriesFrom(std::this_thread::get_id())) {
        logged.push_back(entry.text);
    }
    // The add and the removal of handle 3 both fail, but only their "Command" lines remain, as
    // their errors are not forced. The last removal keeps "Handle required", which is.
    EXPECT_EQ(logged, (std::vector<std::string>{"Command add-image-target", "Command remove-image-target",
                                                 "Command remove-image-target", "Handle required"}));
}

// ---- The provider's handles --------------------------------------------------------

TEST_F(ConsoleCreateTest, ProviderReleasesTheHandleOfATargetItCannotBuild) {
    DorvaleImageTrackingFeatureProvider provider(m_server.get());
    // Starts at a value the call would not pick, so the 0 below proves that the provider wrote the
    // handle although it failed. A caller must therefore go by the return value and not by the
    // handle.
    uint64_t handle = 99;
    EXPECT_FALSE(provider.AddImageTarget(handle));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(m_log->Texts(kLogError), std::vector<std::string>{"Failed to get Image Tracking Sparse Device"});
    EXPECT_FALSE(provider.IsImageTargetAllocated(0));
    // The lowest free handle again.
    handle = 99;
    // Had the first failure kept handle 0, this call would write 1.
    EXPECT_FALSE(provider.AddImageTarget(handle));
    EXPECT_EQ(handle, 0u);

    m_log->Clear();
    // A handle chosen by the caller takes the same path: the build fails, one error is logged and
    // handle 5 is free again.
    EXPECT_FALSE(provider.AddImageTargetWithHandle(5));
    EXPECT_FALSE(provider.IsImageTargetAllocated(5));
    EXPECT_EQ(m_log->Texts(kLogError), std::vector<std::string>{"Failed to get Image Tracking Sparse Device"});
    EXPECT_TRUE(provider.GetImageTargetHandles().empty());
}

TEST_F(ConsoleCreateTest, ProviderRefusesQuietlyWhatItCannotTake) {
    DorvaleImageTrackingFeatureProvider provider(m_server.get());
    // 1024 is refused before any build is tried, or the device error seen for handle 5 would be
    // logged. The second value has only zeros in its low 32 bits, so cutting it to 32 bits would
    // turn it into handle 0.
    for (uint64_t handle : {uint64_t{1024}, uint64_t{1} << 40}) {
        EXPECT_FALSE(provider.AddImageTargetWithHandle(handle));
    }
    // Removing a handle without a target returns false and logs nothing; the console command adds
    // its own error for that case.
    EXPECT_FALSE(provider.RemoveImageTarget(0));
    EXPECT_FALSE(provider.RemoveImageTarget(1023));
    // The server device's and the console's threads may log meanwhile.
    EXPECT_TRUE(m_log->EntriesFrom(std::this_thread::get_id()).empty());
}

// With a null server the build stops one step earlier than in the fixture's tests, at the server
// device, hence the different error. The handle is still written as 0 and released.
TEST(ImageTrackingFeatureProvider, WithoutServerDeviceBuildingFails) {
    LogRecorder log(kLogTrace);
    DorvaleImageTrackingFeatureProvider provider(nullptr);
    uint64_t handle = 99;
    EXPECT_FALSE(provider.AddImageTarget(handle));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(log.Texts(kLogError), std::vector<std::string>{"Failed to get Dorvale Server Sparse Device"});
    EXPECT_TRUE(provider.GetImageTargetHandles().empty());
}

TEST(ImageTrackingFeatureProvider, FrustumTestRateFollowsTheSetting) {
    constexpr const char* kKey = "ImageTargetFrustumTestRateMs";
    cfg::ConfigurationState state;
    state.SetInt(kKey, 250);
    DorvaleImageTrackingFeatureProvider provider(nullptr);
    // The setting is already 250 when the provider is bound, so binding has to read the present
    // value and not only wait for the next change.
    provider.SetConfigurationState(&state);
    EXPECT_EQ(provider.GetConfigurationState(), &state);
    EXPECT_EQ(provider.GetFrustumTestRateMs(), 250);

    state.SetInt(kKey, 500);
    EXPECT_EQ(provider.GetFrustumTestRateMs(), 500);
    // Not an integer, or past the 32-bit range.
    state.SetString(kKey, "fast");
    // A value that is not an integer gives 0; the earlier 500 is not kept.
    EXPECT_EQ(provider.GetFrustumTestRateMs(), 0);
    state.SetInt64(kKey, int64_t{1} << 40);
    // The value is clamped to 2147483647. Cutting it to its low 32 bits would give 0, which looks
    // the same as the case of a non-integer.
    EXPECT_EQ(provider.GetFrustumTestRateMs(), std::numeric_limits<int32_t>::max());

    // The other direction: while a state is bound, setting the rate on the provider also writes
    // the setting.
    provider.SetFrustumTestRateMs(40);
    EXPECT_EQ(state.GetValueOrDefault(kKey).int_value(), 40);
    EXPECT_EQ(provider.GetFrustumTestRateMs(), 40);

    // Unbinding keeps the last rate, here 40, and ends the link: the 900 set afterwards does not
    // reach the provider.
    provider.ClearConfigurationState();
    EXPECT_EQ(provider.GetConfigurationState(), nullptr);
    state.SetInt(kKey, 900);
    EXPECT_EQ(provider.GetFrustumTestRateMs(), 40);
}

// Each server's provider keeps its own rate, bound to its own settings; the
// listeners of a provider that is gone do nothing.
TEST(ImageTrackingFeatureProvider, EachProviderHasItsOwnFrustumTestRate) {
    constexpr const char* kKey = "ImageTargetFrustumTestRateMs";
    cfg::ConfigurationState firstState;
    cfg::ConfigurationState secondState;
    firstState.SetInt(kKey, 100);
    secondState.SetInt(kKey, 300);
    // The providers are declared after the states they are bound to. Locals are destroyed in
    // reverse order, so each state outlives its provider.
    DorvaleImageTrackingFeatureProvider first(nullptr);
    DorvaleImageTrackingFeatureProvider second(nullptr);
    first.SetConfigurationState(&firstState);
    second.SetConfigurationState(&secondState);
    EXPECT_EQ(first.GetFrustumTestRateMs(), 100);
    EXPECT_EQ(second.GetFrustumTestRateMs(), 300);

    // One rate changes through its setting and the other through its provider, so a value shared
    // between the two would show in either direction.
    firstState.SetInt(kKey, 150);
    second.SetFrustumTestRateMs(350);
    EXPECT_EQ(first.GetFrustumTestRateMs(), 150);
    EXPECT_EQ(second.GetFrustumTestRateMs(), 350);
    EXPECT_EQ(firstState.GetValueOrDefault(kKey).int_value(), 150);
    EXPECT_EQ(secondState.GetValueOrDefault(kKey).int_value(), 350);

    {
        // This provider is destroyed while still bound, without a call to ClearConfigurationState,
        // so the next change to firstState comes after it is gone.
        DorvaleImageTrackingFeatureProvider gone(nullptr);
        gone.SetConfigurationState(&firstState);
    }
    firstState.SetInt(kKey, 175);
    // The provider still alive on the same state must go on receiving changes after the other one
    // has gone.
    EXPECT_EQ(first.GetFrustumTestRateMs(), 175);
    EXPECT_EQ(second.GetFrustumTestRateMs(), 350);
}

}  // namespace
}  // namespace qv::test
