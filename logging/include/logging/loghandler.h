// The abstract log sink and the base of the sinks that write to a C stream.
#pragma once

#include <atomic>
#include <cstdio>

#include <logging/logrecord.h>

namespace qv {

class Logger;

enum LogTarget : int {
    kLogTargetStdout = 0,
    kLogTargetStderr = 1,
    kLogTargetFile = 2,
};

// Sinks are held by shared ownership (the logger's list and every delivery
// snapshot), so a sink removed while another thread is inside Log() stays valid
// until that delivery returns. Log() may run on several threads at once; each
// sink guards its own state.
class LogHandler {
public:
    LogHandler(Logger* logger, int target) : logger(logger), target(target) {}
    virtual ~LogHandler() = default;
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

    virtual void Log(const LogRecord& record) = 0;

    Logger* logger;  // the logger that made the sink; not used for delivery
    const int target;
    // Changed by the logging options on any thread while others log.
    std::atomic<bool> color{false};
    std::atomic<bool> muted{false};  // a muted sink receives forced records only
};

class BaseStdioLogHandler : public LogHandler {
public:
    using LogHandler::LogHandler;

protected:
    FILE* m_stream = nullptr;
};

}  // namespace qv
