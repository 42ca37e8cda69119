// Test support: collects the log records written while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <logging/logger.h>

namespace qv::test {

// Adds a handler to the Logger on construction and removes it on destruction. Log appends and
// Entries reads under the handler's one mutex, so a test may look while other threads log. Copying
// is deleted because the first copy destroyed would remove the handler the other still relies on.
class RecordingLog {
public:
    RecordingLog() : m_handler(std::make_shared<Handler>()) { Logger::Get().AddHandler(m_handler); }
    ~RecordingLog() { Logger::Get().RemoveHandler(m_handler.get()); }
    RecordingLog(const RecordingLog&) = delete;
    RecordingLog& operator=(const RecordingLog&) = delete;

    struct Entry {
        int level;
        std::string text;
        bool operator==(const Entry&) const = default;
        friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
            return os << "{" << e.level << ", \"" << e.text << "\"}";
        }
    };

    // Returns a copy, since a reference would be used after the lock is released.
    std::vector<Entry> Entries() const {
        std::lock_guard lock(m_handler->mutex);
        return m_handler->entries;
    }

private:
    class Handler : public LogHandler {
    public:
        Handler() : LogHandler(nullptr, 17) {}
        void Log(const LogRecord& record) override {
            std::lock_guard lock(mutex);
            entries.push_back({record.level, record.text});
        }
        std::vector<Entry> entries;
        mutable std::mutex mutex;
    };
    std::shared_ptr<Handler> m_handler;
};

}  // namespace qv::test
