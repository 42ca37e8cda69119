// ModelImportPool: the fair queue, the workers, cancels and deadlines, and
// what a load queued ahead (one import on a helper: importjobrun.cpp).
#include <dorvalemodelimport/modelimportpool.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <assimp/scene.h>

#include <dorvalemodelimport/modelfilevalidator.h>
#include <dorvalemodelimport/modelimport.h>
#include <dorvalemodelimport/loadimportaccount.h>
#include <logging/logger.h>
#include <logging/osservices.h>
#include <utils/machineload.h>
#include <utils/sanitizerslowdown.h>
#include <utils/testpoint.h>
#include <utils/workmemoryaccount.h>

#include "helperprocess/importhelperprocess.h"
#include "importjob.h"

namespace qv {

using importpool::After;
using importpool::kCancelled;

namespace {

// How many helpers past settings.helpers (after ReadSettings) the pool may
// add for owners that wait: none beside a single helper, else up to most,
// each of ExtraHelperMemoryBytes (which the half of the total they may take
// together holds kExtraHelpers of).
int64_t MostExtraWorkers(const ModelImportSettings& settings, int64_t most) {
    return settings.helpers == 1 ? 0 : std::clamp<int64_t>(most, 0, ModelImportPool::kExtraHelpers);
}

// Sanitizer builds' slowdown and the machine's load, on a bound.
int64_t Stretched(int64_t ms) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(ms * kSanitizerSlowdown) * MachineLoadFactor()));
}

}  // namespace


std::string ModelImportPool::FileKey(const std::string& path, std::string* error) {
    // Made from a bounded open on a look-up thread, ended by the calling
    // load's cancel: a file system that does not answer holds no load.
    const std::shared_ptr<LoadImportAccount> account = LoadImportAccount::Current();
    importpool::ModelIdentity identity;
    std::string failure;
    if (!importpool::IdentifyModel(path, identity, failure, account ? account->GetLookUpStop() : nullptr)) {
        if (error != nullptr) {
            *error = failure;
        }
        return GetFullPath(path);
    }
    return identity.key;
}

ImportedModel::ImportedModel() = default;
ImportedModel::~ImportedModel() = default;


std::shared_ptr<ModelImportPool> ModelImportPool::Create(SettingsSource settings) {
    return std::shared_ptr<ModelImportPool>(new ModelImportPool(std::move(settings)));
}

ModelImportPool::ModelImportPool(SettingsSource settings) : m_settings(std::move(settings)) {}

ModelImportPool::~ModelImportPool() {
    Shutdown();
}

void ModelImportPool::SetHelperPath(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_helperPath = path;
}

void ModelImportPool::SetIdleMs(int64_t idleMs) {
    std::lock_guard lock(m_mutex);
    m_idleMs = std::max<int64_t>(idleMs, 0);
    m_work.notify_all();
}

void ModelImportPool::SetWarmWaitMs(int64_t warmWaitMs) {
    std::lock_guard lock(m_mutex);
    m_warmWaitMs = std::max<int64_t>(warmWaitMs, 0);
    m_work.notify_all();
}

void ModelImportPool::SetStallMs(int64_t stallMs) {
    std::lock_guard lock(m_mutex);
    m_stallMs = std::max<int64_t>(stallMs, 0);
}

void ModelImportPool::SetGrowAfterMs(int64_t growAfterMs) {
    std::lock_guard lock(m_mutex);
    m_growAfterMs = std::max<int64_t>(growAfterMs, 0);
}

void ModelImportPool::SetImportBaseMs(int64_t importBaseMs) {
    std::lock_guard lock(m_mutex);
    m_importBaseMs = std::max<int64_t>(importBaseMs, 0);
}

void ModelImportPool::SetMostExtraHelpers(int64_t extraHelpers) {
    std::lock_guard lock(m_mutex);
    m_mostExtraHelpers = std::clamp<int64_t>(extraHelpers, 0, kExtraHelpers);
}

int64_t ModelImportPool::GrowAfterMsLocked() const {
    return Stretched(m_growAfterMs);
}

