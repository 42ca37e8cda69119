// ModelImportPool: the fair queue, the workers and their helpers, cancels
// and deadlines, and reading what a helper handed back.
#include <dorvalemodelimport/modelimportpool.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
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
#include <utils/sanitizerslowdown.h>
#include <utils/testpoint.h>
#include <utils/workmemoryaccount.h>

#include "importhelperprocess.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// The helper's exit statuses (dorvale-modelimport's main.cpp).
constexpr int32_t kHelperOutOfMemory = 3;
constexpr int32_t kHelperForbiddenCall = 5;
// How long a helper that reported a failed import may take to end by
// itself before it is ended.
constexpr int64_t kEndAfterFailureMs = 1000;
// Deadlines further than this are this far: no clock sum overflows, and
// nothing waits so long anyway.
constexpr int64_t kLongestWaitMs = int64_t{10} * 365 * 24 * 3600 * 1000;

constexpr const char* kCancelled = "the model import was cancelled";

Clock::time_point After(Clock::time_point start, int64_t ms) {
    return start + std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kLongestWaitMs));
}

std::string DescribeSignal(int signal) {
    const char* name = sigabbrev_np(signal);
    return "the model importer ended by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

// Why a helper's import failed, from how the helper ended.
std::string DescribeEnd(const ProcessResult& result, uint64_t memoryBytes) {
    // The sandbox's own end of a helper: its status, or the kernel's signal.
    if ((result.kind == ProcessResult::Exited && result.code == kHelperForbiddenCall) ||
        (result.kind == ProcessResult::Crashed && result.code == SIGSYS)) {
        return "the model importer made a system call its sandbox forbids";
    }
    if (result.kind == ProcessResult::Crashed) {
        return DescribeSignal(result.code);
    }
    if (result.kind == ProcessResult::Exited && result.code == kHelperOutOfMemory) {
        return "the model importer exceeded its memory limit of " + std::to_string(memoryBytes) + " bytes";
    }
    if (result.kind == ProcessResult::Exited) {
        return "the model importer ended with exit status " + std::to_string(result.code);
    }
    return "the model importer's end could not be read";
}

// The folders a helper that imports the model file at path may read below,
// absolute, with their links resolved, without a trailing separator: the
// folder the path names (where the files the model names are looked for)
// and, when it differs, the folder of the file its links lead to.
std::vector<std::string> ModelFolders(const std::string& path) {
    auto resolved = [](const std::string& name) {
        char buffer[PATH_MAX];
        std::string folder = realpath(name.c_str(), buffer) != nullptr ? std::string(buffer) : name;
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        return folder;
    };
    std::vector<std::string> folders = {resolved(GetDirectoryName(GetFullPath(path)))};
    char file[PATH_MAX];
    if (realpath(path.c_str(), file) != nullptr) {
        const std::string target = resolved(GetDirectoryName(file));
        if (target != folders.front()) {
            folders.push_back(target);
        }
    }
    return folders;
}

}  // namespace

std::string ModelImportPool::FileKey(const std::string& path) {
    std::string key = GetFullPath(path);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        key += '\0' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
               std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
               std::to_string(info.st_mtim.tv_nsec);
    }
    return key;
}

ImportedModel::ImportedModel() = default;
ImportedModel::~ImportedModel() = default;

