// Rotation of the log file: by size before a write-out, by day when the file
// is opened. Members of FileLogHandler; all run with its mutex held.
#include <logging/fileloghandler.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include <logging/logger.h>
#include <logging/osservices.h>

#include "filelogbusy.h"

namespace qv {

namespace {

// Rotation copies the live log into a dated backup and then cuts the live file to zero in place,
// so streams already open on it stay valid. A size check before a write-out rotates the open
// stream; a date check at opening first opens the old file itself, then takes the same copying
// path. Both run under the lock file, which TryEnsureLogRotateLockFile must have opened: while
// m_lockFile is null, neither check does anything.
constexpr auto kRotateGiveUp = std::chrono::seconds(60);
constexpr size_t kBackupStreamBuffer = 1048576;
constexpr size_t kCopyBlock = 16384;

}  // namespace

// Takes the bytes about to be written into account: with m_maxSize 1000 and a file of 900 bytes,
// 99 pending bytes still fit and 100 rotate first. An empty file is left alone even when the
// pending bytes alone exceed the limit, since there is nothing to back up.
void FileLogHandler::CheckLogFileSize(uint64_t pendingLength) {
    if (m_stream == nullptr || m_lockFile == nullptr) {
        return;
    }
    uint64_t size = GetCurrentFileSize();
    if (size == 0 || size + pendingLength < m_maxSize) {
        return;
    }
    LOG_FORCED(kLogVerbose, "Log file is %llu bytes, rotating...", static_cast<unsigned long long>(size));
    RunUnderLogRotateLockFile([this] { RotateOpenLog(); });
    LOG_FORCED(kLogVerbose, "... done!");
}

bool FileLogHandler::TryEnsureLogRotateLockFile() {
    if (m_lockFile != nullptr) {
        return true;
    }
    // Directory "/var/log/" and stem "app" give "/var/log/.app.lock", so all processes logging
    // under that name meet at one lock.
    std::string lockPath = m_directory + "." + m_stem + ".lock";
    // Only the lock matters; opened without truncation so that whatever sits
    // at that name keeps its content.
    m_lockFile = OpenSharedFile(lockPath, "a+e");
    if (m_lockFile == nullptr) {
        std::string error = GetSystemErrorText(errno);
        LOG_FORCED(kLogError, "failed to create lockfile %s, cannot rotate logs (%s)", lockPath.c_str(), error.c_str());
        return false;
    }
    return true;
}

void FileLogHandler::CheckLogFileDate() {
    if (m_lockFile == nullptr) {
        return;
    }
    for (const auto& entry : GetOldLogs()) {
        // Old backups are in the list as well; only the live log's own path calls for a rotation.
        // The match is textual, against m_directory plus the file name.
        if (entry.path == m_path) {
            LOG_FORCED(kLogVerbose, "Moving old log file out of the way...");
            RunUnderLogRotateLockFile([this] { RotateExistingLog(); });
            LOG_FORCED(kLogVerbose, "... done!");
            return;
        }
    }
}

std::vector<FileLogHandler::LogEntry> FileLogHandler::GetOldLogs() {
    std::vector<LogEntry> logs = GetLogsAtLocation();
    int64_t midnight = 0;
    if (!GetMidnightTime(midnight)) {
        return logs;
    }
    // Keeps what was last written before today; a file modified exactly at midnight counts as
    // today's.
    std::erase_if(logs, [midnight](const LogEntry& entry) { return entry.modifiedSeconds >= midnight; });
    return logs;
}

std::vector<FileLogHandler::LogEntry> FileLogHandler::GetLogsAtLocation() {
    std::vector<LogEntry> logs;
    // If the lock cannot be had, the lambda does not run and the list stays empty, which callers
    // see as no logs.
    RunUnderLogRotateLockFile([&] { logs = DoGetLogsAtLocation(); });
    return logs;
}

// Breaks the current time into local fields, clears the time of day and converts back. In UTC,
// 1700000000 (22:13:20) gives 1699920000.
bool FileLogHandler::GetMidnightTime(int64_t& midnightSeconds) {
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        LOG_FORCED(kLogError, "The clock is broken.  I have no idea what today is.");
        return false;
    }
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    midnightSeconds = static_cast<int64_t>(mktime(&local));
    return true;
}