int64_t ModelImportPool::ImportBoundMsLocked(uint64_t bytes) const {
    // A millisecond per KiB: a lowest rate of 1 MiB a second.
    const int64_t perKiB = static_cast<int64_t>(std::min<uint64_t>(bytes / 1024, importpool::kLongestWaitMs));
    return Stretched(m_importBaseMs + perKiB);
}

uint64_t ModelImportPool::CountedBytesLocked(const Job& job) {
    uint64_t now = 0;
    const bool read = job.readKnown && job.pid > 0 && ImportHelperProcess::ReadBytesOf(job.pid, now) &&
                      now > job.readAtRequest;
    return std::max(job.importBytes, read ? now - job.readAtRequest : 0);
}

std::string ModelImportPool::OwnerKey(const AccountQueue& state) {
    // Distinct forms, so that no client's origin reads as an account.
    const std::string& owner = state.account->GetOwner();
    return owner.empty() ? "load " + std::to_string(state.account->GetSerial()) : "client " + owner;
}

std::unordered_map<std::string, size_t> ModelImportPool::RunningByOwnerLocked() const {
    std::unordered_map<std::string, size_t> running;
    for (const auto& [serial, state] : m_accounts) {
        running[OwnerKey(*state)] += state->running.size();
    }
    return running;
}

void ModelImportPool::RemoveAccountLocked(AccountQueue& state) {
    const std::string owner = OwnerKey(state);
    m_accounts.erase(state.account->GetSerial());
    if (std::none_of(m_accounts.begin(), m_accounts.end(),
                     [&owner](const auto& entry) { return OwnerKey(*entry.second) == owner; })) {
        m_ownerServedAt.erase(owner);
    }
}

bool ModelImportPool::ReadSettings(ModelImportSettings& settings) {
    SettingsSource source;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutdown || !m_settings) {
            return false;
        }
        source = m_settings;
    }
    settings = source();
    // Two helpers at least, unless one is asked for: one alone is held by
    // any one import. The memory rule keeps the two (each takes half the
    // total at most then).
    const int64_t least = settings.helpers == 1 ? 1 : 2;
    settings.totalMemoryBytes = std::clamp<int64_t>(settings.totalMemoryBytes, least, kMaxMemoryBytes);
    settings.helperMemoryBytes =
        std::clamp<int64_t>(settings.helperMemoryBytes, 1, settings.totalMemoryBytes / least);
    settings.helpers = std::clamp<int64_t>(
        settings.helpers, least,
        std::max<int64_t>(least, std::min(kMaxHelpers, settings.totalMemoryBytes / settings.helperMemoryBytes)));
    settings.timeoutMs = std::max<int64_t>(settings.timeoutMs, 1);
    settings.loadTimeoutMs = std::max<int64_t>(settings.loadTimeoutMs, 1);
    settings.maxElements = std::max<int64_t>(settings.maxElements, 0);
    return true;
}

ModelImportPool::Counts ModelImportPool::GetCounts() const {
    std::lock_guard lock(m_mutex);
    Counts counts = m_counts;
    counts.importsQueued = m_queued;
    return counts;
}

ModelImportPool::AccountQueue& ModelImportPool::QueueOfLocked(const std::shared_ptr<LoadImportAccount>& account) {
    auto found = m_accounts.find(account->GetSerial());
    if (found != m_accounts.end()) {
        return *found->second;
    }
    auto& state = m_accountQueues.emplace_back(std::make_unique<AccountQueue>());
    state->account = account;
    m_accounts.emplace(account->GetSerial(), state.get());
    return *state;
}

bool ModelImportPool::Identify(const std::string& path, LoadImportAccount& account, QueuedFile& file,
                               std::string& error) {
    importpool::ModelIdentity identity;
    if (!importpool::IdentifyModel(path, identity, error, account.GetLookUpStop())) {
        return false;
    }
    file = QueuedFile{path, std::move(identity.key), std::move(identity.folderNames), identity.installed};
    return true;
}

