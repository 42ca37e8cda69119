// The run clock (utils/runclock.h): a stop of the process is left out of the
// time its bounds count, whether its looker saw the gap yet or not.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <utils/runclock.h>
#include <utilstestsupport/testwaits.h>

namespace qv::test {
namespace {

constexpr int64_t kMs = 1'000'000;

// A steady clock the test moves.
struct FakeSource {
    int64_t ns = 1000 * kMs;
    PauseDiscountingClock::Source Source() {
        return [this] { return ns; };
    }
};

// Class of fault: the application measured the hub's silence on the steady
// clock, which runs on while the process is stopped: continued after 15 s,
// it found 15 s without a beat and ended. Case by case, a run of steps (the
// source moved on, then a look or a reading): the clock's readings count
// each gap between two looks up to the longest one alone, whether the
// reading came before the look that saw the gap or after it.
TEST(RunClock, GapsBetweenLooksCountUpToTheLongestGap) {
    constexpr int64_t kLongest = 1000 * kMs;
    struct Step {
        int64_t advanceMs;
        bool look;
        int64_t runMs;  // the reading after the step, from the start
    };
    const struct {
        const char* label;
        std::vector<Step> steps;
    } cases[] = {
        {"looks every 100 ms count whole", {{100, true, 100}, {100, true, 200}, {100, false, 300}, {100, true, 400}}},
        {"a gap of the longest counts whole", {{1000, false, 1000}, {0, true, 1000}, {100, true, 1100}}},
        {"a stop of 40 s counts 1 s, read before the look",
         {{50, true, 50}, {40000, false, 1050}, {0, true, 1050}, {100, true, 1150}}},
        {"a stop of 40 s counts 1 s, read after the look", {{40000, true, 1000}, {100, false, 1100}}},
        {"two stops count 1 s each", {{15000, true, 1000}, {100, true, 1100}, {120000, true, 2100}}},
        {"a stop read in its midst runs no further than 1 s",
         {{10, true, 10}, {5000, false, 1010}, {5000, false, 1010}, {0, true, 1010}, {10, false, 1020}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeSource source;
        PauseDiscountingClock clock(source.Source(), kLongest);
        const int64_t start = clock.Now();
        int64_t previous = start;
        for (const Step& step : c.steps) {
            source.ns += step.advanceMs * kMs;
            if (step.look) {
                clock.Look();
            }
            const int64_t now = clock.Now();
            EXPECT_EQ((now - start) / kMs, step.runMs);
            EXPECT_GE(now, previous);
            previous = now;
        }
    }
}

// The process's clock runs with the steady clock while the process runs.
TEST(RunClock, TheProcesssClockRunsWhileTheProcessRuns) {
    const auto steadyBegan = std::chrono::steady_clock::now();
    const RunClock::time_point began = RunClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto ran = RunClock::now() - began;
    const auto steady = std::chrono::steady_clock::now() - steadyBegan;
    EXPECT_GE(ran, std::chrono::milliseconds(300));
    EXPECT_LE(ran, steady);
}

// Class of fault: as above, in a process. The test probe, stopped (SIGSTOP)
// for 3 s once it said it reads its clocks and continued, reads its run
// clock's time over the stop as at most the longest gap and a little, and
// its steady clock's as the whole stop.
TEST(RunClock, AProcessStoppedAndContinuedLeavesTheStopOut) {
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        execl(TESTPROBE_PATH, TESTPROBE_PATH, "runclock", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    std::string text;
    char buffer[256];
    while (text.find('\n') == std::string::npos) {
        const ssize_t got = read(output[0], buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ASSERT_EQ(text, "reading\n");
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(kill(child, SIGCONT), 0);
    text.clear();
    for (ssize_t got; (got = read(output[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    long long runMs = -1;
    long long steadyMs = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "run %lld steady %lld", &runMs, &steadyMs), 2) << text;
    EXPECT_GE(steadyMs, 3000) << text;
    EXPECT_LT(runMs, kRunClockLongestGapMs + ScaledWaitMs(500)) << text;
}

}  // namespace
}  // namespace qv::test
