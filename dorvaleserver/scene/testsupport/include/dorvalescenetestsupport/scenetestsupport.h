// Test helpers for the scene: a log sink and an event sender that record what
// they are given, and vector comparisons.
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
#include <logging/logger.h>
#include <sparsedevice/ieventsender.h>
#include <utilstestsupport/near.h>

namespace qv::test {

struct LoggedLine {
    int level;
    std::string function;
    std::string text;
};

// Installed for the life of the object, in place of the console sinks.
class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<Sink>()) {
        Logger::Get().Reset(false);
        Logger::Get().AddHandler(m_sink);
    }
    ~LogCapture() { Logger::Get().Reset(true); }

    std::vector<LoggedLine> Lines() const {
        std::lock_guard lock(m_sink->mutex);
        return m_sink->lines;
    }
    // Lines whose function ends in the given "Class::Method".
    std::vector<LoggedLine> LinesFrom(const std::string& function) const {
        std::vector<LoggedLine> found;
        for (const LoggedLine& line : Lines()) {
            if (line.function.size() >= function.size() &&
                line.function.compare(line.function.size() - function.size(), function.size(), function) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }
    // How many lines read exactly text.
    size_t Count(const std::string& text) const {
        size_t count = 0;
        for (const LoggedLine& line : Lines()) {
            count += line.text == text ? 1 : 0;
        }
        return count;
    }
    void Clear() {
        std::lock_guard lock(m_sink->mutex);
        m_sink->lines.clear();
    }

private:
    struct Sink : LogHandler {
        Sink() : LogHandler(nullptr, 7) {}
        void Log(const LogRecord& record) override {
            std::lock_guard lock(mutex);
            lines.push_back({record.level, record.function, record.text});
        }
        mutable std::mutex mutex;
        std::vector<LoggedLine> lines;
    };
    std::shared_ptr<Sink> m_sink;
};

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
