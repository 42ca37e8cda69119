// The console's view commands: the debug render switches (render flags and
// the server device's display settings), the gizmo filters and the cameras.
#include <dorvaleserver/console/consoleregistry.h>

#include "consolesupport.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/renderflags.h>
#include <dorvaleserver/console/consolearguments.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

// Returns string literals, so the result can go straight to a %s and needs no freeing.
const char* EnabledText(bool enabled) {
    return enabled ? "enabled" : "disabled";
}

// The commands that are more than a switch.
struct ConsoleView {
    // The two camera setters take the server and the arguments, while FilterGizmo takes the whole
    // context because it also needs the client. All three are registered as handlers as they are,
    // so a handler must go on accepting both forms.
    static void SetSceneViewCameraPosition(ICommandHost& server, CLIStream& arguments);
    static void SetSceneViewCameraRotation(ICommandHost& server, CLIStream& arguments);
    static void FilterGizmo(ConsoleContext& context);
};

// ---- Switches and cameras ---------------------------------------------------------------------

// Flips one render switch through its getter and setter; the setter asks for
// the redraw.
template <bool (RenderFlags::*Get)() const, bool (RenderFlags::*Set)(bool)>
void FlipRenderFlag(ConsoleContext& context, const char* message) {
    RenderFlags& flags = context.server.GetRenderFlags();
    // The logged state is what the setter returns, not what was asked of it. With the getter at
    // false, the setter is called with true, and if it returns true the message "scene-aabb %s"
    // prints as "scene-aabb enabled".
    const bool value = (flags.*Set)(!(flags.*Get)());
    LOG_FORCED(kLogInfo, message, EnabledText(value));
}

// Toggles a boolean setting of the server device and reports what it reads
// afterwards.
void ToggleSetting(ConsoleContext& context, const char* setting, const char* message) {
    // The toggle returns nothing, so the outcome is learned by asking the device again. One
    // command therefore costs three exchanges: a read and a write inside the toggle, then the read
    // for the message.
    ToggleDeviceConfigurationBool(setting, context.client);
    LOG_FORCED(kLogInfo, message, EnabledText(GetDeviceConfigurationBool(setting, context.client)));
}

void ToggleEmptyBlocks(ConsoleContext& context) {
    // This switch lives in the server's own sensing settings, not in the device's configuration,
    // so it is flipped directly and no message is sent.
    ObservedGeometrySettings& settings = context.server.GetSensing().GetObservedGeometrySettings();
    settings.SetShowEmptyCacheBlocks(!settings.GetShowEmptyCacheBlocks());
    LOG_FORCED(kLogInfo, "observed-geometry-grid-empty-blocks %s", EnabledText(settings.GetShowEmptyCacheBlocks()));
}

void ResetCameraSize(ConsoleContext& context) {
    // On the main thread, as a client's resize: it owns the window and the
    // render targets. Without a viewport there is neither, and the cameras
    // are resized here.
    ICommandHost& server = context.server;
    // The task may run after this function has returned, so it captures only the server, which
    // must outlive it, and not the context. The active camera is looked up inside the task: the
    // camera that is resized is the one active when the task runs, not when the command was typed.
    auto reset = [&server] {
        // Index 1 selects the scene view camera; any other index is treated as the device view
        // camera.
        if (server.GetActiveCameraIndex() == 1) {
            server.SetSceneViewCameraSize(0, 0, 0, true);
        } else {
            server.SetDeviceViewCameraSize(0, 0, 0, true);
        }
    };
    // A false result means that the task was not queued, so it is run here instead. Exactly one of
    // the two paths carries it out.
    if (!server.QueueViewportTask(reset)) {
        reset();
    }
    server.RequestRefresh();
}

// ---- Gizmo filters ------------------------------------------------------------------

// The server device's gizmo filter names, each with its label (the name
// itself unless the device's property definitions give one). Empty (logged)
// when the names cannot be had.
struct GizmoFilter {
    // The key that ties the three replies together: it is looked up among the property definitions
    // for a label and among the configuration's settings for the value. The label is for display
    // only.
    std::string name;
    std::string label;
};

