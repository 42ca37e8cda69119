// CLIProcessor's console: the command dispatcher, the requests to the server
// device, the render and setting switches, the argument readers and the
// device-configuration requests.
#include <dorvaleserver/app/dorvalecliprocessor.h>

#include "consolesupport.h"

#include <array>
#include <functional>
#include <string_view>

#include "configurationsettings.pb.h"
#include "dorvale.pb.h"
#include "sparsedevicerequests.pb.h"

#include <logging/logger.h>
#include <messaging/messageutils.h>
#include <utils/clistream.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/scene/core/nodebase.h>
#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/scene/resources/material.h>
#include <dorvaleserver/scene/resources/resourcemanager.h>
#include <dorvaleserver/sceneutils/observedgeometrycache.h>
#include <dorvaleserver/sceneutils/selectionmanager.h>

namespace qv {
namespace {

// Returns string literals, so the result can be handed straight to a %s.
const char* EnabledText(bool enabled) {
    return enabled ? "enabled" : "disabled";
}

// What one command works with.
struct CommandContext {
    // References only: the context is built in ProcessCommand for a single call and must not be
    // kept by an action once it returns.
    DorvaleServer& server;
    AMessagePipeRequestReply* client;
    CLIStream& arguments;
};

using CommandAction = void (*)(CommandContext&);

// A plain function pointer serves as the action, so the lambdas in the table cannot capture
// anything; what they need comes through CommandContext. The word is a view and has to refer to
// text that outlives the table, as the literals do.
struct Command {
    std::string_view word;
    CommandAction action;
};

// ---- Requests to the server device ----------------------------------------------

// The texts of one path request.
struct PathRequestTexts {
    // A printf format that is given the path, so it needs exactly one %s; errorReply likewise,
    // with the device's error text. The other two are printed as plain text.
    const char* logged;          // before sending, with the path
    const char* missing;         // no path token
    const char* exchangeFailed;  // no usable answer
    const char* errorReply;      // the request's Error, with its text
};

// Reads the path, sends request (its path set) and reports the answer.
template <typename Request>
void SendPathRequest(CommandContext& context, Request request, const PathRequestTexts& texts) {
    std::string path;
    context.arguments >> path;
    // Stops before the request is sent, so the device never gets one without a path.
    if (context.arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "%s", texts.missing);
        return;
    }
    LOG_FORCED(kLogInfo, texts.logged, path.c_str());
    // The request came in by value, so this completes a private copy and keeps the fields the
    // caller has set, such as the session filter.
    request.set_path(path);
    typename Request::Reply reply;
    typename Request::Error error;
    // The result tells only whether there was a usable answer. A refusal by the device also counts
    // as one and arrives in error, which is why error is looked at separately below.
    if (!MessageUtils::SendReceive(context.client, request, reply, error, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("%s", texts.exchangeFailed);
        return;
    }
    // Success is silent: with no error message set, the path logged before sending is all the user
    // sees.
    if (error.has_error_message()) {
        LOG_FORCED(kLogError, texts.errorReply, error.error_message().c_str());
    }
}

// The session requests carry one filter: everything.
template <typename Request>
Request SessionRequest() {
    // Shared by loading and saving, whose request types both have add_filters; the path is left
    // for SendPathRequest to set.
    Request request;
    request.add_filters(sd::SessionFilter_All);
    return request;
}

// The braces fill PathRequestTexts in the order of its fields. For load-model a/b the log shows
// "Mesh Path a/b", and if the device answers with the error "x" it goes on with "Error on load
// model command x".
void LoadModel(CommandContext& context) {
    SendPathRequest(context, sd::LoadModel(),
                    {"Mesh Path %s", "Model path required",
                     "Failed to send load model command to DorvaleServerSparseDevice", "Error on load model command %s"});
}

void LoadSession(CommandContext& context) {
    SendPathRequest(context, SessionRequest<sd::LoadSession>(),
                    {"Session Path %s", "Session path required",
                     "Failed to send load session command to DorvaleServerSparseDevice",
                     "Error on load session command %s"});
}

void SaveSession(CommandContext& context) {
    SendPathRequest(context, SessionRequest<sd::SaveSession>(),
                    {"Session Path %s", "Session path required",
                     "Failed to send save session command to DorvaleServerSparseDevice",
                     "Error on save session command %s"});
}

void LoadRoom(CommandContext& context) {
    SendPathRequest(context, sd::LoadRoom(),
                    {"Room Path %s", "Room path required", "Failed to send load room command to DorvaleServerSparseDevice",
                     "Error on load room command %s"});
}

void AddRoom(CommandContext& context) {
    SendPathRequest(context, sd::AddRoom(),
                    {"Room Path %s", "Room path required", "Failed to send add room command to DorvaleServerSparseDevice",
                     "Error on add room command %s"});
}

void ClearScene(CommandContext& context) {
    sd::ClearScene::Reply reply;
    // Has no path and no error message to receive, so it does not use SendPathRequest; only a
    // failed exchange is reported.
    if (!MessageUtils::SendReceive(context.client, sd::ClearScene(), reply, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send clear scene command to DorvaleServerSparseDevice");
    }
}

// ---- Switches ---------------------------------------------------------------------

// Flips one render switch through its getter and setter; the setter asks for
// the redraw.
template <bool (RenderFlags::*Get)() const, bool (RenderFlags::*Set)(bool)>
void FlipRenderFlag(CommandContext& context, const char* message) {
    RenderFlags& flags = context.server.GetRenderFlags();
    // What gets logged is the setter's return value and not the value passed in, so the message
    // tells the state the setter reports.
    const bool value = (flags.*Set)(!(flags.*Get)());
    LOG_FORCED(kLogInfo, message, EnabledText(value));
}

// Toggles a boolean setting of the server device and reports what it reads
// afterwards.
void ToggleSetting(CommandContext& context, const char* setting, const char* message) {
    // The toggle reports no result, so the setting is read back for the message. That makes three
    // exchanges in all: read, write and read again.
    ToggleDeviceConfigurationBool(setting, context.client);
    LOG_FORCED(kLogInfo, message, EnabledText(GetDeviceConfigurationBool(setting, context.client)));
}

// The context is unnamed because the flag is reached through static functions of
// ObservedGeometryCache: it is shared by the whole process, and no server object or device request
// is involved.
void ToggleEmptyBlocks(CommandContext&) {
    const bool show = !ObservedGeometryCache::GetShowEmptyCacheBlocks();
    ObservedGeometryCache::SetShowEmptyCacheBlocks(show);
    LOG_FORCED(kLogInfo, "observed-geometry-grid-empty-blocks %s", EnabledText(ObservedGeometryCache::GetShowEmptyCacheBlocks()));
}

void ResetCameraSize(CommandContext& context) {
    // Index 1 stands for the scene view camera; any other index resizes the device view camera.
    if (context.server.GetActiveCameraIndex() == 1) {
        context.server.SetSceneViewCameraSize(0, 0, 0, true);
    } else {
        context.server.SetDeviceViewCameraSize(0, 0, 0, true);
    }
}

void DeleteSelectedNodes(CommandContext& context) {
    // The scene may have no selection manager. Then nothing is deleted, but the refresh below is
    // still requested.
    if (std::shared_ptr<SelectionManager> selection = context.server.GetScene().GetSelectionManager()) {
        selection->DeleteSelectedNodes();
    }
    context.server.RequestRefresh();
}

void ClearSelection(CommandContext& context) {
    // Without a selection manager there is no selection to clear, and the command does nothing.
    if (std::shared_ptr<SelectionManager> selection = context.server.GetScene().GetSelectionManager()) {
        selection->ClearSelectedNodes();
    }
}

// Adapts a CLIProcessor operation to the table.
template <void (*Operation)(DorvaleServer&, CLIStream&)>
void WithArguments(CommandContext& context) {
    // Operation is a template argument and not a runtime one, so each operation gets its own plain
    // function with the signature that CommandAction asks for. The operation reads its arguments
    // from the stream, which already stands behind the command word.
    Operation(context.server, context.arguments);
}

template <void (*Operation)(DorvaleServer&)>
void WithServer(CommandContext& context) {
    // For operations that take no arguments; anything typed after the command word is left unread.
    Operation(context.server);
}

using C = CLIProcessor;
using F = RenderFlags;

// Every command word, in the order of comparison.
const std::array kCommands = std::to_array<Command>({
    {"load-model", LoadModel},
    {"load-session", LoadSession},
    {"save-session", SaveSession},
    {"load-room", LoadRoom},
    {"add-room", AddRoom},
    {"clear-scene", ClearScene},
    {"clean-resources", [](CommandContext& c) { c.server.GetScene().CleanResources(false, false); }},
    {"key-bindings", [](CommandContext&) { CLIProcessor::PrintKeyBindings(); }},
    {"scene-aabb", [](CommandContext& c) { FlipRenderFlag<&F::GetSceneAABB, &F::SetSceneAABB>(c, "scene-aabb %s"); }},
    {"mesh-node-aabb",
     [](CommandContext& c) { FlipRenderFlag<&F::GetMeshNodeAABB, &F::SetMeshNodeAABB>(c, "mesh-node-aabb %s"); }},
    {"gizmo-node-aabb",
     [](CommandContext& c) { FlipRenderFlag<&F::GetGizmoNodeAABB, &F::SetGizmoNodeAABB>(c, "gizmo-node-aabb %s"); }},
    {"mesh-aabb", [](CommandContext& c) { FlipRenderFlag<&F::GetMeshAABB, &F::SetMeshAABB>(c, "mesh-aabb %s"); }},
    {"mesh-bv", [](CommandContext& c) { FlipRenderFlag<&F::GetMeshBV, &F::SetMeshBV>(c, "mesh-bv %s"); }},
    {"mesh-comp-aabb",
     [](CommandContext& c) {
         // The flag's getter and setter are fixed at compile time, so they must be given as a
         // matching pair: a mismatched pair would still compile, and would set one flag from the
         // state of another.
         FlipRenderFlag<&F::GetMeshComponentAABB, &F::SetMeshComponentAABB>(c, "mesh-comp-aabb %s");
     }},
    {"mesh-comp-bv",
     [](CommandContext& c) { FlipRenderFlag<&F::GetMeshComponentBV, &F::SetMeshComponentBV>(c, "mesh-comp-bv %s"); }},
    {"scene-nodes", [](CommandContext& c) { FlipRenderFlag<&F::GetMeshNodes, &F::SetMeshNodes>(c, "scene-nodes %s"); }},
    {"gizmo-filter", [](CommandContext& c) { CLIProcessor::FilterGizmo(c.arguments, c.client); }},
    {"texturing", [](CommandContext& c) { FlipRenderFlag<&F::GetTexturing, &F::SetTexturing>(c, "texturing %s"); }},
    {"lighting", [](CommandContext& c) { FlipRenderFlag<&F::GetLighting, &F::SetLighting>(c, "lighting %s"); }},
    {"observed-geometry-grid",
     [](CommandContext& c) { ToggleSetting(c, "ObservedGeometryShowCacheBlocks", "observed geometry grid %s"); }},
    {"observed-geometry-grid-empty-blocks", ToggleEmptyBlocks},
    {"observed-geometry-data",
     [](CommandContext& c) { ToggleSetting(c, "ObservedGeometryShowCacheData", "observed geometry data %s"); }},
    {"observed-planar-features",
     [](CommandContext& c) { ToggleSetting(c, "CoPlanarShowFeatures", "observed coplanar features %s"); }},
    {"light-mesh", [](CommandContext& c) { ToggleSetting(c, "RenderLightMesh", "light mesh %s"); }},
    {"render-light-mesh", [](CommandContext& c) { ToggleSetting(c, "RenderLightMesh", "light mesh %s"); }},
    {"eye-gaze", [](CommandContext& c) { ToggleSetting(c, "EyeFixationGizmoRenderGaze", "eye gaze %s"); }},
    {"render-eye-gaze", [](CommandContext& c) { ToggleSetting(c, "EyeFixationGizmoRenderGaze", "eye gaze %s"); }},
    {"switch-camera", [](CommandContext& c) { c.server.SwitchCamera(); }},
    {"switch-scene-view", [](CommandContext& c) { c.server.ToggleSceneViewCameraMode(); }},
    {"reset-camera-size", ResetCameraSize},
    {"reset-scene-view-camera", [](CommandContext& c) { c.server.ResetSceneViewCamera(); }},
    {"view-frustum", [](CommandContext& c) { ToggleSetting(c, "DeviceViewCameraShowViewFrustum", "view frustum %s"); }},
    {"meshing-frustum",
     [](CommandContext& c) { ToggleSetting(c, "DeviceViewCameraShowMeshingFrustum", "meshing frustum %s"); }},
    {"set-scene-view-position", WithArguments<&C::SetSceneViewCameraPosition>},
    {"set-scene-view-pos", WithArguments<&C::SetSceneViewCameraPosition>},
    {"set-scene-view-rotation", WithArguments<&C::SetSceneViewCameraRotation>},
    {"set-scene-view-rot", WithArguments<&C::SetSceneViewCameraRotation>},
    {"set-node-shader", WithArguments<&C::SetNodeShader>},
    {"set-node-property", WithArguments<&C::SetNodeProperty>},
    {"set-node-prop", WithArguments<&C::SetNodeProperty>},
    {"set-material-property", WithArguments<&C::SetMaterialProperty>},
    {"set-mat-prop", WithArguments<&C::SetMaterialProperty>},
    {"set-light-property", WithArguments<&C::SetLightProperty>},
    {"set-light-prop", WithArguments<&C::SetLightProperty>},
    {"set-global-ambient", WithArguments<&C::SetGlobalAmbient>},
    {"print-global-ambient", WithServer<&C::PrintGlobalAmbient>},
    {"print-scene", WithServer<&C::PrintScene>},
    {"print-node", WithArguments<&C::PrintNode>},
    {"print-selected-nodes", WithServer<&C::PrintSelectedNodes>},
    {"print-selected", WithServer<&C::PrintSelectedNodes>},
    {"print-selection", WithServer<&C::PrintSelectedNodes>},
    {"print-material", WithArguments<&C::PrintMaterial>},
    {"print-mesh", WithArguments<&C::PrintMesh>},
    {"print-mesh-entry", WithArguments<&C::PrintMeshEntry>},
    {"print-loading", WithServer<&C::PrintLoading>},
    {"print-media", WithArguments<&C::PrintMedia>},
    {"print-scene-view-camera", WithServer<&C::PrintSceneViewCamera>},
    {"print-device-view-camera", WithServer<&C::PrintDeviceViewCamera>},
    {"create-image-target", WithArguments<&C::AddImageTarget>},
    {"add-image-target", WithArguments<&C::AddImageTarget>},
    {"remove-image-target", WithArguments<&C::RemoveImageTarget>},
    {"delete-image-target", WithArguments<&C::RemoveImageTarget>},
    {"remove-selected-nodes", DeleteSelectedNodes},
    {"delete-selected-nodes", DeleteSelectedNodes},
    {"remove-node", WithArguments<&C::RemoveNode>},
    {"delete-node", WithArguments<&C::RemoveNode>},
    {"select-node", WithArguments<&C::SelectNode>},
    {"clear-selection", ClearSelection},
    {"parent-node", WithArguments<&C::ParentNode>},
    {"set-node-parent", WithArguments<&C::ParentNode>},
    {"parent-selection", WithArguments<&C::ParentSelection>},
    {"set-controls-headpose-follow", WithArguments<&C::SetInputControllerGizmosHeadposeFollow>},
    {"set-hands-headpose-follow", WithArguments<&C::SetHandGestureGizmosHeadposeFollow>},
    {"create-room", WithArguments<&C::CreateRoom>},
    {"create-empty-room", WithArguments<&C::CreateRoom>},
    {"add-empty-room", WithArguments<&C::CreateRoom>},
    {"create-light", WithArguments<&C::CreateLight>},
    {"add-light", WithArguments<&C::CreateLight>},
    {"create-quad", WithArguments<&C::CreateQuad>},
    {"add-quad", WithArguments<&C::CreateQuad>},
    {"create-cube", WithArguments<&C::CreateCube>},
    {"add-cube", WithArguments<&C::CreateCube>},
    {"create-cone", WithArguments<&C::CreateCone>},
    {"add-cone", WithArguments<&C::CreateCone>},
    {"create-icosphere", WithArguments<&C::CreateIcoSphere>},
    {"add-icosphere", WithArguments<&C::CreateIcoSphere>},
    {"create-arrow", WithArguments<&C::CreateArrow>},
    {"add-arrow", WithArguments<&C::CreateArrow>},
});

// Reads up to count floats into values; false at the first one missing or
// not a number.
bool ReadFloats(CLIStream& arguments, float* values, int count) {
    // On failure the values read so far have already been written. For "1 2" with a count of 3,
    // values[0] and values[1] are set and the third read returns false, so callers pass a scratch
    // array and copy from it only on success.
    for (int i = 0; i < count; ++i) {
        arguments >> values[i];
        if (arguments.failState != CLIStream::kGood) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool CLIProcessor::ProcessCommand(DorvaleServer& server, AMessagePipeRequestReply* client, const std::string& line) {
    // One stream serves the whole line: the word is taken here and the command reads on from
    // there. For "create-room a b", the command finds a as its first argument.
    CLIStream arguments(line);
    std::string word;
    arguments >> word;
    // Logged before the look-up, so unknown words show up in the log as well.
    LOG_FORCED(kLogInfo, "Command %s", word.c_str());
    // A linear search for an exact, case-sensitive match. The first entry with the word wins, so a
    // second entry for the same word would never be reached.
    for (const Command& command : kCommands) {
        if (command.word == word) {
            CommandContext context{server, client, arguments};
            command.action(context);
            // True means that the word was recognised, not that the command worked; actions log
            // their own failures and return nothing.
            return true;
        }
    }
    // An unknown word reports nothing more here; telling the user is up to the caller.
    return false;
}

// ---- Argument readers ---------------------------------------------------------------

bool CLIProcessor::GetUUIDFromCLIStream(CLIStream& arguments, const std::string& label, bool required, Uuid& id) {
    // Returns true only when id has been filled from a well-formed token. With required set, a
    // missing token gets a message of its own, so the user can tell it from a malformed one.
    std::string token;
    arguments >> token;
    if (arguments.failState != CLIStream::kGood && required) {
        LOG_FORCED(kLogError, "%s id required", label.c_str());
        return false;
    }
    // The text is parsed into id directly, so callers must not use id after a false result.
    if (!Uuid::FromString(token, id)) {
        LOG_FORCED(kLogError, "%s id has invalid format", label.c_str());
        return false;
    }
    return true;
}

bool CLIProcessor::GetVec3FromCLIStream(CLIStream& arguments, const std::string& label, glm::vec3& value) {
    // Read into a local array first, so value is changed only when all three numbers are there.
    // With "1 2" the caller's vector keeps what it held.
    float read[3];
    if (!ReadFloats(arguments, read, 3)) {
        LOG_FORCED(kLogError, "%s X, Y and Z values are required", label.c_str());
        return false;
    }
    value = glm::vec3(read[0], read[1], read[2]);
    return true;
}

// Differs from the vector reader only in its message. The components are passed on as typed,
// without clamping: 2 stays 2.
bool CLIProcessor::GetColor3FromCLIStream(CLIStream& arguments, const std::string& label, glm::vec3& value) {
    float read[3];
    if (!ReadFloats(arguments, read, 3)) {
        LOG_FORCED(kLogError, "%s R, G, and B values are required", label.c_str());
        return false;
    }
    value = glm::vec3(read[0], read[1], read[2]);
    return true;
}

bool CLIProcessor::GetColorFromCLIStream(CLIStream& arguments, const std::string& label, glm::vec4& value) {
    float read[4];
    // The alpha is as mandatory as the other three; a line with only R, G and B is refused, and
    // value stays as it was.
    if (!ReadFloats(arguments, read, 4)) {
        LOG_FORCED(kLogError, "%s R, G, B and A values are required", label.c_str());
        return false;
    }
    value = glm::vec4(read[0], read[1], read[2], read[3]);
    return true;
}

// ---- Look-ups -----------------------------------------------------------------------

std::shared_ptr<NodeBase> console::ReadNode(DorvaleServer& server, CLIStream& arguments) {
    Uuid id;
    // The reader has logged the reason by now, a missing or a malformed id, so the empty result
    // needs no further message.
    if (!CLIProcessor::GetUUIDFromCLIStream(arguments, "Node", true, id)) {
        return nullptr;
    }
    // The scene hands out a weak reference. Locking it gives an empty pointer when no such node
    // exists, and otherwise keeps the node alive for as long as the caller holds the result.
    std::shared_ptr<NodeBase> node = server.GetScene().GetNode(id).lock();
    // Only a well-formed id gets this far, so the message can name it. The function then returns
    // the empty pointer, and callers have to check for it.
    if (!node) {
        LOG_FORCED(kLogError, "Node with ID %s does not exist in the scene", id.ToString().c_str());
    }
    return node;
}

std::shared_ptr<Material> console::ReadMaterial(DorvaleServer& server, CLIStream& arguments) {
    Uuid id;
    if (!CLIProcessor::GetUUIDFromCLIStream(arguments, "Material", true, id)) {
        return nullptr;
    }
    std::shared_ptr<ResourceManager> resources = server.GetScene().GetResourceManager();
    // A scene without a resource manager is treated like one without the material: the same
    // message is logged and the result is empty.
    std::shared_ptr<Material> material = resources ? resources->GetMaterialByID(id) : nullptr;
    if (!material) {
        LOG_FORCED(kLogError, "Material with ID %s does not exist in the scene", id.ToString().c_str());
    }
    return material;
}

// ---- Device configuration --------------------------------------------------------------

bool SendDeviceConfigurationMessage(const sd::SetDeviceConfiguration& message, AMessagePipeRequestReply* client) {
    sd::SetDeviceConfiguration::Reply reply;
    sd::SetDeviceConfiguration::Error error;
    // There are two ways to fail, each with its own message: no usable answer at all, handled
    // here, and an answer in which the device refuses, handled below. Callers get false for both
    // and need not log again.
    if (!MessageUtils::SendReceive(client, message, reply, error, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send set device configuration command to DorvaleServerSparseDevice");
        return false;
    }
    // An exchange that worked can still carry a refusal, so the settings count as sent only after
    // this check.
    if (error.has_error()) {
        LOG_FORCED(kLogError, "Error on set device configuration command %s", error.error().c_str());
        return false;
    }
    return true;
}

// The request names no setting, so callers search the settings in the reply for the ones they
// want. The reply is to be used only after a true result.
bool SendDeviceConfigurationRequest(sd::GetDeviceConfiguration::Reply& reply, AMessagePipeRequestReply* client) {
    sd::GetDeviceConfiguration::Error error;
    if (!MessageUtils::SendReceive(client, sd::GetDeviceConfiguration(), reply, error, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send get device configuration command to DorvaleServerSparseDevice");
        return false;
    }
    if (error.has_error()) {
        LOG_FORCED(kLogError, "Error on get device configuration command %s", error.error().c_str());
        return false;
    }
    return true;
}

// Fetches the configuration anew on each call and keeps no copy, so the answer is current but
// costs an exchange. False has several meanings: the setting is off, is absent, is not a boolean,
// or could not be read.
bool GetDeviceConfigurationBool(const std::string& name, AMessagePipeRequestReply* client) {
    sd::GetDeviceConfiguration::Reply reply;
    if (!SendDeviceConfigurationRequest(reply, client)) {
        return false;
    }
    for (const cfg::ConfigurationSetting& setting : reply.settings()) {
        // The first setting with the name decides, even when it turns out not to be a boolean; the
        // search does not go on to a later one.
        if (setting.name() == name) {
            // The type is checked before the value, so a number or a text under this name reads as
            // false and is not converted.
            return setting.value().value_case() == cfg::Variant::kBoolValue && setting.value().bool_value();
        }
    }
    return false;
}

void console::AddBoolSetting(sd::SetDeviceConfiguration& message, const std::string& name, bool value) {
    // The message owns the new entry; the pointer is only for filling it in. Each call appends
    // one, so repeated calls gather several settings in one message, and an earlier entry with the
    // same name is not replaced.
    cfg::ConfigurationSetting* setting = message.add_settings();
    setting->set_name(name);
    // Setting the boolean also selects the variant's type, which is what the readers check through
    // value_case.
    setting->mutable_value()->set_bool_value(value);
}

bool SetDeviceConfigurationBool(const std::string& name, bool value, AMessagePipeRequestReply* client) {
    // Builds a message with a single setting. To change several at once, fill one message with
    // AddBoolSetting and send it once, which saves an exchange for each further setting.
    sd::SetDeviceConfiguration message;
    console::AddBoolSetting(message, name, value);
    return SendDeviceConfigurationMessage(message, client);
}

void ToggleDeviceConfigurationBool(const std::string& name, AMessagePipeRequestReply* client) {
    // The inner call runs first: it reads the value, and its opposite is then sent. A setting that
    // reads true is sent as false; one the configuration does not list reads as false and is sent
    // as true. The result of the write is dropped, so a caller that needs to know the outcome has
    // to read the setting again.
    SetDeviceConfigurationBool(name, !GetDeviceConfigurationBool(name, client), client);
}

}  // namespace qv
