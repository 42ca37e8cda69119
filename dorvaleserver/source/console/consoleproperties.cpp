// CLIProcessor's property, selection and configuration commands: edits of
// nodes, materials, lights and shaders already in the scene, the selection,
// the head-pose following of gizmos, the scene-view camera's pose and the
// gizmo filter settings of the server device.
#include <dorvaleserver/app/dorvalecliprocessor.h>

#include "consolesupport.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "configurationsettings.pb.h"
#include "dorvale.pb.h"
#include "properties.pb.h"
#include "sparsedevice.pb.h"
#include "sparsedevicerequests.pb.h"

#include <logging/logger.h>
#include <messaging/messageutils.h>
#include <utils/clistream.h>
#include <utils/consoletable.h>
#include <utils/mathutils.h>
#include <utils/stringutils.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/scene/camera/sceneviewcamera.h>
#include <dorvaleserver/scene/core/nodebase.h>
#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/scene/core/scenegraph.h>
#include <dorvaleserver/scene/nodes/gizmonode.h>
#include <dorvaleserver/scene/nodes/lightnode.h>
#include <dorvaleserver/scene/nodes/meshnode.h>
#include <dorvaleserver/scene/resources/material.h>
#include <dorvaleserver/scene/resources/resourcemanager.h>
#include <dorvaleserver/scene/resources/texture.h>
#include <dorvaleserver/scene/shaders/shader.h>
#include <dorvaleserver/scene/shaders/shadermanager.h>
#include <dorvaleserver/sceneutils/selectionmanager.h>

namespace qv {
namespace {

// The next token, lower-cased; false (output untouched) when there is none.
bool ReadLowerToken(CLIStream& arguments, std::string& token) {
    std::string read;
    arguments >> read;
    if (arguments.failState != CLIStream::kGood) {
        return false;
    }
    token = ToLower(read);
    return true;
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Reads one float; logs missing (error) when there is none or it is no number.
bool ReadFloat(CLIStream& arguments, const char* missing, float& value) {
    float read = 0.0f;
    arguments >> read;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "%s", missing);
        return false;
    }
    value = read;
    return true;
}

// ---- Node properties -------------------------------------------------------------

// One vector property of a node; tested in table order by substring of the
// lower-cased name, so the world forms come before the local ones they
// contain.
struct NodeVectorProperty {
    const char* match;
    const char* label;
    void (*apply)(NodeBase& node, const glm::vec3& value);
};

const NodeVectorProperty kNodeVectorProperties[] = {
    {"worldposition", "World Position", [](NodeBase& n, const glm::vec3& v) { n.SetWorldPosition(v); }},
    {"position", "Local Position", [](NodeBase& n, const glm::vec3& v) { n.SetLocalPosition(v); }},
    {"worldrotation", "World Rotation",
     [](NodeBase& n, const glm::vec3& v) { n.SetWorldRotation(QuatFromEulerDegrees(v)); }},
    {"rotation", "Local Rotation",
     [](NodeBase& n, const glm::vec3& v) { n.SetLocalRotation(QuatFromEulerDegrees(v)); }},
    // Called whether or not the node is scalable.
    {"worldscale", "World Scale", [](NodeBase& n, const glm::vec3& v) { n.SetWorldScale(v); }},
    {"scale", "Local Scale", [](NodeBase& n, const glm::vec3& v) { n.SetLocalScale(v); }},
};

// The rest of the line joined by single blanks; false when it is empty.
bool ReadRestOfLine(CLIStream& arguments, std::string& text) {
    std::string joined;
    bool any = false;
    while (true) {
        std::string token;
        arguments >> token;
        if (arguments.failState != CLIStream::kGood) {
            break;
        }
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
    const char* match;
    const char* label;
    void (Material::*apply)(std::shared_ptr<Texture>);
};

const MaterialTextureProperty kMaterialTextureProperties[] = {
    {"ambient-tex", "Ambient Texture", &Material::SetAmbientTexture},
    {"diffuse-tex", "Diffuse Texture", &Material::SetDiffuseTexture},
    {"emissive-tex", "Emissive Texture", &Material::SetEmissiveTexture},
    {"specular-tex", "Specular Texture", &Material::SetSpecularTexture},
};

struct MaterialColorProperty {
    const char* match;
    const char* label;
    void (Material::*apply)(const glm::vec4&);
};

const MaterialColorProperty kMaterialColorProperties[] = {
    {"ambient", "Ambient Color", &Material::SetAmbient},
    {"diffuse", "Diffuse Color", &Material::SetDiffuse},
    {"emissive", "Emissive Color", &Material::SetEmissive},
    {"specular", "Specular Color", &Material::SetSpecular},
};

// Reads a texture id and sets that texture on the material; false (logged,
// material unchanged) when the id is bad or names no texture.
bool SetMaterialTexture(DorvaleServer& server, CLIStream& arguments, Material& material,
                        const MaterialTextureProperty& property) {
    Uuid textureId;
    if (!CLIProcessor::GetUUIDFromCLIStream(arguments, property.label, true, textureId)) {
        return false;
    }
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
    if (Contains(type, "direction")) {
        light.SetLightType(LightType::Directional);
    } else if (Contains(type, "point")) {
        light.SetLightType(LightType::Point);
    } else if (Contains(type, "spot")) {
        light.SetLightType(LightType::Spot);
    } else {
        LOG_FORCED(kLogError, "Invalid light type, needs to be either directional, point or spot");
        return false;
    }
    return true;
}

// Applies one float read from arguments through setter.
bool SetLightFloat(CLIStream& arguments, const char* missing, LightNode& light, void (LightNode::*setter)(float)) {
    float value = 0.0f;
    if (!ReadFloat(arguments, missing, value)) {
        return false;
    }
    (light.*setter)(value);
    return true;
}

// ---- Head-pose following --------------------------------------------------------------

void SetGizmosHeadposeFollow(DorvaleServer& server, CLIStream& arguments, NodeType type) {
    std::string flag;
    arguments >> flag;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Follow flag required");
        return;
    }
    // Only the exact word: "TRUE" or "1" turn following off.
    const bool follow = flag == "true";
    for (const std::weak_ptr<NodeBase>& weakNode : server.GetScene().GetNodesOfType(type, {}, {})) {
        if (auto gizmo = std::dynamic_pointer_cast<GizmoNode>(weakNode.lock())) {
            gizmo->SetHeadposeFollow(follow);
        }
    }
}

// ---- Gizmo filters ------------------------------------------------------------------

// The server device's gizmo filter names, each with its label (the name
// itself unless the device's property definitions give one). Empty (logged)
// when the names cannot be had.
struct GizmoFilter {
    std::string name;
    std::string label;
};

bool GetGizmoFilters(AMessagePipeRequestReply* client, std::vector<GizmoFilter>& filters) {
    sd::GetGizmoFilterProperties::Reply names;
    if (!MessageUtils::SendReceive(client, sd::GetGizmoFilterProperties(), names, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send get gizmo filter properties command to DorvaleServerSparseDevice");
        return false;
    }
    std::unordered_map<std::string, size_t> indexOfName;
    for (const std::string& name : names.properties()) {
        indexOfName.emplace(name, filters.size());
        filters.push_back({name, name});
    }

    // The labels are a nicety: the list goes on without them.
    sd::GetConfigurationPropertyInfo::Reply info;
    sd::GetConfigurationPropertyInfo::Error error;
    if (!MessageUtils::SendReceive(client, sd::GetConfigurationPropertyInfo(), info, error,
                                   kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send get configuration property info command to DorvaleServerSparseDevice");
    } else if (error.has_error()) {
        LOG_FORCED(kLogError, "Error on get configuration property info command %s", error.error().c_str());
    } else {
        for (const cfg::ConfigurationProperty& property : info.property_info().properties()) {
            const cfg::CommonProperty& common = property.property();
            auto found = indexOfName.find(common.name());
            if (found != indexOfName.end() && !common.label().empty()) {
                filters[found->second].label = common.label();
            }
        }
    }
    return true;
}

void PrintGizmoFilters(const std::vector<GizmoFilter>& filters, AMessagePipeRequestReply* client) {
    sd::GetDeviceConfiguration::Reply configuration;
    if (!SendDeviceConfigurationRequest(configuration, client)) {
        return;
    }
    std::unordered_map<std::string, const GizmoFilter*> filterOfName;
    for (const GizmoFilter& filter : filters) {
        filterOfName.emplace(filter.name, &filter);
    }
    ConsoleTable table(console::kTableWidth);
    table.PrintTopBorder();
    table.PrintLine("Gizmo Filter");
    table.SetColumnWidths({50, 50, 50});
    table.PrintRow({"Gizmo Filter Category", "Label", "Enabled"});
    table.PrintSeparator();
    for (const cfg::ConfigurationSetting& setting : configuration.settings()) {
        auto found = filterOfName.find(setting.name());
        if (found == filterOfName.end()) {
            continue;
        }
        const bool enabled = setting.value().value_case() == cfg::Variant::kBoolValue && setting.value().bool_value();
        table.PrintRow({setting.name(), found->second->label, enabled ? "true" : "false"});
    }
    table.PrintBottomBorder();
}

}  // namespace

// ---- Selection and removal --------------------------------------------------------------

void CLIProcessor::RemoveNode(DorvaleServer& server, CLIStream& arguments) {
    Uuid id;
    if (!GetUUIDFromCLIStream(arguments, "Node", true, id)) {
        return;
    }
    // Only the room graph is searched: a gizmo's id removes nothing.
    server.GetScene().RemoveNode(id, true);
    server.RequestRefresh();
}

void CLIProcessor::SelectNode(DorvaleServer& server, CLIStream& arguments) {
    std::shared_ptr<NodeBase> node = console::ReadNode(server, arguments);
    if (!node) {
        return;
    }
    std::shared_ptr<SelectionManager> selection = server.GetScene().GetSelectionManager();
    if (selection && selection->SelectNode(node)) {
        server.RequestRefresh();
        return;
    }
    LOG_FORCED(kLogError, "Failed to select node with ID %s", node->GetID().ToString().c_str());
}

// ---- Properties --------------------------------------------------------------------------

void CLIProcessor::SetNodeProperty(DorvaleServer& server, CLIStream& arguments) {
    std::shared_ptr<NodeBase> node = console::ReadNode(server, arguments);
    if (!node) {
        return;
    }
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
        glm::vec3 value(0.0f);
        if (GetVec3FromCLIStream(arguments, candidate.label, value)) {
            candidate.apply(*node, value);
            server.RequestRefresh();
        }
        return;
    }
    if (Contains(property, "name")) {
        std::string name;
        if (!ReadRestOfLine(arguments, name)) {
            LOG_FORCED(kLogError, "Node name required");
            return;
        }
        node->SetName(name);
        server.RequestRefresh();
        return;
    }
    LOG_FORCED(kLogError, "Node property name %s is invalid", typed.c_str());
}

void CLIProcessor::SetMaterialProperty(DorvaleServer& server, CLIStream& arguments) {
    std::shared_ptr<Material> material = console::ReadMaterial(server, arguments);
    if (!material) {
        return;
    }
    std::string typed;
    arguments >> typed;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Material property name required");
        return;
    }
    const std::string property = ToLower(typed);
    for (const MaterialTextureProperty& candidate : kMaterialTextureProperties) {
        if (Contains(property, candidate.match)) {
            if (SetMaterialTexture(server, arguments, *material, candidate)) {
                server.RequestRefresh();
            }
            return;
        }
    }
    for (const MaterialColorProperty& candidate : kMaterialColorProperties) {
        if (Contains(property, candidate.match)) {
            glm::vec4 color(0.0f);
            if (GetColorFromCLIStream(arguments, candidate.label, color)) {
                ((*material).*candidate.apply)(color);
                server.RequestRefresh();
            }
            return;
        }
    }
    if (Contains(property, "shininess")) {
        float shininess = 0.0f;
        if (ReadFloat(arguments, "Shininess value is required", shininess)) {
            material->SetShininess(shininess);
            server.RequestRefresh();
        }
        return;
    }
    LOG_FORCED(kLogError, "Material property name %s is invalid", typed.c_str());
}

