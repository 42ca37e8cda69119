// The console's selection and property groups: the selection and the
// removal of nodes; edits of nodes, materials, lights and shaders already in
// the scene, the global ambient light and the head-pose following of gizmos.
#include <dorvaleserver/console/consoleregistry.h>

#include "consolesupport.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <logging/logger.h>
#include <utils/clistream.h>
#include <utils/mathutils.h>
#include <utils/stringutils.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvaleserver/console/consolearguments.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

using console::GetColor3FromCLIStream;
using console::GetColorFromCLIStream;
using console::GetUUIDFromCLIStream;
using console::GetVec3FromCLIStream;

namespace {

// Carries out console commands that change a live scene: they remove and select nodes, and edit
// nodes, materials, lights, shaders, the ambient light and gizmo following. A handler reads its
// arguments from the line's stream from left to right, so the order of the reads is the syntax of
// the command. It then finds its target, applies one change and, in most cases, asks the host for
// a refresh. Property names are matched by substring and the first match wins, so the order of the
// tables and of the tests decides what a name means. The two register functions at the end tie
// command words to these handlers.
struct ConsoleSelection {
    static void RemoveNode(ICommandHost& server, CLIStream& arguments);
    static void SelectNode(ICommandHost& server, CLIStream& arguments);
    static void DeleteSelectedNodes(ICommandHost& server);
    static void ClearSelection(ICommandHost& server);
};

// The members are static so that their addresses are plain function pointers, the form the
// ConsoleHandler constructors take. They keep no state between commands; what they need comes in
// through the host and the stream.
struct ConsoleProperties {
    static void SetNodeProperty(ICommandHost& server, CLIStream& arguments);
    static void SetMaterialProperty(ICommandHost& server, CLIStream& arguments);
    static void SetLightProperty(ICommandHost& server, CLIStream& arguments);
    static void SetNodeShader(ICommandHost& server, CLIStream& arguments);
    static void SetGlobalAmbient(ICommandHost& server, CLIStream& arguments);
    static void SetHandGestureGizmosHeadposeFollow(ICommandHost& server, CLIStream& arguments);
    static void SetInputControllerGizmosHeadposeFollow(ICommandHost& server, CLIStream& arguments);
};

// The next token, lower-cased; false (output untouched) when there is none.
bool ReadLowerToken(CLIStream& arguments, std::string& token) {
    // Extraction goes into a local, which is what keeps the caller's token as it was when the read
    // fails.
    std::string read;
    arguments >> read;
    if (arguments.failState != CLIStream::kGood) {
        return false;
    }
    // Lower-casing here lets callers compare with lower-case literals, so "Spot" and "SPOT" both
    // match "spot".
    token = ToLower(read);
    return true;
}

// The search is case-sensitive, so callers lower-case the text first. The part may stand anywhere:
// "my-position" contains "position".
bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Reads one float; logs missing (error) and why when there is none or it is
// no number.
bool ReadFloat(CLIStream& arguments, const char* missing, float& value) {
    // An empty fault means that value was filled. Otherwise the fault is a phrase that completes
    // the log line after missing.
    if (const std::string fault = console::ReadFloatFault(arguments, value); !fault.empty()) {
        LOG_FORCED(kLogError, "%s, the value %s", missing, fault.c_str());
        return false;
    }
    return true;
}

// ---- Node properties -------------------------------------------------------------

// One vector property of a node; tested in table order by substring of the
// lower-cased name, so the world forms come before the local ones they
// contain.
struct NodeVectorProperty {
    // Must be lower case, since it is searched for in a lower-cased name.
    const char* match;
    // Names the value in messages: it goes to the vector reader and to the refusal of a bad scale.
    const char* label;
    // A plain function rather than a pointer to a NodeBase member, because the rotation rows
    // convert the vector to a quaternion before they call their setter.
    void (*apply)(NodeBase& node, const glm::vec3& value);
    // True sends the value through AdmitScale before apply. The default lets the position and
    // rotation rows leave it out.
    bool scale = false;
};

// Printed when a name matches nothing. It is written by hand, so a new row in the vector table
// needs its name added here too; "name" is handled outside that table.
constexpr const char* kNodePropertyNames = "position, rotation, scale, worldposition, worldrotation, worldscale, name";
// Covers the texture table, the color table and the separate shininess test, and has to be kept in
// step with all three.
constexpr const char* kMaterialPropertyNames =
    "ambient, diffuse, emissive, specular (R G B A), ambient-tex, diffuse-tex, emissive-tex, specular-tex "
    "(texture ID), shininess";
// Lights have no table: these words mirror the chain of tests in SetLightProperty.
constexpr const char* kLightPropertyNames = "type, color, range, intensity, cone-angle";

// A scale with a zero (or subnormal) component flattens the node: its
// matrix then has no inverse, which picking, gizmos and child transforms
// need. False (logged) for one.
bool AdmitScale(const char* label, const glm::vec3& scale) {
    // One bad component is enough to refuse the whole vector: 1 0 1 passes at x and fails at y.
    for (int i = 0; i < 3; ++i) {
        // For floats, min() is the smallest positive normal value, about 1.18e-38, not the most
        // negative one. A component of 1e-39 is therefore refused like 0, while -1 passes because
        // fabs drops the sign, so mirroring stays possible.
        if (std::fabs(scale[i]) < std::numeric_limits<float>::min()) {
            LOG_FORCED(kLogError, "%s %g %g %g refused, a zero scale cannot be inverted", label,
                       static_cast<double>(scale.x), static_cast<double>(scale.y), static_cast<double>(scale.z));
            return false;
        }
    }
    return true;
}

// The first row whose match occurs in the name wins. "worldscale" stops at its own row; were
// "scale" tested earlier, it would set the local scale instead. A name that holds two matches,
// such as "position-scale", goes to the earlier row. Rotations are typed as Euler angles in
// degrees and converted here. The lambdas capture nothing, which is what lets them convert to the
// function pointer in apply.
const NodeVectorProperty kNodeVectorProperties[] = {
    {"worldposition", "World Position", [](NodeBase& n, const glm::vec3& v) { n.SetWorldPosition(v); }},
    {"position", "Local Position", [](NodeBase& n, const glm::vec3& v) { n.SetLocalPosition(v); }},
    {"worldrotation", "World Rotation",
     [](NodeBase& n, const glm::vec3& v) { n.SetWorldRotation(QuatFromEulerDegrees(v)); }},
    {"rotation", "Local Rotation",
     [](NodeBase& n, const glm::vec3& v) { n.SetLocalRotation(QuatFromEulerDegrees(v)); }},
    // Called whether or not the node is scalable.
    {"worldscale", "World Scale", [](NodeBase& n, const glm::vec3& v) { n.SetWorldScale(v); }, true},
    {"scale", "Local Scale", [](NodeBase& n, const glm::vec3& v) { n.SetLocalScale(v); }, true},
};

// The rest of the line joined by single blanks; false when it is empty.
bool ReadRestOfLine(CLIStream& arguments, std::string& text) {
    // Collected apart from text, so the caller's string changes only when at least one word was
    // read.
    std::string joined;
    bool any = false;
    // Runs until an extraction fails, so the stream is left in a failed state and nothing more can
    // be read from it by the caller.
    while (true) {
        std::string token;
        arguments >> token;
        if (arguments.failState != CLIStream::kGood) {
            break;
        }
        // The blank goes in front of each word but the first, so none trails: the words Big, Red
        // and Box give "Big Red Box".
        if (any) {
            joined += ' ';
        }
        joined += token;
        any = true;
    }
    if (any) {
        text = joined;
    }
    return any;
}

// ---- Material properties ------------------------------------------------------------

// Texture names come first: "diffuse-tex" contains "diffuse".
struct MaterialTextureProperty {
    // Compared with the lower-cased name, so it has to be lower case itself.
    const char* match;
    const char* label;
    // The setter takes its shared_ptr by value, so the caller can move its own reference in.
    void (Material::*apply)(std::shared_ptr<Texture>);
};

// SetMaterialProperty walks this table before the color table. No match here contains another, so
// the order of the rows matters only for a name that holds two of them.
const MaterialTextureProperty kMaterialTextureProperties[] = {
    {"ambient-tex", "Ambient Texture", &Material::SetAmbientTexture},
    {"diffuse-tex", "Diffuse Texture", &Material::SetDiffuseTexture},
    {"emissive-tex", "Emissive Texture", &Material::SetEmissiveTexture},
    {"specular-tex", "Specular Texture", &Material::SetSpecularTexture},
};

struct MaterialColorProperty {
    const char* match;
    const char* label;
    // The setters take four components, so a color command needs alpha as well as red, green and
    // blue.
    void (Material::*apply)(const glm::vec4&);
};

// Reached only by names that no texture row matched. The hyphen decides: "diffuse-tex" is taken as
// a texture, while "diffusetex" falls through to the diffuse row here and its values are read as a
// color.
const MaterialColorProperty kMaterialColorProperties[] = {
    {"ambient", "Ambient Color", &Material::SetAmbient},
    {"diffuse", "Diffuse Color", &Material::SetDiffuse},
    {"emissive", "Emissive Color", &Material::SetEmissive},
    {"specular", "Specular Color", &Material::SetSpecular},
};

// Reads a texture id and sets that texture on the material; false (logged,
// material unchanged) when the id is bad or names no texture.
bool SetMaterialTexture(ICommandHost& server, CLIStream& arguments, Material& material,
                        const MaterialTextureProperty& property) {
    Uuid textureId;
    // The ID is read before the resources are asked for, so a malformed one ends the command
    // without a lookup.
    if (!GetUUIDFromCLIStream(arguments, property.label, true, textureId)) {
        return false;
    }
    // A scene without a resource manager takes the same path as an unknown ID: texture stays null
    // and the error below is logged.
    std::shared_ptr<ResourceManager> resources = server.GetScene().GetResourceManager();
    std::shared_ptr<Texture> texture = resources ? resources->GetTextureByID(textureId) : nullptr;
    if (!texture) {
        LOG_FORCED(kLogError, "Texture with ID %s does not exist in the scene", textureId.ToString().c_str());
        return false;
    }
    (material.*property.apply)(std::move(texture));
    return true;
}

// ---- Light properties -------------------------------------------------------------

// False (logged, light unchanged) for a missing or unknown type word.
bool SetLightType(CLIStream& arguments, LightNode& light) {
    std::string type;
    if (!ReadLowerToken(arguments, type)) {
        LOG_FORCED(kLogError, "Type name is required");
        return false;
    }
    // Testing for "direction" accepts both "direction" and "directional". The tests run in this
    // order, so a word that holds two of the names takes the earlier type.
    if (Contains(type, "direction")) {
        light.SetLightType(LightType::Directional);
    } else if (Contains(type, "point")) {
        light.SetLightType(LightType::Point);
    } else if (Contains(type, "spot")) {
        light.SetLightType(LightType::Spot);
    } else {
        // A word that matches none of the three leaves the light as it was, and the false result
        // keeps the caller from asking for a refresh.
        LOG_FORCED(kLogError, "Invalid light type, needs to be either directional, point or spot");
        return false;
    }
    return true;
}

// Applies one float read from arguments through setter.
bool SetLightFloat(CLIStream& arguments, const char* missing, LightNode& light, void (LightNode::*setter)(float)) {
    // The setter comes in as a member pointer, so range, intensity and cone angle share one read
    // and one failure path. It is called only after a successful read; the starting 0 never
    // reaches the light.
    float value = 0.0f;
    if (!ReadFloat(arguments, missing, value)) {
        return false;
    }
    (light.*setter)(value);
    return true;
}

// ---- Head-pose following --------------------------------------------------------------

void SetGizmosHeadposeFollow(ICommandHost& server, CLIStream& arguments, NodeType type) {
    // Shared by the two gizmo commands, which differ only in the node type they pass. A missing
    // flag returns before any gizmo is touched.
    std::string flag;
    arguments >> flag;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Follow flag required");
        return;
    }
    // Only the exact word: "TRUE" or "1" turn following off.
    const bool follow = flag == "true";
    // With no node of this type in the scene the loop does nothing and logs nothing.
    for (const std::weak_ptr<NodeBase>& weakNode : server.GetScene().GetNodesOfType(type, {}, {})) {
        // An expired node locks to null, and casting null gives null, so vanished nodes and nodes
        // that are no GizmoNode are skipped by the same test.
        if (auto gizmo = std::dynamic_pointer_cast<GizmoNode>(weakNode.lock())) {
            gizmo->SetHeadposeFollow(follow);
        }
    }
}

}  // namespace

