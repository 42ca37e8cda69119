// The console sink over the C library's standard streams.
#include <logging/stdiologhandler.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <logging/consoleprompt.h>
#include <logging/logformat.h>
#include <logging/logger.h>

namespace qv {

StdioLogHandler::StdioLogHandler(Logger* logger, int target) : BaseStdioLogHandler(logger, target) {
    if (target == kLogTargetStdout) {
        m_stream = stdout;
    } else if (target == kLogTargetStderr) {
        m_stream = stderr;
    } else {
        abort();
    }
    // Lines go out whole and at once; the buffer only batches one line.
    static char stdoutBuffer[512];
    static char stderrBuffer[512];
    setvbuf(m_stream, target == kLogTargetStdout ? stdoutBuffer : stderrBuffer, _IOLBF, 512);
    m_out = m_stream;
    LoadColorSetting(*this);
}

void StdioLogHandler::Log(const LogRecord& record) {
    if (record.errorOrWarning != (target == kLogTargetStderr)) {
        return;
    }
    FILE* out = m_out.load();
    if (out == nullptr || record.IsEmpty()) {
        return;
    }
    // Another line tells the user of this failure; -V4 and above show its
    // detail too.
    if (record.detail && Logger::Get().GetVerbosity() <= kLogInfo) {
        return;
    }
    std::ostringstream line;
    if (!record.force) {
        WriteColorCode(*this, line, kLogColorHeader);
        if (record.channel != nullptr) {
            line << record.channel << ' ';
        }
        if (Logger::Get().GetVerbosity() > kLogInfo) {
            line << getpid() << ' ';
        }
        line << GetLevelLetter(record.level) << ' ';
        FormatLocation(line, record);
        WriteColorCode(*this, line, kLogColorReset);
    }
    WriteColorCode(*this, line, GetLevelColor(record.level));
    if (record.force && record.level <= kLogWarning) {
        line << GetLevelName(record.level) << ": ";
    }
    line << record.text << '\n';
    WriteColorCode(*this, line, kLogColorReset);
    // A console prompt waiting for input is moved below the record.
    if (!ConsolePrompt::WriteRecord(out, line.str())) {
        m_out = nullptr;
    }
}

}  // namespace qv
