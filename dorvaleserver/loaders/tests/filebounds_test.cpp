// What sessions and rooms read from files is held to the rules a client's
// requests are: no text longer than "MaxClientTextBytes" (the file is
// refused, and no save writes one), and no pose or size a request would
// refuse (the element is refused, as the loaders refuse bad elements).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "dorvale.pb.h"

#include <logging/osservices.h>
#include <utils/jsonutils.h>

#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/sessionloadcontext.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvaleloaderstestsupport/sessionsectiontestsupport.h>
#include <dorvalescenetestsupport/roomnodes.h>
#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::HasNodeNamed;
using test::LoaderBench;
using test::RoomNodeNames;
using test::TempDirectory;
using test::WriteTextFile;

// Gives the loaders files that are sound except for one over-long text or one unacceptable vector
// or rotation, and checks that the refusal names the right spot. Text cases edit a parsed
// document, write it to a temporary directory and load it synchronously; one more test drives the
// same bound through a save. Value cases come from tables: session values go straight to one
// section's loader through RunSection, room values through a whole LoadRoom. Table cases each get
// a fresh bench, so errors or nodes left by one case cannot satisfy the checks of the next.
constexpr size_t kTextBound = InputLimits::kDefaultMaxClientTextBytes;

// A text that does not parse fails the running test but does not stop it: the caller goes on with
// whatever root holds, so the first failure reported is the one to read.
Json::Value ParsedJson(const std::string& text) {
    Json::Value root;
    std::ostringstream errors;
    EXPECT_TRUE(ParseJsonString(text, root, errors)) << errors.str();
    return root;
}

std::string JsonText(const Json::Value& root) { return Json::StyledWriter().write(root); }

// ---- Texts -------------------------------------------------------------------------------

