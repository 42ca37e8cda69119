// The debug-bridge accessor against a fake "qvdb" on PATH: listing, device
// selection, command lines, port bookkeeping, package state, and a tool that
// cannot be started.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <messaging/qvdbaccessor.h>

#include "fakeqvdb.h"
#include "testsupport.h"

namespace qv {
namespace {

using test::FakeQvdb;
using test::LogCapture;
using test::ScopedEnvironment;
using Args = std::vector<std::string>;

TEST(QvdbAccessorTest, FindsTheToolOnPath) {
    FakeQvdb qvdb;
    QvdbAccessor accessor("");
    EXPECT_EQ(accessor.GetToolPath(), qvdb.GetFolder() + "/qvdb");
    EXPECT_TRUE(accessor.IsConfigured());
}

TEST(QvdbAccessorTest, ListsDevicesFromLinesWithATab) {
    struct Case {
        const char* output;
        int exitCode;
        bool ok;
        Args serials;
    };
    // A line counts as a device if it holds a tab, and the serial is the text before the first
    // one, so the header drops out. The state is not looked at: the offline B2 is listed too.
    // Carriage returns, a missing last newline and extra columns do no harm. An exit code other
    // than 0 discards even a readable list.
    const Case cases[] = {
        {"List of devices attached\nSER1\tdevice\n\n", 0, true, {"SER1"}},
        {"List of devices attached\r\nA1\tdevice\r\nB2\toffline", 0, true, {"A1", "B2"}},
        {"C3\tdevice\textra\n", 0, true, {"C3"}},
        {"", 0, true, {}},
        {"no tab here\n", 0, true, {}},
        {"SER1\tdevice\n", 1, false, {}},
    };
    for (const Case& c : cases) {
        FakeQvdb qvdb;
        qvdb.SetAnswer("devices", c.output, c.exitCode, "trouble");
        LogCapture log;
        // A serial never reaches the listing.
        QvdbAccessor accessor("SERIAL9");
        // The old entry must be gone in each case, including the failing one: the list is replaced
        // and not appended to.
        std::vector<std::string> serials{"stale"};
        EXPECT_EQ(accessor.GetConnectedDevices(serials), c.ok) << c.output;
        EXPECT_EQ(serials, c.serials) << c.output;
        ASSERT_EQ(qvdb.Calls().size(), 1u);
        EXPECT_EQ(qvdb.Calls()[0], Args{"devices"});
        EXPECT_EQ(log.Count("Error 1 detecting devices"), c.ok ? 0 : 1);
    }
}

TEST(QvdbAccessorTest, SelectsTheDevice) {
    struct Case {
        const char* output;
        int exitCode;
        const char* qvSerial;  // null: unset
        bool ok;
        const char* serial;
        const char* error;
    };
    // A single device is chosen without QV_SERIAL; with two, the variable has to decide. A serial
    // that is not connected is still handed back ("ZZ") although the call fails, so callers must
    // go by the result and not by whether the serial is empty.
    const Case cases[] = {
        {"hdr\nONLY\tdevice\n", 0, nullptr, true, "ONLY", ""},
        {"hdr\nA1\tdevice\nB2\tdevice\n", 0, nullptr, false, "",
         "More than one Tarnwell device connected.  Specify one with QV_SERIAL=<...> or with --device <...>:\n"
         "\n\tA1\n\tB2"},
        {"hdr\nA1\tdevice\nB2\tdevice\n", 0, "B2", true, "B2", ""},
        {"hdr\nA1\tdevice\n", 0, "ZZ", false, "ZZ", "QV_SERIAL refers to 'ZZ' which is not currently connected"},
        {"hdr\n", 0, nullptr, false, "", "No Tarnwell devices connected."},
        {"", 3, nullptr, false, "", "Failed to talk to qvdb."},
    };
    for (const Case& c : cases) {
        FakeQvdb qvdb;
        qvdb.SetAnswer("devices", c.output, c.exitCode);
        // The variable is fixed for each case, so a QV_SERIAL in the environment of whoever runs
        // the tests cannot change the outcome.
        ScopedEnvironment serialVariable("QV_SERIAL", c.qvSerial);
        LogCapture log(-1);
        // Both outputs start with old text, so each case also proves that they are overwritten; on
        // success the error must come back empty.
        std::string serial = "stale";
        std::string error = "stale";
        EXPECT_EQ(QvdbAccessor::SelectDevice(serial, error), c.ok) << c.output;
        EXPECT_EQ(serial, c.serial) << c.output;
        EXPECT_EQ(error, c.error) << c.output;
    }
}

TEST(QvdbAccessorTest, BuildsCommandLines) {
    struct Case {
        const char* serial;
        const char* operation;
        Args arguments;
    };
    // Both directions take the ports in the same order, (5555, 8080), but the command names the
    // listening side first: 5555 for forward, 8080 for reverse. Removal names the listening side
    // alone. With an empty serial the "-s" pair is left out altogether.
    const Case cases[] = {
        {"SER1", "forward", {"-s", "SER1", "forward", "--no-rebind", "tcp:5555", "tcp:8080"}},
        {"SER1", "reverse", {"-s", "SER1", "reverse", "--no-rebind", "tcp:8080", "tcp:5555"}},
        {"SER1", "unforward", {"-s", "SER1", "forward", "--remove", "tcp:5555"}},
        {"SER1", "unreverse", {"-s", "SER1", "reverse", "--remove", "tcp:8080"}},
        {"SER1", "state", {"-s", "SER1", "get-state"}},
        {"SER1", "ps", {"-s", "SER1", "ps", "-j"}},
        {"", "forward", {"forward", "--no-rebind", "tcp:5555", "tcp:8080"}},
        {"", "reverse", {"reverse", "--no-rebind", "tcp:8080", "tcp:5555"}},
        {"", "state", {"get-state"}},
    };
    for (const Case& c : cases) {
        FakeQvdb qvdb;
        // IsConnected needs the answer "device" to return true, and "[]" is a well-formed empty
        // process list.
        qvdb.SetAnswer("get-state", "device\n");
        qvdb.SetAnswer("ps", "[]");
        {
            QvdbAccessor accessor(c.serial);
            const std::string operation = c.operation;
            int32_t state = 0;
            if (operation == "forward") {
                EXPECT_TRUE(accessor.ForwardPort(5555, 8080));
            } else if (operation == "reverse") {
                EXPECT_TRUE(accessor.ReversePort(5555, 8080));
            } else if (operation == "unforward") {
                EXPECT_TRUE(accessor.UnforwardPort(5555, 8080));
            } else if (operation == "unreverse") {
                EXPECT_TRUE(accessor.UnreversePort(5555, 8080));
            } else if (operation == "state") {
                EXPECT_TRUE(accessor.IsConnected());
            } else {
                // The result is ignored on purpose: for a package that is not listed it depends on
                // a process-wide mark (see ReadsPackageState), and only the command line matters
                // here.
                accessor.GetPackageState(state, "com.example", "/.Main");
            }
            // The calls are read while the accessor still exists, because its destructor removes
            // the ports it mapped and so runs the tool again.
            ASSERT_GE(qvdb.Calls().size(), 1u);
            EXPECT_EQ(qvdb.Calls()[0], c.arguments) << c.operation << " " << c.serial;
        }
    }
}

TEST(QvdbAccessorTest, RemovesWhatItMappedWhenItEnds) {
    FakeQvdb qvdb;
    // The key joins the operation and its first option, so adding a forward fails while reverse
    // calls still succeed.
    qvdb.SetAnswer("forward--no-rebind", "", 1, "port in use");
    {
        LogCapture log;
        QvdbAccessor accessor("SER1");
        EXPECT_FALSE(accessor.ForwardPort(6001, 7001));
        EXPECT_EQ(log.Count("Error 1 forwarding port 6001 to 7001"), 1);
        EXPECT_TRUE(accessor.ReversePort(6002, 7002));
        EXPECT_TRUE(accessor.ReversePort(6003, 7003));
        EXPECT_TRUE(accessor.UnreversePort(6003, 7003));
        // Clearing at the very end of the block leaves just the calls made by the accessor's
        // destructor.
        qvdb.ClearCalls();
    }
    // The failed forward and the undone reverse are not removed again.
    std::vector<Args> calls;
    for (const auto& call : qvdb.Calls()) {
        calls.push_back(call);
    }
    // Of the three mappings one is left: 6002 to 7002. A reverse is removed by its device port, so
    // the call names tcp:7002.
    EXPECT_EQ(calls, (std::vector<Args>{{"-s", "SER1", "reverse", "--remove", "tcp:7002"}}));
}

TEST(QvdbAccessorTest, CleanupCanStopAfterFailedForwardRemovals) {
    for (bool stop : {true, false}) {
        FakeQvdb qvdb;
        // Only removals fail; the forwards below are still added, so there is something to clean
        // up.
        qvdb.SetAnswer("forward--remove", "", 1);
        QvdbAccessor accessor("");
        ASSERT_TRUE(accessor.ForwardPort(6001, 7001));
        ASSERT_TRUE(accessor.ForwardPort(6002, 7002));
        ASSERT_TRUE(accessor.ReversePort(6003, 7003));
        qvdb.ClearCalls();
        LogCapture log;
        // The result is false either way, because removing the forwards failed. Both forwards are
        // tried even with stop set; the flag decides only whether the reverse removals follow, so
        // tcp:7003 is called once without it and not at all with it.
        EXPECT_FALSE(accessor.CleanupPorts(stop));
        EXPECT_EQ(log.Count("removing forwarded port"), 2);
        EXPECT_EQ(qvdb.CountCallsWith("tcp:6001"), 1);
        EXPECT_EQ(qvdb.CountCallsWith("tcp:6002"), 1);
        EXPECT_EQ(qvdb.CountCallsWith("tcp:7003"), stop ? 0 : 1);
        // The sets are empty either way.
        qvdb.ClearCalls();
        // The second call succeeds without running the tool: mappings whose removal failed or was
        // skipped are forgotten, not tried again.
        EXPECT_TRUE(accessor.CleanupPorts(stop));
        EXPECT_TRUE(qvdb.Calls().empty());
    }
}

TEST(QvdbAccessorTest, ReportsDeviceState) {
    struct Case {
        const char* output;
        int exitCode;
        bool connected;
        int unexpectedRecords;
    };
    // The device counts as connected only with exit code 0 and the state "device", its newline
    // ignored. With exit code 1 the output is not judged, so no record of an unexpected state is
    // written.
    const Case cases[] = {
        {"device\n", 0, true, 0},
        {"offline\n", 0, false, 1},
        {"device\n", 1, false, 0},
    };
    for (const Case& c : cases) {
        FakeQvdb qvdb;
        qvdb.SetAnswer("get-state", c.output, c.exitCode);
        LogCapture log;
        QvdbAccessor accessor("SER1");
        EXPECT_EQ(accessor.IsConnected(), c.connected) << c.output;
        EXPECT_EQ(log.Count("Unexpected device state: offline"), c.unexpectedRecords);
    }
}

// Reads the package state from a canned "ps -j" answer.
struct PackageQuery {
    bool ok;
    int32_t state;
    int formatRecords;
    int assumedRecords;
};
PackageQuery QueryPackage(const std::string& output, int exitCode, const char* component,
                          const char* record = nullptr) {
    FakeQvdb qvdb;
    qvdb.SetAnswer("ps", output, exitCode);
    LogCapture log;
    QvdbAccessor accessor("SER1");
    PackageQuery query{};
    query.state = -1;
    query.ok = accessor.GetPackageState(query.state, "com.example", component);
    query.formatRecords = log.Count("format of 'qvdb ps -j' changed!");
    query.assumedRecords = log.Count("Assuming package com.example is (still) running");
    if (record != nullptr) {
        // The record must appear exactly once; a null record means that the case makes no claim
        // about the log.
        EXPECT_EQ(log.Count(record), 1) << output;
    }
    return query;
}

// One test, in this order: the mark that a changed format sets lasts for the
// rest of the process.
TEST(QvdbAccessorTest, ReadsPackageState) {
    // Package and component must both match. com.other has the same "/.Main" in another state, and
    // com.example has three components in three states, so a lookup by one of the two alone would
    // return a wrong state.
    const std::string list =
        R"([{"package":"com.other","component":"/.Main","state":"Paused"},)"
        R"({"package":"com.example","component":"/.Main","state":"Running"},)"
        R"({"package":"com.example","component":"/.Side","state":"OnPause"},)"
        R"({"package":"com.example","component":"/.Odd","state":"Dancing"}])";
    struct Case {
        std::string output;
        int exitCode;
        const char* component;
        bool ok;
        int32_t state;
        const char* record;  // expected once, or null
    };
    // A state with an unknown name still counts as success, with kUnknown and a record. Broken
    // JSON and a failing tool return false with kUnknown.
    const Case cases[] = {
        {list, 0, "/.Main", true, QvdbAccessor::kRunning, nullptr},
        {list, 0, "/.Side", true, QvdbAccessor::kOnPause, nullptr},
        {list, 0, "/.Odd", true, QvdbAccessor::kUnknown, "Unknown package state 'Dancing' for com.example/.Odd"},
        {"[", 0, "/.Main", false, QvdbAccessor::kUnknown, "failed to parse 'qvdb ps -j' output"},
        {list, 2, "/.Main", false, QvdbAccessor::kUnknown, "Error 2 checking processes"},
    };
    for (const Case& c : cases) {
        PackageQuery query = QueryPackage(c.output, c.exitCode, c.component, c.record);
        EXPECT_EQ(query.ok, c.ok) << c.output;
        EXPECT_EQ(query.state, c.state) << c.output;
    }

    // A package that is not listed: not found, unless this process already
    // saw a changed format.
    PackageQuery missing = QueryPackage(list, 0, "/.Gone");
    // Success for a package that is not listed can only come from the mark, so this tells whether
    // it was set before, for instance by an earlier round under --gtest_repeat. The expectations
    // below follow from it.
    const bool alreadyMarked = missing.ok;
    EXPECT_EQ(missing.state, alreadyMarked ? QvdbAccessor::kRunning : QvdbAccessor::kUnknown);
    EXPECT_EQ(missing.assumedRecords, alreadyMarked ? 1 : 0);

    // An object where the list should be: assumed running, and the format
    // record is written only the first time.
    PackageQuery object = QueryPackage(R"({"processes":[]})", 0, "/.Main");
    EXPECT_TRUE(object.ok);
    EXPECT_EQ(object.state, QvdbAccessor::kRunning);
    EXPECT_EQ(object.assumedRecords, 1);
    EXPECT_EQ(object.formatRecords, alreadyMarked ? 0 : 1);
    object = QueryPackage(R"({"processes":[]})", 0, "/.Main");
    EXPECT_TRUE(object.ok);
    // The second query uses a new accessor and still writes no format record, so the mark does not
    // belong to the accessor object.
    EXPECT_EQ(object.formatRecords, 0);

    // An entry without its members is reported each time.
    PackageQuery partial = QueryPackage(R"([{"package":"com.example"}])", 0, "/.Main");
    // The entry has neither component nor state. Unlike the object above, it is recorded although
    // the mark is already set.
    EXPECT_EQ(partial.formatRecords, 1);
    EXPECT_TRUE(partial.ok);
    EXPECT_EQ(partial.state, QvdbAccessor::kRunning);

    // From now on a missing package is assumed running.
    missing = QueryPackage(list, 0, "/.Gone");
    // The same query as for the first missing package; only the mark set in between turns "not
    // found" into "running".
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(missing.state, QvdbAccessor::kRunning);
}

TEST(QvdbAccessorTest, ReportsAToolThatCannotStart) {
    // No qvdb anywhere on PATH: every run fails to start.
    FakeQvdb qvdb;
    qvdb.RemoveTool();
    // The capture has to exist before the accessor, whose constructor writes the record about the
    // missing tool.
    LogCapture log;
    QvdbAccessor accessor("SER1");
    EXPECT_FALSE(accessor.IsConfigured());
    EXPECT_EQ(log.Count("Failed to locate 'qvdb': please run 'envsetup'"), 1);

    std::vector<std::string> serials;
    EXPECT_FALSE(accessor.GetConnectedDevices(serials));
    std::string serial;
    std::string error;
    EXPECT_FALSE(QvdbAccessor::SelectDevice(serial, error));
    // A tool that cannot start gives the same message as one that ends with an error code.
    EXPECT_EQ(error, "Failed to talk to qvdb.");
    EXPECT_FALSE(accessor.IsConnected());
    int32_t state = -1;
    EXPECT_FALSE(accessor.GetPackageState(state, "com.example", "/.Main"));
    EXPECT_EQ(state, QvdbAccessor::kUnknown);
    EXPECT_FALSE(accessor.ForwardPort(1, 2));
    EXPECT_FALSE(accessor.ReversePort(1, 2));
    // Removing a port that was never mapped still runs the tool, so these two calls count towards
    // the total below.
    EXPECT_FALSE(accessor.UnforwardPort(1, 2));
    EXPECT_FALSE(accessor.UnreversePort(1, 2));
    // One record for each of the eight operations above: listing, device selection, connection
    // state, package state and the four port calls. An operation that retried, or gave up before
    // running the tool, would change the count.
    EXPECT_EQ(log.Count("Failed to run qvdb: "), 8);
}

}  // namespace
}  // namespace qv