// ---- Selection and removal --------------------------------------------------------------

void ConsoleSelection::RemoveNode(ICommandHost& server, CLIStream& arguments) {
    Uuid id;
    if (!GetUUIDFromCLIStream(arguments, "Node", true, id)) {
        return;
    }
    // Only the room graph is searched: a gizmo's id removes nothing.
    server.GetScene().RemoveNode(id, true);
    // Asked for once the ID has been parsed, whether or not it named a node: the outcome of the
    // removal is not looked at here.
    server.RequestRefresh();
}

void ConsoleSelection::SelectNode(ICommandHost& server, CLIStream& arguments) {
    // ReadNode gives null when it has no node to offer, and the command then ends without a
    // further message from here.
    std::shared_ptr<NodeBase> node = console::ReadNode(server, arguments);
    if (!node) {
        return;
    }
    std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager();
    // The manager is tested first, so a missing one is not dereferenced. It shares the error below
    // with a selection that was turned down.
    if (selection && selection->SelectNode(node)) {
        server.RequestRefresh();
        return;
    }
    LOG_FORCED(kLogError, "Failed to select node with ID %s", node->GetID().ToString().c_str());
}

void ConsoleSelection::DeleteSelectedNodes(ICommandHost& server) {
    // Without a selection manager nothing is deleted, but the refresh below is still requested.
    if (std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager()) {
        selection->DeleteSelectedNodes();
    }
    server.RequestRefresh();
}

