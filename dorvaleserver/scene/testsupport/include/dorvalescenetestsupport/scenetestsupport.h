// Test helpers for the scene: an event sender that records what it is given,
// vector comparisons, and the log capture of the model import's test
// support.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <sparsedeviceevents.pb.h>
#include <sparsedevice/ieventsender.h>
#include <utilstestsupport/near.h>

#include <dorvalemodelimporttestsupport/logcapture.h>

namespace qv::test {

// One parent-changed event as ids in text form.
struct ParentChange {
    std::string node;
    std::string newParent;
    std::string oldParent;
    bool operator==(const ParentChange&) const = default;
};

inline void PrintTo(const ParentChange& change, std::ostream* os) {
    *os << "{" << change.node << ", " << change.newParent << ", " << change.oldParent << "}";
}

class RecordingEventSender : public sd::IEventSender {
public:
    void Send(const google::protobuf::MessageLite& event) override {
        std::lock_guard lock(m_mutex);
        m_typeNames.push_back(event.GetTypeName());
        if (const auto* changed = dynamic_cast<const sd::NodeParentChangedEvent*>(&event)) {
            m_parentChanges.push_back(
                {changed->node().uuid(), changed->new_parent().uuid(), changed->old_parent().uuid()});
            // A required field left unset would make the event unreadable.
            m_allInitialized = m_allInitialized && changed->IsInitialized();
        }
        if (const auto* deleted = dynamic_cast<const sd::NodesDeletedEvent*>(&event)) {
            std::vector<std::string> ids;
            for (const sd::NodeID& id : deleted->deleted_nodes()) {
                ids.push_back(id.uuid());
            }
            m_deletedNodes.push_back(ids);
        }
    }
    // The ids of each NodesDeletedEvent, in sending order.
    std::vector<std::vector<std::string>> DeletedNodes() {
        std::lock_guard lock(m_mutex);
        return m_deletedNodes;
    }
    std::vector<ParentChange> ParentChanges() {
        std::lock_guard lock(m_mutex);
        return m_parentChanges;
    }
    std::vector<std::string> TypeNames() {
        std::lock_guard lock(m_mutex);
        return m_typeNames;
    }
    // The number of events of typeName sent so far.
    int Count(const std::string& typeName) {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count(m_typeNames.begin(), m_typeNames.end(), typeName));
    }
    bool AllInitialized() {
        std::lock_guard lock(m_mutex);
        return m_allInitialized;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_parentChanges.clear();
        m_typeNames.clear();
        m_deletedNodes.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<ParentChange> m_parentChanges;
    std::vector<std::string> m_typeNames;
    std::vector<std::vector<std::string>> m_deletedNodes;
    bool m_allInitialized = true;
};

inline const std::string kNilText = "00000000-0000-0000-0000-000000000000";

}  // namespace qv::test
