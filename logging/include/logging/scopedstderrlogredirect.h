// Diverts every record of a logger to a private standard-error sink while it
// lives.
#pragma once

#include <memory>

#include <logging/logger.h>

namespace qv {

// Installs a logger filter that hands each record, of any level, to its own
// standard-error sink and to no sink of the logger. The filter is process
// wide: while the redirect lives every thread's records go to standard error
// only. Destruction puts the replaced filter back.
class ScopedStderrLogRedirect {
public:
    explicit ScopedStderrLogRedirect(Logger& logger);
    ~ScopedStderrLogRedirect();
    ScopedStderrLogRedirect(const ScopedStderrLogRedirect&) = delete;
    ScopedStderrLogRedirect& operator=(const ScopedStderrLogRedirect&) = delete;

private:
    Logger* m_logger;
    LogHandlerPtr m_sink;  // never added to the logger's list
    LogFilter m_previous;
};

}  // namespace qv
