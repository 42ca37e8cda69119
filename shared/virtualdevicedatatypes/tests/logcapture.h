// A test fixture that keeps every log record of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <logging/logger.h>

namespace qv::cfg {

// Puts a recording handler into the global logger for the length of one test, so that tests can
// check what was logged. SetUp resets the logger and adds a new sink, and TearDown resets it
// again. A fixture with its own SetUp must call this one first, or there is no sink to read.
class LogCapture : public ::testing::Test {
protected:
    struct Sink : LogHandler {
        Sink() : LogHandler(nullptr, 9) {}
        void Log(const LogRecord& record) override {
            // Records may come from several threads. The accessors below take no lock, so they
            // should be used only while no other thread is logging.
            std::lock_guard lock(mutex);
            texts.push_back(record.text);
            forced.push_back(record.force);
        }
        std::mutex mutex;
        std::vector<std::string> texts;
        std::vector<bool> forced;
    };

    void SetUp() override {
        Logger::Get().Reset(false);
        m_sink = std::make_shared<Sink>();
        Logger::Get().AddHandler(m_sink);
    }
    void TearDown() override { Logger::Get().Reset(true); }

    // Returns the sink's own list, which goes on growing with later records and is emptied by
    // ClearLog.
    const std::vector<std::string>& Logged() const { return m_sink->texts; }
    void ClearLog() {
        m_sink->texts.clear();
        m_sink->forced.clear();
    }
    bool HasLogged(const std::string& text) const {
        for (const std::string& t : m_sink->texts) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }
    // Whether some record contains part.
    bool HasLoggedPart(const std::string& part) const {
        for (const std::string& t : m_sink->texts) {
            if (t.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<Sink> m_sink;
};

}  // namespace qv::cfg
