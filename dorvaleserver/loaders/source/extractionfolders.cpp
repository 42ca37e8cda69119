// ExtractionClaim and ExtractionFolders: the process's register of held
// extraction folders with their locks towards other processes, removal after
// a failed load, and eviction of idle folders.
#include <dorvaleloaders/extractionfolders.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <logging/logger.h>
#include <logging/osservices.h>
#include <systemcalls/interruptedcall.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/testpoint.h>

#include <dorvaleloaders/extractionlock.h>
#include <dorvalescene/resources/mediarecord.h>

namespace qv {
namespace {

// What the process knows of one extraction folder.
struct FolderUse {
    int claims = 0;
    // Of those, the claims that settled on the folder (reused it or
    // unpacked it) and still hold it.
    int users = 0;
    // Unpacked afresh by a load of this process that no load has kept since.
    bool removable = false;
    dev_t device = 0;
    ino_t inode = 0;
    // The media records of the scenes whose loads succeeded with the folder.
    std::vector<std::weak_ptr<MediaRecord>> keepers;
    // Moves on every claim and keep, so that a decision taken on what the
    // records said, asked without the lock, is taken again when it changed.
    uint64_t changes = 0;
    // A claim has the unpacking turn (ExtractionClaim::TakeUnpackTurn).
    bool unpacking = false;
    // The folder's lock towards other processes, one open file description
    // that every claim of this process shares: it holds the turn while a
    // claim of this process has it, and the use while a settled claim
    // holds the folder or a kept record may list it. Opened when first
    // needed; closed, with whatever it holds, when the entry goes.
    ExtractionLock lock;
    bool useHeld = false;
};

class FolderRegister {
public:
    static FolderRegister& Get() {
        static FolderRegister instance;
        return instance;
    }
    std::mutex mutex;
    std::unordered_map<std::string, FolderUse> folders;  // guarded by mutex
    // Signalled when an unpacking turn ends.
    std::condition_variable turnEnded;
};

// Ends the turn claim holds on folder, towards other processes too; with the
// register's lock held.
void EndTurnLocked(FolderRegister& folders, const std::string& folder, bool& turn) {
    if (!turn) {
        return;
    }
    turn = false;
    if (auto found = folders.folders.find(folder); found != folders.folders.end()) {
        found->second.unpacking = false;
        if (found->second.lock.IsOpen()) {
            found->second.lock.EndTurn();
        }
    }
    folders.turnEnded.notify_all();
}

// Holds the folder's use towards other processes while a settled claim of
// this process holds it or a kept record may list it, and ends it when
// neither does; with the register's lock held. A use that cannot be held is
// said (other processes may then replace the folder), and the load goes on.
void UpdateUseLocked(const std::string& folder, FolderUse& use) {
    std::erase_if(use.keepers, [](const std::weak_ptr<MediaRecord>& keeper) { return keeper.expired(); });
    const bool wanted = use.users > 0 || !use.keepers.empty();
    if (wanted == use.useHeld) {
        return;
    }
    if (!wanted) {
        use.lock.EndUse();
        use.useHeld = false;
        return;
    }
    std::string error;
    if ((!use.lock.IsOpen() && !use.lock.Open(folder, error)) || !use.lock.HoldUse(error)) {
        LOG_WARNING("Other server processes may replace the extraction folder %s while it is in use here: %s",
                    folder.c_str(), error.c_str());
        return;
    }
    use.useHeld = true;
}

// Takes the turn of folder towards other processes for a removal, when no
// other process has it and none uses the folder; with the register's lock
// held. False when the folder must stay (a lock that cannot be asked
// included); true leaves the turn for the caller to end.
bool TakeTurnToRemove(const std::string& folder, ExtractionLock& lock) {
    std::string error;
    if (!lock.IsOpen() && !lock.Open(folder, error)) {
        LOG_VERBOSE("The extraction folder %s is not removed: %s", folder.c_str(), error.c_str());
        return false;
    }
    if (lock.TryTakeTurn(error) != ExtractionLock::TurnResult::kTaken) {
        return false;
    }
    if (!lock.IsCurrent() || lock.IsUsedElsewhere()) {
        lock.EndTurn();
        return false;
    }
    return true;
}

// Whether the folder at folder's path is the one lock's record names; with
// the turn held for a decision.
bool IsRecordedFolder(const std::string& folder, const ExtractionLock& lock) {
    UnpackedFolder seen;
    UnpackedFolder recorded;
    return ExtractionFolders::DescribeFolder(folder, seen) && lock.ReadRecord(recorded) && recorded.Names(seen);
}

// Removes folder's lock file once it guards none of the server's folders (a
// load that unpacked nothing, whose folder went, or that found a folder not
// the server's there), unless another process has its turn or uses it; with
// the register's lock held, before the entry goes.
void ForgetLockLocked(const std::string& folder, ExtractionLock& lock) {
    if (!lock.IsOpen() || IsRecordedFolder(folder, lock)) {
        return;
    }
    if (TakeTurnToRemove(folder, lock)) {
        if (!IsRecordedFolder(folder, lock)) {
            lock.Remove();
        }
        lock.EndTurn();
    }
}


// Whether one of records lists folder as where a media was unpacked. Asked
// with no lock of the register held: a record holds its own lock while it
// hashes a file.
bool AnyRecordLists(const std::vector<std::weak_ptr<MediaRecord>>& records, const std::string& folder) {
    for (const std::weak_ptr<MediaRecord>& weak : records) {
        const std::shared_ptr<MediaRecord> record = weak.lock();
        if (!record) {
            continue;
        }
        for (const auto& [id, entry] : record->GetEntries()) {
            if (!entry.extractionPath.empty() && GetFullFolderPath(entry.extractionPath) == folder) {
                return true;
            }
        }
    }
    return false;
}

// Ends the uses this process holds through kept records that list their
// folders no more (the scene was cleared or loaded anew since), so that
// other processes may replace those folders; the entries nothing else holds
// go. The records are asked without the register's lock.
void DropUnlistedUses(FolderRegister& folders) {
    struct Kept {
        std::string folder;
        std::vector<std::weak_ptr<MediaRecord>> keepers;
        uint64_t changes = 0;
    };
    std::vector<Kept> kept;
    {
        std::lock_guard lock(folders.mutex);
        for (const auto& [folder, use] : folders.folders) {
            if (use.users <= 0 && !use.keepers.empty()) {
                kept.push_back({folder, use.keepers, use.changes});
            }
        }
    }
    std::erase_if(kept, [](const Kept& entry) { return AnyRecordLists(entry.keepers, entry.folder); });
    std::lock_guard lock(folders.mutex);
    for (const Kept& entry : kept) {
        const auto found = folders.folders.find(entry.folder);
        if (found == folders.folders.end() || found->second.changes != entry.changes) {
            continue;  // claimed or kept meanwhile
        }
        found->second.keepers.clear();
        ++found->second.changes;
        UpdateUseLocked(entry.folder, found->second);
        if (found->second.claims <= 0) {
            ForgetLockLocked(entry.folder, found->second.lock);
            folders.folders.erase(found);
        }
    }
}

// folder moved aside into a fresh folder of the server's beside it, when it
// is a directory (never a link) and, given an inode, still that one; the
// new path, or empty when nothing was moved.
std::string MoveAside(const std::string& folder, dev_t device, ino_t inode) {
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return "";
    }
    if (inode != 0 && (status.st_dev != device || status.st_ino != inode)) {
        return "";
    }
    std::string error;
    const std::string aside = ExtractionFolders::MakeWorkFolder(folder, "removing", error);
    if (aside.empty()) {
        LOG_WARNING("Could not remove the extraction folder %s - %s", folder.c_str(), error.c_str());
        return "";
    }
    // A folder moves onto an empty one.
    if (rename(folder.c_str(), aside.c_str()) != 0) {
        LOG_WARNING("Could not remove the extraction folder %s - %s", folder.c_str(), GetSystemErrorText(errno).c_str());
        rmdir(aside.c_str());
        return "";
    }
    return aside;
}

// Removes path and everything below it; a link is removed, never followed.
void RemoveTreeBelow(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) {
        LOG_WARNING("Could not remove %s - %s", path.c_str(), error.message().c_str());
    }
}

