// The log file sink: opening, buffering, collapsing repeats, writing out.
#include <logging/fileloghandler.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <logging/logformat.h>
#include <logging/logger.h>
#include <logging/osservices.h>
#include <logging/threadname.h>

#include "filelogbusy.h"

namespace qv {

namespace {

thread_local bool t_fileSinkBusy = false;

// Two records are the same when they come from the same log site (texts
// compared by address) with the same line, level and text.
bool SameRecord(const LogRecord& a, const LogRecord& b) {
    return a.channel == b.channel && a.file == b.file && a.function == b.function && a.line == b.line &&
           a.level == b.level && a.text == b.text;
}

LogRecord EmptyRecord() {
    LogRecord record;
    record.file = nullptr;
    record.function = nullptr;
    record.level = 0;
    return record;
}

}  // namespace

FileLogBusyScope::FileLogBusyScope() : m_previous(t_fileSinkBusy) { t_fileSinkBusy = true; }

FileLogBusyScope::~FileLogBusyScope() { t_fileSinkBusy = m_previous; }

bool FileLogBusyScope::IsBusy() { return t_fileSinkBusy; }

FileLogHandler::FileLogHandler(Logger* logger)
    : BaseStdioLogHandler(logger, kLogTargetFile),
      m_lastRecord(EmptyRecord()),
      m_lastFlushTime(GetLogTimeNow()),
      m_executableName(GetExecutableName()) {
    SetFilePath(GetDefaultLogFilePath());
}

FileLogHandler::~FileLogHandler() {
    Close();
    std::lock_guard lock(m_mutex);
    CloseFiles();
}

std::string FileLogHandler::GetDefaultLogFilePath() { return GetUserConfigDirectoryPath() + "logfile.txt"; }

void FileLogHandler::Log(const LogRecord& record) {
    if (FileLogBusyScope::IsBusy()) {
        return;
    }
    FileLogBusyScope busy;
    if (record.IsEmpty()) {
        // Opens the file all the same: how a new sink is opened ahead of use.
        std::lock_guard lock(m_mutex);
        EnsureFileLocked();
        return;
    }
    // The whole line is built before taking the mutex; a repeat only adds its
    // count.
    std::string line;
    line.reserve(128 + record.text.size());
    FormatLinePrefix(line, record);
    DoWriteRecord(line, record);

    std::lock_guard lock(m_mutex);
    if (!EnsureFileLocked()) {
        return;  // the record is lost; the next one tries again
    }
    if (m_buffering && SameRecord(record, m_lastRecord)) {
        ++m_repeatCount;
        line += " (repeated ";
        line += std::to_string(m_repeatCount);
        line += m_repeatCount == 1 ? " time)\n" : " times)\n";
        m_pendingRepeatLine = std::move(line);
        return;
    }
    if (m_repeatCount != 0) {
        DoFlush();  // the record ending a run is written but not remembered
    } else {
        m_lastRecord = record;
    }
    line += '\n';
    m_buffer += line;
    // Unbuffered lines go out at once, under the mutex like every write, so
    // that no other thread closes or re-points the file meanwhile.
    if (!m_buffering || static_cast<int64_t>(m_buffer.size()) >= m_bufferSize ||
        record.time >= m_lastFlushTime + m_bufferInterval * 10000) {
        WriteOutBuffer();
    }
}

void FileLogHandler::SetFilePath(const std::string& path) {
    std::lock_guard lock(m_mutex);
    CloseFiles();
    m_directory = GetDirectoryName(path);
    std::string name = GetFileName(path);
    size_t dot = name.rfind('.');
    m_stem = dot == std::string::npos ? name : name.substr(0, dot);
    m_extension = dot == std::string::npos ? std::string() : name.substr(dot);
    if (m_directory == "./" || m_directory == ".\\") {
        m_path = m_stem + m_extension;
    } else {
        m_path = m_directory + m_stem + m_extension;
    }
}

std::string FileLogHandler::GetFilePath() const {
    std::lock_guard lock(m_mutex);
    return m_path;
}

void FileLogHandler::SetBuffering(bool buffering) {
    FileLogBusyScope busy;
    std::lock_guard lock(m_mutex);
    if (buffering == m_buffering) {
        return;
    }
    WriteOutBuffer();
    m_buffering = buffering;
}

bool FileLogHandler::IsBuffering() const {
    std::lock_guard lock(m_mutex);
    return m_buffering;
}

void FileLogHandler::SetMaxSize(uint64_t maxSize) {
    FileLogBusyScope busy;
    std::lock_guard lock(m_mutex);
    m_maxSize = maxSize;
    if (m_stream != nullptr && LockOpenFile(m_stream, m_rotateWait)) {
        CheckLogFileSize(0);
        UnlockOpenFile(m_stream);
    }
}

uint64_t FileLogHandler::GetMaxSize() const {
    std::lock_guard lock(m_mutex);
    return m_maxSize;
}

void FileLogHandler::Flush() {
    FileLogBusyScope busy;
    std::lock_guard lock(m_mutex);
    DoFlush();
}

void FileLogHandler::Close() {
    FileLogBusyScope busy;
    std::lock_guard lock(m_mutex);
    // Lines buffered before a change of path have no open file yet: open the
    // new one rather than drop them.
    if (m_stream == nullptr && (!m_buffer.empty() || m_repeatCount != 0)) {
        EnsureFileLocked();
    }
    DoFlush();
    if (m_stream != nullptr) {
        fclose(m_stream);
        m_stream = nullptr;
    }
}

void FileLogHandler::CloseFiles() {
    if (m_stream != nullptr) {
        fclose(m_stream);
        m_stream = nullptr;
    }
    if (m_lockFile != nullptr) {
        fclose(m_lockFile);
        m_lockFile = nullptr;
    }
}

bool FileLogHandler::EnsureFileLocked() {
    FileLogBusyScope busy;
    if (m_stream != nullptr) {
        return true;
    }
    if (m_directory == GetUserConfigDirectoryPath()) {
        // The default folder is made now, on the first open; where it cannot
        // be, the folder above it takes the file.
        m_directory = GetUserConfigDirectory();
    }
    m_path = m_directory + m_stem + m_extension;
    if (TryEnsureFile()) {
        return true;
    }
    std::string error = GetSystemErrorText(errno);
    LOG_FORCED(kLogError, "*** failed to open log stream: %s (%s)", m_path.c_str(), error.c_str());
    if (m_directory == GetUserConfigDirectory() && m_stem == "logfile") {
        return false;
    }
    // The lock file is named after the stem: the fallback takes its own.
    CloseFiles();
    m_stem = "logfile";
    m_path = m_directory + m_stem + m_extension;
    if (TryEnsureFile()) {
        return true;
    }
    error = GetSystemErrorText(errno);
    LOG_FORCED(kLogError, "failed to open fallback %s (%s)", m_path.c_str(), error.c_str());
    m_path.clear();
    return false;
}

bool FileLogHandler::TryEnsureFile() {
    if (TryEnsureLogRotateLockFile()) {
        CheckLogFileDate();
    }
    // 'e': children started later must not inherit the log or its lock.
    m_stream = OpenSharedFile(m_path, "a+e");
    if (m_stream == nullptr) {
        return false;
    }
    if (LockOpenFile(m_stream, m_lockTimeout)) {
        uint64_t size = GetCurrentFileSize();
        std::string banner = "*** " + m_executableName + " pid " + std::to_string(GetCurrentPid()) +
                             " started logging at ";
        AppendTime(banner, GetLogTimeNow(), true);
        banner += '\n';
        fwrite(banner.data(), 1, banner.size(), m_stream);
        fflush(m_stream);
        if (size == 0) {
            LOG_FORCED(kLogInfo, "Logging to %s", m_path.c_str());
        }
        UnlockOpenFile(m_stream);
        return true;
    }
    CloseFiles();
    errno = EDEADLK;
    return false;
}

bool FileLogHandler::WriteOutBuffer() {
    if (m_buffer.empty()) {
        return true;
    }
    if (!EnsureFileLocked() || !FlushStream(m_buffer)) {
        return false;  // kept for the next write-out
    }
    m_buffer.clear();
    return true;
}

void FileLogHandler::DoFlush() {
    if (m_stream == nullptr) {
        return;
    }
    WriteOutBuffer();
    if (m_repeatCount != 0) {
        m_repeatCount = 0;
        m_lastRecord = EmptyRecord();
        FlushStream(m_pendingRepeatLine);
        m_pendingRepeatLine.clear();
    }
}

bool FileLogHandler::FlushStream(const std::string& text) {
    if (m_stream == nullptr) {
        return false;
    }
    FileLogBusyScope busy;
    bool timedOut = false;
    bool locked = LockOpenFile(m_stream, m_lockTimeout, &timedOut);
    if (locked || !timedOut) {
        CheckLogFileSize(text.size());
    } else {
        // Another process holds the file: wait for its rotation, if that is
        // what it does, then write even without the lock.
        if (m_lockFile != nullptr) {
            if (LockOpenFile(m_lockFile, 1)) {
                UnlockOpenFile(m_lockFile);
            } else {
                LOG_FORCED(kLogError, "waiting for log rotation on %s", m_path.c_str());
                if (LockOpenFile(m_lockFile, m_rotateWait)) {
                    UnlockOpenFile(m_lockFile);
                }
            }
        }
        locked = LockOpenFile(m_stream, 1, &timedOut);
        if (!locked && timedOut) {
            LOG_FORCED(kLogError, "log stream %s is stuck, writing anyway", m_path.c_str());
        }
    }
    // At the end whatever the stream did last: a rotation reads the file, and
    // a stream opened for update must not overwrite what is there.
    fseeko(m_stream, 0, SEEK_END);
    fwrite(text.data(), 1, text.size(), m_stream);
    fflush(m_stream);
    if (locked) {
        UnlockOpenFile(m_stream);
    }
    m_lastFlushTime = GetLogTimeNow();
    return true;
}

uint64_t FileLogHandler::GetCurrentFileSize() {
    if (m_stream == nullptr) {
        return 0;
    }
    if (fseeko(m_stream, 0, SEEK_END) != 0) {
        return 0;
    }
    off_t end = ftello(m_stream);
    if (end < 0) {
        return 0;
    }
    struct stat st {};
    if (fstat(fileno(m_stream), &st) != 0) {
        std::string error = GetSystemErrorText(errno);
        LOG_FORCED(kLogError, "Failed to query log file %s size: %s", m_path.c_str(), error.c_str());
        return static_cast<uint64_t>(end);
    }
    return static_cast<uint64_t>(st.st_size);
}

void FileLogHandler::FormatLinePrefix(std::string& line, const LogRecord& record) const {
    bool colored = color;
    AppendColorCode(line, colored, kLogColorDim);
    AppendTime(line, record.time, false);
    line += " <";
    line += m_executableName;
    line += '~';
    line += GetLogThreadName();
    line += "> ";
}

void FileLogHandler::DoWriteRecord(std::string& line, const LogRecord& record) const {
    bool colored = color;
    AppendColorCode(line, colored, kLogColorHeader);
    if (record.channel != nullptr) {
        line += record.channel;
    }
    line += GetLevelLetter(record.level);
    line += ' ';
    AppendFileLine(line, record);
    AppendColorCode(line, colored, GetLevelColor(record.level));
    line += record.text;
    AppendColorCode(line, colored, kLogColorReset);
}

}  // namespace qv
