// Tests of ServerRegistry: the registry text, registration and removal,
// stopped hubs, lock failures, opening while another closes, concurrent
// writers and QV_HVX_ADDRESS.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>

#include <utils/osutils.h>
#include <utils/serverregistry.h>
#include <utilstestsupport/scopedenvironment.h>

#include "testenvironment.h"

namespace qv {
namespace {

// Long enough that a call expected to get the mutex does not run out of time. The stop test passes
// it too, so a wait cut short there can be told from one that ran to its time-out.
constexpr uint64_t kWaitMs = 20000;

// Goes on searching behind the text it put in, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty one is found at each position
// and the loop would not end. A text without a match comes back unchanged.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The id of a process that has ended and been reaped.
uint32_t StoppedPid() {
    pid_t child = fork();
    if (child == 0) {
        // _exit skips the exit handlers and stdio buffers the child inherited from the test
        // process, so nothing the parent has buffered is printed twice.
        _exit(0);
    }
    // Until it is reaped, an ended child stays as a zombie whose id still counts as existing, and
    // the hub entered with it could pass for a running one.
    waitpid(child, nullptr, 0);
    return static_cast<uint32_t>(child);
}

// Takes three consecutive ports: Hub("a", 20000) uses 20000 for the address, 20001 for the
// heartbeat and 20002 for the memory events. Hubs meant to be distinct need ports further apart
// than that, as a registration with an address already entered replaces that entry. The default
// pid is this live process, so the entry is not dropped as a stopped hub's.
ServerDescriptor Hub(const std::string& name, int port, uint32_t pid = GetCurrentPid()) {
    ServerDescriptor server;
    server.name = name;
    server.address = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port), "");
    server.pid = pid;
    server.heartbeatAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 1), "");
    server.memoryEventAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 2), "");
    server.protocol = 3;
    server.minimumProtocol = 1;
    return server;
}

// Builds the expected line with the registry's own serializer, so it checks which lines are there
// and in what order, not the format. The format itself is pinned by the tests that spell the text
// out.
std::string SerializeFor(const ServerDescriptor& server) { return ServerRegistry::SerializeRegistry({server}); }

// Keeps order and duplicates, so a comparison of names also checks the order of the entries.
std::vector<std::string> Names(const std::vector<ServerDescriptor>& servers) {
    std::vector<std::string> names;
    for (const auto& server : servers) {
        names.push_back(server.name);
    }
    return names;
}

// Gives each test a registry name of its own and a way to the memory that goes round
// ServerRegistry. The helpers open the memory by name and take no mutex, so a test must call them
// while no other process is writing.
class ServerRegistryTest : public ::testing::Test {
protected:
    // The whole memory, as another process would see it.
    std::string RawMemory() {
        auto memory = CreateSharedMemory(m_name + ".memory", ServerRegistry::kMemorySize, SharedMemory::FILE);
        if (!memory->Open()) {
            return "<not open>";
        }
        auto* view = static_cast<const char*>(memory->Attach(SharedMemory::Read));
        // The explicit length keeps the NULs and whatever follows them; a string made from the
        // pointer alone would end at the first NUL.
        return view ? std::string(view, ServerRegistry::kMemorySize) : "<not mapped>";
    }
    std::string RawText() {
        std::string memory = RawMemory();
        // A memory without any NUL is returned whole, as find then gives npos. The texts RawMemory
        // returns on failure pass through as well and make a comparison with the expected text
        // fail.
        return memory.substr(0, memory.find('\0'));
    }
    // A failed ASSERT leaves this helper but not the test that called it; the test is marked as
    // failed and runs on.
    void WriteRaw(const std::string& text) {
        auto memory = CreateSharedMemory(m_name + ".memory", ServerRegistry::kMemorySize, SharedMemory::FILE);
        ASSERT_TRUE(memory->Open());
        auto* view = static_cast<char*>(memory->Attach(SharedMemory::Write));
        ASSERT_NE(view, nullptr);
        // Without the clearing, a text shorter than the one before it would be followed by the
        // rest of the old one.
        memset(view, 0, ServerRegistry::kMemorySize);
        // A longer text is cut at the size of the memory. One that fills it leaves no NUL to end
        // it.
        memcpy(view, text.data(), std::min<size_t>(text.size(), ServerRegistry::kMemorySize));
    }

    std::string m_name = test::UniqueName("registrytest");
    std::string m_pid = std::to_string(GetCurrentPid());
};

TEST_F(ServerRegistryTest, ReadsRegistryTexts) {
    ServerRegistry registry(m_name);
    // The seven fields are name, address, pid, heartbeat address, memory event address, protocol
    // and minimum protocol. $PID stands for the pid until the text is written, so that a case can
    // replace it with a bad one.
    const std::string good = "hub\tSOCKET:localhost:17975\t$PID\tSOCKET:localhost:17976\tSOCKET:localhost:17977\t3\t1\n";
    const std::string second = "two\tSOCKET:localhost:18000\t$PID\tSOCKET:localhost:18001\tIPC:mem\t4\t2\n";
    // A hub whose process is gone, or whose pid is 0, is left out without an error, whereas a line
    // that cannot be read makes the result false. The pid 4294967296 is 2^32, one more than a
    // uint32_t holds.
    struct Case {
        const char* label;
        std::string text;
        // False does not mean an empty list: the hubs before the bad line are still returned.
        // "NONE address" has a good line first and gives "hub"; "bad line ends the text" has its
        // good line second and gives none.
        bool result;
        std::vector<std::string> names;
        const char* error;  // the one logged message, or null
    } cases[] = {
        {"empty", "", true, {}, nullptr},
        {"good line", good, true, {"hub"}, nullptr},
        {"eight fields", Replace(good, "\t1\n", "\t1\textra\n"), true, {"hub"}, nullptr},
        {"trailing tab", Replace(good, "\t1\n", "\t1\t\n"), true, {"hub"}, nullptr},
        {"empty lines", "\n\n" + good + "\n", true, {"hub"}, nullptr},
        {"two hubs", good + second, true, {"hub", "two"}, nullptr},
        {"six fields", Replace(good, "\t3\t1\n", "\t3\n"), false, {},
         "unexpected syntax in line (expected seven or more entries separated by tabs), ignoring: 'hub\t"},
        {"six fields and an empty one", Replace(good, "\t3\t1\n", "\t3\t\n"), false, {}, "unexpected syntax"},
        {"NONE address", good + Replace(second, "SOCKET:localhost:18000", "NONE:"), false, {"hub"},
         "unparseable line, ignoring: 'two\tNONE:"},
        {"bad pid", good + Replace(second, "$PID", "abc"), false, {"hub"}, "unparseable line, ignoring: 'two\t"},
        {"pid out of range", Replace(good, "$PID", "4294967296"), false, {}, "unparseable line"},
        {"empty name", Replace(good, "hub\t", "\t"), false, {}, "unparseable line"},
        {"bad memory address", Replace(good, "SOCKET:localhost:17977", "mem"), false, {}, "unparseable line"},
        {"bad protocol", Replace(good, "\t3\t1\n", "\tx\t1\n"), false, {}, "unparseable line"},
        {"bad line ends the text", Replace(second, "$PID", "abc") + good, false, {}, "unparseable line"},
        {"stopped hub", Replace(good, "$PID", std::to_string(StoppedPid())) + second, true, {"two"}, nullptr},
        {"pid 0", Replace(good, "$PID", "0"), true, {}, nullptr},
    };
    for (const auto& c : cases) {
        // Overwrites the whole memory, so the entry the previous case left at its end is gone. The
        // pid is filled in last, after the case's own replacements have looked for $PID.
        WriteRaw(Replace(c.text, "$PID", m_pid));
        test::LogCapture log;
        std::vector<ServerDescriptor> servers;
        // Starts as true so that the first read has to set it to false itself.
        bool timedOut = true;
        // Read twice: a damaged registry is reported once until the next write.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(registry.GetServers(servers, kWaitMs, &timedOut), c.result) << c.label;
            EXPECT_FALSE(timedOut) << c.label;
            EXPECT_EQ(Names(servers), c.names) << c.label;
        }
        if (c.error != nullptr) {
            EXPECT_EQ(log.Count(c.error), 1) << c.label;
        }
        // The total over both reads rules out a second report as well as a message the case does
        // not name.
        EXPECT_EQ(log.Size(), c.error ? 1u : 0u) << c.label;
        // A write clears the reported flag for the next case.
        registry.RemoveServer(Hub("none", 1), kWaitMs);
        // Removing a hub that is not entered writes nothing, as the next test checks, so it is
        // this registration that is sure to write.
        registry.RegisterServer(Hub("reset", 9), kWaitMs);
    }

    WriteRaw(Replace(good + second, "$PID", m_pid));
    std::vector<ServerDescriptor> servers;
    ASSERT_TRUE(registry.GetServers(servers, kWaitMs));
    // An ASSERT, since the lines below index both entries.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].address.ToString(), "SOCKET:localhost:17975");
    EXPECT_EQ(servers[0].pid, GetCurrentPid());
    EXPECT_EQ(servers[0].heartbeatAddress.ToString(), "SOCKET:localhost:17976");
    EXPECT_EQ(servers[0].memoryEventAddress.ToString(), "SOCKET:localhost:17977");
    EXPECT_EQ(servers[0].protocol, 3);
    EXPECT_EQ(servers[0].minimumProtocol, 1);
    EXPECT_EQ(servers[1].memoryEventAddress.ToString(), "IPC:mem");
    std::ostringstream text;
    text << servers[0];
    // The printed form has no name in it and puts the pid after the addresses, unlike the registry
    // line.
    EXPECT_EQ(text.str(), "ServerDescriptor: address=SOCKET:localhost:17975; heartbeatAddress=SOCKET:localhost:17976; "
                          "memoryEventAddress=SOCKET:localhost:17977; pid=" + m_pid + "; protocol=3; minimumProtocol=1");
}