// Whether name is one an unpacking gives its folders in the server's folder
// (MakeWorkFolder): "<name>.<purpose>-XXXXXX".
bool IsLeftoverName(std::string_view name) {
    for (const std::string_view purpose : {".unpacking-", ".earlier-", ".removing-"}) {
        const size_t at = name.rfind(purpose);
        if (at != std::string_view::npos && at > 0 && name.size() - (at + purpose.size()) == 6) {
            return true;
        }
    }
    return false;
}

// What folder takes as the bound counts it: every file and folder below
// it at least a block (links not followed).
uint64_t CountTakenBytes(const std::string& folder) {
    namespace fs = std::filesystem;
    uint64_t bytes = 0;
    std::error_code error;
    fs::recursive_directory_iterator entry(folder, fs::directory_options::none, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        struct stat status {};
        if (lstat(entry->path().c_str(), &status) == 0) {
            const uint64_t size = S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
            bytes += std::max(size, ExtractionFolders::kEntryBlockBytes);
        }
    }
    return bytes;
}

// The stamp's modification time when folder is an extraction folder (a
// directory, not a link, holding a regular stamp that names an archive).
bool ReadStampTime(const std::string& folder, time_t& outUsed) {
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    const std::string stamp = folder + "/" + ExtractionFolders::kStampName;
    const OwnedDescriptor fd(
        RetryInterrupted("open", [&] { return open(stamp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); })
            .Get());
    if (!fd) {
        return false;
    }
    char head[8] = {};
    const bool named =
        fstat(fd.Get(), &status) == 0 && S_ISREG(status.st_mode) &&
        RetryInterrupted("read", [&] { return read(fd.Get(), head, sizeof(head)); }).Get() ==
            static_cast<ssize_t>(sizeof(head)) &&
        std::string_view(head, sizeof(head)) == "archive ";
    outUsed = status.st_mtime;
    return named;
}

}  // namespace

