// ExtractionLock: the lock file of an extraction folder in the server's
// folder beside it, its open-file-description locks and the record it holds.
#include <dorvaleloaders/extractionlock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <dorvaleloaders/extractionfolders.h>
#include <logging/osservices.h>
#include <systemcalls/interruptedcall.h>

namespace qv {
namespace {

// Guards an extraction folder through one lock file in a bookkeeping folder beside it. Open checks
// and opens the file; the lock methods then work on two separate bytes of it, an exclusive turn
// for one holder at a time and a shared use for many. The file's text is the record of what was
// unpacked, which Names compares with a folder as seen. The file can be unlinked while others have
// it open, so IsCurrent tells whether the descriptor still matches the path.
constexpr off_t kTurnByte = 0;
constexpr off_t kUseByte = 1;

// One byte per lock keeps turn and use from conflicting with each other. A range may lie past the
// end of the file, so an empty lock file can be locked too.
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

// The record's text: "unpacked <device> <folder inode> <stamp inode>
// <token>\n", the numbers in decimal and the token as the stamp holds it
// (an older version's record ends after the stamp's inode), well within
// this many bytes.
constexpr size_t kRecordBytes = 128;
constexpr std::string_view kRecordWord = "unpacked";

// Fills outRecord only once the whole line has passed, so a failure leaves it untouched. "unpacked
// 5 12 13\n" gives device 5, folder 12, stamp 13 and an empty token.
bool ParseRecord(std::string_view text, UnpackedFolder& outRecord) {
    if (!text.starts_with(kRecordWord) || !text.ends_with('\n')) {
        return false;
    }
    text.remove_prefix(kRecordWord.size());
    text.remove_suffix(1);
    uintmax_t numbers[3] = {};
    for (uintmax_t& number : numbers) {
        if (text.empty() || text[0] != ' ') {
            return false;
        }
        text.remove_prefix(1);
        // For an unsigned target from_chars takes no sign and no leading blank, and reports
        // overflow as an error, so a doubled space or an oversized number rejects the record.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc()) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(end - text.data()));
    }
    std::string token;
    if (!text.empty()) {
        if (text[0] != ' ' || !ExtractionFolders::IsStampToken(text.substr(1))) {
            return false;
        }
        token = text.substr(1);
    }
    // Device 0 is accepted, but an inode of 0 is not.
    if (numbers[1] == 0 || numbers[2] == 0) {
        return false;
    }
    outRecord.device = static_cast<dev_t>(numbers[0]);
    outRecord.folder = static_cast<ino_t>(numbers[1]);
    outRecord.stamp = static_cast<ino_t>(numbers[2]);
    outRecord.token = std::move(token);
    return true;
}

bool ReadRecordFrom(int fd, UnpackedFolder& outRecord) {
    // The extra byte exposes a file that is too long: 129 bytes read means refusal, where a
    // 128-byte buffer would pass off a cut text as whole.
    char text[kRecordBytes + 1];
    const ssize_t length =
        RetryInterrupted("pread", [&] { return pread(fd, text, sizeof(text), 0); }).Get();
    return length > 0 && static_cast<size_t>(length) <= kRecordBytes &&
           ParseRecord(std::string_view(text, static_cast<size_t>(length)), outRecord);
}

}  // namespace

bool UnpackedFolder::Names(const UnpackedFolder& seen) const {
    if (token.empty()) {
        return device == seen.device && folder == seen.folder && stamp == seen.stamp;
    }
    // With a token, the inodes count only while the device number is unchanged. A record of device
    // 5, folder 12, stamp 13 matches the same token on device 6 whatever the inodes, but on device
    // 5 only with 12 and 13.
    return seen.token == token && (seen.device != device || (seen.folder == folder && seen.stamp == stamp));
}

std::string ExtractionLock::BookkeepingFolderOf(const std::string& folder) {
    return EnsureTrailingSeparator(GetDirectoryName(folder)) + kBookkeepingName;
}

bool ExtractionLock::EnsureBookkeepingFolder(const std::string& folder, std::string& outError) {
    const std::string bookkeeping = BookkeepingFolderOf(folder);
    MakeDirectory(GetDirectoryName(folder));
    // An existing entry is no failure here; the check below decides whether it is usable.
    if (mkdir(bookkeeping.c_str(), 0700) != 0 && errno != EEXIST) {
        outError = "the folder " + bookkeeping + " cannot be made - " + GetSystemErrorText(errno);
        return false;
    }
    struct stat status {};
    // lstat does not follow a symbolic link, so a link to a folder is refused as well.
    if (lstat(bookkeeping.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
        outError = bookkeeping + " is not a folder of this user's; move it away";
        return false;
    }
    return true;
}

std::string ExtractionLock::PathOf(const std::string& folder) {
    return BookkeepingFolderOf(folder) + "/" + GetFileName(folder) + ".lock";
}

bool ExtractionLock::Open(const std::string& folder, std::string& outError) {
    const std::string path = PathOf(folder);
    if (!EnsureBookkeepingFolder(folder, outError)) {
        return false;
    }
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    OwnedDescriptor fd(RetryInterrupted("open", [&] {
                           return open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
                       }).Get());
    if (!fd) {
        outError = "its lock file " + path + " cannot be opened - " + GetSystemErrorText(errno);
        return false;
    }
    struct stat status {};
    // A link count other than 1 means the file has another name too, or has already been unlinked.
    if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        outError = "its lock file " + path + " is not a regular file of its own; remove it";
        return false;
    }
    // Set only after every check, so a failed Open leaves both members as they were.
    m_path = path;
    m_fd = std::move(fd);
    return true;
}

// F_OFD_SETLK does not wait: a turn held through another open file description gives kBusy at
// once, with outError left alone.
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

// A read lock, so any number of holders can share the byte, while each still shows up in the
// write-lock query of IsUsedElsewhere.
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
    // A failed query counts as used, the cautious answer for a caller about to change the folder.
    if (RetryInterrupted("fcntl", [&] { return fcntl(m_fd.Get(), F_OFD_GETLK, &lock); }).Get() != 0) {
        return true;
    }
    // The kernel sets l_type to F_UNLCK when nothing conflicts and otherwise overwrites the struct
    // with the conflicting lock.
    return lock.l_type != F_UNLCK;
}

