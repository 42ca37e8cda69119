// Tests of the scene shaders and the shader manager on a real context:
// compiling, look-ups, variants, uniform and light uploads, refusals and the
// colours the shaders draw.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <glad/gl.h>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <gltestsupport/gltestcontext.h>

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::Near;

// The names in the order InitShaders creates them. The position matters as well as the name: ids
// are consecutive, so entry i has the first id + i, and other tests pick shaders by these indices.
const std::vector<std::string> kCreationOrder = {
    "UnlitColor",     "LitColor",         "UnlitTexture",
    "UnlitTextureTintOverride",           "LitTexture",
    "LitTextureTintOverride",             "UnlitVertColor",
    "LitVertColor",   "UnlitVertTexture", "UnlitVertTextureTintOverride",
    "LitVertTexture", "LitVertTextureTintOverride"};

// Sets up a GL context and a manager with its shaders made, plus helpers that build materials,
// textures and lights without a scene. Uniforms are read back from GL itself, so the tests check
// what reached the program and not what the shader class remembers.
class ShaderTest : public test::GLTest {
protected:
    void SetUp() override {
        // A fatal failure in the base class only leaves the base's own SetUp. The wrapper makes
        // this one stop too, so the shaders are not created without a context.
        ASSERT_NO_FATAL_FAILURE(test::GLTest::SetUp());
        ASSERT_TRUE(Manager().InitShaders());
    }
    void TearDown() override {
        // Has to come before the base class's TearDown, because releasing the programs takes GL
        // calls.
        Manager().ClearGfx();
        test::GLTest::TearDown();
    }

    ShaderManager& Manager() { return m_manager; }
    // Gives null for a name the manager does not know, which some tests rely on.
    std::shared_ptr<Shader> Named(const std::string& name) { return Manager().GetShaderByName(name); }

    // A 1 x 1 texture of one texel.
    static std::shared_ptr<Texture> Texel(const std::array<uint8_t, 4>& rgba) {
        auto texture = std::make_shared<Texture>();
        // EXPECT and not ASSERT, since ASSERT macros return without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(texture->LoadTextureFromArray("texel", 1, 1, 4, rgba.data(), rgba.size()));
        return texture;
    }

    // Without a texture the diffuse texture is left unset. That is a case of its own for the
    // shaders, as those that sample one refuse such a material.
    static std::shared_ptr<Material> MakeMaterial(const glm::vec4& diffuse, std::shared_ptr<Texture> texture = {}) {
        auto material = std::make_shared<Material>("material");
        material->SetDiffuse(diffuse);
        // A black specular colour keeps highlights out of the drawn pixels, so the expected
        // colours follow from the diffuse and ambient terms alone.
        material->SetSpecular(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
        if (texture) {
            material->SetDiffuseTexture(std::move(texture));
        }
        return material;
    }

    // The caller has to keep the returned pointer: light lists hold weak references, and a light
    // nobody owns has expired by the time a shader reads it.
    std::shared_ptr<LightNode> MakeLight(float intensity) {
        auto light = std::make_shared<LightNode>(nullptr, "light", Uuid());
        light->SetIntensity(intensity);
        return light;
    }

    // Reads the value stored in the linked program. If the name has no location, GL raises an
    // error and leaves the value alone, so -1 comes back.
    static float UniformFloat(const Shader& shader, const std::string& name) {
        float value = -1.0f;
        glGetUniformfv(shader.GetProgram(), glGetUniformLocation(shader.GetProgram(), name.c_str()), &value);
        return value;
    }
    static int UniformInt(const Shader& shader, const std::string& name) {
        int value = -1;
        glGetUniformiv(shader.GetProgram(), glGetUniformLocation(shader.GetProgram(), name.c_str()), &value);
        return value;
    }

    // Cleared in TearDown, while the context is current.
    ShaderManager m_manager;
};

// Ids are checked relative to the first one and not against fixed numbers, because they keep
// rising when shaders are released and made again.
TEST_F(ShaderTest, CreatesTwelveLinkedShadersInOrderWithConsecutiveIds) {
    std::vector<std::shared_ptr<Shader>> shaders = Manager().GetShaders();
    ASSERT_EQ(shaders.size(), kCreationOrder.size());
    for (size_t i = 0; i < shaders.size(); ++i) {
        EXPECT_EQ(shaders[i]->GetName(), kCreationOrder[i]);
        EXPECT_EQ(shaders[i]->GetID(), shaders[0]->GetID() + i);
        EXPECT_NE(shaders[i]->GetProgram(), 0u) << kCreationOrder[i];
        EXPECT_TRUE(shaders[i]->Use());
    }
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));

    // A second call makes nothing new.
    EXPECT_TRUE(Manager().InitShaders());
    // Compares the shared pointers, so these must be the same objects and not equal-looking
    // replacements.
    EXPECT_EQ(Manager().GetShaders(), shaders);

    // Released and made again: twelve new shaders with the next ids; the old
    // ones live on without a program.
    const uint64_t lastId = shaders.back()->GetID();
    Manager().ClearGfx();
    EXPECT_TRUE(Manager().GetShaders().empty());
    EXPECT_EQ(shaders[0]->GetProgram(), 0u);
    EXPECT_FALSE(shaders[0]->Use());
    ASSERT_TRUE(Manager().InitShaders());
    EXPECT_EQ(Manager().GetShaders().front()->GetID(), lastId + 1);
    EXPECT_EQ(Manager().GetShaders().back()->GetID(), lastId + 12);
}

