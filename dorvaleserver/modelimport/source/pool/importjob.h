// What the model-import pool's two files share: an import job, an
// account's queue of them, and the deadlines' arithmetic.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <utils/workmemoryaccount.h>

#include "broker/openedmodel.h"
#include "broker/unprivilegedlookup.h"

namespace qv {

namespace importpool {

// Deadlines further than this are this far: no clock sum overflows, and
// nothing waits so long anyway.
constexpr int64_t kLongestWaitMs = ModelImportPool::kMaxTimeoutMs;

constexpr const char* kCancelled = "the model import was cancelled";

// start + ms, ms between 0 and kLongestWaitMs.
inline ModelImportPool::Clock::time_point After(ModelImportPool::Clock::time_point start, int64_t ms) {
    return start + std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kLongestWaitMs));
}

}  // namespace importpool

// A model file to queue, as it is when it is asked for: read before the
// pool's lock is taken.
struct ModelImportPool::QueuedFile {
    std::string path;
    // FileKey(path).
    std::string key;
    // importpool::ModelIdentity::folderNames.
    std::vector<std::string> folders;
    // One of the server's own files, read in this process.
    bool installed = false;
};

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
    // Put back for lack of work memory (its worker sets putBack, the job
    // goes back to the queue instead of completing); once put back, it runs
    // only once its load asks for it (runsOnceDemanded).
    bool putBack = false;
    bool runsOnceDemanded = false;
    // The account's marks, under m_mutex: the load's thread waits for the
    // job (set by Import), a worker runs it (set when it is taken). Both end
    // when the job completes, the load's first: the load goes on from that
    // moment, not from when its thread wakes.
    std::optional<WorkMemoryAccount::WaitingForWork> waitedFor;
    std::optional<WorkMemoryAccount::WorkingFor> running;
    enum class State { kQueued, kRunning, kDone } state = State::kQueued;
    // The running helper, while it may be ended from another thread.
    pid_t pid = 0;
    // The names of the folders its helper reads below, as they were when it
    // was queued (the worker opens them: links may have moved), and whether
    // it runs on a helper already (set with pid).
    std::vector<std::string> folders;
    bool onHelper = false;
    // Set once it was left to a helper of its load that runs another model
    // of its folders: until then no worker that would start a helper for it
    // takes it (see ModelImportPool::kWarmWaitMs).
    std::optional<ModelImportPool::Clock::time_point> leftUntil;
    // While its helper imports (from the request to the stream's
    // announcement): since when, the bytes of the model file, and what the
    // helper had read when the request went (readKnown: it could be read,
    // ImportHelperProcess::ReadBytesOf), for its importing bound
    // (ModelImportPool::kImportBaseMs). Under m_mutex.
    std::optional<ModelImportPool::Clock::time_point> importingSince;
    uint64_t importBytes = 0;
    uint64_t readAtRequest = 0;
    bool readKnown = false;
    // Its helper, one added for a waiting owner, ended past its smaller
    // memory (set by its worker): it goes back to the queue for one of the
    // "ModelImportHelpers" (needsOrdinary), once.
    bool outOfMemory = false;
    bool needsOrdinary = false;
    // Taken by a worker added for a waiting owner (set when it is taken).
    bool onExtra = false;
    // Set by whoever ends the job early (a cancel, the load's time): its
    // error. Its lookUpStop is stopped then: the look-ups of its model's
    // open and of its asks end their waits at once.
    std::string endReason;
    const std::shared_ptr<importpool::LookUpStop> lookUpStop = std::make_shared<importpool::LookUpStop>();
    std::unique_ptr<ImportedModel> result;
    std::string error;
    std::condition_variable done;
};

struct ModelImportPool::AccountQueue {
    std::shared_ptr<LoadImportAccount> account;
    // The turn it was last served at (0: never).
    uint64_t servedAt = 0;
    std::deque<std::shared_ptr<Job>> queued;
    std::vector<std::shared_ptr<Job>> running;
    // Queued ahead and not yet taken, by file key.
    std::unordered_map<std::string, std::shared_ptr<Job>> ahead;
    // Files to queue ahead once there is room, and every key asked ahead.
    std::deque<QueuedFile> pending;
    std::unordered_set<std::string> known;
};

}  // namespace qv