// A lock on an unlinked file keeps out nobody who opens a new file at the same path. The answer is
// therefore useful after locking, and a path that no longer exists counts as not current.
bool ExtractionLock::IsCurrent() const {
    struct stat opened {};
    struct stat named {};
    return fstat(m_fd.Get(), &opened) == 0 && lstat(m_path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Only the name goes: the descriptor and its locks stay with the unlinked file, and the next Open
// creates a new one.
void ExtractionLock::Remove() {
    unlink(m_path.c_str());
}

bool ExtractionLock::ReadRecord(UnpackedFolder& outRecord) const {
    return m_fd.IsValid() && ReadRecordFrom(m_fd.Get(), outRecord);
}

bool ExtractionLock::WriteRecord(const UnpackedFolder& record, std::string& outError) {
    const std::string text = std::string(kRecordWord) + " " + std::to_string(static_cast<uintmax_t>(record.device)) +
                             " " + std::to_string(static_cast<uintmax_t>(record.folder)) + " " +
                             std::to_string(static_cast<uintmax_t>(record.stamp)) +
                             (record.token.empty() ? "" : " " + record.token) + "\n";
    // Cut first: a line cut short by a failed write is no record (ParseRecord
    // wants the whole line), so the folder then counts as none of the
    // server's.
    const bool written =
        ftruncate(m_fd.Get(), 0) == 0 &&
        RetryInterrupted("pwrite", [&] { return pwrite(m_fd.Get(), text.data(), text.size(), 0); }).Get() ==
            static_cast<ssize_t>(text.size());
    if (!written) {
        outError = "its lock file " + m_path + " cannot be written - " + GetSystemErrorText(errno);
    }
    return written;
}

// Takes no lock and creates nothing, so a record caught between the cut and the write of
// WriteRecord reads as none. Closing this descriptor leaves locks held through other open file
// descriptions in place.
bool ExtractionLock::PeekRecord(const std::string& folder, UnpackedFolder& outRecord) {
    const std::string path = PathOf(folder);
    const OwnedDescriptor fd(
        RetryInterrupted("open", [&] { return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); })
            .Get());
    struct stat status {};
    return fd && fstat(fd.Get(), &status) == 0 && S_ISREG(status.st_mode) && ReadRecordFrom(fd.Get(), outRecord);
}

}  // namespace qv
