// The console's creation group: procedural primitives, lights,
// empty rooms and image targets.
#include <dorvaleserver/console/consoleregistry.h>

#include <memory>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <utils/clistream.h>

#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvaleserver/host/commandhost.h>
#include <dorvaleserver/console/consolearguments.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/nodes/roomnode.h>
#include <dorvalescene/resources/primitives/arrow.h>
#include <dorvalescene/resources/primitives/cone.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/primitives/icosphere.h>
#include <dorvalescene/resources/primitives/quad.h>
#include <dorvalescene/nodeutils/lightutils.h>
#include <dorvalescene/nodeutils/primitiveutils.h>

namespace qv {
namespace {

// Creates primitives, lights, rooms and image targets on console commands, and removes image
// targets. RegisterCreateCommands ties each command word and its aliases to a static handler of
// ConsoleCreate, which reads its arguments from the stream and works on the host's scene or image
// tracking provider. The primitive handlers choose only a kind and its texts and leave the work to
// CreatePrimitive. Handlers return nothing, so success and failure show only in the log.
struct ConsoleCreate {
    static void CreateQuad(ICommandHost& server, CLIStream& arguments);
    static void CreateCube(ICommandHost& server, CLIStream& arguments);
    static void CreateCone(ICommandHost& server, CLIStream& arguments);
    static void CreateIcoSphere(ICommandHost& server, CLIStream& arguments);
    static void CreateArrow(ICommandHost& server, CLIStream& arguments);
    static void CreateLight(ICommandHost& server, CLIStream& arguments);
    static void CreateRoom(ICommandHost& server, CLIStream& arguments);
    static void AddImageTarget(ICommandHost& server, CLIStream& arguments);
    static void RemoveImageTarget(ICommandHost& server, CLIStream& arguments);
};

// Forced console output under the name of the command's own operation
// (function), which the shared operations below are handed.
#define QV_CONSOLE_LOG(function, level, ...) ::qv::Log(true, "", __FILE__, __LINE__, (function), (level), __VA_ARGS__)

// The optional name token; the default, with a warning, when there is none.
std::string ReadName(CLIStream& arguments, const char* defaultName, const char* function) {
    // The default is in place before the read, so the result relies on the stream leaving name
    // unchanged when there is no token. A missing name is only a warning and the command goes on.
    std::string name = defaultName;
    arguments >> name;
    if (arguments.failState != CLIStream::kGood) {
        QV_CONSOLE_LOG(function, kLogWarning, "No node name provided %s will be used", defaultName);
    }
    return name;
}

// The texts of one primitive kind.
struct PrimitiveTexts {
    const char* defaultName;
    const char* created;  // with the name and the id
    // Printed through "%s", so it may hold any text. The text in created is itself the format and
    // must hold exactly two %s, the name first and then the id.
    const char* failed;
};

// The one operation of the five primitive commands: a mesh node of the
// kind's shared mesh and material (shared by every node of the kind), typed
// as a primitive, at the origin at the top of the room graph.
template <typename Kind>
void CreatePrimitive(ICommandHost& server, CLIStream& arguments, const PrimitiveTexts& texts, const char* function) {
    // Read before anything is checked, so the warning about a missing name appears even when the
    // creation then fails.
    const std::string name = ReadName(arguments, texts.defaultName, function);
    Scene& scene = server.GetScene();
    // Empty after the scene's shutdown: nothing can be added then.
    std::shared_ptr<SceneGraph> room = scene.GetRoomSceneGraph();
    // Without a room graph no node is made, so the single check of node below covers both
    // failures, and room is known to be set once that check has passed.
    std::shared_ptr<MeshNode> node = room ? PrimitiveUtils::CreatePrimitiveNode<Kind>(scene, name, Uuid()) : nullptr;
    if (!node) {
        QV_CONSOLE_LOG(function, kLogError, "%s", texts.failed);
        return;
    }
    // The name and id are taken from the node, so the line shows what the node itself holds.
    QV_CONSOLE_LOG(function, kLogInfo, texts.created, node->GetName().c_str(), node->GetID().ToString().c_str());
    room->AddTopLevelNode(node);
}

#undef QV_CONSOLE_LOG

}  // namespace

// Each command names itself for the output of the shared operations.
#define QV_DECLARE_THIS_FUNCTION \
    static constexpr auto kThisFunction = ::qv::logdetail::CleanFunctionName(QV_PRETTY_FUNCTION)
// Usable only after QV_DECLARE_THIS_FUNCTION in the same function. The text lives in a static
// object, so the pointer stays valid however long the callee keeps it.
#define QV_THIS_FUNCTION kThisFunction.text

// The five primitive commands differ in the type argument and the three texts. A further kind
// needs a declaration in ConsoleCreate, a function like this one and an entry in
// RegisterCreateCommands.
void ConsoleCreate::CreateQuad(ICommandHost& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    // "create-quad Floor" asks for a node named Floor and reports "New quad Floor created with ID
    // of" followed by its id. Without a name the command warns first and uses "New Quad".
    CreatePrimitive<Quad>(server, arguments, {"New Quad", "New quad %s created with ID of %s", "Failed to create new quad"},
                          QV_THIS_FUNCTION);
}

void ConsoleCreate::CreateCube(ICommandHost& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    CreatePrimitive<Cube>(server, arguments, {"New Cube", "New cube %s created with ID of %s", "Failed to create new cube"},
                          QV_THIS_FUNCTION);
}

void ConsoleCreate::CreateCone(ICommandHost& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    CreatePrimitive<Cone>(server, arguments, {"New Cone", "New cone %s created with ID of %s", "Failed to create new cone"},
                          QV_THIS_FUNCTION);
}

void ConsoleCreate::CreateIcoSphere(ICommandHost& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    // The type argument selects the mesh, while the texts only affect the default name and the
    // output, so the two must be kept matching by hand.
    CreatePrimitive<IcoSphere>(
        server, arguments,
        {"New IcoSphere", "New ico sphere %s created with ID of %s", "Failed to create new ico sphere"},
        QV_THIS_FUNCTION);
}

void ConsoleCreate::CreateArrow(ICommandHost& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    CreatePrimitive<Arrow>(server, arguments,
                           {"New Arrow", "New arrow %s created with ID of %s", "Failed to create new arrow"},
                           QV_THIS_FUNCTION);
}

void ConsoleCreate::CreateLight(ICommandHost& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    const std::string name = ReadName(arguments, "New Light", QV_THIS_FUNCTION);
    // Adds the light to the room graph, with its light gizmo.
    std::shared_ptr<LightNode> light = LightUtils::CreateLight(name, server.GetScene().GetRoomSceneGraph());
    // The light is already in the room graph when this check passes, so no AddTopLevelNode follows
    // as it does in CreateRoom.
    if (!light) {
        LOG_FORCED(kLogError, "Failed to create new light");
        return;
    }
    LOG_FORCED(kLogInfo, "New light %s created with ID of %s", light->GetName().c_str(),
               light->GetID().ToString().c_str());
}

void ConsoleCreate::CreateRoom(ICommandHost& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    const std::string name = ReadName(arguments, "New Room", QV_THIS_FUNCTION);
    Scene& scene = server.GetScene();
    std::shared_ptr<SceneGraph> room = scene.GetRoomSceneGraph();
    // Checked before the node is made, so a failure leaves nothing to undo.
    if (!room) {
        LOG_FORCED(kLogError, "Failed to create new room");
        return;
    }
    // The result needs no null check, because make_shared throws instead of returning null. This
    // is why the failure message above concerns the graph alone.
    auto node = std::make_shared<RoomNode>(&scene, name, Uuid());
    LOG_FORCED(kLogInfo, "New room %s created with ID of %s", node->GetName().c_str(),
               node->GetID().ToString().c_str());
    room->AddTopLevelNode(node);
}

#undef QV_THIS_FUNCTION
#undef QV_DECLARE_THIS_FUNCTION

// The command takes no arguments, but the stream parameter stays, unnamed, because the handlers
// share one signature for the registry.
void ConsoleCreate::AddImageTarget(ICommandHost& server, CLIStream&) {
    // Empty after the server's shutdown.
    std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = server.GetImageTrackingFeatureProvider();
    uint64_t handle = 0;
    // A missing provider and a refused addition end the same way. The starting 0 in handle is not
    // reported then, since the handle is printed only after a successful call.
    if (!provider || !provider->AddImageTarget(handle)) {
        LOG_ERROR("Failed to add image target.");
        return;
    }
    // The handle is what remove-image-target takes.
    LOG_FORCED(kLogInfo, "New image target created with handle %llu", static_cast<unsigned long long>(handle));
    // Reached only when a target was added; the failure path returns earlier and asks for no
    // refresh.
    server.RequestRefresh();
}

void ConsoleCreate::RemoveImageTarget(ICommandHost& server, CLIStream& arguments) {
    uint64_t handle = 0;
    arguments >> handle;
    // A token that cannot be read as a number gets the same message as a missing one, and the
    // provider is not touched in either case.
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Handle required");
        return;
    }
    std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = server.GetImageTrackingFeatureProvider();
    // The handle is passed on unchecked, and the provider's return value decides whether it named
    // a target. The message is the same when there is no provider.
    if (!provider || !provider->RemoveImageTarget(handle)) {
        LOG_ERROR("Error removing target %llu", static_cast<unsigned long long>(handle));
        return;
    }
    // As in AddImageTarget, the refresh is requested only after the targets have changed.
    server.RequestRefresh();
}