TEST_F(ServerRegistryTest, RegisterReplacesInPlaceAndRemoveWritesOnlyWhenFound) {
    ServerRegistry registry(m_name);
    // Nothing has been registered yet, so it is the constructor that makes the file. The page size
    // is part of the file's name.
    EXPECT_TRUE(FileExists(test::TestConfigDirectory() + m_name + ".memory_" + std::to_string(GetPageSize())));
    ASSERT_TRUE(registry.RegisterServer(Hub("a", 20000), kWaitMs));
    ASSERT_TRUE(registry.RegisterServer(Hub("b", 20010), kWaitMs));
    ASSERT_TRUE(registry.RegisterServer(Hub("a", 20020), kWaitMs));  // same name: replaced in place
    // Shares its address with b but not its name, so either of the two being equal is enough to
    // replace an entry.
    ServerDescriptor sameAddress = Hub("c", 20010);
    ASSERT_TRUE(registry.RegisterServer(sameAddress, kWaitMs));  // same address as b: replaced
    std::string expected = "a\tSOCKET:localhost:20020\t" + m_pid +
                           "\tSOCKET:localhost:20021\tSOCKET:localhost:20022\t3\t1\n"
                           "c\tSOCKET:localhost:20010\t" + m_pid +
                           "\tSOCKET:localhost:20011\tSOCKET:localhost:20012\t3\t1\n";
    std::string memory = RawMemory();
    EXPECT_EQ(memory.substr(0, expected.size()), expected);
    // Gives npos when nothing but NULs follows the text up to the end of the memory.
    EXPECT_EQ(memory.find_first_not_of('\0', expected.size()), std::string::npos);  // NUL-filled

    ServerDescriptor found;
    EXPECT_TRUE(registry.FindServer("c", found, kWaitMs));
    EXPECT_EQ(found.address.ToString(), "SOCKET:localhost:20010");
    EXPECT_TRUE(registry.FindServer(MessageAddress::FromString("SOCKET:localhost:20020"), found, kWaitMs));
    EXPECT_EQ(found.name, "a");
    // The entry of b went when c took over its address.
    EXPECT_FALSE(registry.FindServer("b", found, kWaitMs));

    EXPECT_FALSE(registry.RemoveServer(Hub("absent", 1), kWaitMs));
    // Compares the whole memory, so a removal that finds nothing must leave each byte as it was.
    EXPECT_EQ(RawMemory(), memory);
    // The address here has port 1 while the entry has 20020: the name alone finds the entry to
    // remove.
    ASSERT_TRUE(registry.RemoveServer(Hub("a", 1), kWaitMs));
    std::vector<ServerDescriptor> servers;
    ASSERT_TRUE(registry.GetServers(servers, kWaitMs));
    EXPECT_EQ(Names(servers), std::vector<std::string>{"c"});
}