std::shared_ptr<ModelImportPool::Job> ModelImportPool::MakeJobLocked(AccountQueue& state, QueuedFile file,
                                                                     const ModelImportSettings& settings) {
    auto job = std::make_shared<Job>();
    job->request.path = file.path;
    job->path = std::move(file.path);
    job->key = std::move(file.key);
    job->folders = std::move(file.folders);
    job->account = state.account;
    job->memoryParty = state.account->GetMemoryParty();
    job->request.maxElements = state.account->ElementsLeft(static_cast<uint64_t>(settings.maxElements));
    job->request.images.maxImagePixels = static_cast<uint64_t>(std::max<int64_t>(settings.maxImagePixels, 0));
    // The stream and the images read out of it are held at once.
    job->request.images.maxTotalBytes = static_cast<uint64_t>(WorkMemoryAccount::Process().GetLimitBytes() / 2);
    state.queued.push_back(job);
    ++m_queued;
    return job;
}

void ModelImportPool::FillAheadLocked(AccountQueue& state, const ModelImportSettings& settings) {
    const size_t room = kAheadPerHelper * static_cast<size_t>(settings.helpers);
    while (state.ahead.size() < room && !state.pending.empty()) {
        QueuedFile file = std::move(state.pending.front());
        state.pending.pop_front();
        std::string key = file.key;
        state.ahead.emplace(std::move(key), MakeJobLocked(state, std::move(file), settings));
    }
}

void ModelImportPool::StartWorkersLocked(const ModelImportSettings& settings) {
    // Workers that ended are joined here; none of them takes the lock again.
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->finished) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
    // A worker between two imports takes the next as an idle one does: a
    // fresh worker would start a helper while a warm one waits. Workers on
    // their way out count until their helper is gone.
    int64_t wanted = m_queued - FreeWorkersLocked();
    while (wanted > 0 && m_liveWorkers - m_liveExtraWorkers < settings.helpers && !m_shutdown &&
           StartWorkerLocked(false)) {
        --wanted;
    }
    m_work.notify_all();
}

bool ModelImportPool::StartWorkerLocked(bool extra) {
    Worker& worker = m_workers.emplace_back();
    worker.extra = extra;
    try {
        worker.thread = std::thread([this, &worker] { RunWorker(&worker); });
    } catch (const std::system_error& failure) {
        LOG_ERROR("ModelImportPool failed to start a worker: %s", failure.what());
        m_workers.pop_back();
        return false;
    }
    ++m_liveWorkers;
    m_liveExtraWorkers += extra ? 1 : 0;
    return true;
}

void ModelImportPool::MakeRoomLocked(const Job& job, const ModelImportSettings& settings) {
    const auto found = m_accounts.find(job.account->GetSerial());
    // A load that runs an import has a helper.
    if (found == m_accounts.end() || !found->second->running.empty() || m_shutdown) {
        return;
    }
    const std::string owner = OwnerKey(*found->second);
    const std::unordered_map<std::string, size_t> running = RunningByOwnerLocked();
    const auto runningOf = [&running](const std::string& key) {
        const auto entry = running.find(key);
        return entry == running.end() ? size_t{0} : entry->second;
    };
    const size_t ownerRunning = runningOf(owner);
    // A free worker takes this one, unless its owner holds all it may.
    if (ownerRunning < OwnerCap(settings) && FreeWorkersLocked() > 0) {
        return;
    }
    if (ownerRunning == 0) {
        // One more helper for an owner that runs none: it takes the next
        // job in turn, this one or another such owner's. One of
        // "ModelImportHelpers" while they are not all there (none ran out of
        // work, or a thread could not start), else an added one, which
        // takes no model that passed an added one's memory.
        const bool ordinary = m_liveWorkers - m_liveExtraWorkers < settings.helpers;
        if (ordinary || (!job.needsOrdinary && m_liveExtraWorkers < MostExtraWorkers(settings, m_mostExtraHelpers))) {
            if (StartWorkerLocked(!ordinary)) {
                m_counts.helpersAdded += ordinary ? 0 : 1;
                m_work.notify_all();
            }
            return;
        }
    }
    // The import furthest past its importing bound, of the owner's other
    // loads or of an owner that runs more imports than this one, gives its
    // helper up: the freed helper goes to the owner that runs the fewest.
    const Clock::time_point now = Clock::now();
    Job* furthest = nullptr;
    int64_t furthestBoundMs = 0;
    uint64_t furthestBytes = 0;
    Clock::duration furthestPast{};
    for (const auto& [serial, state] : m_accounts) {
        const std::string other = OwnerKey(*state);
        const bool eligible = state != found->second && (other == owner || runningOf(other) > ownerRunning);
        for (const std::shared_ptr<Job>& candidate : state->running) {
            if (!candidate->endReason.empty()) {
                return;  // one is being ended: its helper is on its way free
            }
            // A model that passed an added helper's memory waits for one of
            // the others.
            if (!eligible || !candidate->importingSince || (job.needsOrdinary && candidate->onExtra)) {
                continue;
            }
            // The model file's size alone gives the shortest bound the
            // import may have: what its helper read is asked only past it.
            if (now < After(*candidate->importingSince, ImportBoundMsLocked(candidate->importBytes))) {
                continue;
            }
            const uint64_t bytes = CountedBytesLocked(*candidate);
            const int64_t boundMs = ImportBoundMsLocked(bytes);
            const Clock::duration past = now - After(*candidate->importingSince, boundMs);
            if (past > Clock::duration::zero() && (furthest == nullptr || past > furthestPast)) {
                furthest = candidate.get();
                furthestBoundMs = boundMs;
                furthestBytes = bytes;
                furthestPast = past;
            }
        }
    }
    if (furthest != nullptr) {
        ++m_counts.importsGivenUp;
        const std::string read = furthestBytes > furthest->importBytes
                                     ? " (and " + std::to_string(furthestBytes) + " bytes it read)"
                                     : std::string();
        EndJobLocked(*furthest, "the model importer did not import the model's " +
                                    std::to_string(furthest->importBytes) + " bytes" + read + " within " +
                                    std::to_string(furthestBoundMs) +
                                    " ms while other loads waited for a helper; load it again when fewer load at once");
    }
}