// Lists the live log and its backups, oldest first. Must run through RunUnderLogRotateLockFile, as
// GetLogsAtLocation does.
std::vector<FileLogHandler::LogEntry> FileLogHandler::DoGetLogsAtLocation() {
    std::vector<LogEntry> logs;
    // A log name without an extension is never listed: its backups could not
    // be told from other files, and the live log is then only rotated by size.
    if (m_extension.empty()) {
        return logs;
    }
    for (const auto& name : ListDirectory(m_directory)) {
        if (name.compare(0, m_stem.size(), m_stem) != 0) {
            continue;
        }
        std::string rest = name.substr(m_stem.size());
        bool isLog = rest == m_extension;
        if (!isLog) {
            // "-YYYYMMDD" or "-YYYYMMDD-0001" before the extension.
            size_t i = 0;
            // For stem "app" and extension ".log", "app-20231114-0001.log" leaves
            // "-20231114-0001.log"; the scan stops at index 14, where the rest must equal the
            // extension. "apple.log" stops at index 0 and is rejected.
            while (i < rest.size() && (rest[i] == '-' || isdigit(static_cast<unsigned char>(rest[i])))) {
                ++i;
            }
            isLog = i > 0 && i < rest.size() && rest[i] == '.' && rest.compare(i, std::string::npos, m_extension) == 0;
        }
        if (!isLog) {
            continue;
        }
        std::string fullPath = m_directory + name;
        struct stat st {};
        if (stat(fullPath.c_str(), &st) != 0) {
            LOG_WARNING("Failed to get file attributes for %s", fullPath.c_str());
            continue;
        }
        logs.push_back({static_cast<int64_t>(st.st_mtime), fullPath});
    }
    std::stable_sort(logs.begin(), logs.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.modifiedSeconds < b.modifiedSeconds; });
    return logs;
}

// Returns false only when the operation was not run. Each try waits up to m_rotateWait, and the 60
// second limit is checked after a failed try, so the total wait can exceed it by one try.
bool FileLogHandler::RunUnderLogRotateLockFile(const std::function<void()>& operation) {
    FileLogBusyScope busy;
    // Without a lock file the operation runs unlocked and still counts as run.
    if (m_lockFile == nullptr) {
        operation();
        return true;
    }
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        bool timedOut = false;
        if (LockOpenFile(m_lockFile, m_rotateWait, &timedOut)) {
            break;
        }
        // A lock that fails outright will not come free by retrying.
        if (!timedOut || std::chrono::steady_clock::now() - start >= kRotateGiveUp) {
            LOG_FORCED(kLogError, "Timed out waiting for logfile directory lock... forging ahead...");
            return false;
        }
        LOG_FORCED(kLogVerbose, "Waiting for logfile directory lock...");
    }
    // Releases the lock on scope exit, also when the operation throws.
    struct Release {
        FILE* file;
        ~Release() { UnlockOpenFile(file); }
    } release{m_lockFile};
    operation();
    return true;
}