// Both look-ups give null and log one line when nothing matches. Names are compared with case, so
// litcolor does not find LitColor.
TEST_F(ShaderTest, LooksUpByIdAndByExactName) {
    test::LogCapture log;
    std::vector<std::shared_ptr<Shader>> shaders = Manager().GetShaders();
    const uint64_t firstId = shaders.front()->GetID();
    EXPECT_EQ(Manager().GetShader(firstId)->GetName(), "UnlitColor");
    EXPECT_EQ(Manager().GetShader(firstId + 11)->GetName(), "LitVertTextureTintOverride");
    // The twelve shaders use the first id + 0 to + 11, so + 12 is the first id that belongs to
    // none.
    EXPECT_EQ(Manager().GetShader(firstId + 12), nullptr);
    EXPECT_EQ(log.Count("Failed to find shader with shader id " + std::to_string(firstId + 12)), 1u);

    EXPECT_EQ(Named("LitColor"), shaders[1]);
    EXPECT_EQ(Named("litcolor"), nullptr);
    EXPECT_EQ(log.Count("Failed to find shader with name litcolor"), 1u);

    Manager().ClearGfx();
    // Releasing the shaders also empties the look-up by name, so no released shader can be found.
    EXPECT_EQ(Named("LitColor"), nullptr);
}

// Switching lighting off replaces Lit by Unlit, and switching texturing off replaces Texture by
// Color, with vertex colours kept. A switch that is on adds nothing: UnlitTexture with lighting on
// does not become lit, and LitColor with texturing on gets no texture. The tint override variants
// are returned unchanged.
TEST_F(ShaderTest, RenderSwitchesChooseTheVariants) {
    struct Case {
        const char* shader;
        bool lighting;
        bool texturing;
        const char* expected;
    };
    const Case cases[] = {
        {"LitVertTexture", true, true, "LitVertTexture"},
        {"LitVertTexture", true, false, "LitVertColor"},
        {"LitVertTexture", false, false, "UnlitVertColor"},
        {"LitVertTexture", false, true, "UnlitVertTexture"},
        {"LitColor", false, true, "UnlitColor"},
        {"UnlitTexture", true, false, "UnlitColor"},
        {"LitTextureTintOverride", false, false, "LitTextureTintOverride"},
        {"UnlitVertTextureTintOverride", true, false, "UnlitVertTextureTintOverride"},
    };
    for (const Case& c : cases) {
        RenderFlagValues flags;
        flags[RenderFlag::Lighting] = c.lighting;
        flags[RenderFlag::Texturing] = c.texturing;
        EXPECT_EQ(Manager().GetShaderForRenderFlags(flags, Named(c.shader))->GetName(), c.expected)
            << c.shader << " lighting " << c.lighting << " texturing " << c.texturing;
    }
    // A shader the manager does not know stands for itself.
    RenderFlagValues off;
    // Held here across ClearGfx, so the manager is handed a live shader that is no longer in its
    // list.
    std::shared_ptr<Shader> released = Named("LitColor");
    Manager().ClearGfx();
    EXPECT_EQ(Manager().GetShaderForRenderFlags(off, released), released);
}

