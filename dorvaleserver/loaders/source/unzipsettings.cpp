// UnzipSettings: the values and their defaults.
#include <dorvaleloaders/unzipsettings.h>

namespace qv {

// Holds three values behind one mutex, so threads can set and read them concurrently. Setters
// replace unusable input with the default: an empty program, or a time of zero or less, so
// SetTimeoutMs(-5) stores kDefaultTimeoutMs.
void UnzipSettings::SetProgram(const std::string& program) {
    std::lock_guard lock(m_mutex);
    m_program = program.empty() ? std::string(kDefaultProgram) : program;
}

void UnzipSettings::SetTimeoutMs(int64_t timeoutMs) {
    std::lock_guard lock(m_mutex);
    m_timeoutMs = timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
}

void UnzipSettings::SetTurnWaitMs(int64_t turnWaitMs) {
    std::lock_guard lock(m_mutex);
    m_turnWaitMs = turnWaitMs > 0 ? turnWaitMs : kDefaultTurnWaitMs;
}

std::string UnzipSettings::GetProgram() const {
    std::lock_guard lock(m_mutex);
    // The copy is made before the lock is released.
    return m_program;
}

int64_t UnzipSettings::GetTimeoutMs() const {
    std::lock_guard lock(m_mutex);
    return m_timeoutMs;
}

int64_t UnzipSettings::GetTurnWaitMs() const {
    std::lock_guard lock(m_mutex);
    return m_turnWaitMs;
}
}  // namespace qv
