// The process-wide logger and the Log entry point.
#include <logging/logger.h>

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <logging/fileloghandler.h>
#include <logging/logdetailscope.h>
#include <logging/logformat.h>
#include <logging/logruncollapse.h>
#include <logging/logstream.h>
#include <logging/stdiologhandler.h>

#include "logquote.h"

namespace qv {

namespace {

// Carries a log call from its arguments to the sinks. Log, LogDetail and the end of a LogStream
// statement lead to DeliverRecord, which asks the thread's LogRunCollapse, formats the text and
// hands the record to the filter and then the sinks. Filter and sink list sit together in a
// Delivery that is replaced under the mutex, not changed in place, so a record is delivered from a
// snapshot without holding the mutex. A level-0 record ends by releasing the sinks and aborting.
constexpr size_t kThreadBufferSize = 4096;

// The record's text with each long %s argument cut (logquote.h); false, with
// args unread, when no argument needs it.
bool FormatQuotesCut(std::string& text, const char* format, va_list args) {
    va_list quoted;
    // The formatter reads a copy, because after a false result the caller still needs args at its
    // first argument for vsnprintf.
    va_copy(quoted, args);
    const bool cut = logdetail::FormatCuttingQuotes(text, Logger::GetMaxQuotedBytes(), format, quoted);
    va_end(quoted);
    return cut;
}

}  // namespace

const char* GetLevelName(int level) {
    static const char* const kNames[] = {"FATAL", "error", "warning", "info", "verbose", "trace"};
    return level >= 0 && level <= 5 ? kNames[level] : "???";
}

const char* GetLevelLetter(int level) {
    static const char* const kLetters[] = {"F", "E", "W", "I", "V", "T"};
    return level >= 0 && level <= 5 ? kLetters[level] : "?";
}

Logger& Logger::Get() {
    static Logger logger(ProcessWide{}, true);
    return logger;
}

Logger::Logger(bool installDefaults) : m_delivery(std::make_shared<Delivery>()) { Reset(installDefaults); }

// Points the level at the process-wide variable, so Reset on this logger, its destructor included,
// also sets that variable back to info.
Logger::Logger(ProcessWide, bool installDefaults)
    : m_verbosity(&logdetail::g_processVerbosity), m_delivery(std::make_shared<Delivery>()) {
    Reset(installDefaults);
}

Logger::~Logger() { Reset(false); }

// Drops the filter along with the sinks and returns the level to info. The default sinks are added
// after the mutex is released, since FindHandler and AddHandler each lock it themselves.
void Logger::Reset(bool installDefaults) {
    m_verbosity->store(kLogInfo);
    std::shared_ptr<const Delivery> old;
    {
        std::lock_guard lock(m_mutex);
        old = std::exchange(m_delivery, std::make_shared<Delivery>());
    }
    // The sinks are deleted here, outside the mutex and in list order, unless
    // a delivery still holds them: then when it returns.
    old.reset();
    if (installDefaults) {
        if (!FindHandler(kLogTargetStdout)) {
            AddHandler(CreateHandler(kLogTargetStdout));
        }
        if (!FindHandler(kLogTargetStderr)) {
            AddHandler(CreateHandler(kLogTargetStderr));
        }
    }
}

LogFilter Logger::SetFilter(LogFilter filter) {
    std::shared_ptr<const Delivery> old;
    std::lock_guard lock(m_mutex);
    // The new Delivery keeps the same sinks. A thread that already took the old snapshot finishes
    // its record with the old filter, so that filter can still run for a moment after this
    // returns.
    auto next = std::make_shared<Delivery>(Delivery{std::move(filter), m_delivery->handlers});
    old = std::exchange(m_delivery, std::move(next));
    return old->filter;
}

LogFilter Logger::GetFilter() const {
    std::lock_guard lock(m_mutex);
    return m_delivery->filter;
}

// Refuses null and a sink already in the list. It does not compare targets: two sinks for the same
// target both receive records, and FindHandler returns the one added first.
bool Logger::AddHandler(LogHandlerPtr handler) {
    if (!handler) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    const auto& handlers = m_delivery->handlers;
    if (std::find(handlers.begin(), handlers.end(), handler) != handlers.end()) {
        return false;
    }
    auto next = std::make_shared<Delivery>(*m_delivery);
    next->handlers.push_back(std::move(handler));
    m_delivery = std::move(next);
    return true;
}

bool Logger::RemoveHandler(const LogHandler* handler) {
    if (handler == nullptr) {
        return false;
    }
    // Released after the mutex: the removed sink may be deleted with it.
    std::shared_ptr<const Delivery> old;
    std::lock_guard lock(m_mutex);
    const auto& handlers = m_delivery->handlers;
    auto it = std::find_if(handlers.begin(), handlers.end(),
                           [handler](const LogHandlerPtr& h) { return h.get() == handler; });
    if (it == handlers.end()) {
        return false;
    }
    auto next = std::make_shared<Delivery>(*m_delivery);
    // The iterator belongs to the old list, so its offset is applied to the copy: the third sink,
    // offset 2, is erased at begin() + 2 there.
    next->handlers.erase(next->handlers.begin() + (it - handlers.begin()));
    old = std::exchange(m_delivery, std::move(next));
    return true;
}

LogHandlerPtr Logger::FindHandler(int target) const {
    std::lock_guard lock(m_mutex);
    for (const auto& h : m_delivery->handlers) {
        if (h->target == target) {
            return h;
        }
    }
    return nullptr;
}

std::vector<LogHandlerPtr> Logger::GetHandlers() const {
    std::lock_guard lock(m_mutex);
    return m_delivery->handlers;
}

// The snapshot shares ownership of its sinks, so one removed meanwhile stays alive until the
// caller lets the snapshot go.
std::shared_ptr<const Logger::Delivery> Logger::GetDelivery() const {
    std::lock_guard lock(m_mutex);
    return m_delivery;
}

LogHandlerPtr Logger::CreateHandler(int target) {
    switch (target) {
        case kLogTargetStdout:
        case kLogTargetStderr:
            // No console-API sink on this platform: the stdio sink with ANSI
            // colours serves terminals and redirected streams alike.
            return std::make_shared<StdioLogHandler>(this, target);
        case kLogTargetFile:
            return std::make_shared<FileLogHandler>(this);
        default:
            fprintf(stderr, "Unknown log target %d\n", target);
            fflush(stderr);
            return nullptr;
    }
}

std::shared_ptr<FileLogHandler> Logger::GetOrCreateHandler(int target) {
    LogHandlerPtr handler = FindHandler(target);
    if (!handler) {
        handler = CreateHandler(target);
        AddHandler(handler);
    }
    // Null when the sink is not a FileLogHandler, and also for an unknown target, where
    // CreateHandler gave null and AddHandler refused it.
    return std::dynamic_pointer_cast<FileLogHandler>(handler);
}

// Replaces out with the formatted text. A bare "%s" is copied directly; otherwise long quoted
// arguments are cut if there are any, and plain vsnprintf does the rest. A record limit of 0 means
// no cut of the whole text.
void FormatLogTextInto(std::string& out, const char* format, va_list args) {
    out.clear();
    if (format == nullptr) {
        return;
    }
    const size_t maxRecordBytes = Logger::GetMaxRecordBytes();
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        // A message made beforehand is cut while it is copied, once.
        va_list copy;
        va_copy(copy, args);
        const char* text = va_arg(copy, const char*);
        va_end(copy);
        if (text != nullptr && maxRecordBytes != 0) {
            // Read no further than the cut needs, but the length in full.
            const size_t length = strnlen(text, maxRecordBytes + 1) > maxRecordBytes ? strlen(text)
                                                                                       : strnlen(text, maxRecordBytes);
            // With a limit of 10, a text of 25 bytes is first probed to 11, found too long and
            // measured as 25; a text of 8 is passed with length 8.
            logdetail::AppendCutText(out, std::string_view(text, length), maxRecordBytes);
        } else if (text != nullptr) {
            out = text;
        }
        return;
    }
    if (!FormatQuotesCut(out, format, args)) {
        // Kept per thread, so texts under 4096 bytes need no heap buffer. The text is copied to
        // out before any sink runs, so a sink that logs can reuse it.
        thread_local char threadBuffer[kThreadBufferSize];
        char* buffer = threadBuffer;
        char* heap = nullptr;
        size_t size = kThreadBufferSize;
        for (;;) {
            va_list copy;
            // vsnprintf uses up its va_list, so each try needs a fresh copy.
            va_copy(copy, args);
            int n = vsnprintf(buffer, size, format, copy);
            va_end(copy);
            if (n >= 0 && static_cast<size_t>(n) < size) {
                buffer[size - 1] = '\0';
                out = buffer;
                break;
            }
            // The count leaves out the terminator: a result of 5000 asks for 5001 bytes, and the
            // second try fits.
            size = n < 0 ? size * 2 : static_cast<size_t>(n) + 1;
            // heap is null on the first growth, so realloc allocates and the thread's own buffer
            // is never passed to it. The separate result keeps the old block reachable for free
            // when realloc fails.
            char* grown = static_cast<char*>(realloc(heap, size));
            if (grown == nullptr) {
                fputs("*** out of memory allocating log buffer", stderr);
                out = format;
                break;
            }
            heap = grown;
            buffer = heap;
        }
        free(heap);
    }
    if (maxRecordBytes != 0 && out.size() > maxRecordBytes) {
        // The text is moved aside because AppendCutText reads it while appending to out.
        std::string whole = std::move(out);
        out.clear();
        logdetail::AppendCutText(out, whole, maxRecordBytes);
    }
}

