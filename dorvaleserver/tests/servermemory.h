// Reading what a server process holds (its resident size and the peak of it,
// from /proc) and making the large documents that the memory tests load.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace qv::test {

constexpr int64_t kMiB = int64_t{1} << 20;

// A sanitizer keeps freed memory in quarantine and holds memory of its own:
// what the server holds is not what it would.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// A field of /proc/<pid>/status ("VmRSS", "VmHWM") in bytes; -1 when it
// cannot be read.
inline int64_t StatusBytes(uint32_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stoll(line.substr(field.size() + 1)) * 1024;
        }
    }
    return -1;
}

// Starts the peak of the process's resident size afresh from its present
// size; false when the kernel does not let this process do so.
inline bool ResetPeak(uint32_t pid) {
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5";
    refs.flush();
    return refs.good();
}

// A text of n zeros as one JSON array, under a member no loader reads.
inline std::string Padding(int64_t n) {
    std::string text = "\"Padding\": [";
    text.reserve(text.size() + static_cast<size_t>(n) * 2 + 2);
    for (int64_t i = 0; i < n; ++i) {
        text += i > 0 ? ",0" : "0";
    }
    return text + "]";
}

inline bool WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return out.good();
}

}  // namespace qv::test
