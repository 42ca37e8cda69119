// The host-memory converters between I420 and RGBA8.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <codec/formatconverter.h>

#include "colourmaths.h"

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

// Both into a vector of their joined size: growing a by inserting b made
// GCC 12 see a copy past a's old end.
Bytes operator+(const Bytes& a, const Bytes& b) {
    Bytes joined(a.size() + b.size());
    std::copy(a.begin(), a.end(), joined.begin());
    std::copy(b.begin(), b.end(), joined.begin() + static_cast<std::ptrdiff_t>(a.size()));
    return joined;
}

Bytes Uniform(uint32_t width, uint32_t height, Texel texel) {
    Bytes rgba;
    for (uint32_t i = 0; i < width * height; ++i) {
        rgba.insert(rgba.end(), texel.begin(), texel.end());
    }
    return rgba;
}

// The conversion programs' maths in doubles, as the reference: the sRGB
// step (exponent 0.41666), full-range BT.709 rows, chroma offset 0.5.
double EncodeSRGB(double linear) {
    if (linear <= 0) return 0;
    if (linear < 0.0031308) return 12.92 * linear;
    if (linear < 1) return 1.055 * std::pow(linear, 0.41666) - 0.055;
    return 1;
}
double DecodeSRGB(double encoded) {
    return encoded > 0.04045 ? std::pow((encoded + 0.055) / 1.055, 2.4) : encoded / 12.92;
}
double Code(double value) {
    return std::clamp(value, 0.0, 1.0) * 255.0;
}
// Y, U, V codes of linear red, green, blue in 0 to 1.
std::array<double, 3> ReferenceYUV(double red, double green, double blue) {
    const double r = EncodeSRGB(red), g = EncodeSRGB(green), b = EncodeSRGB(blue);
    return {Code(0.2126 * r + 0.7152 * g + 0.0722 * b), Code(-0.09991 * r - 0.33609 * g + 0.436 * b + 0.5),
            Code(0.615 * r - 0.55861 * g - 0.05639 * b + 0.5)};
}

TEST(FormatConverterCPUTest, RGBAToI420FollowsTheProgramsMaths) {
    struct Case {
        Texel rgba;
        int exactY, exactU, exactV;  // -1: only the reference applies
    };
    const Case cases[] = {
        {{0, 0, 0, 255}, 0, 128, 128},      {{255, 255, 255, 0}, 255, 128, 128}, {{255, 0, 0, 255}, 54, 102, 255},
        {{0, 255, 0, 255}, 182, 42, 0},     {{0, 0, 255, 255}, 18, 239, 113},    {{128, 128, 128, 255}, 188, 128, 128},
        {{1, 2, 3, 255}, -1, -1, -1},       {{200, 100, 50, 255}, -1, -1, -1},   {{30, 160, 90, 255}, -1, -1, -1},
        {{250, 5, 5, 255}, -1, -1, -1},     {{10, 10, 40, 255}, -1, -1, -1},     {{254, 1, 254, 255}, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.rgba[0]) << " " << int(c.rgba[1]) << " " << int(c.rgba[2]));
        const Bytes i420 = ToI420(4, 2, Uniform(4, 2, c.rgba));
        const std::array<double, 3> reference = ReferenceYUV(c.rgba[0] / 255.0, c.rgba[1] / 255.0, c.rgba[2] / 255.0);
        for (size_t i = 0; i < i420.size(); ++i) {
            const int plane = i < 8 ? 0 : (i < 10 ? 1 : 2);
            EXPECT_NEAR(i420[i], reference[plane], 1.0) << "byte " << i;
        }
        if (c.exactY >= 0) {
            EXPECT_EQ(i420, (Bytes(8, uint8_t(c.exactY)) + Bytes{uint8_t(c.exactU), uint8_t(c.exactU),
                                                                  uint8_t(c.exactV), uint8_t(c.exactV)}));
        }
    }
    // An sRGB source is decoded first: its grey keeps its stored value.
    Bytes srgbGrey = Uniform(2, 2, {128, 128, 128, 255});
    Bytes i420(6, 0xEE);
    ImageBuffer source, destination;
    InitImageBufferWithHostMemory(source, 2, 2, Format(ImageFormat::SRGB8_ALPHA8), srgbGrey.data());
    InitImageBufferWithHostMemory(destination, 2, 2, Format(ImageFormat::I420), i420.data());
    ASSERT_TRUE(Converter(ImageFormat::RGBA8, ImageFormat::I420)->Convert(source, destination));
    EXPECT_EQ(i420, (Bytes{128, 128, 128, 128, 128, 128}));
}

