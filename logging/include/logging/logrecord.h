// One log record as the filter and the sinks see it, and the level table.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

enum LogLevel : int {
    kLogFatal = 0,
    kLogError = 1,
    kLogWarning = 2,
    kLogInfo = 3,
    kLogVerbose = 4,
    kLogTrace = 5,
};

// Built by Log on its own stack and handed to sinks by const reference; a sink
// that keeps anything copies it. The text pointers live as long as the call.
struct LogRecord {
    int64_t time = 0;               // 100 ns units since 1970-01-01 UTC
    const char* channel = nullptr;  // null when the caller gave null or ""
    const char* file = "";          // never null
    int line = 0;
    const char* function = "";      // "Class::Method", never null
    int level = kLogInfo;
    bool force = false;             // reaches muted sinks, printed without header
    // Said for the log file: another line tells the user of the same failure
    // once (LOG_DETAIL, LogDetailScope). The file writes it as any record; the
    // console shows it only above the default verbosity.
    bool detail = false;
    bool errorOrWarning = false;    // level <= 2
    std::string text;

    bool IsEmpty() const { return text.empty() && line == 0 && (file == nullptr || *file == '\0'); }
};

const char* GetLevelName(int level);
const char* GetLevelLetter(int level);

}  // namespace qv
