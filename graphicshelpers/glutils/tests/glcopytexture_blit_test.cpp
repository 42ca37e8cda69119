// The texture copy on a context that reports OpenGL 4.2, where it blits
// between framebuffers. Mesa is told to report 4.2 before any context exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <glutils/glcopytexture.h>
#include <glutils/glplatformutils.h>
#include <gltestsupport/gltestcontext.h>
#include <gltestsupport/logrecorder.h>

namespace qv::graphics {
namespace {

// Copies small textures through GLCopyImageSubData and reads the destination back to see which
// texels changed and where they came from. MakeTexture writes every texel's own position and a tag
// into its bytes, and Read fetches level 0 again, so a wrong row, layer or texture shows up as a
// wrong byte. The tests cover array, 2D, rectangle and depth textures, refused targets, sRGB
// storage and contexts made one after another, and they check that the caller's GL state survives.
// This constant is set during static initialisation, ahead of the fixtures that make contexts.
const bool kVersionOverridden = test::OverrideGLVersion("4.2");

class GLCopyTextureBlitTest : public test::GLVersionOverrideTest {
protected:
    GLCopyTextureBlitTest() : test::GLVersionOverrideTest(4, 2) {}

    void SetUp() override {
        // Checked before the base class sets up: without the override the context could report
        // another version, and the tests would not reach the path they are meant for.
        ASSERT_TRUE(kVersionOverridden);
        ASSERT_NO_FATAL_FAILURE(test::GLVersionOverrideTest::SetUp());
    }

    // A width x height x layers texture of target whose texel bytes are
    // (x, y, layer, tag); 3D and array textures take layers as depth.
    static GLuint MakeTexture(GLenum target, int width, int height, int layers, unsigned char tag,
                              GLenum internalFormat = GL_RGBA8) {
        std::vector<unsigned char> texels;
        for (int layer = 0; layer < layers; ++layer) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    // Appends x fastest, then y, then layer, the order in which glTexImage reads
                    // memory, so texel (x, y, layer) starts at byte ((layer * height + y) * width
                    // + x) * 4. Rows are multiples of 4 bytes and need no padding under the
                    // default unpack alignment.
                    texels.insert(texels.end(), {static_cast<unsigned char>(x), static_cast<unsigned char>(y),
                                                 static_cast<unsigned char>(layer), tag});
                }
            }
        }
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(target, texture);
        // The default filter of 2D and array textures expects mipmaps; with level 0 alone such a
        // texture would be incomplete.
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        if (target == GL_TEXTURE_2D_ARRAY || target == GL_TEXTURE_3D) {
            glTexImage3D(target, 0, internalFormat, width, height, layers, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         texels.data());
        } else {
            // Stacks the layers vertically in one image: 3 rectangle layers of 4 x 2 become 4 x 6.
            // The y byte restarts at 0 in each layer, so the stacked row is y + height * layer.
            glTexImage2D(target, 0, internalFormat, width, height * layers, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         texels.data());
        }
        glBindTexture(target, 0);
        return texture;
    }

    // Fetches the whole of level 0 as RGBA bytes. GL writes the full image whatever the size of
    // the vector, so bytes must cover width * height * layers * 4.
    static std::vector<unsigned char> Read(GLenum target, GLuint texture, size_t bytes) {
        std::vector<unsigned char> texels(bytes);
        glBindTexture(target, texture);
        glGetTexImage(target, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        glBindTexture(target, 0);
        return texels;
    }
};

