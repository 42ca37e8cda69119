// OpenModel: on a look-up thread without privileges over files, the model's
// folder opened once, its file relative to it, and a link's folder relative
// to that; a file resolved path-only, then reopened.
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
#include <utils/regularfile.h>
#include <utils/testpoint.h>

#include "unprivilegedlookup.h"

namespace qv::importpool {

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string WithoutTrailingSeparator(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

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
    return WithoutTrailingSeparator(GetDirectoryName(full));
}

// OpenModel's work, with the calling thread's permissions; full: the path
// made absolute.
bool OpenModelHere(const std::string& full, OpenedModel& model, std::string& error) {
    const std::string name = GetFileName(full);
    const std::string folderName = WithoutTrailingSeparator(GetDirectoryName(full));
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

std::vector<std::string> ModelFolderNames(const std::string& path) {
    const std::string full = GetFullPath(path);
    std::vector<std::string> names = {WithoutTrailingSeparator(GetDirectoryName(full))};
    const OwnedDescriptor folder(::open(names.front().c_str(), kFolderFlags));
    const std::string target = folder ? LinkTarget(folder.Get(), GetFileName(full)) : std::string();
    if (!target.empty()) {
        std::string name = TargetFolderName(names.front(), target);
        if (name != names.front()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

bool OpenModel(const std::string& path, OpenedModel& model, std::string& error, int64_t boundMs) {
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
    if (boundMs < 0) {
        boundMs = StretchedLookUpMs();
    }
    std::string failure;
    const LookUpOutcome outcome = RunLookUp(
        [opening, full](bool dropped) {
            // Held here by a test, as a file system that does not answer
            // would.
            ReachTestPoint("modelimport.model-open");
            if (!dropped) {
                opening->error = "the file was not opened: the server could not give up its privileges over other "
                                 "users' files to open it; run the server as a user that needs none";
                return;
            }
            opening->opened = OpenModelHere(full, opening->model, opening->error);
        },
        boundMs, failure);
    switch (outcome) {
        case LookUpOutcome::kDone:
            if (!opening->opened) {
                error = std::move(opening->error);
                return false;
            }
            model = std::move(opening->model);
            return true;
        case LookUpOutcome::kTimedOut:
            error = "the file's look-up took longer than " + std::to_string(boundMs) +
                    " ms (its file system does not answer); check the mount it lies on";
            return false;
        case LookUpOutcome::kTooManyHung:
            error = "the file was not opened: the server still waits for " + std::to_string(HungLookUps()) +
                    " look-ups of files on file systems that do not answer; check the mounts the models' files lie on";
            return false;
        case LookUpOutcome::kNoThread:
            break;
    }
    error = "the file was not opened: the server could not start a thread to open it (" + failure +
            "); load the model again";
    return false;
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