// A text past the bound in any part of a session file (a name, a path, a
// key of its own) refuses the file before anything is loaded, naming where
// it stands and the setting.
TEST(FileTextBounds, ASessionFileWithATextPastTheBoundIsRefusedWhole) {
    // One byte past the bound. The expected messages below spell out 4097 and 4096, so a change of
    // the default has to be carried into them too.
    const std::string over(kTextBound + 1, 'o');
    // Has a parent and a child node, a camera, and empty Gizmos and PCFs, so the cases can reach
    // texts at several depths by changing a single member.
    const std::string base = R"({"ManifestType": "Session", "Version": 2, "RootPath": "./",
        "Cameras": [{"Camera": "SceneView", "Pos": [0, 1, 2]}],
        "SceneGraph": [{"NodeID": "11111111-2222-3333-4444-555555555555", "NodeType": "Node", "NodeName": "Plain",
                        "ObjectType": "Node", "Children": [{"NodeType": "Node", "NodeName": "Child",
                                                            "ObjectType": "Node"}]}],
        "Gizmos": [], "PCFs": []})";
    // The where text does two jobs: it labels the trace and is searched for in the load error, so
    // it must match the loader's spelling of the place exactly.
    struct Case {
        const char* where;
        std::function<void(Json::Value&)> change;
    };
    // The lambdas hold over by reference, which works because they run before this test returns.
    // In the last case the long text is the key itself, so the expected place is the object that
    // holds it.
    const Case cases[] = {
        {"RootPath", [&](Json::Value& root) { root["RootPath"] = over; }},
        {"SceneGraph[0].NodeName", [&](Json::Value& root) { root["SceneGraph"][0]["NodeName"] = over; }},
        {"SceneGraph[0].Children[0].NodeName",
         [&](Json::Value& root) { root["SceneGraph"][0]["Children"][0]["NodeName"] = over; }},
        {"Cameras[0].Camera", [&](Json::Value& root) { root["Cameras"][0]["Camera"] = over; }},
        {"Media[0].Path",
         [&](Json::Value& root) {
             // The base document has no Media member: jsoncpp's operator[] creates the array and
             // its first element on this write. Gizmos[0] and PCFs[0] come into being the same
             // way.
             root["Media"][0]["MediaID"] = "aaaaaaaa-0000-0000-0000-000000000001";
             root["Media"][0]["Path"] = over;
         }},
        {"Gizmos[0].GizmoType", [&](Json::Value& root) { root["Gizmos"][0]["GizmoType"] = over; }},
        {"PCFs[0] holds a member name", [&](Json::Value& root) { root["PCFs"][0][over] = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        LoaderBench bench;
        TempDirectory dir;
        // Put in before the load, so that its survival shows the refusal left the existing scene
        // alone.
        bench.AddMarker();
        Json::Value root = ParsedJson(base);
        c.change(root);
        const std::string path = dir.Path("texts.session");
        ASSERT_TRUE(WriteTextFile(path, JsonText(root)));
        // The first false makes the load run on this thread, so its errors can be read straight
        // away; the second asks for no clearing of the scene.
        EXPECT_FALSE(bench.Loaders().GetSessionLoader().LoadSession(path, &bench.Server(), false, false, Uuid(),
                                                                     kSessionFilterAll, false));
        const std::string errors = bench.Loaders().TakeLoadErrors();
        // Place and size are looked for separately because the words between them differ when the
        // long text is a member name and not a value.
        EXPECT_NE(errors.find(c.where), std::string::npos) << errors;
        EXPECT_NE(errors.find("of 4097 bytes, more than MaxClientTextBytes (4096)"), std::string::npos) << errors;
        // An error must not carry the oversized text along with it.
        EXPECT_EQ(errors.find(over), std::string::npos) << "the text is quoted";
        EXPECT_TRUE(bench.HasMarker());
        // Plain is the top node of the base document; finding it would mean nodes were built
        // before the texts were checked.
        EXPECT_FALSE(HasNodeNamed(bench.GetScene(), "Plain"));
    }
}

// The older room format: the same bound, on every text of the manifest.
TEST(FileTextBounds, ARoomFileWithATextPastTheBoundIsRefused) {
    const std::string over(kTextBound + 1, 'o');
    const std::vector<std::string> models = {"cube.obj"};
    // Each pair is the place the error must name and the edit that puts the long text there.
    const std::vector<std::pair<std::string, std::function<void(Json::Value&)>>> cases = {
        {"lights[0].name", [&](Json::Value& root) { root["lights"][0]["name"] = over; }},
        {"models[0]", [&](Json::Value& root) { root["models"][0] = over; }},
        {"objects[0].name", [&](Json::Value& root) { root["objects"][0]["name"] = over; }},
    };
    for (const auto& [where, change] : cases) {
        SCOPED_TRACE(where);
        LoaderBench bench;
        TempDirectory dir;
        // The model file exists, so a missing cube.obj cannot be what makes the load fail.
        ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
        Json::Value root = ParsedJson(test::SimpleRoomManifest(models));
        change(root);
        const std::string path = dir.Path("RoomInfo.json");
        ASSERT_TRUE(WriteTextFile(path, JsonText(root)));
        EXPECT_FALSE(bench.Loaders().GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), false, true));
        const std::string errors = bench.Loaders().TakeLoadErrors();
        // Place and size are matched as one sentence here, since all three cases put the long text
        // in a value.
        EXPECT_NE(errors.find(where + " holds a text of 4097 bytes, more than MaxClientTextBytes (4096)"),
                  std::string::npos)
            << errors;
        // The bench starts fresh, so any room node found here would come from the refused file.
        EXPECT_EQ(RoomNodeNames(bench.GetScene()).size(), 0u);
    }
}

// A name no road lets in (set on the scene directly) is not saved: the save
// fails and leaves no file, so no session is written that its load refuses.
TEST(FileTextBounds, NoSaveWritesATextPastTheBound) {
    LoaderBench bench;
    TempDirectory dir;
    // The name goes in through the constructor, bypassing the loaders and their bound; the save is
    // then the only check left to stop it.
    auto node = std::make_shared<NodeBase>(&bench.GetScene(), std::string(kTextBound + 1, 'x'), Uuid());
    ASSERT_TRUE(bench.GetScene().GetRoomSceneGraph()->AddTopLevelNode(node));
    // Must exist before the save runs: the reason is looked for in the log, and lines written
    // earlier would be missed.
    test::LogCapture log;
    const std::string path = dir.Path("long.session");
    EXPECT_FALSE(bench.Server().SaveSession(path, kSessionFilterAll));
    EXPECT_FALSE(FileExists(path));
    bool named = false;
    for (const test::LoggedLine& line : log.Lines()) {
        // Accumulates with or, so the message may stand on any captured line, among others.
        named = named || line.text.find("SceneGraph[0].NodeName holds a text of 4097 bytes, more than "
                                        "MaxClientTextBytes (4096)") != std::string::npos;
    }
    EXPECT_TRUE(named);
    // One byte less is saved.
    node->SetName(std::string(kTextBound, 'x'));
    // The bound is inclusive: 4096 bytes are saved, 4097 are not. It also shows that the earlier
    // failure came from the name and not from the path or the rest of the scene.
    EXPECT_TRUE(bench.Server().SaveSession(path, kSessionFilterAll));
}

