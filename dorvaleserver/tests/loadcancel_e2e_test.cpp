// Loads cancelled end to end, as the console tells them: the stand-in hub
// and DorvaleServer as processes, the default room's unpacking held by an
// unzip of the test's own on the server's PATH until a clear, a later room
// or the shutdown cancels the load. Each cancelled load says so once, and
// neither that it finished nor that it failed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <hubstandin/hubfixture.h>
#include <utils/osutils.h>
#include <utilstestsupport/testwaits.h>

#include "serveroutput.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kCancelExitTimeoutMs = 30000;
constexpr int64_t kHoldWaitMs = 30000;
constexpr int kCancelDevicesStarted = 1;

// The output's log lines of errors and warnings (a prompt may stand
// before one).
std::vector<std::string> NoisyLines(const std::string& output) {
    const std::string prompt = "Enter Command (type help for command list): ";
    std::vector<std::string> noisy;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        end = end == std::string::npos ? output.size() : end;
        std::string line = output.substr(start, end - start);
        while (line.rfind(prompt, 0) == 0) {
            line.erase(0, prompt.size());
        }
        if (line.rfind("E ", 0) == 0 || line.rfind("W ", 0) == 0) {
            noisy.push_back(line);
        }
        start = end + 1;
    }
    return noisy;
}

enum class Canceller { kClear, kLaterRoom, kShutdown };

struct CancelCase {
    const char* name;
    Canceller canceller;
    bool graphics;
};

// Named in the test's name rather than dumped as bytes.
void PrintTo(const CancelCase& cancelCase, std::ostream* out) {
    *out << cancelCase.name;
}

class LoadCancelEndToEnd : public ::testing::TestWithParam<CancelCase> {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("loadcancel");
        ASSERT_FALSE(m_workDirectory.empty());
        // The default room unpacked by an earlier test of this program would
        // be taken from its folder without unzip.
        ASSERT_TRUE(ForgetUnpackedRoom(SampleRoomPath()));
        // An unzip that holds every unpacking of the default room (until the
        // server ends it) and passes the others to the real one.
        const std::string bin = m_workDirectory + "bin/";
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        m_heldMark = m_workDirectory + "held";
        {
            std::ofstream script(bin + "unzip");
            script << "#!/bin/sh\n"
                      "case \"$*\" in *SampleRoom.room*)\n"
                      "  echo held >> '"
                   << m_heldMark
                   << "'\n"
                      "  exec sleep 300 ;;\n"
                      "esac\n"
                      "PATH=\"${PATH#*:}\" exec unzip \"$@\"\n";
            ASSERT_TRUE(script.good());
        }
        ASSERT_EQ(chmod((bin + "unzip").c_str(), 0755), 0);
        const char* path = getenv("PATH");
        std::vector<std::string> arguments;
        if (!GetParam().graphics) {
            arguments.push_back("-g");
        }
        StartHubAndServer(m_hub, m_server, m_workDirectory, arguments,
                          {"PATH=" + bin.substr(0, bin.size() - 1) + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
    }

    bool WaitUntilHeld() {
        ScaledDeadline deadline(kHoldWaitMs);
        while (!FileExists(m_heldMark)) {
            if (deadline.Passed()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string m_workDirectory;
    std::string m_heldMark;
    HubProcess m_hub;
    ServerProcess m_server;
};

TEST_P(LoadCancelEndToEnd, ACancelledLoadSaysSoOnceAndNothingElse) {
    ASSERT_TRUE(WaitUntilHeld()) << "the default room's unpacking was not reached";
    const std::string defaultRoom = SampleRoomPath();
    std::string laterRoom;
    switch (GetParam().canceller) {
        case Canceller::kClear:
            ASSERT_TRUE(m_server.SendLine("clear-scene"));
            // The cancelled load still announces its end.
            ASSERT_TRUE(WaitForRoomEvent(m_hub, 1, kHoldWaitMs));
            break;
        case Canceller::kLaterRoom:
            laterRoom = CopySampleRoom("laterroom");
            ASSERT_FALSE(laterRoom.empty());
            ASSERT_TRUE(m_server.SendLine("load-room " + laterRoom));
            ASSERT_TRUE(WaitForRoomEvent(m_hub, 2, kHoldWaitMs));
            break;
        case Canceller::kShutdown:
            break;
    }
    ASSERT_TRUE(m_server.SendLine("quit"));
    EXPECT_EQ(m_server.WaitForExit(kCancelExitTimeoutMs), kCancelDevicesStarted);
    const std::string output = m_server.Output();

    EXPECT_EQ(CountOf(output, "Loading was cancelled"), 1u) << output;
    EXPECT_EQ(CountOf(output, "Finished loading room archive " + defaultRoom), 0u) << output;
    for (const char* contradiction : {"Failed to fully load session", "Failed to load session", "did not shut down"}) {
        EXPECT_EQ(CountOf(output, contradiction), 0u) << contradiction << "\n" << output;
    }
    const std::vector<std::string> noisy = NoisyLines(output);
    EXPECT_TRUE(noisy.empty()) << noisy.front() << "\n" << output;
    if (GetParam().canceller == Canceller::kLaterRoom) {
        EXPECT_EQ(CountOf(output, "Finished loading room archive " + laterRoom), 1u) << output;
    }
    const std::vector<sd::RoomLoadCompletedEvent> events = RoomEvents(m_hub);
    if (GetParam().canceller != Canceller::kShutdown) {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().path(), defaultRoom);
        EXPECT_FALSE(events.front().success());
    }
}

INSTANTIATE_TEST_SUITE_P(Cancellers, LoadCancelEndToEnd,
                         ::testing::Values(CancelCase{"AClear", Canceller::kClear, false},
                                           CancelCase{"ALaterRoom", Canceller::kLaterRoom, true},
                                           CancelCase{"TheShutdown", Canceller::kShutdown, false},
                                           CancelCase{"TheShutdownWithGraphics", Canceller::kShutdown, true}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qv::test
