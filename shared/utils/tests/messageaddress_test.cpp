// Tests of MessageAddress, the ephemeral-port probe, HexDump and SrgbToLinear.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utils/hexdump.h>
#include <utils/messageaddress.h>
#include <utils/srgb.h>

#include "testenvironment.h"

namespace qv {
namespace {

// Covers the split of an address text into kind, address and name, its printing and its port, and
// then three small helpers: the free-port probe, the hex dump and the sRGB curve. The address
// tests send tables of texts through MessageAddress::FromString, and the parsing test also checks
// what each text logs. The tests share no state and can run in any order.
TEST(MessageAddress, ParseAndPrint) {
    struct Case {
        const char* text;
        MessageAddress::Kind kind;
        const char* address;
        const char* name;
        bool logsError;
        const char* printed;  // null: the text itself
    } cases[] = {
        {"SOCKET:localhost:17975", MessageAddress::SOCKET, "localhost:17975", "", false, nullptr},
        {"LOOPBACK:default?sparseDevice.headpose", MessageAddress::LOOPBACK, "default", "sparseDevice.headpose", false,
         nullptr},
        {"IPC:abc", MessageAddress::IPC, "abc", "", false, nullptr},
        {"SOCKET:a?b?c", MessageAddress::SOCKET, "a", "b?c", false, nullptr},
        {"SOCKET:", MessageAddress::SOCKET, "", "", false, nullptr},
        {"NONE:", MessageAddress::NONE, "", "", false, nullptr},
        {"NONE:x", MessageAddress::NONE, "x", "", false, nullptr},
        {"SOCKET:h:1?", MessageAddress::SOCKET, "h:1", "", false, "SOCKET:h:1"},
        {"socket:localhost:1", MessageAddress::NONE, "", "", true, "NONE:"},
        {"Ipc:abc", MessageAddress::NONE, "", "", true, "NONE:"},
        {"localhost:17975", MessageAddress::NONE, "", "", true, "NONE:"},
        {"17975", MessageAddress::NONE, "", "", false, "NONE:"},
        {"", MessageAddress::NONE, "", "", false, "NONE:"},
    };
    // The first '?' starts the name, so "a?b?c" gives the name "b?c". Kinds are case-sensitive:
    // "socket:" and "Ipc:" give an empty NONE address and an error. A text without any colon, such
    // as "17975", gives NONE silently.
    for (const auto& c : cases) {
        // A new capture for each case, so the counts below cover this text alone.
        test::LogCapture log;
        MessageAddress parsed = MessageAddress::FromString(c.text);
        EXPECT_EQ(parsed.kind, c.kind) << c.text;
        EXPECT_EQ(parsed.address, c.address) << c.text;
        EXPECT_EQ(parsed.name, c.name) << c.text;
        // An empty name is not printed, so "SOCKET:h:1?" comes back without its question mark.
        EXPECT_EQ(parsed.ToString(), c.printed ? c.printed : c.text) << c.text;
        EXPECT_EQ(log.Count(std::string("Invalid MessageAddress: ") + c.text), c.logsError ? 1 : 0) << c.text;
        // Together with the count above, this proves that nothing besides the expected error was
        // logged.
        EXPECT_EQ(log.Size(), c.logsError ? 1u : 0u) << c.text;
    }
}

TEST(MessageAddress, ValuesAndPorts) {
    EXPECT_EQ(MessageAddress().ToString(), "NONE:");
    // A kind outside the enumeration is printed as its number.
    EXPECT_EQ(MessageAddress(static_cast<MessageAddress::Kind>(7), "x", "").ToString(), "7:x");
    MessageAddress named = MessageAddress::FromString("SOCKET:localhost:1").WithName("sparseDevice.hands");
    EXPECT_EQ(named, MessageAddress(MessageAddress::SOCKET, "localhost:1", "sparseDevice.hands"));
    EXPECT_NE(named, MessageAddress::FromString("SOCKET:localhost:1"));

    // Only a SOCKET address without a name has a port. A missing port gives -1, but one that is
    // not a number gives 0, so callers cannot test for -1 alone.
    struct Case {
        const char* text;
        int port;
    } ports[] = {
        {"SOCKET:localhost:17975", 17975}, {"SOCKET:localhost", -1}, {"SOCKET:host:abc", 0},
        {"SOCKET:host:1?name", -1},        {"LOOPBACK:a:1", -1},     {"IPC:a:1", -1},
        {"NONE:a:1", -1},
    };
    for (const auto& c : ports) {
        EXPECT_EQ(MessageAddress::FromString(c.text).GetPort(), c.port) << c.text;
    }
}

TEST(MessageAddress, EphemeralPortCanBeBound) {
    int port = -1;
    ASSERT_TRUE(GetEphemeralPort(&port));
    ASSERT_GT(port, 0);
    // Keeps the cast to uint16_t below free of loss.
    ASSERT_LT(port, 65536);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Fails if the probe still holds the port, so it must have closed its own socket before
    // returning.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
}

TEST(HexDump, BytesAndText) {
    // 0x7e is the last printable ASCII character and 0x7f the first one after it that is not, so
    // the pair checks the upper edge of the text column.
    const uint8_t bytes[] = {0x41, 0x0a, 0x00, 0x7e, 0x7f, 0xff};
    EXPECT_EQ(HexDump(bytes, 2), " 41 0a\n\tA.");
    EXPECT_EQ(HexDump(bytes, sizeof(bytes)), " 41 0a 00 7e 7f ff\n\tA..~..");
    // With no bytes only the separators remain, and the null pointer is not read.
    EXPECT_EQ(HexDump(nullptr, 0), "\n\t");
}

TEST(SrgbToLinear, Curve) {
    EXPECT_EQ(SrgbToLinear(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(SrgbToLinear(1.0f), 1.0f);
    // The end of the straight part of the curve, where the value is still just divided by 12.92.
    EXPECT_FLOAT_EQ(SrgbToLinear(0.04045f), 0.04045f / 12.92f);
    // On the curved part: ((0.5 + 0.055) / 1.055) to the power 2.4 is about 0.21404.
    EXPECT_NEAR(SrgbToLinear(0.5f), 0.2140411f, 1e-6f);
}

}  // namespace
}  // namespace qv
