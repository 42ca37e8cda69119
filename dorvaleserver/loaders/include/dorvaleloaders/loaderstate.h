// LoaderState: what the room, node and session loaders share: the count of
// running loads, the stop requests, the recorded load errors and the order
// of the loads that clear the scene.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dorvalescene/core/attachfence.h>
#include <dorvalemodelimport/loadimportaccount.h>
#include <utils/workmemoryaccount.h>

namespace qv {

class LoaderState;
class Scene;
struct LoadRecord;

// One counted load, from its start until the object is destroyed (on every
// path). It carries the load's ticket: a stop request reaches the loads that
// were started before it, never a load started afterwards. Movable, so a
// load can travel into its thread.
//
// A load bound to a scene (LoaderState::AdmitLoad, BindToScene) is known to
// every other load bound to that scene, of whichever loader: a load that
// clears the scene first cancels those that started before it and waits for
// their end (ClearSceneForLoad), so that no load builds into a scene that is
// cleared under it. A load started while another one runs on the same
// thread (a session a room load hands over) belongs to that one: it is
// cancelled with it and never waits for it.
//
// The errors a loader records on a thread that runs a load (RunningScope)
// are that load's own. They reach the loader's error text when the load
// announces its end (PublishRunningLoadErrors) or ends, and never when a
// later load that clears the scene cancelled it: a client asking after the
// later load does not get them (they are logged all the same).
class ActiveLoad {
public:
    explicit ActiveLoad(LoaderState& state);
    ~ActiveLoad();
    ActiveLoad(ActiveLoad&& other) noexcept;
    ActiveLoad& operator=(ActiveLoad&&) = delete;
    ActiveLoad(const ActiveLoad&) = delete;
    ActiveLoad& operator=(const ActiveLoad&) = delete;

    // Whether a stop request was made after this load started, or a later
    // load that clears its scene cancelled it. Any thread.
    bool IsCancelled() const;
    // Whether a later load that clears the scene cancelled this one.
    bool IsSuperseded() const;
    // Makes the load known to the other loads into scene; once. clearsScene:
    // the load clears the scene before it builds, and the loads of the scene
    // started after it wait for that clear. A load that is never bound
    // neither cancels nor is cancelled by another, and waits for none.
    void BindToScene(const Scene& scene, bool clearsScene = false);

    // Marks the calling thread as running load until the scope ends: the
    // errors recorded on it go to the load. Scopes nest (a room load that
    // hands a session over); a scope ends before its load moves to another
    // thread, and errors recorded after the load ended go nowhere.
    class RunningScope {
    public:
        explicit RunningScope(const ActiveLoad& load);
        ~RunningScope();
        RunningScope(const RunningScope&) = delete;
        RunningScope& operator=(const RunningScope&) = delete;

    private:
        std::shared_ptr<LoadRecord> m_record;
        LoadRecord* m_previous;
        // The graphs refuse the thread's roots once a clear cancelled the
        // load.
        AttachFence::Scope m_fence;
        // The model imports the thread asks for are the load's.
        LoadImportAccount::Scope m_imports;
        // So is the work memory it charges (the documents it reads are kept
        // until the load ends), and a wait for it ends with the load.
        WorkMemoryAccount::Scope m_memory;
    };

private:
    friend class LoaderState;

    static bool IsCancelledRecordOf(const LoadRecord& record);

    LoaderState* m_state;  // not owned; the loader joins its threads before it goes
    uint64_t m_ticket;
    std::shared_ptr<LoadRecord> m_record;  // null once moved from
};

// Threads: every operation may be called from any thread, JoinLoadThreads
// from any but a load thread of its own. The count and the tickets are
// atomics; m_errorMutex guards m_errors and is held while the message is
// logged, never together with another loader's mutex; m_threadMutex guards
// m_threads and is held only to start a thread or take the list. The loads
// bound to scenes are listed under one process-wide mutex, held only to
// list, cancel or wait (never while a message is logged or the scene is
// touched); a load's own errors have a mutex of their own, taken alone.
class LoaderState {
public:
    // function names the loader in the log records
    // ("RoomLoader::LogLoadError").
    explicit LoaderState(const char* logFunction);
    LoaderState(const LoaderState&) = delete;
    LoaderState& operator=(const LoaderState&) = delete;

