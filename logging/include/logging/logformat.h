// Formatting pieces shared by the console and file sinks: colours, the
// location tag, short function names and record times.
#pragma once

#include <ostream>
#include <string>

#include <logging/loghandler.h>
#include <logging/logrecord.h>

namespace qv {

enum LogColor : int {
    kLogColorReset = 0,
    kLogColorBright = 1,
    kLogColorDim = 2,
    kLogColorHeader = 3,
    kLogColorVerbose = 4,
    kLogColorTrace = 5,
    kLogColorWarning = 6,
    kLogColorError = 7,
};

int GetLevelColor(int level);

// ESC "[" params "m" for the index; nothing when the sink's colour is off.
void WriteColorCode(const LogHandler& handler, std::ostream& out, int colorIndex);
void AppendColorCode(std::string& out, bool color, int colorIndex);

// Reads QVLOG_COLOR: unset leaves the sink as it is and returns false; "0",
// "off", "no", "false" switch colour off, anything else on.
bool LoadColorSetting(LogHandler& handler);

// "[file:line] " for FATAL and error, "[Scope] " otherwise.
void FormatLocation(std::ostream& out, const LogRecord& record);
void FormatFileLine(std::ostream& out, const LogRecord& record);
void AppendFileLine(std::string& out, const LogRecord& record);

// The scope that holds the function, cut to maxLength: "FileLogHandler" for
// "FileLogHandler::CheckLogFileDate".
std::string GetShortFunctionName(const LogRecord& record, size_t maxLength);

// Short form "HHMMSS.mmm" (local time), long form the locale's "%c".
void FormatTime(std::ostream& out, int64_t time, bool longForm);
void AppendTime(std::string& out, int64_t time, bool longForm);

// Time now in the records' unit (100 ns since 1970).
int64_t GetLogTimeNow();

}  // namespace qv
