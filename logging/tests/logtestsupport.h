// Helpers shared by the logging tests: a recording sink, temporary
// directories, file reading and captured standard streams.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <logging/loghandler.h>
#include <logging/logrecord.h>

namespace qv::test {

// Keeps every record it is handed; its target is none of the real ones.
class RecordingHandler : public LogHandler {
public:
    explicit RecordingHandler(int target = 5) : LogHandler(nullptr, target) {}
    void Log(const LogRecord& record) override {
        std::lock_guard lock(mutex);
        texts.push_back(record.text);
        records.push_back(record);
    }
    bool Saw(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& t : texts) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> texts;
    std::vector<LogRecord> records;
    std::mutex mutex;
};

// A fresh directory under /tmp, removed with its content.
class TempDirectory {
public:
    TempDirectory() {
        char name[] = "/tmp/qvlogtestXXXXXX";
        m_path = std::string(mkdtemp(name)) + "/";
    }
    ~TempDirectory() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + name; }

private:
    std::string m_path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Redirects a standard stream's descriptor into a temporary file.
class CapturedFd {
public:
    explicit CapturedFd(int fd) : m_fd(fd) {
        fflush(nullptr);
        char name[] = "/tmp/qvlogcapXXXXXX";
        int tmp = mkstemp(name);
        m_path = name;
        m_saved = dup(fd);
        dup2(tmp, fd);
        close(tmp);
    }
    ~CapturedFd() {
        if (m_saved >= 0) {
            Finish();
        }
    }
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;

    std::string Finish() {
        fflush(nullptr);
        dup2(m_saved, m_fd);
        close(m_saved);
        m_saved = -1;
        std::string text = ReadFile(m_path);
        unlink(m_path.c_str());
        return text;
    }

private:
    int m_fd;
    int m_saved = -1;
    std::string m_path;
};

// The date part of backup names for a time, in local time.
inline std::string DateSuffix(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof(text), "-%Y%m%d", &local);
    return text;
}

}  // namespace qv::test
