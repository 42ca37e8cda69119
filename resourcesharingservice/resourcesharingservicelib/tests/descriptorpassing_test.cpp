// Descriptors handed to another process: memfds stand in for GPU memory;
// only the allowed client process gets them, each resource's its own.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <resourcesharingservice/descriptorpassing.h>

namespace qv::graphics::ResourceSharingService {
namespace {

std::string SocketName() {
    static std::atomic<int> counter{0};
    return "dorvale-test-descriptors." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// A forked child running body, which gives the exit code.
pid_t StartChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    return child;
}

int WaitForChild(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Child exit codes.
constexpr int kReceived = 0;
constexpr int kRefused = 2;
constexpr int kWrongContent = 3;

const char kFrame[] = "pixels of frame 1";
const char kReply[] = "seen by the client";
const Uuid kResource(0x5eed, 1);

// Takes the descriptor, checks what the server wrote and writes a reply
// through it.
int ReadThroughReceived(const std::string& name, uint64_t generation) {
    ReceivedDescriptors received;
    if (!ReceiveDescriptors(name, kResource, -1, &received)) {
        return kRefused;
    }
    if (received.GetGeneration() != generation || received.GetDescriptors().size() != 1) {
        return kWrongContent;
    }
    char text[sizeof(kFrame)] = {};
    const int memory = received.GetDescriptors()[0].Get();
    if (pread(memory, text, sizeof(text), 0) != static_cast<ssize_t>(sizeof(text)) ||
        std::memcmp(text, kFrame, sizeof(kFrame)) != 0) {
        return kWrongContent;
    }
    return pwrite(memory, kReply, sizeof(kReply), 64) == static_cast<ssize_t>(sizeof(kReply)) ? kReceived
                                                                                               : kWrongContent;
}

class DescriptorPassing : public testing::Test {
protected:
    void SetUp() override {
        m_memory = memfd_create("frame", MFD_CLOEXEC);
        ASSERT_GE(m_memory, 0);
        ASSERT_EQ(pwrite(m_memory, kFrame, sizeof(kFrame), 0), static_cast<ssize_t>(sizeof(kFrame)));
        ASSERT_TRUE(m_sender.Open(m_name));
        m_generation = m_sender.Offer(kResource, {m_memory});
        ASSERT_NE(m_generation, 0u);
    }
    void TearDown() override { close(m_memory); }

    std::string m_name = SocketName();
    int m_memory = -1;
    uint64_t m_generation = 0;
    DescriptorSender m_sender;
};

TEST_F(DescriptorPassing, TheKnownClientProcessReadsAndWritesTheServersMemory) {
    const pid_t child = StartChild([this] { return ReadThroughReceived(m_name, m_generation); });
    ASSERT_GT(child, 0);
    m_sender.AllowPeer(static_cast<uint32_t>(child));
    EXPECT_EQ(m_sender.Serve(-1), 1);
    ASSERT_EQ(WaitForChild(child), kReceived);
    char reply[sizeof(kReply)] = {};
    ASSERT_EQ(pread(m_memory, reply, sizeof(reply), 64), static_cast<ssize_t>(sizeof(reply)));
    EXPECT_STREQ(reply, kReply);
}

TEST_F(DescriptorPassing, OtherProcessesAndEmptyOffersGetNothing) {
    struct Case {
        const char* what;
        bool allow;
        bool offer;
    } cases[] = {
        {"a process the sender does not know", false, true},
        {"a known process while nothing is on offer", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.offer) {
            m_sender.Withdraw(kResource);
        }
        const pid_t child = StartChild([this] { return ReadThroughReceived(m_name, m_generation); });
        ASSERT_GT(child, 0);
        if (c.allow) {
            m_sender.AllowPeer(static_cast<uint32_t>(child));
        }
        m_sender.AllowPeer(static_cast<uint32_t>(getpid()));  // someone else is known
        EXPECT_EQ(m_sender.Serve(-1), 0);
        EXPECT_EQ(WaitForChild(child), kRefused);
    }
}

// A child that runs until the test writes to its pipe.
struct WaitingChild {
    WaitingChild() {
        int ends[2] = {-1, -1};
        if (pipe(ends) != 0) {
            return;
        }
        pid = StartChild([ends] {
            char word = 0;
            close(ends[1]);
            return read(ends[0], &word, 1) == 1 ? 0 : 1;
        });
        close(ends[0]);
        release = ends[1];
    }
    ~WaitingChild() { Reap(); }
    // Lets the child end and waits until it ended, without reaping it: its
    // process id stays taken (a zombie) and cannot name another process.
    void End() {
        if (release >= 0) {
            const char word = 'x';
            (void)!write(release, &word, 1);
            close(release);
            release = -1;
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        }
    }
    void Reap() {
        End();
        if (pid > 0) {
            WaitForChild(pid);
            pid = -1;
        }
    }
    pid_t pid = -1;
    int release = -1;
};

// Only a running process becomes a peer, and one that ended is forgotten:
// its id may name another process later.
TEST(DescriptorSender, OnlyRunningProcessesArePeersUntilTheyEnd) {
    DescriptorSender sender;
    WaitingChild ended;
    WaitingChild reaped;
    WaitingChild running;
    ASSERT_GT(ended.pid, 0);
    ASSERT_GT(reaped.pid, 0);
    ASSERT_GT(running.pid, 0);
    ended.End();
    const pid_t reapedPid = reaped.pid;
    reaped.Reap();
    struct Case {
        const char* what;
        uint32_t pid;
        bool allowed;
    } cases[] = {
        {"process id 0", 0, false},
        {"no process id", 0x80000000u, false},
        {"a process that ended", static_cast<uint32_t>(ended.pid), false},
        {"a process that ended and was reaped", static_cast<uint32_t>(reapedPid), false},
        {"this process", static_cast<uint32_t>(getpid()), true},
        {"a running process", static_cast<uint32_t>(running.pid), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sender.AllowPeer(c.pid), c.allowed);
        EXPECT_EQ(sender.IsPeer(c.pid), c.allowed);
    }
    const uint64_t generation = sender.UpdatePeers();
    EXPECT_TRUE(sender.AllowPeer(static_cast<uint32_t>(running.pid))) << "allowed again";
    EXPECT_EQ(sender.UpdatePeers(), generation) << "nothing changed";

    running.End();
    EXPECT_NE(sender.UpdatePeers(), generation);
    EXPECT_FALSE(sender.IsPeer(static_cast<uint32_t>(running.pid))) << "the process ended";
    EXPECT_TRUE(sender.HasPeers());
    sender.ForgetPeer(static_cast<uint32_t>(getpid()));
    EXPECT_FALSE(sender.HasPeers());
}

// Client processes come and go on another thread (the server device's)
// while the sender serves and the frames follow its peers.
TEST_F(DescriptorPassing, PeersChangeWhileTheSenderServes) {
    const auto self = static_cast<uint32_t>(getpid());
    std::atomic<bool> done{false};
    std::thread clients([&] {
        for (int i = 0; i < 2000; ++i) {
            m_sender.AllowPeer(self);
            m_sender.ForgetPeer(self);
        }
        done.store(true);
    });
    while (!done.load()) {
        m_sender.UpdatePeers();
        m_sender.HasPeers();
        m_sender.Serve(0);
    }
    clients.join();
    EXPECT_EQ(m_sender.UpdatePeers(), 4000u);
    EXPECT_FALSE(m_sender.HasPeers());
}

TEST(DescriptorSender, RefusesBadNamesAndTakenOnes) {
    DescriptorSender sender;
    for (const std::string& name : {std::string(), std::string("a\0b", 3), std::string(101, 'x')}) {
        EXPECT_FALSE(sender.Open(name));
    }
    const std::string name = SocketName();
    ASSERT_TRUE(sender.Open(name));
    DescriptorSender second;
    EXPECT_FALSE(second.Open(name)) << "the name is taken";
    EXPECT_EQ(sender.Offer(kResource, {-1}), 0u);
    EXPECT_EQ(sender.Offer(kResource, {}), 0u);
    EXPECT_EQ(sender.Offer(kResource, std::vector<int>(DescriptorSender::kMaxDescriptors + 1, 0)), 0u);
    EXPECT_EQ(sender.GetOfferCount(), 0u);
    EXPECT_EQ(sender.Serve(0), 0) << "nobody waits";
    ReceivedDescriptors received;
    EXPECT_FALSE(ReceiveDescriptors(SocketName(), kResource, 0, &received)) << "no sender there";
    EXPECT_FALSE(ReceiveDescriptors("", kResource, 0, &received));
}

// What a client process read through one resource's offer.
struct Asked {
    int exitCode = -1;
    uint64_t generation = 0;
    std::string bytes;
};

// A client process asks sender for key's offer and reads the memory it gets;
// the sender serves until the client has ended.
Asked AskInAChild(DescriptorSender& sender, const Uuid& key) {
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) {
        return {};
    }
    const std::string name = sender.GetName();
    const pid_t child = StartChild([&] {
        close(ends[0]);
        ReceivedDescriptors received;
        if (!ReceiveDescriptors(name, key, -1, &received)) {
            return kRefused;
        }
        char bytes[64] = {};
        const ssize_t count = pread(received.GetDescriptors()[0].Get(), bytes, sizeof(bytes), 0);
        const uint64_t generation = received.GetGeneration();
        const bool written = count > 0 && write(ends[1], &generation, sizeof(generation)) == sizeof(generation) &&
                             write(ends[1], bytes, static_cast<size_t>(count)) == count;
        return written ? kReceived : kWrongContent;
    });
    close(ends[1]);
    Asked asked;
    if (child <= 0) {
        close(ends[0]);
        return asked;
    }
    sender.AllowPeer(static_cast<uint32_t>(child));
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        sender.Serve(50);
    }
    asked.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (read(ends[0], &asked.generation, sizeof(asked.generation)) == sizeof(asked.generation)) {
        char bytes[64] = {};
        const ssize_t count = read(ends[0], bytes, sizeof(bytes));
        asked.bytes.assign(bytes, count > 0 ? static_cast<size_t>(count) : 0);
    }
    close(ends[0]);
    sender.ForgetPeer(static_cast<uint32_t>(child));
    return asked;
}

// A memfd holding text, standing in for one resource's GPU memory.
int MemoryHolding(const std::string& text) {
    const int memory = memfd_create("gpu memory", MFD_CLOEXEC);
    if (memory >= 0 && pwrite(memory, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        close(memory);
        return -1;
    }
    return memory;
}

// Two resources (the device view and the scene view, say) on one sender: each
// client gets the memory of the resource it asks for, before and after one of
// them is withdrawn and offered anew, and every offer has a generation of its
// own. The offer owns copies: the resource's own descriptor may go at once.
TEST(DescriptorSender, EachResourceOnOneSenderHasItsOwnOffer) {
    DescriptorSender sender;
    ASSERT_TRUE(sender.Open(SocketName()));
    const Uuid deviceView(1, 2);
    const Uuid sceneView(3, 4);
    const int deviceMemory = MemoryHolding("frame of the device view");
    const int sceneMemory = MemoryHolding("frame of the scene view");
    ASSERT_GE(deviceMemory, 0);
    ASSERT_GE(sceneMemory, 0);
    const uint64_t deviceGeneration = sender.Offer(deviceView, {deviceMemory});
    const uint64_t sceneGeneration = sender.Offer(sceneView, {sceneMemory});
    close(deviceMemory);
    close(sceneMemory);
    ASSERT_NE(deviceGeneration, 0u);
    ASSERT_NE(sceneGeneration, 0u);
    EXPECT_NE(deviceGeneration, sceneGeneration);

    struct Step {
        const char* what;
        const Uuid& key;
        const char* bytes;  // null: refused
    };
    const auto expect = [&](const Step& step, uint64_t generation) {
        SCOPED_TRACE(step.what);
        const Asked asked = AskInAChild(sender, step.key);
        if (step.bytes == nullptr) {
            EXPECT_EQ(asked.exitCode, kRefused);
            return;
        }
        ASSERT_EQ(asked.exitCode, kReceived);
        EXPECT_EQ(asked.bytes, step.bytes);
        EXPECT_EQ(asked.generation, generation);
    };
    expect({"the device view", deviceView, "frame of the device view"}, deviceGeneration);
    expect({"the scene view", sceneView, "frame of the scene view"}, sceneGeneration);

    // The device view's memory is released: the scene view's offer stays.
    sender.Withdraw(deviceView);
    EXPECT_EQ(sender.GetOfferCount(), 1u);
    expect({"the device view, withdrawn", deviceView, nullptr}, 0);
    expect({"the scene view, beside it", sceneView, "frame of the scene view"}, sceneGeneration);

    // ... and offered anew on fresh memory, under a generation never given.
    const int renewed = MemoryHolding("second frame of the device view");
    ASSERT_GE(renewed, 0);
    const uint64_t renewedGeneration = sender.Offer(deviceView, {renewed});
    close(renewed);
    EXPECT_GT(renewedGeneration, std::max(deviceGeneration, sceneGeneration));
    expect({"the device view, renewed", deviceView, "second frame of the device view"}, renewedGeneration);
    expect({"the scene view, still", sceneView, "frame of the scene view"}, sceneGeneration);
    expect({"a resource never offered", Uuid(5, 6), nullptr}, 0);
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService
