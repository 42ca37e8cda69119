// The host-memory converters between I420 and RGBA8.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include <codec/formatconverter.h>

namespace qv::codec {
namespace {

using graphics::DriverInterface::ImageFormat;
using Bytes = std::vector<uint8_t>;
using Texel = std::array<uint8_t, 4>;

constexpr int32_t Format(ImageFormat format) {
    return static_cast<int32_t>(format);
}

std::unique_ptr<FormatConverter> Converter(ImageFormat source, ImageFormat destination) {
    return CreateFormatConverter({nullptr, Format(source), Format(destination), 0});
}

// A uniform w x h I420 picture converted to RGBA8; the destination starts
// filled with 0xEE so unwritten texels show.
Bytes ToRGBA(uint32_t width, uint32_t height, uint8_t y, uint8_t u, uint8_t v) {
    Bytes i420(width * height + 2 * (width / 2) * (height / 2), u);
    std::fill(i420.begin(), i420.begin() + width * height, y);
    std::fill(i420.begin() + width * height + (width / 2) * (height / 2), i420.end(), v);
    Bytes rgba(4 * width * height, 0xEE);
    ImageBuffer source, destination;
    InitImageBufferWithHostMemory(source, width, height, Format(ImageFormat::I420), i420.data());
    InitImageBufferWithHostMemory(destination, width, height, Format(ImageFormat::RGBA8), rgba.data());
    EXPECT_TRUE(Converter(ImageFormat::I420, ImageFormat::RGBA8)->Convert(source, destination));
    return rgba;
}

Bytes ToI420(uint32_t width, uint32_t height, const Bytes& rgba) {
    Bytes i420(width * height + 2 * (width / 2) * (height / 2), 0xEE);
    ImageBuffer source, destination;
    InitImageBufferWithHostMemory(source, width, height, Format(ImageFormat::RGBA8), const_cast<uint8_t*>(rgba.data()));
    InitImageBufferWithHostMemory(destination, width, height, Format(ImageFormat::I420), i420.data());
    destination.format = kImageFormatNone;
    EXPECT_TRUE(Converter(ImageFormat::RGBA8, ImageFormat::I420)->Convert(source, destination));
    // Re-described as I420 of the source's size.
    EXPECT_EQ(destination.format, Format(ImageFormat::I420));
    EXPECT_EQ(destination.planeCount, 3);
    EXPECT_EQ(destination.size, uint64_t{width} * height * 3 / 2);
    return i420;
}

Bytes Uniform(uint32_t width, uint32_t height, Texel texel) {
    Bytes rgba;
    for (uint32_t i = 0; i < width * height; ++i) {
        rgba.insert(rgba.end(), texel.begin(), texel.end());
    }
    return rgba;
}

TEST(FormatConverterCPUTest, I420ToRGBAValues) {
    struct Case {
        uint8_t y, u, v;
        Texel rgba;
    };
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0, 255}},     {235, 128, 128, {255, 255, 255, 255}},
        {82, 90, 240, {255, 1, 1, 255}},    {128, 128, 128, {130, 130, 130, 255}},
        {0, 0, 0, {0, 135, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.y) << " " << int(c.u) << " " << int(c.v));
        const Bytes rgba = ToRGBA(2, 2, c.y, c.u, c.v);
        for (size_t i = 0; i < rgba.size(); i += 4) {
            EXPECT_EQ((Texel{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]}), c.rgba);
        }
    }
}

TEST(FormatConverterCPUTest, RGBAToI420Values) {
    struct Case {
        Texel rgba;
        uint8_t y, u, v;
    };
    const Case cases[] = {
        {{0, 0, 0, 255}, 16, 128, 128},   {{255, 255, 255, 0}, 235, 128, 128}, {{255, 0, 0, 255}, 82, 90, 240},
        {{0, 255, 0, 255}, 144, 54, 34},  {{0, 0, 255, 255}, 41, 240, 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.rgba[0]) << " " << int(c.rgba[1]) << " " << int(c.rgba[2]));
        const Bytes i420 = ToI420(4, 2, Uniform(4, 2, c.rgba));
        EXPECT_EQ(i420, (Bytes{c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.u, c.u, c.v, c.v}));
    }
}

TEST(FormatConverterCPUTest, ChromaIsTheBoxAverageAndOddEdgesAreLeft) {
    // Red 0, 1, 2, 3 over a 2 x 2 block averages to 1: U and V of red 1.
    const Bytes block = {0, 0, 0, 255, 1, 0, 0, 255, 2, 0, 0, 255, 3, 0, 0, 255};
    const Bytes i420 = ToI420(2, 2, block);
    EXPECT_EQ(i420[4], (-38 * 1 + 32896) >> 8);
    EXPECT_EQ(i420[5], (112 * 1 + 32896) >> 8);

    // Odd width: luma for all three pixels, chroma for one block; the last
    // RGBA texel of each row is not written.
    const Bytes odd = ToI420(3, 2, Uniform(3, 2, {255, 255, 255, 255}));
    EXPECT_EQ(odd, (Bytes{235, 235, 235, 235, 235, 235, 128, 128}));
    const Bytes rgba = ToRGBA(3, 2, 235, 128, 128);
    for (size_t row = 0; row < 2; ++row) {
        EXPECT_EQ(rgba[row * 12 + 0], 255);
        EXPECT_EQ(rgba[row * 12 + 8], 0xEE) << "row " << row;
    }
    // Height 1 gives no I420 output at all; width 1 no RGBA output.
    const Bytes flat = ToI420(4, 1, Uniform(4, 1, {255, 0, 0, 255}));
    EXPECT_EQ(flat, Bytes(4, 0xEE));
    EXPECT_EQ(ToRGBA(1, 2, 235, 128, 128), Bytes(8, 0xEE));
}

TEST(FormatConverterCPUTest, RefusesWhatIsNotAHostPictureOfItsFormat) {
    Bytes memory(64);
    ImageBuffer rgba, i420, noData;
    InitImageBufferWithHostMemory(rgba, 2, 2, Format(ImageFormat::RGBA8), memory.data());
    InitImageBufferWithHostMemory(i420, 2, 2, Format(ImageFormat::I420), memory.data());
    InitImageBufferWithHostMemory(noData, 2, 2, Format(ImageFormat::I420), nullptr);
    auto toI420 = Converter(ImageFormat::RGBA8, ImageFormat::I420);
    auto toRGBA = Converter(ImageFormat::I420, ImageFormat::RGBA8);
    EXPECT_FALSE(toI420->Convert(i420, rgba));
    EXPECT_FALSE(toI420->Convert(rgba, noData));
    EXPECT_FALSE(toRGBA->Convert(noData, rgba));
    ImageBuffer device = rgba;
    device.memoryType = MemoryType::DeviceSurface;
    EXPECT_FALSE(toI420->Convert(device, i420));
}

}  // namespace
}  // namespace qv::codec
