// The console's parenting group: moving a node under another node or to
// the top of the room graph, and grouping the selection under its last node.
#include <dorvaleserver/console/consoleregistry.h>

#include <memory>
#include <string>

#include <logging/logger.h>
#include <utils/clistream.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvaleserver/console/consolearguments.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

using console::GetUUIDFromCLIStream;

namespace {

struct ConsoleParenting {
    static void ParentNode(ICommandHost& server, CLIStream& arguments);
    static void ParentSelection(ICommandHost& server, CLIStream& arguments);
};

// The keep-world-transform token: only "false" keeps the local transform; a
// missing or unknown token keeps the world transform, with a warning.
bool ReadKeepWorldTransform(CLIStream& arguments) {
    std::string token;
    arguments >> token;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogWarning, "Keep world transform not supplied, will keep world transform by default");
        return true;
    }
    if (token != "true" && token != "false") {
        LOG_FORCED(kLogWarning, "Invalid value for keep world transform %s, will keep world transform by default",
                   token.c_str());
    }
    return token != "false";
}

}  // namespace

void ConsoleParenting::ParentNode(ICommandHost& server, CLIStream& arguments) {
    Uuid childId;
    if (!GetUUIDFromCLIStream(arguments, "Child Node", true, childId)) {
        return;
    }
    // Empty after the scene's shutdown; then no node can be found.
    std::shared_ptr<SceneGraph> room = server.GetScene().GetRoomSceneGraph();
    std::shared_ptr<NodeBase> child = room ? room->GetNode(childId).lock() : nullptr;
    if (!child) {
        LOG_FORCED(kLogError, "Child node with ID %s does not exist in the room scene graph",
                   childId.ToString().c_str());
        return;
    }
    Uuid parentId;
    if (!GetUUIDFromCLIStream(arguments, "Parent Node", false, parentId)) {
        return;
    }
    std::shared_ptr<NodeBase> parent;
    if (parentId) {
        parent = room->GetNode(parentId).lock();
        if (!parent) {
            LOG_FORCED(kLogError, "Parent node with ID %s does not exist in the room scene graph",
                       parentId.ToString().c_str());
            return;
        }
    }
    const bool keepWorldTransform = ReadKeepWorldTransform(arguments);
    // A refused move (a parent below the child, a child already at the top)
    // is reported by the node or the graph.
    if (parent) {
        parent->AddChild(child, keepWorldTransform);
    } else {
        LOG_WARNING("Parent node is null so assigning child as top level root node of room scene graph");
        room->AddTopLevelNode(child);
    }
    server.RequestRefresh();
}

void ConsoleParenting::ParentSelection(ICommandHost& server, CLIStream& arguments) {
    const bool keepWorldTransform = ReadKeepWorldTransform(arguments);
    std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager();
    std::shared_ptr<const SelectionManager::NodeList> nodes =
        selection ? selection->GetSelectedNodes() : std::shared_ptr<const SelectionManager::NodeList>();
    if (!nodes || nodes->empty()) {
        LOG_FORCED(kLogError, "Selection group is empty, no parenting performed");
        return;
    }
    // The list holds weak references: a target deleted meanwhile ends the
    // command without a change.
    std::shared_ptr<NodeBase> target = nodes->back().lock();
    if (!target) {
        return;
    }
    if (nodes->size() == 1) {
        if (std::shared_ptr<SceneGraph> room = server.GetScene().GetRoomSceneGraph()) {
            room->AddTopLevelNode(target);
        }
    } else {
        // A node gone meanwhile arrives empty and is refused by AddChild.
        for (size_t i = 0; i + 1 < nodes->size(); ++i) {
            target->AddChild((*nodes)[i].lock(), keepWorldTransform);
        }
    }
    selection->ClearSelectedNodes();
    selection->SelectNode(target);
    server.RequestRefresh();
}

void console::RegisterParentingCommands(ConsoleRegistry& registry) {
    constexpr std::string_view kKeepWorld1 = "keep world transform is optional, if 'false' then world";
    constexpr std::string_view kKeepWorld2 = "will not be retained, otherwise it will and local";
    constexpr std::string_view kKeepWorld3 = "transform data will be retained.";
    registry.Add({.section = ConsoleSection::kSceneManipulation,
                  .word = "parent-node",
                  .aliases = {"set-node-parent"},
                  .usage = "parent-node <child node ID> <parent node ID | null> <keep world transform>",
                  .help = {"moves the child under the parent (null: top level)", kKeepWorld1, kKeepWorld2,
                           kKeepWorld3},
                  .handler = ConsoleParenting::ParentNode});
    registry.Add({.section = ConsoleSection::kSceneManipulation,
                  .word = "parent-selection",
                  .usage = "parent-selection <keep world transform>",
                  .help = {"groups the selected nodes", "Multiple selected nodes will parent all but the last",
                           "selected nodes to the last selected node in the", "selection group.", kKeepWorld1,
                           kKeepWorld2, kKeepWorld3},
                  .handler = ConsoleParenting::ParentSelection});
}

}  // namespace qv
