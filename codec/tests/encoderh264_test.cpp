// The H.264 encoder, checked by decoding its output with openh264's decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <codec/codecfactory.h>
#include <codectestsupport/h264decoder.h>

#include "encoderh264openh264.h"

namespace qv::codec {
namespace {

using Bytes = std::vector<uint8_t>;
using test::DecodedPicture;
using test::H264Decoder;
using test::NalTypes;
using test::Psnr;

// A picture that moves with frame: diagonal luma ramps, a square of detail,
// slowly varying chroma.
void FillPicture(const ImageBuffer& picture, int frame) {
    const uint32_t w = picture.width;
    const uint32_t h = picture.height;
    uint8_t* y = picture.data;
    for (uint32_t row = 0; row < h; ++row) {
        for (uint32_t x = 0; x < w; ++x) {
            // The sum wraps at 256. At 64 x 64, x = 63, row = 63 and frame 2 give 251 + 126 + 14 =
            // 391, stored as 135.
            int value = static_cast<int>((x * 255) / w + (row * 128) / h + frame * 7) % 256;
            // Inverts one 8 x 8 block in every 32 x 32 tile, at offsets 8 to 15 both ways, which
            // adds sharp edges to the smooth ramp.
            if (x / 8 % 4 == 1 && row / 8 % 4 == 1) {
                value = 255 - value;
            }
            y[row * w + x] = static_cast<uint8_t>(value);
        }
    }
    // The planes are packed without padding: at 64 x 64, U starts at byte 4096, V at 5120, and the
    // picture ends at 6144.
    uint8_t* u = y + w * h;
    uint8_t* v = u + (w / 2) * (h / 2);
    for (uint32_t i = 0; i < (w / 2) * (h / 2); ++i) {
        // U rises from left to right and V falls from top to bottom, so swapped or transposed
        // chroma planes would show up in the comparison.
        u[i] = static_cast<uint8_t>(96 + (i % (w / 2)) * 64 / (w / 2));
        v[i] = static_cast<uint8_t>(160 - (i / (w / 2)) * 64 / (h / 2));
    }
}

TEST(EncoderH264Test, EveryPictureIsAnIdrAccessUnitThatDecodesClose) {
    auto factory = CreateCodecFactory();
    for (int side : {64, 1024}) {
        SCOPED_TRACE(side);
        std::unique_ptr<Encoder> encoder = factory->CreateEncoder({nullptr, side, side});
        ASSERT_TRUE(encoder);
        EXPECT_EQ(encoder->GetInputFormat(), 6);
        // One decoder takes all three frames of a size, so the stream must also decode as a
        // sequence.
        H264Decoder decoder;
        for (int frame = 0; frame < 3; ++frame) {
            ImageBuffer picture = encoder->LockInputImageBuffer();
            ASSERT_NE(picture.data, nullptr);
            ASSERT_EQ(picture.size, uint64_t(side) * side * 3 / 2);
            FillPicture(picture, frame);
            // The reference is copied before Encode, because the picture lies in memory the
            // encoder handed out.
            const Bytes original(picture.data, picture.data + picture.size);
            void* data = nullptr;
            uint64_t size = 0;
            ASSERT_TRUE(encoder->Encode(&data, &size));
            ASSERT_GT(size, 0u);
            const auto* bytes = static_cast<const uint8_t*>(data);
            const std::vector<int> types = NalTypes(bytes, size);
            // Parameter sets and an IDR slice in every access unit.
            EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
            // NAL type 5 is an IDR slice and type 1 a non-IDR slice, so a picture predicted from
            // an earlier one fails here.
            EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
            EXPECT_EQ(std::find(types.begin(), types.end(), 1), types.end());

            DecodedPicture decoded;
            ASSERT_TRUE(decoder.Decode(bytes, size, &decoded));
            EXPECT_EQ(decoded.width, side);
            EXPECT_EQ(decoded.height, side);
            const uint8_t* u = original.data() + side * side;
            const uint8_t* v = u + (side / 2) * (side / 2);
            // The original rows are tightly packed while the decoder's have their own stride. For
            // 8-bit samples, 35 dB means a mean squared error of about 20.6 at most.
            EXPECT_GE(Psnr(original.data(), decoded.planes[0], side, side, decoded.lumaStride), 35.0);
            EXPECT_GE(Psnr(u, decoded.planes[1], side / 2, side / 2, decoded.chromaStride), 35.0);
            EXPECT_GE(Psnr(v, decoded.planes[2], side / 2, side / 2, decoded.chromaStride), 35.0);
        }
    }
}

TEST(EncoderH264Test, SizesTheEncoderCannotTakeFailInit) {
    auto factory = CreateCodecFactory();
    // Each pair breaks one thing: zero width, negative height, odd width, odd height, and a width
    // that is even and positive but too large.
    for (auto [width, height] : {std::pair{0, 64}, {64, -2}, {63, 64}, {64, 33}, {8192, 64}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        EXPECT_FALSE(factory->CreateEncoder({nullptr, width, height}));
    }
    EXPECT_FALSE(factory->CreateDecoder());
}

TEST(EncoderH264Test, AnEncoderThatIsNotReadyHandsOutNoMemory) {
    // Built directly and not through the factory, so nothing has initialised it before the calls
    // below.
    EncoderH264OpenH264 encoder(64, 64);
    const ImageBuffer picture = encoder.LockInputImageBuffer();
    EXPECT_EQ(picture.data, nullptr);
    EXPECT_EQ(picture.size, 0u);
    // Starts from a non-null pointer and a non-zero size, so the checks prove that a failed Encode
    // clears both outputs.
    void* data = &encoder;
    uint64_t size = 7;
    EXPECT_FALSE(encoder.Encode(&data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(EncoderH264Test, FactoriesAreCounted) {
    // Compares with the count at the start, so factories alive elsewhere in the process don't
    // matter; the inner scope destroys both before the last check.
    const int before = GetCodecFactoryInstanceCount();
    {
        auto first = CreateCodecFactory();
        auto second = CreateCodecFactory();
        EXPECT_EQ(GetCodecFactoryInstanceCount(), before + 2);
    }
    EXPECT_EQ(GetCodecFactoryInstanceCount(), before);
}

}  // namespace
}  // namespace qv::codec