bool ModelImportPool::LeaveForRunningHelperLocked(const AccountQueue& state, Job& job,
                                                   const ImportHelperProcess* helper, Clock::time_point now,
                                                   Clock::time_point& wake) {
    if ((helper != nullptr && helper->GetFolders() == job.folders) || m_spare || m_warmWaitMs <= 0) {
        return false;  // this worker's helper, or the one started ahead, takes it without a start
    }
    if (!job.leftUntil) {
        // A helper of its folders that imports another of its load's models,
        // or one whose worker completed one of them and comes back for the
        // next: a start here would race a helper that is there, and a
        // helper's start costs several small models' imports.
        const bool warm =
            std::any_of(state.running.begin(), state.running.end(),
                        [&job](const auto& running) { return running->onHelper && running->folders == job.folders; }) ||
            (!job.folders.empty() && std::any_of(m_workers.begin(), m_workers.end(), [&job](const Worker& worker) {
                 return worker.freeHelperAccount == job.account->GetSerial() && worker.freeHelperFolders == job.folders;
             }));
        if (!warm) {
            return false;
        }
        // Left until then, even once that helper's import is over: its
        // worker takes it next, not a worker that would start one.
        job.leftUntil = After(now, m_warmWaitMs * kSanitizerSlowdown);
        ++m_counts.importsLeftForRunningHelper;
    }
    if (now >= *job.leftUntil) {
        return false;
    }
    wake = std::min(wake, *job.leftUntil);
    return true;
}

