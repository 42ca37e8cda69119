// Formatting shared by the console and file sinks.
#include <logging/logformat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdio>

namespace qv {

namespace {

// Turns the parts of a record into text: colour codes, the file and line tag, the short function
// name and the time. The Append functions build on a string, and WriteColorCode, FormatFileLine
// and FormatTime pass their result to a stream. The only state kept between calls is the last
// second AppendTime converted, one per thread.
const char* const kAnsiParameters[] = {"", "1;37", "2", "35", "1;34", "1;30", "1;33", "1;31"};

const char* BaseName(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        slash = strrchr(path, '\\');
    }
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int GetLevelColor(int level) {
    switch (level) {
        case 0:
        case 1:
            return kLogColorError;
        case 2:
            return kLogColorWarning;
        case 3:
            return kLogColorReset;
        case 4:
            return kLogColorVerbose;
        case 5:
            return kLogColorTrace;
        default:
            return kLogColorError;
    }
}

void WriteColorCode(const LogHandler& handler, std::ostream& out, int colorIndex) {
    if (!handler.color) {
        return;
    }
    std::string code;
    AppendColorCode(code, true, colorIndex);
    out << code;
}

void AppendColorCode(std::string& out, bool color, int colorIndex) {
    if (!color) {
        return;
    }
    out += "\x1b[";
    // An index outside the table adds no parameter, which leaves ESC[m, the same reset that index
    // 0 gives.
    if (colorIndex >= 0 && colorIndex <= 7) {
        out += kAnsiParameters[colorIndex];
    }
    out += 'm';
}

bool LoadColorSetting(LogHandler& handler) {
    const char* value = getenv("QVLOG_COLOR");
    if (value == nullptr) {
        return false;
    }
    // The comparison is exact and in lower case, so any other value, "1" or "OFF" alike, turns
    // colour on. An unset variable leaves the handler's setting as it was.
    handler.color = !(strcmp(value, "0") == 0 || strcmp(value, "off") == 0 || strcmp(value, "no") == 0 ||
                      strcmp(value, "false") == 0);
    return true;
}

void FormatFileLine(std::ostream& out, const LogRecord& record) {
    std::string tag;
    AppendFileLine(tag, record);
    out << tag;
}

void AppendFileLine(std::string& out, const LogRecord& record) {
    out += '[';
    if (record.file != nullptr && *record.file != '\0') {
        out += BaseName(record.file);
        out += ':';
        char number[16];
        int n = snprintf(number, sizeof(number), "%d", record.line);
        out.append(number, static_cast<size_t>(n));
    } else if (record.function != nullptr && *record.function != '\0') {
        out += record.function;
    } else {
        out += "???";
    }
    out += "] ";
}

void FormatLocation(std::ostream& out, const LogRecord& record) {
    // Fatal and error records show where they were logged; warnings and below show only the class
    // or function, cut to 16 characters.
    if (record.level < kLogWarning) {
        FormatFileLine(out, record);
    } else {
        out << '[' << GetShortFunctionName(record, 16) << "] ";
    }
}

std::string GetShortFunctionName(const LogRecord& record, size_t maxLength) {
    std::string function = record.function != nullptr ? record.function : "";
    size_t p1 = function.size() >= 2 ? function.rfind("::") : std::string::npos;
    if (p1 != std::string::npos) {
        // The part before the last "::" is wanted, without outer scopes: "qv::Logger::Get" gives
        // "Logger", and so does "Logger::Get", where no second "::" is found.
        size_t p2 = p1 > 0 ? function.rfind("::", p1 - 1) : std::string::npos;
        std::string scope = p2 != std::string::npos ? function.substr(p2 + 2, p1 - p2 - 2) : function.substr(0, p1);
        return scope.substr(0, maxLength);
    }
    // These names say little about the place, so the file name and line stand in for them, as in
    // "a.cpp:12". The length limit applies to the file name only, so the line number stays whole.
    if (function == "TestBody" || function.find("lambda") != std::string::npos ||
        function.find("operator") != std::string::npos) {
        std::string lineText = std::to_string(record.line);
        if (record.file != nullptr && *record.file != '\0') {
            return std::string(BaseName(record.file)).substr(0, maxLength) + ":" + lineText;
        }
        return lineText;
    }
    return function.substr(0, maxLength);
}

void FormatTime(std::ostream& out, int64_t time, bool longForm) {
    std::string text;
    AppendTime(text, time, longForm);
    out << text;
}

void AppendTime(std::string& out, int64_t time, bool longForm) {
    time_t seconds = static_cast<time_t>(time / 10000000);
    char text[128];
    if (longForm) {
        struct tm local {};
        localtime_r(&seconds, &local);
        size_t n = strftime(text, sizeof(text), "%c", &local);
        out.append(text, n);
        return;
    }
    // One local-time conversion per thread and second: a second of UTC maps to
    // one local time, so the cache is exact while the time zone stays.
    thread_local time_t cachedSecond = -1;
    thread_local char cachedText[16];
    if (seconds != cachedSecond) {
        struct tm local {};
        localtime_r(&seconds, &local);
        strftime(cachedText, sizeof(cachedText), "%H%M%S", &local);
        cachedSecond = seconds;
    }
    // Whole milliseconds since the epoch less those of the whole seconds: a time of 12345678901
    // gives 1234 seconds and 1234567 - 1234000 = 567, printed as ".567".
    int64_t millis = time / 10000 - static_cast<int64_t>(seconds) * 1000;
    int n = snprintf(text, sizeof(text), "%s.%03d", cachedText, static_cast<int>(millis));
    out.append(text, static_cast<size_t>(n));
}

int64_t GetLogTimeNow() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Dividing nanoseconds by 100 gives the 100 ns units of LogRecord::time.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

}  // namespace qv
