// LoaderManager: the loaders' joint state.
#include <dorvaleloaders/loadermanager.h>

#include <chrono>
#include <cstdarg>
#include <thread>

namespace qv {

// Joins three loaders into one: stopping, waiting and error collection are passed on to each.
// Destruction stops the loads before joining their threads, so that the join need not wait for
// loads to run to completion. The mutex covers the manager's own errors.
LoaderManager::~LoaderManager() {
    StopLoading();
    JoinLoadThreads();
}

void LoaderManager::JoinLoadThreads() {
    // A load may hand work to another loader's thread; loop until a round
    // finds none.
    bool joined = true;
    while (joined) {
        joined = m_roomLoader.JoinLoadThreads();
        // The call stands before the || so that it runs even when joined is already true.
        joined = m_sessionLoader.JoinLoadThreads() || joined;
        joined = m_nodeLoader.JoinLoadThreads() || joined;
    }
}

bool LoaderManager::IsLoading() const {
    return m_roomLoader.IsLoading() || m_nodeLoader.IsLoading() || m_sessionLoader.IsLoading();
}

std::string LoaderManager::TakeLoadErrors() {
    std::lock_guard lock(m_mutex);
    std::string result = m_ownErrors.TakeLoadErrors();
    // The braced list is evaluated left to right, and empty parts add no blank line.
    for (std::string part :
         {m_nodeLoader.TakeLoadErrors(), m_roomLoader.TakeLoadErrors(), m_sessionLoader.TakeLoadErrors()}) {
        if (part.empty()) {
            continue;
        }
        if (!result.empty()) {
            result += "\n";
        }
        result += part;
    }
    return result;
}

void LoaderManager::StopLoading() {
    m_roomLoader.StopLoading();
    m_sessionLoader.StopLoading();
    m_nodeLoader.StopLoading();
}

// Polls every 10 ms, testing the loads before the deadline: a timeout of 0 still returns true when
// nothing is loading.
bool LoaderManager::WaitForLoads(int64_t timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (IsLoading()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void LoaderManager::LogLoadError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::lock_guard lock(m_mutex);
    m_ownErrors.LogLoadErrorV(format, arguments);
    va_end(arguments);
}

}  // namespace qv
