// ModelImportPool: one import on a helper: starting and ending helpers,
// the request and the stream that answers it, what the stream is charged to
// the work-memory account, and reading it.
#include <dorvalemodelimport/modelimportpool.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include <assimp/scene.h>

#include <dorvalemodelimport/modelfilevalidator.h>
#include <dorvalemodelimport/modelimport.h>
#include <logging/logger.h>
#include <logging/osservices.h>
#include <utils/machineload.h>
#include <utils/osutils.h>
#include <utils/sanitizerslowdown.h>
#include <utils/testpoint.h>
#include <utils/workmemoryaccount.h>

#include "broker/modelfilebroker.h"
#include "broker/openedmodel.h"
#include "helperprocess/importhelperprocess.h"
#include "importjob.h"

namespace qv {

namespace {

using importpool::After;

// The helper's exit statuses (dorvale-modelimport's main.cpp).
constexpr int32_t kHelperOutOfMemory = 3;
constexpr int32_t kHelperForbiddenCall = 5;
// How long a helper that reported a failed import may take to end by
// itself before it is ended.
constexpr int64_t kEndAfterFailureMs = 1000;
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

}  // namespace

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

std::string ModelImportPool::HelperPath(std::string& error) {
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
            if (!ImportHelperProcess::KernelGivesUserNamespace()) {
                LOG_WARNING("ModelImportPool found no user namespace for its helpers in this kernel: model-import "
                            "helpers are not apart from other processes and, without Landlock, may read the memory "
                            "and environment of this server's user's processes");
            }
        });
    }
    return helperPath;
}

bool ModelImportPool::StartHelper(std::unique_ptr<ImportHelperProcess>& helper, uint64_t memoryBytes,
                                  const importpool::OpenedModel& model, std::string& error) {
    {
        std::lock_guard lock(m_mutex);
        ++m_helpersStarting;
    }
    const std::string helperPath = HelperPath(error);
    if (!helperPath.empty()) {
        helper = ImportHelperProcess::Start(helperPath, memoryBytes, model, error);
    }
    std::lock_guard lock(m_mutex);
    --m_helpersStarting;
    if (!helper) {
        return false;
    }
    ++m_counts.helpersStarted;
    m_counts.helpersPeak = std::max(m_counts.helpersPeak, ++m_counts.helpersRunning);
    return true;
}

bool ModelImportPool::AcquireHelper(std::unique_ptr<ImportHelperProcess>& helper, uint64_t memoryBytes,
                                    const importpool::OpenedModel& model, std::string& error) {
    std::unique_ptr<ImportHelperProcess> spare;
    {
        // One being started is waited for (a spawn): with it, the helpers
        // may already be as many as the bound allows. One of other memory
        // (the settings' where this worker was added for a waiting owner)
        // stays for a worker of the settings' helpers.
        std::unique_lock lock(m_mutex);
        m_work.wait(lock, [this] { return !m_spareStarting; });
        if (m_spare && m_spare->GetMemoryBytes() == memoryBytes) {
            spare = std::move(m_spare);
        }
    }
    if (spare) {
        // It shows it is alive once it has its folders: confined, with its
        // importer's thread running.
        if (spare->IsWaiting() && spare->Confine(model) &&
            spare->ShowsAlive(After(Clock::now(), kAliveMs * kSanitizerSlowdown))) {
            helper = std::move(spare);
            std::lock_guard lock(m_mutex);
            ++m_counts.helpersStarted;
            return true;
        }
        EndHelper(spare);
    }
    return StartHelper(helper, memoryBytes, model, error);
}

bool ModelImportPool::StartSpareIfWanted(std::unique_lock<std::mutex>& lock, const ModelImportSettings& settings) {
    if (m_shutdown || !m_spareWanted || m_spare || m_spareStarting || m_queued > 0 ||
        m_counts.helpersRunning + m_helpersStarting + 1 > settings.helpers) {
        return false;
    }
    m_spareStarting = true;
    lock.unlock();
    std::string error;
    const std::string helperPath = HelperPath(error);
    std::unique_ptr<ImportHelperProcess> spare;
    if (!helperPath.empty()) {
        spare = ImportHelperProcess::StartUnconfined(helperPath, static_cast<uint64_t>(settings.helperMemoryBytes),
                                                     error);
    }
    if (!spare) {
        // The next import starts its own and says why it could not; none is
        // started ahead until a helper is replaced for other folders again.
        LOG_VERBOSE("ModelImportPool could not start a model-import helper ahead of need: %s", error.c_str());
    }
    lock.lock();
    m_spareStarting = false;
    m_work.notify_all();
    if (!spare) {
        m_spareWanted = false;
        return false;
    }
    m_counts.helpersPeak = std::max(m_counts.helpersPeak, ++m_counts.helpersRunning);
    ++m_counts.sparesStarted;
    if (m_shutdown) {
        lock.unlock();
        EndHelper(spare);
        lock.lock();
        return false;
    }
    m_spare = std::move(spare);
    return true;
}

