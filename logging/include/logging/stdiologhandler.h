// The console sink: standard output for info to trace, standard error for
// FATAL to warning, with ANSI colours.
#pragma once

#include <atomic>

#include <logging/loghandler.h>

namespace qv {

class StdioLogHandler : public BaseStdioLogHandler {
public:
    // target 0 or 1; any other target aborts.
    StdioLogHandler(Logger* logger, int target);

    void Log(const LogRecord& record) override;

private:
    // Set once a write failed: the sink stays silent from then on.
    std::atomic<FILE*> m_out{nullptr};
};

}  // namespace qv