TEST_F(ServerRegistryTest, RejectsEntriesThatWouldDamageTheText) {
    ServerRegistry registry(m_name);
    struct Case {
        ServerDescriptor server;
        const char* error;
    } cases[] = {
        {Hub("logical", 1), "Failed to use logical MessageAddresses, must use AMessagePipeProvider::Resolve first on "
                            "SOCKET:localhost:1?x"},
        {Hub("empty", 1), "Failed to use empty MessageAddress"},
        {Hub("", 1), "needs a name"},
        {Hub("tab\tname", 1), "tab or line feed"},
        {Hub("memory", 1), "tab or line feed"},
        {Hub("no memory", 1), "Failed to use empty MessageAddress"},
        {Hub("kind", 1), "unknown address kind in '7:localhost:3'"},
    };
    // Hub makes well-formed addresses, so the faulty ones are put in afterwards. The indexes
    // follow the order of the table: a row added or moved there must be followed here. The name
    // "x" is what appears as "?x" in the expected message.
    cases[0].server.address.name = "x";
    cases[1].server.heartbeatAddress = MessageAddress();
    cases[4].server.memoryEventAddress.address = "a\nb";
    cases[5].server.memoryEventAddress = MessageAddress();
    // A value outside the enum, printed as its number. The expected '7:localhost:3' has port 3
    // because the memory event address is Hub's port 1 plus 2.
    cases[6].server.memoryEventAddress.kind = static_cast<MessageAddress::Kind>(7);
    for (const auto& c : cases) {
        test::LogCapture log;
        EXPECT_FALSE(registry.RegisterServer(c.server, kWaitMs)) << c.error;
        EXPECT_EQ(log.Count(c.error), 1) << c.error;
    }
    // The refusals come before any write: not even a part of an entry reached the memory.
    EXPECT_EQ(RawText(), "");
}

TEST_F(ServerRegistryTest, WritesDropStoppedHubsAndKeepEveryReadableLine) {
    ServerRegistry registry(m_name);
    std::string stopped = SerializeFor(Hub("stopped", 21000, StoppedPid()));
    // The damaged line stands between two good ones to show the difference between a read and a
    // write: the read ends at it and does not reach "last", while the write passes over it and
    // keeps "last".
    WriteRaw(SerializeFor(Hub("first", 21010)) + stopped + "damaged line\n" + SerializeFor(Hub("last", 21020)));
    std::vector<ServerDescriptor> servers;
    test::LogCapture log;
    EXPECT_FALSE(registry.GetServers(servers, kWaitMs));
    EXPECT_EQ(Names(servers), std::vector<std::string>{"first"});

    ASSERT_TRUE(registry.RegisterServer(Hub("new", 21030), kWaitMs));
    // The stopped hub and the damaged line are gone, the two others keep their order, and the new
    // entry comes after them.
    EXPECT_EQ(RawText(), SerializeFor(Hub("first", 21010)) + SerializeFor(Hub("last", 21020)) +
                             SerializeFor(Hub("new", 21030)));
    EXPECT_TRUE(registry.GetServers(servers, kWaitMs));
    EXPECT_EQ(Names(servers), (std::vector<std::string>{"first", "last", "new"}));
    EXPECT_EQ(log.Count("unparseable line, ignoring: 'damaged line'"), 0);
    // The damaged line has no tab, so it fails at the count of fields and is reported as bad
    // syntax, not as an unparseable line. The capture spans both reads and the write between them,
    // and the message still comes once.
    EXPECT_EQ(log.Count("unexpected syntax in line"), 1);
}

TEST_F(ServerRegistryTest, AFullRegistryRefusesTheEntryAndKeepsTheOthers) {
    ServerRegistry registry(m_name);
    test::LogCapture log;
    int registered = 0;
    // Names and addresses differ from round to round, the ports being 10 apart, so each success
    // adds an entry instead of replacing one. The loop ends at the first refusal.
    while (registry.RegisterServer(Hub("hub" + std::to_string(registered), 22000 + 10 * registered), kWaitMs)) {
        ++registered;
        // Ends the test if the registry never refuses; the loop would otherwise run on.
        ASSERT_LT(registered, 100);
    }
    EXPECT_GT(registered, 5);
    EXPECT_EQ(log.Count("Vantis Server registry is full"), 1);
    std::vector<ServerDescriptor> servers;
    ASSERT_TRUE(registry.GetServers(servers, kWaitMs));
    // As many entries as there were successes: the refused one was not entered and pushed no other
    // out.
    EXPECT_EQ(static_cast<int>(servers.size()), registered);
    // Strictly less, so at least one NUL still ends the text in a full registry.
    EXPECT_LT(RawText().size(), ServerRegistry::kMemorySize);
}