ExtractionClaim::~ExtractionClaim() {
    Release();
}

ExtractionClaim::ExtractionClaim(ExtractionClaim&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_unpackTurn(other.m_unpackTurn), m_settled(other.m_settled) {
    other.m_folder.clear();
    other.m_unpackTurn = false;
    other.m_settled = false;
}

ExtractionClaim& ExtractionClaim::operator=(ExtractionClaim&& other) noexcept {
    if (this != &other) {
        Release();
        m_folder = std::move(other.m_folder);
        m_unpackTurn = other.m_unpackTurn;
        m_settled = other.m_settled;
        other.m_folder.clear();
        other.m_unpackTurn = false;
        other.m_settled = false;
    }
    return *this;
}

ExtractionClaim::TurnOutcome ExtractionClaim::TakeUnpackTurn(const std::function<bool()>& cancelled,
                                                              LoadStretchedDeadline* otherProcesses) {
    if (m_folder.empty()) {
        m_error = "no folder is held";
        return TurnOutcome::kFailed;
    }
    if (m_unpackTurn) {
        return TurnOutcome::kTaken;
    }
    m_error.clear();
    // How often a waiting load looks at its stop request; nothing signals
    // the stop to this wait.
    constexpr auto kCancelPoll = std::chrono::milliseconds(50);
    // How often a load looks whether another process ended its turn.
    constexpr auto kLockPoll = std::chrono::milliseconds(10);
    FolderRegister& folders = FolderRegister::Get();
    std::unique_lock lock(folders.mutex);
    ExtractionLock* folderLock = nullptr;
    for (;;) {
        // Held claims keep their entry, so it is there (and made when not).
        FolderUse& use = folders.folders[m_folder];
        if (!use.unpacking) {
            if (!use.lock.IsOpen() && !use.lock.Open(m_folder, m_error)) {
                return TurnOutcome::kFailed;
            }
            use.unpacking = true;
            m_unpackTurn = true;
            // The entry stays while this claim holds (an element of the map
            // keeps its place), and no other claim of this process opens or
            // locks it while this one has the turn.
            folderLock = &use.lock;
            break;
        }
        if (cancelled && cancelled()) {
            return TurnOutcome::kCancelled;
        }
        folders.turnEnded.wait_for(lock, kCancelPoll);
    }
    lock.unlock();
    // Then towards other processes.
    bool waited = false;
    for (;;) {
        const ExtractionLock::TurnResult result = folderLock->TryTakeTurn(m_error);
        if (result == ExtractionLock::TurnResult::kTaken) {
            if (folderLock->IsCurrent()) {
                return TurnOutcome::kTaken;
            }
            // The folder and its lock file went meanwhile: the lock of the
            // file there now counts.
            lock.lock();
            if (!folderLock->Open(m_folder, m_error)) {
                EndTurnLocked(folders, m_folder, m_unpackTurn);
                return TurnOutcome::kFailed;
            }
            // A use this process held went with the file it held it on.
            FolderUse& use = folders.folders[m_folder];
            use.useHeld = false;
            UpdateUseLocked(m_folder, use);
            lock.unlock();
            continue;
        }
        TurnOutcome outcome = TurnOutcome::kTaken;
        if (result == ExtractionLock::TurnResult::kFailed) {
            outcome = TurnOutcome::kFailed;
        } else if (cancelled && cancelled()) {
            outcome = TurnOutcome::kCancelled;
        } else if (otherProcesses == nullptr || otherProcesses->Passed()) {
            outcome = TurnOutcome::kHeldElsewhere;
        }
        if (outcome != TurnOutcome::kTaken) {
            lock.lock();
            EndTurnLocked(folders, m_folder, m_unpackTurn);
            return outcome;
        }
        if (!waited) {
            waited = true;
            LOG_VERBOSE("The extraction folder %s is in another process's turn; waiting for it", m_folder.c_str());
            // A test holds the load here while the other process goes on.
            ReachTestPoint("archive.turn-waits", this);
        }
        std::this_thread::sleep_for(kLockPoll);
    }
}

void ExtractionClaim::EndUnpackTurn() {
    if (!m_unpackTurn) {
        return;
    }
    FolderRegister& folders = FolderRegister::Get();
    std::lock_guard lock(folders.mutex);
    if (!m_settled) {
        m_settled = true;
        FolderUse& use = folders.folders[m_folder];
        ++use.users;
        // Held before the turn ends: whoever takes it next sees this use.
        UpdateUseLocked(m_folder, use);
    }
    EndTurnLocked(folders, m_folder, m_unpackTurn);
}

bool ExtractionClaim::IsUsedByOthers() const {
    if (m_folder.empty()) {
        return false;
    }
    std::vector<std::weak_ptr<MediaRecord>> keepers;
    {
        FolderRegister& folders = FolderRegister::Get();
        std::lock_guard lock(folders.mutex);
        const auto found = folders.folders.find(m_folder);
        if (found == folders.folders.end()) {
            return false;
        }
        if (found->second.users > (m_settled ? 1 : 0)) {
            return true;
        }
        // Another process's use (its loads and scenes), with this process's
        // turn held so that none begins meanwhile.
        if (found->second.lock.IsOpen() && found->second.lock.IsUsedElsewhere()) {
            return true;
        }
        keepers = found->second.keepers;
    }
    return AnyRecordLists(keepers, m_folder);
}

ExtractionClaim::FolderState ExtractionClaim::InspectFolder() const {
    struct stat status {};
    if (m_folder.empty() || (lstat(m_folder.c_str(), &status) != 0 && errno == ENOENT)) {
        return FolderState::kAbsent;
    }
    FolderRegister& folders = FolderRegister::Get();
    std::lock_guard lock(folders.mutex);
    const auto found = folders.folders.find(m_folder);
    UnpackedFolder seen;
    UnpackedFolder recorded;
    if (found == folders.folders.end() || !ExtractionFolders::DescribeFolder(m_folder, seen) ||
        !found->second.lock.ReadRecord(recorded) || !recorded.Names(seen)) {
        return FolderState::kForeign;
    }
    if (!(recorded == seen) && m_unpackTurn) {
        // Named by its token on a file system mounted anew: recorded as it
        // is now, so that a copy of it put there later, which has other
        // inodes, is not taken for it. A write that fails leaves no record:
        // the folder then counts as not the server's, and stays.
        std::string error;
        if (!found->second.lock.WriteRecord(seen, error)) {
            LOG_VERBOSE("The record of the extraction folder %s was not renewed: %s", m_folder.c_str(), error.c_str());
        }
    }
    return FolderState::kOwn;
}

void ExtractionClaim::Keep(const std::shared_ptr<MediaRecord>& record) {
    if (m_folder.empty()) {
        return;
    }
    FolderRegister& folders = FolderRegister::Get();
    std::lock_guard lock(folders.mutex);
    EndTurnLocked(folders, m_folder, m_unpackTurn);
    FolderUse& use = folders.folders[m_folder];
    --use.claims;
    use.users -= std::exchange(m_settled, false) ? 1 : 0;
    use.removable = false;
    // One entry per scene that keeps it, none for one that is gone.
    std::erase_if(use.keepers, [](const std::weak_ptr<MediaRecord>& keeper) { return keeper.expired(); });
    const bool known = std::any_of(use.keepers.begin(), use.keepers.end(),
                                   [&](const std::weak_ptr<MediaRecord>& keeper) { return keeper.lock() == record; });
    if (record && !known) {
        use.keepers.push_back(record);
    }
    ++use.changes;
    UpdateUseLocked(m_folder, use);
    m_folder.clear();
}

void ExtractionClaim::Detach() {
    if (m_folder.empty()) {
        return;
    }
    FolderRegister& folders = FolderRegister::Get();
    std::lock_guard lock(folders.mutex);
    EndTurnLocked(folders, m_folder, m_unpackTurn);
    FolderUse& use = folders.folders[m_folder];
    --use.claims;
    use.users -= std::exchange(m_settled, false) ? 1 : 0;
    // Looked after by its holder from now on.
    use.removable = false;
    ++use.changes;
    UpdateUseLocked(m_folder, use);
    m_folder.clear();
}

void ExtractionClaim::Release() {
    if (m_folder.empty()) {
        return;
    }
    const std::string folder = std::move(m_folder);
    m_folder.clear();
    const bool settled = std::exchange(m_settled, false);
    FolderRegister& folders = FolderRegister::Get();
    std::unique_lock lock(folders.mutex);
    EndTurnLocked(folders, folder, m_unpackTurn);
    auto found = folders.folders.find(folder);
    if (found == folders.folders.end()) {
        return;
    }
    --found->second.claims;
    found->second.users -= settled ? 1 : 0;
    ++found->second.changes;
    UpdateUseLocked(folder, found->second);
    for (;;) {
        FolderUse& use = found->second;
        if (use.claims > 0 || !use.removable) {
            if (use.claims <= 0 && use.keepers.empty()) {
                ForgetLockLocked(folder, use.lock);
                folders.folders.erase(found);
            }
            return;
        }
        const std::vector<std::weak_ptr<MediaRecord>> keepers = use.keepers;
        const uint64_t seen = use.changes;
        lock.unlock();
        const bool listed = AnyRecordLists(keepers, folder);
        lock.lock();
        found = folders.folders.find(folder);
        if (found == folders.folders.end()) {
            return;
        }
        if (found->second.changes != seen) {
            continue;  // claimed or kept meanwhile: decide again
        }
        if (listed) {
            // A scene that loaded the archive earlier still names the path.
            found->second.removable = false;
            return;
        }
        // Not while another process uses it (a load of it may have
        // settled on it since) or decides about it.
        std::string aside;
        if (TakeTurnToRemove(folder, found->second.lock)) {
            aside = MoveAside(folder, found->second.device, found->second.inode);
            if (!aside.empty()) {
                found->second.lock.Remove();
            }
            found->second.lock.EndTurn();
        }
        found->second.removable = false;
        if (found->second.keepers.empty()) {
            folders.folders.erase(found);
        }
        lock.unlock();
        if (!aside.empty()) {
            LOG_VERBOSE("Removed the extraction folder %s of a load that failed", folder.c_str());
            RemoveTreeBelow(aside);
        }
        return;
    }
}

ExtractionClaim ExtractionFolders::Claim(const std::string& folder) {
    ExtractionClaim claim;
    claim.m_folder = GetFullFolderPath(folder);
    FolderRegister& folders = FolderRegister::Get();
    DropUnlistedUses(folders);
    std::lock_guard lock(folders.mutex);
    FolderUse& use = folders.folders[claim.m_folder];
    ++use.claims;
    ++use.changes;
    return claim;
}

bool ExtractionFolders::MarkUnpacked(const ExtractionClaim& claim, std::string& outError) {
    if (claim.m_folder.empty()) {
        outError = "no folder is held";
        return false;
    }
    struct stat status {};
    const bool found = lstat(claim.m_folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    UnpackedFolder unpacked;
    const bool described = DescribeFolder(claim.m_folder, unpacked);
    FolderRegister& folders = FolderRegister::Get();
    std::lock_guard lock(folders.mutex);
    FolderUse& use = folders.folders[claim.m_folder];
    // Removed when the hold ends without a keep, recorded or not.
    use.removable = found;
    use.device = found ? status.st_dev : 0;
    use.inode = found ? status.st_ino : 0;
    ++use.changes;
    if (!described) {
        outError = "the folder " + claim.m_folder + " holds no stamp";
        return false;
    }
    if (!use.lock.IsOpen()) {
        outError = "the folder " + claim.m_folder + " is not held with its lock";
        return false;
    }
    return use.lock.WriteRecord(unpacked, outError);
}

std::string ExtractionFolders::MakeStampLine() {
    uint64_t words[2] = {};
    size_t got = 0;
    while (got < sizeof(words)) {
        const ssize_t count =
            getrandom(reinterpret_cast<char*>(words) + got, sizeof(words) - got, 0);
        if (count <= 0) {
            break;
        }
        got += static_cast<size_t>(count);
    }
    if (got < sizeof(words)) {
        // No randomness from the kernel (it has always had it since the
        // call came): the time and the process, which no other unpacking
        // of this user shares either.
        static std::atomic<uint64_t> count{0};
        words[0] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(getpid()) << 40);
        words[1] = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) + count++;
    }
    char text[kStampTokenDigits + 1];
    std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(words[0]),
                  static_cast<unsigned long long>(words[1]));
    return std::string(kStampLineWord) + text + "\n";
}