struct ModelImportPool::Job {
    std::string path;
    std::string key;
    std::shared_ptr<LoadImportAccount> account;
    // What the helper is asked for (the path, the elements the model may
    // hold, the bounds on its images).
    modelstream::Request request;
    // The load's party in the work-memory account.
    uint64_t memoryParty = 0;
    // Whether its load asked for it (Import), not only queued it ahead.
    std::atomic<bool> demanded{false};
    // Set with endReason (under m_mutex); read by the account's wait.
    std::atomic<bool> ended{false};
    // Put back for lack of work memory: it runs once demanded (its worker
    // sets putBack, the job goes back to the queue instead of completing).
    bool putBack = false;
    bool waitsForDemand = false;
    // The account's marks, under m_mutex: the load's thread waits for the
    // job (set by Import), a worker runs it (set when it is taken). Both end
    // when the job completes, the load's first: the load goes on from that
    // moment, not from when its thread wakes.
    std::optional<WorkMemoryAccount::Blocked> waitedFor;
    std::optional<WorkMemoryAccount::Working> running;
    enum class State { kQueued, kRunning, kDone } state = State::kQueued;
    // The running helper, while it may be ended from another thread.
    pid_t pid = 0;
    // Set by whoever ends the job early (a cancel, the load's time): its
    // error.
    std::string endReason;
    std::unique_ptr<ImportedModel> result;
    std::string error;
    std::condition_variable done;
};

struct ModelImportPool::AccountQueue {
    std::shared_ptr<LoadImportAccount> account;
    std::deque<std::shared_ptr<Job>> queued;
    std::vector<std::shared_ptr<Job>> running;
    // Queued ahead and not yet taken, by file key.
    std::unordered_map<std::string, std::shared_ptr<Job>> ahead;
    // Paths to queue ahead once there is room, and every key asked ahead.
    std::deque<std::pair<std::string, std::string>> pending;
    std::unordered_set<std::string> known;
};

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
    settings.totalMemoryBytes = std::max<int64_t>(settings.totalMemoryBytes, 1);
    settings.helperMemoryBytes = std::clamp<int64_t>(settings.helperMemoryBytes, 1, settings.totalMemoryBytes);
    settings.helpers =
        std::clamp<int64_t>(settings.helpers, 1, std::max<int64_t>(1, settings.totalMemoryBytes / settings.helperMemoryBytes));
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

std::shared_ptr<ModelImportPool::Job> ModelImportPool::MakeJobLocked(AccountQueue& state, const std::string& path,
                                                                     const std::string& key,
                                                                     const ModelImportSettings& settings) {
    auto job = std::make_shared<Job>();
    job->path = path;
    job->key = key;
    job->account = state.account;
    job->memoryParty = state.account->GetMemoryParty();
    job->request.path = path;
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
        auto [path, key] = std::move(state.pending.front());
        state.pending.pop_front();
        state.ahead.emplace(key, MakeJobLocked(state, path, key, settings));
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
    int64_t wanted = m_queued - m_idleWorkers;
    while (wanted > 0 && m_liveWorkers < settings.helpers && !m_shutdown) {
        Worker& worker = m_workers.emplace_back();
        try {
            worker.thread = std::thread([this, &worker] { RunWorker(&worker); });
        } catch (const std::system_error& failure) {
            LOG_ERROR("ModelImportPool failed to start a worker: %s", failure.what());
            m_workers.pop_back();
            break;
        }
        ++m_liveWorkers;
        --wanted;
    }
    m_work.notify_all();
}

