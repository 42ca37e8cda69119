// ModelImportPool: the warm model-import helpers of one scene, the fair
// queue of the imports they run, and what an import hands back.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dorvalemodelimport/modelimportstream.h>
#include <utils/runclock.h>
#include <utils/workmemoryaccount.h>

struct aiScene;

namespace qv {

class LoadImportAccount;
namespace importpool {
struct OpenedModel;
}

// One imported model: the flat scene the mesh and material code build from.
// Destroyed where aiScene is complete (the caller includes <assimp/scene.h>).
struct ImportedModel {
    std::unique_ptr<aiScene> scene;
    // Decoded by the helper: the images of the texture files the materials
    // name, by the reference the material gives, and of the compressed
    // images the model embeds. A texture file that is not here is not read
    // by the server either.
    modelstream::ModelTextures textures;
    // False for one of the server's own files read in this process, whose
    // textures the material code reads itself (they lie beside it in the
    // server's data folder).
    bool fromHelper = true;
    // What the model holds, charged to its load's party in the process's
    // work-memory account until the model is destroyed (once what the load
    // built of it joined the scene).
    WorkMemoryAccount::Hold memory;

    ImportedModel();
    ~ImportedModel();
};

// The bounds the pool works under, read from the scene's InputLimits each
// time it starts a helper or an import.
struct ModelImportSettings {
    // Helpers the loads share in turn ("ModelImportHelpers"): two at least
    // unless 1 is asked for (one alone is held by any one import), at most
    // ModelImportPool::kMaxHelpers. Owners that wait for a helper meanwhile
    // get up to ModelImportPool::kExtraHelpers more (see the class comment).
    int64_t helpers = 2;
    // The address space of those helpers together
    // ("ModelImportTotalMemoryBytes") and of each
    // ("ModelImportMaxMemoryBytes"): a helper takes min(helper, total / 2)
    // (total with one helper asked for), and no more of them run than total /
    // that allows. The helpers added for owners that wait each take the
    // smaller of that and total / (2 * kExtraHelpers), so that all of them
    // together take at most half the total more (ExtraHelperMemoryBytes).
    // Each at most kMaxMemoryBytes.
    int64_t totalMemoryBytes = int64_t{1} << 30;
    int64_t helperMemoryBytes = int64_t{1} << 30;
    // One import's time ("ModelImportTimeoutMs") and all the imports of
    // one load together, from its start ("ModelImportLoadTimeoutMs").
    int64_t timeoutMs = 600000;
    int64_t loadTimeoutMs = 1200000;
    // The elements of one load ("MaxRoomElements"): the models it imports
    // count their meshes, materials and embedded textures against it.
    int64_t maxElements = 20000;
    // The pixels of one image a helper hands back ("MaxImagePixels").
    int64_t maxImagePixels = int64_t{4096} * 4096;
    // Folders (absolute) that belong to every model's asset pack
    // ("ModelAssetFolders"): files a model names there are granted as its
    // pack's are (ModelFileBroker).
    std::vector<std::string> assetFolders;
};

// The model importer trusts the files it reads: deep nesting overflows its
// stack, bad indices and corrupt bytes crash it, declared sizes become
// allocations. So it never runs in the server on a file that is not the
// server's own: the pool keeps up to ModelImportSettings::helpers helper
// programs (ModelImport::kHelperName) running, each in a sandbox and under
// its memory limit, and hands each one model file after another; a helper
// reads the file (and the material libraries and textures it names) and
// hands back the flat scene as a model-import stream, which is read here
// with every count, length and index checked and its cost bounded, and
// checked as the importer's own output would be (ModelFileValidator).
//
// Nothing of an import looks a path up on the load's thread or without a
// bound: a model is identified before it is queued (its file key, its
// folders' names, whether it is the server's own) by a bounded open on a
// look-up thread whose wait its load's cancel ends (importpool::IdentifyModel).
// The pool opens each model's folder once, the model file relative to it,
// the folder a link there leads to and the model's asset pack, all in one
// bounded look-up when its import starts (importpool::OpenModel), and works
// on what it opened from then on: a helper is sent those of the model's
// folders that can be a pack as descriptors and opens by itself only below
// them (the kernel confines it there where it has Landlock; a model saved
// straight into the home folder gets none), and the model file's descriptor
// goes with each request. It imports only models of those folders (the same
// device and inode); a model of other folders, or of a folder removed and
// made again under its name since the helper started, gets a fresh helper.
// Any other file a model names is granted from the model's asset pack alone
// (the room's folder for a room's model, else the folder above the model's,
// and the folders of ModelImportSettings::assetFolders, as opened with the
// model): looked up beneath the pack, checked and opened by the pool for the
// helper, or refused with one line that says what makes it load
// (ModelFileBroker).
//
// Helpers start with the first import that needs one and end after
// kIdleMs without work; one that waited shows it is alive (kAliveMs) before
// it gets an import. A model that would wait for a helper's start while a
// helper of its load imports another model of its folders, or while a
// worker whose helper reads its folders comes back from an import, waits a
// little for that helper instead (kWarmWaitMs). Once a helper was replaced for
// other folders (loads move between folders: each unpacking of a room
// archive makes a new one), the pool keeps one helper started ahead of need
// where the bound leaves room for it (an idle helper whose folder is gone
// gives way to it): it starts, loads and readies its importer, and is
// confined to the folders of the import that takes it, which then pays
// neither the start nor the first import's page faults, together far more
// than a small model's import. It counts as a running helper and ends with
// the pool's last worker. A helper whose import failed in any way (the
// importer's reason, a crash, its memory limit, its time, a stream out of
// shape, a cancel) is ended, and the next import starts a fresh one; an
// import whose request could not be sent (its helper ended meanwhile) goes
// to a fresh one.
//
// Imports queue per account (one load's, LoadImportAccount), and turns go
// round the accounts' owners (LoadImportAccount::GetOwner: the client
// connection that asked for the load; a load no client asked for is an
// owner of its own), not round the loads: a free helper goes to the owner
// that runs the fewest imports, among those the least recently served, and
// among that owner's accounts to the one that runs the fewest, the least
// recently served. So a client's many loads share one turn, and a load of
// many models does not hold back another's one model. An owner never
// holds more than helpers - 1 helpers (at least one), so an owner whose
// imports hang leaves a helper to the others. An account's imports run in
// parallel; Prefetch queues a load's models ahead (a few per helper), and a
// later Import of the same file (same path, same file identity) takes what
// was imported.
//
// A model whose importer is hijacked holds nothing of other loads: the
// helper is bounded in every phase of its import. Importing (from the
// request to the first byte of an ask or of the stream's announcement) it
// may take what a model of its size may (kImportBaseMs, and a millisecond
// per KiB of the model file and of the files granted to it, stretched as
// the stall bound is), a bound that ends it only while another load waits
// for a helper the pool cannot add (below): an honest import of a large
// model, or of a small one whose side files are large, goes on while
// nobody waits. What counts is what the helper read (the bytes its reads
// returned since the request, as the kernel counts them for it: a file
// granted and not read adds nothing), or the model file's size where that
// is more. An ask for a file and the announcement are whole
// within kStallMs of their first byte, and the stream announced comes
// with no silence of kStallMs and whole within kStallMs and its size at
// kLowestStreamBytesPerSecond (stretched the same way): a helper writes
// each from memory at once. Helpers held by imports that hang cannot be
// shared in turn: an import whose owner runs none and that waited
// kGrowAfterMs with every worker busy gets one more helper, up to
// kExtraHelpers past "ModelImportHelpers", so that up to kExtraHelpers
// owners whose imports hang still leave a helper to another. Such a helper
// has the smaller memory of the added ones (ExtraHelperMemoryBytes): a model
// that passes it is imported again on one of the "ModelImportHelpers",
// whose memory is what the settings give. Beyond that, and for an owner
// that runs imports already (at most helpers - 1), the wait ends, one each
// kGrowAfterMs, the import furthest past its importing bound among those
// of the owner's other loads and of owners that run more imports than it
// does. The helper freed goes to the owner that runs the fewest, in turn:
// a client's queued loads delay another client's load by at most one
// stretched importing bound (and kGrowAfterMs) beyond what that load
// takes itself, however many they are. A helper added this way ends once
// there is no import for it.
//
// What an import makes the server hold is charged to the process's
// work-memory account ("MaxWorkMemoryBytes"), for its load's party
// (LoadImportAccount::GetMemoryParty), before it is taken: the stream a
// helper announces, before a byte of it is read (what the helper sends
// meanwhile waits in the socket), and the model read from it as it grows.
// A helper that sends its stream past the stream's bounds (above) fails
// its import, and the charge goes back. The charge lasts as
// long as the ImportedModel (ImportedModel::memory). A stream the limit
// alone cannot hold is refused without being read, naming the file and the
// setting. An import its load waits for waits its turn in the account; one
// only queued ahead takes memory only where a quarter of the limit stays
// free, else it is put back until its load asks for it, and the models
// imported ahead and not yet taken are dropped (imported again when asked
// for) before an import its load waits for is refused as one that would
// wait for ever. A load's thread that waits for an import counts as waiting
// for the account (WorkMemoryAccount::WaitingForWork) and a worker that runs one
// as working for the load (WorkMemoryAccount::WorkingFor), so a wait for ever
// among loads that hold memory is found and refused, not waited out.
//
// The server's own files (ModelImport::IsInstalledFile) are read in this
// process instead, one at a time: they are as trusted as its executable,
// and the server starts with dozens.
//
// Threads: any thread imports; each running helper has a worker thread of
// the pool, and every helper is spawned by one thread that lasts as long as
// the process (ImportHelperProcess::Start), so none ends with a worker.
// m_mutex guards everything below it; it is never held while a helper is
// asked, a stream read, or an account or a settings source called.
class ModelImportPool : public std::enable_shared_from_this<ModelImportPool> {
public:
    // The run clock: a stop of the server (SIGSTOP, Ctrl-Z) uses up none of
    // an import's bounds, whatever its helper did meanwhile.
    using Clock = RunClock;
    // How long a helper waits for work before it ends.
    static constexpr int64_t kIdleMs = 30000;
    // How long a helper that waited for work may take to show it is alive
    // before its next import is sent to it (times the sanitizer builds'
    // slowdown): one stopped or wedged meanwhile is ended and the import
    // goes to a fresh one, long before its time-out. An idle helper answers
    // at once; one slow to answer on a busy machine costs a fresh start.
    static constexpr int64_t kAliveMs = 1000;
    // Imports an account may have queued ahead of what its load takes, per
    // helper.
    static constexpr size_t kAheadPerHelper = 2;
    // How long a load's model waits for the helper that runs another of its
    // models from the same folders (times the sanitizer builds' slowdown)
    // rather than go to a worker that would start a helper for it: a small
    // model's import takes a few milliseconds on a helper that imported
    // before, a fresh helper's start and first import several times that.
    // Not when a helper started ahead of need is there to take it.
    static constexpr int64_t kWarmWaitMs = 50;
    // How long a helper may send nothing in the middle of the stream it
    // announced, and take from the first byte of an ask or of the
    // announcement to its last (times the sanitizer builds' slowdown and
    // the machine's load, utils/machineload.h), before its import fails
    // and the work memory charged for the stream goes back: a helper writes
    // them from memory, at once, so one that stops is stuck or hostile, and
    // its charge would hold back every other load's imports.
    static constexpr int64_t kStallMs = 3000;
    // The rate below which a stream is not sent (stretched as kStallMs):
    // a stream is whole within kStallMs and its size at this rate from its
    // announcement. Sockets carry hundreds of times more; a helper that
    // sends a byte now and then to dodge the stall bound fails by it.
    static constexpr double kLowestStreamBytesPerSecond = 16.0 * 1024 * 1024;
    // What a model's import may take before its stream is announced
    // (stretched as kStallMs): this, and a millisecond per KiB of the model
    // file and of the files granted to it (a rate an importer that reads
    // and post-processes a model keeps far above). Past it an import gives
    // its helper up to a load that waits for one the pool cannot add, and
    // only then: its folder may hold large files it reads unasked.
    static constexpr int64_t kImportBaseMs = 10000;
    // How long a load's import waits, with every helper busy and none of
    // its load's imports running, before the pool adds a helper for it
    // (times the sanitizer builds' slowdown and the machine's load): a
    // small model imports in a few milliseconds, so a helper busy longer is
    // busy with a large model or stuck.
    static constexpr int64_t kGrowAfterMs = 250;
    // How many helpers past "ModelImportHelpers" the pool adds for owners
    // that wait: that many owners whose imports hang leave a helper to
    // another.
    static constexpr int64_t kExtraHelpers = 8;
    // The most "ModelImportHelpers" asked for: a process and a thread each,
    // a share of the memory total each. Four times the processors of most
    // machines that run a server.
    static constexpr int64_t kMaxHelpers = 64;
    // The most address space a memory setting asks for: what a process of
    // this architecture can map (48 bits).
    static constexpr int64_t kMaxMemoryBytes = int64_t{1} << 48;
    // The longest time a time setting asks for, and the furthest any
    // deadline of the pool lies: ten years, past which no wait means more
    // and a sum on the clock (in nanoseconds) would overflow.
    static constexpr int64_t kMaxTimeoutMs = int64_t{10} * 365 * 24 * 3600 * 1000;
    // The most helpers the pool runs at once for a count asked for: one
    // when one is asked for, else helpers (at most kMaxHelpers) +
    // kExtraHelpers.
    static int64_t MostHelpers(int64_t helpers) {
        return helpers == 1 ? 1 : std::clamp<int64_t>(helpers, 2, kMaxHelpers) + kExtraHelpers;
    }
    // The address space of each helper added for an owner that waits, for
    // settings as the pool reads them (with its memory rule applied): the
    // smaller of the helpers' own and total / (2 * kExtraHelpers).
    static int64_t ExtraHelperMemoryBytes(const ModelImportSettings& settings) {
        return std::max<int64_t>(
            1, std::min(settings.helperMemoryBytes, settings.totalMemoryBytes / (2 * kExtraHelpers)));
    }

