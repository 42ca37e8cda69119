// Hostile peers on both ends of a descriptor hand-over: a sender whose
// answers are cut short or carry the wrong descriptors, and clients that send
// nothing, never read or end before their answer. Each gets a clear error,
// the sender goes on serving the others, and no descriptor stays open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <logging/logger.h>
#include <resourcesharingservice/descriptorpassing.h>
#include <systemcalls/owneddescriptor.h>

namespace qv::graphics::ResourceSharingService {
namespace {

std::string AttackSocketName() {
    static std::atomic<int> counter{0};
    return "dorvale-test-attack." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// The descriptors this process holds open.
int OpenDescriptorCount() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(directory) != nullptr) {
        ++count;
    }
    closedir(directory);
    return count;
}

// The texts of the error and warning lines logged while it lives.
class ProblemLog {
public:
    ProblemLog() : m_handler(std::make_shared<Handler>()) { Logger::Get().AddHandler(m_handler); }
    ~ProblemLog() { Logger::Get().RemoveHandler(m_handler.get()); }
    std::string Text() const {
        std::lock_guard lock(m_handler->mutex);
        return m_handler->text;
    }

private:
    struct Handler : public LogHandler {
        Handler() : LogHandler(nullptr, 17) {}
        void Log(const LogRecord& record) override {
            if (record.level <= kLogWarning) {
                std::lock_guard lock(mutex);
                text += record.text + "\n";
            }
        }
        mutable std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<Handler> m_handler;
};

sockaddr_un AbstractAddressOf(const std::string& name, socklen_t* length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// A connection to the abstract socket name; empty on failure.
OwnedDescriptor ConnectTo(const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un address = AbstractAddressOf(name, &length);
    OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket && connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        socket.Reset();
    }
    return socket;
}

// A request as a client sends it: the mark "DPRQ" and the key's two words.
std::vector<char> RequestFor(const Uuid& key) {
    const uint32_t head[2] = {0x51525044, 0};
    const uint64_t words[2] = {key.GetFirstWord(), key.GetSecondWord()};
    std::vector<char> bytes(sizeof(head) + sizeof(words));
    std::memcpy(bytes.data(), head, sizeof(head));
    std::memcpy(bytes.data() + sizeof(head), words, sizeof(words));
    return bytes;
}

// Sends bytes with descriptors (SCM_RIGHTS) on connection.
bool SendWithDescriptors(int connection, const void* bytes, size_t size, const std::vector<int>& descriptors) {
    iovec data{const_cast<void*>(bytes), size};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    }
    return sendmsg(connection, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// The answer header: mark "DPFD", a count and a generation.
struct Answer {
    uint32_t mark = 0x44465044;
    uint32_t count = 0;
    uint64_t generation = 7;
};

// The receiver against a sender that misbehaves: each answer is refused with
// its reason, and every descriptor that came with it is closed.
TEST(ReceiveDescriptorsAttacked, RefusesEveryBrokenAnswerAndKeepsNoDescriptor) {
    struct Case {
        const char* what;
        // What the fake sender does once it accepted the connection (and read
        // the request, unless it says otherwise); the memfds are its to send.
        std::function<void(int connection, const std::vector<int>& memfds)> act;
        const char* error;
    } cases[] = {
        {"a header cut short, with a descriptor",
         [](int connection, const std::vector<int>& memfds) {
             const Answer answer{0x44465044, 1, 7};
             SendWithDescriptors(connection, &answer, 8, {memfds[0]});
         },
         "a malformed answer of 8 bytes"},
        {"a wrong mark",
         [](int connection, const std::vector<int>& memfds) {
             const Answer answer{0x12345678, 1, 7};
             SendWithDescriptors(connection, &answer, sizeof(answer), {memfds[0]});
         },
         "a malformed answer of 16 bytes"},
        {"more descriptors than the answer names",
         [](int connection, const std::vector<int>& memfds) {
             const Answer answer{0x44465044, 1, 7};
             SendWithDescriptors(connection, &answer, sizeof(answer), {memfds[0], memfds[1]});
         },
         "the answer names 1 descriptors and 2 came"},
        {"fewer descriptors than the answer names",
         [](int connection, const std::vector<int>& memfds) {
             const Answer answer{0x44465044, 2, 7};
             SendWithDescriptors(connection, &answer, sizeof(answer), {memfds[0]});
         },
         "the answer names 2 descriptors and 1 came"},
        {"more descriptors than any answer holds",
         [](int connection, const std::vector<int>& memfds) {
             const Answer answer{0x44465044, 10, 7};
             SendWithDescriptors(connection, &answer, sizeof(answer), memfds);
         },
         "the answer was cut off"},
        {"an answer of nothing on offer", [](int connection,
                                             const std::vector<int>&) {
             const Answer answer{0x44465044, 0, 0};
             SendWithDescriptors(connection, &answer, sizeof(answer), {});
         },
         "nothing on offer"},
        {"a close after the request", [](int, const std::vector<int>&) {}, "without an answer"},
    };
    std::vector<OwnedDescriptor> memories;
    std::vector<int> memfds;
    for (int i = 0; i < 10; ++i) {
        memories.emplace_back(memfd_create("sent", MFD_CLOEXEC));
        ASSERT_TRUE(memories.back().IsValid());
        memfds.push_back(memories.back().Get());
    }
    const Uuid key(9, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = AttackSocketName();
        socklen_t length = 0;
        const sockaddr_un address = AbstractAddressOf(name, &length);
        const int before = OpenDescriptorCount();
        {
            OwnedDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(listening.IsValid());
            ASSERT_EQ(bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
            ASSERT_EQ(listen(listening.Get(), 4), 0);
            std::thread sender([&] {
                const OwnedDescriptor connection(accept4(listening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
                std::vector<char> request(RequestFor(key).size());
                if (connection && recv(connection.Get(), request.data(), request.size(), MSG_WAITALL) > 0) {
                    c.act(connection.Get(), memfds);
                }
            });
            ProblemLog log;
            ReceivedDescriptors received;
            EXPECT_FALSE(ReceiveDescriptors(name, key, 10000, &received));
            EXPECT_TRUE(received.GetDescriptors().empty());
            sender.join();
            EXPECT_NE(log.Text().find(c.error), std::string::npos) << log.Text();
        }
        EXPECT_EQ(OpenDescriptorCount(), before) << "a descriptor stayed open";
    }
}

// A sender that takes the request and never answers: the receiver gives up
// at its time-out, and one that ends meanwhile is reported as closed.
TEST(ReceiveDescriptorsAttacked, GivesUpOnASilentSenderAndOneThatEnds) {
    for (const bool ends : {false, true}) {
        SCOPED_TRACE(ends ? "the sender's process ends" : "the sender stays silent");
        const std::string name = AttackSocketName();
        socklen_t length = 0;
        const sockaddr_un address = AbstractAddressOf(name, &length);
        const int before = OpenDescriptorCount();
        {
            OwnedDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
            ASSERT_EQ(listen(listening.Get(), 4), 0);
            // The sender: a process that reads the request, then (when it
            // ends) exits without an answer, or waits for its parent.
            int release[2] = {-1, -1};
            ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
            const pid_t child = fork();
            if (child == 0) {
                close(release[1]);
                const int connection = accept4(listening.Get(), nullptr, nullptr, 0);
                char request[24];
                const bool asked = recv(connection, request, sizeof(request), MSG_WAITALL) == sizeof(request);
                if (!ends) {
                    char word = 0;
                    (void)!read(release[0], &word, 1);
                }
                _exit(asked ? 0 : 1);
            }
            ASSERT_GT(child, 0);
            close(release[0]);
            listening.Close();
            ProblemLog log;
            ReceivedDescriptors received;
            EXPECT_FALSE(ReceiveDescriptors(name, Uuid(1, 1), ends ? 10000 : 100, &received));
            EXPECT_NE(log.Text().find(ends ? "without an answer" : "no answer within 100 ms"), std::string::npos)
                << log.Text();
            close(release[1]);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sender got the whole request";
        }
        EXPECT_EQ(OpenDescriptorCount(), before) << "a descriptor stayed open";
    }
}

// The sender against clients that misbehave. This process is the allowed
// client whose raw connections misbehave; a well-behaved client process is
// served beside them within the same Serve calls.
class DescriptorSenderAttacked : public testing::Test {
protected:
    static constexpr int kRequestWaitMs = 200;

    void SetUp() override {
        m_before = OpenDescriptorCount();
        m_sender = std::make_unique<DescriptorSender>(kRequestWaitMs);
        ASSERT_TRUE(m_sender->Open(AttackSocketName()));
        OwnedDescriptor memory(memfd_create("frame", MFD_CLOEXEC));
        ASSERT_TRUE(memory.IsValid());
        ASSERT_NE(m_sender->Offer(m_key, {memory.Get()}), 0u);
        ASSERT_TRUE(m_sender->AllowPeer(static_cast<uint32_t>(getpid())));
    }
    void TearDown() override {
        m_sender.reset();
        EXPECT_EQ(OpenDescriptorCount(), m_before) << "a descriptor stayed open";
    }

    // A client process that asks for the offer; true when it got it, with
    // the sender serving (the misbehaving connections beside it) meanwhile.
    bool ServeAnHonestClient() {
        const std::string name = m_sender->GetName();
        const Uuid key = m_key;
        const pid_t child = fork();
        if (child == 0) {
            ReceivedDescriptors received;
            _exit(ReceiveDescriptors(name, key, 10000, &received) ? 0 : 1);
        }
        if (child <= 0) {
            return false;
        }
        m_sender->AllowPeer(static_cast<uint32_t>(child));
        int served = 0;
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            served += m_sender->Serve(50);
        }
        m_sender->ForgetPeer(static_cast<uint32_t>(child));
        return served == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Serves until connection sees its end (the sender closed it).
    bool ServeUntilClosed(int connection) {
        for (int i = 0; i < 400; ++i) {
            m_sender->Serve(25);
            char byte = 0;
            const ssize_t got = recv(connection, &byte, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                return true;
            }
        }
        return false;
    }

    int m_before = 0;
    const Uuid m_key{0xfeed, 0xf00d};
    std::unique_ptr<DescriptorSender> m_sender;
};

TEST_F(DescriptorSenderAttacked, ClientsThatSendNothingOrHalfARequestAreClosedAfterTheirWait) {
    const std::vector<char> request = RequestFor(m_key);
    struct Case {
        const char* what;
        size_t sent;  // bytes of the request sent before falling silent
    } cases[] = {{"nothing", 0}, {"half a request", request.size() / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProblemLog log;
        const OwnedDescriptor silent = ConnectTo(m_sender->GetName());
        ASSERT_TRUE(silent.IsValid());
        ASSERT_EQ(send(silent.Get(), request.data(), c.sent, MSG_NOSIGNAL), static_cast<ssize_t>(c.sent));
        m_sender->Serve(0);
        EXPECT_EQ(m_sender->GetWaitingCount(), 1u);
        EXPECT_TRUE(ServeAnHonestClient()) << "served beside the silent one";
        EXPECT_TRUE(ServeUntilClosed(silent.Get()));
        EXPECT_EQ(m_sender->GetWaitingCount(), 0u);
        EXPECT_NE(log.Text().find("sent no request"), std::string::npos) << log.Text();
    }
}

TEST_F(DescriptorSenderAttacked, AClientThatNeverReadsCostsTheSenderNothing) {
    // Each asks and never reads its answer, descriptors and all; the sender
    // neither waits for them nor keeps anything of them.
    std::vector<OwnedDescriptor> deaf;
    const std::vector<char> request = RequestFor(m_key);
    for (int i = 0; i < 3; ++i) {
        deaf.push_back(ConnectTo(m_sender->GetName()));
        ASSERT_TRUE(deaf.back().IsValid());
        ASSERT_EQ(send(deaf.back().Get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    int served = 0;
    for (int i = 0; i < 100 && served < 3; ++i) {
        served += m_sender->Serve(50);
    }
    EXPECT_EQ(served, 3);
    EXPECT_EQ(m_sender->GetWaitingCount(), 0u);
    EXPECT_TRUE(ServeAnHonestClient());
    // Closing them unread drops the descriptors in flight (TearDown counts).
}

TEST_F(DescriptorSenderAttacked, AFloodOfConnectionsClosesTheOldestAndMalformedRequestsGetNothing) {
    ProblemLog log;
    std::vector<OwnedDescriptor> flood;
    for (size_t i = 0; i <= DescriptorSender::kMaxWaitingConnections; ++i) {
        flood.push_back(ConnectTo(m_sender->GetName()));
        ASSERT_TRUE(flood.back().IsValid());
        m_sender->Serve(0);
    }
    EXPECT_EQ(m_sender->GetWaitingCount(), DescriptorSender::kMaxWaitingConnections);
    EXPECT_TRUE(ServeUntilClosed(flood.front().Get())) << "the oldest was closed";
    EXPECT_NE(log.Text().find("the oldest"), std::string::npos) << log.Text();
    flood.clear();

    // A request of the wrong mark is closed unanswered.
    const OwnedDescriptor strange = ConnectTo(m_sender->GetName());
    std::vector<char> request = RequestFor(m_key);
    request[0] ^= 0x7f;
    ASSERT_EQ(send(strange.Get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(ServeUntilClosed(strange.Get()));
    EXPECT_NE(log.Text().find("a malformed request"), std::string::npos) << log.Text();
    EXPECT_TRUE(ServeAnHonestClient());
}

// A client process whose connection the sender took, and that sends its
// request and ends before the answer: ended and reaped, or ended and not yet
// reaped. The sender sends it nothing, says why and serves the next.
TEST_F(DescriptorSenderAttacked, AClientThatEndsBetweenAskingAndReceivingGetsNothing) {
    for (const bool reaped : {false, true}) {
        SCOPED_TRACE(reaped ? "reaped" : "not yet reaped");
        ProblemLog log;
        const std::string name = m_sender->GetName();
        const std::vector<char> request = RequestFor(m_key);
        int connected[2] = {-1, -1};
        int release[2] = {-1, -1};
        ASSERT_EQ(pipe2(connected, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            // Only the parent's ends stay open elsewhere: a parent that ends
            // early (a failed assertion, a killed run) ends the child too.
            close(connected[0]);
            close(release[1]);
            const OwnedDescriptor connection = ConnectTo(name);
            char word = 'c';
            if (!connection || write(connected[1], &word, 1) != 1 || read(release[0], &word, 1) != 1) {
                _exit(1);
            }
            _exit(send(connection.Get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(request.size())
                      ? 0
                      : 1);
        }
        ASSERT_GT(child, 0);
        const OwnedDescriptor connectedRead(connected[0]);
        const OwnedDescriptor releaseWrite(release[1]);
        close(connected[1]);
        close(release[0]);
        ASSERT_TRUE(m_sender->AllowPeer(static_cast<uint32_t>(child)));
        char word = 0;
        ASSERT_EQ(read(connectedRead.Get(), &word, 1), 1);
        for (int i = 0; i < 100 && m_sender->GetWaitingCount() == 0; ++i) {
            m_sender->Serve(50);
        }
        ASSERT_EQ(m_sender->GetWaitingCount(), 1u) << "the connection was taken";
        ASSERT_EQ(write(releaseWrite.Get(), &word, 1), 1);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | (reaped ? 0 : WNOWAIT)), 0);
        EXPECT_EQ(info.si_status, 0) << "it asked";
        int served = 0;
        for (int i = 0; i < 100 && m_sender->GetWaitingCount() > 0; ++i) {
            served += m_sender->Serve(50);
        }
        EXPECT_EQ(served, 0);
        EXPECT_NE(log.Text().find("before its answer"), std::string::npos) << log.Text();
        if (!reaped) {
            waitpid(child, nullptr, 0);
        }
        EXPECT_TRUE(ServeAnHonestClient());
    }
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService
