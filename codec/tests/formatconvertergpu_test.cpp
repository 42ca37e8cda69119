// The OpenGL converters on an Xvfb context: the shaders' arithmetic, plane
// orientation, the caller's GL state, and the one-time set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

#include <glad/gl.h>

#include <codec/formatconverter.h>
#include <gltestsupport/gltestcontext.h>
#include <graphicsdriverinterface/renderdevicefactory.h>

#include "formatconvertergpu.h"
#include "formatconvertersgpu.h"

namespace qv::codec {
namespace {

using graphics::DriverInterface::ImageFormat;
using graphics::DriverInterface::SurfaceResource;
using Bytes = std::vector<uint8_t>;
using Surface = std::shared_ptr<SurfaceResource>;

// Draws small pictures through the OpenGL converters and compares the bytes of the resulting
// planes with numbers worked out from the colour matrix, or with what the host converter gives for
// the same picture. Make uploads a picture into a surface, Describe and Planes wrap surfaces as
// image buffers, Convert runs a newly created converter, and Read fetches the result. The fixture
// keeps the surfaces it makes and releases them in TearDown. The last two tests hold converter
// objects of their own, because they look at the set-up state left between calls.
constexpr int32_t F(ImageFormat format) {
    return static_cast<int32_t>(format);
}

class FormatConverterGPUTest : public test::GLTest {
protected:
    void SetUp() override {
        // A failed ASSERT in the base SetUp returns only from that function. The wrapper makes it
        // end this one too, before a device is created without a working GL context.
        ASSERT_NO_FATAL_FAILURE(test::GLTest::SetUp());
        m_gl = graphics::DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
        ASSERT_TRUE(m_gl);
    }

    // With null bytes nothing is uploaded, which is enough for a conversion target. Otherwise the
    // bytes must be in the surface's own format and cover the whole picture.
    Surface Make(int width, int height, ImageFormat format, const void* bytes = nullptr) {
        Surface surface = m_gl->CreateSurfaceResource(width, height, format, 1);
        if (bytes != nullptr) {
            EXPECT_TRUE(m_gl->CreateTextureUploadTask()->Upload(surface, bytes, format));
        }
        m_surfaces.push_back(surface);
        return surface;
    }
    Bytes Read(const Surface& surface) {
        Bytes bytes(static_cast<size_t>(surface->GetSize()));
        EXPECT_TRUE(m_gl->CreateTextureDownloadTask()->Download(surface, bytes.data(), surface->GetFormat()));
        return bytes;
    }
    static ImageBuffer Describe(int32_t format, Surface a, Surface b = {}, Surface c = {}) {
        const Surface planes[4] = {std::move(a), std::move(b), std::move(c), {}};
        ImageBuffer buffer;
        InitImageBufferWithDeviceSurface(buffer, format, planes);
        return buffer;
    }
    // YUV planes for a w x h picture: I420 three R8, NV12 R8 and RG8.
    ImageBuffer Planes(int32_t format, int width, int height) {
        // A format other than I420 gets the NV12 layout. The halving is integer division, so width
        // and height should be even: 4 x 2 gives chroma planes of 2 x 1.
        if (format == F(ImageFormat::I420)) {
            return Describe(format, Make(width, height, ImageFormat::R8), Make(width / 2, height / 2, ImageFormat::R8),
                            Make(width / 2, height / 2, ImageFormat::R8));
        }
        return Describe(format, Make(width, height, ImageFormat::R8), Make(width / 2, height / 2, ImageFormat::RG8));
    }
    // False means either that the factory gave no converter or that the conversion failed. The
    // converter object lives for one call only.
    bool Convert(ImageFormat from, ImageFormat to, const ImageBuffer& source, ImageBuffer& destination) {
        auto converter = CreateFormatConverter({m_gl, F(from), F(to), 1});
        return converter && converter->Convert(source, destination);
    }
    // The surfaces go before the base class tears down its part, since deleting GL textures needs
    // a current context.
    void TearDown() override {
        for (const Surface& surface : m_surfaces) {
            surface->Release();
        }
        test::GLTest::TearDown();
    }