// ---- Values ------------------------------------------------------------------------------

// A value of a road: the section it lives in, a document with one element
// whose value is given, and whether a vector or a rotation.
struct ValueRoad {
    const char* name;
    const char* key;  // as the section's error names the field
    // Selects the table of bad values and the good value: true for four numbers, false for three.
    bool rotation;
    // Takes the value as raw JSON text, so a number such as 1e39 reaches the loader as written,
    // without passing through a C++ float first.
    std::function<std::string(const std::string& value)> document;
    // Runs just the section under test, so a failure cannot come from another part of the
    // document.
    std::function<bool(SessionLoadContext&)> section;
};

// The members are pasted in unparsed after a comma, so they must be valid JSON members with no
// trailing comma; the closing brace is added here.
std::string SessionWith(const std::string& members) {
    return R"({"ManifestType": "Session", "Version": 2, "RootPath": "./", )" + members + "}";
}

// The value is pasted unquoted: NodeWith("Pos", "[0, 1e9, 0]") ends in "Pos": [0, 1e9, 0]}]. The
// node's name, Element, is what the test later looks for in the scene.
std::string NodeWith(const std::string& key, const std::string& value) {
    return SessionWith(R"("SceneGraph": [{"NodeID": "11111111-2222-3333-4444-555555555555", "NodeType": "Node",
        "NodeName": "Element", "ObjectType": "Node", ")" + key + R"(": )" + value + "}]");
}

// Seven vector roads and four rotation roads. The total at the end of the test that uses them is
// written out from these counts, so a road added here must be added there. The lambdas capture
// nothing by reference, so they can outlive this function.
std::vector<ValueRoad> SessionValueRoads() {
    const auto scene = [](SessionLoadContext& context) { return session::LoadScene(context); };
    const auto cameras = [](SessionLoadContext& context) { return session::LoadCameras(context); };
    const auto gizmos = [](SessionLoadContext& context) {
        return session::LoadGizmos(context, kSessionFilterAll);
    };
    const auto pcfs = [](SessionLoadContext& context) { return session::LoadPCFs(context); };
    return {
        {"node position", "Pos", false, [](const std::string& v) { return NodeWith("Pos", v); }, scene},
        {"node scale", "Scale", false, [](const std::string& v) { return NodeWith("Scale", v); }, scene},
        {"node rotation", "Rot", true, [](const std::string& v) { return NodeWith("Rot", v); }, scene},
        {"light colour", "Color", false,
         [](const std::string& v) {
             // The colour sits one level down, in Properties. Type, intensity and range are given
             // so that the colour is the only thing left to refuse.
             return SessionWith(R"("SceneGraph": [{"NodeType": "Light", "NodeName": "Element", "ObjectType": "Light",
                 "Properties": {"LightType": "Point", "Intensity": 1, "Range": 2, "Color": )" + v + "}}]");
         },
         scene},
        {"scene camera position", "Pos", false,
         [](const std::string& v) { return SessionWith(R"("Cameras": [{"Camera": "SceneView", "Pos": )" + v + "}]"); },
         cameras},
        {"head position", "Pos", false,
         [](const std::string& v) { return SessionWith(R"("Cameras": [{"Camera": "Headpose", "Pos": )" + v + "}]"); },
         cameras},
        {"head rotation", "Rot", true,
         [](const std::string& v) { return SessionWith(R"("Cameras": [{"Camera": "Headpose", "Rot": )" + v + "}]"); },
         cameras},
        {"gizmo position", "Pos", false,
         [](const std::string& v) {
             return SessionWith(R"("Gizmos": [{"GizmoType": "ImageTarget", "Pos": )" + v + R"(, "Properties": {}}])");
         },
         gizmos},
        {"gizmo rotation", "Rot", true,
         [](const std::string& v) {
             return SessionWith(R"("Gizmos": [{"GizmoType": "Control", "Rot": )" + v + R"(, "Properties": {}}])");
         },
         gizmos},
        {"PCF position", "Pos", false,
         [](const std::string& v) {
             return SessionWith(R"("PCFs": [{"PCFID": "99999999-2222-3333-4444-555555555555", "Pos": )" + v + "}]");
         },
         pcfs},
        {"PCF rotation", "Rot", true,
         [](const std::string& v) {
             return SessionWith(R"("PCFs": [{"PCFID": "99999999-2222-3333-4444-555555555555", "Rot": )" + v + "}]");
         },
         pcfs},
    };
}

