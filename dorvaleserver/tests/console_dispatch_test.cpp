// The console dispatcher against a running server device: command words and
// aliases, the requests, the switches and the camera commands.
#include "consoletestsupport.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <dorvaleserver/console/consoleregistry.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <virtualdevicedatatypes/configurationstate.h>

namespace qv::test {
namespace {

// The words the server has always had (each registered command's words are
// walked from the registry).
const std::vector<std::string> kCommandWords = {
    "load-model", "load-session", "save-session", "load-room", "add-room", "clear-scene", "clean-resources",
    "key-bindings", "scene-aabb", "mesh-node-aabb", "gizmo-node-aabb", "mesh-aabb", "mesh-bv", "mesh-comp-aabb",
    "mesh-comp-bv", "scene-nodes", "gizmo-filter", "texturing", "lighting", "observed-geometry-grid",
    "observed-geometry-grid-empty-blocks", "observed-geometry-data", "observed-planar-features", "light-mesh",
    "render-light-mesh", "eye-gaze", "render-eye-gaze", "switch-camera", "switch-scene-view", "reset-camera-size",
    "reset-scene-view-camera", "view-frustum", "meshing-frustum", "set-scene-view-position", "set-scene-view-pos",
    "set-scene-view-rotation", "set-scene-view-rot", "set-node-shader", "set-node-property", "set-node-prop",
    "set-material-property", "set-mat-prop", "set-light-property", "set-light-prop", "set-global-ambient",
    "print-global-ambient", "print-scene", "print-node", "print-selected-nodes", "print-selected",
    "print-selection", "print-material", "print-mesh", "print-mesh-entry", "print-loading", "print-media",
    "print-scene-view-camera", "print-device-view-camera", "create-image-target", "add-image-target",
    "remove-image-target", "delete-image-target", "remove-selected-nodes", "delete-selected-nodes", "remove-node",
    "delete-node", "select-node", "clear-selection", "parent-node", "set-node-parent", "parent-selection",
    "set-controls-headpose-follow", "set-hands-headpose-follow", "create-room", "create-empty-room",
    "add-empty-room", "create-light", "add-light", "create-quad", "add-quad", "create-cube", "add-cube",
    "create-cone", "add-cone", "create-icosphere", "add-icosphere", "create-arrow", "add-arrow"};

// compare cuts the count to the length of text, so a text shorter than the prefix is unequal and
// gives false, with no separate length check. An empty prefix matches any text.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Adds two things to the console fixture: direct access to the server device's settings, so that a
// test can check what a command's request changed, and a comparable record of what a line printed
// and logged.
class ConsoleDispatchTest : public ConsoleTest {
protected:
    // Refers to the device's own settings, not a copy: a write here takes effect without a
    // request. The device must exist, and the reference is good only as long as it does.
    cfg::ConfigurationState& DeviceSettings() {
        return m_server->GetDorvaleServerSparseDevice()->GetConfigurationState();
    }

    // A boolean setting of the server device; false when missing or not a
    // bool.
    bool DeviceBool(const std::string& name) {
        cfg::ConfigurationSetting setting;
        // The order matters: the setting is looked at only after it was copied, and its type is
        // checked before its value. A switch whose setting is still missing therefore counts as
        // off, and its first flip is expected to turn it on.
        return DeviceSettings().CopySetting(name, setting) &&
               setting.value().value_case() == cfg::Variant::kBoolValue && setting.value().bool_value();
    }

    // What a line printed and logged down to info level (other threads log
    // verbose and trace records meanwhile), the "Command" record left out
    // and every id replaced by one text, so that two runs can be compared.
    std::string Effect(const std::string& line) {
        // Cleared first, so that records of an earlier line do not count as this line's effect.
        m_log->Clear();
        std::string effect = RunForOutput(line);
        for (const LogRecorder::Entry& entry : m_log->Entries()) {
            // The "Command" record repeats the word that was typed, so it would differ between a
            // word and its alias even if both do the same.
            if (entry.level <= kLogInfo && !StartsWith(entry.text, "Command ")) {
                effect += std::to_string(entry.level) + ":" + entry.text + "\n";
            }
        }
        return WithIdsReplaced(effect);
    }