void CLIProcessor::SetLightProperty(DorvaleServer& server, CLIStream& arguments) {
    Uuid id;
    if (!GetUUIDFromCLIStream(arguments, "LightNode", true, id)) {
        return;
    }
    // The room's lights only: the default lights live in the splash graph.
    std::shared_ptr<SceneGraph> room = server.GetScene().GetRoomSceneGraph();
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
    bool changed = false;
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
        changed = SetLightFloat(arguments, "Cone angle value is required", *light, &LightNode::SetConeAngle);
    } else {
        LOG_FORCED(kLogError, "Light property name %s is invalid", typed.c_str());
    }
    if (changed) {
        server.RequestRefresh();
    }
}

void CLIProcessor::SetNodeShader(DorvaleServer& server, CLIStream& arguments) {
    Uuid id;
    if (!GetUUIDFromCLIStream(arguments, "Node", true, id)) {
        return;
    }
    int32_t subMeshIndex = 0;
    arguments >> subMeshIndex;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Sub mesh index required");
        return;
    }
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
    if (!meshNode || !meshNode->GetMesh()) {
        LOG_FORCED(kLogError, "Node with ID %s is not a mesh node with a mesh", id.ToString().c_str());
        return;
    }
    // A token that starts with digits is an id (their value); anything else
    // is a name.
    ShaderManager& shaders = ShaderManager::GetInstance();
    std::shared_ptr<Shader> shader;
    std::istringstream number(token);
    uint64_t shaderId = 0;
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
    server.RequestRefresh();
}

