// The pipe provider: host and port parsing, resolution, caching, binding to
// loopback, retries, disposal and clean-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <messaging/amessagepipeprovider.h>

#include "testsupport.h"
#include "zmqmessagingimpl.h"

namespace qv {
namespace {

using test::LogCapture;

// GoogleTest builds a new fixture object for each TEST_F, so SetUp asks for a context and its
// provider before each test body.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_context = test::NewContext();
        // A fatal failure here leaves SetUp at once, and GoogleTest then skips the test body, so
        // neither the next line nor a test works with a null context.
        ASSERT_NE(m_context, nullptr);
        m_provider = m_context->GetPipeProvider();
    }

    static std::string LastEndpoint(AMessagePipe* pipe) {
        // The cast gives null for a null pipe or one of another class. The empty string returned
        // then makes the caller's comparison fail instead of crashing. For a bound socket,
        // ZeroMQ's last_endpoint reports the actual endpoint, including a port the system picked.
        auto* base = dynamic_cast<ZMQMessagePipeBase*>(pipe);
        return base != nullptr ? base->GetSocket().get(zmq::sockopt::last_endpoint) : std::string();
    }

    AMessageContext* m_context = nullptr;
    AMessagePipeProvider* m_provider = nullptr;
};

TEST(ParseHostPortTest, Table) {
    // host and port are compared only where ok is true; the rows that fail carry placeholders
    // there.
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // A missing port becomes 17975 and a missing host becomes localhost. The last colon separates
    // the two, so "a:b:19000" gives host "a:b". Text after the digits is ignored, as in
    // "18000abc", but a port with no leading digits, zero, or a number too large for a port is
    // refused.
    const Case cases[] = {
        {"myhost", true, "myhost", 17975},
        {":18000", true, "localhost", 18000},
        {"host:18000abc", true, "host", 18000},
        {"a:b:19000", true, "a:b", 19000},
        {"", true, "localhost", 17975},
        {"host:abc", false, "", 0},
        {"host:0", false, "", 0},
        {"host:", false, "", 0},
        {"host:99999", false, "", 0},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::string host;
        // -1 is no valid port, so a parse that reports success without writing the port fails the
        // comparison below.
        int port = -1;
        EXPECT_EQ(ZMQMessagePipeProvider::ParseHostPort(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(log.Count(std::string("Invalid port in ") + c.text, kLogError), 1) << c.text;
        }
    }
}

TEST_F(ProviderTest, ResolveLoopback) {
    const MessageAddress named(MessageAddress::LOOPBACK, "default", "x");
    // For loopback the name is folded into the address with a dot, "default" and "x" giving
    // "default.x", and the resolved name is empty. Without a name the address stays as it is, even
    // when forced, and an empty address is replaced by "_".
    EXPECT_EQ(m_provider->Resolve(named, false), MessageAddress(MessageAddress::LOOPBACK, "default.x", ""));
    EXPECT_EQ(m_provider->Resolve(named.WithName(""), true), MessageAddress(MessageAddress::LOOPBACK, "default", ""));
    EXPECT_EQ(m_provider->Resolve(MessageAddress(MessageAddress::LOOPBACK, "", "y"), false),
              MessageAddress(MessageAddress::LOOPBACK, "_.y", ""));

    const MessageAddress address = test::UniqueLoopbackAddress("x");
    AMessagePipeEventSender* sender = m_provider->GetEventSender(address, "", false);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(LastEndpoint(sender), "inproc://" + address.address + ".x");
}

TEST_F(ProviderTest, ResolveSocket) {
    const MessageAddress hub(MessageAddress::SOCKET, "localhost:18000", "");
    // Without a name and without force, a socket address resolves to itself, keeping its
    // configured port.
    EXPECT_EQ(m_provider->Resolve(hub, false), MessageAddress(MessageAddress::SOCKET, "localhost:18000", ""));
    const MessageAddress named = hub.WithName(test::UniqueName("sparseDevice"));
    const MessageAddress first = m_provider->Resolve(named, false);
    EXPECT_EQ(first.kind, MessageAddress::SOCKET);
    // rfind with position 0 can match only at the start, so this is a prefix test. The port after
    // it is chosen at run time, so the test asks no more than that it is positive.
    EXPECT_EQ(first.address.rfind("localhost:", 0), 0u);
    EXPECT_GT(first.GetPort(), 0);
    // The first result is remembered: a second port here would send clients and servers of the
    // same name to different places.
    EXPECT_EQ(m_provider->Resolve(named, false), first);
    // A forced resolution picks a fresh port; the earlier one was free a
    // moment ago, so the system hands out another.
    const MessageAddress forced = m_provider->Resolve(hub, true);
    EXPECT_NE(forced.GetPort(), 18000);
    // The forced result replaces the remembered one, so a plain resolution of the hub no longer
    // gives 18000.
    EXPECT_EQ(m_provider->Resolve(hub, false), forced);

    // Three ways to be unresolvable: a default address, the IPC kind, and a port that does not
    // parse. Each gives a default address from Resolve and null, not an exception, from the server
    // getter.
    for (const MessageAddress& unresolvable :
         {MessageAddress(), MessageAddress(MessageAddress::IPC, "x", "y"),
          MessageAddress(MessageAddress::SOCKET, "host:abc", "z")}) {
        EXPECT_EQ(m_provider->Resolve(unresolvable, false), MessageAddress()) << unresolvable.ToString();
        EXPECT_EQ(m_provider->GetRequestReplyServer(unresolvable, ""), nullptr);
    }
}

TEST_F(ProviderTest, SameKeySamePipe) {
    const MessageAddress address = test::UniqueLoopbackAddress("server");
    AMessagePipeRequestReply* server = m_provider->GetRequestReplyServer(address, "");
    ASSERT_NE(server, nullptr);
    // Asking for a server again with the same address and name must return the existing pipe,
    // since a second one could not bind the same endpoint.
    EXPECT_EQ(m_provider->GetRequestReplyServer(address, ""), server);
    AMessagePipeRequestReply* first = m_provider->GetRequestReplyClient(address, "one");
    AMessagePipeRequestReply* second = m_provider->GetRequestReplyClient(address, "two");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    // Two different pipe objects could still share one socket, so the raw ZeroMQ handles are
    // compared as well.
    EXPECT_NE(dynamic_cast<ZMQMessagePipeBase*>(first)->GetSocket().handle(),
              dynamic_cast<ZMQMessagePipeBase*>(second)->GetSocket().handle());
    EXPECT_EQ(m_provider->GetRequestReplyClient(address, "one"), first);
    EXPECT_EQ(first->GetName(), "one");
}

// An IPv4 address of this machine other than loopback, if it has one.
std::string NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::string found;
    // The loop ends through found.empty() instead of a return, so control reaches freeifaddrs once
    // an address has been found.
    for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* ip = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(ip->sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &ip->sin_addr, text, sizeof(text));
        // The text is copied into the string, so the result stays valid after the list is freed.
        found = text;
    }
    freeifaddrs(list);
    return found;
}