    // True while at least one load of this loader is counted.
    bool IsLoading() const { return m_activeLoads.load() != 0; }
    // Cancels every load of this loader that is running now; loads started
    // later are not affected. Nothing waits for the loads to end. An idle
    // loader is left alone.
    void StopLoading();
    // Whether a load counted by the caller (its ActiveLoad made first) may
    // go into scene: false, recorded with what and path, once the scene is
    // closed to loads (the server is shutting down). Binds load to scene;
    // clearsScene as BindToScene.
    bool AdmitLoad(ActiveLoad& load, const Scene& scene, const char* what, const std::string& path,
                   bool clearsScene = false);
    // Carries out a clear of scene deferred to its update; with clearScene,
    // cancels the loads bound to scene that started before load, waits for
    // them to end, then clears the scene; without, waits until the loads of
    // scene that started before load and clear it have cleared it (or
    // ended), so that their clear does not remove what load builds. Call with no lock held: the loads
    // it waits for may need any. While it waits, load's work-memory party
    // waits behind theirs (WorkMemoryAccount::WaitingBehind): when they need
    // the memory load holds, the account refuses this wait, recorded as
    // "Failed to load, <the account's error>". False (recorded as "Loading
    // was cancelled", or the refusal), the scene not cleared, when load was
    // stopped, cancelled or refused in the meantime.
    bool ClearSceneForLoad(Scene& scene, bool clearScene, const ActiveLoad& load);
    // Clears scene at once on the calling thread, as a client's clear
    // request asks: every load bound to scene now is cancelled (not waited
    // for), and nothing it attaches afterwards reaches the scene graphs; a
    // load bound afterwards builds after this clear. So the clear removes
    // exactly what was in the scene or on its way when it was asked for.
    // Call with no lock held.
    static void ClearSceneAtOnce(Scene& scene);
    // The errors recorded so far by the load the calling thread runs, to its
    // loader's error text (dropped when a later load cancelled it). Called
    // before a load announces its end, so a client that saw the completion
    // event reads them. Nothing without a running load.
    static void PublishRunningLoadErrors();
    // Whether the load the calling thread runs (or one it was started inside
    // of) was stopped or cancelled; then the console has been told once, for
    // the outermost load, "Loading was cancelled" (this call tells it when
    // nothing has yet). A load's last message asks it first: a cancelled
    // load says that and no more, not that it finished or failed. False
    // without a running load.
    static bool TellIfRunningLoadCancelled();
    // The recorded messages since the last take, one per line, and empties
    // them.
    std::string TakeLoadErrors();
    // Logs the message at error level and records it, as the running load's
    // error when the calling thread runs one; a message longer than 1023
    // characters is cut there. Each text the format quotes is cut as every
    // log record cuts it, once: a message made beforehand with its texts cut
    // (ArchiveUnpack::error) goes whole, as the format "%s" alone, which
    // cuts only a record past the record bound.
    // A cancelled load's errors are logged in detail only, after one line
    // that says the load was cancelled (the error text keeps them).
    void LogLoadError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogLoadErrorV(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));

    // Gives the memory the allocator keeps free back to the system
    // (WorkMemoryAccount::GiveBackEnded): the free pages of every heap, the
    // main heap's end, and the calling thread's heap's free end as far as
    // the work memory whose holds ended on that thread. A load frees
    // hundreds of megabytes in small blocks (a parsed document, the nodes a
    // refused or cleared load built), which the allocator keeps for the
    // process otherwise. Called on a load's thread as its last step, after
    // the load's own work memory (ActiveLoad) went back as the load ended,
    // and on the thread that clears a scene at once (ClearSceneAtOnce). The
    // allocator's thresholds stay the allocator's: fixed, they would make
    // every large allocation of the process a fresh mapping whose pages
    // fault in on first touch. Any thread.
    static void ReturnFreedMemory();

    // Joins every thread the loader started for its asynchronous loads,
    // those started while it waits included; true when there was any. It
    // does not stop them: the owner stops the loads first (StopLoading).
    bool JoinLoadThreads();

    // Runs step, a part of a load that reads file content, and returns its
    // result. The readers check every value's type before they read it; an
    // exception that still gets out (a check they lack, memory running out)
    // is recorded as "Failed to load <what>, unexpected content: <reason>"
    // and the step counts as failed, so that no file can end the process.
    template <typename Step>
    bool RunGuarded(const std::string& what, Step&& step) {
        try {
            return step();
        } catch (const std::exception& error) {
            LogLoadError("Failed to load %s, unexpected content: %s", what.c_str(), error.what());
            return false;
        }
    }

protected:
    // Runs work on a thread of its own that JoinLoadThreads joins. Throws
    // std::system_error, with work (and the load it holds) destroyed, when
    // no thread can be started.
    template <typename Work>
    void StartLoadThread(Work&& work) {
        std::lock_guard lock(m_threadMutex);
        ReapFinishedThreadsLocked();
        LoadThread& slot = m_threads.emplace_back();
        try {
            slot.thread = std::thread([work = std::forward<Work>(work), finished = slot.finished]() mutable {
                {
                    // Destroyed here, with whatever the load still holds
                    // (a parsed manifest), before the memory goes back.
                    Work done = std::move(work);
                    done();
                }
                ReturnFreedMemory();
                finished->store(true);
            });
        } catch (...) {
            m_threads.pop_back();
            throw;
        }
    }

private:
    friend class ActiveLoad;

    struct LoadThread {
        std::thread thread;
        // Set as the work's last step: joining it then waits for no load.
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };
    // Joins the threads whose work has finished, so the list stays as long
    // as the loads that run.
    void ReapFinishedThreadsLocked();
    // Appends text (one or more messages) to the error text.
    void AppendErrors(const std::string& text);
    // A load's errors so far to its loader's error text, or dropped when a
    // later load cancelled it.
    static void PublishRecord(LoadRecord& record);
    // Whether record, or a load it was started inside of, was stopped or
    // cancelled by a later load that clears the scene.
    static bool IsCancelledRecord(const LoadRecord& record);
    // Logs "Loading was cancelled" unless it was logged for record's
    // outermost load already.
    static void TellCancelledOnce(LoadRecord& record);

    const char* m_logFunction;
    std::atomic<int32_t> m_activeLoads{0};
    // The last ticket handed out, and every ticket up to m_cancelledThrough
    // is cancelled.
    std::atomic<uint64_t> m_lastTicket{0};
    std::atomic<uint64_t> m_cancelledThrough{0};
    std::mutex m_errorMutex;
    std::string m_errors;  // guarded by m_errorMutex
    std::mutex m_threadMutex;
    std::list<LoadThread> m_threads;  // guarded by m_threadMutex
    // The loads counted now, whose imports a stop request ends; m_liveMutex
    // is taken alone (a pool's lock after it, never the other way).
    std::mutex m_liveMutex;
    std::vector<LoadRecord*> m_live;  // guarded by m_liveMutex
};

}  // namespace qv