void CLIProcessor::SetGlobalAmbient(DorvaleServer& server, CLIStream& arguments) {
    glm::vec3 color(0.0f);
    if (!GetColor3FromCLIStream(arguments, "Global Ambient Color", color)) {
        return;
    }
    LightNode::SetGlobalAmbientColor(color);
    server.RequestRefresh();
}

void CLIProcessor::SetHandGestureGizmosHeadposeFollow(DorvaleServer& server, CLIStream& arguments) {
    SetGizmosHeadposeFollow(server, arguments, NodeType::HandGestureGizmo);
}

void CLIProcessor::SetInputControllerGizmosHeadposeFollow(DorvaleServer& server, CLIStream& arguments) {
    SetGizmosHeadposeFollow(server, arguments, NodeType::InputControllerGizmo);
}

// ---- Scene-view camera -------------------------------------------------------------------

void CLIProcessor::SetSceneViewCameraPosition(DorvaleServer& server, CLIStream& arguments) {
    glm::vec3 position(0.0f);
    if (!GetVec3FromCLIStream(arguments, "Position", position)) {
        return;
    }
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        LOG_FORCED(kLogError, "No scene view camera to set the position of");
        return;
    }
    camera->SetWorldPosition(position);
    server.RequestRefresh();
}

void CLIProcessor::SetSceneViewCameraRotation(DorvaleServer& server, CLIStream& arguments) {
    glm::vec3 degrees(0.0f);
    if (!GetVec3FromCLIStream(arguments, "Rotation", degrees)) {
        return;
    }
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        LOG_FORCED(kLogError, "No scene view camera to set the rotation of");
        return;
    }
    camera->SetWorldRotation(QuatFromEulerDegrees(degrees));
    server.RequestRefresh();
}

// ---- Gizmo filters --------------------------------------------------------------------

void CLIProcessor::FilterGizmo(CLIStream& arguments, AMessagePipeRequestReply* client) {
    enum class Apply { None, One, All };
    Apply apply = Apply::None;
    bool value = false;
    std::string filterName;
    std::string word;
    arguments >> word;
    if (arguments.failState == CLIStream::kGood) {
        if (word == "all" || word == "none") {
            apply = Apply::All;
            value = word == "all";
        } else {
            std::string flag;
            arguments >> flag;
            if (arguments.failState != CLIStream::kGood) {
                LOG_FORCED(kLogError, "gizmo-filter with a filter name parameter requires an enabled flag");
                return;
            }
            apply = Apply::One;
            filterName = word;
            value = flag == "true";
        }
    }

    std::vector<GizmoFilter> filters;
    if (!GetGizmoFilters(client, filters)) {
        return;
    }

    if (apply != Apply::None) {
        sd::SetDeviceConfiguration message;
        if (apply == Apply::One) {
            // Not checked against the list: the device stores an unknown
            // name as a new setting, with a warning of its own.
            LOG_FORCED(kLogInfo, value ? "Enabling gizmo filter %s" : "Disabling gizmo filter %s", filterName.c_str());
            console::AddBoolSetting(message, filterName, value);
        } else {
            LOG_FORCED(kLogInfo, "Setting all gizmo filter properties to %s", value ? "true" : "false");
            for (const GizmoFilter& filter : filters) {
                console::AddBoolSetting(message, filter.name, value);
            }
        }
        if (!SendDeviceConfigurationMessage(message, client)) {
            return;
        }
    }
    PrintGizmoFilters(filters, client);
}

}  // namespace qv