std::shared_ptr<ModelImportPool::Job> ModelImportPool::PickLocked(const ModelImportSettings& settings,
                                                                  const ImportHelperProcess* helper, bool extraWorker,
                                                                  Clock::time_point& wake) {
    if (m_accounts.empty()) {
        return nullptr;
    }
    const Clock::time_point now = Clock::now();
    const std::unordered_map<std::string, size_t> running = RunningByOwnerLocked();
    // The accounts that may run one more, in turn: the owner that runs the
    // fewest imports first (a client of many loads counts once; one that
    // runs none goes before one that runs some, so that the last free
    // helper goes to it), then the owner served longest ago, then among an
    // owner's accounts the one that runs the fewest, served longest ago.
    struct Turn {
        size_t ownerRunning;
        uint64_t ownerServedAt;
        size_t accountRunning;
        uint64_t accountServedAt;
        uint64_t serial;
        AccountQueue* state;
        std::string owner;
    };
    std::vector<Turn> turns;
    for (const auto& [serial, state] : m_accounts) {
        std::string owner = OwnerKey(*state);
        const auto ownerRunning = running.find(owner);
        const size_t count = ownerRunning == running.end() ? 0 : ownerRunning->second;
        // One owner never holds every helper: one whose imports hang leaves
        // the others a helper.
        if (count >= OwnerCap(settings) || state->queued.empty()) {
            continue;
        }
        const auto served = m_ownerServedAt.find(owner);
        turns.push_back(Turn{count, served == m_ownerServedAt.end() ? 0 : served->second, state->running.size(),
                             state->servedAt, serial, state, std::move(owner)});
    }
    std::sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
        return std::tie(a.ownerRunning, a.ownerServedAt, a.accountRunning, a.accountServedAt, a.serial) <
               std::tie(b.ownerRunning, b.ownerServedAt, b.accountRunning, b.accountServedAt, b.serial);
    });
    for (Turn& turn : turns) {
        AccountQueue& state = *turn.state;
        // The first that may run: one put back for lack of work memory runs
        // once its load asks for it, one that passed an added helper's
        // memory runs on one of the others, and one left to a helper that
        // imports another model of its folders is not taken by a worker
        // that would start a helper for it (for a while).
        const auto next = std::find_if(state.queued.begin(), state.queued.end(), [&](const std::shared_ptr<Job>& queued) {
            return (!queued->runsOnceDemanded || queued->demanded.load()) && !(extraWorker && queued->needsOrdinary) &&
                   !LeaveForRunningHelperLocked(state, *queued, helper, now, wake);
        });
        if (next == state.queued.end()) {
            continue;
        }
        std::shared_ptr<Job> job = std::move(*next);
        state.queued.erase(next);
        --m_queued;
        state.running.push_back(job);
        job->state = Job::State::kRunning;
        job->onExtra = extraWorker;
        job->running.emplace(WorkMemoryAccount::Process(), job->memoryParty);
        state.servedAt = ++m_turns;
        m_ownerServedAt[turn.owner] = m_turns;
        return job;
    }
    return nullptr;
}

void ModelImportPool::CompleteLocked(Job& job) {
    job.waitedFor.reset();
    job.running.reset();
    job.state = Job::State::kDone;
    job.pid = 0;
    if (auto found = m_accounts.find(job.account->GetSerial()); found != m_accounts.end()) {
        auto& running = found->second->running;
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [&job](const std::shared_ptr<Job>& entry) { return entry.get() == &job; }),
                      running.end());
    }
    job.done.notify_all();
    m_work.notify_all();  // the account's slot is free
}

bool ModelImportPool::RequeueFirstLocked(const std::shared_ptr<Job>& job) {
    job->onHelper = false;
    job->error.clear();
    job->running.reset();
    auto found = m_accounts.find(job->account->GetSerial());
    if (found == m_accounts.end()) {
        job->error = kCancelled;
        CompleteLocked(*job);
        return false;
    }
    auto& running = found->second->running;
    running.erase(std::remove(running.begin(), running.end(), job), running.end());
    job->state = Job::State::kQueued;
    found->second->queued.push_front(job);
    ++m_queued;
    m_work.notify_all();
    return true;
}

void ModelImportPool::PutBackLocked(const std::shared_ptr<Job>& job) {
    job->putBack = false;
    job->runsOnceDemanded = true;
    RequeueFirstLocked(job);
}

void ModelImportPool::RequeueForOrdinaryLocked(const std::shared_ptr<Job>& job) {
    job->outOfMemory = false;
    job->needsOrdinary = true;
    job->onExtra = false;
    job->leftUntil.reset();
    if (RequeueFirstLocked(job)) {
        ++m_counts.importsMovedForMemory;
    }
}

void ModelImportPool::EndJobLocked(Job& job, const std::string& reason) {
    if (job.state == Job::State::kDone) {
        return;
    }
    if (job.endReason.empty()) {
        job.endReason = reason;
    }
    job.ended.store(true);
    job.lookUpStop->Stop();
    if (job.state == Job::State::kQueued) {
        if (auto found = m_accounts.find(job.account->GetSerial()); found != m_accounts.end()) {
            auto& queued = found->second->queued;
            const auto before = queued.size();
            queued.erase(std::remove_if(queued.begin(), queued.end(),
                                        [&job](const std::shared_ptr<Job>& entry) { return entry.get() == &job; }),
                         queued.end());
            m_queued -= static_cast<int64_t>(before - queued.size());
        }
        job.error = job.endReason;
        CompleteLocked(job);
        return;
    }
    // Running: its helper is ended; the worker then completes the job. The
    // pid is the helper's until the worker, which clears it under this lock
    // first, reaps it.
    if (job.pid > 0) {
        ::kill(job.pid, SIGKILL);
    }
}