TEST_F(ProviderTest, LocalhostServersBindLoopbackOnly) {
    // The mixed-case spelling shows that the host is compared without regard to case.
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1"}) {
        const MessageAddress address(MessageAddress::SOCKET, std::string(host) + ":17975",
                                     test::UniqueName("sparseDevice"));
        AMessagePipeRequestReply* server = m_provider->GetRequestReplyServer(address, "");
        ASSERT_NE(server, nullptr) << host;
        // A named address gets a port of its own, so the port is read back from the server and not
        // taken from the 17975 in the address.
        const int port = server->GetAddress().GetPort();
        EXPECT_EQ(LastEndpoint(server), "tcp://127.0.0.1:" + std::to_string(port)) << host;
        AMessagePipeEventSender* publisher = m_provider->GetEventSender(address, "data", false);
        ASSERT_NE(publisher, nullptr) << host;
        // The publisher is a separate socket whose port is not known here, so only the loopback
        // prefix is checked.
        EXPECT_EQ(LastEndpoint(publisher).rfind("tcp://127.0.0.1:", 0), 0u) << host;

        // Nothing answers on this machine's other addresses.
        const std::string other = NonLoopbackAddress();
        if (other.empty()) {
            // A machine with no other IPv4 address cannot run the probe; the endpoint checks above
            // have already been made for this host.
            continue;
        }
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(probe, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        // sockaddr_in wants port and address in network byte order: htons converts the port, and
        // inet_pton already writes the address that way.
        target.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, other.c_str(), &target.sin_addr);
        // A server bound to every interface would accept this connection. EXPECT does not leave
        // the test on failure, so the probe is still closed on the next line.
        EXPECT_NE(connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof(target)), 0) << other;
        close(probe);
    }
}

