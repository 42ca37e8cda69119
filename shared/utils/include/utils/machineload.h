// How busy the machine is, as a factor on time bounds: on a machine with
// more runnable threads than processors every process gets a share of one,
// and work that takes a second on an idle machine takes that many seconds.
// The few bounds the product puts on time (how long a stopping application
// may take, the grace before the work-memory account refuses a wait for
// ever) and the waits of the tests stretch by it, as they stretch in
// sanitizer builds (sanitizerslowdown.h).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The most the machine's load stretches a bound: past this many times it,
// the work is stuck rather than slow.
inline constexpr double kMaxLoadFactor = 6.0;

// The factor of a load average over a number of processors: 1 up to one
// runnable thread per processor, the threads per processor above it, at
// most kMaxLoadFactor; 1 for readings that make no sense.
inline double LoadFactorOf(double loadAverage, long processors) {
    if (!(loadAverage > 0.0) || !std::isfinite(loadAverage) || processors < 1) {
        return 1.0;
    }
    return std::clamp(loadAverage / static_cast<double>(processors), 1.0, kMaxLoadFactor);
}

// The processors this process may run on: its affinity (a taskset's, a
// container's), which may be fewer than the machine has online; those
// online where the affinity cannot be read.
inline long ProcessorsForThisProcess() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return CPU_COUNT(&allowed);
    }
    return sysconf(_SC_NPROCESSORS_ONLN);
}

// The processors of a list as the kernel writes them ("0-3,8,10-11"), by
// number; empty for a text that is no such list. Lists past 4096
// processors count as none.
inline std::vector<bool> ProcessorsOfList(std::string_view text) {
    constexpr unsigned long kMostProcessors = 4096;
    std::vector<bool> set;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return set;
    }
    const auto number = [&text](unsigned long& out) {
        const char* end = text.data() + text.size();
        const auto [next, error] = std::from_chars(text.data(), end, out);
        if (error != std::errc() || out >= kMostProcessors) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(next - text.data()));
        return true;
    };
    for (;;) {
        unsigned long first = 0;
        unsigned long last = 0;
        if (!number(first)) {
            return {};
        }
        last = first;
        if (!text.empty() && text.front() == '-') {
            text.remove_prefix(1);
            if (!number(last) || last < first) {
                return {};
            }
        }
        if (set.size() <= last) {
            set.resize(last + 1, false);
        }
        for (unsigned long cpu = first; cpu <= last; ++cpu) {
            set[cpu] = true;
        }
        if (text.empty()) {
            return set;
        }
        if (text.front() != ',') {
            return {};
        }
        text.remove_prefix(1);
    }
}

// What the load factor is made of, as /proc and /sys tell it.
struct LoadReading {
    // The load average of the last minute; below 0 when unknown. In a
    // container it is most often its host's.
    double loadAverage = -1.0;
    // The processors online (the host's, where the load average is).
    long onlineProcessors = 0;
    // The processors this process may run on, and the threads runnable on
    // them at the reading (running or waiting for one of them, whoever's
    // they are); below 0 when unknown.
    long allowedProcessors = 0;
    long runnableOnAllowed = -1;
};

// The factor of a reading: the runnable threads a processor of this
// process carries, at least 1 and at most kMaxLoadFactor. Two measures, the
// larger counts:
// - the machine's: the load average over the processors online, the
//   threads each of the machine's processors carries on average over the
//   last minute. A process that may use a few of them (taskset, a
//   container's cpuset) is not given the whole machine's load: that made a
//   server under a taskset on a busy host stretch every bound six-fold
//   while its own processors were idle;
// - its own processors': the threads runnable on them now, over their
//   number. This sees a load that crowds onto them while the rest of the
//   machine idles (test programs beside busy loops pinned to the same
//   processors, ctest -j under a taskset), which the machine's average
//   spreads thin. It is a reading of one moment, and the load average the
//   smoothed one: the one never lowers the other. A machine busy on every
//   processor slows a process on any of them through what they share
//   (memory, caches, the other thread of a core), and a load that comes
//   and goes may be missed by one moment's reading: the machine's measure
//   is the floor.
inline double LoadFactorOf(const LoadReading& reading) {
    const double machine = LoadFactorOf(reading.loadAverage, reading.onlineProcessors);
    const double own = reading.runnableOnAllowed < 0
                           ? 1.0
                           : LoadFactorOf(static_cast<double>(reading.runnableOnAllowed), reading.allowedProcessors);
    return std::max(machine, own);
}

