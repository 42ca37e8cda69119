// Textures and mesh entries on the GPU: upload, activation, draw, release.
#include <gtest/gtest.h>

#include <vector>

#include <glad/gl.h>

#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/texture.h>
#include <glutils/glshaderutil.h>
#include <gltestsupport/gltestcontext.h>
#include <gltestsupport/logrecorder.h>

namespace qv {
namespace {

// Passed as the matrix when entries are filled, so positions and normals keep the values written
// in the tests.
const glm::mat4 kIdentity(1.0f);

class ResourcesGLTest : public test::GLTest {
protected:
    // Enabled attributes are part of the vertex array's state, so it has to be bound for the
    // query. The helper leaves no vertex array bound, whatever was bound before.
    static bool IsAttributeEnabled(GLuint vao, GLuint location) {
        glBindVertexArray(vao);
        GLint enabled = GL_FALSE;
        glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        glBindVertexArray(0);
        return enabled == GL_TRUE;
    }
    // Returns the size in bytes. The GL_ARRAY_BUFFER binding is not part of a vertex array's
    // state, so the query does not alter an entry's set-up.
    static GLint BufferSize(GLuint buffer) {
        GLint size = 0;
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        return size;
    }
};

TEST_F(ResourcesGLTest, TexturesUploadAsSrgbWithTightRows) {
    // 3 x 2 RGB: 9-byte rows, which the default 4-byte row alignment would misread.
    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    Texture texture;
    // The arguments are width, height and components, so the array must hold 3 x 2 x 3 = 18 bytes.
    ASSERT_TRUE(texture.LoadTextureFromArray("rgb", 3, 2, 3, pixels.data(), pixels.size()));
    ASSERT_TRUE(texture.InitGfx());
    ASSERT_TRUE(texture.IsGpuInitialized());
    const GLuint id = texture.GetTextureID();
    ASSERT_NE(id, 0u);
    // Once uploaded, a second initialisation keeps the texture.
    ASSERT_TRUE(texture.InitGfx());
    EXPECT_EQ(texture.GetTextureID(), id);

    glBindTexture(GL_TEXTURE_2D, id);
    GLint internalFormat = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
    // The source has three components but the texture is stored with four, which is why the
    // read-back below expects an alpha of 255.
    EXPECT_EQ(internalFormat, GL_SRGB8_ALPHA8);
    // Reading as RGBA gives rows of 3 x 4 = 12 bytes, a multiple of the default pack alignment of
    // 4, so no padding appears between rows. glGetTexImage returns the stored sRGB bytes without
    // converting them to linear.
    std::vector<uint8_t> stored(3 * 2 * 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, stored.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    // The stored rows are the flipped array's, with opaque alpha.
    const std::vector<uint8_t> expected = {10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255,
                                           1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  255};
    EXPECT_EQ(stored, expected);
    GLint alignment = 0;
    // Unpack alignment is context state shared by later uploads, so InitGfx has to put the default
    // back after its tightly packed rows.
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 4);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(ResourcesGLTest, ActivationUploadsOnFirstUseAndBindsTheUnit) {
    const std::vector<uint8_t> pixels(4 * 4 * 4, 200);
    // Held by pointer so that the destructor can be run in the middle of the test, while the GL
    // context is still there to be asked about the texture.
    auto texture = std::make_unique<Texture>();
    ASSERT_TRUE(texture->LoadTextureFromArray("rgba", 4, 4, 4, pixels.data(), pixels.size()));
    ASSERT_FALSE(texture->IsGpuInitialized());
    ASSERT_TRUE(texture->Activate(3));
    EXPECT_TRUE(texture->IsGpuInitialized());
    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    EXPECT_EQ(active, GL_TEXTURE3);
    GLint bound = 0;
    // This query answers for the active unit, which is unit 3 at this point. Activate therefore
    // leaves both the unit selected and the texture bound to it.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), texture->GetTextureID());
    // Goes back to the default unit, since a plain glBindTexture acts on whichever unit is active.
    glActiveTexture(GL_TEXTURE0);

    // The destructor deletes the GL texture.
    const GLuint id = texture->GetTextureID();
    texture.reset();
    EXPECT_EQ(glIsTexture(id), GL_FALSE);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(ResourcesGLTest, TexturesThatCannotUploadFailActivationWithoutLeaking) {
    struct Case {
        const char* what;
        uint32_t components;  // 0: no pixels at all
        // The complete list of errors that activation logs, in order: first the reason the upload
        // failed, then the failed activation itself.
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"grey", 1,
         {"Image components are not 3 or 4, currently not supporting non sRGB or sRBGA textures",
          "Failed to activate texture, gpu data has not been initialized"}},
        {"grey and alpha", 2,
         {"Image components are not 3 or 4, currently not supporting non sRGB or sRBGA textures",
          "Failed to activate texture, gpu data has not been initialized"}},
        {"empty", 0,
         {"Failed to initialize texture, data is uninitialized",
          "Failed to activate texture, gpu data has not been initialized"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Texture texture;
        // Eight bytes cover 2 x 2 pixels with two components. The one-component case needs only
        // four of them, and the load accepts the surplus.
        const std::vector<uint8_t> pixels(2 * 2 * 2, 9);
        if (c.components != 0) {
            // Loading accepts one or two components; the refusal comes only when the pixels are to
            // be uploaded.
            ASSERT_TRUE(texture.LoadTextureFromArray(c.what, 2, 2, c.components, pixels.data(), pixels.size()));
        }
        // Takes one texture name before the activation and another after it. If probe is 5, next
        // must be 6; a name generated in between and kept would make it 7. This relies on the
        // driver handing out consecutive names.
        GLuint probe = 0;
        glGenTextures(1, &probe);
        // Created after the load, so it records only what the activation logs.
        test::LogRecorder log;
        EXPECT_FALSE(texture.Activate(0));
        EXPECT_EQ(log.Texts(kLogError), c.errors);
        EXPECT_FALSE(texture.IsGpuInitialized());
        EXPECT_EQ(texture.GetTextureID(), 0u);
        // No texture name was taken by the failed upload.
        GLuint next = 0;
        glGenTextures(1, &next);
        EXPECT_EQ(next, probe + 1);
        glDeleteTextures(1, &probe);
        glDeleteTextures(1, &next);
    }
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(ResourcesGLTest, EntriesUploadOnlyWhatTheyHold) {
    auto entry = std::make_shared<MeshEntry>();
    // The entry gets indices, positions and normals but no texture coordinates or colours, so the
    // buffers for those two must stay 0.
    ASSERT_TRUE(entry->CopyFromIndexedMeshArray({0, 1, 2}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                                std::vector<glm::vec3>(3, glm::vec3(0, 0, 1)), kIdentity));
    ASSERT_TRUE(entry->InitGfx());
    EXPECT_TRUE(entry->IsGfxCreated());
    EXPECT_FALSE(entry->IsGpuDirty());
    EXPECT_NE(entry->GetPositionBuffer(), 0u);
    EXPECT_NE(entry->GetNormalBuffer(), 0u);
    EXPECT_NE(entry->GetIndexBuffer(), 0u);
    EXPECT_EQ(entry->GetTexCoordBuffer(), 0u);
    EXPECT_EQ(entry->GetColorBuffer(), 0u);
    // Three positions of three 4-byte floats each: 3 x 12 = 36 bytes.
    EXPECT_EQ(BufferSize(entry->GetPositionBuffer()), 3 * 12);
    const GLuint vao = entry->GetVAO();
    // Location 0 carries the positions and 2 the normals. An attribute without data must stay
    // disabled, or a draw would try to read it from an array that does not exist.
    EXPECT_TRUE(IsAttributeEnabled(vao, 0));
    EXPECT_FALSE(IsAttributeEnabled(vao, 1));
    EXPECT_TRUE(IsAttributeEnabled(vao, 2));
    EXPECT_FALSE(IsAttributeEnabled(vao, 3));
    EXPECT_FALSE(IsAttributeEnabled(vao, 4));

    // With uploads held back, changes stay on the CPU.
    entry->SetUploadEnabled(false);
    // A second copy appends to the entry instead of replacing its content, so the CPU side now
    // holds six positions while the GPU still has three.
    ASSERT_TRUE(entry->CopyFromIndexedMeshArray({0, 1, 2}, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}},
                                                std::vector<glm::vec3>(3, glm::vec3(0, 0, 1)), kIdentity));
    // Holding an upload back counts as success. The dirty mark stays set, which is how the pending
    // change is remembered until uploads are allowed again.
    EXPECT_TRUE(entry->UpdateGfx());
    EXPECT_TRUE(entry->IsGpuDirty());
    EXPECT_EQ(BufferSize(entry->GetPositionBuffer()), 3 * 12);
    // A draw meanwhile reads only what is on the GPU.
    EXPECT_TRUE(entry->Render(GL_TRIANGLES));
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));

    entry->SetUploadEnabled(true);
    EXPECT_TRUE(entry->UpdateGfx());
    // Both parts are now uploaded: 6 x 12 = 72 bytes, up from 36.
    EXPECT_EQ(BufferSize(entry->GetPositionBuffer()), 6 * 12);

    // The name is read before the release, since it is needed afterwards to ask GL whether the
    // buffer is really gone.
    const GLuint positionBuffer = entry->GetPositionBuffer();
    entry->ReleaseGfx();
    EXPECT_FALSE(entry->IsGfxCreated());
    // Releasing marks the entry dirty again, because none of its data is on the GPU any more.
    EXPECT_TRUE(entry->IsGpuDirty());
    EXPECT_EQ(entry->GetVAO(), 0u);
    EXPECT_EQ(glIsBuffer(positionBuffer), GL_FALSE);
    EXPECT_EQ(glIsVertexArray(vao), GL_FALSE);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(ResourcesGLTest, AttributesShorterThanThePositionsAreNotUploaded) {
    MeshEntry entry;
    // First part without normals, second with: fewer normals than positions.
    ASSERT_TRUE(entry.CopyFromIndexedMeshArray({0, 1, 2}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, kIdentity));
    // The entry now has six positions but only three normals. Uploaded as they are, these normals
    // would be paired with vertices 0 to 2 instead of 3 to 5, and vertices 3 to 5 would read past
    // the end of the buffer.
    ASSERT_TRUE(entry.CopyFromIndexedMeshArray({0, 1, 2}, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}},
                                               std::vector<glm::vec3>(3, glm::vec3(0, 0, 1)), kIdentity));
    test::LogRecorder log;
    // A short attribute is no failure: it is logged and left out, and the rest of the entry is
    // uploaded.
    ASSERT_TRUE(entry.InitGfx());
    EXPECT_EQ(entry.GetNormalBuffer(), 0u);
    EXPECT_FALSE(IsAttributeEnabled(entry.GetVAO(), 2));
    EXPECT_EQ(log.Count("has 3 normals for 6 positions, not uploaded"), 1u);
    EXPECT_TRUE(entry.Render(GL_TRIANGLES));
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(ResourcesGLTest, DrawingAnUninitialisedEntryCreatesItsGraphics) {
    // A full-viewport quad drawn white into a small framebuffer.
    GLuint program = GLCompileProgram(
        "#version 410 core\nlayout(location = 0) in vec3 p;\nlayout(location = 4) in vec4 c;\nout vec4 colour;\n"
        "void main() { colour = c; gl_Position = vec4(p, 1.0); }",
        "#version 410 core\nin vec4 colour;\nout vec4 o;\nvoid main() { o = colour; }", nullptr, {});
    ASSERT_NE(program, 0u);
    GLuint colorTexture = 0;
    glGenTextures(1, &colorTexture);
    glBindTexture(GL_TEXTURE_2D, colorTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorTexture, 0);
    // Drawing into an incomplete framebuffer is a GL error, so the test stops here rather than
    // failing later on a meaningless pixel.
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, 8, 8);
    // Red is cleared to 0, so the 255 read back below can only come from the quad.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    MeshEntry entry;
    // The corners run from -1 to 1 and neither the matrix nor the shader moves them, so the quad
    // covers the whole viewport. Four corners given as a loop are drawn with GL_TRIANGLES, so the
    // entry has to split them into triangles itself.
    ASSERT_TRUE(entry.CopyFromOrderedVertexLoop({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, kIdentity,
                                                glm::vec4(1.0f, 0.5f, 0.0f, 1.0f)));
    ASSERT_FALSE(entry.IsGfxCreated());
    // Render is given only the primitive type, so the program has to be current before the call.
    glUseProgram(program);
    ASSERT_TRUE(entry.Render(GL_TRIANGLES));
    EXPECT_TRUE(entry.IsGfxCreated());
    uint8_t pixel[4] = {};
    glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[0], 255);
    // Green is 0.5 x 255 = 127.5, which may be stored as 127 or 128, hence the tolerance of 1.
    EXPECT_NEAR(pixel[1], 128, 1);
    EXPECT_EQ(pixel[2], 0);

    // A program that is still in use is only marked for deletion, so it is released first to let
    // GLDeleteProgram take effect at once.
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &colorTexture);
    GLDeleteProgram(program);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv
