// OpenGL surfaces: targets, wrapped textures (their sizes and formats agree,
// or the texture is refused) and the errors of bad formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <glad/gl.h>

#include <gltestsupport/gltestcontext.h>
#include <gltestsupport/logrecorder.h>
#include <graphicsdriverinterface/renderdevicefactory.h>

#include "gl/glsurfaceresource.h"

namespace qv::graphics::DriverInterface {
namespace {

using Bytes = std::vector<uint8_t>;

// Tests OpenGL surfaces made by the context and surfaces wrapped around textures the test defines
// itself. The fixture wraps the window's context and makes one download and one upload task from
// it; most tests push a known pattern in and compare the bytes that come out. The central rule is
// that a surface's reported size matches what a transfer moves, and that a surface whose size is
// unknown is refused. Wrapped textures stay the test's to delete unless Release is called on the
// surface.
class GLSurfaceResourceTest : public test::GLTest {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp only returns from that function; this wrapper stops
        // here too, before anything is built on a missing context.
        ASSERT_NO_FATAL_FAILURE(test::GLTest::SetUp());
        m_renderContext = CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
        ASSERT_TRUE(m_renderContext);
        m_download = m_renderContext->CreateTextureDownloadTask();
        m_upload = m_renderContext->CreateTextureUploadTask();
    }

    // A 2D texture of the caller's, defined with texels (or none).
    static GLuint MakeTexture(GLenum internalFormat, int width, int height, GLenum pixelFormat, GLenum pixelType,
                              const void* texels) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        // Define gives the new name its storage; tests also call it directly to respecify an
        // existing texture under the same name.
        Define(texture, internalFormat, width, height, pixelFormat, pixelType, texels);
        return texture;
    }

    static void Define(GLuint texture, GLenum internalFormat, int width, int height, GLenum pixelFormat,
                       GLenum pixelType, const void* texels) {
        // The texels are tightly packed. With the default alignment of 4, a 13-byte R8 row would
        // be read as 16 bytes, shifting later rows and running past the end of the buffer.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), width, height, 0, pixelFormat, pixelType,
                     texels);
        glBindTexture(GL_TEXTURE_2D, 0);
        // 4 is GL's default, put back so that other code finds the state it expects.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    }

    std::shared_ptr<RenderDeviceContext> m_renderContext;
    std::shared_ptr<TextureDownloadTask> m_download;
    std::shared_ptr<TextureUploadTask> m_upload;
};

TEST_F(GLSurfaceResourceTest, LayersChooseTheTarget) {
    struct Case {
        int layers;
        GLenum target;
        // Two or more layers make an array texture, one or zero a plain 2D one. At 6 x 5 texels of
        // 2 bytes, four layers take 240 bytes, and zero layers take 60, the same as one.
        int reportedLayers;
    };
    for (const Case& c : {Case{4, GL_TEXTURE_2D_ARRAY, 4}, Case{2, GL_TEXTURE_2D_ARRAY, 2}, Case{1, GL_TEXTURE_2D, 1},
                          Case{0, GL_TEXTURE_2D, 1}}) {
        auto surface = std::dynamic_pointer_cast<GLSurfaceResource>(
            m_renderContext->CreateSurfaceResource(6, 5, ImageFormat::RG8, c.layers));
        ASSERT_TRUE(surface);
        EXPECT_EQ(surface->GetTarget(), c.target) << c.layers;
        EXPECT_EQ(surface->GetLayers(), c.reportedLayers);
        // Zero layers count as one: the size is that of the texture made.
        EXPECT_EQ(surface->GetSize(), 6 * 5 * 2 * c.reportedLayers);
        EXPECT_EQ(surface->GetNativeFormat(), GL_RG8);
        GLint depth = 0;
        glBindTexture(c.target, surface->GetTextureName());
        // The depth is asked of GL itself, so the reported layer count is checked against the real
        // texture; a plain 2D texture has depth 1.
        glGetTexLevelParameteriv(c.target, 0, GL_TEXTURE_DEPTH, &depth);
        glBindTexture(c.target, 0);
        EXPECT_EQ(depth, c.reportedLayers);
        EXPECT_TRUE(surface->Release());
        // Once released, the surface exports nothing, and the second Release below still succeeds.
        EXPECT_EQ(surface->Export(), nullptr);
        EXPECT_TRUE(surface->Release());
    }
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLSurfaceResourceTest, BadFormatsLeaveASurfaceWithoutTexture) {
    struct Case {
        int format;
        const char* message;
    };
    // The numbers are cast to ImageFormat unchecked, so values outside the enumeration reach the
    // code too. Planar formats and unknown ones get different messages.
    for (const Case& c : {Case{6, "Planar format 6 shouldn't be used to create texture"},
                          Case{7, "Planar format 7 shouldn't be used to create texture"},
                          Case{9, "Unknown format 9"}, Case{-2, "Unknown format -2"}}) {
        test::LogRecorder log;
        auto surface = std::dynamic_pointer_cast<GLSurfaceResource>(
            m_renderContext->CreateSurfaceResource(8, 8, static_cast<ImageFormat>(c.format), 1));
        // A failed creation still returns a surface object, not null; it shows as texture name 0
        // and size 0.
        ASSERT_TRUE(surface);
        EXPECT_EQ(surface->GetTextureName(), 0u);
        EXPECT_EQ(surface->GetSize(), 0);
        EXPECT_EQ(log.Count(c.message), 1u) << c.message;
    }
    // Sizes below 1 make no texture either.
    for (auto [width, height] : {std::pair{-4, 8}, std::pair{8, 0}}) {
        // A fresh recorder in each round lets the count of exactly one message refer to this size
        // alone.
        test::LogRecorder log;
        auto surface = std::dynamic_pointer_cast<GLSurfaceResource>(
            m_renderContext->CreateSurfaceResource(width, height, ImageFormat::RGBA8, 1));
        ASSERT_TRUE(surface);
        EXPECT_EQ(surface->GetTextureName(), 0u);
        EXPECT_EQ(surface->GetSize(), 0);
        EXPECT_EQ(log.Count("invalid size"), 1u);
    }
}

// Each wrapped texture reports the format its internal format maps to and the
// size a download in that format writes; the download fills a buffer of
// exactly that size (under AddressSanitizer a single byte more is caught).
TEST_F(GLSurfaceResourceTest, WrappedTexturesDownloadExactlyTheirSize) {
    struct Case {
        GLenum internalFormat;
        GLenum pixelFormat;
        GLenum pixelType;
        ImageFormat format;
        int bytesPerTexel;
    };
    const Case cases[] = {
        {GL_R8, GL_RED, GL_UNSIGNED_BYTE, ImageFormat::R8, 1},
        {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, ImageFormat::RG8, 2},
        {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, ImageFormat::RGBA8, 4},
        {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, ImageFormat::SRGB8_ALPHA8, 4},
        {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, ImageFormat::DEPTH, 4},
    };
    // The odd width makes R8 rows 13 bytes and RG8 rows 26, neither a multiple of 4, so a download
    // that pads its rows would not match.
    constexpr int kWidth = 13;
    constexpr int kHeight = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.internalFormat);
        Bytes texels(static_cast<size_t>(kWidth) * kHeight * c.bytesPerTexel);
        for (size_t i = 0; i < texels.size(); ++i) {
            // 13 is odd, so the pattern runs through 256 different bytes before repeating, and
            // shifted or swapped rows show up.
            texels[i] = static_cast<uint8_t>(i * 13 + 1);
        }
        // Arbitrary bytes could form NaNs or depths outside 0 to 1. Here the 91 texels run from 0
        // to 90/128, about 0.70, and multiples of 1/128 are exact in a float, so they can be
        // compared byte for byte.
        if (c.format == ImageFormat::DEPTH) {
            for (size_t i = 0; i < texels.size() / 4; ++i) {
                float depth = static_cast<float>(i) / 128.0f;
                std::memcpy(&texels[i * 4], &depth, 4);
            }
        }
        GLuint texture = MakeTexture(c.internalFormat, kWidth, kHeight, c.pixelFormat, c.pixelType, texels.data());

        test::LogRecorder log;
        // As the server wraps its render targets: no size given.
        auto surface = m_renderContext->CreateSurfaceResourceFromNative(&texture, 0, 0);
        ASSERT_TRUE(surface);
        // No size was passed in, so these values must have been read from the texture.
        EXPECT_EQ(surface->GetWidth(), kWidth);
        EXPECT_EQ(surface->GetHeight(), kHeight);
        EXPECT_EQ(surface->GetLayers(), 1);
        EXPECT_EQ(surface->GetFormat(), c.format);
        EXPECT_EQ(surface->GetNativeFormat(), static_cast<int>(c.internalFormat));
        // Fatal on a mismatch, because the next buffer is allocated from this size and compared
        // with the texels.
        ASSERT_EQ(surface->GetSize(), static_cast<int64_t>(texels.size()));
        EXPECT_EQ(log.Texts(kLogError).size(), 0u);

        Bytes downloaded(static_cast<size_t>(surface->GetSize()));
        ASSERT_TRUE(m_download->Download(surface, downloaded.data(), surface->GetFormat()));
        EXPECT_EQ(downloaded, texels);

        // The surface does not own the texture until Release.
        surface.reset();
        EXPECT_EQ(glIsTexture(texture), GL_TRUE);
        // The texture outlived its surface, so deleting it falls to the test.
        glDeleteTextures(1, &texture);
    }
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

