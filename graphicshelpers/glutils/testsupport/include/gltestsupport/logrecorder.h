// Collects the log records made while it lives, for tests that check what
// was logged. Replaces the logger's sinks and puts the console ones back.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <logging/logger.h>

namespace qv::test {

class LogRecorder {
public:
    explicit LogRecorder(int verbosity = kLogVerbose) {
        Logger::Get().Reset(false);
        Logger::Get().SetVerbosity(verbosity);
        Logger::Get().AddHandler(m_sink);
    }
    ~LogRecorder() { Logger::Get().Reset(true); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    struct Entry {
        int level;
        std::string text;
        std::thread::id thread;  // the thread that logged it
    };

    std::vector<Entry> Entries() const {
        std::lock_guard lock(m_sink->mutex);
        return m_sink->entries;
    }
    // The entries one thread logged: other threads of the process (a
    // device's, the console's) log beside a test's own calls.
    std::vector<Entry> EntriesFrom(std::thread::id thread) const {
        std::vector<Entry> entries;
        for (const Entry& entry : Entries()) {
            if (entry.thread == thread) {
                entries.push_back(entry);
            }
        }
        return entries;
    }
    std::vector<std::string> Texts(int level) const {
        std::vector<std::string> texts;
        for (const Entry& entry : Entries()) {
            if (entry.level == level) {
                texts.push_back(entry.text);
            }
        }
        return texts;
    }
    // How many records hold text (anywhere in them).
    size_t Count(const std::string& text) const {
        auto entries = Entries();
        return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [&](const Entry& entry) {
            return entry.text.find(text) != std::string::npos;
        }));
    }
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    void Clear() {
        std::lock_guard lock(m_sink->mutex);
        m_sink->entries.clear();
    }

private:
    class Sink : public LogHandler {
    public:
        Sink() : LogHandler(nullptr, 99) {}
        void Log(const LogRecord& record) override {
            std::lock_guard lock(mutex);
            entries.push_back({record.level, record.text, std::this_thread::get_id()});
        }
        mutable std::mutex mutex;
        std::vector<Entry> entries;
    };

    std::shared_ptr<Sink> m_sink = std::make_shared<Sink>();
};

// Sets the logger's bound on the texts a record repeats (as a server's start
// does) for as long as it lives, and puts back the bound it found.
class ScopedQuotedTextBound {
public:
    explicit ScopedQuotedTextBound(size_t bytes) : m_previous(Logger::GetMaxQuotedBytes()) {
        Logger::SetMaxQuotedBytes(bytes);
    }
    ~ScopedQuotedTextBound() { Logger::SetMaxQuotedBytes(m_previous); }
    ScopedQuotedTextBound(const ScopedQuotedTextBound&) = delete;
    ScopedQuotedTextBound& operator=(const ScopedQuotedTextBound&) = delete;

private:
    size_t m_previous;
};

}  // namespace qv::test