void ModelImportPool::RunJob(Job& job, std::unique_ptr<ImportHelperProcess>& helper,
                             const ModelImportSettings& settings, uint64_t memoryBytes) {
    // The model's folder is opened once, the file in it, with the server's
    // user's own permissions, and everything after works on what was
    // opened: a helper reads below the folders of the models it was started
    // for, as the server opened them.
    // Its asset pack is opened with it, on the same look-up: no folder of
    // the pack is opened by name later.
    importpool::OpenedModel model;
    importpool::OpenOptions opening;
    opening.stop = job.lookUpStop.get();
    opening.withPack = true;
    opening.roomFolder = job.account->GetRoomFolder();
    opening.settingFolders = settings.assetFolders;
    if (!importpool::OpenModel(job.path, model, job.error, opening)) {
        std::lock_guard lock(m_mutex);
        if (!job.endReason.empty()) {
            job.error = job.endReason;  // ended while it was opened
        }
        return;
    }
    // A helper of other limits or of other folders (or of folders made anew
    // since it started), or one that ended or spoke while idle (it crashed,
    // was killed or stopped from outside), is replaced first.
    if (helper && !helper->ReadsBelow(model)) {
        // Loads move between folders: the next helper may be started ahead.
        std::lock_guard lock(m_mutex);
        m_spareWanted = true;
    }
    if (helper && (helper->GetMemoryBytes() != memoryBytes || !helper->ReadsBelow(model) || !helper->IsWaiting())) {
        EndHelper(helper);
    }
    if (helper && !helper->ShowsAlive(After(Clock::now(), kAliveMs * kSanitizerSlowdown))) {
        LOG_WARNING("ModelImportPool replaced a model-import helper (pid %d) that did not answer within %lld ms; "
                    "a fresh one imports %s",
                    static_cast<int>(helper->GetPid()), static_cast<long long>(kAliveMs * kSanitizerSlowdown),
                    job.path.c_str());
        EndHelper(helper);
    }
    if (!helper && !AcquireHelper(helper, memoryBytes, model, job.error)) {
        return;
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point fileDeadline = After(start, settings.timeoutMs);
    const Clock::time_point loadDeadline = After(job.account->GetStart(), settings.loadTimeoutMs);
    const Clock::time_point deadline = std::min(fileDeadline, loadDeadline);
    // The model file's size, toward the import's bound.
    struct stat modelFile {};
    const uint64_t modelBytes =
        ::fstat(model.file.Get(), &modelFile) == 0 ? static_cast<uint64_t>(std::max<off_t>(modelFile.st_size, 0)) : 0;
    // What the helper read before this import, from which its bound counts
    // what it reads for it.
    uint64_t readBefore = 0;
    bool readKnown = ImportHelperProcess::ReadBytesOf(helper->GetPid(), readBefore);
    {
        std::lock_guard lock(m_mutex);
        if (!job.endReason.empty()) {
            job.error = job.endReason;
            return;  // ended before it started; the helper is still idle
        }
        job.pid = helper->GetPid();
        job.onHelper = true;
        job.importingSince = Clock::now();
        job.importBytes = modelBytes;
        job.readAtRequest = readBefore;
        job.readKnown = readKnown;
    }
    // What the server holds for the import: the stream, then the model read
    // from it, as the helper announced them.
    WorkMemoryAccount::Hold hold;
    std::string refusal;
    uint64_t announcedHeld = 0;
    uint64_t announcedStream = 0;
    const ImportHelperProcess::Admit admit = [&](uint64_t streamBytes, uint64_t heldBytes) {
        {
            // Its import is over: the stream's bounds hold from here on.
            std::lock_guard lock(m_mutex);
            job.importingSince.reset();
        }
        announcedHeld = heldBytes;
        announcedStream = streamBytes;
        const uint64_t bytes = streamBytes > UINT64_MAX - heldBytes ? UINT64_MAX : streamBytes + heldBytes;
        return ChargeImport(job, bytes, deadline, hold, refusal, job.putBack);
    };
    // A stream past the limit is refused by its charge, naming the file.
    const uint64_t maxBytes = UINT64_MAX;
    // Files the model names outside its folders, granted from its asset
    // pack alone. A helper that asks past the bound its importer keeps is
    // no importer of ours: it is ended at once, and the import fails.
    ModelFileBroker broker(model, job.path, job.lookUpStop.get());
    const ImportHelperProcess::Ask ask = [&](const std::string& path) {
        OwnedDescriptor file = broker.Grant(path);
        if (broker.PastBound()) {
            ::kill(helper->GetPid(), SIGKILL);
        }
        return file;
    };
    std::string stream;
    modelstream::Request request = job.request;
    request.path = model.importPath;
    const std::string requestBytes = modelstream::EncodeRequest(request);
    // The request is about to go to a helper that is there (a test ends it
    // here, to meet a send that fails).
    ReachTestPoint("modelimport.request", this);
    // The bounds on what the helper writes at once, stretched alike.
    ImportHelperProcess::Bounds bounds;
    const double stretch = static_cast<double>(kSanitizerSlowdown) * MachineLoadFactor();
    bounds.stallMs = static_cast<int64_t>(std::ceil(static_cast<double>(StallMs()) * stretch));
    bounds.lowestStreamBytesPerSecond = kLowestStreamBytesPerSecond / stretch;
    const int64_t stallMs = bounds.stallMs;
    ImportHelperProcess::Outcome outcome =
        helper->Exchange(requestBytes, deadline, maxBytes, stream, admit, ask, model.file.Get(), bounds);
    if (outcome == ImportHelperProcess::Outcome::kSendFailed) {
        // It ended before it read the request (killed while it waited): not
        // this file's doing; once more with a fresh helper.
        {
            std::lock_guard lock(m_mutex);
            job.pid = 0;
        }
        EndHelper(helper);
        std::string error;
        if (!StartHelper(helper, memoryBytes, model, error)) {
            job.error = error;
            return;
        }
        readKnown = ImportHelperProcess::ReadBytesOf(helper->GetPid(), readBefore);
        {
            std::lock_guard lock(m_mutex);
            if (!job.endReason.empty()) {
                job.error = job.endReason;
                return;
            }
            job.pid = helper->GetPid();
            job.importingSince = Clock::now();
            job.readAtRequest = readBefore;
            job.readKnown = readKnown;
        }
        outcome = helper->Exchange(requestBytes, deadline, maxBytes, stream, admit, ask, model.file.Get(), bounds);
    }
    std::string endReason;
    {
        std::lock_guard lock(m_mutex);
        job.pid = 0;  // from here on the helper is reaped by this thread alone
        job.importingSince.reset();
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
    if (broker.PastBound()) {
        EndHelper(helper);
        job.error = ModelFileBroker::PastBoundError();
        return;
    }
    switch (outcome) {
        case ImportHelperProcess::Outcome::kStreamComplete:
            break;
        case ImportHelperProcess::Outcome::kTimedOut:
            EndHelper(helper);
            job.error = deadline == fileDeadline
                            ? "the model importer took longer than " + std::to_string(settings.timeoutMs) + " ms"
                            : "the model imports of its load took longer than " +
                                  std::to_string(settings.loadTimeoutMs) + " ms";
            return;
        case ImportHelperProcess::Outcome::kStalled:
            // Its charge goes back as this returns.
            EndHelper(helper);
            job.error = "the model importer sent nothing for " + std::to_string(stallMs) +
                        " ms in the middle of its stream";
            return;
        case ImportHelperProcess::Outcome::kTooSlow:
            EndHelper(helper);
            job.error = "the model importer sent " + std::to_string(stream.size()) + " of the " +
                        std::to_string(announcedStream) + " bytes of its stream within the " +
                        std::to_string(ImportHelperProcess::StreamDueMs(announcedStream, bounds)) +
                        " ms a stream of its size may take";
            return;
        case ImportHelperProcess::Outcome::kStalledInAsk:
            EndHelper(helper);
            job.error = "the model importer sent nothing for " + std::to_string(stallMs) +
                        " ms in the middle of an ask for a file or of its stream's announcement";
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
            job.outOfMemory = result.kind == ProcessResult::Exited && result.code == kHelperOutOfMemory;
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
    // Read on this thread, freed by the load's.
    job.result->memory.MarkAllocatedElsewhere();
}

int64_t ModelImportPool::StallMs() const {
    std::lock_guard lock(m_mutex);
    return m_stallMs;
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
    for (;;) {
        const WorkMemoryAccount::Outcome outcome = memory.Charge(request, more, error);
        if (outcome == WorkMemoryAccount::Outcome::kHeld) {
            hold.Join(more);
            return true;
        }
        // What the load holds ahead of its need goes before this import, as
        // often as there is any: a model read ahead may take memory between
        // a drop and the charge after it (nothing waits in the account in
        // that moment). Each round drops one model or more of the load's
        // few queued ahead, so the rounds end.
        if (outcome != WorkMemoryAccount::Outcome::kWouldWaitForEver || !DropAheadResults(job)) {
            return false;
        }
        // The models read ahead are dropped and the charge is not yet asked
        // again (a test holds the worker here).
        ReachTestPoint("modelimport.ahead-dropped", this);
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