    using SettingsSource = std::function<ModelImportSettings()>;

    // settings is called on importing threads and the pool's workers, until
    // Shutdown.
    static std::shared_ptr<ModelImportPool> Create(SettingsSource settings);
    // Shutdown.
    ~ModelImportPool();
    ModelImportPool(const ModelImportPool&) = delete;
    ModelImportPool& operator=(const ModelImportPool&) = delete;

    // The helper program to start (empty: ModelImport::FindHelper). Naming
    // one sends every file to it, the server's own too. For tests; set it
    // before the first import.
    void SetHelperPath(const std::string& path);
    // For tests: how long a helper waits for work before it ends.
    void SetIdleMs(int64_t idleMs);
    // For tests: kWarmWaitMs in its place (0: no model waits for a helper).
    void SetWarmWaitMs(int64_t warmWaitMs);
    // For tests: kStallMs in its place.
    void SetStallMs(int64_t stallMs);
    // For tests: kGrowAfterMs and kImportBaseMs in their places.
    void SetGrowAfterMs(int64_t growAfterMs);
    void SetImportBaseMs(int64_t importBaseMs);
    // For tests: at most this many helpers added for owners that wait, in
    // place of kExtraHelpers (0: none, as where the pool runs its most).
    void SetMostExtraHelpers(int64_t extraHelpers);