// Does nothing when there is no selection manager. Unlike the other handlers of this group, it
// requests no refresh itself.
void ConsoleSelection::ClearSelection(ICommandHost& server) {
    if (std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager()) {
        selection->ClearSelectedNodes();
    }
}

// ---- Properties --------------------------------------------------------------------------

void ConsoleProperties::SetNodeProperty(ICommandHost& server, CLIStream& arguments) {
    // The node is resolved before the property name is read, so a bad node ends the command
    // whatever follows it on the line.
    std::shared_ptr<NodeBase> node = console::ReadNode(server, arguments);
    if (!node) {
        return;
    }
    // Kept as typed for the error message at the end; matching uses the lower-cased copy.
    std::string typed;
    arguments >> typed;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Node property name required");
        return;
    }
    const std::string property = ToLower(typed);
    for (const NodeVectorProperty& candidate : kNodeVectorProperties) {
        if (!Contains(property, candidate.match)) {
            continue;
        }
        // GetVec3FromCLIStream fills this from the next words of the line. The node is touched
        // only when that succeeds and, for the scale rows, when AdmitScale agrees; the order of
        // the tests matters because AdmitScale needs the parsed value.
        glm::vec3 value(0.0f);
        if (GetVec3FromCLIStream(arguments, candidate.label, value) &&
            (!candidate.scale || AdmitScale(candidate.label, value))) {
            candidate.apply(*node, value);
            server.RequestRefresh();
        }
        // Leaves after the first matching row even when its value was bad. Going on would let
        // "worldposition" match "position" next and try to read a second value from what remains
        // of the line.
        return;
    }
    // Tested after the vector table, so a property that also contains a transform word, such as
    // "position-name", is taken as the transform.
    if (Contains(property, "name")) {
        std::string name;
        // The name takes the whole rest of the line, so it may hold blanks without quoting.
        if (!ReadRestOfLine(arguments, name)) {
            LOG_FORCED(kLogError, "Node name required");
            return;
        }
        // Its words are each within the bound; joined they may not be.
        if (!console::AdmitConsoleText(server, name, "node name")) {
            return;
        }
        node->SetName(name);
        server.RequestRefresh();
        return;
    }
    // Reached only when neither the table nor "name" matched.
    LOG_FORCED(kLogError, "Node property name %s is invalid, valid names (or names containing them) are: %s",
               typed.c_str(), kNodePropertyNames);
}

