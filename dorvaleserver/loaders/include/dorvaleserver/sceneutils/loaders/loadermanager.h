// LoaderManager: the process-wide owner of the room, node and session
// loaders.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <dorvaleserver/scene/core/loadactivity.h>
#include <dorvaleserver/sceneutils/loaders/nodeloader.h>
#include <dorvaleserver/sceneutils/loaders/roomloader.h>
#include <dorvaleserver/sceneutils/loaders/sessionloader.h>

namespace qv {

// Threads: any. IsLoading reads the loaders' counts without a lock (no
// snapshot across the three). m_mutex guards m_ownErrors and is held for the
// whole of TakeLoadErrors, which takes each loader's own error lock in turn;
// a loader never takes the manager's lock, so no cycle can form.
class LoaderManager : public ILoadActivity {
public:
    // Created on first use (thread-safe); lives until the process ends.
    static LoaderManager& GetInstance();

    RoomLoader& GetRoomLoader() { return m_roomLoader; }
    NodeLoader& GetNodeLoader() { return m_nodeLoader; }
    SessionLoader& GetSessionLoader() { return m_sessionLoader; }

    // Whether any loader counts a running load (the main loop then skips the
    // scene step).
    bool IsLoading() const override;
    // The recorded errors of the manager, then the node, room and session
    // loaders, one message per line, and empties them.
    std::string TakeLoadErrors();
    // Stops the loads running now (room, session, then node loader); loads
    // started afterwards run. Nothing waits here.
    void StopLoading();
    // Waits until no load is counted, at most timeoutMs; true when none is.
    bool WaitForLoads(int64_t timeoutMs) const;
    void LogLoadError(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    LoaderManager() = default;

    std::mutex m_mutex;
    // The manager's own recorded errors; guarded by m_mutex as well.
    LoaderState m_ownErrors{"LoaderManager::LogLoadError"};
    RoomLoader m_roomLoader;
    NodeLoader m_nodeLoader;
    SessionLoader m_sessionLoader;
};

}  // namespace qv