    // Imports the model file at path for the calling thread's account
    // (LoadImportAccount::Current; none: an account of this call's own), and
    // blocks until it is imported, failed, cancelled or past its load's
    // time. Null with error when there is no model: a reason without the
    // path, such as "the model importer ended by signal 11 (SIGSEGV)", "the
    // model importer took longer than 5000 ms", "the model importer exceeded
    // its memory limit of 1048576 bytes", "the model import was cancelled",
    // or the reason the importer or the checks gave. The notes the import
    // logged are logged here as warnings. The model's elements are counted
    // against its account.
    std::unique_ptr<ImportedModel> Import(const std::string& path, std::string& error);
    // Queues the imports of paths for the calling thread's account, to be
    // taken by its later Import calls; without an account, nothing. Files the
    // server reads itself and files queued already are left out.
    void Prefetch(const std::vector<std::string>& paths);

    // Ends every import (queued ones fail, running ones' helpers are
    // ended), joins the workers; imports asked for afterwards fail at once
    // and the settings source is not called again. Any thread but a worker.
    void Shutdown();

    struct Counts {
        int64_t helpersRunning = 0;
        // The most that ran at once since the pool was made.
        int64_t helpersPeak = 0;
        // Workers added past "ModelImportHelpers" for owners that waited,
        // and imports ended past their importing bound for such an owner.
        int64_t helpersAdded = 0;
        int64_t importsGivenUp = 0;
        // Imports that passed the smaller memory of a helper added for a
        // waiting owner and went back to the queue for one of the
        // "ModelImportHelpers".
        int64_t importsMovedForMemory = 0;
        // Helpers that began to import: started for an import, or started
        // ahead of need (sparesStarted) and taken by one.
        int64_t helpersStarted = 0;
        int64_t sparesStarted = 0;
        int64_t importsRun = 0;
        int64_t importsQueued = 0;
        // Imports left for a while to a helper of their load that ran
        // another model of their folders (kWarmWaitMs).
        int64_t importsLeftForRunningHelper = 0;
        // The bytes of every stream the helpers handed back, and of the
        // largest.
        int64_t bytesHandedBack = 0;
        int64_t largestStreamBytes = 0;
    };
    Counts GetCounts() const;

