// LogDetailScope: the error lines of a piece of work kept for the log file
// while the one who called it tells the user of the failure once.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

// While one exists on a thread, every error record that thread logs, forced
// or not, is detail (LogRecord::detail): the log file has it with its source
// position, the console shows it only above the default verbosity. The
// scope keeps the first one's text, so that its owner, who knows what the
// user asked for (the start's manifest), says one line once the scope has
// ended: what failed, why, and what to do. Warnings and other levels pass as
// they are. Belongs to the thread that made it; they nest, the innermost
// one keeping the records.
class LogDetailScope {
public:
    LogDetailScope();
    ~LogDetailScope();
    LogDetailScope(const LogDetailScope&) = delete;
    LogDetailScope& operator=(const LogDetailScope&) = delete;

    // The text of the first error logged within the scope, whole; empty when
    // none was.
    const std::string& GetFirstError() const { return m_firstError; }
    size_t GetErrorCount() const { return m_errors; }

    // The innermost one of the calling thread; null for none.
    static LogDetailScope* Current();
    // Counts an error record's text. Called by Log on the record's thread.
    void Note(const std::string& text);

private:
    std::string m_firstError;
    size_t m_errors = 0;
    LogDetailScope* m_outer = nullptr;
};

}  // namespace qv
