// Linked into every test program: a run in a shuffled order names the
// command that repeats that order, at its start (a run that crashes says no
// more) and again at its end when a test failed.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

class ShuffledOrder : public ::testing::EmptyTestEventListener {
public:
    void OnTestIterationStart(const ::testing::UnitTest& unitTest, int /*iteration*/) override {
        if (GTEST_FLAG_GET(shuffle)) {
            m_command = Command(unitTest);
            printf("Note: repeat this order with: %s\n", m_command.c_str());
            fflush(stdout);
        }
    }

    // After the summary of the failed tests (end events reach the
    // listeners appended last first, so the iteration's end is too early).
    // The command of the last iteration: the seed moves on after each.
    void OnTestProgramEnd(const ::testing::UnitTest& unitTest) override {
        if (!m_command.empty() && !unitTest.Passed()) {
            printf("Shuffled with a seed of %d; repeat this order with: %s\n", m_seed, m_command.c_str());
            fflush(stdout);
        }
    }

private:
    // The program as /proc names it, the seed, and the filter when one was
    // given.
    std::string Command(const ::testing::UnitTest& unitTest) {
        m_seed = unitTest.random_seed();
        char path[PATH_MAX] = {};
        const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
        std::string command = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string("<program>");
        command += " --gtest_shuffle --gtest_random_seed=" + std::to_string(m_seed);
        const std::string filter = GTEST_FLAG_GET(filter);
        if (filter != "*") {
            command += " '--gtest_filter=" + filter + "'";
        }
        return command;
    }

    int m_seed = 0;
    std::string m_command;  // empty: not shuffled
};

// Appended before main runs the tests; the listener list owns it.
[[maybe_unused]] const bool kShuffledOrderListened = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ShuffledOrder);
    return true;
}();

}  // namespace