// Rows of a surface download as the whole download lays them out, into a
// buffer of exactly their size; rows outside the surface, and surfaces of
// several layers, are refused with the destination untouched.
TEST_F(GLSurfaceResourceTest, RowsDownloadAsTheWholeSurfaceHoldsThem) {
    constexpr int kWidth = 13;
    constexpr int kHeight = 7;
    struct Case {
        GLenum internalFormat;
        GLenum pixelFormat;
        ImageFormat format;
        int bytesPerTexel;
    };
    const Case formats[] = {
        {GL_RGBA8, GL_RGBA, ImageFormat::RGBA8, 4},
        {GL_R8, GL_RED, ImageFormat::R8, 1},
    };
    for (const Case& c : formats) {
        SCOPED_TRACE(c.internalFormat);
        Bytes texels(static_cast<size_t>(kWidth) * kHeight * c.bytesPerTexel);
        for (size_t i = 0; i < texels.size(); ++i) {
            texels[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        GLuint texture = MakeTexture(c.internalFormat, kWidth, kHeight, c.pixelFormat, GL_UNSIGNED_BYTE, texels.data());
        auto surface = m_renderContext->CreateSurfaceResourceFromNative(&texture, 0, 0);
        ASSERT_TRUE(surface);
        // One tightly packed row: 52 bytes for RGBA8, 13 for R8.
        const size_t rowBytes = static_cast<size_t>(kWidth) * c.bytesPerTexel;
        // The whole surface, its first row, two rows from the middle and its last row.
        for (auto [first, count] : {std::pair{0, 7}, std::pair{0, 1}, std::pair{3, 2}, std::pair{6, 1}}) {
            SCOPED_TRACE(testing::Message() << "rows " << first << " + " << count);
            // Holds exactly the requested rows, so a write beyond them would leave the buffer.
            Bytes rows(rowBytes * count);
            const bool downloaded = m_download->DownloadRows(surface, first, count, rows.data(), c.format);
            if (!GLAD_GL_VERSION_4_5) {
                // Without OpenGL 4.5 the caller downloads the whole surface.
                EXPECT_FALSE(downloaded);
                continue;
            }
            ASSERT_TRUE(downloaded);
            // For rows 3 + 2 in RGBA8, the expected bytes are 156 up to, but not including, 260 of
            // the whole surface.
            EXPECT_EQ(rows, Bytes(texels.begin() + first * rowBytes, texels.begin() + (first + count) * rowBytes));
        }
        // A start before row 0, a range that ends past row 7 (6 + 2 = 8), an empty range, and one
        // row more than the surface has.
        for (auto [first, count] : {std::pair{-1, 2}, std::pair{6, 2}, std::pair{0, 0}, std::pair{0, 8}}) {
            SCOPED_TRACE(testing::Message() << "rows " << first << " + " << count);
            Bytes untouched(rowBytes * kHeight, 0xEE);
            EXPECT_FALSE(m_download->DownloadRows(surface, first, count, untouched.data(), c.format));
            EXPECT_EQ(untouched, Bytes(rowBytes * kHeight, 0xEE));
        }
        surface.reset();
        glDeleteTextures(1, &texture);
    }
    // Even a single row that lies inside the first layer is refused when the surface has two.
    auto layered = m_renderContext->CreateSurfaceResource(kWidth, kHeight, ImageFormat::RGBA8, 2);
    ASSERT_TRUE(layered);
    Bytes untouched(static_cast<size_t>(kWidth) * 4, 0xEE);
    EXPECT_FALSE(m_download->DownloadRows(layered, 0, 1, untouched.data(), ImageFormat::RGBA8));
    EXPECT_EQ(untouched, Bytes(static_cast<size_t>(kWidth) * 4, 0xEE));
    // This texture was made by the context and not by the test, so Release is what deletes it.
    layered->Release();
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLSurfaceResourceTest, TexturesOfUnlistedFormatsAreRefused) {
    // GL_R16 is a valid texture format for GL, but no ImageFormat corresponds to it.
    GLuint texture = MakeTexture(GL_R16, 4, 4, GL_RED, GL_UNSIGNED_SHORT, nullptr);
    {
        test::LogRecorder log;
        EXPECT_FALSE(m_renderContext->CreateSurfaceResourceFromNative(&texture, 4, 4));
        EXPECT_FALSE(m_renderContext->CreateSurfaceResourceFromNative(nullptr, 4, 4));
        // One error for the unlisted format and one for the null handle.
        EXPECT_EQ(log.Texts(kLogError).size(), 2u);
    }

    // Wrapped while of a listed format, then redefined: its size becomes
    // unknown and transfers are refused rather than overrun the buffer.
    Define(texture, GL_R8, 4, 4, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    auto surface = m_renderContext->CreateSurfaceResourceFromNative(&texture, 0, 0);
    ASSERT_TRUE(surface);
    // The same texture name now holds 8 bytes per texel where it held 1, and the surface is not
    // told.
    Define(texture, GL_RGBA16F, 4, 4, GL_RGBA, GL_FLOAT, nullptr);
    test::LogRecorder log;
    EXPECT_EQ(surface->GetSize(), 0);
    // 34842 is the decimal value of GL_RGBA16F, which shows that the size query looks at the
    // texture's present format and not the one it was wrapped with.
    EXPECT_EQ(log.Count("Unknown format 34842"), 1u);
    // 4 * 4 * 8 = 128 bytes, room for the whole redefined texture, so a transfer that wrongly went
    // ahead would be caught by the comparison and not by a crash.
    Bytes untouched(4 * 4 * 8, 0xAB);
    EXPECT_FALSE(m_download->Download(surface, untouched.data(), ImageFormat::RGBA8));
    EXPECT_FALSE(m_upload->Upload(surface, untouched.data(), ImageFormat::RGBA8));
    EXPECT_EQ(untouched, Bytes(untouched.size(), 0xAB));

    // Release deletes the wrapped texture.
    EXPECT_TRUE(surface->Release());
    // Unlike dropping the last pointer, Release takes the texture with it, so there is nothing
    // left for the test to delete.
    EXPECT_EQ(glIsTexture(texture), GL_FALSE);
}

TEST_F(GLSurfaceResourceTest, CopyIntoDepthCopiesDepth) {
    auto source = m_renderContext->CreateSurfaceResource(4, 4, ImageFormat::DEPTH, 1);
    auto destination = m_renderContext->CreateSurfaceResource(4, 4, ImageFormat::DEPTH, 1);
    std::vector<float> depths(16);
    for (size_t i = 0; i < depths.size(); ++i) {
        // Sixteenths from 0 to 15/16 are exact in a float and lie within the depth range, so the
        // copy can be compared for strict equality.
        depths[i] = static_cast<float>(i) / 16.0f;
    }
    ASSERT_TRUE(m_upload->Upload(source, depths.data(), ImageFormat::DEPTH));
    // The copy covers the full 4 x 4 texels of the single layer, starting at the origin on both
    // sides.
    ASSERT_TRUE(destination->CopyFrom(source, 0, 0, 0, 0, 0, 0, 4, 4, 1));
    // -1 is not among the uploaded depths, so a texel the download leaves unwritten cannot pass
    // for a copied one.
    std::vector<float> copied(16, -1.0f);
    ASSERT_TRUE(m_download->Download(destination, copied.data(), ImageFormat::DEPTH));
    EXPECT_EQ(copied, depths);
    source->Release();
    destination->Release();
}

}  // namespace
}  // namespace qv::graphics::DriverInterface
