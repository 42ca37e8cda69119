// LoaderManager: the owner of a server's room, node and session loaders.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <dorvalescene/core/loadactivity.h>
#include <dorvaleloaders/nodeloader.h>
#include <dorvaleloaders/roomloader.h>
#include <dorvaleloaders/sessionloader.h>
#include <dorvaleloaders/unzipsettings.h>

namespace qv {

// One per server (tests make their own). It outlives the scene it loads
// into (the scene asks it IsLoading), so its owner stops the loads and joins
// their threads (StopLoading, JoinLoadThreads) before the scene goes; the
// destructor does both again, so that no load thread outlives the manager.
//
// Threads: any; JoinLoadThreads and the destructor not on a load thread.
// IsLoading reads the loaders' counts without a lock (no snapshot across the
// three). m_mutex guards m_ownErrors and is held for the
// whole of TakeLoadErrors, which takes each loader's own error lock in turn;
// a loader never takes the manager's lock, so no cycle can form.
class LoaderManager : public ILoadActivity {
public:
    LoaderManager() = default;
    ~LoaderManager() override;
    LoaderManager(const LoaderManager&) = delete;
    LoaderManager& operator=(const LoaderManager&) = delete;

    RoomLoader& GetRoomLoader() { return m_roomLoader; }
    NodeLoader& GetNodeLoader() { return m_nodeLoader; }
    SessionLoader& GetSessionLoader() { return m_sessionLoader; }
    // The unzip program and time-out of this manager's loaders.
    UnzipSettings& GetUnzipSettings() { return m_unzipSettings; }

    // Whether any loader counts a running load (the main loop then skips the
    // scene step).
    bool IsLoading() const override;
    // The recorded errors of the manager, then the node, room and session
    // loaders, one message per line, and empties them. A load's errors are
    // there once it announced its end, under the loader that ran it; those
    // of a load that a later load clearing the scene cancelled never are.
    std::string TakeLoadErrors();
    // Clears scene at once as a client's clear request asks: what is in it
    // and every load running into it now go, and what is asked for later
    // stays (LoaderState::ClearSceneAtOnce). Any thread but a load thread.
    void ClearScene(Scene& scene) { LoaderState::ClearSceneAtOnce(scene); }
    // Stops the loads running now (room, session, then node loader); loads
    // started afterwards run. Nothing waits here.
    void StopLoading();
    // Waits until no load is counted, at most timeoutMs; true when none is.
    bool WaitForLoads(int64_t timeoutMs) const;
    // Joins the threads of every loader (started while it waits included).
    // Unbounded: the caller stops the loads first, or waits for them.
    void JoinLoadThreads();
    void LogLoadError(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::mutex m_mutex;
    // The manager's own recorded errors; guarded by m_mutex as well.
    LoaderState m_ownErrors{"LoaderManager::LogLoadError"};
    // Read by the room and session loaders, so made before them.
    UnzipSettings m_unzipSettings;
    // The room loader hands work to the other two, so they are made first.
    NodeLoader m_nodeLoader;
    SessionLoader m_sessionLoader{m_unzipSettings};
    RoomLoader m_roomLoader{m_nodeLoader, m_sessionLoader, *this, m_unzipSettings};
};

}  // namespace qv