void ModelImportPool::OnAccountCancelled(const LoadImportAccount& account, bool forget) {
    // What the account imported ahead goes (its work memory with it) once the
    // lock is let go.
    std::unique_ptr<AccountQueue> forgotten;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_accounts.find(account.GetSerial());
        if (found == m_accounts.end()) {
            return;
        }
        AccountQueue& state = *found->second;
        state.pending.clear();
        while (!state.queued.empty()) {
            EndJobLocked(*state.queued.front(), kCancelled);
        }
        for (const std::shared_ptr<Job>& job : std::vector<std::shared_ptr<Job>>(state.running)) {
            EndJobLocked(*job, kCancelled);
        }
        if (forget) {
            // Running jobs find no state when they complete, which they allow.
            RemoveAccountLocked(state);
            for (auto it = m_accountQueues.begin(); it != m_accountQueues.end(); ++it) {
                if (it->get() == &state) {
                    forgotten = std::move(*it);
                    m_accountQueues.erase(it);
                    break;
                }
            }
        }
    }
    // A running import may wait for work memory: it ends now.
    WorkMemoryAccount::Process().Wake();
}

void ModelImportPool::Prefetch(const std::vector<std::string>& paths) {
    std::shared_ptr<LoadImportAccount> account = LoadImportAccount::Current();
    ModelImportSettings settings;
    if (!account || account->IsCancelled() || paths.empty() || !ReadSettings(settings)) {
        return;
    }
    std::string helperPath;
    {
        std::lock_guard lock(m_mutex);
        helperPath = m_helperPath;
    }
    std::vector<QueuedFile> wanted;
    for (const std::string& path : paths) {
        QueuedFile file;
        std::string error;
        if (!Identify(path, *account, file, error)) {
            break;  // a file system that does not answer: the rest wait for their own imports
        }
        if (!helperPath.empty() || !file.installed) {
            wanted.push_back(std::move(file));
        }
    }
    account->AddPool(weak_from_this());
    std::lock_guard lock(m_mutex);
    if (m_shutdown || account->IsCancelled()) {
        return;
    }
    AccountQueue& state = QueueOfLocked(account);
    for (auto& entry : wanted) {
        if (state.known.insert(entry.key).second) {
            state.pending.push_back(std::move(entry));
        }
    }
    FillAheadLocked(state, settings);
    StartWorkersLocked(settings);
}