TEST(FormatConverterCPUTest, I420ToRGBAFollowsTheProgramsInverse) {
    struct Case {
        uint8_t y, u, v;
    };
    const Case cases[] = {{0, 128, 128},  {255, 128, 128}, {54, 102, 255}, {188, 128, 128}, {16, 128, 128},
                          {128, 60, 200}, {0, 0, 0},       {255, 255, 255}, {90, 240, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.y) << " " << int(c.u) << " " << int(c.v));
        const double y = c.y / 255.0, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
        const double reference[3] = {Code(DecodeSRGB(y + 1.28033 * v)),
                                     Code(DecodeSRGB(y - 0.21482 * u - 0.38059 * v)),
                                     Code(DecodeSRGB(y + 2.12798 * u))};
        const Bytes rgba = ToRGBA(2, 2, c.y, c.u, c.v);
        for (size_t i = 0; i < rgba.size(); ++i) {
            if (i % 4 == 3) {
                EXPECT_EQ(rgba[i], 255);
            } else {
                EXPECT_NEAR(rgba[i], reference[i % 4], 1.0) << "byte " << i;
            }
        }
    }
    // Chroma 128 is 0.5 / 255 off grey: white loses a little green.
    EXPECT_EQ(ToRGBA(2, 2, 0, 128, 128), Uniform(2, 2, {0, 0, 0, 255}));
    EXPECT_EQ(ToRGBA(2, 2, 255, 128, 128), Uniform(2, 2, {255, 254, 255, 255}));
}

TEST(FormatConverterCPUTest, ColoursComeBackThroughI420) {
    const Texel colours[] = {{200, 100, 50, 255}, {30, 160, 90, 255}, {128, 128, 128, 255}, {10, 10, 40, 255}};
    for (const Texel& colour : colours) {
        SCOPED_TRACE(testing::Message() << int(colour[0]) << " " << int(colour[1]) << " " << int(colour[2]));
        const Bytes i420 = ToI420(2, 2, Uniform(2, 2, colour));
        const Bytes rgba = ToRGBA(2, 2, i420[0], i420[4], i420[5]);
        for (size_t i = 0; i < rgba.size(); ++i) {
            EXPECT_NEAR(rgba[i], colour[i % 4], 3.0) << "byte " << i;
        }
    }
}

