// Tests of the conversions of vectors, quaternions, identifiers, matrices,
// setting values and surface formats.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <protoutils/protoutils.h>

#include "channels.pb.h"
#include "graphics.pb.h"
#include "math.pb.h"
#include "properties.pb.h"
#include "qvsdktypes.pb.h"
#include "recordinglog.h"

namespace qv {
namespace {

using test::RecordingLog;

// The list member comes into being with the first value added, so an empty vector gives a variant
// with no value set rather than one with an empty list.
cfg::Variant FloatList(std::vector<float> values) {
    cfg::Variant variant;
    for (float value : values) {
        variant.mutable_float_list()->add_values(value);
    }
    return variant;
}

cfg::Variant IntList(std::vector<int64_t> values) {
    cfg::Variant variant;
    for (int64_t value : values) {
        variant.mutable_int_list()->add_values(value);
    }
    return variant;
}

// Each scalar type has its own setter. Passing the setter call as a function lets a row of a case
// table build its variant in one expression.
cfg::Variant Scalar(std::function<void(cfg::Variant&)> set) {
    cfg::Variant variant;
    set(variant);
    return variant;
}

// Marks a destination the conversion must not write. It also tells the vector test which rows
// expect a warning, so no row may use -9 in all components as a real result.
const glm::vec3 kUnchanged3(-9.0f);
const glm::vec4 kUnchanged4(-9.0f);

TEST(ProtoUtilsVariant, VectorsOfThreeAndFour) {
    const char* kWarning3 = "no matching vector 3 definition in configuration setting message";
    const char* kWarning4 = "no matching vector 3 or 4 definition in configuration setting message";
    // Lists need at least three values. A list of three gives a four-component vector with w = 1,
    // and further values fill w or are ignored. A single number is spread over all components, w
    // included, so 7 becomes (7, 7, 7, 7). Anything else leaves the vectors unchanged.
    struct Case {
        const char* name;
        cfg::Variant variant;
        glm::vec3 expected3;
        glm::vec4 expected4;
    } cases[] = {
        {"float list of three", FloatList({1, 2, 3}), {1, 2, 3}, {1, 2, 3, 1}},
        {"float list of five", FloatList({1, 2, 3, 4, 5}), {1, 2, 3}, {1, 2, 3, 4}},
        {"int list of four", IntList({4, 5, 6, 7}), {4, 5, 6}, {4, 5, 6, 7}},
        {"float value", Scalar([](cfg::Variant& v) { v.set_float_value(2.5f); }), glm::vec3(2.5f), glm::vec4(2.5f)},
        {"int value", Scalar([](cfg::Variant& v) { v.set_int_value(7); }), glm::vec3(7.0f), glm::vec4(7.0f)},
        {"list of two", FloatList({1, 2}), kUnchanged3, kUnchanged4},
        {"string", Scalar([](cfg::Variant& v) { v.set_string_value("1 2 3"); }), kUnchanged3, kUnchanged4},
        {"bool", Scalar([](cfg::Variant& v) { v.set_bool_value(true); }), kUnchanged3, kUnchanged4},
        {"no value", cfg::Variant(), kUnchanged3, kUnchanged4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Derived from the three-component result alone, which works because each row is refused
        // by both conversions or by neither.
        bool warns = c.expected3 == kUnchanged3;
        RecordingLog log;
        glm::vec3 vector3 = kUnchanged3;
        glm::vec4 vector4 = kUnchanged4;
        ProtoUtils::ConvertTo(c.variant, &vector3);
        ProtoUtils::ConvertTo(c.variant, &vector4);
        EXPECT_EQ(vector3, c.expected3);
        EXPECT_EQ(vector4, c.expected4);
        std::vector<RecordingLog::Entry> expected;
        if (warns) {
            // Both conversions write to the same log, so the order of the entries follows the
            // order of the calls above.
            expected = {{kLogWarning, kWarning3}, {kLogWarning, kWarning4}};
        }
        EXPECT_EQ(log.Entries(), expected);
    }
}

// Three values are Euler angles in degrees and four are w, x, y, z taken as they are. Unlike the
// vectors, a longer list is refused instead of cut, and a single number is not spread.
TEST(ProtoUtilsVariant, Quaternions) {
    const glm::quat kUnchanged(-9.0f, -9.0f, -9.0f, -9.0f);
    // Worked example: 90 degrees about y gives w = cos 45 = 0.70710677 and y = sin 45, the same
    // value. The four integers 2, 3, 4, 5 come through unscaled, since no normalisation takes
    // place.
    struct Case {
        const char* name;
        cfg::Variant variant;
        glm::quat expected;  // w, x, y, z
    } cases[] = {
        {"Euler 90 about y", FloatList({0, 90, 0}), glm::quat(0.70710677f, 0, 0.70710677f, 0)},
        {"Euler as integers", IntList({90, 0, 0}), glm::quat(0.70710677f, 0.70710677f, 0, 0)},
        {"w x y z", FloatList({1, 0, 0, 0}), glm::quat(1, 0, 0, 0)},
        {"not normalised", IntList({2, 3, 4, 5}), glm::quat(2, 3, 4, 5)},
        {"list of five", FloatList({1, 0, 0, 0, 0}), kUnchanged},
        {"list of two", FloatList({1, 0}), kUnchanged},
        {"float value", Scalar([](cfg::Variant& v) { v.set_float_value(1.0f); }), kUnchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLog log;
        glm::quat q = kUnchanged;
        ProtoUtils::ConvertTo(c.variant, &q);
        // The Euler rows go through sine and cosine, whose last digits may differ, hence the
        // tolerance.
        EXPECT_NEAR(q.w, c.expected.w, 1e-6f);
        EXPECT_NEAR(q.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(q.y, c.expected.y, 1e-6f);
        EXPECT_NEAR(q.z, c.expected.z, 1e-6f);
        std::vector<RecordingLog::Entry> expected;
        if (c.expected == kUnchanged) {
            expected = {{kLogWarning, "no matching quaternion definition in configuration setting message"}};
        }
        EXPECT_EQ(log.Entries(), expected);
    }
}

TEST(ProtoUtils, VectorsQuaternionsAndPoses) {
    math::QVVec3f vectorMessage;
    ProtoUtils::ConvertTo(glm::vec3(1, 2, 3), &vectorMessage);
    EXPECT_TRUE(vectorMessage.IsInitialized());
    QVVec3f vectorRecord;
    ProtoUtils::ConvertTo(vectorMessage, &vectorRecord);
    EXPECT_EQ(vectorRecord.z, 3.0f);

    // Unset x, y, z read 0 and an unset w reads 1.
    math::QVQuaternionf partial;
    partial.set_x(0.5f);
    partial.set_y(0.25f);
    partial.set_z(0.125f);
    // All zero at the start, so the w of 1 can only come from the conversion. The glm constructor
    // used here takes w first, unlike the x, y, z, w order of the pose record below.
    glm::quat q(0, 0, 0, 0);
    ProtoUtils::ConvertTo(partial, &q);
    EXPECT_EQ(q, glm::quat(1.0f, 0.5f, 0.25f, 0.125f));

    QVTransform pose;
    pose.rotation = {0.0f, 1.0f, 0.0f, 0.0f};
    pose.position = {4.0f, 5.0f, 6.0f};
    math::QVTransform transformMessage;
    ProtoUtils::ConvertTo(pose, &transformMessage);
    EXPECT_TRUE(transformMessage.IsInitialized());
    EXPECT_EQ(transformMessage.rotation().y(), 1.0f);
    EXPECT_EQ(transformMessage.position().x(), 4.0f);

    // A transform without rotation reads as the identity rotation.
    math::QVTransform noRotation;
    ProtoUtils::ConvertTo(glm::vec3(7, 8, 9), noRotation.mutable_position());
    QVTransform back;
    // Filled with ones so that a rotation left untouched would show: x must become 0 and w stay 1,
    // which together make the identity.
    back.rotation = {1, 1, 1, 1};
    ProtoUtils::ConvertTo(noRotation, &back);
    EXPECT_EQ(back.rotation.x, 0.0f);
    EXPECT_EQ(back.rotation.w, 1.0f);
    EXPECT_EQ(back.position.y, 8.0f);

    ch::QuatChannelDataEvent quatEvent;
    quatEvent.set_x(0.1f);
    quatEvent.set_absolute(false);
    math::QVQuaternionf fromEvent;
    // Only x is set in the event. The conversion still writes w, as the default 1, so a later
    // reader of the quaternion finds it present.
    ProtoUtils::ConvertTo(quatEvent, &fromEvent);
    EXPECT_EQ(fromEvent.x(), 0.1f);
    EXPECT_TRUE(fromEvent.has_w());
    EXPECT_EQ(fromEvent.w(), 1.0f);
}

// An identifier has exactly two words. Missing words read as 0 and words after the second are
// ignored.
TEST(ProtoUtils, CoordinateFrameIdentifiers) {
    struct Case {
        std::vector<uint64_t> words;
        uint64_t word0;
        uint64_t word1;
    } cases[] = {
        {{}, 0, 0},
        {{42}, 42, 0},
        {{1, 2}, 1, 2},
        {{1, 2, 3}, 1, 2},
    };
    for (const Case& c : cases) {
        sd::QVCoordinateFrameUID message;
        for (uint64_t word : c.words) {
            message.add_data(word);
        }
        QVCoordinateFrameUID record;
        // The 99 shows that a word missing from the message is really written as 0 and does not
        // keep its old content.
        record.data[0] = record.data[1] = 99;
        ProtoUtils::ConvertTo(message, &record);
        EXPECT_EQ(record.data[0], c.word0) << c.words.size();
        EXPECT_EQ(record.data[1], c.word1) << c.words.size();
    }

    // Into a message that already holds words: cleared first.
    sd::QVCoordinateFrameUID message;
    message.add_data(7);
    message.add_data(8);
    message.add_data(9);
    // The first word has all 64 bits set, which would reveal a detour through a narrower type.
    // Appending instead of clearing would leave five words, not two.
    ProtoUtils::ConvertTo(QVCoordinateFrameUID{{0xFFFFFFFFFFFFFFFFull, 5}}, &message);
    ASSERT_EQ(message.data_size(), 2);
    EXPECT_EQ(message.data(0), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(message.data(1), 5u);
}

// Element i has the value i + 1, so no element is 0 and a place that was not copied can be told
// apart. The count may differ from 16 to build malformed matrices.
math::QVMat4f MatrixOf(int count) {
    math::QVMat4f matrix;
    for (int i = 0; i < count; ++i) {
        matrix.add_elements(static_cast<float>(i + 1));
    }
    return matrix;
}

TEST(ProtoUtils, MatrixIntoMessageReplacesTheValues) {
    QVMat4f record;
    for (int i = 0; i < 16; ++i) {
        record.matrix_colmajor[i] = static_cast<float>(100 + i);
    }
    math::QVMat4f message = MatrixOf(16);
    ProtoUtils::ConvertTo(record, &message);
    // Converted twice on purpose. The message started with 16 values, so appending would end at
    // 48, and the old values 1 to 16 would stand in front of 100 to 115.
    ProtoUtils::ConvertTo(record, &message);
    ASSERT_EQ(message.elements_size(), 16);
    EXPECT_EQ(message.elements(0), 100.0f);
    EXPECT_EQ(message.elements(15), 115.0f);
}

TEST(ProtoUtils, MatrixOutOfMessageIsColumnMajor) {
    math::QVMat4f message = MatrixOf(16);
    glm::mat4 matrix(0.0f);
    ProtoUtils::ConvertTo(message, &matrix);
    for (int i = 0; i < 16; ++i) {
        // glm indexes by column first. Element 4, with the value 5, therefore lands in
        // matrix[1][0], the top of the second column.
        EXPECT_EQ(matrix[i / 4][i % 4], static_cast<float>(i + 1)) << i;
    }
    float values[16] = {};
    // Passing the address of the array keeps its length of 16 in the parameter's type, where a
    // plain pointer would lose it.
    ProtoUtils::ConvertTo(message, &values);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[15], 16.0f);
}

// Only the first 16 values of a longer matrix are read, and a shorter one is
// refused: neither may touch memory beyond the message or the destination.
TEST(ProtoUtils, MatrixOfOtherSizesStaysInBounds) {
    // Counts just below and just above 16 check the limit itself. A refused matrix is logged as an
    // error, a cut one as a warning.
    struct Case {
        int count;
        bool accepted;
        std::vector<RecordingLog::Entry> log;
    } cases[] = {
        {0, false, {{kLogError, "ConvertTo failed, matrix holds 0 values instead of 16"}}},
        {15, false, {{kLogError, "ConvertTo failed, matrix holds 15 values instead of 16"}}},
        {17, true, {{kLogWarning, "Matrix holds 17 values, using the first 16"}}},
        {64, true, {{kLogWarning, "Matrix holds 64 values, using the first 16"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        math::QVMat4f message = MatrixOf(c.count);
        // The guard floats follow the array without a gap, so writing a seventeenth value would
        // overwrite guard[0].
        struct Guarded {
            float values[16];
            float guard[4];
        } array;
        std::fill(std::begin(array.values), std::end(array.values), -1.0f);
        std::fill(std::begin(array.guard), std::end(array.guard), -2.0f);
        // This constructor sets only the diagonal to -1 and the rest to 0. The check below reads
        // matrix[3][3], which is on the diagonal and the last value to be copied.
        glm::mat4 matrix(-1.0f);
        RecordingLog log;
        EXPECT_EQ(ProtoUtilsDetail::ConvertToChecked(message, array.values), c.accepted);
        // Compared before the second conversion, so the log holds only what the conversion into
        // the array wrote.
        EXPECT_EQ(log.Entries(), c.log);
        EXPECT_EQ(ProtoUtilsDetail::ConvertToChecked(message, matrix), c.accepted);
        EXPECT_EQ(array.values[15], c.accepted ? 16.0f : -1.0f);
        EXPECT_EQ(matrix[3][3], c.accepted ? 16.0f : -1.0f);
        EXPECT_EQ(array.guard[0], -2.0f);
    }
}

TEST(ProtoUtils, SurfaceFormats) {
    const char* kError = "Unhandled surface format";
    // The large value 0x7FFFFFFF maps to format 0, while 0, 5 and 7 keep their numbers. 8 and -1
    // lie just outside the accepted range at either end and are refused.
    struct Case {
        int32_t platform;
        bool accepted;
        int expected;
    } cases[] = {
        {0x7FFFFFFF, true, 0}, {0, true, 0}, {5, true, 5}, {7, true, 7}, {8, false, 3}, {-1, false, 3},
    };
    for (const Case& c : cases) {
        RecordingLog log;
        // No accepted row expects 3, so finding it afterwards means that the destination was not
        // written.
        sd::SurfaceFormat format = sd::SURFACE_FORMAT_3;
        EXPECT_EQ(ProtoUtilsDetail::ConvertToChecked(static_cast<QVSurfaceFormat>(c.platform), format), c.accepted)
            << c.platform;
        EXPECT_EQ(format, c.expected) << c.platform;
        std::vector<RecordingLog::Entry> expected;
        if (!c.accepted) {
            expected = {{kLogError, kError}};
        }
        EXPECT_EQ(log.Entries(), expected) << c.platform;
    }

    QVSurfaceFormat platform = QVSurfaceFormat_Ensure32Bits;
    EXPECT_TRUE(ProtoUtilsDetail::ConvertToChecked(sd::SURFACE_FORMAT_6, platform));
    EXPECT_EQ(platform, 6);
    // Created only after the accepted conversion, so the single entry expected below belongs to
    // the refused value 9. The destination keeps the 6 from before.
    RecordingLog log;
    EXPECT_FALSE(ProtoUtilsDetail::ConvertToChecked(static_cast<sd::SurfaceFormat>(9), platform));
    EXPECT_EQ(platform, 6);
    EXPECT_EQ(log.Entries(), (std::vector<RecordingLog::Entry>{{kLogError, kError}}));
}

TEST(ProtoUtilsDeathTest, NullDestinationAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cast gives the null pointer a type, which is needed to pick one of the ConvertTo
    // overloads. The parentheses of the message are escaped because EXPECT_DEATH takes a regular
    // expression.
    EXPECT_DEATH(ProtoUtils::ConvertTo(glm::vec3(1.0f), static_cast<math::QVVec3f*>(nullptr)),
                 "CHECK FAILED \\(aborting\\)");
}

}  // namespace
}  // namespace qv