namespace machineload_detail {

inline bool ReadFirstLine(const std::string& path, std::string& line) {
    std::ifstream file(path);
    return static_cast<bool>(std::getline(file, line));
}

inline bool AllDigits(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// Each numbered entry of the folder at path below at (a folder's
// descriptor, or AT_FDCWD), opened as a folder: visit gets its descriptor,
// closed after.
template <typename Visit>
void ForEachNumberedFolder(int at, const char* path, const Visit& visit) {
    const int folder = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return;
    }
    DIR* dir = fdopendir(folder);
    if (dir == nullptr) {
        close(folder);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        if (AllDigits(entry->d_name)) {
            const int inner = openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (inner >= 0) {
                visit(inner);
                close(inner);
            }
        }
    }
    closedir(dir);
}

// The processor a thread's stat line names, when the thread is runnable
// ("R"); -1 otherwise. The command name may hold blanks and parentheses:
// the fields are counted from its last ')'. The processor is the stat's
// field 39, the 37th from the state.
inline long RunnableProcessor(std::string_view stat) {
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 2] != 'R') {
        return -1;
    }
    stat.remove_prefix(close + 2);
    for (int i = 0; i < 36; ++i) {
        const size_t blank = stat.find(' ');
        if (blank == std::string_view::npos) {
            return -1;
        }
        stat.remove_prefix(blank + 1);
    }
    long processor = -1;
    const auto [next, error] = std::from_chars(stat.data(), stat.data() + stat.size(), processor);
    return error == std::errc() && (next == stat.data() + stat.size() || *next == ' ') ? processor : -1;
}

// The threads of the machine runnable on a processor of allowed, from the
// stat files below proc.
inline long CountRunnable(const std::string& proc, const std::vector<bool>& allowed) {
    long runnable = 0;
    ForEachNumberedFolder(AT_FDCWD, proc.c_str(), [&](int process) {
        ForEachNumberedFolder(process, "task", [&](int thread) {
            const int file = openat(thread, "stat", O_RDONLY | O_CLOEXEC);
            if (file < 0) {
                return;
            }
            // A stat line is some 300 bytes; a command name is at most 64.
            char buffer[1024];
            const ssize_t size = read(file, buffer, sizeof(buffer));
            close(file);
            if (size <= 0) {
                return;
            }
            const long processor = RunnableProcessor(std::string_view(buffer, static_cast<size_t>(size)));
            if (processor >= 0 && static_cast<size_t>(processor) < allowed.size() && allowed[processor]) {
                ++runnable;
            }
        });
    });
    return runnable;
}

// The threads runnable on allowed as CountRunnable counts them below
// /proc, counted again once the count is older than a second or was made
// for other processors: a count reads a file for each thread of the
// machine, some 10 ms of processor time with three hundred of them.
inline long RecentRunnableCount(const std::vector<bool>& allowed) {
    static std::mutex mutex;
    static std::vector<bool> countedFor;
    static std::chrono::steady_clock::time_point countedAt;
    static long count = -1;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (count < 0 || countedFor != allowed || now - countedAt >= std::chrono::seconds(1)) {
        count = CountRunnable("/proc", allowed);
        countedFor = allowed;
        countedAt = now;
    }
    return count;
}

}  // namespace machineload_detail