TEST(FormatConverterCPUTest, ChromaIsTheLinearAverageAndOddEdgesAreLeft) {
    // Red 0, 1, 2, 3 over a 2 x 2 block: chroma of the average linear red,
    // 1.5 / 255, encoded (not the average of the encoded values).
    const Bytes block = {0, 0, 0, 255, 1, 0, 0, 255, 2, 0, 0, 255, 3, 0, 0, 255};
    const Bytes i420 = ToI420(2, 2, block);
    const std::array<double, 3> average = ReferenceYUV(1.5 / 255.0, 0, 0);
    EXPECT_NEAR(i420[4], average[1], 0.5);
    EXPECT_NEAR(i420[5], average[2], 0.5);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(i420[i], ReferenceYUV(i / 255.0, 0, 0)[0], 0.5) << i;
    }

    // Odd width: luma for all three pixels, chroma for one block; the last
    // RGBA texel of each row is not written.
    const Bytes odd = ToI420(3, 2, Uniform(3, 2, {255, 255, 255, 255}));
    EXPECT_EQ(odd, (Bytes{255, 255, 255, 255, 255, 255, 128, 128}));
    const Bytes rgba = ToRGBA(3, 2, 255, 128, 128);
    for (size_t row = 0; row < 2; ++row) {
        EXPECT_EQ(rgba[row * 12 + 0], 255);
        EXPECT_EQ(rgba[row * 12 + 8], 0xEE) << "row " << row;
    }
    // Height 1 gives no I420 output at all; width 1 no RGBA output; an odd
    // last row, which has no chroma row of its own, is not written either.
    const Bytes flat = ToI420(4, 1, Uniform(4, 1, {255, 0, 0, 255}));
    EXPECT_EQ(flat, Bytes(4, 0xEE));
    EXPECT_EQ(ToRGBA(1, 2, 235, 128, 128), Bytes(8, 0xEE));
    const Bytes tall = ToRGBA(2, 3, 255, 128, 128);
    EXPECT_EQ(Bytes(tall.begin() + 16, tall.end()), Bytes(8, 0xEE));
}

// Large pictures are split into bands on several threads: every row is
// converted, by the same maths, whatever band it falls in.
TEST(FormatConverterCPUTest, SplitPicturesConvertEveryRow) {
    constexpr uint32_t kWidth = 64;
    constexpr uint32_t kHeight = 300;
    Bytes rgba;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            rgba.insert(rgba.end(), {uint8_t(y % 256), uint8_t(x * 4), uint8_t((x + y) % 256), 255});
        }
    }
    const Bytes i420 = ToI420(kWidth, kHeight, rgba);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint8_t* texel = rgba.data() + (y * kWidth + x) * 4;
            const double expected = ReferenceYUV(texel[0] / 255.0, texel[1] / 255.0, texel[2] / 255.0)[0];
            ASSERT_NEAR(i420[y * kWidth + x], expected, 1.0) << x << ", " << y;
        }
    }
    const Bytes one = ToRGBA(2, 2, 200, 90, 170);
    EXPECT_EQ(ToRGBA(kWidth, kHeight, 200, 90, 170), Uniform(kWidth, kHeight, {one[0], one[1], one[2], one[3]}));
}

// A source whose rows are filled while the conversion runs gives the same
// picture, bit for bit, as the whole source converted at once; the fills
// cover every row from the top in order, and a fill that fails fails the
// conversion.
TEST(FormatConverterCPUTest, ASourceFilledAsItIsConvertedGivesTheSamePicture) {
    struct Case {
        uint32_t width, height;
        ImageFormat format;
        int failAt;  // the fill that fails, -1 for none
    };
    const Case cases[] = {
        {64, 300, ImageFormat::RGBA8, -1}, {64, 300, ImageFormat::SRGB8_ALPHA8, -1}, {33, 101, ImageFormat::RGBA8, -1},
        {1024, 64, ImageFormat::RGBA8, -1}, {2, 1, ImageFormat::RGBA8, -1},          {4, 2, ImageFormat::RGBA8, -1},
        {64, 300, ImageFormat::RGBA8, 0},   {64, 300, ImageFormat::RGBA8, 3},
    };
    auto converter = Converter(ImageFormat::RGBA8, ImageFormat::I420);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", format " << Format(c.format)
                                        << ", failing at " << c.failAt);
        const size_t rowBytes = size_t{c.width} * 4;
        Bytes whole;
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                whole.insert(whole.end(),
                             {uint8_t((7 * y + x) % 256), uint8_t(x * 5 % 256), uint8_t((x ^ y) % 256), 255});
            }
        }
        const size_t i420Size = size_t{c.width} * c.height + 2 * size_t{c.width / 2} * (c.height / 2);
        Bytes expected(i420Size, 0xEE);
        ImageBuffer source, destination;
        InitImageBufferWithHostMemory(source, c.width, c.height, Format(c.format), whole.data());
        InitImageBufferWithHostMemory(destination, c.width, c.height, Format(ImageFormat::I420), expected.data());
        ASSERT_TRUE(converter->Convert(source, destination));

        Bytes filled(whole.size(), 0);
        Bytes arriving(i420Size, 0xEE);
        InitImageBufferWithHostMemory(source, c.width, c.height, Format(c.format), filled.data());
        InitImageBufferWithHostMemory(destination, c.width, c.height, Format(ImageFormat::I420), arriving.data());
        uint32_t nextRow = 0;
        int fills = 0;
        bool inOrder = true;
        const bool converted =
            converter->ConvertArriving(source, destination, [&](uint32_t firstRow, uint32_t rowCount) {
                inOrder = inOrder && firstRow == nextRow && rowCount > 0 && firstRow + rowCount <= c.height;
                nextRow = firstRow + rowCount;
                if (fills++ == c.failAt) {
                    return false;
                }
                std::copy_n(whole.begin() + firstRow * rowBytes, rowCount * rowBytes,
                            filled.begin() + firstRow * rowBytes);
                return true;
            });
        EXPECT_TRUE(inOrder);
        if (c.failAt >= 0) {
            EXPECT_FALSE(converted);
            continue;
        }
        ASSERT_TRUE(converted);
        EXPECT_EQ(nextRow, c.height);
        EXPECT_EQ(destination.format, Format(ImageFormat::I420));
        EXPECT_EQ(arriving, expected);
    }
}

