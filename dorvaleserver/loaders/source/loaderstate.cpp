// LoaderState and ActiveLoad: counting, stopping, the loads of each scene
// and the load-error records.
#include <dorvaleloaders/loaderstate.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <logging/logger.h>
#include <utils/workmemoryaccount.h>

#include <dorvalescene/core/scene.h>
#include <dorvalemodelimport/loadimportaccount.h>

namespace qv {

// What the other loads know of one load, and the errors it recorded. Shared
// by the ActiveLoad and the loads started inside it (parent).
struct LoadRecord : std::enable_shared_from_this<LoadRecord> {
    // Whose error text receives the errors; outlives the load.
    LoaderState* owner = nullptr;
    // The load the starting thread ran when this one started; null: none.
    std::shared_ptr<LoadRecord> parent;
    // Set once when bound, under the registry's mutex. Loads of one scene
    // with a lower order started before this one; a load started inside
    // another takes its order.
    const Scene* scene = nullptr;
    uint64_t order = 0;
    // Whether the load clears its scene before it builds, and whether it has
    // done so; guarded by the registry's mutex. The loads of the scene that
    // started after it build only once it has cleared (or ended).
    bool clears = false;
    bool cleared = false;
    std::atomic<bool> superseded{false};
    // The load's ticket with its owner, for the owner's stop requests.
    uint64_t ticket = 0;
    // The load's model imports: its own, or those of the load it was
    // started inside of. Cancelled with the load, closed when the load that
    // made them ends.
    std::shared_ptr<LoadImportAccount> imports;
    bool ownsImports = false;
    // The load's party in the work-memory account (its parent's for a load
    // started inside another), and the memory its threads hold until the
    // load ends (the documents it read), given back when it ends.
    uint64_t memoryParty = 0;
    WorkMemoryAccount::Keeper memory;
    std::mutex errorMutex;
    std::string errors;  // guarded by errorMutex
    // Whether the console was told once that the load was cancelled; set on
    // the outermost load only.
    std::atomic<bool> cancelTold{false};
};

namespace {

// The calling thread's running load (RunningScope); null: none.
thread_local LoadRecord* t_runningLoad = nullptr;

// The bound loads of the process, which a load that clears a scene cancels
// and waits for. Process-wide because the loaders of one scene need not
// share an owner; loads end before their scene goes, so a scene's address
// names no other scene while a load of it is listed.
class LoadRegistry {
public:
    static LoadRegistry& Get() {
        static LoadRegistry registry;
        return registry;
    }

    void Bind(LoadRecord& record, const Scene& scene, bool clears) {
        std::lock_guard lock(m_mutex);
        if (record.scene != nullptr) {
            return;
        }
        record.scene = &scene;
        record.clears = clears;
        const LoadRecord* parent = record.parent.get();
        if (parent != nullptr && parent->scene == &scene) {
            record.order = parent->order;
            record.superseded.store(parent->superseded.load());
        } else {
            record.order = ++m_lastOrder;
        }
        m_loads.push_back(&record);
    }

    void Remove(const LoadRecord& record) {
        std::lock_guard lock(m_mutex);
        m_loads.erase(std::remove(m_loads.begin(), m_loads.end(), &record), m_loads.end());
        m_changed.notify_all();
    }

    // Cancels the loads of record's scene that started before it and waits
    // until they have ended, until load is cancelled, or until the
    // work-memory account refuses the wait (refusal says why); true in the
    // first case.
    bool SupersedeEarlier(const LoadRecord& record, const ActiveLoad& load, std::string& refusal) {
        const auto isEarlier = [&record](const LoadRecord* other) {
            return other->scene == record.scene && other->order < record.order;
        };
        {
            std::lock_guard lock(m_mutex);
            if (record.scene == nullptr) {
                return !load.IsCancelled();
            }
            for (LoadRecord* other : m_loads) {
                if (isEarlier(other)) {
                    other->superseded.store(true);
                    if (other->imports) {  // a clear carried out at once has none
                        other->imports->Cancel();
                    }
                }
            }
            // A load among them may itself be waiting here, or for work memory.
            m_changed.notify_all();
        }
        WorkMemoryAccount::Process().Wake();
        return AwaitLoads(record, load, "a load that waits for the loads before it to end", isEarlier, refusal);
    }