// The name is put together from what the entry and the material really have, not just from what is
// asked for. Vertex colours count only if the entry has them, a tint override only if there is a
// texture, and a missing material counts as one without a texture.
TEST_F(ShaderTest, NamesTheShaderOfAMeshEntry) {
    auto coloured = std::make_shared<MeshEntry>();
    ASSERT_TRUE(coloured->CopyFromOrderedVertexLoop({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, glm::mat4(1.0f)));
    auto plainEntry = std::make_shared<MeshEntry>();
    ASSERT_TRUE(plainEntry->CopyFromIndexedMeshArray({0, 1, 2}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {},
                                                     glm::mat4(1.0f)));
    // The table depends on this difference: one entry made with colours, the other without.
    ASSERT_FALSE(coloured->GetColors().empty());
    ASSERT_TRUE(plainEntry->GetColors().empty());
    auto plain = MakeMaterial(glm::vec4(1.0f));
    // An empty texture will do, since only its presence decides the shader and nothing is drawn.
    auto textured = MakeMaterial(glm::vec4(1.0f), std::make_shared<Texture>());

    struct Case {
        std::shared_ptr<MeshEntry> entry;
        std::shared_ptr<Material> material;
        bool lit;
        bool vertexColor;
        bool tintOverride;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, plain, true, false, true, "LitColor"},  // tint ignored without texture
        {nullptr, textured, true, false, true, "LitTextureTintOverride"},
        {plainEntry, textured, true, true, true, "LitTextureTintOverride"},  // entry has no colours
        {coloured, plain, false, true, false, "UnlitVertColor"},
        {coloured, textured, false, false, false, "UnlitTexture"},
        {coloured, textured, true, true, false, "LitVertTexture"},
        {nullptr, nullptr, false, false, false, "UnlitColor"},
    };
    for (const Case& c : cases) {
        std::shared_ptr<Shader> shader =
            Manager().GetShaderForMeshEntry(c.entry, c.material, c.lit, c.vertexColor, c.tintOverride);
        ASSERT_NE(shader, nullptr) << c.expected;
        EXPECT_EQ(shader->GetName(), c.expected);
    }

    // Three materials, two entries: the third material is matched with no
    // entry, so without vertex colours.
    auto second = std::make_shared<MeshEntry>();
    ASSERT_TRUE(second->CopyFromOrderedVertexLoop({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, glm::mat4(1.0f)));
    // Two entries for three materials: the result has one shader per material, paired with the
    // entries by index.
    auto mesh = std::make_shared<Mesh>("mesh", std::vector<std::shared_ptr<MeshEntry>>{coloured, second});
    std::vector<std::shared_ptr<Shader>> shaders =
        Manager().GetShadersForMesh(mesh, {plain, plain, plain}, true, true, false);
    ASSERT_EQ(shaders.size(), 3u);
    EXPECT_EQ(shaders[0]->GetName(), "LitVertColor");
    EXPECT_EQ(shaders[1]->GetName(), "LitVertColor");
    EXPECT_EQ(shaders[2]->GetName(), "LitColor");
    // No mesh at all is treated like a missing entry, so the vertex colours asked for are ignored.
    EXPECT_EQ(Manager().GetShadersForMesh(nullptr, {plain}, false, true, false)[0]->GetName(), "UnlitColor");
}

// Two messages with different counts: that a name is invalid is logged once for the shader, while
// each failed set call logs its own line.
TEST_F(ShaderTest, InvalidUniformIsReportedOncePerShader) {
    test::LogCapture log;
    std::shared_ptr<Shader> shader = Named("LitColor");
    ASSERT_TRUE(shader->Use());
    EXPECT_FALSE(shader->SetUniformFloat("no_such_uniform", 1.0f));
    EXPECT_FALSE(shader->SetUniformVec3f("no_such_uniform", glm::vec3(1.0f)));
    EXPECT_EQ(shader->GetUniformID("no_such_uniform"), -1);
    EXPECT_EQ(log.Count("Uniform no_such_uniform is invalid for shader LitColor"), 1u);
    // One line from each of the two setters; GetUniformID itself attempts no set and adds none.
    EXPECT_EQ(log.Count("Attempting to set an invalid uniform no_such_uniform"), 2u);
    // The line is logged under the setter's own name, which tells the two calls apart.
    EXPECT_EQ(log.LinesFrom("Shader::SetUniformVec3f").size(), 1u);

    // A valid name is asked of GL once and then served from the cache.
    const int32_t location = shader->GetUniformID("shininess");
    EXPECT_NE(location, -1);
    EXPECT_EQ(shader->GetUniformID("shininess"), location);
    EXPECT_TRUE(shader->SetUniformFloat("shininess", 8.0f));
    // Read back from the program, which shows that the cached location is the right one.
    EXPECT_FLOAT_EQ(UniformFloat(*shader, "shininess"), 8.0f);
}

// A shader whose sources do not compile.
class BrokenShader : public Shader {
public:
    BrokenShader() : Shader("Broken") {}
    bool Init(ShaderManager& manager) override {
        // The first source has an undeclared name and no semicolon, so the compile fails before
        // the empty sources could matter.
        return Compile(manager, "#version 400 core\nvoid main() { oops }", "", "");
    }
    bool SetUniforms(const MeshRenderParams&, int32_t) override { return false; }
};

// The failed shader is left with program 0, and from then on each call is refused with false.
TEST_F(ShaderTest, AFailedCompileLeavesAShaderThatRefusesEverything) {
    test::LogCapture log;
    BrokenShader shader;
    EXPECT_FALSE(shader.Init(Manager()));
    EXPECT_EQ(log.Count("Failed to compile Shader Broken"), 1u);
    EXPECT_EQ(shader.GetProgram(), 0u);
    EXPECT_FALSE(shader.Use());
    EXPECT_FALSE(shader.SetUniformInt("light_count", 1));
    EXPECT_FALSE(shader.SetLights({}));
    // One line each from SetUniformInt and SetLights.
    EXPECT_EQ(log.Count("Attempting to set uniform on an invalid shader program Broken"), 2u);
    // The refusals happen before any GL call with the missing program, so no error is left behind
    // for the next check.
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

// Expired references are skipped without using up a slot, the live lights fill the slots in list
// order, and those past the tenth are dropped.
TEST_F(ShaderTest, SetLightsFillsAtMostTenSlotsWithTheLiveLights) {
    std::shared_ptr<Shader> shader = Named("LitColor");
    ASSERT_TRUE(shader->Use());

    // Two expired references first: they take no slot.
    std::vector<std::weak_ptr<LightNode>> lights;
    for (int i = 0; i < 2; ++i) {
        // The only owner is a temporary that dies at the end of the statement, so the reference
        // has expired at once. An intensity of 100 would stand out if such a light still took a
        // slot.
        lights.push_back(MakeLight(100.0f));
    }
    std::vector<std::shared_ptr<LightNode>> live;
    for (int i = 0; i < 12; ++i) {
        // The intensity encodes the order: slot i must hold i + 1, so slot 9 reads 10, and the
        // lights with 11 and 12 are left out.
        live.push_back(MakeLight(static_cast<float>(i + 1)));
        lights.push_back(live.back());
    }
    // Turned a quarter about +Y, the first light shines along +X.
    live[0]->SetLocalRotation(glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
    live[0]->SetLocalPosition(glm::vec3(1.0f, 2.0f, 3.0f));
    live[0]->SetLightType(LightType::Spot);
    live[0]->SetColor(glm::vec3(0.25f, 0.5f, 0.75f));
    live[0]->SetRange(4.0f);
    live[0]->SetConeAngle(30.0f);

    EXPECT_TRUE(shader->SetLights(lights));
    EXPECT_EQ(UniformInt(*shader, "light_count"), 10);
    EXPECT_FLOAT_EQ(UniformFloat(*shader, "lights[0].light_intensity"), 1.0f);
    EXPECT_FLOAT_EQ(UniformFloat(*shader, "lights[9].light_intensity"), 10.0f);
    // The shader receives the light type as a number, and Spot is 2. Changing the enum's values
    // would therefore also change what the shader is told.
    EXPECT_EQ(UniformInt(*shader, "lights[0].light_type"), 2);
    EXPECT_FLOAT_EQ(UniformFloat(*shader, "lights[0].light_range"), 4.0f);
    EXPECT_FLOAT_EQ(UniformFloat(*shader, "lights[0].light_cone_angle"), 30.0f);
    const GLuint program = shader->GetProgram();
    // Starts from -1 in each component, so a uniform that was not found does not look like an
    // uploaded zero.
    auto vec3At = [&](const char* name) {
        glm::vec3 value(-1.0f);
        glGetUniformfv(program, glGetUniformLocation(program, name), glm::value_ptr(value));
        return value;
    };
    EXPECT_TRUE(Near(vec3At("lights[0].light_dir"), glm::vec3(1.0f, 0.0f, 0.0f)));
    EXPECT_TRUE(Near(vec3At("lights[0].light_pos"), glm::vec3(1.0f, 2.0f, 3.0f)));
    EXPECT_TRUE(Near(vec3At("lights[0].light_color"), glm::vec3(0.25f, 0.5f, 0.75f)));

    // An empty list is valid and resets the count. Without that the program would go on using the
    // ten lights set above, as uniforms keep their values between calls.
    EXPECT_TRUE(shader->SetLights({}));
    EXPECT_EQ(UniformInt(*shader, "light_count"), 0);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));

    // The unlit programs have no light block.
    test::LogCapture log;
    std::shared_ptr<Shader> unlit = Named("UnlitColor");
    ASSERT_TRUE(unlit->Use());
    EXPECT_FALSE(unlit->SetLights(lights));
    EXPECT_EQ(log.Count("Uniform light_count is invalid for shader UnlitColor"), 1u);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

// Only the first check to fail is reported. LitTexture with a plain material and no lights lacks
// two things, yet its one message is about the texture.
TEST_F(ShaderTest, SetUniformsChecksMaterialTextureAndLightsInThatOrder) {
    auto plain = MakeMaterial(glm::vec4(1.0f));
    auto textured = MakeMaterial(glm::vec4(1.0f), Texel({255, 255, 255, 255}));
    auto light = MakeLight(1.0f);
    // Expired from the start, as its owner is a temporary.
    std::weak_ptr<LightNode> expired = MakeLight(1.0f);
    auto camera = std::make_shared<Camera>(nullptr, "camera", 64, 64, 45.0f, 0.1f, 100.0f);

    struct Case {
        const char* shader;
        std::shared_ptr<Material> material;
        int32_t index;
        std::vector<std::weak_ptr<LightNode>> lights;
        bool expected;
        const char* message;  // the refusal, or empty
    };
    // An index past the material list counts as no material. The textured shaders want a non-empty
    // light list even when unlit, while UnlitVertColor does without. A list holding just an
    // expired light passes, because the check looks at the list and not at what is alive in it.
    const Case cases[] = {
        {"LitColor", nullptr, 0, {light}, false, "Lit Color Shader requires a Material to configure uniforms"},
        {"LitColor", plain, 1, {light}, false, "Lit Color Shader requires a Material to configure uniforms"},
        {"LitTexture", plain, 0, {}, false,
         "Lit Texture Shader requires material to have a diffuse texture to configure uniforms"},
        {"LitVertTextureTintOverride", textured, 0, {}, false,
         "Lit Vertex Colored Texture Shader requires a Light to configure uniforms"},
        {"UnlitTexture", textured, 0, {}, false, "Unlit Texture Shader requires a Light to configure uniforms"},
        {"UnlitVertTexture", textured, 0, {}, false,
         "Unlit Vertex Colored Texture Shader requires a Light to configure uniforms"},
        {"UnlitVertColor", plain, 0, {}, true, ""},
        {"LitColor", plain, 0, {expired}, true, ""},
        {"LitVertTexture", textured, 0, {light}, true, ""},
        {"UnlitTextureTintOverride", textured, 0, {light}, true, ""},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the line counts below do not include earlier refusals.
        test::LogCapture log;
        RenderContext context;
        context.camera = camera;
        context.lights = c.lights;
        MeshRenderParams params;
        // The parameters only point to the context, so it has to outlive the SetUniforms call.
        params.renderContext = &context;
        params.materials = {c.material};
        std::shared_ptr<Shader> shader = Named(c.shader);
        // Uniform uploads go to the program in use, so the shader has to be made current before
        // SetUniforms.
        ASSERT_TRUE(shader->Use());
        EXPECT_EQ(shader->SetUniforms(params, c.index), c.expected) << c.shader;
        if (c.expected) {
            // The message is built only when the check fails, and then there is a line, so front()
            // is not reached on an empty list.
            EXPECT_TRUE(log.Lines().empty()) << c.shader << ": " << log.Lines().front().text;
        } else {
            // Fatal, because the next check reads the first line and needs it to exist.
            ASSERT_EQ(log.Lines().size(), 1u) << c.shader;
            EXPECT_EQ(log.Lines().front().text, c.message);
        }
        EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR)) << c.shader;
    }
    // Only expired lights: drawn with the ambient term alone.
    ASSERT_TRUE(Named("LitColor")->Use());
    // Uniform values stay with the program, so this still reads what the case with the expired
    // light uploaded.
    EXPECT_EQ(UniformInt(*Named("LitColor"), "light_count"), 0);
}

