// Wire format of the property and setting messages.
#include <gtest/gtest.h>

#include <string>

#include "configurationsettings.pb.h"
#include "properties.pb.h"

namespace qv::cfg {
namespace {

// Pins the bytes that the property and setting messages write and accept, so that a change of
// field numbers, types or presence rules shows up as a failing test. Input is built from byte
// lists, which can hold zero bytes, and output is compared as spaced hex text. The tests cover
// oneof values, repeated integers, required fields, unknown fields and merging.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // The bytes are read as unsigned: a negative char from 80 upwards would give a negative index
    // into kDigits. C0 gives 12 and 0, written as "C0".
    for (unsigned char byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

TEST(PropertyMessages, VariantEncodings) {
    Variant value;
    EXPECT_EQ(value.SerializeAsString(), "");

    // A oneof member that was set is written even when it holds its default value, so false and ""
    // stay distinct from an unset variant. The tag 20 is field 4 as a varint.
    value.set_bool_value(false);
    EXPECT_EQ(Hex(value.SerializeAsString()), "20 00");
    value.set_string_value("");
    EXPECT_EQ(Hex(value.SerializeAsString()), "0A 00");
    // Tag 1D is field 3 with four fixed bytes, lowest first: 1.5 is 3FC00000. Setting it dropped
    // the string, since a oneof holds one member at a time.
    value.set_float_value(1.5f);
    EXPECT_EQ(Hex(value.SerializeAsString()), "1D 00 00 C0 3F");
    // A negative integer is widened to 64 bits before encoding, so -1 takes ten bytes after its
    // tag.
    value.set_int_value(-1);
    EXPECT_EQ(Hex(value.SerializeAsString()), "10 FF FF FF FF FF FF FF FF FF 01");

    struct Case {
        std::string bytes;
        Variant::ValueCase expected;
    } cases[] = {
        {"", Variant::VALUE_NOT_SET},
        {Bytes({0x20, 0x00}), Variant::kBoolValue},
        {Bytes({0x0A, 0x00}), Variant::kStringValue},
        {Bytes({0x10, 0x05, 0x0A, 0x01, 'x'}), Variant::kStringValue},  // the last member read wins
    };
    for (const Case& c : cases) {
        Variant decoded;
        ASSERT_TRUE(decoded.ParseFromString(c.bytes)) << Hex(c.bytes);
        EXPECT_EQ(decoded.value_case(), c.expected) << Hex(c.bytes);
    }
    EXPECT_EQ(value.GetTypeName(), "qv.cfg.Variant");
}

TEST(PropertyMessages, ListsAreUnpackedAndAcceptPacked) {
    IntList list;
    list.add_values(1);
    list.add_values(2);
    // Unpacked means that the tag 08 is repeated before each element.
    EXPECT_EQ(Hex(list.SerializeAsString()), "08 01 08 02");

    IntList packed;
    // The packed form has one length-delimited field: tag 0A, length 2, then both elements.
    ASSERT_TRUE(packed.ParseFromString(Bytes({0x0A, 0x02, 0x01, 0x02})));
    ASSERT_EQ(packed.values_size(), 2);
    EXPECT_EQ(packed.values(0), 1);
    EXPECT_EQ(packed.values(1), 2);
}

TEST(PropertyMessages, RequiredFields) {
    // The lambdas capture nothing, so they convert to the plain function pointer. In the map row,
    // 1A 05 opens the default value, 4A 03 the entry inside it, and 0A 01 'k' gives only a key, so
    // a required field missing two levels down fails the whole parse. The truncated row announces
    // five bytes and supplies one.
    struct Case {
        const char* what;
        std::string bytes;
        bool (*parse)(const std::string&);
        bool ok;
    } cases[] = {
        {"property without type", Bytes({0x0A, 0x01, 'n'}), [](const std::string& b) { return CommonProperty().ParseFromString(b); }, false},
        {"property with name and type", Bytes({0x0A, 0x01, 'n', 0x12, 0x01, 't'}),
         [](const std::string& b) { return CommonProperty().ParseFromString(b); }, true},
        // default_value holds a named map whose entry lacks its value.
        {"map entry without value", Bytes({0x0A, 0x01, 'n', 0x12, 0x01, 't', 0x1A, 0x05, 0x4A, 0x03, 0x0A, 0x01, 'k'}),
         [](const std::string& b) { return CommonProperty().ParseFromString(b); }, false},
        {"array type without label", Bytes({0x0A, 0x01, 'a', 0x22, 0x01, 'e'}),
         [](const std::string& b) { return ArrayType().ParseFromString(b); }, false},
        {"setting without value", Bytes({0x0A, 0x01, 's'}),
         [](const std::string& b) { return ConfigurationSetting().ParseFromString(b); }, false},
        {"setting with value", Bytes({0x0A, 0x01, 's', 0x4A, 0x02, 0x20, 0x01}),
         [](const std::string& b) { return ConfigurationSetting().ParseFromString(b); }, true},
        {"truncated", Bytes({0x0A, 0x05, 'n'}), [](const std::string& b) { return CommonProperty().ParseFromString(b); }, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.parse(c.bytes), c.ok) << c.what;
    }

    CommonProperty property;
    ASSERT_TRUE(property.ParseFromString(Bytes({0x0A, 0x01, 'n', 0x12, 0x01, 't'})));
    EXPECT_TRUE(property.user_visible());
    EXPECT_EQ(property.priority(), 0);
    EXPECT_FALSE(property.auxiliary_flag());
    property.set_user_visible(false);
    // Clear brings back the declared default, which for this field is true.
    property.Clear();
    EXPECT_TRUE(property.user_visible());
}

TEST(PropertyMessages, UnknownFieldsSurvive) {
    SimpleType type;
    // The last two bytes are field 6 with the value 3, which the enum does not define. The parser
    // keeps it as an unknown field: the field counts as unset, the getter gives the default, and
    // the bytes are written back.
    ASSERT_TRUE(type.ParseFromString(Bytes({0x0A, 0x01, 's', 0x12, 0x01, 'b', 0x30, 0x03})));
    EXPECT_FALSE(type.has_out_of_range_handling());
    EXPECT_EQ(type.out_of_range_handling(), OUT_OF_RANGE_CLAMP);
    EXPECT_EQ(Hex(type.SerializeAsString()), "0A 01 73 12 01 62 30 03");

    // Field 4 is not defined; it is written back after field 17.
    CommonProperty property;
    ASSERT_TRUE(property.ParseFromString(Bytes({0x0A, 0x01, 'n', 0x12, 0x01, 't', 0x20, 0x07})));
    // Asking for the mutable metadata makes it present though empty. That adds 8A 01 00: the
    // two-byte tag of field 17 and a length of zero.
    property.mutable_metadata();
    EXPECT_EQ(Hex(property.SerializeAsString()), "0A 01 6E 12 01 74 8A 01 00 20 07");
}

TEST(PropertyMessages, VariantMerge) {
    Variant list;
    list.mutable_string_list()->add_values("x");
    Variant target;
    target.mutable_string_list()->add_values("y");
    // Both sides hold the same member, so the lists are joined, with the target's own elements
    // first.
    target.MergeFrom(list);
    ASSERT_EQ(target.string_list().values_size(), 2);
    EXPECT_EQ(target.string_list().values(0), "y");
    EXPECT_EQ(target.string_list().values(1), "x");

    Variant integer;
    integer.set_int_value(3);
    // The sides hold different members, so the integer is dropped and the list takes its place.
    integer.MergeFrom(list);
    ASSERT_TRUE(integer.has_string_list());
    EXPECT_EQ(integer.string_list().values_size(), 1);
}

}  // namespace
}  // namespace qv::cfg
