// UnzipSettings: the program that unpacks a server's room archives and how
// long one unpacking may take.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace qv {

// One per loader manager (so one per server): its room and session loaders
// read it for every archive they unpack. Tests point it at stand-in programs
// and shorter limits.
//
// Threads: any; each value is read and written whole under m_mutex.
class UnzipSettings {
public:
    static constexpr const char* kDefaultProgram = "unzip";
    static constexpr int64_t kDefaultTimeoutMs = 120000;

    UnzipSettings() = default;
    UnzipSettings(const UnzipSettings&) = delete;
    UnzipSettings& operator=(const UnzipSettings&) = delete;

    // A name looked up on PATH, or a path; empty restores the default.
    void SetProgram(const std::string& program);
    // 0 or less restores the default.
    void SetTimeoutMs(int64_t timeoutMs);
    std::string GetProgram() const;
    int64_t GetTimeoutMs() const;

private:
    mutable std::mutex m_mutex;
    std::string m_program = kDefaultProgram;     // guarded by m_mutex
    int64_t m_timeoutMs = kDefaultTimeoutMs;     // guarded by m_mutex
};

}  // namespace qv