void ConsoleProperties::SetMaterialProperty(ICommandHost& server, CLIStream& arguments) {
    std::shared_ptr<Material> material = console::ReadMaterial(server, arguments);
    if (!material) {
        return;
    }
    // As with nodes, the typed form is kept for the message and a lower-cased copy is matched.
    std::string typed;
    arguments >> typed;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Material property name required");
        return;
    }
    const std::string property = ToLower(typed);
    // The order of the two loops carries the meaning: with colors first, "ambient-tex" would match
    // "ambient" and its texture ID would be read as a color.
    for (const MaterialTextureProperty& candidate : kMaterialTextureProperties) {
        if (Contains(property, candidate.match)) {
            // The refresh depends on the texture having been set; a failed lookup leaves the
            // material and the picture alone.
            if (SetMaterialTexture(server, arguments, *material, candidate)) {
                server.RequestRefresh();
            }
            // A matched name ends the command whether or not its value was good, so a failed
            // texture is not retried as a color.
            return;
        }
    }
    for (const MaterialColorProperty& candidate : kMaterialColorProperties) {
        if (Contains(property, candidate.match)) {
            glm::vec4 color(0.0f);
            // The material gets the color only after it has been read in full.
            if (GetColorFromCLIStream(arguments, candidate.label, color)) {
                ((*material).*candidate.apply)(color);
                server.RequestRefresh();
            }
            return;
        }
    }
    // The last of the tests, so a name that also holds a color word, such as "specular-shininess",
    // sets the color instead.
    if (Contains(property, "shininess")) {
        float shininess = 0.0f;
        if (ReadFloat(arguments, "Shininess value is required", shininess)) {
            material->SetShininess(shininess);
            server.RequestRefresh();
        }
        return;
    }
    LOG_FORCED(kLogError, "Material property name %s is invalid, valid names (or names containing them) are: %s",
               typed.c_str(), kMaterialPropertyNames);
}

void ConsoleProperties::SetLightProperty(ICommandHost& server, CLIStream& arguments) {
    Uuid id;
    if (!GetUUIDFromCLIStream(arguments, "LightNode", true, id)) {
        return;
    }
    // The room's lights only: the default lights live in the splash graph.
    std::shared_ptr<SceneGraph> room = server.GetScene().GetRoomSceneGraph();
    // Three cases end up null and share one error: no room graph, no node with this ID, and a node
    // that is not a light. The cast also holds a reference, so the light stays alive until the
    // handler returns.
    std::shared_ptr<LightNode> light = room ? std::dynamic_pointer_cast<LightNode>(room->GetNode(id).lock()) : nullptr;
    if (!light) {
        LOG_FORCED(kLogError, "Light with ID %s does not exist in the scene", id.ToString().c_str());
        return;
    }
    std::string typed;
    arguments >> typed;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Light property name required");
        return;
    }
    const std::string property = ToLower(typed);
    // Set by whichever branch runs, so the refresh at the end is requested once and only after a
    // successful edit.
    bool changed = false;
    // The chain takes the first word found: "color-range" sets the color and never reaches the
    // range.
    if (Contains(property, "type")) {
        changed = SetLightType(arguments, *light);
    } else if (Contains(property, "color")) {
        glm::vec3 color(0.0f);
        changed = GetColor3FromCLIStream(arguments, "Color", color);
        if (changed) {
            light->SetColor(color);
        }
    } else if (Contains(property, "range")) {
        changed = SetLightFloat(arguments, "Range value is required", *light, &LightNode::SetRange);
    } else if (Contains(property, "intensity")) {
        changed = SetLightFloat(arguments, "Intensity value is required", *light, &LightNode::SetIntensity);
    } else if (Contains(property, "cone-angle")) {
        // The hyphen is required: "cone" or "coneangle" matches no branch and is reported as
        // invalid.
        changed = SetLightFloat(arguments, "Cone angle value is required", *light, &LightNode::SetConeAngle);
    } else {
        // This branch leaves changed false, so an unknown name causes no refresh.
        LOG_FORCED(kLogError, "Light property name %s is invalid, valid names (or names containing them) are: %s",
                   typed.c_str(), kLightPropertyNames);
    }
    if (changed) {
        server.RequestRefresh();
    }
}

