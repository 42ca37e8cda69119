// UnzipSettings: the program that unpacks a server's room archives, how
// long one unpacking may take and how long a load waits for another
// process's unpacking.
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
    // How long a load waits for another server process's turn on an
    // extraction folder before it unpacks beside it: a few unpackings of a
    // room of some megabytes, the time the other process most likely needs
    // to finish; a process stopped or stuck in its turn costs each load this
    // once. Stretched in sanitizer builds and by the machine's load.
    static constexpr int64_t kDefaultTurnWaitMs = 5000;

    UnzipSettings() = default;
    UnzipSettings(const UnzipSettings&) = delete;
    UnzipSettings& operator=(const UnzipSettings&) = delete;

    // A name looked up on PATH, or a path; empty restores the default.
    void SetProgram(const std::string& program);
    // 0 or less restores the default.
    void SetTimeoutMs(int64_t timeoutMs);
    // 0 or less restores the default.
    void SetTurnWaitMs(int64_t turnWaitMs);
    std::string GetProgram() const;
    int64_t GetTimeoutMs() const;
    int64_t GetTurnWaitMs() const;

private:
    mutable std::mutex m_mutex;
    std::string m_program = kDefaultProgram;     // guarded by m_mutex
    int64_t m_timeoutMs = kDefaultTimeoutMs;     // guarded by m_mutex
    int64_t m_turnWaitMs = kDefaultTurnWaitMs;   // guarded by m_mutex
};

}  // namespace qv