TEST_F(ServerRegistryTest, NothingIsReadOrWrittenWithoutTheMutex) {
    ServerRegistry registry(m_name);
    ASSERT_TRUE(registry.RegisterServer(Hub("kept", 23000), kWaitMs));
    std::string before = RawMemory();
    // Both signals must exist before the fork, as parent and child use them to reach each other.
    test::Signal locked;
    test::Signal release;
    pid_t child = fork();
    if (child == 0) {
        SharedMutex mutex(m_name + ".mutex");
        // The child signals only once it holds the mutex, so the parent does not go on to its
        // calls while the mutex is still free.
        if (mutex.Open() && mutex.Lock()) {
            locked.Notify();
        }
        release.Wait();
        _exit(0);
    }
    ASSERT_TRUE(locked.Wait());
    {
        test::LogCapture log;
        std::vector<ServerDescriptor> servers;
        bool timedOut = false;
        // With a wait of 0 the call gives up at once, and the flag tells this failure from a
        // damaged registry or a broken mutex.
        EXPECT_FALSE(registry.GetServers(servers, 0, &timedOut));
        EXPECT_TRUE(timedOut);
        // Reset before each call, so that a true left by the one before cannot pass for this
        // one's.
        timedOut = false;
        EXPECT_FALSE(registry.RegisterServer(Hub("other", 23010), 0, &timedOut));
        EXPECT_TRUE(timedOut);
        timedOut = false;
        EXPECT_FALSE(registry.RemoveServer(Hub("kept", 23000), 0, &timedOut));
        EXPECT_TRUE(timedOut);
        // A time-out is told through the flag alone and not logged.
        EXPECT_EQ(log.Size(), 0u);
    }
    release.Notify();
    waitpid(child, nullptr, 0);
    // Neither was "other" added nor "kept" removed.
    EXPECT_EQ(RawMemory(), before);
}

// The process's stop check of SetStopCheckForLockWaits, set by a test for its own
// span only.
std::atomic<bool> g_registryStopping{false};
// A plain function, since its address is what is handed over as the check; what it answers is
// therefore kept in a global.
bool RegistryStopping() { return g_registryStopping.load(); }

// Installs the stop check for one scope. The check and the flag belong to the whole process and no
// earlier value is restored, so two of these must not overlap: the end of the inner one would take
// the check from the outer one.
class ScopedGiveWay {
public:
    explicit ScopedGiveWay(bool stopping) {
        // The flag is set before the check is installed, and the destructor goes the other way
        // round, so an installed check does not answer with a value from outside the scope.
        g_registryStopping = stopping;
        ServerRegistry::SetStopCheckForLockWaits(&RegistryStopping);
    }
    ~ScopedGiveWay() {
        ServerRegistry::SetStopCheckForLockWaits(nullptr);
        g_registryStopping = false;
    }
};

// With a stop under way, a wait for the mutex another process holds ends
// before its time-out, without a time-out reported, and nothing is read or
// written; a free mutex is taken all the
// same, so a stopping process still reads and writes the registry.
TEST_F(ServerRegistryTest, AStopEndsEveryWaitForTheMutex) {
    ServerRegistry registry(m_name);
    ASSERT_TRUE(registry.RegisterServer(Hub("kept", 23100), kWaitMs));
    const struct {
        const char* what;
        // Each call takes only the time-out flag, so the same four can run twice, first with the
        // mutex held and then with it free. Their order matters in the second run: "kept" must
        // still be there for FindServer, and RemoveServer takes it out last.
        std::function<bool(bool*)> call;
    } calls[] = {
        {"GetServers",
         [&](bool* timedOut) {
             std::vector<ServerDescriptor> servers;
             return registry.GetServers(servers, kWaitMs, timedOut);
         }},
        {"FindServer", [&](bool* timedOut) {
             ServerDescriptor server;
             return registry.FindServer("kept", server, kWaitMs, timedOut);
         }},
        {"RegisterServer",
         [&](bool* timedOut) { return registry.RegisterServer(Hub("other", 23110), kWaitMs, timedOut); }},
        {"RemoveServer",
         [&](bool* timedOut) { return registry.RemoveServer(Hub("kept", 23100), kWaitMs, timedOut); }},
    };
    const std::string before = RawMemory();
    test::Signal locked;
    test::Signal release;
    pid_t child = fork();
    if (child == 0) {
        SharedMutex mutex(m_name + ".mutex");
        if (mutex.Open() && mutex.Lock()) {
            locked.Notify();
        }
        release.Wait();
        // _exit runs no destructors, so the mutex is released by hand; the second run of the calls
        // needs it free.
        mutex.Unlock();
        _exit(0);
    }
    ASSERT_TRUE(locked.Wait());
    {
        // Set after the fork, so the child that holds the mutex keeps its own copy of the flag as
        // false.
        ScopedGiveWay stopping(true);
        test::LogCapture log;
        for (const auto& c : calls) {
            // Starts as true, so the call must clear it itself: a wait ended by the stop returns
            // false like a time-out but must not be reported as one.
            bool timedOut = true;
            EXPECT_FALSE(c.call(&timedOut)) << c.what;
            EXPECT_FALSE(timedOut) << c.what;
        }
        EXPECT_EQ(log.Size(), 0u);
    }
    release.Notify();
    waitpid(child, nullptr, 0);
    EXPECT_EQ(RawMemory(), before);

    ScopedGiveWay stopping(true);
    for (const auto& c : calls) {
        bool timedOut = true;
        EXPECT_TRUE(c.call(&timedOut)) << c.what;
        EXPECT_FALSE(timedOut) << c.what;
    }
    std::vector<ServerDescriptor> servers;
    ASSERT_TRUE(registry.GetServers(servers, kWaitMs));
    // Shows that the second run really wrote: "other" was added and "kept" removed although the
    // stop was still under way.
    EXPECT_EQ(Names(servers), std::vector<std::string>{"other"});
}

