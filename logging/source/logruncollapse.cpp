// Collapsing runs of one thread's repeated warnings and errors.
#include <logging/logruncollapse.h>

#include <cstring>

#include <logging/logger.h>

namespace qv {
namespace {

// Lets the first of a thread's consecutive warnings or errors from one source line through, counts
// the rest, and logs that count when the run ends. Nested objects form a per-thread stack through
// m_outer, so they must be destroyed in reverse order. A run ends at a different warning or error,
// at destruction, or at a NextUnit call with no record of the run since the previous one.
thread_local LogRunCollapse* t_current = nullptr;

}  // namespace

LogRunCollapse::LogRunCollapse() : m_outer(t_current) { t_current = this; }

LogRunCollapse::~LogRunCollapse() {
    Flush();
    t_current = m_outer;
}

LogRunCollapse* LogRunCollapse::Current() { return t_current; }

bool LogRunCollapse::Admit(bool force, const char* channel, const char* file, int line, const char* function,
                           int level) {
    if (level <= kLogFatal || level > kLogWarning) {
        return true;
    }
    const char* fileName = file != nullptr ? file : "";
    if (m_inRun && line == m_line && std::strcmp(m_file, fileName) == 0) {
        ++m_held;
        m_continued = true;
        return false;
    }
    Flush();
    m_inRun = true;
    m_continued = true;
    m_force = force;
    m_channel = channel != nullptr ? channel : "";
    // Only the channel is copied; the file and function pointers must stay valid until the run is
    // flushed.
    m_file = fileName;
    m_line = line;
    m_function = function != nullptr ? function : "";
    m_level = level;
    return true;
}

void LogRunCollapse::NextUnit() {
    if (!m_continued) {
        Flush();
    }
    m_continued = false;
}

void LogRunCollapse::Flush() {
    if (!m_inRun) {
        return;
    }
    m_inRun = false;
    const size_t held = m_held;
    m_held = 0;
    if (held == 0) {
        return;
    }
    // The count line is not itself held back by this or an outer one.
    t_current = nullptr;
    Log(m_force, m_channel.c_str(), m_file, m_line, m_function, m_level,
        "\u2026 and %zu more like it", held);
    t_current = this;
}

}  // namespace qv