std::unique_ptr<ImportedModel> ModelImportPool::Import(const std::string& path, std::string& error) {
    std::shared_ptr<LoadImportAccount> account = LoadImportAccount::Current();
    // A call outside every load is an account of its own, gone with it.
    const bool ownAccount = !account;
    if (ownAccount) {
        account = std::make_shared<LoadImportAccount>();
    }
    struct CloseOwn {
        const std::shared_ptr<LoadImportAccount>& account;
        bool own;
        ~CloseOwn() {
            if (own) {
                account->Close();
            }
        }
    } closeOwn{account, ownAccount};

    ModelImportSettings settings;
    if (!ReadSettings(settings)) {
        error = kCancelled;
        return nullptr;
    }
    std::string helperPath;
    {
        std::lock_guard lock(m_mutex);
        helperPath = m_helperPath;
    }
    // The file is looked up once, within the look-up's bound, and its load's
    // cancel ends the wait.
    QueuedFile file;
    if (!Identify(path, *account, file, error)) {
        return nullptr;
    }
    std::unique_ptr<ImportedModel> model;
    if (helperPath.empty() && file.installed) {
        model = std::make_unique<ImportedModel>();
        model->fromHelper = false;
        model->scene = ModelImport::ImportInstalled(path, error);
        if (!model->scene) {
            return nullptr;
        }
    } else {
        account->AddPool(weak_from_this());
        std::unique_lock lock(m_mutex);
        if (m_shutdown || account->IsCancelled()) {
            error = kCancelled;
            return nullptr;
        }
        AccountQueue& state = QueueOfLocked(account);
        std::shared_ptr<Job> job;
        if (auto ahead = state.ahead.find(file.key); ahead != state.ahead.end()) {
            job = std::move(ahead->second);
            state.ahead.erase(ahead);
            FillAheadLocked(state, settings);
        } else {
            job = MakeJobLocked(state, std::move(file), settings);
        }
        // A job put back for lack of work memory may run now.
        job->demanded.store(true);
        StartWorkersLocked(settings);
        if (job->state != Job::State::kDone) {
            // The load's thread waits for its import from here on: what the
            // load holds comes back only once it has it.
            job->waitedFor.emplace(WorkMemoryAccount::Process(), account->GetMemoryParty());
        }
        const Clock::time_point loadDeadline = After(account->GetStart(), settings.loadTimeoutMs);
        // Each time the job waited kGrowAfterMs for a helper, room is made
        // for it (MakeRoomLocked).
        Clock::time_point growAt = After(Clock::now(), GrowAfterMsLocked());
        while (job->state != Job::State::kDone) {
            if (job->done.wait_until(lock, std::min(loadDeadline, growAt)) == std::cv_status::no_timeout ||
                job->state == Job::State::kDone) {
                continue;
            }
            if (Clock::now() < loadDeadline) {
                if (job->state == Job::State::kQueued) {
                    MakeRoomLocked(*job, settings);
                }
                growAt = After(Clock::now(), GrowAfterMsLocked());
                continue;
            }
            EndJobLocked(*job, "the model imports of its load took longer than " +
                                   std::to_string(settings.loadTimeoutMs) + " ms");
            WorkMemoryAccount::Process().Wake();
            // A running job completes once its worker sees its helper end.
            job->done.wait(lock, [&job] { return job->state == Job::State::kDone; });
        }
        // An account with nothing left here is dropped (a load that is not
        // over may come back; its models queued ahead were all taken).
        if (auto found = m_accounts.find(account->GetSerial()); found != m_accounts.end()) {
            AccountQueue* left = found->second;
            if (left->queued.empty() && left->running.empty() && left->ahead.empty() && left->pending.empty()) {
                RemoveAccountLocked(*left);
                m_accountQueues.remove_if(
                    [left](const std::unique_ptr<AccountQueue>& entry) { return entry.get() == left; });
            }
        }
        if (!job->result) {
            error = job->error;
            return nullptr;
        }
        model = std::move(job->result);
    }
    const uint64_t elements = modelstream::CountElements(*model->scene);
    if (!account->SpendElements(elements, static_cast<uint64_t>(settings.maxElements))) {
        error = "the model's " + std::to_string(elements) +
                " meshes, materials and textures are more elements than its load may still hold (MaxRoomElements " +
                std::to_string(settings.maxElements) + ")";
        return nullptr;
    }
    return model;
}

void ModelImportPool::Shutdown() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(m_mutex);
        m_shutdown = true;
        m_settings = nullptr;
        for (auto& [serial, state] : m_accounts) {
            state->pending.clear();
            while (!state->queued.empty()) {
                EndJobLocked(*state->queued.front(), kCancelled);
            }
            for (const std::shared_ptr<Job>& job : std::vector<std::shared_ptr<Job>>(state->running)) {
                EndJobLocked(*job, kCancelled);
            }
        }
        m_work.notify_all();
        workers.swap(m_workers);
    }
    // A worker may wait for work memory for its import: it ends now.
    WorkMemoryAccount::Process().Wake();
    for (Worker& worker : workers) {
        worker.thread.join();
    }
}