TEST_F(ProviderTest, CreationGivesUpAfterFiveTries) {
    // 192.0.2.1 (a documentation range) is no interface of this machine, so
    // every bind fails without a packet leaving it.
    const MessageAddress address(MessageAddress::SOCKET, "192.0.2.1:17975", test::UniqueName("server"));
    // The records of the single tries are written at verbose level, so the capture has to let that
    // level in.
    LogCapture log(kLogVerbose);
    EXPECT_EQ(m_provider->GetRequestReplyServer(address, ""), nullptr);
    // The searched text stops right after the host, because the port that follows it is picked
    // during the run and cannot be predicted.
    EXPECT_EQ(log.Count("failed to create request/reply server socket for " + address.ToString() + " (SOCKET:192.0.2.1:",
                        kLogVerbose),
              5);
    // Tries are numbered from 0, so the five records carry #0 to #4, once each.
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EQ(log.Count(") #" + std::to_string(attempt) + ": ", kLogVerbose), 1) << attempt;
    }
    EXPECT_EQ(log.Count("Failed to create request/reply server socket for " + address.ToString() + " after 5 tries",
                        kLogError),
              1);
    // Nothing was cached: asking again tries again.
    log.Clear();
    EXPECT_EQ(m_provider->GetRequestReplyServer(address, ""), nullptr);
    EXPECT_EQ(log.Count("after 5 tries", kLogError), 1);
}

TEST_F(ProviderTest, DisposeInvalidateAndCleanup) {
    const MessageAddress address = test::UniqueLoopbackAddress("events");
    AMessagePipeEventListener* listener = m_provider->GetEventListener(address, "", false);
    ASSERT_NE(listener, nullptr);
    m_provider->InvalidatePipes();
    // Invalidating marks a pipe but leaves it cached: the same pointer comes back, now reporting
    // itself invalid. A usable pipe needs DisposePipe first, and the old pointer must not be used
    // after that.
    EXPECT_EQ(m_provider->GetEventListener(address, "", false), listener);
    EXPECT_TRUE(listener->IsInvalid());

    m_provider->DisposePipe(listener);
    {
        // A pipe of another provider is not this one's to dispose of.
        AMessagePipeProvider* other = test::NewContext()->GetPipeProvider();
        const MessageAddress foreignAddress = test::UniqueLoopbackAddress("x");
        AMessagePipeEventListener* foreign = other->GetEventListener(foreignAddress, "", false);
        ASSERT_NE(foreign, nullptr);
        LogCapture log;
        m_provider->DisposePipe(foreign);
        EXPECT_EQ(log.Count("Can't find the message pipe in the reverse map", kLogWarning), 1);
        // The refused disposal left the other provider's cache alone, so it still returns the same
        // listener.
        EXPECT_EQ(other->GetEventListener(foreignAddress, "", false), foreign);
    }
    // The name is free again: a new listener binds it.
    AMessagePipeEventListener* again = m_provider->GetEventListener(address, "", false);
    ASSERT_NE(again, nullptr);
    // The new listener is recognised by being valid. Comparing pointers would prove nothing, as an
    // allocator may reuse the old address.
    EXPECT_FALSE(again->IsInvalid());

    const MessageAddress hub(MessageAddress::SOCKET, "localhost:17975", test::UniqueName("device"));
    // A server joins the listener made above, so Cleanup has pipes of two kinds to remove.
    ASSERT_NE(m_provider->GetRequestReplyServer(hub, ""), nullptr);
    LogCapture log;
    m_provider->Cleanup();
    EXPECT_EQ(log.Count("Maps are not empty"), 0);
    // The configured port comes back after a forced resolution is forgotten.
    const MessageAddress plain = hub.WithName("");
    // Forcing swaps the configured 17975 for a fresh port. Cleanup drops that result, so the plain
    // resolution after it returns the address unchanged.
    m_provider->Resolve(plain, true);
    m_provider->Cleanup();
    EXPECT_EQ(m_provider->Resolve(plain, false), plain);
    // This binds the same inproc name as the listener that existed before Cleanup, which works
    // only if Cleanup released that name.
    AMessagePipeEventListener* fresh = m_provider->GetEventListener(address, "", false);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->IsInvalid());
}

}  // namespace
}  // namespace qv