    // text with every id (36 lower-case characters grouped 8-4-4-4-12) read
    // from the left replaced by "<id>". By hand rather than with std::regex,
    // whose inlined automaton GCC 12 warns about in sanitizer builds.
    static std::string WithIdsReplaced(const std::string& text) {
        // 32 hexadecimal digits and 4 dashes.
        constexpr size_t kIdLength = 36;
        // Reads 36 characters from start without checking the length, so the caller must make sure
        // that they are there.
        const auto isIdAt = [&text](size_t start) {
            for (size_t i = 0; i < kIdLength; ++i) {
                const char ch = text[start + i];
                // The groups of 8, 4, 4 and 4 put the dashes at 8, 8+1+4 = 13, 18 and 23; the last
                // 12 characters run from 24 to 35.
                const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
                if (dash ? ch != '-' : !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
                    return false;
                }
            }
            return true;
        };
        std::string result;
        size_t at = 0;
        while (at < text.size()) {
            // The length test must come first, as it guards the reads in isIdAt. The subtraction
            // cannot wrap, because at is below the size inside the loop.
            if (text.size() - at >= kIdLength && isIdAt(at)) {
                result += "<id>";
                // Goes on after the whole id, so matches cannot overlap. A text of 50 characters
                // with an id at index 10 becomes 10 + 4 + 4 = 18 characters.
                at += kIdLength;
            } else {
                result += text[at++];
            }
        }
        return result;
    }
};

// ---- Command words --------------------------------------------------------------------

TEST_F(ConsoleTest, RenderSwitchFlipsAndReports) {
    // The switch has to be off when the test starts: the first run turns it on and the second
    // turns it off again.
    EXPECT_TRUE(Run("scene-aabb"));
    EXPECT_TRUE(m_server->GetRenderFlags().GetSceneAABB());
    EXPECT_TRUE(m_log->Contains("scene-aabb enabled"));
    EXPECT_TRUE(Run("scene-aabb"));
    EXPECT_FALSE(m_server->GetRenderFlags().GetSceneAABB());
    EXPECT_TRUE(m_log->Contains("scene-aabb disabled"));
    // Words are matched with their case, so this is not a command and Run returns false.
    EXPECT_FALSE(Run("SCENE-AABB"));
}

// Both words flip one setting, so the second run undoes the first and reports "disabled". The
// error log is printed on failure, because the switch works through requests that can fail.
TEST_F(ConsoleTest, SettingSwitchGoesThroughTheServerDevice) {
    EXPECT_TRUE(Run("light-mesh"));
    EXPECT_TRUE(m_log->Contains("light mesh enabled")) << ::testing::PrintToString(m_log->Texts(kLogError));
    EXPECT_TRUE(Run("render-light-mesh"));
    EXPECT_TRUE(m_log->Contains("light mesh disabled"));
}

// Checks both directions: the fixed list catches a word that was dropped from the registry, and
// the walk over the registry covers words that are not in the list.
TEST_F(ConsoleDispatchTest, EveryDocumentedWordIsACommand) {
    const ConsoleRegistry& registry = ConsoleRegistry::Server();
    for (const std::string& word : kCommandWords) {
        EXPECT_NE(registry.Find(word), nullptr) << word;
    }
    // The loop must take a reference, as the address of the command is compared below and a copy
    // would have another one.
    for (const ConsoleCommand& command : registry.GetCommands()) {
        // A copy, so that adding the main word does not change the registered aliases.
        std::vector<std::string_view> words = command.aliases;
        words.push_back(command.word);
        for (std::string_view word : words) {
            // Comparing addresses also shows that no two commands claim the same word, since Find
            // can return only one of them.
            EXPECT_EQ(registry.Find(word), &command) << word;
            bool handled = false;
            // Each command runs here without arguments and after the effects of the ones before
            // it, so the test asks only whether the word was handled, not what it did.
            RunForOutput(std::string(word), &handled);
            EXPECT_TRUE(handled) << word;
        }
    }
}

TEST_F(ConsoleDispatchTest, OnlyExactWordsAreCommands) {
    // Covers a change of case, blank lines, a word cut short, a word with a letter too many and an
    // unknown word. Neither prefixes nor near matches are accepted.
    for (const std::string line :
         {"LOAD-ROOM", "Scene-Aabb", "   ", "\t", "scene-aab", "scene-aabbx", "nonsense-word"}) {
        EXPECT_FALSE(Run(line)) << "'" << line << "'";
    }
    // A blank line's command word is empty. An unknown word is not logged
    // as a command: the shell's error names it.
    m_log->Clear();
    // Calls the registry directly, past the shell, so that the result and the log are the
    // dispatcher's own.
    EXPECT_FALSE(ConsoleRegistry::Server().Dispatch(*m_server, m_server->GetConsoleRequestClient(), "   "));
    EXPECT_FALSE(ConsoleRegistry::Server().Dispatch(*m_server, m_server->GetConsoleRequestClient(), "scene-aab"));
    // Looks for the "Command " prefix rather than for an empty log, as unrelated info records
    // would not matter here.
    for (const std::string& info : m_log->Texts(kLogInfo)) {
        EXPECT_FALSE(StartsWith(info, "Command ")) << info;
    }
    // The shell takes its own words first.
    EXPECT_TRUE(Run("h"));
    EXPECT_TRUE(Run("help"));
}

// An empty line differs from a blank one: it counts as handled and prints a newline, while a line
// of spaces is refused in the test above.
TEST_F(ConsoleDispatchTest, AnEmptyLinePrintsAnEmptyLine) {
    bool handled = false;
    EXPECT_EQ(RunForOutput("", &handled), "\n");
    EXPECT_TRUE(handled);
}

// The output of every command here leaves the server as it found it (or adds
// a new node each time), so the alias must do exactly what its main word
// does.
TEST_F(ConsoleDispatchTest, AliasesActLikeTheirMainWord) {
    // The switches are left out on purpose of the comparison: run twice, a switch reports
    // "enabled" once and "disabled" once, so even a correct alias would differ. The creation lines
    // give the same name on both sides, and their new IDs are replaced before comparing.
    const std::vector<std::pair<std::string, std::string>> aliases = {
        {"set-scene-view-position", "set-scene-view-pos"},
        {"set-scene-view-rotation", "set-scene-view-rot"},
        {"set-node-property", "set-node-prop"},
        {"set-material-property", "set-mat-prop"},
        {"set-light-property", "set-light-prop"},
        {"print-selected-nodes", "print-selected"},
        {"print-selected-nodes", "print-selection"},
        {"remove-image-target", "delete-image-target"},
        {"remove-selected-nodes", "delete-selected-nodes"},
        {"remove-node", "delete-node"},
        {"parent-node", "set-node-parent"},
        {"create-room Attic", "create-empty-room Attic"},
        {"create-room Attic", "add-empty-room Attic"},
        {"create-light Lamp", "add-light Lamp"},
        {"create-quad Q", "add-quad Q"},
        {"create-cube C", "add-cube C"},
        {"create-cone C", "add-cone C"},
        {"create-icosphere I", "add-icosphere I"},
        {"create-arrow A", "add-arrow A"},
    };
    for (const auto& [word, alias] : aliases) {
        // C++ does not fix which of the two calls runs first, so a pair belongs in this list only
        // if the order makes no difference.
        EXPECT_EQ(Effect(word), Effect(alias)) << word << " / " << alias;
    }
}

// ---- Requests to the server device ---------------------------------------------------------

struct PathRequest {
    // The command word, to which the tests add the path.
    std::string word;
    // The start of the line that is logged before sending; a space and the path follow it.
    std::string logged;
    // The error for a line without a path.
    std::string missing;
    // Logged when the request could not be exchanged at all, as opposed to a request that was
    // answered with an error.
    std::string exchangeFailed;
    // The request's Error as the console says it.
    std::string errorReply;
    // For a load: the loader's line, which says why the path "a" is refused;
    // the console's error lines are that one alone.
    std::string loadError;
};

// Only save-session has an empty loadError, which makes the path test look for its errorReply
// instead. The other rows expect the loader's line as their only error.
const std::vector<PathRequest> kPathRequests = {
    {"load-model", "Mesh Path", "Model path required", "Failed to send load model command to DorvaleServerSparseDevice",
     "Error on load model command failed to create new mesh node", "Failed to load model, no model file at a"},
    {"load-session", "Session Path", "Session path required",
     "Failed to send load session command to DorvaleServerSparseDevice",
     "Error on load session command failed to load session data",
     "Failed to get session manifest root, invalid session manifest extension in a"},
    {"save-session", "Session Path", "Session path required",
     "Failed to send save session command to DorvaleServerSparseDevice",
     "Error on save session command failed to save session data", ""},
    {"load-room", "Room Path", "Room path required", "Failed to send load room command to DorvaleServerSparseDevice",
     "Error on load room command failed to load room data", "Failed to load room, invalid room file extension a"},
    {"add-room", "Room Path", "Room path required", "Failed to send add room command to DorvaleServerSparseDevice",
     "Error on add room command failed to load room data", "Failed to load room, invalid room file extension a"},
};

// The path is checked before anything else happens: the missing path is the only error, and the
// line that comes before sending does not appear.
TEST_F(ConsoleDispatchTest, ARequestWithoutAPathSendsNothing) {
    for (const PathRequest& request : kPathRequests) {
        m_log->Clear();
        EXPECT_TRUE(Run(request.word)) << request.word;
        EXPECT_EQ(m_log->Texts(kLogError), std::vector<std::string>{request.missing}) << request.word;
        EXPECT_FALSE(m_log->Contains(request.logged)) << request.word;
    }
}

// The path "a" names no file: the loads are refused at once, and no session
// is written to a name without a session extension. Either is an answer, not
// a failure to send. A load's refusal is said once, by the loader: the
// console does not repeat it.
TEST_F(ConsoleDispatchTest, ARequestSendsThePathToken) {
    for (const PathRequest& request : kPathRequests) {
        m_log->Clear();
        // Only the first token is the path, so "a" is sent and "b" is dropped.
        EXPECT_TRUE(Run(request.word + " a b")) << request.word;
        EXPECT_EQ(m_log->Count(request.logged + " a"), 1u) << request.word;
        // Needed besides the count above, because "Mesh Path a" is also found within "Mesh Path a
        // b".
        EXPECT_FALSE(m_log->Contains(request.logged + " a b")) << request.word;
        // The device did answer, if only with a refusal, so the message about a failed exchange
        // must be missing.
        EXPECT_EQ(m_log->Count(request.exchangeFailed), 0u) << ::testing::PrintToString(m_log->Texts(kLogError));
        if (request.loadError.empty()) {
            EXPECT_TRUE(m_log->Contains(request.errorReply)) << ::testing::PrintToString(m_log->Texts(kLogError));
        } else {
            // Comparing the whole list shows that the console did not add its own errorReply to
            // the loader's line.
            EXPECT_EQ(m_log->Texts(kLogError), std::vector<std::string>{request.loadError}) << request.word;
        }

        m_log->Clear();
        // The quotes keep the space inside the token, so the path is now "a b" and the unquoted
        // "c" is dropped.
        EXPECT_TRUE(Run(request.word + " \"a b\" c")) << request.word;
        EXPECT_EQ(m_log->Count(request.logged + " a b"), 1u) << request.word;
        EXPECT_FALSE(m_log->Contains(request.logged + " a b c")) << request.word;
    }
}

// Without a client nothing can be sent, yet Dispatch returns true because the words are known; the
// failure shows only in the log. The path is logged even so, as that happens before sending.
TEST_F(ConsoleDispatchTest, RequestsWithoutAClientFailAsExchanges) {
    m_log->Clear();
    EXPECT_TRUE(ConsoleRegistry::Server().Dispatch(*m_server, nullptr, "load-room somewhere"));
    EXPECT_TRUE(m_log->Contains("Room Path somewhere"));
    EXPECT_TRUE(m_log->Contains("Failed to send load room command to DorvaleServerSparseDevice"));
    EXPECT_TRUE(ConsoleRegistry::Server().Dispatch(*m_server, nullptr, "clear-scene"));
    EXPECT_TRUE(m_log->Contains("Failed to send clear scene command to DorvaleServerSparseDevice"));
}

// The server device answers at once; the clear waits for the scene's next
// update.
TEST_F(ConsoleDispatchTest, ClearSceneSendsItsRequest) {
    Scene& scene = m_server->GetScene();
    // The test keeps its own pointer to the node, so the ID can still be read after the clear. The
    // lookup by ID then tells whether the scene let go of the node, not whether the object still
    // exists.
    auto marker = std::make_shared<NodeBase>(&scene, "marker", Uuid());
    // Without the marker in the graph the check after the command would prove nothing, so the test
    // stops here if it cannot be added.
    ASSERT_TRUE(scene.GetRoomSceneGraph()->AddTopLevelNode(marker));
    m_log->Clear();
    EXPECT_TRUE(Run("clear-scene extra tokens"));
    EXPECT_EQ(m_log->Count("Failed to send clear scene command to DorvaleServerSparseDevice"), 0u);
    // The device cleared the scene before it answered.
    EXPECT_EQ(scene.GetNode(marker->GetID()).lock(), nullptr);
    EXPECT_FALSE(scene.IsClearPending());
}

// ---- Switches -------------------------------------------------------------------------------

TEST_F(ConsoleDispatchTest, RenderSwitchesFlipAndReport) {
    using Getter = bool (RenderFlags::*)() const;
    // Pairs each word with the getter of its flag, as the names do not always match: scene-nodes
    // is read through GetMeshNodes.
    const std::vector<std::pair<std::string, Getter>> switches = {
        {"scene-aabb", &RenderFlags::GetSceneAABB},
        {"mesh-node-aabb", &RenderFlags::GetMeshNodeAABB},
        {"gizmo-node-aabb", &RenderFlags::GetGizmoNodeAABB},
        {"mesh-aabb", &RenderFlags::GetMeshAABB},
        {"mesh-bv", &RenderFlags::GetMeshBV},
        {"mesh-comp-aabb", &RenderFlags::GetMeshComponentAABB},
        {"mesh-comp-bv", &RenderFlags::GetMeshComponentBV},
        {"scene-nodes", &RenderFlags::GetMeshNodes},
        {"texturing", &RenderFlags::GetTexturing},
        {"lighting", &RenderFlags::GetLighting},
    };
    RenderFlags& flags = m_server->GetRenderFlags();
    for (const auto& [word, get] : switches) {
        // The first pass flips the flag away from its starting value and the second flips it back.
        // This covers both messages whatever the default is, and leaves the flag as it was.
        for (int time = 0; time < 2; ++time) {
            const bool before = (flags.*get)();
            m_log->Clear();
            EXPECT_TRUE(Run(word));
            EXPECT_EQ((flags.*get)(), !before) << word;
            // The message names the new state: a flag that was on before must be reported as
            // disabled.
            EXPECT_EQ(m_log->Count(word + (before ? " disabled" : " enabled")), 1u) << word;
        }
    }
}

TEST_F(ConsoleDispatchTest, SettingSwitchesToggleTheServerDeviceSettings) {
    // The message is worded apart from the command word: observed-planar-features reports
    // "observed coplanar features".
    struct Switch {
        std::string word;
        std::string setting;
        std::string message;
    };
    const std::vector<Switch> switches = {
        {"observed-geometry-grid", "ObservedGeometryShowCacheBlocks", "observed geometry grid"},
        {"observed-geometry-data", "ObservedGeometryShowCacheData", "observed geometry data"},
        {"observed-planar-features", "CoPlanarShowFeatures", "observed coplanar features"},
        {"light-mesh", "RenderLightMesh", "light mesh"},
        {"render-light-mesh", "RenderLightMesh", "light mesh"},
        {"eye-gaze", "EyeFixationGizmoRenderGaze", "eye gaze"},
        {"render-eye-gaze", "EyeFixationGizmoRenderGaze", "eye gaze"},
        {"view-frustum", "DeviceViewCameraShowViewFrustum", "view frustum"},
        {"meshing-frustum", "DeviceViewCameraShowMeshingFrustum", "meshing frustum"},
    };
    for (const Switch& item : switches) {
        // Read again for each row, since some rows share a setting: if light-mesh turns
        // RenderLightMesh on, render-light-mesh finds it on and must report "disabled".
        const bool before = DeviceBool(item.setting);
        m_log->Clear();
        EXPECT_TRUE(Run(item.word));
        EXPECT_EQ(DeviceBool(item.setting), !before) << item.word;
        EXPECT_EQ(m_log->Count(item.message + (before ? " disabled" : " enabled")), 1u) << item.word;
        // The switch needs two requests, one to get the configuration and one to set it; either
        // would leave an error here if it failed.
        EXPECT_TRUE(m_log->Texts(kLogError).empty()) << ::testing::PrintToString(m_log->Texts(kLogError));
    }
}

// Two flips of one setting cancel out, whatever its starting value. Two separate settings would
// leave RenderLightMesh changed.
TEST_F(ConsoleDispatchTest, ALightMeshWordAndItsAliasFlipTheSameSetting) {
    const bool before = DeviceBool("RenderLightMesh");
    EXPECT_TRUE(Run("light-mesh"));
    EXPECT_TRUE(Run("render-light-mesh"));
    EXPECT_EQ(DeviceBool("RenderLightMesh"), before);
}

TEST_F(ConsoleDispatchTest, ASettingSwitchWhoseRequestsFailReportsDisabled) {
    // Set to true so that an untouched setting can be told from a missing one, which DeviceBool
    // reads as false.
    DeviceSettings().SetBool("RenderLightMesh", true);
    m_log->Clear();
    // With no client both the get and the set request fail. The message then says "disabled"
    // although the stored setting stays on, so it does not tell the device's state in this case.
    EXPECT_TRUE(ConsoleRegistry::Server().Dispatch(*m_server, nullptr, "light-mesh"));
    EXPECT_TRUE(m_log->Contains("light mesh disabled"));
    EXPECT_TRUE(m_log->Contains("Failed to send get device configuration command to DorvaleServerSparseDevice"));
    EXPECT_TRUE(m_log->Contains("Failed to send set device configuration command to DorvaleServerSparseDevice"));
    EXPECT_TRUE(DeviceBool("RenderLightMesh"));
}

TEST_F(ConsoleDispatchTest, EmptyBlocksSwitchFlipsTheCacheAndItsSetting) {
    ObservedGeometrySettings& settings = m_server->GetSensing().GetObservedGeometrySettings();
    // Binds the cache's settings to the device's configuration, so that one flip can be checked in
    // both places.
    settings.SetConfigurationState(&DeviceSettings());
    const bool before = settings.GetShowEmptyCacheBlocks();
    // Two runs: the first must give the opposite of the starting value, the second must bring it
    // back.
    for (const bool expected : {!before, before}) {
        m_log->Clear();
        EXPECT_TRUE(Run("observed-geometry-grid-empty-blocks"));
        EXPECT_EQ(settings.GetShowEmptyCacheBlocks(), expected);
        EXPECT_EQ(DeviceBool("ObservedGeometryShowEmptyCacheBlocks"), expected);
        EXPECT_TRUE(m_log->Contains(std::string("observed-geometry-grid-empty-blocks ") +
                                    (expected ? "enabled" : "disabled")));
    }
    // Ends the binding, so that the settings do not keep a pointer to the device's configuration
    // after the test. The checks above are not fatal, so a failed one does not skip this line.
    settings.ClearConfigurationState();
}

// ---- Scene and camera commands ------------------------------------------------------------------

TEST_F(ConsoleDispatchTest, CleanResourcesFreesAtTheNextSceneUpdate) {
    std::shared_ptr<ResourceManager> resources = GetScene().GetResourceManager();
    // Only the ID is kept; the pointer made here is gone at the end of the statement, which leaves
    // the material without a user outside the resource manager.
    const Uuid id = resources->AddMaterial(std::make_shared<Material>("Unused"))->GetID();
    const Uuid heldId = resources->AddMaterial(std::make_shared<Material>("Held"))->GetID();
    // This pointer is what keeps the second material in use, so it must live until the last check.
    std::shared_ptr<Material> held = resources->GetMaterialByID(heldId);
    EXPECT_TRUE(Run("clean-resources"));
    // The command only asks for the cleaning: the unused material can still be found until the
    // scene is updated.
    EXPECT_NE(resources->GetMaterialByID(id), nullptr);
    GetScene().Update(16);
    EXPECT_EQ(resources->GetMaterialByID(id), nullptr);
    // The material still in use survives, and it is the same object and not one made anew.
    EXPECT_EQ(resources->GetMaterialByID(heldId), held);
}

TEST_F(ConsoleDispatchTest, SwitchCameraAlternatesTheViews) {
    // The views alternate between index 1 and index 0, so the start is asserted; from 0 the
    // expected values below would be swapped.
    ASSERT_EQ(m_server->GetActiveCameraIndex(), 1);
    EXPECT_TRUE(Run("switch-camera"));
    EXPECT_EQ(m_server->GetActiveCameraIndex(), 0);
    EXPECT_TRUE(Run("switch-camera"));
    EXPECT_EQ(m_server->GetActiveCameraIndex(), 1);
}

// The mode goes from 1 to 0 and back to 1 on the same camera object, so the switch changes the
// camera's mode and does not replace the camera.
TEST_F(ConsoleDispatchTest, SwitchSceneViewTogglesFlyAndTopDown) {
    std::shared_ptr<SceneViewCamera> camera = m_server->GetSceneViewCamera();
    ASSERT_EQ(camera->GetSceneViewCameraMode(), 1);
    EXPECT_TRUE(Run("switch-scene-view"));
    EXPECT_EQ(camera->GetSceneViewCameraMode(), 0);
    EXPECT_TRUE(Run("switch-scene-view"));
    EXPECT_EQ(camera->GetSceneViewCameraMode(), 1);
}

TEST_F(ConsoleDispatchTest, ResetCameraSizeResetsTheShownCamera) {
    std::shared_ptr<Camera> sceneView = m_server->GetSceneViewCamera();
    std::shared_ptr<Camera> deviceView = m_server->GetDeviceViewCamera();
    // The sizes are noted before they are changed, as they are what the reset must bring back.
    const int sceneWidth = sceneView->GetWidth();
    const int sceneHeight = sceneView->GetHeight();
    const int deviceWidth = deviceView->GetWidth();
    const int deviceHeight = deviceView->GetHeight();
    // The two cameras get different sizes, so that a reset of the wrong one shows.
    sceneView->SetSize(300, 200);
    deviceView->SetSize(320, 240);

    // With index 1 the scene view is the shown camera, so the reset must leave the device view at
    // 320 by 240.
    ASSERT_EQ(m_server->GetActiveCameraIndex(), 1);
    EXPECT_TRUE(Run("reset-camera-size"));
    EXPECT_EQ(sceneView->GetWidth(), sceneWidth);
    EXPECT_EQ(sceneView->GetHeight(), sceneHeight);
    EXPECT_EQ(deviceView->GetWidth(), 320);
    EXPECT_EQ(deviceView->GetHeight(), 240);

    // The first reset has restored the scene view, so it needs an odd size again; otherwise a
    // reset of both cameras would pass unnoticed.
    sceneView->SetSize(300, 200);
    // Makes the device view the shown camera, and the second reset must now leave the scene view
    // at 300 by 200.
    EXPECT_TRUE(Run("switch-camera"));
    EXPECT_TRUE(Run("reset-camera-size"));
    EXPECT_EQ(deviceView->GetWidth(), deviceWidth);
    EXPECT_EQ(deviceView->GetHeight(), deviceHeight);
    EXPECT_EQ(sceneView->GetWidth(), 300);
    EXPECT_EQ(sceneView->GetHeight(), 200);
}

TEST_F(ConsoleDispatchTest, ResetSceneViewCameraGoesBackToTheConfiguredPose) {
    std::shared_ptr<SceneViewCamera> camera = m_server->GetSceneViewCamera();
    // Moves the camera away first, so that the check cannot pass merely because it never left the
    // configured position.
    camera->SetWorldPosition(glm::vec3(5.0f, 6.0f, 7.0f));
    EXPECT_TRUE(Run("reset-scene-view-camera"));
    // The expected position is read from the camera's own configured value, so the test does not
    // depend on a particular default. Only the position is compared, not the rotation.
    EXPECT_EQ(camera->GetWorldPosition(), camera->GetSceneViewCameraPosition());
}

}  // namespace
}  // namespace qv::test
