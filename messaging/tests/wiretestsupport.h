// Helpers shared by the wire-format tests: hex conversion and table runners
// that decode golden bytes by type name and encode built messages.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include <messaging/messageregistry.h>

namespace qv::wiretest {

// Hex digits in pairs; blanks between pairs are ignored.
inline std::string FromHex(std::string_view hex)
{
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

inline std::string ToHex(std::string_view bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        if (!hex.empty()) {
            hex.push_back(' ');
        }
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex;
}

// What a payload is to the type it is decoded as.
enum class Wire {
    Complete,    // parses and has every required field
    Incomplete,  // parses but a required field is missing (the transport refuses it)
    Malformed,   // not a valid encoding
};

struct DecodeCase {
    const char* typeName;
    const char* hex;
    Wire expect;
    // Re-encoding the parsed message gives the same bytes back (unknown
    // fields included).
    bool sameBytesBack;
};

inline void ExpectDecode(const DecodeCase& c)
{
    SCOPED_TRACE(std::string(c.typeName) + " <- " + c.hex);
    std::unique_ptr<google::protobuf::MessageLite> message = MessageRegistry::Create(c.typeName);
    ASSERT_NE(message, nullptr);
    const std::string bytes = FromHex(c.hex);
    const bool parsed = message->ParsePartialFromString(bytes);
    if (c.expect == Wire::Malformed) {
        EXPECT_FALSE(parsed);
        return;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(message->IsInitialized(), c.expect == Wire::Complete);
    const bool decoded = MessageRegistry::Decode(c.typeName, bytes.data(), bytes.size()) != nullptr;
    EXPECT_EQ(decoded, c.expect == Wire::Complete);
    if (c.sameBytesBack) {
        EXPECT_EQ(ToHex(message->SerializePartialAsString()), ToHex(bytes));
    }
}

struct EncodeCase {
    const char* name;
    std::function<std::unique_ptr<google::protobuf::MessageLite>()> build;
    const char* hex;
};

// The built message is complete, encodes to the golden bytes, and the bytes
// decode by type name to a message that encodes the same again.
inline void ExpectEncode(const EncodeCase& c)
{
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::MessageLite> message = c.build();
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->IsInitialized());
    const std::string bytes = message->SerializeAsString();
    EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.hex)));
    std::unique_ptr<google::protobuf::MessageLite> decoded =
        MessageRegistry::Decode(message->GetTypeName(), bytes.data(), bytes.size());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(ToHex(decoded->SerializeAsString()), ToHex(bytes));
}

template <class T, class Fill>
std::function<std::unique_ptr<google::protobuf::MessageLite>()> Build(Fill fill)
{
    return [fill]() -> std::unique_ptr<google::protobuf::MessageLite> {
        auto message = std::make_unique<T>();
        fill(*message);
        return message;
    };
}

}  // namespace qv::wiretest