    std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> m_gl;
    std::vector<Surface> m_surfaces;
};

Bytes UniformRGBA(int texels, uint8_t r, uint8_t g, uint8_t b) {
    Bytes bytes;
    for (int i = 0; i < texels; ++i) {
        bytes.insert(bytes.end(), {r, g, b, 255});
    }
    return bytes;
}

// Plane values in 0 to 1, as the unsigned-normalised targets store them.
void ExpectNear(const Bytes& bytes, double expected, size_t step = 1, size_t offset = 0) {
    // Step and offset pick one channel out of interleaved data: step 2 with offset 1 reads bytes
    // 1, 3, 5 and so on.
    for (size_t i = offset; i < bytes.size(); i += step) {
        // The expected value is clamped as a normalised target would clamp it, and one code value
        // of slack covers rounding. For red, 0.2126 x 255 = 54.2, so 54 and 55 both pass.
        EXPECT_NEAR(bytes[i], std::clamp(expected, 0.0, 1.0) * 255.0, 1.0) << "byte " << i;
    }
}

TEST_F(FormatConverterGPUTest, ColourAndDepthGiveTheMatrixValuesInI420AndNV12) {
    struct Case {
        const char* name;
        ImageFormat format;
        Bytes texels;  // 4 x 2 of one value
        double y, u, v;
    };
    auto depth = [](float value) {
        Bytes bytes(8 * sizeof(float));
        for (int i = 0; i < 8; ++i) {
            std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
        }
        return bytes;
    };
    // The depth rows feed the split bytes straight into the matrix, without sRGB encoding. For
    // 0.5, G is 127/255 = 0.498 and Y is 0.2126 + 0.3562 + 0.0722 = 0.641, stored as about 163.
    // Depth 1 gives the same planes as white.
    const Case cases[] = {
        {"black", ImageFormat::RGBA8, UniformRGBA(8, 0, 0, 0), 0, 0.5, 0.5},
        {"white", ImageFormat::RGBA8, UniformRGBA(8, 255, 255, 255), 1, 0.5, 0.5},
        // U + 0.5 = 0.40009, V + 0.5 = 1.115 clamped.
        {"red", ImageFormat::RGBA8, UniformRGBA(8, 255, 0, 0), 0.2126, 0.40009, 1},
        // V + 0.5 = -0.05861 clamped.
        {"green", ImageFormat::RGBA8, UniformRGBA(8, 0, 255, 0), 0.7152, 0.16391, 0},
        // Linear 128/255 is sRGB-encoded to 0.7367 before the matrix (linear
        // 0.5 would give 0.73536).
        {"grey", ImageFormat::RGBA8, UniformRGBA(8, 128, 128, 128), 0.7367, 0.5, 0.5},
        // An sRGB source is decoded by the sampler and encoded again: its
        // stored value comes back.
        {"srgb grey", ImageFormat::SRGB8_ALPHA8, UniformRGBA(8, 128, 128, 128), 128 / 255.0, 0.5, 0.5},
        {"depth 0", ImageFormat::DEPTH, depth(0.0f), 0, 0.5, 0.5},
        {"depth 1", ImageFormat::DEPTH, depth(1.0f), 1, 0.5, 0.5},
        // n = 0x7FFFFF: R 255, G 127, B 255.
        {"depth 0.5", ImageFormat::DEPTH, depth(0.5f), 0.2126 + 0.7152 * 127 / 255 + 0.0722,
         -0.09991 - 0.33609 * 127 / 255 + 0.436 + 0.5, 0.615 - 0.55861 * 127 / 255 - 0.05639 + 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageBuffer source = Describe(F(c.format), Make(4, 2, c.format, c.texels.data()));
        // Both colour formats use the RGBA8 converter. What sets the sRGB source apart is the
        // surface's own format, which makes the sampler decode it.
        const ImageFormat from = c.format == ImageFormat::DEPTH ? ImageFormat::DEPTH : ImageFormat::RGBA8;
        ImageBuffer i420 = Planes(F(ImageFormat::I420), 4, 2);
        ASSERT_TRUE(Convert(from, ImageFormat::I420, source, i420));
        ExpectNear(Read(i420.planes[0]), c.y);
        ExpectNear(Read(i420.planes[1]), c.u);
        ExpectNear(Read(i420.planes[2]), c.v);
        // NV12 holds the same values, U in red and V in green of one plane.
        ImageBuffer nv12 = Planes(F(ImageFormat::NV12), 4, 2);
        ASSERT_TRUE(Convert(from, ImageFormat::NV12, source, nv12));
        ExpectNear(Read(nv12.planes[0]), c.y);
        // The 4 x 2 picture has a 2 x 1 chroma plane of four bytes, U V U V, so U is read from
        // bytes 0 and 2 and V from 1 and 3.
        ExpectNear(Read(nv12.planes[1]), c.u, 2, 0);
        ExpectNear(Read(nv12.planes[1]), c.v, 2, 1);
    }
}

TEST_F(FormatConverterGPUTest, ColoursComeBackThroughI420AndNV12) {
    // None of these colours pushes U or V out of range. A pure red would not come back, because
    // its V of 1.115 is cut to 1.
    const uint8_t colours[][3] = {{200, 100, 50}, {30, 160, 90}, {128, 128, 128}, {10, 10, 40}};
    for (const auto& colour : colours) {
        SCOPED_TRACE(testing::Message() << int(colour[0]) << " " << int(colour[1]) << " " << int(colour[2]));
        const Bytes texels = UniformRGBA(16, colour[0], colour[1], colour[2]);
        const ImageBuffer source = Describe(F(ImageFormat::RGBA8), Make(4, 4, ImageFormat::RGBA8, texels.data()));
        for (ImageFormat planar : {ImageFormat::I420, ImageFormat::NV12}) {
            ImageBuffer yuv = Planes(F(planar), 4, 4);
            ASSERT_TRUE(Convert(ImageFormat::RGBA8, planar, source, yuv));
            ImageBuffer back = Describe(F(ImageFormat::RGBA8), Make(4, 4, ImageFormat::RGBA8));
            ASSERT_TRUE(Convert(planar, ImageFormat::RGBA8, yuv, back));
            const Bytes result = Read(back.planes[0]);
            // Only the inner 2 x 2: the outer texels sample the chroma
            // planes' border.
            for (int y = 1; y < 3; ++y) {
                for (int x = 1; x < 3; ++x) {
                    const uint8_t* texel = result.data() + (y * 4 + x) * 4;
                    for (int channel = 0; channel < 3; ++channel) {
                        // The planes hold 8-bit values, and the inverse matrix and the sRGB decode
                        // enlarge their rounding, hence a tolerance of 3 rather than 1.
                        EXPECT_NEAR(texel[channel], colour[channel], 3) << x << "," << y << " channel " << channel;
                    }
                    // The planar formats carry no alpha, so the inverse program has to supply full
                    // opacity itself.
                    EXPECT_EQ(texel[3], 255);
                }
            }
        }
    }
}

// What the programs compute for an RGBA8 source, in doubles: chroma from the
// average of the four texels (linear filtering), then sRGB encoding, then
// the BT.709 rows.
double Encode(double linear) {
    if (linear <= 0) return 0;
    if (linear < 0.0031308) return 12.92 * linear;
    // The one call passes 0.5 and takes this branch: 1.055 x 0.7492 - 0.055 = 0.7354.
    if (linear < 1) return 1.055 * std::pow(linear, 0.41666) - 0.055;
    return 1;
}

// The single red row makes two mistakes visible: a vertical flip would move it to the last row of
// Y, and encoding before averaging would give different chroma.
TEST_F(FormatConverterGPUTest, PlanesFollowTheSourceRowsWithoutFlipAndChromaAveragesFourTexels) {
    // First row in memory red, the rest black: Y's first row is 0.2126.
    Bytes texels = UniformRGBA(16, 0, 0, 0);
    for (int x = 0; x < 4; ++x) {
        texels[x * 4] = 255;
    }
    const ImageBuffer source = Describe(F(ImageFormat::RGBA8), Make(4, 4, ImageFormat::RGBA8, texels.data()));
    ImageBuffer i420 = Planes(F(ImageFormat::I420), 4, 4);
    ASSERT_TRUE(Convert(ImageFormat::RGBA8, ImageFormat::I420, source, i420));
    const Bytes y = Read(i420.planes[0]);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(y[i], i < 4 ? 0.2126 * 255 : 0, 1.0) << i;
    }
    // Chroma texel (0, 0) covers rows 0 and 1: red averaged to 0.5.
    const Bytes u = Read(i420.planes[1]);
    // Averaging comes first: (1 + 1 + 0 + 0) / 4 = 0.5, encoded to 0.7354, gives U = (-0.0735 +
    // 0.5) x 255 = 108.8. Encoding first would leave 0.5 and give 114.8, well outside the
    // tolerance.
    const double c = Encode(0.5);
    EXPECT_NEAR(u[0], (-0.09991 * c + 0.5) * 255, 1.0);
    // The chroma planes are 2 x 2, so index 2 starts the second row, which covers the black rows 2
    // and 3 and stays neutral.
    EXPECT_NEAR(u[2], 0.5 * 255, 1.0);
    const Bytes v = Read(i420.planes[2]);
    EXPECT_NEAR(v[1], (0.615 * c + 0.5) * 255, 1.0);
    EXPECT_NEAR(v[3], 0.5 * 255, 1.0);
}

// The host converter against the programs on the same stored bytes (read
// back, as the codec serializer reads a frame): every Y, U and V within one
// code value, for linear and sRGB sources. The table's colours fill 2 x 2
// blocks (black, white, primaries, the steep dark end of the sRGB curve,
// colours whose chroma clamps); the gradient varies inside every block, so
// the chroma average is compared too.
TEST_F(FormatConverterGPUTest, HostConversionMatchesTheProgramsWithinOneCodeValue) {
    const uint8_t colours[][3] = {
        {0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},     {0, 0, 255},    {255, 255, 0},
        {0, 255, 255}, {255, 0, 255},   {1, 1, 1},     {2, 0, 1},       {5, 3, 9},      {12, 40, 3},
        {128, 128, 128}, {200, 100, 50}, {30, 160, 90}, {10, 10, 40},   {254, 1, 254},  {64, 192, 32},
        {250, 5, 5},   {17, 250, 200},  {99, 98, 97},  {3, 200, 1},     {180, 180, 181}, {240, 16, 128},
    };
    constexpr int kTableWidth = 16;  // texels: 8 colours a row of blocks
    constexpr int kTableHeight = 6;
    Bytes table(size_t{kTableWidth} * kTableHeight * 4);
    for (int y = 0; y < kTableHeight; ++y) {
        for (int x = 0; x < kTableWidth; ++x) {
            // The table needs 8 x 3 = 24 colours, as many as are listed; a larger picture would
            // read past the end. Texel x 5, y 3 takes entry 1 x 8 + 2 = 10, the colour 5, 3, 9.
            const auto& colour = colours[(y / 2) * (kTableWidth / 2) + x / 2];
            uint8_t* texel = table.data() + (size_t(y) * kTableWidth + x) * 4;
            texel[0] = colour[0];
            texel[1] = colour[1];
            texel[2] = colour[2];
            texel[3] = 255;
        }
    }
    constexpr int kGradientWidth = 256;
    constexpr int kGradientHeight = 64;
    Bytes gradient(size_t{kGradientWidth} * kGradientHeight * 4);
    for (int y = 0; y < kGradientHeight; ++y) {
        for (int x = 0; x < kGradientWidth; ++x) {
            uint8_t* texel = gradient.data() + (size_t(y) * kGradientWidth + x) * 4;
            texel[0] = static_cast<uint8_t>(x);
            // The lowest value is 255 - 252 - 2 = 1, in the last row, so the cast never wraps.
            texel[1] = static_cast<uint8_t>(255 - 4 * y - (x % 3));
            texel[2] = static_cast<uint8_t>((x * 7 + y * 13) % 256);
            texel[3] = 255;
        }
    }
    struct Picture {
        const char* name;
        int width, height;
        const Bytes* bytes;
    };
    const Picture pictures[] = {{"colour table", kTableWidth, kTableHeight, &table},
                                {"gradient", kGradientWidth, kGradientHeight, &gradient}};
    // A null context asks for the converter that works on host memory. One object serves both
    // formats and both pictures.
    auto host = CreateFormatConverter({nullptr, F(ImageFormat::RGBA8), F(ImageFormat::I420), 0});
    ASSERT_TRUE(host);
    // The same bytes are tried as linear and as sRGB values. The planes differ between the two,
    // because the encoding brightens linear mid-tones while sRGB values come back as stored.
    for (ImageFormat format : {ImageFormat::RGBA8, ImageFormat::SRGB8_ALPHA8}) {
        for (const Picture& picture : pictures) {
            SCOPED_TRACE(testing::Message() << picture.name << (format == ImageFormat::RGBA8 ? " linear" : " sRGB"));
            const Surface surface = Make(picture.width, picture.height, format, picture.bytes->data());
            ImageBuffer planes = Planes(F(ImageFormat::I420), picture.width, picture.height);
            ASSERT_TRUE(Convert(ImageFormat::RGBA8, ImageFormat::I420, Describe(F(format), surface), planes));

            Bytes stored = Read(surface);
            // The host converter is fed what came back from the surface. If upload or download
            // changed the bytes, the comparison would no longer be with the listed colours.
            ASSERT_EQ(stored, *picture.bytes);
            const size_t luma = size_t(picture.width) * picture.height;
            // Host I420 is one packed block: Y, then U and V with a quarter of its size each, so
            // 16 x 6 needs 96 + 24 + 24 = 144 bytes. The 0xEE fill keeps bytes the converter fails
            // to write from passing as zeros.
            Bytes onHost(luma * 3 / 2, 0xEE);
            ImageBuffer source, destination;
            InitImageBufferWithHostMemory(source, picture.width, picture.height, F(format), stored.data());
            InitImageBufferWithHostMemory(destination, picture.width, picture.height, F(ImageFormat::I420),
                                          onHost.data());
            ASSERT_TRUE(host->Convert(source, destination));

            const Bytes programs[3] = {Read(planes.planes[0]), Read(planes.planes[1]), Read(planes.planes[2])};
            const size_t offsets[3] = {0, luma, luma + luma / 4};
            const char* names[3] = {"Y", "U", "V"};
            for (int plane = 0; plane < 3; ++plane) {
                const int planeWidth = plane == 0 ? picture.width : picture.width / 2;
                int worst = 0;
                for (size_t i = 0; i < programs[plane].size(); ++i) {
                    const int difference = std::abs(int(onHost[offsets[plane] + i]) - int(programs[plane][i]));
                    EXPECT_LE(difference, 1) << names[plane] << " at " << i % planeWidth << ", " << i / planeWidth
                                             << ": host " << int(onHost[offsets[plane] + i]) << ", programs "
                                             << int(programs[plane][i]);
                    worst = std::max(worst, difference);
                }
                RecordProperty(std::string(picture.name) + names[plane], worst);
            }
        }
    }
}

// The converter is held directly, so two calls share one object and its program can be read. There
// is no separate set-up call: the first Convert builds what it needs.
TEST_F(FormatConverterGPUTest, SetUpOnceAndTheCallersStateKept) {
    FormatConverterRGBAToNV12GPU converter;
    const Bytes texels = UniformRGBA(16, 255, 255, 255);
    const ImageBuffer source = Describe(F(ImageFormat::RGBA8), Make(4, 4, ImageFormat::RGBA8, texels.data()));
    ImageBuffer nv12 = Planes(F(ImageFormat::NV12), 4, 4);

    // The caller's own framebuffer, program, texture and switches.
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    // Binding to GL_FRAMEBUFFER sets both the draw and the read binding, which is why both are
    // queried afterwards.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    const Surface target = Make(8, 8, ImageFormat::RGBA8);
    const auto targetName = static_cast<GLuint>(reinterpret_cast<uintptr_t>(target->Export()));
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, targetName, 0);
    // A unit other than the default 0 shows whether the converter puts back the active unit as
    // well as the texture bound to it.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, targetName);
    // This viewport does not cover a 4 x 4 plane, so the white Y plane checked at the end needs
    // the converter to set its own.
    glViewport(1, 2, 3, 4);
    glDisable(GL_FRAMEBUFFER_SRGB);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glEnable(GL_BLEND);

