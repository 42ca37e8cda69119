// The error lines of a piece of work kept as its detail.
#include <logging/logdetailscope.h>

namespace qv {
namespace {

thread_local LogDetailScope* t_currentDetailScope = nullptr;

}  // namespace

LogDetailScope::LogDetailScope() : m_outer(t_currentDetailScope) { t_currentDetailScope = this; }

LogDetailScope::~LogDetailScope() { t_currentDetailScope = m_outer; }

LogDetailScope* LogDetailScope::Current() { return t_currentDetailScope; }

void LogDetailScope::Note(const std::string& text) {
    if (m_errors++ == 0) {
        m_firstError = text;
    }
}

}  // namespace qv