void ModelImportPool::RunWorker(Worker* self) {
    std::unique_ptr<ImportHelperProcess> helper;
    Clock::time_point idleSince = Clock::now();
    ModelImportSettings settings;
    std::unique_lock lock(m_mutex);
    bool betweenImports = false;
    for (;;) {
        if (m_shutdown) {
            break;
        }
        lock.unlock();
        if (betweenImports) {
            // It completed an import and looks for the next: free, as an
            // idle worker is (a test holds it here).
            ReachTestPoint("modelimport.between-imports", this);
            betweenImports = false;
        }
        const bool read = ReadSettings(settings);
        lock.lock();
        const int64_t ordinary = m_liveWorkers - m_liveExtraWorkers - (m_leavingWorkers - m_leavingExtraWorkers);
        const int64_t extras = m_liveExtraWorkers - m_leavingExtraWorkers;
        if (!read || m_shutdown ||
            (self->extra ? extras > MostExtraWorkers(settings, m_mostExtraHelpers) : ordinary > settings.helpers)) {
            break;  // shut down, or fewer helpers are wanted now
        }
        // Its helpers' memory: the settings', or an added one's smaller.
        const uint64_t memoryBytes =
            static_cast<uint64_t>(self->extra ? ExtraHelperMemoryBytes(settings) : settings.helperMemoryBytes);
        Clock::time_point wake = Clock::time_point::max();
        std::shared_ptr<Job> job = PickLocked(settings, helper.get(), self->extra, wake);
        if (!job && helper && m_spareWanted && !m_spare && helper->LostAFolder()) {
            // A helper of a folder that is gone waits for nothing: its place
            // goes to one started ahead.
            self->freeHelperFolders.clear();
            lock.unlock();
            EndHelper(helper);
            lock.lock();
            continue;
        }
        if (!job && StartSpareIfWanted(lock, settings)) {
            continue;  // with nothing to do for now, the next helper was started ahead
        }
        if (!job && m_shutdown) {
            break;  // it came while the lock was let go for a start ahead: its wake-up is gone
        }
        if (!job) {
            // One that would leave stays for a job left to another helper
            // for now: it takes that job once its wait is over. One added
            // for an owner that waited leaves once it finds nothing to do.
            const Clock::time_point idleEnd = After(idleSince, m_idleMs);
            const bool idleOver = Clock::now() >= idleEnd || self->extra;
            if (idleOver && wake == Clock::time_point::max()) {
                break;
            }
            m_work.wait_until(lock, idleOver ? wake : std::min(idleEnd, wake));
            continue;
        }
        ++m_busyWorkers;
        self->freeHelperFolders.clear();
        lock.unlock();
        RunJob(*job, helper, settings, memoryBytes);
        lock.lock();
        --m_busyWorkers;
        if (helper) {
            self->freeHelperFolders = helper->GetFolders();
            self->freeHelperAccount = job->account->GetSerial();
        }
        betweenImports = true;
        ++m_counts.importsRun;
        idleSince = Clock::now();
        if (job->putBack && job->endReason.empty()) {
            PutBackLocked(job);
            continue;
        }
        if (job->outOfMemory && self->extra && !job->needsOrdinary && job->endReason.empty()) {
            // It passed an added helper's smaller memory, not the settings':
            // once more, on one of the "ModelImportHelpers".
            RequeueForOrdinaryLocked(job);
            continue;
        }
        if (!job->result && job->error.empty()) {
            job->error = job->endReason.empty() ? kCancelled : job->endReason;
        }
        CompleteLocked(*job);
    }
    // Counted until its helper is gone, so that no new worker's helper
    // runs beside it past the bound; not counted as wanted meanwhile.
    self->freeHelperFolders.clear();
    ++m_leavingWorkers;
    m_leavingExtraWorkers += self->extra ? 1 : 0;
    lock.unlock();
    // The helper goes with its worker; one it started ahead of need stays
    // for the worker that takes it (no helper ends with the thread that
    // started it, ImportHelperProcess::Start).
    EndHelper(helper);
    lock.lock();
    --m_leavingWorkers;
    --m_liveWorkers;
    m_leavingExtraWorkers -= self->extra ? 1 : 0;
    m_liveExtraWorkers -= self->extra ? 1 : 0;
    // Work queued while this one was leaving gets a worker of its own.
    if (!m_shutdown && m_queued > 0) {
        StartWorkersLocked(settings);
    }
    // The helper started ahead goes with the last worker (no worker is
    // starting one: that one is live).
    std::unique_ptr<ImportHelperProcess> spare;
    if (m_liveWorkers == 0) {
        spare = std::move(m_spare);
    }
    lock.unlock();
    EndHelper(spare);
    lock.lock();
    self->finished = true;
}

}  // namespace qv