    // The model file at path as it is now: its full path and the system's
    // identity of the file (device, inode, size, change time), from a
    // bounded open of it on a look-up thread (the calling thread's load's
    // cancel ends the wait). An import serves another one, and a registered
    // mesh a later load, only while this is the same. The full path alone
    // for a file that cannot be opened, and for one whose look-up did not
    // answer, which error (when given) then says.
    static std::string FileKey(const std::string& path, std::string* error = nullptr);

    // From LoadImportAccount::Cancel and Close: ends the account's imports;
    // with forget, drops what it queued ahead.
    void OnAccountCancelled(const LoadImportAccount& account, bool forget);

private:
    struct Job;
    struct AccountQueue;
    struct QueuedFile;
    struct Worker {
        std::thread thread;
        bool finished = false;
        // Added past "ModelImportHelpers" for an owner that waited: its
        // helpers take the smaller memory (ExtraHelperMemoryBytes), and it
        // ends once it finds nothing to do.
        bool extra = false;
        // The folders its helper reads below while it runs no import (empty:
        // no helper, or one importing), and the account its last import was
        // for: that load's next model of those folders is left to it for a
        // while (LeaveForRunningHelperLocked).
        std::vector<std::string> freeHelperFolders;
        uint64_t freeHelperAccount = 0;
    };