// Draws a screen-filling quad facing +Z with one shader into a small
// framebuffer and reads the centre pixel.
class ShaderDrawTest : public ShaderTest {
protected:
    // Draws into its own 8 x 8 buffer, so the pixels do not depend on a window. The framebuffer,
    // viewport and vertex array stay bound, and Draw relies on that.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ShaderTest::SetUp());
        glGenFramebuffers(1, &m_framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glGenRenderbuffers(1, &m_colour);
        glBindRenderbuffer(GL_RENDERBUFFER, m_colour);
        // GL_RGBA8 stores linear values without sRGB encoding, so a shader output of 0.2 reads
        // back as 0.2 x 255 = 51.
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kSize, kSize);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_colour);
        // Drawing to an incomplete framebuffer gives only GL errors, so the test stops here
        // instead of reading a meaningless pixel.
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glViewport(0, 0, kSize, kSize);

        // Two triangles; position, texture coordinate, normal, colour.
        const float vertices[] = {
            -1, -1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1,  //
            1,  -1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1,  //
            1,  1,  0, 1, 1, 0, 0, 1, 1, 1, 1, 1,  //
            -1, -1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1,  //
            1,  1,  0, 1, 1, 0, 0, 1, 1, 1, 1, 1,  //
            -1, 1,  0, 0, 1, 0, 0, 1, 1, 1, 1, 1,  //
        };
        glGenVertexArrays(1, &m_vao);
        glBindVertexArray(m_vao);
        glGenBuffers(1, &m_buffer);
        glBindBuffer(GL_ARRAY_BUFFER, m_buffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
        // Twelve floats per vertex: 3 + 2 + 3 + 4.
        const GLsizei stride = 12 * sizeof(float);
        const struct {
            GLuint location;
            GLint size;
            // Counted in floats and turned into bytes below. The normal starts after 3 + 2 = 5
            // floats, the colour after 5 + 3 = 8. The locations have to match the shaders' inputs;
            // location 3 is not supplied here.
            int offset;
        } attributes[] = {{0, 3, 0}, {1, 2, 3}, {2, 3, 5}, {4, 4, 8}};
        for (const auto& attribute : attributes) {
            glEnableVertexAttribArray(attribute.location);
            glVertexAttribPointer(attribute.location, attribute.size, GL_FLOAT, GL_FALSE, stride,
                                  reinterpret_cast<const void*>(attribute.offset * sizeof(float)));
        }
    }
    void TearDown() override {
        // The deletes need a context. If SetUp stopped early some names are still 0, which
        // glDelete calls ignore.
        if (HasContext()) {
            glDeleteBuffers(1, &m_buffer);
            glDeleteVertexArrays(1, &m_vao);
            glDeleteRenderbuffers(1, &m_colour);
            glDeleteFramebuffers(1, &m_framebuffer);
        }
        // Last, because the base classes give up the context that the deletes above need.
        ShaderTest::TearDown();
    }

    // Draws the quad once and returns the centre pixel. It also checks that the shader accepts the
    // parameters, so a refusal shows up as its own failure and not just as a wrong colour.
    std::array<int, 4> Draw(const std::string& shaderName, const std::shared_ptr<Material>& material,
                            const std::vector<std::weak_ptr<LightNode>>& lights,
                            const glm::vec3& ambient = glm::vec3(0.0f)) {
        // Blue is the sign that nothing was drawn: a discarded fragment reads back as (0, 0, 255,
        // 255).
        glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        RenderContext context;
        context.camera = std::make_shared<Camera>(nullptr, "camera", kSize, kSize, 45.0f, 0.1f, 100.0f);
        // In front of the quad, on the side its normals point to.
        context.camera->SetLocalPosition(glm::vec3(0.0f, 0.0f, 5.0f));
        context.lights = lights;
        context.globalAmbientColor = ambient;
        MeshRenderParams params;
        params.renderContext = &context;
        params.materials = {material};
        std::shared_ptr<Shader> shader = Named(shaderName);
        // Has to come before SetUniforms and the draw, since both work on the current program.
        EXPECT_TRUE(shader->Use());
        EXPECT_TRUE(shader->SetUniforms(params, 0)) << shaderName;
        glDrawArrays(GL_TRIANGLES, 0, 6);
        std::array<uint8_t, 4> pixel{};
        glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
        EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
        return {pixel[0], pixel[1], pixel[2], pixel[3]};
    }

    static void ExpectPixel(const std::array<int, 4>& actual, const std::array<int, 4>& expected,
                            const std::string& what) {
        for (int i = 0; i < 4; ++i) {
            // Two steps of tolerance for rounding to 8 bits: 0.7 x 0.25 x 255 is 44.6, for
            // example.
            EXPECT_NEAR(actual[i], expected[i], 2) << what << " channel " << i;
        }
    }

    static constexpr int kSize = 8;
    GLuint m_framebuffer = 0;
    GLuint m_colour = 0;
    GLuint m_vao = 0;
    GLuint m_buffer = 0;
};