void console::RegisterCreateCommands(ConsoleRegistry& registry) {
    constexpr ConsoleSection kSection = ConsoleSection::kPrimitiveCreation;
    // The designated initializers must follow the order in which the fields are declared, so a new
    // field goes in at its declared place in these entries. The word and its aliases lead to one
    // handler: create-light and add-light both run CreateLight.
    registry.Add({.section = kSection,
                  .word = "create-light",
                  .aliases = {"add-light"},
                  .usage = "create-light <light name> ",
                  .help = {"adds a directional light to the room"},
                  .handler = ConsoleCreate::CreateLight});
    registry.Add({.section = kSection,
                  .word = "create-quad",
                  .aliases = {"add-quad"},
                  .usage = "create-quad <node name>",
                  .help = {"adds a quad at the origin of the room"},
                  .handler = ConsoleCreate::CreateQuad});
    registry.Add({.section = kSection,
                  .word = "create-cube",
                  .aliases = {"add-cube"},
                  .usage = "create-cube <node name>",
                  .help = {"adds a cube at the origin of the room"},
                  .handler = ConsoleCreate::CreateCube});
    registry.Add({.section = kSection,
                  .word = "create-cone",
                  .aliases = {"add-cone"},
                  .usage = "create-cone <node name>",
                  .help = {"adds a cone at the origin of the room"},
                  .handler = ConsoleCreate::CreateCone});
    registry.Add({.section = kSection,
                  .word = "create-icosphere",
                  .aliases = {"add-icosphere"},
                  .usage = "create-icosphere <node name> ",
                  .help = {"adds an ico sphere at the origin of the room"},
                  .handler = ConsoleCreate::CreateIcoSphere});
    registry.Add({.section = kSection,
                  .word = "create-arrow",
                  .aliases = {"add-arrow"},
                  .usage = "create-arrow <node name>",
                  .help = {"adds an arrow at the origin of the room"},
                  .handler = ConsoleCreate::CreateArrow});
    // Three words reach this handler: create-room, create-empty-room and add-empty-room.
    registry.Add({.section = kSection,
                  .word = "create-room",
                  .aliases = {"create-empty-room", "add-empty-room"},
                  .usage = "create-room <room name>",
                  .help = {"adds an empty room"},
                  .handler = ConsoleCreate::CreateRoom});
    // No usage is given, as the command takes no arguments; the field keeps its default.
    registry.Add({.section = kSection,
                  .word = "create-image-target",
                  .aliases = {"add-image-target"},
                  .help = {"adds an image target with the next free handle (printed)"},
                  .handler = ConsoleCreate::AddImageTarget});
    // Listed under the removal section instead of kSection, although its handler sits with the
    // creation commands. It takes the number that create-image-target printed: after a target with
    // handle 7, "remove-image-target 7" asks for that one to be removed.
    registry.Add({.section = ConsoleSection::kAssetRemoval,
                  .word = "remove-image-target",
                  .aliases = {"delete-image-target"},
                  .usage = "remove-image-target <image target handle>",
                  .help = {"removes the image target of that handle"},
                  .handler = ConsoleCreate::RemoveImageTarget});
}

}  // namespace qv