    ASSERT_TRUE(converter.Convert(source, nv12));
    const GLuint program = converter.GetProgram();
    ASSERT_NE(program, 0u);
    ASSERT_TRUE(converter.Convert(source, nv12));
    // The second call made nothing new.
    EXPECT_EQ(converter.GetProgram(), program);

    GLint value = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(static_cast<GLuint>(value), framebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(static_cast<GLuint>(value), framebuffer);
    glGetIntegerv(GL_CURRENT_PROGRAM, &value);
    EXPECT_EQ(value, 0);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &value);
    EXPECT_EQ(value, GL_TEXTURE1);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
    EXPECT_EQ(static_cast<GLuint>(value), targetName);
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[0], 1);
    EXPECT_EQ(viewport[3], 4);
    EXPECT_FALSE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    GLboolean depthMask = GL_FALSE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
    EXPECT_TRUE(depthMask);
    // GL keeps an error until it is read, so an error raised in either conversion would still show
    // here.
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
    ExpectNear(Read(nv12.planes[0]), 1.0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
}

// A converter whose program does not build.
class BrokenConverter : public FormatConverter, public FormatConverterGPU {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& destination) override {
        // The text after the version line is not GLSL, so compilation fails and no program comes
        // about.
        static const GPUConversion kBroken = {"#version 400 core\nnot a shader", nullptr, 1, {{"rgba_tex", 0}},
                                              1, {{0, 0, "pass failed"}}};
        return RunConversion(kBroken, source, destination, "BrokenConverter");
    }
};

