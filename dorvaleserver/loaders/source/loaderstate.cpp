// LoaderState and ActiveLoad: counting, stopping and the load-error record.
#include <dorvaleserver/sceneutils/loaders/loaderstate.h>

#include <cstdarg>
#include <cstdio>

#include <logging/logger.h>

#include <dorvaleserver/scene/core/scene.h>

namespace qv {

ActiveLoad::ActiveLoad(LoaderState& state) : m_state(&state) {
    // Counted before the ticket is drawn: a stop request that sees the count
    // also covers this ticket or a later one is not yet running.
    m_state->m_activeLoads.fetch_add(1);
    m_ticket = m_state->m_lastTicket.fetch_add(1) + 1;
}

ActiveLoad::~ActiveLoad() {
    if (m_state != nullptr) {
        m_state->m_activeLoads.fetch_sub(1);
    }
}

ActiveLoad::ActiveLoad(ActiveLoad&& other) noexcept : m_state(other.m_state), m_ticket(other.m_ticket) {
    other.m_state = nullptr;
}

bool ActiveLoad::IsCancelled() const {
    return m_state != nullptr && m_ticket <= m_state->m_cancelledThrough.load();
}

void LoaderState::StopLoading() {
    if (m_activeLoads.load() == 0) {
        return;
    }
    const uint64_t last = m_lastTicket.load();
    uint64_t cancelled = m_cancelledThrough.load();
    while (cancelled < last && !m_cancelledThrough.compare_exchange_weak(cancelled, last)) {
    }
}

bool LoaderState::JoinLoadThreads() {
    bool joined = false;
    for (;;) {
        std::list<LoadThread> threads;
        {
            std::lock_guard lock(m_threadMutex);
            threads.swap(m_threads);
        }
        if (threads.empty()) {
            return joined;
        }
        for (LoadThread& entry : threads) {
            entry.thread.join();
        }
        joined = true;
    }
}

void LoaderState::ReapFinishedThreadsLocked() {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

bool LoaderState::AdmitLoad(const Scene& scene, const char* what, const std::string& path) {
    if (!scene.IsClosedToLoads()) {
        return true;
    }
    LogLoadError("Failed to load %s %s, the server is shutting down", what, path.c_str());
    return false;
}

std::string LoaderState::TakeLoadErrors() {
    std::lock_guard lock(m_errorMutex);
    std::string taken;
    taken.swap(m_errors);
    return taken;
}

void LoaderState::LogLoadError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogLoadErrorV(format, arguments);
    va_end(arguments);
}

void LoaderState::LogLoadErrorV(const char* format, va_list arguments) {
    char buffer[1024];
    vsnprintf(buffer, sizeof(buffer), format, arguments);
    std::lock_guard lock(m_errorMutex);
    if (Logger::GetProcessVerbosity() >= kLogError) {
        Log(false, "", __FILE__, __LINE__, m_logFunction, kLogError, "%s", buffer);
    }
    if (!m_errors.empty()) {
        m_errors += "\n";
    }
    m_errors += buffer;
}

}  // namespace qv