    // Waits until every load of record's scene that started before it and
    // clears the scene has cleared it or ended, until load is cancelled, or
    // until the work-memory account refuses the wait (refusal says why);
    // true in the first case.
    bool AwaitEarlierClears(const LoadRecord& record, const ActiveLoad& load, std::string& refusal) {
        {
            std::lock_guard lock(m_mutex);
            if (record.scene == nullptr) {
                return !load.IsCancelled();
            }
        }
        const auto isPendingClear = [&record](const LoadRecord* other) {
            return other->scene == record.scene && other->order < record.order && other->clears && !other->cleared;
        };
        return AwaitLoads(record, load, "a load that waits for an earlier load to clear the scene", isPendingClear,
                          refusal);
    }

    // Lists record, a clear carried out at once rather than a load, as a
    // load of scene that clears it, and cancels every load of scene listed
    // now, waiting for none. The loads bound later wait for its clear.
    void BindClearAtOnce(LoadRecord& record, const Scene& scene) {
        std::lock_guard lock(m_mutex);
        record.scene = &scene;
        record.clears = true;
        record.order = ++m_lastOrder;
        for (LoadRecord* other : m_loads) {
            if (other->scene == &scene) {
                other->superseded.store(true);
                if (other->imports) {  // a clear carried out at once has none
                    other->imports->Cancel();
                }
            }
        }
        m_loads.push_back(&record);
        // A load among them may be waiting here, or for work memory.
        m_changed.notify_all();
        WorkMemoryAccount::Process().Wake();
    }

    // The scene of record was cleared by it: so for the load it was started
    // inside of, which handed its clear over.
    void MarkCleared(LoadRecord& record) {
        std::lock_guard lock(m_mutex);
        for (LoadRecord* cleared = &record; cleared != nullptr && cleared->scene == record.scene;
             cleared = cleared->parent.get()) {
            cleared->cleared = true;
        }
        m_changed.notify_all();
    }