bool ExtractionFolders::IsStampToken(std::string_view text) {
    return text.size() == kStampTokenDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool ExtractionFolders::DescribeFolder(const std::string& folder, UnpackedFolder& outFolder) {
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    const std::string stampPath = folder + "/" + kStampName;
    const OwnedDescriptor fd(
        RetryInterrupted("open", [&] {
            return open(stampPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }).Get());
    struct stat stamp {};
    if (!fd || fstat(fd.Get(), &stamp) != 0 || !S_ISREG(stamp.st_mode) || stamp.st_dev != status.st_dev) {
        return false;
    }
    // The unpacking's line ends the stamp.
    std::string token;
    char line[kStampLineBytes];
    if (stamp.st_size >= static_cast<off_t>(sizeof(line)) &&
        RetryInterrupted("pread", [&] {
            return pread(fd.Get(), line, sizeof(line), stamp.st_size - static_cast<off_t>(sizeof(line)));
        }).Get() == static_cast<ssize_t>(sizeof(line))) {
        const std::string_view text(line, sizeof(line));
        if (text.starts_with(kStampLineWord) && text.back() == '\n' &&
            IsStampToken(text.substr(kStampLineWord.size(), kStampTokenDigits))) {
            token = text.substr(kStampLineWord.size(), kStampTokenDigits);
        }
    }
    outFolder.device = status.st_dev;
    outFolder.folder = status.st_ino;
    outFolder.stamp = stamp.st_ino;
    outFolder.token = std::move(token);
    return true;
}

std::string ExtractionFolders::MakeWorkFolder(const std::string& folder, const char* purpose, std::string& outError) {
    const std::string normal = GetFullFolderPath(folder);
    if (!ExtractionLock::EnsureBookkeepingFolder(normal, outError)) {
        return "";
    }
    std::string pattern =
        ExtractionLock::BookkeepingFolderOf(normal) + "/" + GetFileName(normal) + "." + purpose + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        outError = "no folder can be made in " + ExtractionLock::BookkeepingFolderOf(normal) + " - " +
                   GetSystemErrorText(errno);
        return "";
    }
    return pattern;
}

void ExtractionFolders::Touch(const std::string& folder) {
    const std::string stamp = GetFullFolderPath(folder) + "/" + kStampName;
    utimensat(AT_FDCWD, stamp.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

uint64_t ExtractionFolders::CountBytes(const std::string& folder, uint64_t* outLargest) {
    namespace fs = std::filesystem;
    uint64_t bytes = 0;
    uint64_t largest = 0;
    std::error_code error;
    fs::recursive_directory_iterator entry(folder, fs::directory_options::none, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        struct stat status {};
        if (lstat(entry->path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            bytes += static_cast<uint64_t>(status.st_size);
            largest = std::max(largest, static_cast<uint64_t>(status.st_size));
        }
    }
    if (outLargest != nullptr) {
        *outLargest = largest;
    }
    return bytes;
}

bool ExtractionFolders::RemoveFolder(const std::string& folder) {
    const std::string aside = MoveAside(GetFullFolderPath(folder), 0, 0);
    if (aside.empty()) {
        return false;
    }
    RemoveTreeBelow(aside);
    return true;
}

void ExtractionFolders::MakeRoom(const std::string& parent, const std::string& except, uint64_t maxIdleBytes,
                                 uint64_t incomingBytes) {
    struct Candidate {
        std::string folder;
        time_t used = 0;
        uint64_t bytes = 0;
        std::vector<std::weak_ptr<MediaRecord>> keepers;
        uint64_t changes = 0;
        UnpackedFolder identity;
    };
    const std::string directory = GetFullFolderPath(parent);
    const std::string skipped = GetFullFolderPath(except);
    const std::string prefix = directory == "/" ? "" : directory;
    std::vector<Candidate> candidates;
    const time_t now = time(nullptr);
    // The unpackings that never ended, in the server's folder.
    const std::string bookkeeping = prefix + "/" + ExtractionLock::kBookkeepingName;
    if (DIR* leftovers = opendir(bookkeeping.c_str())) {
        while (const dirent* entry = readdir(leftovers)) {
            const std::string path = bookkeeping + "/" + entry->d_name;
            struct stat status {};
            if (IsLeftoverName(entry->d_name) && lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
                now - status.st_mtime > kStaleLeftoverSeconds) {
                LOG_VERBOSE("Removing %s, left by an unpacking that never ended", path.c_str());
                RemoveTreeBelow(path);
            }
        }
        closedir(leftovers);
    }
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        const std::string path = prefix + "/" + name;
        Candidate candidate;
        // The server's own folders only: a first look at the record here,
        // asked again with the turn held before anything is removed.
        UnpackedFolder seen;
        UnpackedFolder recorded;
        if (name.empty() || name[0] == '.' || path == skipped || !ReadStampTime(path, candidate.used) ||
            !DescribeFolder(path, seen) || !ExtractionLock::PeekRecord(path, recorded) || !recorded.Names(seen)) {
            continue;
        }
        candidate.folder = path;
        candidate.identity = seen;
        candidates.push_back(std::move(candidate));
    }
    closedir(listing);

    // Held folders are left out at once; the records of kept ones are asked
    // without the lock.
    FolderRegister& folders = FolderRegister::Get();
    {
        std::lock_guard lock(folders.mutex);
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&](Candidate& candidate) {
                                            const auto found = folders.folders.find(candidate.folder);
                                            if (found == folders.folders.end()) {
                                                return false;
                                            }
                                            candidate.keepers = found->second.keepers;
                                            candidate.changes = found->second.changes;
                                            return found->second.claims > 0;
                                        }),
                         candidates.end());
    }
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [](const Candidate& candidate) {
                                        return AnyRecordLists(candidate.keepers, candidate.folder);
                                    }),
                     candidates.end());
    uint64_t idleBytes = 0;
    for (Candidate& candidate : candidates) {
        candidate.bytes = CountTakenBytes(candidate.folder);
        idleBytes += candidate.bytes;
    }
    const uint64_t allowed = maxIdleBytes > incomingBytes ? maxIdleBytes - incomingBytes : 0;
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
    for (const Candidate& candidate : candidates) {
        if (idleBytes <= allowed) {
            break;
        }
        std::string aside;
        {
            std::lock_guard lock(folders.mutex);
            const auto found = folders.folders.find(candidate.folder);
            const bool unchanged = found == folders.folders.end()
                                       ? candidate.changes == 0
                                       : found->second.changes == candidate.changes && found->second.claims <= 0;
            if (!unchanged) {
                continue;  // claimed or kept since it was looked at
            }
            // Nor one another process uses or decides about.
            ExtractionLock unknown;
            ExtractionLock& folderLock = found != folders.folders.end() ? found->second.lock : unknown;
            if (!TakeTurnToRemove(candidate.folder, folderLock)) {
                continue;
            }
            // Still the server's folder it was when looked at.
            UnpackedFolder seen;
            if (IsRecordedFolder(candidate.folder, folderLock) && DescribeFolder(candidate.folder, seen) &&
                seen == candidate.identity) {
                aside = MoveAside(candidate.folder, seen.device, seen.folder);
            }
            if (!aside.empty()) {
                folderLock.Remove();
            }
            folderLock.EndTurn();
            if (found != folders.folders.end()) {
                folders.folders.erase(found);
            }
        }
        if (!aside.empty()) {
            LOG_VERBOSE("Removed the idle extraction folder %s (%llu bytes) to make room", candidate.folder.c_str(),
                        static_cast<unsigned long long>(candidate.bytes));
            RemoveTreeBelow(aside);
            idleBytes -= candidate.bytes;
        }
    }
}

}  // namespace qv
