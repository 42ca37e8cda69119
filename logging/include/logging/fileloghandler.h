// The log file sink: appends every record to a file shared with other
// processes, buffers per process, collapses repeated records and rotates the
// file by size and by day.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <logging/loghandler.h>
#include <logging/logrecord.h>

namespace qv {

// Several threads may call Log() at once; every other member may be called
// from any thread too. The sink's own messages (opening, rotation, failures)
// go to the other sinks only, never into the file.
//
// Between processes every write-out holds an exclusive flock() on the log
// file, and every rotation and listing of old logs holds one on the lock file
// "." + stem + ".lock" beside it. Rotation copies the file to a dated backup
// and truncates it, so other processes' open descriptors stay valid.
class FileLogHandler : public BaseStdioLogHandler {
public:
    static constexpr uint64_t kDefaultMaxSize = 134217728;  // 128 MiB

    // Points at the default log file; opens nothing until the first record.
    explicit FileLogHandler(Logger* logger);
    ~FileLogHandler() override;

    void Log(const LogRecord& record) override;

    // Closes the files; the next record opens the new ones. Text still
    // buffered goes to the new file.
    void SetFilePath(const std::string& path);
    std::string GetFilePath() const;
    // The user's configuration folder + "logfile.txt". The folder is made
    // when the file is first opened, not when the path is named: a process
    // that logs nothing to the file (a help text) leaves no folder behind.
    static std::string GetDefaultLogFilePath();

    void SetBuffering(bool buffering);
    bool IsBuffering() const;
    // Rotates at once when the open file already reaches the new size.
    void SetMaxSize(uint64_t maxSize);
    uint64_t GetMaxSize() const;

    void Flush();
    // Writes out what is buffered and closes the log file.
    void Close();

protected:
    // Tuning with the defaults below; protected so that tests can shorten them.
    int64_t m_lockTimeout = 1;          // seconds to wait for the log file's lock
    int64_t m_bufferSize = 65536;       // bytes at which the buffer is written out
    int64_t m_bufferInterval = 100;     // ms after the last write-out
    int64_t m_rotateWait = 10;          // seconds per attempt on the rotation lock
    int m_maxBackups = 100;             // backup names tried for one date

private:
    struct LogEntry {
        int64_t modifiedSeconds;
        std::string path;
    };

    // All below run with m_mutex held.
    bool EnsureFileLocked();
    bool TryEnsureFile();
    bool FlushStream(const std::string& text);
    void DoFlush();
    bool WriteOutBuffer();
    void DoWriteRecord(std::string& line, const LogRecord& record) const;
    void FormatLinePrefix(std::string& line, const LogRecord& record) const;
    uint64_t GetCurrentFileSize();
    void CloseFiles();

    // Rotation.
    void CheckLogFileSize(uint64_t pendingLength);
    bool TryEnsureLogRotateLockFile();
    void CheckLogFileDate();
    bool RunUnderLogRotateLockFile(const std::function<void()>& operation);
    void RotateOpenLog();
    void RotateExistingLog();
    bool MakeUniqueDatedLogFile(std::string& backupPath);
    std::vector<LogEntry> GetOldLogs();
    std::vector<LogEntry> GetLogsAtLocation();
    std::vector<LogEntry> DoGetLogsAtLocation();
    static bool GetMidnightTime(int64_t& midnightSeconds);

    mutable std::mutex m_mutex;
    std::string m_directory;  // ends in a separator
    std::string m_stem;       // the file name up to its last '.'
    std::string m_extension;  // from the last '.' on; empty without one
    std::string m_path;
    std::string m_buffer;     // finished lines not yet written out
    LogRecord m_lastRecord;   // compared by site address, line, level and text
    uint64_t m_repeatCount = 0;
    std::string m_pendingRepeatLine;
    bool m_buffering = true;
    int64_t m_lastFlushTime;  // LogRecord time units
    FILE* m_lockFile = nullptr;
    uint64_t m_maxSize = kDefaultMaxSize;
    const std::string m_executableName;
};

}  // namespace qv
