// The CPU time, voluntary switches and minor page faults of each thread of a
// process, read from /proc: a benchmark's optional breakdown of where a
// phase's CPU went (which thread, how many wake-ups, how many pages written
// again after the kernel wrote them back), and the CPU of a process it
// started.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qv::bench {

// One look at every thread of a process. Threads are keyed by
// "name/tid", so two threads of one name stay apart.
class ThreadCpuSnapshot {
public:
    struct Thread {
        int64_t cpuNs = 0;            // time on a CPU since the thread started
        int64_t voluntarySwitches = 0;  // times it slept (waited for a lock, a wake-up, a time-out)
        int64_t minorFaults = 0;        // page faults served without I/O (a written-back page written again)
    };

    // Any thread of this process, or of the process pid; a thread that ends
    // while it is read is left out.
    static ThreadCpuSnapshot Take(int pid = 0) {
        ThreadCpuSnapshot snapshot;
        const std::string root = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
        DIR* tasks = opendir(root.c_str());
        if (tasks == nullptr) {
            return snapshot;
        }
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const std::string base = root + "/" + entry->d_name;
            std::string name;
            std::ifstream comm(base + "/comm");
            std::getline(comm, name);
            Thread thread;
            std::ifstream schedstat(base + "/schedstat");
            if (!(schedstat >> thread.cpuNs)) {
                continue;
            }
            // Field 10 of stat; the name before it, in parentheses, may hold blanks.
            std::ifstream stat(base + "/stat");
            std::string line;
            std::getline(stat, line);
            const size_t nameEnd = line.rfind(')');
            if (nameEnd != std::string::npos) {
                std::istringstream fields(line.substr(nameEnd + 1));
                std::string field;
                for (int index = 3; index <= 10 && fields >> field; ++index) {
                    if (index == 10) {
                        thread.minorFaults = std::stoll(field);
                    }
                }
            }
            std::ifstream status(base + "/status");
            for (std::string line; std::getline(status, line);) {
                static const std::string kKey = "voluntary_ctxt_switches:";
                if (line.compare(0, kKey.size(), kKey) == 0) {
                    thread.voluntarySwitches = std::stoll(line.substr(kKey.size()));
                }
            }
            snapshot.m_threads[name + "/" + entry->d_name] = thread;
        }
        closedir(tasks);
        return snapshot;
    }

    // Prints, under title, each thread's CPU (ms), voluntary switches and
    // minor faults per frame between before and this snapshot, to standard error; threads
    // below 1 µs per frame are left out. frames > 0.
    void PrintSince(const ThreadCpuSnapshot& before, const char* title, int frames) const {
        std::fprintf(stderr, "%s, per frame:\n", title);
        double totalMs = 0.0;
        for (const auto& [key, now] : m_threads) {
            const auto earlier = before.m_threads.find(key);
            const Thread start = earlier == before.m_threads.end() ? Thread{} : earlier->second;
            const double cpuMs = static_cast<double>(now.cpuNs - start.cpuNs) / 1e6 / frames;
            if (cpuMs < 0.001) {
                continue;
            }
            totalMs += cpuMs;
            std::fprintf(stderr, "  %-24s %7.3f ms %6.2f switches %7.1f faults\n", key.c_str(), cpuMs,
                         static_cast<double>(now.voluntarySwitches - start.voluntarySwitches) / frames,
                         static_cast<double>(now.minorFaults - start.minorFaults) / frames);
        }
        std::fprintf(stderr, "  %-24s %7.3f ms\n", "all", totalMs);
    }

    // The CPU of every thread in the snapshot.
    int64_t TotalCpuNs() const {
        int64_t total = 0;
        for (const auto& [key, thread] : m_threads) {
            total += thread.cpuNs;
        }
        return total;
    }

private:
    std::map<std::string, Thread> m_threads;
};

}  // namespace qv::bench
