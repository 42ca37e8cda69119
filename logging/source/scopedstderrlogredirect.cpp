// Diverting a logger's records to standard error.
#include <logging/scopedstderrlogredirect.h>

namespace qv {

ScopedStderrLogRedirect::ScopedStderrLogRedirect(Logger& logger)
    : m_logger(&logger), m_sink(logger.CreateHandler(kLogTargetStderr)) {
    std::weak_ptr<LogHandler> weakSink = m_sink;
    // The filter runs on whichever thread logs; it holds the sink weakly so a
    // copy still running after destruction lets records through normally.
    m_previous = logger.SetFilter([weakSink](const LogRecord& record) {
        LogHandlerPtr sink = weakSink.lock();
        if (!sink) {
            return true;
        }
        LogRecord copy = record;
        copy.errorOrWarning = true;  // the standard-error sink takes every level
        sink->Log(copy);
        return false;
    });
}

ScopedStderrLogRedirect::~ScopedStderrLogRedirect() {
    m_logger->SetFilter(std::move(m_previous));
    m_sink.reset();
}

}  // namespace qv