TEST_F(ServerRegistryTest, ALockFailureIsAFailure) {
    // A name whose file fits a file name but whose mutex object name is too
    // long: the memory works, the named mutex cannot be made.
    std::string name(255 - (".memory_" + std::to_string(GetPageSize())).size(), 'r');
    // Puts the unique name over the first characters without changing the length. With pages of
    // 4096 bytes the suffix ".memory_4096" has 12 characters, so the name has 243 and the file
    // name exactly 255.
    name.replace(0, m_name.size(), m_name);
    // Must come before the registry, as the constructor is what logs the failure.
    test::LogCapture log;
    ServerRegistry registry(name);
    EXPECT_EQ(log.Count("Failed to create Vantis Server mutex"), 1);
    std::vector<ServerDescriptor> servers;
    bool timedOut = true;
    EXPECT_FALSE(registry.GetServers(servers, kWaitMs, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(registry.RegisterServer(Hub("hub", 24000), kWaitMs, &timedOut));
    EXPECT_FALSE(timedOut);
    // One message for each of the two calls above.
    EXPECT_EQ(log.Count("not open"), 2);
    auto memory = CreateSharedMemory(name + ".memory", ServerRegistry::kMemorySize, SharedMemory::FILE);
    memory->Delete();
}

// Two processes that open and close the same registry over and over, with
// no other holder: the last one to close removes the mutex, so the other's
// open may find it gone at any moment, and must then make it anew rather
// than fail.
TEST_F(ServerRegistryTest, OpeningRacesClosingWithoutFailing) {
    constexpr int kOpeners = 2;
    constexpr int kRounds = 3000;
    test::Signal ready;
    test::Signal start;
    std::vector<pid_t> children;
    for (int o = 0; o < kOpeners; ++o) {
        pid_t child = fork();
        if (child == 0) {
            ready.Notify();
            start.Wait();
            bool ok = true;
            for (int round = 0; round < kRounds && ok; ++round) {
                // Built and destroyed in each round, which makes the opening and closing that
                // race. The parent holds no registry of its own here, since that would keep the
                // mutex in being and there would be no race.
                ServerRegistry own(m_name);
                std::vector<ServerDescriptor> servers;
                ok = own.GetServers(servers, kWaitMs);
            }
            // A failed expectation in a child would not reach the parent's results, so the outcome
            // travels in the exit status.
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (int o = 0; o < kOpeners; ++o) {
        ready.Wait();
    }
    for (int o = 0; o < kOpeners; ++o) {
        // One notification for each child, as each of them waits once.
        start.Notify();
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        // WIFEXITED comes first because a child ended by a signal has no exit status to read.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Many writers released at once behind a barrier, each adding and removing
// an entry of its own many times, then adding its last one. When the
// read-modify-write of the registry is not one hold of the mutex, two
// writers work on the same text and one undoes the other's change: a lost
// removal leaves a round's entry behind for good, a lost addition makes its
// removal fail. The registry holds about eleven entries, so each writer
// keeps at most one at a time.
TEST_F(ServerRegistryTest, ConcurrentWritersKeepEveryEntry) {
    constexpr int kWriters = 8;
    constexpr int kRounds = 40;
    // Stays open for the whole test, so the registry is not closed for good between two writers
    // and the race here is about the entries alone.
    ServerRegistry registry(m_name);
    // Every writer reports ready and then waits for one go signal, so that
    // all of them enter the registry at the same moment.
    test::Signal ready;
    test::Signal start;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t child = fork();
        if (child == 0) {
            ServerRegistry own(m_name);
            ready.Notify();
            start.Wait();
            // This test process stays alive, so its pid keeps the entries.
            const uint32_t pid = static_cast<uint32_t>(getppid());
            const std::string prefix = "w" + std::to_string(w) + ".";
            bool ok = true;
            for (int round = 0; round < kRounds; ++round) {
                // Writer 3 in round 5 uses the ports 20305 to 20307. The rounds of a writer reach
                // 41 above its base and the bases are 100 apart, so no writer replaces another's
                // entry by its address.
                const ServerDescriptor entry = Hub(prefix + std::to_string(round), 20000 + 100 * w + round, pid);
                // The call stands before "&& ok", so it still runs after an earlier failure and
                // the rounds go on to the end.
                ok = own.RegisterServer(entry, kWaitMs) && ok;
                ok = own.RemoveServer(entry, kWaitMs) && ok;
            }
            // These ports start at 30000, well above the highest of the rounds, 20741.
            ok = own.RegisterServer(Hub(prefix + "last", 30000 + 10 * w, pid), kWaitMs) && ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (int w = 0; w < kWriters; ++w) {
        ready.Wait();
    }
    for (int w = 0; w < kWriters; ++w) {
        start.Notify();
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<ServerDescriptor> servers;
    ASSERT_TRUE(registry.GetServers(servers, kWaitMs));
    // Compared as sets, since the order of the last entries depends on which writer came first.
    std::set<std::string> names;
    for (const ServerDescriptor& server : servers) {
        names.insert(server.name);
    }
    std::set<std::string> expected;
    for (int w = 0; w < kWriters; ++w) {
        expected.insert("w" + std::to_string(w) + ".last");
    }
    // Equality catches both losses: a missing "last" and an entry left over from a round.
    EXPECT_EQ(names, expected);
}

TEST(ServerRegistryAddress, UserServerAddress) {
    struct Case {
        const char* value;  // null: unset
        const char* address;
        // The complete list: the number of messages logged must equal its size, so a row with no
        // errors also checks that nothing is logged.
        std::vector<const char*> errors;
    } cases[] = {
        {nullptr, "NONE:", {}},
        {"18000", "SOCKET:localhost:18000", {}},
        {"SOCKET:otherhost:1", "SOCKET:otherhost:1", {}},
        {"IPC:hub", "IPC:hub", {}},
        {"17980x", "SOCKET:localhost:17980x", {}},
        {"localhost:17980", "NONE:",
         {"Invalid MessageAddress: localhost:17980", "Invalid address or port for server: localhost:17980"}},
        {"garbage", "NONE:", {"Invalid address or port for server: garbage"}},
        {"99999999999", "NONE:", {"Invalid address or port for server: 99999999999"}},
        {"", "NONE:", {"Invalid address or port for server: "}},
    };
    // Begins unset, which the first row needs. Unset and empty are different cases: unset gives no
    // address without a message, empty is reported as invalid.
    test::ScopedEnvironmentVariable address("QV_HVX_ADDRESS", nullptr);
    for (const auto& c : cases) {
        address.Set(c.value);
        test::LogCapture log;
        EXPECT_EQ(ServerRegistry::GetUserServerAddress().ToString(), c.address) << (c.value ? c.value : "unset");
        EXPECT_EQ(log.Size(), c.errors.size()) << (c.value ? c.value : "unset");
        for (const char* error : c.errors) {
            EXPECT_EQ(log.Count(error), 1) << error;
        }
    }
    // The variable comes before the registry.
    address.Set("18000");
    // No hub is registered by this test, so the address can be told to come from the variable.
    EXPECT_EQ(ServerRegistry::GetServerAddress().ToString(), "SOCKET:localhost:18000");
}

}  // namespace
}  // namespace qv
