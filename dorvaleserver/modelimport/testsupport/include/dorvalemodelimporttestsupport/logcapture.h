// A log sink for tests that records every line it is given, in place of the
// console sinks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <logging/logger.h>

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

}  // namespace qv::test