TEST_F(GLCopyTextureBlitTest, ArrayLayerIsBlittedAndBindingsAreKept) {
    GLuint source = MakeTexture(GL_TEXTURE_2D_ARRAY, 4, 4, 5, 1);
    GLuint destination = MakeTexture(GL_TEXTURE_2D_ARRAY, 4, 4, 5, 2);
    GLuint callersFramebuffer = 0;
    glGenFramebuffers(1, &callersFramebuffer);
    // A framebuffer other than 0 is bound so that a copy which merely reset the binding to 0 would
    // be noticed.
    glBindFramebuffer(GL_FRAMEBUFFER, callersFramebuffer);

    // Layer 3 to layer 3; a depth of 2 still copies the one layer.
    GLCopyImageSubData(source, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 3, destination, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 3, 4, 4, 2,
                       0, false);

    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), callersFramebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    auto texels = Read(GL_TEXTURE_2D_ARRAY, destination, 4 * 4 * 4 * 5);
    for (int layer = 0; layer < 5; ++layer) {
        // Samples x 1, y 2 of each layer; for layer 3 that is byte 3 * 64 + 36 = 228. The point is
        // off centre, so a vertical flip would show as y 1 and a horizontal one as x 2.
        const unsigned char* texel = &texels[static_cast<size_t>(layer * 4 * 4 * 4 + (2 * 4 + 1) * 4)];
        SCOPED_TRACE(layer);
        // Both textures hold the same position bytes here, so the tag alone tells them apart.
        // Layer 4 must keep tag 2 although a depth of 2 would reach it.
        EXPECT_EQ(texel[3], layer == 3 ? 1 : 2);
        EXPECT_EQ(texel[2], layer);
        EXPECT_EQ(texel[0], 1);
        EXPECT_EQ(texel[1], 2);
    }
    glDeleteFramebuffers(1, &callersFramebuffer);
    glDeleteTextures(1, &source);
    glDeleteTextures(1, &destination);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLCopyTextureBlitTest, RegionOfA2DTextureAndRectangleLayers) {
    struct Case {
        GLenum srcTarget;
        int srcLayers;
        // For a rectangle texture z selects a stacked layer: z 2 with a copy height of 2 starts 4
        // rows down.
        GLint srcX, srcY, srcZ;
        GLenum dstTarget;
        int dstLayers;
        GLint dstX, dstY, dstZ;
    };
    // 2 x 2 texels. Rectangle textures stack layers as tall as the copy, so
    // they are made of layers of 2 rows; 2D textures are 4 x 4.
    const Case cases[] = {
        {GL_TEXTURE_2D, 1, 1, 1, 0, GL_TEXTURE_2D, 1, 2, 0, 0},
        {GL_TEXTURE_RECTANGLE, 3, 1, 0, 2, GL_TEXTURE_2D, 1, 2, 1, 0},
        {GL_TEXTURE_2D, 1, 1, 2, 0, GL_TEXTURE_RECTANGLE, 3, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcTarget << " -> " << c.dstTarget);
        const int srcHeight = c.srcTarget == GL_TEXTURE_RECTANGLE ? 2 : 4;
        const int dstHeight = c.dstTarget == GL_TEXTURE_RECTANGLE ? 2 : 4;
        GLuint source = MakeTexture(c.srcTarget, 4, srcHeight, c.srcLayers, 1);
        GLuint destination = MakeTexture(c.dstTarget, 4, dstHeight, c.dstLayers, 2);
        GLCopyImageSubData(source, c.srcTarget, 0, c.srcX, c.srcY, c.srcZ, destination, c.dstTarget, 0, c.dstX, c.dstY,
                           c.dstZ, 2, 2, 1, 0, false);
        auto texels = Read(c.dstTarget, destination, static_cast<size_t>(4 * dstHeight * 4 * c.dstLayers));
        // Rows counted over all stacked layers.
        const int dstRows = dstHeight * c.dstLayers;
        // The third case writes layer 1 at y 0, so its first row is 0 + 1 * 2 = 2, and rows 2 and
        // 3 of 6 change.
        const int dstFirstRow = c.dstY + (c.dstTarget == GL_TEXTURE_RECTANGLE ? c.dstZ * 2 : 0);
        const int srcFirstRow = c.srcY + (c.srcTarget == GL_TEXTURE_RECTANGLE ? c.srcZ * 2 : 0);
        for (int row = 0; row < dstRows; ++row) {
            for (int x = 0; x < 4; ++x) {
                const unsigned char* texel = &texels[static_cast<size_t>((row * 4 + x) * 4)];
                bool copied = x >= c.dstX && x < c.dstX + 2 && row >= dstFirstRow && row < dstFirstRow + 2;
                SCOPED_TRACE(testing::Message() << "x " << x << " row " << row);
                // Stops at the first wrong tag, since the position checks below make sense just
                // for texels that came from the source.
                ASSERT_EQ(texel[3], copied ? 1 : 2);
                if (copied) {
                    // Undoes the shift: in the first case destination x 2 must hold source x 1,
                    // and x 3 must hold 2.
                    EXPECT_EQ(texel[0], c.srcX + (x - c.dstX));
                    // Rebuilds the stacked source row from the y and layer bytes. In the second
                    // case destination row 1 holds y 0 and layer 2, giving 0 + 2 * 2 = 4, the
                    // first source row.
                    EXPECT_EQ(texel[1] + srcHeight * texel[2], srcFirstRow + (row - dstFirstRow));
                }
            }
        }
        glDeleteTextures(1, &source);
        glDeleteTextures(1, &destination);
    }
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLCopyTextureBlitTest, OtherTargetsAreRefusedWithoutCopying) {
    GLuint source = MakeTexture(GL_TEXTURE_3D, 4, 4, 2, 1);
    GLuint destination = MakeTexture(GL_TEXTURE_2D, 4, 4, 1, 2);
    test::LogRecorder log;
    // The 3D texture is tried as the source and then as the destination; on either side it must
    // stop the copy.
    GLCopyImageSubData(source, GL_TEXTURE_3D, 0, 0, 0, 0, destination, GL_TEXTURE_2D, 0, 0, 0, 0, 4, 4, 1, 0, false);
    GLCopyImageSubData(destination, GL_TEXTURE_2D, 0, 0, 0, 0, source, GL_TEXTURE_3D, 0, 0, 0, 0, 4, 4, 1, 0, false);
    // 32879 is GL_TEXTURE_3D in decimal. Comparing the full list also rules out further errors.
    EXPECT_EQ(log.Texts(kLogError), (std::vector<std::string>{"Unexpected target 32879", "Unexpected target 32879"}));
    auto texels = Read(GL_TEXTURE_2D, destination, 4 * 4 * 4);
    // Starts at 3 and steps by 4 to visit the tag bytes.
    for (size_t i = 3; i < texels.size(); i += 4) {
        ASSERT_EQ(texels[i], 2);
    }
    // Starts at a value no binding can have, so a query that wrote nothing would not pass as 0.
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    glDeleteTextures(1, &source);
    glDeleteTextures(1, &destination);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLCopyTextureBlitTest, SrgbConversionOnlyWhenAsked) {
    struct Case {
        bool srgb;
        int expected;  // the stored byte for a source of 128
        // State of GL_FRAMEBUFFER_SRGB that the caller leaves; the copy must neither obey it nor
        // change it.
        bool framebufferSrgbBefore;
    };
    // 128/255 linear is stored in sRGB encoding as about 188.
    const Case cases[] = {{false, 128, false}, {true, 188, false}, {true, 188, true}, {false, 128, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srgb << " " << c.framebufferSrgbBefore);
        const unsigned char grey[4] = {128, 128, 128, 255};
        GLuint textures[2] = {};
        glGenTextures(2, textures);
        glBindTexture(GL_TEXTURE_2D, textures[0]);
        // A 1 x 1 image is a whole mipmap chain by itself, so the default filter needs no change
        // here.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, grey);
        glBindTexture(GL_TEXTURE_2D, textures[1]);
        // The destination is sRGB while the source is linear: writes encode 128 as 188 when the
        // switch is on and pass the byte through when it is off.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        if (c.framebufferSrgbBefore) {
            glEnable(GL_FRAMEBUFFER_SRGB);
        } else {
            glDisable(GL_FRAMEBUFFER_SRGB);
        }
        GLCopyImageSubData(textures[0], GL_TEXTURE_2D, 0, 0, 0, 0, textures[1], GL_TEXTURE_2D, 0, 0, 0, 0, 1, 1, 1, 0,
                           c.srgb);
        EXPECT_EQ(glIsEnabled(GL_FRAMEBUFFER_SRGB) == GL_TRUE, c.framebufferSrgbBefore);
        // Read the stored bytes, not decoded values.
        unsigned char stored[4] = {};
        glBindTexture(GL_TEXTURE_2D, textures[1]);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, stored);
        // glGetTexImage of an sRGB texture returns the encoded bytes.
        EXPECT_NEAR(stored[0], c.expected, 1);
        glDeleteTextures(2, textures);
    }
    // The last case leaves the switch on.
    glDisable(GL_FRAMEBUFFER_SRGB);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLCopyTextureBlitTest, DepthAspectCopiesDepth) {
    GLuint textures[2] = {};
    glGenTextures(2, textures);
    const float depths[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // The destination starts at 0, which none of the depths equals, so a texel that was not
    // written fails the comparison.
    const float zeros[4] = {};
    for (int i = 0; i < 2; ++i) {
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        // Both textures share one format, which a depth blit requires.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, 2, 2, 0, GL_DEPTH_COMPONENT, GL_FLOAT,
                     i == 0 ? depths : zeros);
    }
    // The last argument but one is 1 here and 0 in the colour copies; it selects depth.
    GLCopyImageSubData(textures[0], GL_TEXTURE_2D, 0, 0, 0, 0, textures[1], GL_TEXTURE_2D, 0, 0, 0, 0, 2, 2, 1, 1,
                       false);
    float copied[4] = {};
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, copied);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(copied[i], depths[i]) << i;
    }
    glDeleteTextures(2, textures);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLCopyTextureBlitTest, CopiesOnAContextThatReplacedAnother) {
    // A destroyed context's handle is often reused by the next one: nothing
    // made for the first may be taken for the second.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each round ends by destroying the context, so round 0 uses the one from SetUp and rounds
        // 1 and 2 create their own.
        if (round > 0) {
            ASSERT_TRUE(m_context.Create()) << m_context.GetError();
        }
        GLuint source = MakeTexture(GL_TEXTURE_2D, 2, 2, 1, 1);
        GLuint destination = MakeTexture(GL_TEXTURE_2D, 2, 2, 1, 2);
        GLCopyImageSubData(source, GL_TEXTURE_2D, 0, 0, 0, 0, destination, GL_TEXTURE_2D, 0, 0, 0, 0, 2, 2, 1, 0,
                           false);
        auto texels = Read(GL_TEXTURE_2D, destination, 2 * 2 * 4);
        for (size_t i = 3; i < texels.size(); i += 4) {
            EXPECT_EQ(texels[i], 1);
        }
        // Errors are read before Destroy, since glGetError needs a current context.
        EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
        m_context.Destroy();
    }
}

}  // namespace
}  // namespace qv::graphics