// Appends to filters, which the caller passes in empty. Only the first request decides the result;
// when the one for the labels fails, the names alone are still returned with true.
bool GetGizmoFilters(AMessagePipeRequestReply* client, std::vector<GizmoFilter>& filters) {
    sd::GetGizmoFilterProperties::Reply names;
    if (!MessageUtils::SendReceive(client, sd::GetGizmoFilterProperties(), names, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send get gizmo filter properties command to DorvaleServerSparseDevice");
        return false;
    }
    // Holds positions rather than pointers, because filters grows while the map is being filled
    // and a vector may move its elements when it grows.
    std::unordered_map<std::string, size_t> indexOfName;
    for (const std::string& name : names.properties()) {
        // Must come before the push_back: size() is then the position the new element is about to
        // take, 0 for the first name and 1 for the second. For a name listed twice, emplace keeps
        // the first position.
        indexOfName.emplace(name, filters.size());
        filters.push_back({name, name});
    }

    // The labels are a nicety: the list goes on without them.
    sd::GetConfigurationPropertyInfo::Reply info;
    sd::GetConfigurationPropertyInfo::Error error;
    // A failed exchange and an error from the device are both logged and then passed over, leaving
    // each label equal to its name.
    if (!MessageUtils::SendReceive(client, sd::GetConfigurationPropertyInfo(), info, error,
                                   kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send get configuration property info command to DorvaleServerSparseDevice");
    } else if (error.has_error()) {
        LOG_FORCED(kLogError, "Error on get configuration property info command %s", error.error().c_str());
    } else {
        for (const cfg::ConfigurationProperty& property : info.property_info().properties()) {
            const cfg::CommonProperty& common = property.property();
            // The reply may describe properties that are not gizmo filters; these are not in the
            // map and are skipped. An empty label is ignored too, so the table does not get a
            // blank cell in place of the name.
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
    // The current values are asked for here, so after a change the table shows what the device now
    // holds and not what was sent. A failure is already logged by the call, and no table is begun.
    if (!SendDeviceConfigurationRequest(configuration, client)) {
        return;
    }
    // Points into filters, which is const here and does not change while the map is in use.
    std::unordered_map<std::string, const GizmoFilter*> filterOfName;
    for (const GizmoFilter& filter : filters) {
        filterOfName.emplace(filter.name, &filter);
    }
    ConsoleTable table(console::kTableWidth);
    table.PrintTopBorder();
    table.PrintLine("Gizmo Filter");
    // The three columns take 150 of the table's 160 characters; keep that total below kTableWidth
    // when changing one.
    table.SetColumnWidths({50, 50, 50});
    table.PrintRow({"Gizmo Filter Category", "Label", "Enabled"});
    table.PrintSeparator();
    // The rows follow the order of the configuration's settings, not that of filters, and a filter
    // without a setting in the configuration gets no row.
    for (const cfg::ConfigurationSetting& setting : configuration.settings()) {
        auto found = filterOfName.find(setting.name());
        if (found == filterOfName.end()) {
            continue;
        }
        // The value is a variant, so its type is checked first; a setting that holds anything but
        // a boolean is shown as false.
        const bool enabled = setting.value().value_case() == cfg::Variant::kBoolValue && setting.value().bool_value();
        table.PrintRow({setting.name(), found->second->label, enabled ? "true" : "false"});
    }
    table.PrintBottomBorder();
}

}  // namespace

// ---- Scene-view camera -------------------------------------------------------------------

void ConsoleView::SetSceneViewCameraPosition(ICommandHost& server, CLIStream& arguments) {
    glm::vec3 position(0.0f);
    // The reader logs its own error and leaves position alone when a number is missing, so the
    // camera is not touched by a half-typed command.
    if (!console::GetVec3FromCLIStream(arguments, "Position", position)) {
        return;
    }
    // Holding the shared pointer keeps the camera alive until the function is done with it, and an
    // empty one means that there is no such camera.
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        LOG_FORCED(kLogError, "No scene view camera to set the position of");
        return;
    }
    camera->SetWorldPosition(position);
    // Reached only once the position has been set; the early returns ask for no refresh.
    server.RequestRefresh();
}

void ConsoleView::SetSceneViewCameraRotation(ICommandHost& server, CLIStream& arguments) {
    glm::vec3 degrees(0.0f);
    // Follows the same steps as the position command. The values are checked before the camera, so
    // with both wanting it is the missing values that get reported.
    if (!console::GetVec3FromCLIStream(arguments, "Rotation", degrees)) {
        return;
    }
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        LOG_FORCED(kLogError, "No scene view camera to set the rotation of");
        return;
    }
    // The three typed numbers are angles in degrees, in the order x, y, z, and are turned into the
    // quaternion the camera takes.
    camera->SetWorldRotation(QuatFromEulerDegrees(degrees));
    server.RequestRefresh();
}

// ---- Gizmo filters --------------------------------------------------------------------

void ConsoleView::FilterGizmo(ConsoleContext& context) {
    CLIStream& arguments = context.arguments;
    AMessagePipeRequestReply* client = context.client;
    // The arguments are first reduced to this choice and acted on only afterwards, so a command
    // with a missing flag is refused before anything is sent. None means list only, One sets
    // filterName, All sets the whole list.
    enum class Apply { None, One, All };
    Apply apply = Apply::None;
    bool value = false;
    std::string filterName;
    std::string word;
    arguments >> word;
    // Having no word is not an error: apply stays at None and the command goes straight to the
    // listing.
    if (arguments.failState == CLIStream::kGood) {
        // These two words are taken before filter names are considered, so a filter called all or
        // none could not be set on its own.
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
            // Only the exact word true enables. Any other word disables, so "gizmo-filter name
            // false" and "gizmo-filter name 1" both send false.
            value = flag == "true";
        }
    }

    std::vector<GizmoFilter> filters;
    // Fetched before any change, since all and none need the names to build their message and the
    // table needs them in every case. Without the list nothing is changed.
    if (!GetGizmoFilters(client, filters)) {
        return;
    }

    if (apply != Apply::None) {
        // Collects every setting of the command, so that setting all the filters takes one
        // exchange with the device instead of one for each filter.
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
        // The reason has been logged by the call; the table is left out, so that unchanged values
        // are not taken for the result.
        if (!SendDeviceConfigurationMessage(message, client)) {
            return;
        }
    }
    PrintGizmoFilters(filters, client);
}