    // Wakes the waiting loads to look at their stop requests again.
    void Wake() {
        std::lock_guard lock(m_mutex);
        m_changed.notify_all();
    }

private:
    // Waits until no listed load is awaited, or load is cancelled, or the
    // account refuses the wait; true in the first case. The load's memory
    // party counts as waiting behind those of the awaited loads (what), so
    // that the account refuses this wait, not theirs, when they need the
    // memory it holds. Called with m_mutex free.
    template <typename Awaited>
    bool AwaitLoads(const LoadRecord& record, const ActiveLoad& load, const char* what, const Awaited& awaited,
                    std::string& refusal) {
        WorkMemoryAccount::WaitingBehind behind(WorkMemoryAccount::Process(), record.memoryParty, what,
                                                [] { LoadRegistry::Get().Wake(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&]() {
            if (load.IsCancelled() || behind.Refused()) {
                return true;
            }
            std::vector<uint64_t> parties;
            bool any = false;
            for (const LoadRecord* other : m_loads) {
                if (awaited(other)) {
                    any = true;
                    parties.push_back(other->memoryParty);
                }
            }
            behind.Await(parties);
            return !any;
        });
        if (behind.Refused() && !load.IsCancelled()) {
            refusal = behind.Error();
            return false;
        }
        return !load.IsCancelled();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_lastOrder = 0;               // guarded by m_mutex
    std::vector<LoadRecord*> m_loads;       // guarded by m_mutex; bound, not yet ended
};

void AppendLine(std::string& text, const std::string& line) {
    if (!text.empty()) {
        text += "\n";
    }
    text += line;
}

}  // namespace

ActiveLoad::ActiveLoad(LoaderState& state) : m_state(&state), m_record(std::make_shared<LoadRecord>()) {
    // Counted before the ticket is drawn: a stop request that sees the count
    // also covers this ticket or a later one is not yet running.
    m_state->m_activeLoads.fetch_add(1);
    m_ticket = m_state->m_lastTicket.fetch_add(1) + 1;
    m_record->owner = m_state;
    m_record->ticket = m_ticket;
    if (t_runningLoad != nullptr) {
        m_record->parent = t_runningLoad->shared_from_this();
        m_record->imports = m_record->parent->imports;
        m_record->memoryParty = m_record->parent->memoryParty;
    } else {
        m_record->imports = std::make_shared<LoadImportAccount>();
        m_record->ownsImports = true;
        // One party for all the load holds: its documents and its imports.
        m_record->memoryParty = m_record->imports->GetMemoryParty();
    }
    std::lock_guard lock(m_state->m_liveMutex);
    m_state->m_live.push_back(m_record.get());
}

ActiveLoad::~ActiveLoad() {
    if (m_state == nullptr) {
        return;
    }
    {
        std::lock_guard lock(m_state->m_liveMutex);
        auto& live = m_state->m_live;
        live.erase(std::remove(live.begin(), live.end(), m_record.get()), live.end());
    }
    // Nothing the load asked to import outlives it.
    if (m_record->ownsImports) {
        m_record->imports->Close();
    }
    // What the load held is freed by now (its thread's work is over): it
    // goes back to the system before the account lets another load take it.
    m_record->memory.ReleaseAll();
    // Published and unlisted before the count drops: whoever sees no load
    // running finds its errors and no load to wait for.
    LoaderState::PublishRecord(*m_record);
    LoadRegistry::Get().Remove(*m_record);
    m_state->m_activeLoads.fetch_sub(1);
}

ActiveLoad::ActiveLoad(ActiveLoad&& other) noexcept
    : m_state(other.m_state), m_ticket(other.m_ticket), m_record(std::move(other.m_record)) {
    other.m_state = nullptr;
}

bool ActiveLoad::IsCancelled() const {
    return m_state != nullptr && (m_ticket <= m_state->m_cancelledThrough.load() || m_record->superseded.load());
}

bool ActiveLoad::IsSuperseded() const {
    return m_record != nullptr && m_record->superseded.load();
}

void ActiveLoad::BindToScene(const Scene& scene, bool clearsScene) {
    if (m_record != nullptr) {
        LoadRegistry::Get().Bind(*m_record, scene, clearsScene);
    }
}

ActiveLoad::RunningScope::RunningScope(const ActiveLoad& load)
    : m_record(load.m_record),
      m_previous(t_runningLoad),
      m_fence(&load.m_record->superseded),
      m_imports(load.m_record->imports),
      m_memory(load.m_record->memoryParty, &load.m_record->memory,
               [record = load.m_record.get()] { return IsCancelledRecordOf(*record); }) {
    t_runningLoad = m_record.get();
}

bool ActiveLoad::IsCancelledRecordOf(const LoadRecord& record) {
    return LoaderState::IsCancelledRecord(record);
}

ActiveLoad::RunningScope::~RunningScope() {
    t_runningLoad = m_previous;
}

void LoaderState::StopLoading() {
    if (m_activeLoads.load() == 0) {
        return;
    }
    const uint64_t last = m_lastTicket.load();
    uint64_t cancelled = m_cancelledThrough.load();
    while (cancelled < last && !m_cancelledThrough.compare_exchange_weak(cancelled, last)) {
    }
    // Their imports end now (helpers included), not at their next look at
    // the flag.
    {
        std::lock_guard lock(m_liveMutex);
        for (LoadRecord* record : m_live) {
            if (record->ticket <= last) {
                record->imports->Cancel();
            }
        }
    }
    LoadRegistry::Get().Wake();
    WorkMemoryAccount::Process().Wake();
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

bool LoaderState::AdmitLoad(ActiveLoad& load, const Scene& scene, const char* what, const std::string& path,
                            bool clearsScene) {
    load.BindToScene(scene, clearsScene);
    if (!scene.IsClosedToLoads()) {
        return true;
    }
    LogLoadError("Failed to load %s %s, the server is shutting down", what, path.c_str());
    return false;
}

bool LoaderState::ClearSceneForLoad(Scene& scene, bool clearScene, const ActiveLoad& load) {
    LoadRegistry& registry = LoadRegistry::Get();
    std::string refusal;
    const bool ready = load.m_record != nullptr &&
                       (clearScene ? registry.SupersedeEarlier(*load.m_record, load, refusal)
                                   : registry.AwaitEarlierClears(*load.m_record, load, refusal));
    if (!ready) {
        if (refusal.empty()) {
            LogLoadError("Loading was cancelled");
        } else {
            LogLoadError("Failed to load, %s", refusal.c_str());
        }
        return false;
    }
    scene.SettlePendingClear();
    if (clearScene) {
        scene.ClearScene(true, true, true);
        registry.MarkCleared(*load.m_record);
    }
    return true;
}

void LoaderState::ClearSceneAtOnce(Scene& scene) {
    LoadRegistry& registry = LoadRegistry::Get();
    LoadRecord record;
    // The cancelled loads' flags are raised before the graphs are emptied
    // (AttachFence).
    registry.BindClearAtOnce(record, scene);
    scene.ClearScene(true, true, true);
    registry.MarkCleared(record);
    registry.Remove(record);
    ReturnFreedMemory();
}

void LoaderState::ReturnFreedMemory() {
    WorkMemoryAccount::GiveBackEnded();
}

LoaderState::LoaderState(const char* logFunction) : m_logFunction(logFunction) {}

void LoaderState::PublishRunningLoadErrors() {
    if (t_runningLoad != nullptr) {
        PublishRecord(*t_runningLoad);
    }
}

void LoaderState::PublishRecord(LoadRecord& record) {
    std::string text;
    {
        std::lock_guard lock(record.errorMutex);
        text.swap(record.errors);
    }
    if (text.empty()) {
        return;
    }
    if (record.superseded.load()) {
        // The console was told that the load was cancelled.
        LOG_VERBOSE("A load was cancelled by a later load that clears the scene; its errors are not reported");
        return;
    }
    record.owner->AppendErrors(text);
}

std::string LoaderState::TakeLoadErrors() {
    std::lock_guard lock(m_errorMutex);
    std::string taken;
    taken.swap(m_errors);
    return taken;
}

void LoaderState::AppendErrors(const std::string& text) {
    std::lock_guard lock(m_errorMutex);
    AppendLine(m_errors, text);
}

void LoaderState::LogLoadError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogLoadErrorV(format, arguments);
    va_end(arguments);
}

void LoaderState::LogLoadErrorV(const char* format, va_list arguments) {
    // A path or name in the message is cut as every log line cuts it; the
    // kept line (a client reads it later) is the logged one, at most
    // kMaxErrorLineBytes.
    constexpr size_t kMaxErrorLineBytes = 1023;
    std::string text;
    FormatLogTextInto(text, format, arguments);
    if (text.size() > kMaxErrorLineBytes) {
        text.resize(kMaxErrorLineBytes);
    }
    LoadRecord* running = t_runningLoad;
    // A load error is said to the user as the loads' other news is (started,
    // finished, cancelled): forced, so that the console shows it without a
    // source position, which would name only this function. What a
    // cancelled load could not do is no fault of the room: the console is
    // told once that it was cancelled and its errors go to the detailed log
    // only; the error text keeps them all the same.
    int level = kLogError;
    if (running != nullptr && IsCancelledRecord(*running)) {
        level = kLogVerbose;
        TellCancelledOnce(*running);
    }
    const bool forced = level == kLogError;
    std::lock_guard lock(running != nullptr ? running->errorMutex : m_errorMutex);
    if (forced || Logger::GetProcessVerbosity() >= level) {
        Log(forced, "", __FILE__, __LINE__, m_logFunction, level, "%s", text.c_str());
    }
    AppendLine(running != nullptr ? running->errors : m_errors, text);
}

void LoaderState::TellCancelledOnce(LoadRecord& record) {
    LoadRecord* outermost = &record;
    while (outermost->parent != nullptr) {
        outermost = outermost->parent.get();
    }
    if (!outermost->cancelTold.exchange(true)) {
        LOG_FORCED(kLogInfo, "Loading was cancelled");
    }
}

bool LoaderState::TellIfRunningLoadCancelled() {
    LoadRecord* running = t_runningLoad;
    if (running == nullptr || !IsCancelledRecord(*running)) {
        return false;
    }
    TellCancelledOnce(*running);
    return true;
}

bool LoaderState::IsCancelledRecord(const LoadRecord& record) {
    for (const LoadRecord* load = &record; load != nullptr; load = load->parent.get()) {
        if (load->superseded.load() || load->ticket <= load->owner->m_cancelledThrough.load()) {
            return true;
        }
    }
    return false;
}

}  // namespace qv