// The rows this processor converts with its wide instructions give the
// portable rows' bytes exactly: every width around the 64-texel chunks,
// both kinds of source, padded rows, extreme and random texels, a range of
// row pairs that does not start at the top.
TEST(FormatConverterCPUTest, WideRowsGiveThePortableRowsBytes) {
    if (!ConvertsWithWideRows()) {
        GTEST_SKIP() << "this processor has no wide rows (AVX-512 with byte permutes)";
    }
    std::mt19937 random(7);
    const uint32_t widths[] = {1, 2, 3, 63, 64, 65, 127, 128, 129, 190, 257, 1024};
    constexpr uint32_t kHeight = 7;
    for (const bool srgb : {false, true}) {
        for (const uint32_t width : widths) {
            SCOPED_TRACE(testing::Message() << "width " << width << (srgb ? ", sRGB" : ", linear"));
            const size_t stride = size_t{width} * 4 + 12;
            Bytes rgba(stride * kHeight);
            for (size_t i = 0; i < rgba.size(); ++i) {
                rgba[i] = static_cast<uint8_t>(random());
            }
            // Rows of black and white, and a row of extremes in turn.
            std::fill_n(rgba.begin(), stride, uint8_t{0});
            std::fill_n(rgba.begin() + stride, stride, uint8_t{255});
            for (size_t i = 0; i < stride; ++i) {
                rgba[2 * stride + i] = (i / 4) % 2 == 0 ? 255 : 0;
            }
            HostRGBA source{rgba.data(), stride, srgb};
            const size_t lumaStride = width + 3, chromaStride = width / 2 + 5;
            const auto convert = [&](auto rows, uint32_t firstPair) {
                Bytes planes(lumaStride * kHeight + 2 * chromaStride * (kHeight / 2), 0xEE);
                HostI420 destination;
                destination.planes[0] = planes.data();
                destination.planes[1] = planes.data() + lumaStride * kHeight;
                destination.planes[2] = destination.planes[1] + chromaStride * (kHeight / 2);
                destination.strides[0] = lumaStride;
                destination.strides[1] = chromaStride;
                destination.strides[2] = chromaStride;
                rows(source, destination, width, firstPair, kHeight / 2);
                return planes;
            };
            for (const uint32_t firstPair : {0u, 1u}) {
                EXPECT_EQ(convert(ConvertRGBAToI420Rows, firstPair), convert(ConvertRGBAToI420RowsPortable, firstPair))
                    << "from pair " << firstPair;
            }
        }
    }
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
