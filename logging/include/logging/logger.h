// The process-wide logger, the Log entry point and the log-site macros.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <logging/functionname.h>
#include <logging/loghandler.h>
#include <logging/logrecord.h>

namespace qv {

class FileLogHandler;

namespace logdetail {
// The process-wide logger's verbosity, constant-initialised so that a log site
// tests it with one load and one comparison, before and after the logger
// exists. Only Logger writes it.
inline constinit std::atomic<int> g_processVerbosity{kLogInfo};
}  // namespace logdetail

using LogFilter = std::function<bool(const LogRecord&)>;
using LogHandlerPtr = std::shared_ptr<LogHandler>;

class Logger {
public:
    // Built on first use (thread-safe) with the two console sinks installed.
    static Logger& Get();
    // The verbosity of Get() without building it: what log sites test.
    static int GetProcessVerbosity() { return logdetail::g_processVerbosity.load(std::memory_order_relaxed); }

    // A logger of its own (a scratch or test logger); only Get() reaches the
    // process-wide one.
    explicit Logger(bool installDefaults);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Verbosity 3, no filter, every sink dropped; the console sinks come back
    // when installDefaults is true.
    void Reset(bool installDefaults);

    int SetVerbosity(int verbosity) { return m_verbosity->exchange(verbosity); }
    int GetVerbosity() const { return m_verbosity->load(std::memory_order_relaxed); }

    // Returns the filter it replaced so a caller can put it back.
    LogFilter SetFilter(LogFilter filter);
    LogFilter GetFilter() const;

    // False for null and for a sink already in the list.
    bool AddHandler(LogHandlerPtr handler);
    // False for null or when absent. Callers holding the pointer keep the sink.
    bool RemoveHandler(const LogHandler* handler);
    LogHandlerPtr FindHandler(int target) const;
    LogHandlerPtr GetFileHandler() const { return FindHandler(kLogTargetFile); }
    std::vector<LogHandlerPtr> GetHandlers() const;

    // A new sink for the target, not added to the list; null (and a line on
    // standard error) for an unknown target.
    LogHandlerPtr CreateHandler(int target);

    // Finds the sink for the target, creating and adding it when missing; the
    // result is that sink as a file sink, null when it is not one. Callers use
    // it with kLogTargetFile.
    std::shared_ptr<FileLogHandler> GetOrCreateHandler(int target);

    // The filter and the sink list as one record delivery sees them. Never
    // changed once made: changes make a new one, so a delivery takes the
    // mutex only to copy one pointer, and the sinks it holds stay alive until
    // it returns.
    struct Delivery {
        LogFilter filter;
        std::vector<LogHandlerPtr> handlers;
    };
    std::shared_ptr<const Delivery> GetDelivery() const;

private:
    struct ProcessWide {};
    Logger(ProcessWide, bool installDefaults);

    mutable std::mutex m_mutex;
    std::atomic<int> m_ownVerbosity{kLogInfo};
    // m_ownVerbosity, or g_processVerbosity for the process-wide logger.
    std::atomic<int>* m_verbosity = &m_ownVerbosity;
    std::shared_ptr<const Delivery> m_delivery;  // guarded by m_mutex
};

// Formats one message and hands it to the sinks. Does not test the verbosity:
// log sites do that first (see the macros below). A level-0 record aborts the
// process after every sink has seen it.
void Log(bool force, const char* channel, const char* file, int line, const char* function, int level,
         const char* format, ...) __attribute__((format(printf, 7, 8)));

}  // namespace qv

// Log sites: the verbosity test comes first, so a disabled message costs one
// atomic load and its arguments are never evaluated.
#define QV_LOG_AT(force, channel, level, ...)                                                        \
    do {                                                                                             \
        if ((force) || ::qv::Logger::GetProcessVerbosity() >= (level)) {                             \
            static constexpr auto qvLogFunction_ = ::qv::logdetail::CleanFunctionName(QV_PRETTY_FUNCTION); \
            ::qv::Log((force), (channel), __FILE__, __LINE__, qvLogFunction_.text, (level), __VA_ARGS__); \
        }                                                                                            \
    } while (0)

#define LOG_FATAL(...) QV_LOG_AT(false, "", ::qv::kLogFatal, __VA_ARGS__)
#define LOG_ERROR(...) QV_LOG_AT(false, "", ::qv::kLogError, __VA_ARGS__)
#define LOG_WARNING(...) QV_LOG_AT(false, "", ::qv::kLogWarning, __VA_ARGS__)
#define LOG_INFO(...) QV_LOG_AT(false, "", ::qv::kLogInfo, __VA_ARGS__)
#define LOG_VERBOSE(...) QV_LOG_AT(false, "", ::qv::kLogVerbose, __VA_ARGS__)
#define LOG_TRACE(...) QV_LOG_AT(false, "", ::qv::kLogTrace, __VA_ARGS__)
// Emitted whatever the verbosity, and to muted sinks too.
#define LOG_FORCED(level, ...) QV_LOG_AT(true, "", (level), __VA_ARGS__)
// The same with a channel ("hvx-standin", a device name).
#define LOGC(channel, level, ...) QV_LOG_AT(false, (channel), (level), __VA_ARGS__)
