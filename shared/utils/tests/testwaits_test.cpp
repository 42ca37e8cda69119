// Bounds on a busy machine (utils/machineload.h), as the test support's
// waits and the application's shutdown bound use them: the factor a load
// average gives, and a deadline that stretches when the load grows while it
// runs.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <utilstestsupport/affinity.h>
#include <utilstestsupport/testwaits.h>

namespace qv::test {
namespace {

TEST(TestWaits, LoadFactorIsTheRunnableThreadsPerProcessorWithinItsBounds) {
    struct Case {
        double load;
        long processors;
        double factor;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : std::vector<Case>{{0.0, 8, 1.0},
                                           {7.9, 8, 1.0},
                                           {16.0, 8, 2.0},
                                           {50.0, 8, 6.0},
                                           {30.0, 8, 3.75},
                                           {5.0, 2, 2.5},
                                           {1000.0, 8, kMaxLoadFactor},
                                           {-1.0, 8, 1.0},
                                           {nan, 8, 1.0},
                                           {16.0, 0, 1.0}}) {
        EXPECT_DOUBLE_EQ(LoadFactorOf(c.load, c.processors), c.factor) << c.load << " over " << c.processors;
    }
}

// Class of fault: the factor divided by every processor online while the
// model-import helpers were counted by the affinity, so that a server
// under a taskset stretched its bounds less than its load asked for. On a
// thread of one and of two processors, the factor's processors are one and
// two.
TEST(TestWaits, TheLoadFactorsProcessorsAreThoseOfTheAffinity) {
    const std::vector<int> processors = AffinityProcessors(2);
    ASSERT_FALSE(processors.empty());
    for (size_t count = 1; count <= processors.size(); ++count) {
        long seen = 0;
        std::thread narrowed([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < count; ++i) {
                CPU_SET(processors[i], &set);
            }
            if (sched_setaffinity(0, sizeof(set), &set) == 0) {
                seen = ProcessorsForThisProcess();
            }
        });
        narrowed.join();
        EXPECT_EQ(seen, static_cast<long>(count));
    }
}

// The processors of a kernel's list, by number; a text that is no list is
// none.
TEST(MachineLoad, AProcessorListIsReadAsTheKernelWritesIt) {
    const struct {
        const char* text;
        std::vector<int> processors;
    } cases[] = {
        {"0-7\n", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"0-3,8,10-11", {0, 1, 2, 3, 8, 10, 11}},
        {"5", {5}},
        {"2-2,4", {2, 4}},
        {"", {}},
        {"3-1", {}},
        {"0-3,", {}},
        {"a", {}},
        {"0 1", {}},
        {"4096", {}},
        {"0-99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        const std::vector<bool> set = ProcessorsOfList(c.text);
        std::vector<int> processors;
        for (size_t cpu = 0; cpu < set.size(); ++cpu) {
            if (set[cpu]) {
                processors.push_back(static_cast<int>(cpu));
            }
        }
        EXPECT_EQ(processors, c.processors) << '"' << c.text << '"';
    }
}

// Class of fault: the factor divided the machine's load by the processors
// of the process's affinity, so that a server under a taskset (or in a
// container with a small cpuset) on a busy host stretched every bound
// six-fold while its own processors were idle. The factor is the larger of
// the machine's threads per processor and the threads runnable on the
// process's own processors over their number.
TEST(MachineLoad, TheFactorIsTheLargerOfTheMachinesAndTheOwnProcessorsLoad) {
    const struct {
        const char* label;
        LoadReading reading;
        double factor;
    } cases[] = {
        {"an idle machine", {0.5, 8, 8, -1}, 1.0},
        {"a busy machine, all of it", {24.0, 8, 8, -1}, 3.0},
        {"a busy host, two idle processors of its", {48.0, 8, 2, 1}, 6.0},
        {"a busy host of 64, two idle processors of its", {48.0, 64, 2, 1}, 1.0},
        {"a quiet host, its two processors crowded", {4.0, 8, 2, 9}, 4.5},
        {"a quiet host, its two processors busy past the most", {4.0, 8, 2, 40}, kMaxLoadFactor},
        {"an unknown load average, crowded processors", {-1.0, 8, 2, 6}, 3.0},
        {"nothing known", {-1.0, 0, 0, -1}, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(LoadFactorOf(c.reading), c.factor) << c.label;
    }
}

// A /proc and /sys of the test's own: the load average, the processors
// online, those of the thread and its threads' states and processors.
class FakeProcFolder {
public:
    FakeProcFolder() {
        char pattern[] = "/tmp/qvmachineloadXXXXXX";
        m_root = mkdtemp(pattern) != nullptr ? std::string(pattern) : std::string();
    }
    ~FakeProcFolder() {
        if (!m_root.empty()) {
            std::filesystem::remove_all(m_root);
        }
    }
    std::string Proc() const { return m_root + "/proc"; }
    std::string Sys() const { return m_root + "/sys"; }
    void Write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = m_root + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // A thread's stat line: its command name, state and processor.
    void Thread(int pid, int tid, const std::string& name, char state, int processor) {
        std::string fields = std::string(1, state);
        for (int field = 4; field <= 38; ++field) {
            fields += " " + std::to_string(field);
        }
        fields += " " + std::to_string(processor) + " 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
        Write("proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat",
              std::to_string(tid) + " (" + name + ") " + fields);
    }

private:
    std::string m_root;
};

// The reading of a machine as its files give it: the runnable threads are
// counted on the thread's own processors, by the processor each names,
// only where those are fewer than the processors online; a command name
// with blanks and parentheses is read past.
TEST(MachineLoad, AMachinesReadingIsWhatItsFilesSay) {
    const struct {
        const char* label;
        const char* loadavg;
        const char* online;
        const char* allowed;
        LoadReading reading;
    } cases[] = {
        {"two of eight processors", "12.34 5.00 1.00 3/400 999\n", "0-7\n", "2-3", {12.34, 8, 2, 3}},
        {"all eight", "12.34 5.00 1.00 3/400 999\n", "0-7\n", "0-7", {12.34, 8, 8, -1}},
        {"one of two online", "0.50 0.50 0.50 1/10 5\n", "0,2\n", "2", {0.5, 2, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeProcFolder machine;
        machine.Write("proc/loadavg", c.loadavg);
        machine.Write("sys/devices/system/cpu/online", c.online);
        machine.Write("proc/thread-self/status",
                      std::string("Name:\tx\nCpus_allowed:\tff\nCpus_allowed_list:\t") + c.allowed + "\nState:\tR\n");
        machine.Thread(10, 10, "busy", 'R', 2);
        machine.Thread(10, 11, "busy (loop) 2", 'R', 3);
        machine.Thread(10, 12, "sleeper", 'S', 2);
        machine.Thread(20, 20, "other", 'R', 5);
        machine.Thread(20, 21, ") R 1 2", 'R', 2);
        const LoadReading reading = ReadLoad(machine.Proc(), machine.Sys());
        EXPECT_DOUBLE_EQ(reading.loadAverage, c.reading.loadAverage);
        EXPECT_EQ(reading.onlineProcessors, c.reading.onlineProcessors);
        EXPECT_EQ(reading.allowedProcessors, c.reading.allowedProcessors);
        EXPECT_EQ(reading.runnableOnAllowed, c.reading.runnableOnAllowed);
    }
}

// A clock and a load the test sets.
struct FakeMachine {
    ScaledDeadline::Clock::time_point now{};
    double factor = 1.0;
    int loadReadings = 0;

    ScaledDeadline Deadline(int64_t timeoutMs) {
        return ScaledDeadline(
            timeoutMs,
            [this] {
                ++loadReadings;
                return factor;
            },
            [this] { return now; });
    }
    void Advance(int64_t ms) { now += std::chrono::milliseconds(ms); }
};

// A load that grew after the wait began (the load average follows it late)
// stretches the deadline when it would have passed; a load that fell
// again does not shorten it.
TEST(TestWaits, ADeadlineStretchesWhenTheLoadGrowsWhileItRuns) {
    FakeMachine machine;
    ScaledDeadline deadline = machine.Deadline(100);
    const int64_t limitMs = 100 * WaitFactor();
    machine.Advance(limitMs);
    EXPECT_FALSE(deadline.Passed());
    machine.factor = 3.0;
    machine.Advance(1);
    EXPECT_FALSE(deadline.Passed()) << "the grown load did not stretch it";
    machine.factor = 1.0;
    machine.Advance(2 * limitMs - 2);
    EXPECT_FALSE(deadline.Passed()) << "the fallen load shortened it";
    machine.Advance(2);
    EXPECT_TRUE(deadline.Passed());
}

// The load is read once at the start and then only when the deadline seems
// to have passed, not on each look of a polling wait.
TEST(TestWaits, ADeadlineReadsTheLoadOnlyWhenItSeemsToHavePassed) {
    FakeMachine machine;
    ScaledDeadline deadline = machine.Deadline(1000);
    for (int i = 0; i < 100; ++i) {
        machine.Advance(1);
        EXPECT_FALSE(deadline.Passed());
    }
    EXPECT_EQ(machine.loadReadings, 1);
    machine.Advance(1000 * WaitFactor());
    EXPECT_TRUE(deadline.Passed());
    EXPECT_EQ(machine.loadReadings, 2);
}

}  // namespace
}  // namespace qv::test