// The reading of a machine whose /proc and /sys are at proc and sys (tests
// give folders of their own; scripts/loadwait.sh reads the same files the
// same way). The processors online come from sys's
// devices/system/cpu/online, else sysconf; those the calling thread may
// use from proc's thread-self/status (Cpus_allowed_list), else its
// affinity. The runnable threads (from proc's <pid>/task/<tid>/stat) are
// counted only when those are fewer than the processors online: on all of
// them the load average counts the same threads, smoothed. Below /proc the
// count may be up to a second old.
inline LoadReading ReadLoad(const std::string& proc = "/proc", const std::string& sys = "/sys") {
    using namespace machineload_detail;
    LoadReading reading;
    std::string line;
    if (ReadFirstLine(proc + "/loadavg", line)) {
        double load = 0.0;
        const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), load);
        if (error == std::errc() && (next == line.data() + line.size() || *next == ' ')) {
            reading.loadAverage = load;
        }
    }
    std::vector<bool> online;
    if (ReadFirstLine(sys + "/devices/system/cpu/online", line)) {
        online = ProcessorsOfList(line);
    }
    reading.onlineProcessors = online.empty() ? sysconf(_SC_NPROCESSORS_ONLN)
                                              : static_cast<long>(std::count(online.begin(), online.end(), true));
    std::vector<bool> allowed;
    {
        std::ifstream status(proc + "/thread-self/status");
        constexpr std::string_view kField = "Cpus_allowed_list:";
        while (std::getline(status, line)) {
            if (line.compare(0, kField.size(), kField) == 0) {
                std::string_view list(line);
                list.remove_prefix(kField.size());
                while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) {
                    list.remove_prefix(1);
                }
                allowed = ProcessorsOfList(list);
                break;
            }
        }
    }
    reading.allowedProcessors = allowed.empty() ? ProcessorsForThisProcess()
                                                : static_cast<long>(std::count(allowed.begin(), allowed.end(), true));
    if (!allowed.empty() && reading.allowedProcessors < reading.onlineProcessors) {
        reading.runnableOnAllowed = proc == "/proc" ? RecentRunnableCount(allowed) : CountRunnable(proc, allowed);
    }
    return reading;
}

// How long MachineLoadFactor gives its last reading again: a reading opens
// three files below /proc and /sys (some 30 to 150 us) and, for a process
// that may use only some of the processors, counts the runnable threads at
// most once a second (some 10 to 25 ms with three hundred threads), while
// callers may ask every frame. The load average itself moves over seconds.
inline constexpr int64_t kLoadFactorRefreshMs = 100;

// The machine's factor now (LoadFactorOf a reading of this machine), read
// again once the last reading is kLoadFactorRefreshMs old or was made for
// a thread of other processors. Any thread; reads /proc.
inline double MachineLoadFactor() {
    static std::mutex mutex;
    static cpu_set_t readFor;
    static std::chrono::steady_clock::time_point readAt;
    static double factor = 0.0;  // 0: none read yet
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        CPU_ZERO(&allowed);
    }
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (factor == 0.0 || !CPU_EQUAL(&allowed, &readFor) ||
        now - readAt >= std::chrono::milliseconds(kLoadFactorRefreshMs)) {
        factor = LoadFactorOf(ReadLoad());
        readFor = allowed;
        readAt = now;
    }
    return factor;
}

// A bound of boundMs from its making, stretched by the machine's load:
// when it seems to have passed, the load is looked at again, and a larger
// factor than the one it had stretches it (the load average follows the
// last minute, so a load that grew after the bound began shows late). The
// clock (a std::chrono clock: the steady one, or the process's run clock of
// utils/runclock.h for bounds a stop of the process must not use up) and
// the load are the machine's unless given. Not thread-safe: one thread asks
// it.
template <typename ClockType>
class BasicLoadStretchedDeadline {
public:
    using Clock = ClockType;

    explicit BasicLoadStretchedDeadline(int64_t boundMs, std::function<double()> loadFactor = MachineLoadFactor,
                                        std::function<typename Clock::time_point()> now = Clock::now)
        : m_boundMs(boundMs),
          m_loadFactor(std::move(loadFactor)),
          m_now(std::move(now)),
          m_start(m_now()),
          m_factor(m_loadFactor()) {}

    // When the bound seems to pass at the factor known now (Passed looks at
    // the load again then).
    typename Clock::time_point Due() const {
        return m_start + std::chrono::duration_cast<typename Clock::duration>(Limit());
    }

    bool Passed() {
        if (m_now() - m_start <= Limit()) {
            return false;
        }
        m_factor = std::max(m_factor, m_loadFactor());
        return m_now() - m_start > Limit();
    }

private:
    std::chrono::milliseconds Limit() const {
        return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(static_cast<double>(m_boundMs) * m_factor)));
    }

    int64_t m_boundMs;
    std::function<double()> m_loadFactor;
    std::function<typename Clock::time_point()> m_now;
    typename Clock::time_point m_start;
    double m_factor;
};

using LoadStretchedDeadline = BasicLoadStretchedDeadline<std::chrono::steady_clock>;

}  // namespace qv
