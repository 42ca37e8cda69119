// DorvaleServerCommandHandler: making a new room node, light or procedural
// primitive at the top level of the room scene graph.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include <memory>
#include <string>
#include <vector>

#include "dorvale.pb.h"

#include <dorvaleserver/host/commandhost.h>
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

#include "commandsupport.h"

namespace qv {

namespace {

// The switch has no default case; a value without a case falls through to the empty name at the
// end. A new primitive type needs a case here and another in OnCreatePrimitive.
const char* DefaultName(sd::PrimitiveType type) {
    switch (type) {
    case sd::PrimitiveType_Room:
        return "New Room";
    case sd::PrimitiveType_Light:
        return "New Light";
    case sd::PrimitiveType_Quad:
        return "New Quad";
    case sd::PrimitiveType_Cube:
        return "New Cube";
    case sd::PrimitiveType_Cone:
        return "New Cone";
    case sd::PrimitiveType_IcoSphere:
        return "New IcoSphere";
    case sd::PrimitiveType_Arrow:
        return "New Arrow";
    }
    return "";
}

// Kind picks the shape at compile time. The result is returned as a NodeBase pointer, so that the
// switch in OnCreatePrimitive can keep any shape, room or light in one variable.
template <typename Kind>
std::shared_ptr<NodeBase> MakePrimitiveNode(Scene& scene, const std::string& name) {
    return PrimitiveUtils::CreatePrimitiveNode<Kind>(scene, name, Uuid());
}

}  // namespace

// Settles the type and name first, builds the node, puts it at the top level and answers with its
// id. Every failure to build leaves node null and meets in a single check.
bool DorvaleServerCommandHandler::OnCreatePrimitive(ICommandHost& server, const sd::CreatePrimitive& request) {
    QV_TRACE_COMMAND();
    Scene& scene = server.GetScene();
    sd::CreatePrimitive::Error error;
    const sd::PrimitiveType type = request.type();
    // Tested before the type is used, so a number outside the enum gets its own message and not
    // the general creation failure.
    if (!sd::PrimitiveType_IsValid(type)) {
        error.set_error_message("Invalid primitive type");
        return Answer(error);
    }
    // Presence decides, not content: a name sent as empty text is used as it is, and only a
    // missing name gets the default.
    const std::string name = request.has_name() ? request.name() : DefaultName(type);
    // Released at shutdown; nothing can be added after that.
    std::shared_ptr<SceneGraph> room = scene.GetRoomSceneGraph();
    std::shared_ptr<NodeBase> node;
    if (room) {
        // Runs only with a live graph, since the light is built directly into it and the others
        // are added to it afterwards.
        switch (type) {
        case sd::PrimitiveType_Room:
            node = std::make_shared<RoomNode>(&scene, name, Uuid());
            break;
        case sd::PrimitiveType_Light:
            node = LightUtils::CreateLight(name, room);
            break;
        case sd::PrimitiveType_Quad:
            node = MakePrimitiveNode<Quad>(scene, name);
            break;
        case sd::PrimitiveType_Cube:
            node = MakePrimitiveNode<Cube>(scene, name);
            break;
        case sd::PrimitiveType_Cone:
            node = MakePrimitiveNode<Cone>(scene, name);
            break;
        case sd::PrimitiveType_IcoSphere:
            node = MakePrimitiveNode<IcoSphere>(scene, name);
            break;
        case sd::PrimitiveType_Arrow:
            node = MakePrimitiveNode<Arrow>(scene, name);
            break;
        }
    }
    // Null here means there was no graph, no case for the type, or a creation call that gave
    // nothing back. The client gets the same message for all three.
    if (!node) {
        error.set_error_message("Failed to create primitive " + name);
        return Answer(error);
    }
    // The light is already placed, with its gizmo.
    if (type != sd::PrimitiveType_Light) {
        room->AddTopLevelNode(node);
    }
    sd::CreatePrimitive::Reply reply;
    // The id is read from the finished node because the request carries none; the client needs it
    // to address the node in later commands.
    reply.mutable_node_id()->set_uuid(node->GetID().ToString());
    return Answer(reply);
}

}  // namespace qv
