// The message manager: the hub's address from the environment, the registry
// or the default, and one context per hub address.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <messaging/amessagecontext.h>
#include <messaging/zmqmessagemanager.h>
#include <utils/serverregistry.h>

#include "testsupport.h"

namespace qv {
namespace {

using test::LogCapture;

// Sets QV_HVX_ADDRESS for the length of a scope.
class ScopedAddressVariable {
public:
    // The last argument lets setenv replace a value that is already set. The destructor removes
    // the variable and does not put an earlier value back, so lookups after the scope run without
    // it, which the registry test depends on.
    explicit ScopedAddressVariable(const char* value) { setenv("QV_HVX_ADDRESS", value, 1); }
    ~ScopedAddressVariable() { unsetenv("QV_HVX_ADDRESS"); }
};

// Expected wherever no single hub can be picked: the variable's text is refused, no server is
// registered, or two are.
const MessageAddress kDefault(MessageAddress::SOCKET, "localhost:17975", "");

TEST(MessageManagerTest, FixedAddresses) {
    ZMQMessageManager& manager = ZMQMessageManager::Instance();
    EXPECT_EQ(&manager, &ZMQMessageManager::Instance());
    EXPECT_EQ(manager.GetDefaultServerAddress(), kDefault);
    EXPECT_EQ(manager.GetLoopbackAddress(), MessageAddress(MessageAddress::LOOPBACK, "default", ""));
    EXPECT_EQ(manager.GetNullAddress(), MessageAddress());
}

TEST(MessageManagerTest, AddressFromTheEnvironment) {
    struct Case {
        const char* value;
        MessageAddress expected;
        const char* error;
    };
    // Text that starts with a known type in capitals is parsed as a whole address. Text that
    // starts with a number counts as a port and is appended unchanged to "localhost:", so "18000x"
    // gives "localhost:18000x". The number has to fit 32 bits: 4294967296 is 2 to the power 32,
    // one too many, and falls back to the default. "18000:x" is the odd one, giving both an
    // address and an error.
    const Case cases[] = {
        {"SOCKET:otherhost:18000", MessageAddress(MessageAddress::SOCKET, "otherhost:18000", ""), nullptr},
        {"LOOPBACK:default", MessageAddress(MessageAddress::LOOPBACK, "default", ""), nullptr},
        {"18000", MessageAddress(MessageAddress::SOCKET, "localhost:18000", ""), nullptr},
        {"18000x", MessageAddress(MessageAddress::SOCKET, "localhost:18000x", ""), nullptr},
        {" +18000", MessageAddress(MessageAddress::SOCKET, "localhost: +18000", ""), nullptr},
        {"18000:x", MessageAddress(MessageAddress::SOCKET, "localhost:18000:x", ""), "Invalid MessageAddress"},
        {"socket:localhost:18000", kDefault, "Invalid address or port for server: socket:localhost:18000"},
        {"otherhost:18000", kDefault, "Invalid address or port for server: otherhost:18000"},
        {"x18000", kDefault, "Invalid address or port for server: x18000"},
        {"4294967296", kDefault, "Invalid address or port for server: 4294967296"},
        {"NONE:18000", kDefault, "Invalid address or port for server: NONE:18000"},
        {"", kDefault, "Invalid address or port for server: "},
    };
    for (const Case& c : cases) {
        // Set before the lookup and removed at the end of the pass. The manager is one shared
        // instance, so differing results show that it reads the variable anew on each lookup.
        ScopedAddressVariable variable(c.value);
        LogCapture log;
        EXPECT_EQ(ZMQMessageManager::Instance().GetServerAddress(), c.expected) << c.value;
        if (c.error != nullptr) {
            EXPECT_EQ(log.Count(c.error, kLogError), 1) << c.value;
        } else {
            EXPECT_TRUE(log.Entries().empty()) << c.value;
        }
    }
}

TEST(MessageManagerTest, AddressFromTheRegistry) {
    ServerRegistry& registry = ServerRegistry::Get();
    ServerDescriptor first;
    first.name = test::UniqueName("hub");
    first.address = MessageAddress(MessageAddress::SOCKET, "localhost:18123", "");
    first.pid = static_cast<uint32_t>(getpid());
    first.heartbeatAddress = MessageAddress(MessageAddress::SOCKET, "localhost:18124", "");
    first.memoryEventAddress = MessageAddress(MessageAddress::SOCKET, "localhost:18125", "");
    // The copy keeps the pid and the heartbeat and memory event addresses. Name and address are
    // then changed, which is enough to count as another hub.
    ServerDescriptor second = first;
    second.name = test::UniqueName("hub");
    second.address = MessageAddress(MessageAddress::SOCKET, "localhost:18223", "");

    LogCapture log;
    // Holds only while no other server is registered; the later steps build on this empty start.
    EXPECT_EQ(ZMQMessageManager::Instance().GetServerAddress(), kDefault);
    ASSERT_TRUE(registry.RegisterServer(first, 5000));
    EXPECT_EQ(ZMQMessageManager::Instance().GetServerAddress(), first.address);
    ASSERT_TRUE(registry.RegisterServer(second, 5000));
    // Looked up at every step of a start: warned of once while both stay.
    for (int lookup = 0; lookup < 3; ++lookup) {
        EXPECT_EQ(ZMQMessageManager::Instance().GetServerAddress(), kDefault);
    }
    EXPECT_EQ(log.Count("More than one HVX is running: set QV_HVX_ADDRESS to select one", kLogWarning), 1);
    // Once one is gone and another comes, again.
    EXPECT_TRUE(registry.RemoveServer(second, 5000));
    // With one hub left its address is used again. This lookup lies between two ambiguous states,
    // and the warning count then goes from 1 to 2.
    EXPECT_EQ(ZMQMessageManager::Instance().GetServerAddress(), first.address);
    ASSERT_TRUE(registry.RegisterServer(second, 5000));
    EXPECT_EQ(ZMQMessageManager::Instance().GetServerAddress(), kDefault);
    EXPECT_EQ(log.Count("More than one HVX is running: set QV_HVX_ADDRESS to select one", kLogWarning), 2);
    // An entry left behind would change what GetServerAddress returns to later tests.
    EXPECT_TRUE(registry.RemoveServer(first, 5000));
    EXPECT_TRUE(registry.RemoveServer(second, 5000));
}

TEST(MessageManagerTest, OneContextPerAddress) {
    ZMQMessageManager& manager = ZMQMessageManager::Instance();
    const MessageAddress hub(MessageAddress::SOCKET, "localhost:17975", "");
    // Find reports a context without creating one, so it gives null until GetMessageContext has
    // been called for the address.
    EXPECT_EQ(manager.FindMessageContext(hub), nullptr);
    AMessageContext* context = manager.GetMessageContext(hub);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->GetServerAddress(), hub);
    EXPECT_NE(context->GetPipeProvider(), nullptr);
    // An equal address built separately finds the same context: the lookup goes by value, not by
    // object.
    EXPECT_EQ(manager.GetMessageContext(MessageAddress(MessageAddress::SOCKET, "localhost:17975", "")), context);
    EXPECT_EQ(manager.FindMessageContext(hub), context);
    // The name is part of the key. Host and port are the same here, yet "other" gets a context of
    // its own.
    AMessageContext* named = manager.GetMessageContext(hub.WithName("other"));
    ASSERT_NE(named, nullptr);
    EXPECT_NE(named, context);

    // Clean-up closes every pipe and starts afresh.
    ASSERT_NE(context->GetPipeProvider()->GetEventSender(test::UniqueLoopbackAddress("e"), "", false), nullptr);
    // The pointers context and named must not be used after this call; the test asks the manager
    // for a new one instead.
    manager.Cleanup();
    EXPECT_EQ(manager.FindMessageContext(hub), nullptr);
    EXPECT_EQ(manager.FindMessageContext(hub.WithName("other")), nullptr);
    AMessageContext* fresh = manager.GetMessageContext(hub);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->GetPipeProvider()->GetEventSender(test::UniqueLoopbackAddress("e"), "", false), nullptr);
    // Leaves the shared manager without contexts, as the first check of this test needs if it is
    // run again in the same process.
    manager.Cleanup();
}

}  // namespace
}  // namespace qv