std::string FormatLogText(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    FormatLogTextInto(text, format, args);
    va_end(args);
    return text;
}

namespace {

// Log's and LogDetail's body: the record made, handed to the sinks, and the
// process ended after a level-0 one.
void DeliverRecord(bool force, bool detail, const char* channel, const char* file, int line, const char* function,
                   int level, const char* format, va_list args) {
    if (format == nullptr) {
        return;
    }
    // Asked before anything is formatted: a held-back repeat costs no formatting, and an open
    // LogDetailScope does not count it.
    if (LogRunCollapse* runs = LogRunCollapse::Current();
        runs != nullptr && !runs->Admit(force, channel, file, line, function, level)) {
        return;
    }
    LogRecord record;
    record.time = GetLogTimeNow();
    record.channel = (channel != nullptr && *channel != '\0') ? channel : nullptr;
    record.file = file != nullptr ? file : "";
    record.line = line;
    record.function = function != nullptr ? function : "";
    record.level = level;
    record.force = force;
    record.detail = detail;
    record.errorOrWarning = level <= kLogWarning;
    FormatLogTextInto(record.text, format, args);
    // Within a scope whose owner tells the user of the failure once, the
    // failure's own lines are its detail, forced ones too.
    if (LogDetailScope* scope = LogDetailScope::Current(); scope != nullptr && level == kLogError) {
        // Only level 1 gets here; warnings and fatal records in the scope keep the detail flag
        // they were logged with.
        record.detail = true;
        scope->Note(record.text);
    }

    Logger& logger = Logger::Get();
    {
        // The snapshot must end with this block: held any longer, it would keep the sinks alive
        // past the release before abort.
        std::shared_ptr<const Logger::Delivery> delivery = logger.GetDelivery();
        // A filter that returns false ends the delivery, as ScopedStderrLogRedirect uses it after
        // writing the record itself. Force passes a muted sink but not the filter.
        if (!delivery->filter || delivery->filter(record)) {
            for (const auto& handler : delivery->handlers) {
                if (record.force || !handler->muted) {
                    handler->Log(record);
                }
            }
        }
    }
    if (level == kLogFatal) {
        // The loop walks a copy of the list, so RemoveHandler may replace the logger's own. Since
        // abort runs no destructors, lines still buffered in a file sink would be lost without
        // this.
        for (const auto& handler : logger.GetHandlers()) {
            logger.RemoveHandler(handler.get());
        }
        // The snapshot above was the last owner: the sinks flush and close here.
        abort();
    }
}

}  // namespace

void Log(bool force, const char* channel, const char* file, int line, const char* function, int level,
         const char* format, ...) {
    va_list args;
    va_start(args, format);
    DeliverRecord(force, false, channel, file, line, function, level, format, args);
    va_end(args);
}

void LogDetail(bool detail, const char* channel, const char* file, int line, const char* function, int level,
               const char* format, ...) {
    va_list args;
    va_start(args, format);
    DeliverRecord(false, detail, channel, file, line, function, level, format, args);
    va_end(args);
}

LogBuffer::~LogBuffer() {
    std::string collected = str();
    // The text goes in as an argument, not as the format, so a '%' in it stays as written. It ends
    // at the first zero byte, and at level 0 this call does not return.
    Log(force, channel, file, line, function, level, "%s", collected.c_str());
}

}  // namespace qv