    explicit ModelImportPool(SettingsSource settings);

    // The settings with the memory rule applied; false after Shutdown.
    bool ReadSettings(ModelImportSettings& settings);
    AccountQueue& QueueOfLocked(const std::shared_ptr<LoadImportAccount>& account);
    // The file at path as it is now, for its job, from one bounded open on a
    // look-up thread that account's cancel ends; false, with why in error,
    // when it did not answer.
    static bool Identify(const std::string& path, LoadImportAccount& account, QueuedFile& file, std::string& error);
    std::shared_ptr<Job> MakeJobLocked(AccountQueue& state, QueuedFile file, const ModelImportSettings& settings);
    void FillAheadLocked(AccountQueue& state, const ModelImportSettings& settings);
    void StartWorkersLocked(const ModelImportSettings& settings);
    // Starts one worker (extra: one added for an owner that waited); false
    // when the system gives no thread.
    bool StartWorkerLocked(bool extra);
    // Workers that run no import (idle, or between two): each takes a job
    // that may run.
    int64_t FreeWorkersLocked() const { return m_liveWorkers - m_leavingWorkers - m_busyWorkers; }
    // The owner whose turn state's imports take: its account's owner, or
    // the account itself for a load no client asked for.
    static std::string OwnerKey(const AccountQueue& state);
    // The most imports one owner runs at once: all helpers but one (one
    // where there is one).
    static size_t OwnerCap(const ModelImportSettings& settings) {
        return static_cast<size_t>(std::max<int64_t>(settings.helpers - 1, 1));
    }
    // Drops state from the accounts served (the caller keeps or frees it),
    // and its owner's turn once it has no account left.
    void RemoveAccountLocked(AccountQueue& state);
    // The imports each owner runs now.
    std::unordered_map<std::string, size_t> RunningByOwnerLocked() const;
    // For job, which its load waits for and which waited kGrowAfterMs: one
    // more helper for an owner that runs none, or the helper of an import
    // past its importing bound (see the class comment).
    void MakeRoomLocked(const Job& job, const ModelImportSettings& settings);
    // The grow wait and the importing bound of an import of bytes, stretched.
    int64_t GrowAfterMsLocked() const;
    int64_t ImportBoundMsLocked(uint64_t bytes) const;
    // What a running job's importing bound counts: its model file's size,
    // or what its helper read since the request where that is more.
    static uint64_t CountedBytesLocked(const Job& job);
    // The next job for a worker whose helper (null: none) is helper, in the
    // owners' turn (an extra worker takes none that passed an extra
    // helper's memory); wake is brought forward to when a job left to
    // another worker's helper may be taken by this one.
    std::shared_ptr<Job> PickLocked(const ModelImportSettings& settings, const class ImportHelperProcess* helper,
                                    bool extraWorker, Clock::time_point& wake);
    // Whether a worker whose helper is helper leaves job, for now, to the
    // helper of its load that runs another model of its folders, or to a
    // worker between imports whose helper reads its folders.
    bool LeaveForRunningHelperLocked(const AccountQueue& state, Job& job, const class ImportHelperProcess* helper,
                                     Clock::time_point now, Clock::time_point& wake);
    // Ends job with reason: a queued one at once, a running one's helper.
    void EndJobLocked(Job& job, const std::string& reason);
    void CompleteLocked(Job& job);
    void RunWorker(Worker* self);
    // Runs job on helper, one of memoryBytes (started or replaced as need
    // be).
    void RunJob(Job& job, std::unique_ptr<class ImportHelperProcess>& helper, const ModelImportSettings& settings,
                uint64_t memoryBytes);
    // Charges bytes more for job to the work-memory account, joined to hold
    // (see the class comment); false with error, or with putBack set for a
    // model read ahead that found no room. Job's worker.
    bool ChargeImport(Job& job, uint64_t bytes, Clock::time_point deadline, WorkMemoryAccount::Hold& hold,
                      std::string& error, bool& putBack);
    // Drops the models job's account imported ahead and has not taken (they
    // are imported again when asked for); false when there were none.
    bool DropAheadResults(const Job& job);
    // Queues job again, first of its account's; completes it cancelled when
    // its account is gone (false then).
    bool RequeueFirstLocked(const std::shared_ptr<Job>& job);
    // Queues job again, to run once its load asks for it; completes it
    // cancelled when its account is gone.
    void PutBackLocked(const std::shared_ptr<Job>& job);
    // Queues job again, first of its account's, for one of the
    // "ModelImportHelpers": it passed the smaller memory of one added for a
    // waiting owner. Completes it cancelled when its account is gone.
    void RequeueForOrdinaryLocked(const std::shared_ptr<Job>& job);
    // The stall bound set (kStallMs, or a test's), not yet stretched.
    int64_t StallMs() const;
    // Starts a helper of memoryBytes that reads below model's folders into
    // helper (counted); false with why.
    bool StartHelper(std::unique_ptr<class ImportHelperProcess>& helper, uint64_t memoryBytes,
                     const importpool::OpenedModel& model, std::string& error);
    // As StartHelper, taking the helper started ahead of need when there is
    // one of memoryBytes (one of other limits stays for another worker).
    bool AcquireHelper(std::unique_ptr<class ImportHelperProcess>& helper, uint64_t memoryBytes,
                       const importpool::OpenedModel& model, std::string& error);
    // Starts the helper ahead of need when one is wanted and the bound
    // leaves room (with lock held on entry and return; let go meanwhile);
    // true when it did.
    bool StartSpareIfWanted(std::unique_lock<std::mutex>& lock, const ModelImportSettings& settings);
    // The helper path to start: the one set, else the one installed; empty
    // with why.
    std::string HelperPath(std::string& error);
    void EndHelper(std::unique_ptr<class ImportHelperProcess>& helper);
    // Logs what helper wrote to its standard error, line by line.
    static void LogHelperErrors(class ImportHelperProcess& helper);