// Needs m_stream open for reading and writing, and the lock file held, so that the backup name
// found stays free among the processes that use that lock.
void FileLogHandler::RotateOpenLog() {
    if (m_lockFile == nullptr) {
        return;
    }
    std::string backupPath;
    if (!MakeUniqueDatedLogFile(backupPath)) {
        return;
    }
    LOG_FORCED(kLogVerbose, "Rotating log into %s...", backupPath.c_str());
    struct stat st {};
    // Taken before the copy, since reading may change the access time. A modification time of zero
    // counts as unknown.
    bool haveTimes = fstat(fileno(m_stream), &st) == 0 && (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0);

    // Declared before the stream opens because stdio uses this memory until fclose.
    std::vector<char> streamBuffer(kBackupStreamBuffer);
    FILE* backup = fopen(backupPath.c_str(), "ae");
    if (backup == nullptr) {
        std::string error = GetSystemErrorText(errno);
        LOG_FORCED(kLogError, "Failed to open backup log file %s: %s", backupPath.c_str(), error.c_str());
        return;
    }
    setvbuf(backup, streamBuffer.data(), _IOFBF, streamBuffer.size());
    rewind(m_stream);
    int error = 0;
    // Zero means success in error, so a failure that left errno at zero is recorded as EIO.
    auto lastError = [] { return errno != 0 ? errno : EIO; };
    std::vector<char> block(kCopyBlock);
    for (;;) {
        size_t n = fread(block.data(), 1, block.size(), m_stream);
        if (n == 0) {
            // A read of zero bytes is either the end of the file or a failure; only ferror tells
            // them apart.
            if (ferror(m_stream) != 0) {
                error = lastError();
            }
            break;
        }
        if (fwrite(block.data(), 1, n, backup) != n) {
            error = lastError();
            break;
        }
    }
    // The buffered stream reports a full disk only when it writes: the backup
    // is complete once it is flushed and closed without error.
    if (fflush(backup) != 0 && error == 0) {
        error = lastError();
    }
    if (fclose(backup) != 0 && error == 0) {
        error = lastError();
    }
    bool complete = error == 0;
    if (!complete) {
        std::string text = GetSystemErrorText(error);
        LOG_FORCED(kLogError, "Log file backup to %s failed: %s", backupPath.c_str(), text.c_str());
    }
    // The copy left the end-of-file flag set on the live stream, which goes on being used.
    clearerr(m_stream);
    if (haveTimes) {
        // Set only after fclose, as a later write would change the modification time again.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (utimensat(AT_FDCWD, backupPath.c_str(), times, 0) != 0) {
            std::string text = GetSystemErrorText(errno);
            LOG_FORCED(kLogWarning, "Failed to restore timestamps on %s: %s", backupPath.c_str(), text.c_str());
        }
    }
    // Never cut the log unless all of it reached the backup; the next size
    // check tries again under a new name.
    if (complete) {
        TruncateFile(m_stream, 0);
    }
}

// Expects m_stream to be null: it borrows the member for RotateOpenLog and leaves it null again.
void FileLogHandler::RotateExistingLog() {
    if (m_lockFile == nullptr) {
        return;
    }
    // This mode reads for the copy and writes for the truncation, and does not create a missing
    // file.
    m_stream = OpenSharedFile(m_path, "r+e");
    if (m_stream == nullptr) {
        std::string error = GetSystemErrorText(errno);
        LOG_FORCED(kLogError, "Failed to open log file %s (%s)", m_path.c_str(), error.c_str());
        return;
    }
    // The log's own lock is taken inside the lock file's; keep that order, as the reverse could
    // deadlock with another process.
    if (LockOpenFile(m_stream, m_lockTimeout)) {
        RotateOpenLog();
        UnlockOpenFile(m_stream);
    } else {
        std::string error = GetSystemErrorText(errno);
        LOG_FORCED(kLogError, "Failed to open log file %s (%s)", m_path.c_str(), error.c_str());
    }
    DoFlush();
    fclose(m_stream);
    m_stream = nullptr;
}

bool FileLogHandler::MakeUniqueDatedLogFile(std::string& backupPath) {
    struct stat st {};
    bool haveStatus = m_stream != nullptr ? fstat(fileno(m_stream), &st) == 0 : stat(m_path.c_str(), &st) == 0;
    // The date is that of the last write, not of the rotation: a log last written on 14 November
    // and rotated the next day becomes "-20231114".
    time_t when = haveStatus ? st.st_mtime : time(nullptr);
    struct tm local {};
    localtime_r(&when, &local);
    char date[32];
    strftime(date, sizeof(date), "-%Y%m%d", &local);
    std::string base = m_directory + m_stem + date;
    std::string candidate = base + m_extension;
    // With m_maxBackups 3 the names tried are the plain date, "-0001" and "-0002"; if all exist,
    // nothing is rotated.
    for (int count = 0; count < m_maxBackups;) {
        if (!FileExists(candidate)) {
            backupPath = candidate;
            return true;
        }
        ++count;
        char suffix[16];
        snprintf(suffix, sizeof(suffix), "-%04d", count);
        candidate = base + suffix + m_extension;
    }
    LOG_FORCED(kLogWarning, "All %d existing files at %s%s exist, cannot rotate", m_maxBackups, base.c_str(),
               m_extension.c_str());
    return false;
}

}  // namespace qv
