// Runs the hvxregistry tool against a registry of its own under a temporary
// HOME.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <utils/osutils.h>

namespace {

// Runs the built tool as a child process and judges it by its exit code and standard output. Each
// test gets a fresh temporary home, which the child inherits through HOME, so its registry starts
// empty. One test takes a single entry through registering, listing and removal; the other goes
// through a table of command lines that must fail.
class HvxRegistryTool : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char pattern[] = "/tmp/qvtoolhomeXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_home = pattern;
        // Only the tool reads it; this process never asks for its home.
        setenv("HOME", m_home.c_str(), 1);
        unsetenv("USERPROFILE");
    }
    void TearDown() override {
        std::ostringstream errors;
        qv::RemoveDirectoryRecursive(m_home, errors);
    }

    // The tool's exit code; its standard output goes to *output.
    int Run(const std::string& arguments, std::string* output = nullptr) {
        // The shell splits the arguments at spaces. Standard error is dropped, so only the exit
        // code tells one failure from another.
        std::string command = std::string(HVXREGISTRY_PATH) + " --registry " + m_registry + " " + arguments +
                              " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return -1;
        }
        std::string text;
        char buffer[512];
        size_t n = 0;
        // Reads to the end of the output before pclose, so that the tool cannot block on a full
        // pipe while it is waited for.
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            text.append(buffer, n);
        }
        int status = pclose(pipe);
        if (output != nullptr) {
            *output = text;
        }
        // A process ended by a signal has no exit code; -1 matches none that a test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_home;
    std::string m_registry = "tooltest." + std::to_string(getpid());
    std::string m_pid = std::to_string(getpid());
};

TEST_F(HvxRegistryTool, RegistersListsAndRemoves) {
    std::string output;
    EXPECT_EQ(Run("list", &output), 0);
    EXPECT_EQ(output, "");
    // This test's own pid keeps the entry alive after the tool exits.
    ASSERT_EQ(Run("register hub SOCKET:localhost:17975 " + m_pid + " SOCKET:localhost:17976 SOCKET:localhost:17977 3 1"),
              0);
    EXPECT_EQ(Run("list", &output), 0);
    EXPECT_EQ(output, "hub\tSOCKET:localhost:17975\t" + m_pid + "\tSOCKET:localhost:17976\tSOCKET:localhost:17977\t3\t1\n");
    EXPECT_EQ(Run("remove hub"), 0);
    // The entry is already gone, which the tool reports as a failure and not as a bad command
    // line.
    EXPECT_EQ(Run("remove hub"), 1);
    EXPECT_EQ(Run("list", &output), 0);
    EXPECT_EQ(output, "");
}

TEST_F(HvxRegistryTool, RefusesBadArguments) {
    // The rows up to the short register fail on the command word or its operand count. The next
    // three fail while Register reads its operands, and "?logical" gets as far as the registry,
    // hence its 1. The last fails during option parsing.
    struct Case {
        const char* arguments;
        int code;
    } cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"list extra", 2},
        {"remove", 2},
        {"register hub SOCKET:localhost:1 1", 2},
        {"register hub localhost:1 1 SOCKET:h:2 SOCKET:h:3 3 1", 2},
        {"register hub SOCKET:localhost:1 pid SOCKET:h:2 SOCKET:h:3 3 1", 2},
        {"register hub SOCKET:localhost:1 1 SOCKET:h:2 SOCKET:h:3 3 1x", 2},
        {"register hub SOCKET:localhost:1?logical 1 SOCKET:h:2 SOCKET:h:3 3 1", 1},
        {"--timeout soon list", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.arguments), c.code) << c.arguments;
    }
}

}  // namespace
