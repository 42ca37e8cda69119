// A test fixture that keeps the log records of the test (level, text,
// function and force flag), with the console sinks left in place.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <logging/logger.h>

namespace qv::sd::test {

class LogCapture : public ::testing::Test {
protected:
    struct Entry {
        int level;
        std::string text;
        std::string function;
        bool forced;
    };

    struct Sink : LogHandler {
        Sink() : LogHandler(nullptr, 9) {}
        void Log(const LogRecord& record) override {
            std::lock_guard lock(mutex);
            entries.push_back({record.level, record.text, record.function, record.force});
        }
        std::mutex mutex;
        std::vector<Entry> entries;
    };

    void SetUp() override {
        m_sink = std::make_shared<Sink>();
        Logger::Get().AddHandler(m_sink);
    }
    void TearDown() override { Logger::Get().RemoveHandler(m_sink.get()); }

    std::vector<Entry> Entries() const {
        std::lock_guard lock(m_sink->mutex);
        return m_sink->entries;
    }
    void ClearLog() {
        std::lock_guard lock(m_sink->mutex);
        m_sink->entries.clear();
    }
    // Records whose text contains part (at any level when level < 0).
    int CountLogged(const std::string& part, int level = -1) const {
        int count = 0;
        for (const Entry& entry : Entries()) {
            if (entry.text.find(part) != std::string::npos && (level < 0 || entry.level == level)) {
                ++count;
            }
        }
        return count;
    }
    bool HasLogged(const std::string& part, int level = -1) const { return CountLogged(part, level) > 0; }

    std::shared_ptr<Sink> m_sink;
};

}  // namespace qv::sd::test