// A bad value as JSON and the reason the rule gives.
struct BadValue {
    std::string json;
    std::string reason;
};

// The two reasons mark two stages. 1e9 and 3.4e38 still fit a 32-bit float, whose largest value is
// about 3.4028e38, and fail on the extent; 1e39 and -1e300 do not fit and are out of range.
// -100001 is one metre past the limit, on the negative side. The static table lets callers hold
// the returned reference.
const std::vector<BadValue>& BadVectors() {
    static const std::vector<BadValue> values = {
        {"[0, 1e9, 0]", "outside the world extent of 100000 m"},
        {"[3.4e38, 0, 0]", "outside the world extent of 100000 m"},
        {"[0, 0, -100001]", "outside the world extent of 100000 m"},
        {"[1e39, 0, 0]", "out of range"},
        {"[0, -1e300, 0]", "out of range"},
    };
    return values;
}

// Negative zero equals zero, so the second value also has no length. A length other than one is
// not bad in itself: the good rotation used below has length 2.
const std::vector<BadValue>& BadRotations() {
    static const std::vector<BadValue> values = {
        {"[0, 0, 0, 0]", "a quaternion of zero length"},
        {"[-0.0, 0, 0, -0.0]", "a quaternion of zero length"},
        {"[1e39, 0, 0, 0]", "out of range"},
    };
    return values;
}

// Every road of a session that sets a pose or a size, with every bad value:
// the element is refused with its field named, the reason is logged, and
// a good value passes the same road.
TEST(FileValueRules, EverySessionRoadRefusesWhatARequestRefuses) {
    // Counts the combinations that ran, so a table that lost entries fails the test instead of
    // passing with less checked.
    int refused = 0;
    for (const ValueRoad& road : SessionValueRoads()) {
        for (const BadValue& bad : road.rotation ? BadRotations() : BadVectors()) {
            SCOPED_TRACE(std::string(road.name) + " " + bad.json);
            LoaderBench bench;
            test::LogCapture log;
            const test::SectionRun run = test::RunSection(bench.Server(), road.document(bad.json), road.section);
            EXPECT_FALSE(run.result);
            // For the node position road this looks for "Pos field": the error names the field,
            // while the reason is sought in the log.
            EXPECT_NE(run.errors.find(std::string(road.key) + " field"), std::string::npos) << run.errors;
            bool reasoned = false;
            for (const test::LoggedLine& line : log.Lines()) {
                reasoned = reasoned || line.text.find(bad.reason) != std::string::npos;
            }
            EXPECT_TRUE(reasoned) << "no log line says " << bad.reason;
            // The node and light roads name their element Element, so a refused one must not have
            // reached the scene.
            EXPECT_FALSE(HasNodeNamed(bench.GetScene(), "Element"));
            ++refused;
        }
        LoaderBench bench;
        // The same document shape with an acceptable value, which shows that the value alone
        // caused the refusals. The vector has a zero and a negative part and serves for scale and
        // colour too, so the rule tested is one of range, not of sign.
        const test::SectionRun good =
            test::RunSection(bench.Server(), road.document(road.rotation ? "[0, 0, 0, 2]" : "[0, 1.6, -2]"),
                             road.section);
        // The gizmo roads find no device in this server: their elements
        // fail for that, after the value passed.
        if (std::string(road.name).find("gizmo") == std::string::npos) {
            // The exception goes by the road's name, so a gizmo road must keep that word in it.
            EXPECT_TRUE(good.result) << road.name << ": " << good.errors;
        }
        // For the gizmo roads these two checks are the proof that the value passed, as their
        // overall result is not looked at.
        EXPECT_EQ(good.errors.find("Pos field is invalid"), std::string::npos) << good.errors;
        EXPECT_EQ(good.errors.find("Rot field is invalid"), std::string::npos) << good.errors;
    }
    // Seven roads of vectors with five values, four of rotations with three.
    EXPECT_EQ(refused, 7 * 5 + 4 * 3);
}

