// What the handlers of the server's commands share: the trace record each
// begins with, the test of client values before they reach the scene, and
// the reading of node ids.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dorvale.pb.h"

#include <logging/logger.h>
#include <utils/mathutils.h>
#include <utils/uuid.h>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>

// One record at trace level whose text is the handler's qualified name
// ("DorvaleServerCommandHandler::OnGetNodes").
#define QV_TRACE_COMMAND() LOG_TRACE("DorvaleServerCommandHandler::%s", __func__)


namespace qv {

// The node named by the text, when it is an id and names a live node.
inline std::shared_ptr<NodeBase> FindNode(Scene& scene, const std::string& text) {
    Uuid id;
    if (!Uuid::FromString(text, id)) {
        return nullptr;
    }
    return scene.GetNode(id).lock();
}

// The ids of a request's node list: every valid one in request order (ids)
// and each of them once (distinctIds); a text that is no id goes to the
// error's invalid ids.
template <typename Entries, typename Error>
void ReadNodeIds(const Entries& entries, Error& error, std::vector<Uuid>& ids, std::vector<Uuid>& distinctIds) {
    for (const sd::NodeID& entry : entries) {
        Uuid id;
        if (!Uuid::FromString(entry.uuid(), id)) {
            error.add_invalid_node_ids()->set_uuid(entry.uuid());
            continue;
        }
        ids.push_back(id);
        if (std::find(distinctIds.begin(), distinctIds.end(), id) == distinctIds.end()) {
            distinctIds.push_back(id);
        }
    }
}

// Every id of ids that is not among foundIds goes to the error's invalid ids,
// once per listing.
template <typename Error>
void AddMissingNodeIds(const std::vector<Uuid>& ids, const std::vector<Uuid>& foundIds, Error& error) {
    for (const Uuid& id : ids) {
        if (std::find(foundIds.begin(), foundIds.end(), id) == foundIds.end()) {
            error.add_invalid_node_ids()->set_uuid(id.ToString());
        }
    }
}

}  // namespace qv