// A plain texture multiplies with the diffuse colour, alpha included. A tint override replaces the
// texture's colour by the diffuse one and multiplies the alphas, except that a white diffuse
// colour means no tint and leaves the texture as it is.
TEST_F(ShaderDrawTest, SurfaceColoursFollowTheMaterialAndTexture) {
    // The textured shaders refuse an empty light list even when unlit, so one light is passed
    // throughout. It is held here because the list has only a weak reference.
    auto light = MakeLight(1.0f);
    const std::vector<std::weak_ptr<LightNode>> lights = {light};
    // Alpha is linear; texel colours are sRGB and are linearised by sampling,
    // so the cases read colours only where the texture's colour is replaced.
    struct Case {
        const char* shader;
        glm::vec4 diffuse;
        std::array<uint8_t, 4> texel;
        std::array<int, 4> expected;
    };
    // Alpha worked out: 0.5 x 128 = 64 for the plain texture and 0.5 x 204 = 102 with the red
    // tint. With a white tint the 0.5 is ignored and 204 stays. The last row is discarded, which
    // leaves the blue clear colour.
    const Case cases[] = {
        {"UnlitColor", {0.2f, 0.4f, 0.6f, 1.0f}, {0, 0, 0, 0}, {51, 102, 153, 255}},
        {"UnlitTexture", {1.0f, 1.0f, 1.0f, 0.5f}, {255, 255, 255, 128}, {255, 255, 255, 64}},
        {"UnlitTextureTintOverride", {1.0f, 0.0f, 0.0f, 0.5f}, {51, 102, 153, 204}, {255, 0, 0, 102}},
        {"UnlitTextureTintOverride", {1.0f, 1.0f, 1.0f, 0.5f}, {255, 255, 255, 204}, {255, 255, 255, 204}},
        // 13 / 255 is just above the discard threshold, 10 / 255 below it.
        {"UnlitTexture", {1.0f, 1.0f, 1.0f, 1.0f}, {255, 255, 255, 13}, {255, 255, 255, 13}},
        {"UnlitTexture", {1.0f, 1.0f, 1.0f, 1.0f}, {255, 255, 255, 10}, {0, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        // A texel alpha of 0 marks a case without a texture, as UnlitColor needs none.
        auto material = MakeMaterial(c.diffuse, c.texel[3] != 0 ? Texel(c.texel) : nullptr);
        ExpectPixel(Draw(c.shader, material, lights), c.expected, c.shader);
    }
}

// The light terms and the ambient term are added up and then multiplied by the diffuse colour.
// Three different channel values would show a mix-up of channels, and alpha stays at 255.
TEST_F(ShaderDrawTest, LitColourAddsEachLightAndTheAmbientTerm) {
    auto material = MakeMaterial(glm::vec4(1.0f, 0.5f, 0.25f, 1.0f));
    // Shining along -Z onto the quad, which faces +Z.
    auto front = MakeLight(0.5f);
    // An unturned light shines along +Z; half a turn about +Y points it at the front of the quad.
    front->SetLocalRotation(glm::angleAxis(glm::radians(180.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
    // With a range of 0 the expected colour has no fall-off: the full intensity of 0.5 arrives.
    front->SetRange(0.0f);
    // Shining along +Z: from behind, it adds nothing.
    auto back = MakeLight(1.0f);
    // Brighter than the front light on purpose: if it counted, the red channel would be far above
    // the expected 179.
    back->SetRange(0.0f);
    // On its own this gives 0.2 x 255 = 51 for red, and half and a quarter of that for green and
    // blue, rounded to 26 and 13.
    const glm::vec3 ambient(0.2f);

    // (0.5 + 0.2) x the diffuse colour.
    ExpectPixel(Draw("LitColor", material, {front, back}, ambient), {179, 89, 45, 255}, "front and back");
    // Ambient only.
    ExpectPixel(Draw("LitColor", material, {back}, ambient), {51, 26, 13, 255}, "back only");
}

}  // namespace
}  // namespace qv