// Covers two kinds of failure: a program that cannot be built, and buffers that do not fit the
// converter. In both, Convert returns false and leaves no GL error behind.
TEST_F(FormatConverterGPUTest, WithoutItsGLObjectsAConverterFailsAndDrawsNothing) {
    const Bytes texels = UniformRGBA(4, 255, 255, 255);
    const ImageBuffer source = Describe(F(ImageFormat::RGBA8), Make(2, 2, ImageFormat::RGBA8, texels.data()));
    const Bytes marker = {7, 7, 7, 7};
    ImageBuffer destination = Describe(F(ImageFormat::RGBA8), Make(2, 2, ImageFormat::R8, marker.data()));
    BrokenConverter broken;
    EXPECT_FALSE(broken.Convert(source, destination));
    EXPECT_FALSE(broken.Convert(source, destination));  // tried again, failed again
    // A failed set-up must not count as done, or the second call would go on to draw without a
    // program.
    EXPECT_FALSE(broken.IsInitialized());
    EXPECT_EQ(Read(destination.planes[0]), marker);

    // Missing planes and host buffers are refused before anything is bound.
    FormatConverterRGBAToI420GPU converter;
    // An NV12 buffer leaves the third plane empty, while the I420 converter needs three.
    ImageBuffer twoPlanes = Planes(F(ImageFormat::NV12), 2, 2);
    EXPECT_FALSE(converter.Convert(source, twoPlanes));
    ImageBuffer host;
    uint8_t memory[16];
    InitImageBufferWithHostMemory(host, 2, 2, F(ImageFormat::I420), memory);
    EXPECT_FALSE(converter.Convert(source, host));
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv::codec