std::shared_ptr<ModelImportPool::Job> ModelImportPool::PickLocked(const ModelImportSettings& settings) {
    if (m_accounts.empty()) {
        return nullptr;
    }
    // One account never holds every helper: one that hangs leaves the others
    // a helper.
    const size_t cap = static_cast<size_t>(std::max<int64_t>(settings.helpers - 1, 1));
    // In turn, from the account after the one served last.
    auto start = m_accounts.upper_bound(m_cursor);
    for (size_t visited = 0; visited < m_accounts.size(); ++visited, ++start) {
        if (start == m_accounts.end()) {
            start = m_accounts.begin();
        }
        AccountQueue& state = *start->second;
        if (state.running.size() >= cap) {
            continue;
        }
        // The first that may run: one put back for lack of work memory runs
        // once its load asks for it.
        const auto next = std::find_if(state.queued.begin(), state.queued.end(), [](const std::shared_ptr<Job>& queued) {
            return !queued->waitsForDemand || queued->demanded.load();
        });
        if (next == state.queued.end()) {
            continue;
        }
        std::shared_ptr<Job> job = std::move(*next);
        state.queued.erase(next);
        --m_queued;
        state.running.push_back(job);
        job->state = Job::State::kRunning;
        job->running.emplace(WorkMemoryAccount::Process(), job->memoryParty);
        m_cursor = start->first;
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

void ModelImportPool::PutBackLocked(const std::shared_ptr<Job>& job) {
    job->putBack = false;
    job->waitsForDemand = true;
    job->error.clear();
    job->running.reset();
    auto found = m_accounts.find(job->account->GetSerial());
    if (found == m_accounts.end()) {
        job->error = kCancelled;
        CompleteLocked(*job);
        return;
    }
    auto& running = found->second->running;
    running.erase(std::remove(running.begin(), running.end(), job), running.end());
    job->state = Job::State::kQueued;
    found->second->queued.push_front(job);
    ++m_queued;
    m_work.notify_all();
}

void ModelImportPool::EndJobLocked(Job& job, const std::string& reason) {
    if (job.state == Job::State::kDone) {
        return;
    }
    if (job.endReason.empty()) {
        job.endReason = reason;
    }
    job.ended.store(true);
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
            m_accounts.erase(found);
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
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const std::string& path : paths) {
        if (helperPath.empty() && ModelImport::IsInstalledFile(path)) {
            continue;
        }
        wanted.emplace_back(path, FileKey(path));
    }
    account->AddPool(weak_from_this());
    std::lock_guard lock(m_mutex);
    if (m_shutdown || account->IsCancelled()) {
        return;
    }
    AccountQueue& state = QueueOfLocked(account);
    for (auto& entry : wanted) {
        if (state.known.insert(entry.second).second) {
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
    std::unique_ptr<ImportedModel> model;
    if (helperPath.empty() && ModelImport::IsInstalledFile(path)) {
        model = std::make_unique<ImportedModel>();
        model->fromHelper = false;
        model->scene = ModelImport::ImportInstalled(path, error);
        if (!model->scene) {
            return nullptr;
        }
    } else {
        const std::string key = FileKey(path);
        account->AddPool(weak_from_this());
        std::unique_lock lock(m_mutex);
        if (m_shutdown || account->IsCancelled()) {
            error = kCancelled;
            return nullptr;
        }
        AccountQueue& state = QueueOfLocked(account);
        std::shared_ptr<Job> job;
        if (auto ahead = state.ahead.find(key); ahead != state.ahead.end()) {
            job = std::move(ahead->second);
            state.ahead.erase(ahead);
            FillAheadLocked(state, settings);
        } else {
            job = MakeJobLocked(state, path, key, settings);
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
        while (job->state != Job::State::kDone) {
            if (job->done.wait_until(lock, loadDeadline) == std::cv_status::timeout &&
                job->state != Job::State::kDone) {
                EndJobLocked(*job, "the model imports of its load took longer than " +
                                       std::to_string(settings.loadTimeoutMs) + " ms");
                WorkMemoryAccount::Process().Wake();
                // A running job completes once its worker sees its helper end.
                job->done.wait(lock, [&job] { return job->state == Job::State::kDone; });
            }
        }
        // An account with nothing left here is dropped (a load that is not
        // over may come back; its models queued ahead were all taken).
        if (auto found = m_accounts.find(account->GetSerial()); found != m_accounts.end()) {
            AccountQueue* left = found->second;
            if (left->queued.empty() && left->running.empty() && left->ahead.empty() && left->pending.empty()) {
                m_accounts.erase(found);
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

void ModelImportPool::LogHelperErrors(ImportHelperProcess& helper) {
    std::istringstream lines(helper.TakeErrorText());
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            LOG_WARNING("%s", line.c_str());
        }
    }
}

void ModelImportPool::EndHelper(std::unique_ptr<ImportHelperProcess>& helper) {
    if (!helper) {
        return;
    }
    helper->Reap();
    LogHelperErrors(*helper);
    helper.reset();
    std::lock_guard lock(m_mutex);
    --m_counts.helpersRunning;
}

void ModelImportPool::RunWorker(Worker* self) {
    std::unique_ptr<ImportHelperProcess> helper;
    Clock::time_point idleSince = Clock::now();
    ModelImportSettings settings;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_shutdown) {
            break;
        }
        lock.unlock();
        const bool read = ReadSettings(settings);
        lock.lock();
        if (!read || m_shutdown || m_liveWorkers - m_leavingWorkers > settings.helpers) {
            break;  // shut down, or fewer helpers are wanted now
        }
        std::shared_ptr<Job> job = PickLocked(settings);
        if (!job) {
            const Clock::time_point idleEnd = After(idleSince, m_idleMs);
            if (Clock::now() >= idleEnd) {
                break;
            }
            ++m_idleWorkers;
            m_work.wait_until(lock, idleEnd);
            --m_idleWorkers;
            continue;
        }
        lock.unlock();
        RunJob(*job, helper, settings);
        lock.lock();
        ++m_counts.importsRun;
        idleSince = Clock::now();
        if (job->putBack && job->endReason.empty()) {
            PutBackLocked(job);
            continue;
        }
        if (!job->result && job->error.empty()) {
            job->error = job->endReason.empty() ? kCancelled : job->endReason;
        }
        CompleteLocked(*job);
    }
    // Counted until its helper is gone, so that no new worker's helper
    // runs beside it past the bound; not counted as wanted meanwhile.
    ++m_leavingWorkers;
    lock.unlock();
    // The helper goes with its worker (its parent-death signal follows this
    // thread anyway).
    EndHelper(helper);
    lock.lock();
    --m_leavingWorkers;
    --m_liveWorkers;
    // Work queued while this one was leaving gets a worker of its own.
    if (!m_shutdown && m_queued > 0) {
        StartWorkersLocked(settings);
    }
    self->finished = true;
}

bool ModelImportPool::StartHelper(std::unique_ptr<ImportHelperProcess>& helper, uint64_t memoryBytes,
                                  const std::vector<std::string>& folders, std::string& error) {
    std::string helperPath;
    {
        std::lock_guard lock(m_mutex);
        helperPath = m_helperPath;
    }
    if (helperPath.empty()) {
        helperPath = ModelImport::FindHelper(error);
    }
    if (!helperPath.empty()) {
        static std::once_flag confinementChecked;
        std::call_once(confinementChecked, [] {
            if (!ImportHelperProcess::KernelConfinesReading()) {
                LOG_WARNING("ModelImportPool found no Landlock in this kernel: model-import helpers are not confined "
                            "to their model's folder and may read any file this server's user may");
            }
        });
        helper = ImportHelperProcess::Start(helperPath, memoryBytes, folders, error);
    }
    if (!helper) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    ++m_counts.helpersStarted;
    m_counts.helpersPeak = std::max(m_counts.helpersPeak, ++m_counts.helpersRunning);
    return true;
}

void ModelImportPool::RunJob(Job& job, std::unique_ptr<ImportHelperProcess>& helper, const ModelImportSettings& settings) {
    const uint64_t memoryBytes = static_cast<uint64_t>(settings.helperMemoryBytes);
    // A helper reads below the folders of the models it was started for.
    const std::vector<std::string> folders = ModelFolders(job.path);
    // A helper of other limits or of other folders, or one that ended or
    // spoke while idle (it crashed, was killed or stopped from outside), is
    // replaced first.
    if (helper &&
        (helper->GetMemoryBytes() != memoryBytes || helper->GetFolders() != folders || !helper->IsWaiting())) {
        EndHelper(helper);
    }
    if (helper && !helper->ShowsAlive(After(Clock::now(), kAliveMs * kSanitizerSlowdown))) {
        LOG_WARNING("ModelImportPool replaced a model-import helper (pid %d) that did not answer within %lld ms; "
                    "a fresh one imports %s",
                    static_cast<int>(helper->GetPid()), static_cast<long long>(kAliveMs * kSanitizerSlowdown),
                    job.path.c_str());
        EndHelper(helper);
    }
    if (!helper && !StartHelper(helper, memoryBytes, folders, job.error)) {
        return;
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point fileDeadline = After(start, settings.timeoutMs);
    const Clock::time_point loadDeadline = After(job.account->GetStart(), settings.loadTimeoutMs);
    const Clock::time_point deadline = std::min(fileDeadline, loadDeadline);
    {
        std::lock_guard lock(m_mutex);
        if (!job.endReason.empty()) {
            job.error = job.endReason;
            return;  // ended before it started; the helper is still idle
        }
        job.pid = helper->GetPid();
    }
    // What the server holds for the import: the stream, then the model read
    // from it, as the helper announced them.
    WorkMemoryAccount::Hold hold;
    std::string refusal;
    uint64_t announcedHeld = 0;
    const ImportHelperProcess::Admit admit = [&](uint64_t streamBytes, uint64_t heldBytes) {
        announcedHeld = heldBytes;
        const uint64_t bytes = streamBytes > UINT64_MAX - heldBytes ? UINT64_MAX : streamBytes + heldBytes;
        return ChargeImport(job, bytes, deadline, hold, refusal, job.putBack);
    };
    // A stream past the limit is refused by its charge, naming the file.
    const uint64_t maxBytes = UINT64_MAX;
    std::string stream;
    const std::string request = modelstream::EncodeRequest(job.request);
    // The request is about to go to a helper that is there (a test ends it
    // here, to meet a send that fails).
    ReachTestPoint("modelimport.request", this);
    ImportHelperProcess::Outcome outcome = helper->Exchange(request, deadline, maxBytes, stream, admit);
    if (outcome == ImportHelperProcess::Outcome::kSendFailed) {
        // It ended before it read the request (killed while it waited): not
        // this file's doing; once more with a fresh helper.
        {
            std::lock_guard lock(m_mutex);
            job.pid = 0;
        }
        EndHelper(helper);
        std::string error;
        if (!StartHelper(helper, memoryBytes, folders, error)) {
            job.error = error;
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            if (!job.endReason.empty()) {
                job.error = job.endReason;
                return;
            }
            job.pid = helper->GetPid();
        }
        outcome = helper->Exchange(request, deadline, maxBytes, stream, admit);
    }
    std::string endReason;
    {
        std::lock_guard lock(m_mutex);
        job.pid = 0;  // from here on the helper is reaped by this thread alone
        endReason = job.endReason;
        m_counts.bytesHandedBack += static_cast<int64_t>(stream.size());
        m_counts.largestStreamBytes = std::max(m_counts.largestStreamBytes, static_cast<int64_t>(stream.size()));
    }
    LogHelperErrors(*helper);
    LOG_VERBOSE("ModelImport of %s: %lld ms, %zu bytes handed back", job.path.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
                stream.size());
    if (!endReason.empty()) {
        EndHelper(helper);
        job.error = endReason;
        return;
    }
    switch (outcome) {
        case ImportHelperProcess::Outcome::kWhole:
            break;
        case ImportHelperProcess::Outcome::kTimedOut:
            EndHelper(helper);
            job.error = deadline == fileDeadline
                            ? "the model importer took longer than " + std::to_string(settings.timeoutMs) + " ms"
                            : "the model imports of its load took longer than " +
                                  std::to_string(settings.loadTimeoutMs) + " ms";
            return;
        case ImportHelperProcess::Outcome::kRefused:
            // The helper waits in the middle of its stream: it goes, and a
            // model put back is imported again once its load asks for it.
            EndHelper(helper);
            job.error = refusal;
            return;
        case ImportHelperProcess::Outcome::kTooLarge:  // past what it announced
        case ImportHelperProcess::Outcome::kMalformed:
            EndHelper(helper);
            job.error = "the model importer handed back a malformed result: a chunk out of shape";
            return;
        case ImportHelperProcess::Outcome::kEnded:
        case ImportHelperProcess::Outcome::kSendFailed:
        case ImportHelperProcess::Outcome::kReadFailed: {
            // It ended, or is about to: how it ended is the import's error.
            const int64_t leftMs = std::max<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0);
            const ProcessResult result = helper->ReapAfter(std::min(leftMs, kEndAfterFailureMs));
            EndHelper(helper);
            job.error = result.kind == ProcessResult::Exited && result.code == -1
                            ? "the model importer closed its stream without ending it"
                            : DescribeEnd(result, memoryBytes);
            return;
        }
    }

    modelstream::ReadOutcome read;
    std::string malformed;
    modelstream::ReadLimits limits;
    limits.maxElements = job.request.maxElements;
    limits.images = job.request.images;
    limits.maxHeldBytes = announcedHeld;
    if (!modelstream::ReadStream(stream, limits, read, malformed)) {
        EndHelper(helper);
        job.error = "the model importer handed back a malformed result: " + malformed;
        return;
    }
    stream = std::string();
    // What the read holds stays charged; the stream is gone.
    hold.ShrinkTo(static_cast<int64_t>(std::min<uint64_t>(read.heldBytes, INT64_MAX)));
    for (const std::string& note : read.notes) {
        LOG_WARNING("%s", note.c_str());
    }
    if (!read.scene) {
        // The helper ends after a failed import; the next file meets a
        // fresh importer.
        helper->ReapAfter(kEndAfterFailureMs);
        EndHelper(helper);
        job.error = read.reason;
        return;
    }
    if (!ModelFileValidator::CheckScene(*read.scene, job.error)) {
        EndHelper(helper);
        return;
    }
    job.result = std::make_unique<ImportedModel>();
    job.result->scene = std::move(read.scene);
    job.result->textures = std::move(read.textures);
    job.result->memory = std::move(hold);
}

bool ModelImportPool::ChargeImport(Job& job, uint64_t bytes, Clock::time_point deadline, WorkMemoryAccount::Hold& hold,
                                   std::string& error, bool& putBack) {
    WorkMemoryAccount& memory = WorkMemoryAccount::Process();
    WorkMemoryAccount::Request request;
    request.bytes = static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
    request.what = "the model " + job.path;
    request.party = job.memoryParty;
    request.stopped = [&job] { return job.ended.load(); };
    request.deadline = deadline;
    WorkMemoryAccount::Hold more;
    if (!job.demanded.load()) {
        // Read ahead of its load's need: only where the rest keep room.
        if (memory.TryCharge(request, memory.GetLimitBytes() / 4, more)) {
            hold.Join(more);
            return true;
        }
        putBack = true;
        error = "the model " + job.path + " was put back until its load asks for it";
        return false;
    }
    for (bool dropped = false;;) {
        const WorkMemoryAccount::Outcome outcome = memory.Charge(request, more, error);
        if (outcome == WorkMemoryAccount::Outcome::kHeld) {
            hold.Join(more);
            return true;
        }
        // What the load holds ahead of its need goes before this import.
        if (outcome != WorkMemoryAccount::Outcome::kWouldWaitForEver || dropped || !DropAheadResults(job)) {
            return false;
        }
        dropped = true;
    }
}

bool ModelImportPool::DropAheadResults(const Job& job) {
    std::vector<std::unique_ptr<ImportedModel>> dropped;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_accounts.find(job.account->GetSerial());
        if (found == m_accounts.end()) {
            return false;
        }
        auto& ahead = found->second->ahead;
        for (auto it = ahead.begin(); it != ahead.end();) {
            if (it->second.get() != &job && it->second->state == Job::State::kDone && it->second->result) {
                dropped.push_back(std::move(it->second->result));
                // Asked for later, it is imported again.
                it = ahead.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Their work memory goes back here, with no lock held.
    return !dropped.empty();
}

}  // namespace qv
