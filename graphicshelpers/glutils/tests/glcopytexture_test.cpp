// The texture copy on a context with glCopyImageSubData (4.3 and later).
#include <gtest/gtest.h>

#include <vector>

#include <glutils/glcopytexture.h>
#include <glutils/glplatformutils.h>
#include <gltestsupport/gltestcontext.h>

namespace qv::graphics {
namespace {

// Copies a region between two array textures with one GLCopyImageSubData call and checks every
// texel of the destination. The fixture makes a context and skips the test when its version is
// below 4.3, so the body can count on the direct copy. MakeArray writes position and tag into the
// texels, ReadArray fetches all layers back, and Texel finds one texel in that buffer.
class GLCopyTextureTest : public test::GLTest {
protected:
    void SetUp() override {
        // Comes first because the version query below needs a current context; a failed set-up
        // returns here.
        ASSERT_NO_FATAL_FAILURE(test::GLTest::SetUp());
        int major = 0;
        int minor = 0;
        gl::GetGLVersion(&major, &minor);
        // The minor number matters within major 4 alone: 4.2 is skipped, 4.3 and 5.0 run.
        if (major < 4 || (major == 4 && minor < 3)) {
            GTEST_SKIP() << "the context reports " << major << "." << minor << ", the direct copy needs 4.3";
        }
    }
};

// A 4 x 4 x layers RGBA8 array whose texel bytes are (x, y, layer, tag).
GLuint MakeArray(int layers, unsigned char tag) {
    std::vector<unsigned char> texels;
    for (int layer = 0; layer < layers; ++layer) {
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                texels.insert(texels.end(), {static_cast<unsigned char>(x), static_cast<unsigned char>(y),
                                             static_cast<unsigned char>(layer), tag});
            }
        }
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    // One level: complete without mipmaps, as the copy requires.
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 4, 4, layers, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    return texture;
}

std::vector<unsigned char> ReadArray(GLuint texture, int layers) {
    std::vector<unsigned char> texels(static_cast<size_t>(4 * 4 * 4 * layers));
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    return texels;
}

// Points into texels, so the result is valid as long as that vector lives unchanged. For x 2, y 0,
// layer 2 the offset is ((2 * 4 + 0) * 4 + 2) * 4 = 136.
const unsigned char* Texel(const std::vector<unsigned char>& texels, int x, int y, int layer) {
    return &texels[static_cast<size_t>(((layer * 4 + y) * 4 + x) * 4)];
}

TEST_F(GLCopyTextureTest, DirectCopyTakesEveryLayerOfTheRegion) {
    GLuint source = MakeArray(4, 1);
    GLuint destination = MakeArray(4, 2);
    // 2 x 2 texels at (1, 1) of layers 1 and 2 to (2, 0) of layers 2 and 3.
    GLCopyImageSubData(source, GL_TEXTURE_2D_ARRAY, 0, 1, 1, 1, destination, GL_TEXTURE_2D_ARRAY, 0, 2, 0, 2, 2, 2,
                       2, 0, false);
    ASSERT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
    auto texels = ReadArray(destination, 4);
    for (int layer = 0; layer < 4; ++layer) {
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const unsigned char* texel = Texel(texels, x, y, layer);
                // The region ends at the edge of the destination in x and layer, so y alone needs
                // an upper bound.
                bool copied = layer >= 2 && x >= 2 && y < 2;
                SCOPED_TRACE(testing::Message() << x << "," << y << "," << layer);
                if (copied) {
                    // Destination start minus source start is (1, -1, 1), so texel (3, 1, 3) must
                    // hold x 2, y 2, layer 2 and tag 1.
                    EXPECT_EQ(texel[0], x - 1);
                    EXPECT_EQ(texel[1], y + 1);
                    EXPECT_EQ(texel[2], layer - 1);
                    EXPECT_EQ(texel[3], 1);
                } else {
                    EXPECT_EQ(texel[3], 2);
                }
            }
        }
    }
    glDeleteTextures(1, &source);
    glDeleteTextures(1, &destination);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv::graphics
