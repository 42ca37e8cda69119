// ExtractionLock: the lock file beside an extraction folder and its
// open-file-description locks.
#include <dorvaleloaders/extractionlock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <logging/osservices.h>
#include <systemcalls/interruptedcall.h>

namespace qv {
namespace {

constexpr off_t kTurnByte = 0;
constexpr off_t kUseByte = 1;

struct flock LockOf(short type, off_t start) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 1;
    // Zero, as open-file-description locks require.
    lock.l_pid = 0;
    return lock;
}

}  // namespace

std::string ExtractionLock::PathOf(const std::string& folder) {
    return EnsureTrailingSeparator(GetDirectoryName(folder)) + "." + GetFileName(folder) + ".lock";
}

bool ExtractionLock::Open(const std::string& folder, std::string& outError) {
    const std::string path = PathOf(folder);
    MakeDirectory(GetDirectoryName(folder));
    OwnedDescriptor fd(RetryInterrupted("open", [&] {
                           return open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
                       }).Get());
    if (!fd) {
        outError = "its lock file " + path + " cannot be opened - " + GetSystemErrorText(errno);
        return false;
    }
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        outError = "its lock file " + path + " is not a regular file";
        return false;
    }
    m_path = path;
    m_fd = std::move(fd);
    return true;
}

ExtractionLock::TurnResult ExtractionLock::TryTakeTurn(std::string& outError) {
    struct flock lock = LockOf(F_WRLCK, kTurnByte);
    if (RetryInterrupted("fcntl", [&] { return fcntl(m_fd.Get(), F_OFD_SETLK, &lock); }).Get() == 0) {
        return TurnResult::kTaken;
    }
    if (errno == EAGAIN || errno == EACCES) {
        return TurnResult::kBusy;
    }
    outError = "its lock file " + m_path + " cannot be locked - " + GetSystemErrorText(errno);
    return TurnResult::kFailed;
}

void ExtractionLock::EndTurn() {
    struct flock lock = LockOf(F_UNLCK, kTurnByte);
    fcntl(m_fd.Get(), F_OFD_SETLK, &lock);
}

bool ExtractionLock::HoldUse(std::string& outError) {
    struct flock lock = LockOf(F_RDLCK, kUseByte);
    if (RetryInterrupted("fcntl", [&] { return fcntl(m_fd.Get(), F_OFD_SETLK, &lock); }).Get() == 0) {
        return true;
    }
    outError = "its lock file " + m_path + " cannot be locked - " + GetSystemErrorText(errno);
    return false;
}

void ExtractionLock::EndUse() {
    struct flock lock = LockOf(F_UNLCK, kUseByte);
    fcntl(m_fd.Get(), F_OFD_SETLK, &lock);
}

bool ExtractionLock::IsUsedElsewhere() const {
    // Asked as a lock that would exclude every use: the kernel answers with
    // a lock of another open file description in the way, never with one
    // of this one.
    struct flock lock = LockOf(F_WRLCK, kUseByte);
    if (RetryInterrupted("fcntl", [&] { return fcntl(m_fd.Get(), F_OFD_GETLK, &lock); }).Get() != 0) {
        return true;
    }
    return lock.l_type != F_UNLCK;
}

bool ExtractionLock::IsCurrent() const {
    struct stat opened {};
    struct stat named {};
    return fstat(m_fd.Get(), &opened) == 0 && lstat(m_path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void ExtractionLock::Remove() {
    unlink(m_path.c_str());
}

}  // namespace qv
