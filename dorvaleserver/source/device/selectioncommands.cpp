// DorvaleServerCommandHandler: the selection (select, deselect, clear, list,
// and one local position, rotation or scale for every selected node) and the
// manipulation, reference and anchor modes.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include <memory>
#include <string>
#include <vector>

#include "dorvale.pb.h"

#include <protoutils/protoutils.h>
#include <utils/uuid.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/scenesensing.h>

#include "commandsupport.h"

namespace qv {
namespace {

// The ids of the live selected nodes, in selection order, into ids.
template <typename Ids>
void AddSelectedIds(SelectionManager& selection, Ids* ids) {
    const auto selected = selection.GetSelectedNodes();
    for (const std::weak_ptr<NodeBase>& entry : *selected) {
        if (std::shared_ptr<NodeBase> node = entry.lock()) {
            ids->Add()->set_uuid(node->GetID().ToString());
        }
    }
}

// What SelectNodes and DeselectNodes share: the request's ids are read, the
// scene's nodes found and act called on each live one; then the selection is
// listed into the reply or, when a text was no id or an id named no node,
// into the error with the ids that failed. An id listed twice names its node
// twice and fails nothing.
template <typename Request, typename Act>
bool ChangeSelection(Scene& scene, SelectionManager& selection, const Request& request, bool clearFirst, Act act,
                     typename Request::Reply& reply, typename Request::Error& error) {
    std::vector<Uuid> ids;
    std::vector<Uuid> distinctIds;
    ReadNodeIds(request.node_ids(), error, ids, distinctIds);
    std::vector<std::weak_ptr<NodeBase>> nodes = scene.GetNodes(distinctIds);
    if (clearFirst) {
        selection.ClearSelectedNodes();
    }
    std::vector<Uuid> foundIds;
    for (const std::weak_ptr<NodeBase>& weakNode : nodes) {
        if (std::shared_ptr<NodeBase> node = weakNode.lock()) {
            act(node);
            foundIds.push_back(node->GetID());
        }
    }
    AddMissingNodeIds(ids, foundIds, error);
    if (error.invalid_node_ids_size() == 0) {
        AddSelectedIds(selection, reply.mutable_selected_node_ids());
        return true;
    }
    AddSelectedIds(selection, error.mutable_selected_node_ids());
    return false;
}

}  // namespace

// ---- The selection ------------------------------------------------------------

bool DorvaleServerCommandHandler::OnGetSelectedNodes(ICommandHost& server, const sd::GetSelectedNodes&) {
    QV_TRACE_COMMAND();
    sd::GetSelectedNodes::Reply reply;
    if (std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager()) {
        AddSelectedIds(*selection, reply.mutable_selected_node_ids());
    }
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnSelectNodes(ICommandHost& server, const sd::SelectNodes& request) {
    QV_TRACE_COMMAND();
    std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager();
    if (!selection) {
        return AnswerError(request.GetTypeName(), "Scene has no selection");
    }
    sd::SelectNodes::Reply reply;
    sd::SelectNodes::Error error;
    // A refused node counts as found: the client sees it missing from the
    // selection.
    const bool complete = ChangeSelection(
        server.GetScene(), *selection, request, request.clear_selection(),
        [&selection](const std::shared_ptr<NodeBase>& node) { selection->SelectNode(node); }, reply, error);
    server.RequestRefresh();
    return complete ? Answer(reply) : Answer(error);
}

bool DorvaleServerCommandHandler::OnDeselectNodes(ICommandHost& server, const sd::DeselectNodes& request) {
    QV_TRACE_COMMAND();
    std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager();
    if (!selection) {
        return AnswerError(request.GetTypeName(), "Scene has no selection");
    }
    sd::DeselectNodes::Reply reply;
    sd::DeselectNodes::Error error;
    const bool complete = ChangeSelection(
        server.GetScene(), *selection, request, false,
        [&selection](const std::shared_ptr<NodeBase>& node) { selection->DeselectNode(node); }, reply, error);
    server.RequestRefresh();
    return complete ? Answer(reply) : Answer(error);
}

bool DorvaleServerCommandHandler::OnClearSelectedNodes(ICommandHost& server, const sd::ClearSelectedNodes&) {
    QV_TRACE_COMMAND();
    if (std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager()) {
        selection->ClearSelectedNodes();
    }
    server.RequestRefresh();
    return Answer(sd::ClearSelectedNodes::Reply());
}

// The three transform commands: every selected node gets the flagged
// components. A value that is not finite or lies outside the world extent
// was refused before the handler (AdmitRequest).
template <typename Request>
bool DorvaleServerCommandHandler::SetSelectionTransform(
    ICommandHost& server, const Request& request, const glm::vec3& value,
    void (SelectionManager::*set)(const glm::vec3&, bool, bool, bool)) {
    if (std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager()) {
        ((*selection).*set)(value, request.set_x(), request.set_y(), request.set_z());
    }
    server.RequestRefresh();
    return Answer(typename Request::Reply());
}

bool DorvaleServerCommandHandler::OnSetSelectionPosition(ICommandHost& server,
                                                         const sd::SetSelectionPosition& request) {
    QV_TRACE_COMMAND();
    glm::vec3 value;
    ProtoUtils::ConvertTo(request.position(), &value);
    return SetSelectionTransform(server, request, value, &SelectionManager::SetSelectionPosition);
}

bool DorvaleServerCommandHandler::OnSetSelectionRotation(ICommandHost& server,
                                                         const sd::SetSelectionRotation& request) {
    QV_TRACE_COMMAND();
    glm::vec3 value;
    ProtoUtils::ConvertTo(request.euler_rotation(), &value);
    return SetSelectionTransform(server, request, value, &SelectionManager::SetSelectionRotation);
}

bool DorvaleServerCommandHandler::OnSetSelectionScale(ICommandHost& server, const sd::SetSelectionScale& request) {
    QV_TRACE_COMMAND();
    glm::vec3 value;
    ProtoUtils::ConvertTo(request.scale(), &value);
    return SetSelectionTransform(server, request, value, &SelectionManager::SetSelectionScale);
}

// ---- Modes ------------------------------------------------------------------------

// A request whose mode is missing or outside its enum does not decode and
// never reaches these handlers: it is answered with the command's Error and
// changes nothing.
template <typename Request>
bool DorvaleServerCommandHandler::SetSelectionMode(ICommandHost& server, const Request& request,
                                                   bool (SelectionManager::*set)(int)) {
    std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager();
    if (!selection || !((*selection).*set)(static_cast<int>(request.mode()))) {
        return AnswerError(request.GetTypeName(), "Failed to set mode");
    }
    server.RequestRefresh();
    return Answer(typename Request::Reply());
}

template <typename Request, typename Mode>
bool DorvaleServerCommandHandler::GetSelectionMode(ICommandHost& server, int (SelectionManager::*get)() const,
                                                   int defaultMode) {
    std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager();
    typename Request::Reply reply;
    reply.set_mode(static_cast<Mode>(selection ? ((*selection).*get)() : defaultMode));
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnSetManipulationMode(ICommandHost& server, const sd::SetManipulationMode& request) {
    QV_TRACE_COMMAND();
    return SetSelectionMode(server, request, &SelectionManager::SetManipulationMode);
}

bool DorvaleServerCommandHandler::OnGetManipulationMode(ICommandHost& server, const sd::GetManipulationMode&) {
    QV_TRACE_COMMAND();
    return GetSelectionMode<sd::GetManipulationMode, sd::ManipulationMode>(
        server, &SelectionManager::GetManipulationMode, sd::ManipulationMode_Move);
}

bool DorvaleServerCommandHandler::OnSetReferenceMode(ICommandHost& server, const sd::SetReferenceMode& request) {
    QV_TRACE_COMMAND();
    return SetSelectionMode(server, request, &SelectionManager::SetReferenceMode);
}

bool DorvaleServerCommandHandler::OnGetReferenceMode(ICommandHost& server, const sd::GetReferenceMode&) {
    QV_TRACE_COMMAND();
    return GetSelectionMode<sd::GetReferenceMode, sd::ReferenceMode>(server, &SelectionManager::GetReferenceMode,
                                                                     sd::ReferenceMode_Local);
}

bool DorvaleServerCommandHandler::OnSetAnchorMode(ICommandHost& server, const sd::SetAnchorMode& request) {
    QV_TRACE_COMMAND();
    return SetSelectionMode(server, request, &SelectionManager::SetAnchorMode);
}

bool DorvaleServerCommandHandler::OnGetAnchorMode(ICommandHost& server, const sd::GetAnchorMode&) {
    QV_TRACE_COMMAND();
    return GetSelectionMode<sd::GetAnchorMode, sd::AnchorMode>(server, &SelectionManager::GetAnchorMode,
                                                               sd::AnchorMode_Center);
}

}  // namespace qv
