// The process-wide logger, the Log entry point and the log-site macros.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <string>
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
// How much of one text a record repeats; 0: all of it. Only Logger writes it.
inline constinit std::atomic<size_t> g_maxQuotedBytes{0};
}  // namespace logdetail

using LogFilter = std::function<bool(const LogRecord&)>;
using LogHandlerPtr = std::shared_ptr<LogHandler>;

class Logger {
public:
    // Built on first use (thread-safe) with the two console sinks installed.
    static Logger& Get();
    // The verbosity of Get() without building it: what log sites test.
    static int GetProcessVerbosity() { return logdetail::g_processVerbosity.load(std::memory_order_relaxed); }

    // The bound on what one record repeats of a text it is handed, for every
    // record of the process (texts come from clients and files: a path of
    // 60 MiB must not become 60 MiB of log per line). Each %s argument
    // longer than bytes is cut to it, marked "… (N bytes)" with its full
    // length; a whole record (a "%s" message made beforehand, a stream
    // record) longer than GetMaxRecordBytes() is cut so too. 0 (the
    // default) bounds nothing; a server sets it from its settings. Any
    // thread.
    static void SetMaxQuotedBytes(size_t bytes) {
        logdetail::g_maxQuotedBytes.store(bytes, std::memory_order_relaxed);
    }
    static size_t GetMaxQuotedBytes() { return logdetail::g_maxQuotedBytes.load(std::memory_order_relaxed); }
    // The bound on a whole record while texts are bounded: room for several
    // quoted texts and the words around them, and for any message the
    // programs make themselves (kMinRecordBytes); 0 when texts are not
    // bounded.
    static constexpr size_t kRecordBytesPerQuotedByte = 16;
    static constexpr size_t kMinRecordBytes = 4096;
    static size_t GetMaxRecordBytes() {
        const size_t quoted = GetMaxQuotedBytes();
        return quoted == 0 ? 0 : std::max(kMinRecordBytes, quoted * kRecordBytesPerQuotedByte);
    }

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

// The text Log makes of format and its arguments, each quoted text and the
// whole cut as Logger::SetMaxQuotedBytes says: for a caller that keeps the
// text (an error a client reads later) as well as logging it. args is not
// consumed (it is copied).
void FormatLogTextInto(std::string& out, const char* format, va_list args);
std::string FormatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats one message and hands it to the sinks. Does not test the verbosity:
// log sites do that first (see the macros below). A level-0 record aborts the
// process after every sink has seen it.
void Log(bool force, const char* channel, const char* file, int line, const char* function, int level,
         const char* format, ...) __attribute__((format(printf, 7, 8)));
// Log, the record marked as detail (LogRecord::detail) when detail is true.
void LogDetail(bool detail, const char* channel, const char* file, int line, const char* function, int level,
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

#define QV_LOG_DETAIL_AT(detail, level, ...)                                                         \
    do {                                                                                             \
        if (::qv::Logger::GetProcessVerbosity() >= (level)) {                                        \
            static constexpr auto qvLogFunction_ = ::qv::logdetail::CleanFunctionName(QV_PRETTY_FUNCTION); \
            ::qv::LogDetail((detail), "", __FILE__, __LINE__, qvLogFunction_.text, (level), __VA_ARGS__); \
        }                                                                                            \
    } while (0)

// A line of a failure that another line tells the user once (the caller that
// knows what the user asked for, the application closing its start): the
// log file has it at its level with its source position, the console only
// above the default verbosity (-V4).
#define LOG_DETAIL(level, ...) QV_LOG_DETAIL_AT(true, (level), __VA_ARGS__)
// An error, or only its detail when said is true (another line tells it).
#define LOG_ERROR_UNLESS_SAID(said, ...) QV_LOG_DETAIL_AT((said), ::qv::kLogError, __VA_ARGS__)