namespace {

// A render switch row of the help screen.
template <bool (RenderFlags::*Get)() const, bool (RenderFlags::*Set)(bool)>
ConsoleCommand RenderSwitch(std::string_view word, std::string_view help, const char* message) {
    // The getter and setter are template arguments, so the handler needs to capture only the
    // message. That is a bare pointer kept for as long as the command is registered: pass a string
    // literal.
    return {.section = ConsoleSection::kDebugRender,
            .word = word,
            .help = {help},
            .handler = [message](ConsoleContext& c) { FlipRenderFlag<Get, Set>(c, message); }};
}

// A switch of the server device's settings.
ConsoleCommand SettingSwitch(ConsoleSection section, std::string_view word, std::vector<std::string_view> aliases,
                             std::string_view help, const char* setting, const char* message) {
    // The handler keeps the setting and message pointers, not copies of their text, so both must
    // outlive the registry. The literals passed below do.
    return {.section = section,
            .word = word,
            .aliases = std::move(aliases),
            .help = {help},
            .handler = [setting, message](ConsoleContext& c) { ToggleSetting(c, setting, message); }};
}

}  // namespace

void console::RegisterViewCommands(ConsoleRegistry& registry) {
    using F = RenderFlags;
    constexpr ConsoleSection kDebug = ConsoleSection::kDebugRender;
    constexpr ConsoleSection kCamera = ConsoleSection::kCamera;
    registry.Add(RenderSwitch<&F::GetSceneAABB, &F::SetSceneAABB>(
        "scene-aabb", "toggles drawing of the scene's bounding box", "scene-aabb %s"));
    registry.Add(RenderSwitch<&F::GetMeshNodeAABB, &F::SetMeshNodeAABB>(
        "mesh-node-aabb", "toggles drawing of the mesh nodes' bounding boxes", "mesh-node-aabb %s"));
    registry.Add(RenderSwitch<&F::GetGizmoNodeAABB, &F::SetGizmoNodeAABB>(
        "gizmo-node-aabb", "toggles drawing of the gizmo nodes' bounding boxes", "gizmo-node-aabb %s"));
    registry.Add(RenderSwitch<&F::GetMeshAABB, &F::SetMeshAABB>(
        "mesh-aabb", "toggles drawing of the meshes' bounding boxes", "mesh-aabb %s"));
    registry.Add(RenderSwitch<&F::GetMeshBV, &F::SetMeshBV>(
        "mesh-bv", "toggles drawing of the meshes' bounding volumes", "mesh-bv %s"));
    registry.Add(RenderSwitch<&F::GetMeshComponentAABB, &F::SetMeshComponentAABB>(
        "mesh-comp-aabb", "toggles drawing of the mesh components' bounding boxes", "mesh-comp-aabb %s"));
    registry.Add(RenderSwitch<&F::GetMeshComponentBV, &F::SetMeshComponentBV>(
        "mesh-comp-bv", "toggles drawing of mesh components' bounding volumes", "mesh-comp-bv %s"));
    registry.Add(RenderSwitch<&F::GetMeshNodes, &F::SetMeshNodes>(
        "scene-nodes", "toggles drawing of the mesh nodes", "scene-nodes %s"));
    // Not a RenderSwitch, as it takes arguments and works on a list of device settings. Without
    // arguments it only prints the table.
    registry.Add({.section = kDebug,
                  .word = "gizmo-filter",
                  .usage = "gizmo-filter [property [true | false] | all | none]",
                  .help = {"lists the gizmo filters, or sets one or all"},
                  .handler = ConsoleView::FilterGizmo});
    registry.Add(RenderSwitch<&F::GetTexturing, &F::SetTexturing>("texturing", "toggles texturing", "texturing %s"));
    registry.Add(RenderSwitch<&F::GetLighting, &F::SetLighting>("lighting", "toggles lighting", "lighting %s"));
    // The word and its alias share one handler, so light-mesh and render-light-mesh toggle the
    // same setting, RenderLightMesh. That string must match the device's setting name exactly, as
    // settings are compared by name.
    registry.Add(SettingSwitch(kDebug, "light-mesh", {"render-light-mesh"}, "toggles drawing of the lights' meshes",
                               "RenderLightMesh", "light mesh %s"));
    registry.Add(SettingSwitch(kDebug, "eye-gaze", {"render-eye-gaze"}, "toggles drawing of the eye gaze",
                               "EyeFixationGizmoRenderGaze", "eye gaze %s"));
    registry.Add(SettingSwitch(kDebug, "observed-geometry-grid", {},
                               "toggles drawing of the observed geometry cache blocks",
                               "ObservedGeometryShowCacheBlocks", "observed geometry grid %s"));
    // Registered by hand and not through SettingSwitch, because its value is held by the server's
    // sensing settings and not by the device.
    registry.Add({.section = kDebug,
                  .word = "observed-geometry-grid-empty-blocks",
                  .help = {"toggles the observed geometry grid's empty blocks"},
                  .handler = ToggleEmptyBlocks});
    registry.Add(SettingSwitch(kDebug, "observed-geometry-data", {}, "toggles drawing of the observed geometry data",
                               "ObservedGeometryShowCacheData", "observed geometry data %s"));
    registry.Add(SettingSwitch(kDebug, "observed-planar-features", {},
                               "toggles drawing of the observed coplanar features", "CoPlanarShowFeatures",
                               "observed coplanar features %s"));

    registry.Add({.section = kCamera,
                  .word = "switch-camera",
                  .help = {"shows the other camera in the window"},
                  .handler = [](ConsoleContext& c) { c.server.SwitchCamera(); }});
    registry.Add({.section = kCamera,
                  .word = "switch-scene-view",
                  .help = {"toggles the scene view camera's top-down mode"},
                  .handler = [](ConsoleContext& c) { c.server.ToggleSceneViewCameraMode(); }});
    // Has a function of its own where the neighbouring camera commands call the server directly,
    // because the resize has to be handed to the main thread when there is a viewport.
    registry.Add({.section = kCamera,
                  .word = "reset-camera-size",
                  .help = {"resets the shown camera's and window's size"},
                  .handler = ResetCameraSize});
    registry.Add({.section = kCamera,
                  .word = "reset-scene-view-camera",
                  .help = {"puts the scene view camera back at its configured pose"},
                  .handler = [](ConsoleContext& c) { c.server.ResetSceneViewCamera(); }});
    registry.Add(SettingSwitch(kCamera, "view-frustum", {}, "toggles the device view camera's view frustum gizmo",
                               "DeviceViewCameraShowViewFrustum", "view frustum %s"));
    registry.Add(SettingSwitch(kCamera, "meshing-frustum", {},
                               "toggles the device view camera's meshing frustum gizmo",
                               "DeviceViewCameraShowMeshingFrustum", "meshing frustum %s"));
    // The alias leads to the same handler, which receives the arguments that follow the command
    // word.
    registry.Add({.section = kCamera,
                  .word = "set-scene-view-position",
                  .aliases = {"set-scene-view-pos"},
                  .usage = "set-scene-view-position <x> <y> <z>",
                  .help = {"moves the scene view camera"},
                  .handler = ConsoleView::SetSceneViewCameraPosition});
    registry.Add({.section = kCamera,
                  .word = "set-scene-view-rotation",
                  .aliases = {"set-scene-view-rot"},
                  .usage = "set-scene-view-rotation <x> <y> <z>",
                  .help = {"turns the scene view camera (degrees)"},
                  .handler = ConsoleView::SetSceneViewCameraRotation});
}

}  // namespace qv