    SettingsSource m_settings;  // guarded by m_mutex (copied out to call)
    mutable std::mutex m_mutex;
    bool m_shutdown = false;
    std::string m_helperPath;
    int64_t m_idleMs = kIdleMs;
    int64_t m_warmWaitMs = kWarmWaitMs;
    int64_t m_stallMs = kStallMs;
    int64_t m_growAfterMs = kGrowAfterMs;
    int64_t m_importBaseMs = kImportBaseMs;
    int64_t m_mostExtraHelpers = kExtraHelpers;
    std::map<uint64_t, AccountQueue*> m_accounts;  // by serial; owned (m_accountQueues)
    std::list<std::unique_ptr<AccountQueue>> m_accountQueues;
    // The turns served so far, and the turn each owner was last served at
    // (owners of accounts that are gone are dropped).
    uint64_t m_turns = 0;
    std::unordered_map<std::string, uint64_t> m_ownerServedAt;
    std::list<Worker> m_workers;
    int64_t m_liveWorkers = 0;  // started, not yet finished (with or without a helper)
    int64_t m_leavingWorkers = 0;  // of those, ending their helper on their way out
    int64_t m_busyWorkers = 0;  // of those, running an import (from its pick to its completion)
    // Of the live and the leaving workers, those added for owners that waited.
    int64_t m_liveExtraWorkers = 0;
    int64_t m_leavingExtraWorkers = 0;
    int64_t m_queued = 0;
    Counts m_counts;
    // Helpers being started (not yet counted in m_counts.helpersRunning).
    int64_t m_helpersStarting = 0;
    // The helper started ahead of need, whether one is being started, and
    // whether one is wanted (a helper was replaced for other folders).
    std::unique_ptr<class ImportHelperProcess> m_spare;
    bool m_spareStarting = false;
    bool m_spareWanted = false;
    std::condition_variable m_work;  // a job was queued, a slot freed, or the pool shut down
};

}  // namespace qv