// The older room format's lights and objects: the element is refused with
// the reason, the rest of the room loads.
TEST(FileValueRules, EveryRoomRoadRefusesWhatARequestRefuses) {
    const std::vector<std::string> models = {"cube.obj"};
    // Describes where in the manifest to write: path leads to an object by member names and array
    // indexes separated by slashes, and component is the number changed inside it. The element
    // text ends just where the reason begins, so joining the two gives the expected message.
    struct Road {
        const char* path;  // member, component
        const char* component;
        bool rotation;
        const char* element;  // how the load error names the element
    };
    const Road roads[] = {
        {"lights/0/position", "y", false, "Light 0 position field is "},
        {"lights/0/rotation", "w", true, "Light 0 rotation field is "},
        {"objects/0/position", "x", false, "Object Object0 position field is "},
        {"objects/0/scale", "z", false, "Object Object0 scale field is "},
        {"objects/0/rotation", "w", true, "Object Object0 rotation field is "},
    };
    for (const Road& road : roads) {
        // Zero is the bad value for a rotation, as all four parts will be set to it. For vectors,
        // 1e9 and -3.4e38 show that the extent holds in both directions.
        const std::vector<std::pair<double, std::string>> values =
            road.rotation ? std::vector<std::pair<double, std::string>>{{0.0, "a quaternion of zero length"}}
                          : std::vector<std::pair<double, std::string>>{{1e9, "outside the world extent of 100000 m"},
                                                                        {-3.4e38, "outside the world extent of 100000 m"}};
        for (const auto& [value, reason] : values) {
            SCOPED_TRACE(std::string(road.path) + " " + std::to_string(value));
            LoaderBench bench;
            TempDirectory dir;
            ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
            Json::Value root = ParsedJson(test::SimpleRoomManifest(models));
            std::string member = road.path;
            Json::Value* at = &root;
            // Walks down to the object to change. For lights/0/position the parts are "lights",
            // "0" and "position", and from goes 0, 7, 9, 18; 18 is past the 17 characters, so the
            // loop ends.
            for (size_t from = 0; from < member.size();) {
                // The last part has no slash after it, so find returns npos. Without the clamp to
                // the size, slash + 1 would wrap to 0 and the walk would start again without end.
                const size_t slash = std::min(member.find('/', from), member.size());
                const std::string part = member.substr(from, slash - from);
                // A part made of digits alone is an array index, anything else a member name. An
                // empty part would count as digits and make stoul throw, so paths must have no
                // doubled slash.
                at = part.find_first_not_of("0123456789") == std::string::npos
                         ? &(*at)[static_cast<Json::ArrayIndex>(std::stoul(part))]
                         : &(*at)[part];
                from = slash + 1;
            }
            (*at)[road.component] = value;
            // One zero component still leaves a rotation with length, so all four are cleared.
            if (road.rotation) {
                for (const char* other : {"x", "y", "z", "w"}) {
                    (*at)[other] = 0.0;
                }
            }
            const std::string path = dir.Path("RoomInfo.json");
            ASSERT_TRUE(WriteTextFile(path, JsonText(root)));
            // Runs synchronously. One refused element is enough for a false result, even though
            // the rest of the room is loaded.
            EXPECT_FALSE(bench.Loaders().GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), false, true));
            const std::string errors = bench.Loaders().TakeLoadErrors();
            // For the first road this is "Light 0 position field is outside the world extent of
            // 100000 m".
            EXPECT_NE(errors.find(road.element + reason), std::string::npos) << errors;
        }
    }
}

}  // namespace
}  // namespace qv
