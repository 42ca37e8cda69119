// OpenModel: on a look-up thread without privileges over files, the model's
// folder opened once, its file relative to it, a link's folder relative to
// that, and its asset pack; the identity a load queues a model by, from the
// same kind of open; a file resolved path-only, then reopened.
#include "openedmodel.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <logging/osservices.h>
#include <systemcalls/interruptedcall.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>
#include <utils/testpoint.h>

#include "unprivilegedlookup.h"

namespace qv::importpool {

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string FailedOpen(int error) {
    std::string failed = std::string("the file ") + DescribeFileStatus(FileStatusOfError(error));
    if (error == EACCES || error == EPERM) {
        failed += " by the server's user (a server run by root reads another user's file only where that user lets "
                  "others reach and read it)";
    }
    return failed;
}

// The target of the link name in folder; empty when name is no link.
std::string LinkTarget(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) {
        return std::string();
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(folder, name.c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The lexical name of the folder a link's target lies in.
std::string TargetFolderName(const std::string& folderName, const std::string& target) {
    const std::string full = GetFullPath(target[0] == '/' ? target : folderName + "/" + target);
    return GetFullFolderPath(GetDirectoryName(full));
}

// Why a look-up that did not end (outcome) leaves no model: the error of
// its load.
std::string LookUpFailure(LookUpOutcome outcome, int64_t boundMs, const std::string& failure) {
    switch (outcome) {
        case LookUpOutcome::kDone:
            break;
        case LookUpOutcome::kTimedOut:
        case LookUpOutcome::kStillWaiting:  // an earlier one of the file did, and waits yet
            return "the file's look-up took longer than " + std::to_string(boundMs) +
                   " ms (its file system does not answer); check the mount it lies on";
        case LookUpOutcome::kTooManyHung:
            return "the file was not opened: the server still waits for " + std::to_string(HungLookUps()) +
                   " look-ups of files on file systems that do not answer; check the mounts the models' files lie on";
        case LookUpOutcome::kStopped:
            return "the model import was cancelled";
        case LookUpOutcome::kNoThread:
            return "the file was not opened: the server could not start a thread to open it (" + failure +
                   "); load the model again";
    }
    return std::string();
}

// Whether a relative path has an empty, "." or ".." component, or a
// backslash (which the server's path code reads as a separator and the
// system does not).
bool HasIndirectComponent(const std::string& path) {
    if (path.find('\\') != std::string::npos) {
        return true;
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Whether path lies below folder (which ends with '/').
bool LiesBelow(const std::string& path, const std::string& folder) {
    return folder.size() > 1 && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
}

// The real path of an open descriptor; empty when it cannot be read.
std::string RealPathOf(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// Whether path, as given, names a file in the server's own data folder
// (GetDataPath, as the server names it or with its links resolved), from
// its text and what its open gave: name in folder (a descriptor of the
// folder opened from path). Below the data folder the path's components are
// what they say: no ".", ".." or empty one, no link (the folder opened is
// the data folder's own by its real path, the name in it no link), and a
// regular file at the end.
bool IsInstalledModel(const std::string& path, int folder, const std::string& name) {
    if (path.empty()) {
        return false;
    }
    // The folder as the server names it, made absolute, and with its links
    // resolved: each is the server's choice, not a client's.
    const std::string named = EnsureTrailingSeparator(GetDataPath());
    const std::string absolute = EnsureTrailingSeparator(GetFullPath(named));
    char resolved[PATH_MAX];
    const std::string canonical =
        ::realpath(absolute.c_str(), resolved) != nullptr ? GetFullFolderPath(resolved) : std::string();
    if (canonical.empty()) {
        return false;
    }
    const std::string given =
        IsAbsolutePath(path) || !IsAbsolutePath(named) ? path : GetCurrentWorkingDirectory() + path;
    const std::string canonicalNamed = EnsureTrailingSeparator(canonical);
    for (const std::string* folderName : {&named, &absolute, &canonicalNamed}) {
        if (!LiesBelow(given, *folderName)) {
            continue;
        }
        const std::string rest = given.substr(folderName->size());
        if (HasIndirectComponent(rest)) {
            return false;
        }
        const std::string restFolder = rest.find('/') == std::string::npos ? std::string() : GetDirectoryName(rest);
        struct stat info {};
        return RealPathOf(folder) == GetFullFolderPath(canonicalNamed + restFolder) &&
               ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    }
    return false;
}

// OpenModel's work, with the calling thread's permissions; full: the path
// made absolute.
bool OpenModelHere(const std::string& full, OpenedModel& model, std::string& error) {
    const std::string name = GetFileName(full);
    const std::string folderName = GetFullFolderPath(GetDirectoryName(full));
    if (name.empty() || name == "." || name == "..") {
        error = std::string("the file ") + DescribeFileStatus(FileStatus::kNotRegular);
        return false;
    }
    const auto folder = RetryInterrupted("open", [&] { return ::open(folderName.c_str(), kFolderFlags); });
    if (folder.Failed()) {
        error = FailedOpen(folder.Error());
        return false;
    }
    model.folderNames.push_back(folderName);
    model.folders.emplace_back(folder.Get());
    const int folderFd = model.folders.front().Get();
    // Path-only first: nothing but a regular file is opened for reading.
    int failure = 0;
    OwnedDescriptor file = OpenPathAt(folderFd, name, Resolve::kAsOpenAt, failure);
    if (!file) {
        error = FailedOpen(failure);
        return false;
    }
    uint64_t size = 0;
    const FileStatus status = CheckOpenedRegularFile(file, kMaxModelFileBytes, size);
    if (status != FileStatus::kOk) {
        error = std::string("the file ") + DescribeFileStatus(status);
        return false;
    }
    struct stat opened {};
    if (::fstat(file.Get(), &opened) != 0) {
        error = FailedOpen(errno);
        return false;
    }
    model.file = ReopenForReading(file, failure);
    if (!model.file) {
        error = FailedOpen(failure);
        return false;
    }
    model.key = ModelKey(full, &opened);
    model.importPath = folderName == "/" ? "/" + name : folderName + "/" + name;
    // A link: the folder it leads to, opened once relative to the model's
    // folder, must hold the very file opened through the link.
    const std::string target = LinkTarget(folderFd, name);
    if (target.empty()) {
        return true;
    }
    const std::string targetFolder = GetDirectoryName(target);
    const std::string targetName = GetFileName(target);
    const auto linked = RetryInterrupted("openat", [&] {
        return ::openat(folderFd, target.find('/') == std::string::npos ? "." : targetFolder.c_str(), kFolderFlags);
    });
    OwnedDescriptor linkedFolder(linked.Failed() ? -1 : linked.Get());
    OwnedDescriptor again;
    if (linkedFolder && !targetName.empty()) {
        again = OpenPathAt(linkedFolder.Get(), targetName, Resolve::kAsOpenAt, failure);
    }
    struct stat seen {};
    if (!again || ::fstat(again.Get(), &seen) != 0 || seen.st_dev != opened.st_dev || seen.st_ino != opened.st_ino) {
        error = "the model file changed while it was read";
        return false;
    }
    struct stat first {};
    struct stat second {};
    if (::fstat(folderFd, &first) == 0 && ::fstat(linkedFolder.Get(), &second) == 0 &&
        first.st_dev == second.st_dev && first.st_ino == second.st_ino) {
        return true;  // a link beside its target: one folder
    }
    const std::string linkedName = TargetFolderName(folderName, target);
    model.folderNames.push_back(linkedName);
    model.folders.push_back(std::move(linkedFolder));
    model.importPath = linkedName == "/" ? "/" + targetName : linkedName + "/" + targetName;
    return true;
}

}  // namespace

std::string ModelKey(const std::string& fullPath, const struct stat* info) {
    std::string key = fullPath;
    if (info != nullptr) {
        key += '\0' + std::to_string(info->st_dev) + ':' + std::to_string(info->st_ino) + ':' +
               std::to_string(info->st_size) + ':' + std::to_string(info->st_mtim.tv_sec) + '.' +
               std::to_string(info->st_mtim.tv_nsec);
    }
    return key;
}

bool OpenModel(const std::string& path, OpenedModel& model, std::string& error, const OpenOptions& options) {
    model = OpenedModel();
    // What the look-up writes is its own: once its bound passed, nothing
    // here reads it again.
    struct Opening {
        OpenedModel model;
        std::string error;
        bool opened = false;
    };
    auto opening = std::make_shared<Opening>();
    const std::string full = GetFullPath(path);
    int64_t boundMs = options.boundMs < 0 ? StretchedLookUpMs() : options.boundMs;
    std::string failure;
    const LookUpOutcome outcome = RunLookUp(
        [opening, full, options](bool dropped) {
            // Held here by a test, as a file system that does not answer
            // would.
            ReachTestPoint("modelimport.model-open");
            if (!dropped) {
                opening->error = "the file was not opened: the server could not give up its privileges over other "
                                 "users' files to open it; run the server as a user that needs none";
                return;
            }
            opening->opened = OpenModelHere(full, opening->model, opening->error);
            if (!opening->opened) {
                return;
            }
            OpenedModel& opened = opening->model;
            const PackFolderRule rule;
            for (const OwnedDescriptor& folder : opened.folders) {
                opened.readBelow.push_back(rule.WhyNot(folder.Get()).empty());
            }
            if (options.withPack) {
                OpenAssetPack(opened, AssetPackNames(opened, options.roomFolder, options.settingFolders), rule);
            }
        },
        boundMs, failure, options.stop, full);
    if (outcome == LookUpOutcome::kDone) {
        if (!opening->opened) {
            error = std::move(opening->error);
            return false;
        }
        model = std::move(opening->model);
        return true;
    }
    error = LookUpFailure(outcome, boundMs, failure);
    return false;
}

bool IdentifyModel(const std::string& path, ModelIdentity& identity, std::string& error, LookUpStop* stop,
                   int64_t boundMs) {
    const std::string full = GetFullPath(path);
    auto found = std::make_shared<ModelIdentity>();
    found->key = full;
    if (boundMs < 0) {
        boundMs = StretchedLookUpMs();
    }
    std::string failure;
    const LookUpOutcome outcome = RunLookUp(
        [found, full, path](bool dropped) {
            const std::string name = GetFileName(full);
            const std::string folderName = GetFullFolderPath(GetDirectoryName(full));
            found->folderNames = {folderName};
            if (!dropped || name.empty() || name == "." || name == "..") {
                return;  // the import says why it cannot be read
            }
            const OwnedDescriptor folder(
                RetryInterrupted("open", [&] { return ::open(folderName.c_str(), kFolderFlags); }).Get());
            int failed = 0;
            const OwnedDescriptor file =
                folder ? OpenPathAt(folder.Get(), name, Resolve::kAsOpenAt, failed) : OwnedDescriptor();
            struct stat info {};
            if (!file || ::fstat(file.Get(), &info) != 0) {
                return;
            }
            found->key = ModelKey(full, &info);
            const std::string target = LinkTarget(folder.Get(), name);
            if (!target.empty()) {
                std::string linked = TargetFolderName(folderName, target);
                if (linked != folderName) {
                    found->folderNames.push_back(std::move(linked));
                }
            }
            found->installed = IsInstalledModel(path, folder.Get(), name);
            if (!found->installed) {
                // A load's model (the server's own pass) held here by a
                // test, as a file system that does not answer would hold it.
                ReachTestPoint("modelimport.identify");
            }
        },
        boundMs, failure, stop, full);
    if (outcome != LookUpOutcome::kDone) {
        error = LookUpFailure(outcome, boundMs, failure);
        return false;
    }
    identity = std::move(*found);
    return true;
}

bool CheckModelFile(const std::string& path, FileStatus& status, std::string& unanswered) {
    auto checked = std::make_shared<FileStatus>(FileStatus::kReadFailed);
    const std::string full = GetFullPath(path);
    int64_t boundMs = StretchedLookUpMs();
    std::string failure;
    const LookUpOutcome outcome = RunLookUp(
        [checked, full](bool dropped) {
            *checked = dropped ? CheckRegularFile(full, kMaxModelFileBytes) : FileStatus::kNoAccess;
        },
        boundMs, failure, nullptr, full);
    if (outcome != LookUpOutcome::kDone) {
        unanswered = LookUpFailure(outcome, boundMs, failure);
        return false;
    }
    status = *checked;
    return true;
}

std::vector<FolderIdentity> IdentifyFolders(const std::vector<OwnedDescriptor>& folders) {
    std::vector<FolderIdentity> identities;
    identities.reserve(folders.size());
    for (const OwnedDescriptor& folder : folders) {
        struct stat info {};
        if (::fstat(folder.Get(), &info) == 0) {
            identities.emplace_back(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino));
        } else {
            identities.emplace_back(0, 0);
        }
    }
    return identities;
}

OwnedDescriptor OpenPathAt(int folder, const std::string& name, Resolve resolve, int& error) {
    error = 0;
    // Beneath a folder, the kernel refuses a ".." that a rename or a mount
    // anywhere on the system raced with (EAGAIN: it cannot tell that the
    // ".." stayed beneath); asked again, the next resolution most likely
    // meets none. The caller bounds the time of the whole look-up.
    constexpr int kBeneathTries = 256;
    for (int tries = 1;; ++tries) {
        const auto opened = RetryInterrupted("openat", [&]() -> long {
            if (resolve == Resolve::kAsOpenAt) {
                return ::openat(folder, name.c_str(), O_PATH | O_CLOEXEC);
            }
            open_how how{};
            how.flags = O_PATH | O_CLOEXEC;
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
            return ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof(how));
        });
        if (!opened.Failed()) {
            return OwnedDescriptor(static_cast<int>(opened.Get()));
        }
        if (opened.Error() != EAGAIN || resolve != Resolve::kBeneath || tries == kBeneathTries) {
            error = opened.Error();
            return OwnedDescriptor();
        }
        ::sched_yield();
    }
}

OwnedDescriptor ReopenForReading(const OwnedDescriptor& path, int& error) {
    error = 0;
    const std::string pinned = "/proc/self/fd/" + std::to_string(path.Get());
    const auto opened =
        RetryInterrupted("open", [&] { return ::open(pinned.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); });
    if (opened.Failed()) {
        error = opened.Error();
        return OwnedDescriptor();
    }
    return OwnedDescriptor(opened.Get());
}

}  // namespace qv::importpool