void ConsoleProperties::SetNodeShader(ICommandHost& server, CLIStream& arguments) {
    // The three arguments are read before any lookup, so an incomplete line fails without touching
    // the scene.
    Uuid id;
    if (!GetUUIDFromCLIStream(arguments, "Node", true, id)) {
        return;
    }
    // Read as signed; the conversion to the unsigned index that SetShader takes happens at the
    // call.
    int32_t subMeshIndex = 0;
    arguments >> subMeshIndex;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Sub mesh index required");
        return;
    }
    // Read as text because it may be an ID or a name; which one is decided after the node has been
    // checked.
    std::string token;
    arguments >> token;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Shader id or name required");
        return;
    }
    std::shared_ptr<NodeBase> node = server.GetScene().GetNode(id).lock();
    if (!node) {
        LOG_FORCED(kLogError, "Node with ID %s does not exist in the scene", id.ToString().c_str());
        return;
    }
    auto meshNode = std::dynamic_pointer_cast<MeshNode>(node);
    // A sub mesh index means nothing without a mesh, so a mesh node that has none is refused with
    // the same message as a node of another kind.
    if (!meshNode || !meshNode->GetMesh()) {
        LOG_FORCED(kLogError, "Node with ID %s is not a mesh node with a mesh", id.ToString().c_str());
        return;
    }
    // A token that starts with digits is an id (their value); anything else
    // is a name.
    ShaderManager& shaders = server.GetScene().GetShaderManager();
    std::shared_ptr<Shader> shader;
    std::istringstream number(token);
    uint64_t shaderId = 0;
    // The extraction itself makes the choice. "12" gives ID 12, and "12abc" also gives 12, because
    // reading stops at the first character that is no digit. "phong" fails at once and is looked
    // up by name, as is a number too large for 64 bits. A shader whose name starts with a digit is
    // therefore reachable only by its ID.
    if (number >> shaderId) {
        shader = shaders.GetShader(shaderId);
    } else {
        shader = shaders.GetShaderByName(token);
    }
    if (!shader) {
        LOG_FORCED(kLogError, "Shader with name or ID of %s does not exist in the scene", token.c_str());
        return;
    }
    // A negative index wraps to one past every slot, which SetShader refuses
    // and reports.
    meshNode->SetShader(static_cast<uint32_t>(subMeshIndex), std::move(shader));
    // Requested after the call whether or not SetShader accepted the index.
    server.RequestRefresh();
}

void ConsoleProperties::SetGlobalAmbient(ICommandHost& server, CLIStream& arguments) {
    glm::vec3 color(0.0f);
    // Takes three components, without alpha; a failed read leaves the current ambient color in
    // place.
    if (!GetColor3FromCLIStream(arguments, "Global Ambient Color", color)) {
        return;
    }
    server.GetScene().GetLightingSettings().SetGlobalAmbientColor(color);
    server.RequestRefresh();
}

// Passes the node type that tells the two follow commands apart; reading the flag and walking the
// gizmos are shared.
void ConsoleProperties::SetHandGestureGizmosHeadposeFollow(ICommandHost& server, CLIStream& arguments) {
    SetGizmosHeadposeFollow(server, arguments, NodeType::HandGestureGizmo);
}

void ConsoleProperties::SetInputControllerGizmosHeadposeFollow(ICommandHost& server, CLIStream& arguments) {
    SetGizmosHeadposeFollow(server, arguments, NodeType::InputControllerGizmo);
}

// ---- Registration ---------------------------------------------------------------------

void console::RegisterSelectionCommands(ConsoleRegistry& registry) {
    // Designated initializers must follow the order in which the struct declares its fields.
    // Fields left out keep their defaults: this row has no usage text, so the help screen shows
    // its word. The handler converts to a ConsoleHandler, whose constructor is chosen by the
    // function's signature, here the one without arguments.
    registry.Add({.section = ConsoleSection::kAssetRemoval,
                  .word = "remove-selected-nodes",
                  .aliases = {"delete-selected-nodes"},
                  .help = {"removes the selected nodes from the scene"},
                  .handler = ConsoleSelection::DeleteSelectedNodes});
    registry.Add({.section = ConsoleSection::kAssetRemoval,
                  .word = "remove-node",
                  .aliases = {"delete-node"},
                  .usage = "remove-node <node ID>",
                  .help = {"removes a node of the room from the scene"},
                  .handler = ConsoleSelection::RemoveNode});
    // Goes to another section than the removal rows above. The section affects only where the help
    // screen prints the row, not how the word is found.
    registry.Add({.section = ConsoleSection::kSceneManipulation,
                  .word = "select-node",
                  .usage = "select-node <node ID>",
                  .help = {"adds a node to the selection"},
                  .handler = ConsoleSelection::SelectNode});
    registry.Add({.section = ConsoleSection::kSceneManipulation,
                  .word = "clear-selection",
                  .help = {"empties the selection"},
                  .handler = ConsoleSelection::ClearSelection});
}

void console::RegisterPropertyCommands(ConsoleRegistry& registry) {
    // These rows share a section with the two selection commands and follow them on the help
    // screen, because BuildServerRegistry calls that group first.
    constexpr ConsoleSection kSection = ConsoleSection::kSceneManipulation;
    registry.Add({.section = kSection,
                  .word = "set-node-shader",
                  .usage = "set-node-shader <node ID> <sub mesh index> <shader ID or name>",
                  .help = {"sets the shader of one sub mesh of a mesh node"},
                  .handler = ConsoleProperties::SetNodeShader});
    // The usage text shows the shorter alias, so that is the form the help screen prints; the long
    // word runs the same handler.
    registry.Add({.section = kSection,
                  .word = "set-node-property",
                  .aliases = {"set-node-prop"},
                  .usage = "set-node-prop <node ID> <property> <value components>",
                  .help = {"sets a node's transform or name"},
                  .handler = ConsoleProperties::SetNodeProperty});
    registry.Add({.section = kSection,
                  .word = "set-material-property",
                  .aliases = {"set-mat-prop"},
                  .usage = "set-mat-prop <material ID> <property> <value components>",
                  .help = {"sets a material's colors, textures or shininess"},
                  .handler = ConsoleProperties::SetMaterialProperty});
    registry.Add({.section = kSection,
                  .word = "set-light-property",
                  .aliases = {"set-light-prop"},
                  .usage = "set-light-prop <light node ID> <property> <value components>",
                  .help = {"sets a light's type, color, range, intensity or angle"},
                  .handler = ConsoleProperties::SetLightProperty});
    registry.Add({.section = kSection,
                  .word = "set-global-ambient",
                  .usage = "set-global-ambient <red> <green> <blue>",
                  .help = {"sets the global ambient light color"},
                  .handler = ConsoleProperties::SetGlobalAmbient});
    // The word says "controls" and the row below says "hands": this one goes with the input
    // controller gizmos, that one with the hand gesture gizmos. Both handlers have the same
    // signature, so swapping them would still compile.
    registry.Add({.section = kSection,
                  .word = "set-controls-headpose-follow",
                  .usage = "set-controls-headpose-follow <follow flag>",
                  .help = {"makes the input controller gizmos follow the head pose"},
                  .handler = ConsoleProperties::SetInputControllerGizmosHeadposeFollow});
    registry.Add({.section = kSection,
                  .word = "set-hands-headpose-follow",
                  .usage = "set-hands-headpose-follow <follow flag>",
                  .help = {"makes the hand gesture gizmos follow the head pose"},
                  .handler = ConsoleProperties::SetHandGestureGizmosHeadposeFollow});
}

}  // namespace qv
