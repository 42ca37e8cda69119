// Tests of the lighting snippets: their text, their compilation by the GLSL
// reference compiler, and the lighting numbers of the function bodies, which
// are compiled here as C++ against glm.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <glm/glm.hpp>

#include <shaders/lightsnippets.h>
#include <utils/processfactory.h>

// The very text of the shader bodies, as C++.
namespace glsl {
using glm::acos;
using glm::clamp;
using glm::degrees;
using glm::dot;
using glm::length;
using glm::max;
using glm::normalize;
using glm::pow;
using glm::reflect;
using glm::vec3;
#include "lightfunctions.glsl"
}  // namespace glsl

namespace qv::shaders {
namespace {

// What the shader builders rely on: the definitions begin with the version
// preamble, hold the functions, leave the file's own description out, and
// every snippet is a terminated C string.
TEST(LightSnippets, Texts) {
    EXPECT_TRUE(kLightDefinitions.starts_with(kLightPreamble));
    EXPECT_NE(kLightPreamble.find("#version 400 core"), std::string_view::npos);
    EXPECT_NE(kLightDefinitions.find("float SpecularBrightnessNoAttenuation("), std::string_view::npos);
    EXPECT_EQ(kLightDefinitions.find("C++"), std::string_view::npos);
    for (std::string_view text : {kLightPreamble, kLightUniforms, kLightDeclarations, kLightDefinitions}) {
        EXPECT_EQ(text.data()[text.size()], '\0');
    }
}

class GlslCompile : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(QV_GLSLANG_VALIDATOR)) {
            GTEST_SKIP() << "glslangValidator is not installed (Debian package glslang-tools)";
        }
        m_directory = std::filesystem::temp_directory_path() / ("qv-lightsnippets-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_directory);
    }
    void TearDown() override {
        if (!m_directory.empty()) {
            std::filesystem::remove_all(m_directory);
        }
    }

    std::string Write(const std::string& name, const std::string& text) {
        std::filesystem::path path = m_directory / name;
        std::ofstream(path) << text;
        return path.string();
    }

    ProcessResult Validate(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), QV_GLSLANG_VALIDATOR);
        return ProcessFactory(arguments).CaptureOutput().Run();
    }

    std::filesystem::path m_directory;
};

// A lit fragment shader as the shader manager assembles one: preamble,
// declarations, light uniforms, then a body that uses every function.
const char* kLitBody = R"(
  in vec3 world_position;
  in vec3 world_normal;
  uniform vec3 camera_position;
  uniform vec4 diffuse_color;
  out vec4 frag_color;
  void main() {
    vec3 n = normalize(world_normal);
    vec3 to_camera = normalize(camera_position - world_position);
    vec3 c = vec3(0.0);
    for (int i = 0; i < light_count; ++i) {
      vec3 e = lights[i].light_intensity * lights[i].light_color;
      c += LightBrightness(world_position, n, lights[i].light_type, lights[i].light_pos, lights[i].light_dir,
                           lights[i].light_range, lights[i].light_cone_angle) * e * diffuse_color.rgb;
      c += SpecularBrightness(world_position, n, lights[i].light_type, lights[i].light_pos, lights[i].light_dir,
                              lights[i].light_range, to_camera, 16.0) * e;
      c += SpecularBrightnessNoAttenuation(world_position, n, lights[i].light_type, lights[i].light_pos,
                                           lights[i].light_dir, to_camera, 16.0) * e;
    }
    frag_color = vec4(c, diffuse_color.a);
  }
)";

TEST_F(GlslCompile, DefinitionsCompileAsTheCommonFragmentShader) {
    ProcessResult result = Validate({Write("common.frag", std::string(kLightDefinitions))});
    EXPECT_EQ(result.code, 0) << result.standardOutput << result.standardError;
}

TEST_F(GlslCompile, LitShaderLinksWithTheDefinitionsAndHasEveryLightUniform) {
    std::string lit = std::string(kLightPreamble) + std::string(kLightDeclarations) + std::string(kLightUniforms) +
                      kLitBody;
    std::string vertex = std::string(kLightPreamble) +
                         "  in vec3 position;\n  void main() { gl_Position = vec4(position, 1.0); }\n";
    ProcessResult result = Validate({"-l", "-q", Write("lit.frag", lit), Write("common.frag",
                                                                               std::string(kLightDefinitions))});
    ASSERT_EQ(result.code, 0) << result.standardOutput << result.standardError;
    EXPECT_NE(result.standardOutput.find("light_count:"), std::string::npos) << result.standardOutput;
    for (int i = 0; i < 10; ++i) {
        for (const char* member : {"light_pos", "light_dir", "light_color", "light_type", "light_range",
                                   "light_intensity", "light_cone_angle"}) {
            std::string name = "lights[" + std::to_string(i) + "]." + member + ":";
            EXPECT_NE(result.standardOutput.find(name), std::string::npos) << name;
        }
    }
    EXPECT_EQ(result.standardOutput.find("lights[10]"), std::string::npos);

    ProcessResult vertexResult = Validate({Write("plain.vert", vertex)});
    EXPECT_EQ(vertexResult.code, 0) << vertexResult.standardOutput << vertexResult.standardError;
}

// --- The lighting numbers -------------------------------------------------

const glm::vec3 kUp(0, 1, 0);
const glm::vec3 kDown(0, -1, 0);
const glm::vec3 kOrigin(0, 0, 0);

TEST(LightFunctions, Attenuation) {
    struct Case {
        float distance;
        float expected;
    } cases[] = {
        {0.0f, 1.0f}, {2.5f, 0.87890625f}, {5.0f, 0.5625f}, {7.0710678f, 0.25f}, {10.0f, 0.0f}, {15.0f, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(glsl::Attenuation(c.distance, 10.0f), c.expected, 1e-6f) << c.distance;
        EXPECT_NEAR(glsl::Attenuation(c.distance, -10.0f), c.expected, 1e-6f) << c.distance;
    }
}

TEST(LightFunctions, PointLightOverAndUnderAFloor) {
    EXPECT_FLOAT_EQ(glsl::LightBrightness(kOrigin, kUp, 1, glm::vec3(0, 3, 0), kDown, 0.0f, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(glsl::LightBrightness(kOrigin, kUp, 1, glm::vec3(0, -3, 0), kUp, 0.0f, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(glsl::PointLightBrightness(kOrigin, kUp, glm::vec3(0, 5, 0), 10.0f), 0.5625f);
    // 60 degrees off the normal: half as bright.
    EXPECT_NEAR(glsl::PointLightBrightnessNoAttenuation(kOrigin, kUp, glm::vec3(std::sqrt(3.0f), 1, 0)), 0.5f, 1e-6f);
}

// A spot light at the origin shining down with a 40 degree half-angle; the
// surface faces the light, so the brightness is the softness alone.
float SpotAt(float degreesOffAxis, float range) {
    float radians = glm::radians(degreesOffAxis);
    glm::vec3 surface(std::sin(radians), -std::cos(radians), 0.0f);
    return glsl::LightBrightness(surface, -surface, 2, kOrigin, kDown, range, 40.0f);
}

TEST(LightFunctions, SpotLightSoftEdge) {
    struct Case {
        float angle;
        float expected;
    } cases[] = {{0.0f, 1.0f}, {30.0f, 1.0f}, {34.0f, 1.0f}, {37.0f, 0.5f}, {40.0f, 0.0f}, {45.0f, 0.0f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(SpotAt(c.angle, 0.0f), c.expected, 1e-4f) << c.angle;
        // At distance 1 of a range of 2: attenuation 0.5625.
        EXPECT_NEAR(SpotAt(c.angle, 2.0f), c.expected * 0.5625f, 1e-4f) << c.angle;
    }
}

// On the spot's axis rounding can push the cosine past 1; the light must stay
// full there, not go dark.
TEST(LightFunctions, SpotLightOnItsAxis) {
    const glm::vec3 lights[] = {{1.3f, 2.7f, -0.9f}, {0.1f, 0.2f, 0.3f}, {-7.0f, 3.0f, 11.0f}, {5.5f, 0.25f, 2.0f}};
    const glm::vec3 surfaces[] = {{0.7f, -0.3f, 0.2f}, {-1.9f, 0.4f, 0.8f}, {3.0f, -2.0f, 1.0f}};
    for (const glm::vec3& light : lights) {
        for (const glm::vec3& surface : surfaces) {
            glm::vec3 axis = surface - light;
            glm::vec3 normal = glm::normalize(-axis);
            EXPECT_NEAR(glsl::SpotLightBrightnessNoAttenuation(surface, normal, light, axis, 20.0f), 1.0f, 1e-5f);
        }
    }
}

TEST(LightFunctions, RangesAndTypes) {
    glm::vec3 farAbove(0, 100, 0);
    for (float range : {0.0f, -1.0f}) {
        EXPECT_FLOAT_EQ(glsl::LightBrightness(kOrigin, kUp, 1, farAbove, kDown, range, 0.0f), 1.0f) << range;
        EXPECT_FLOAT_EQ(glsl::LightBrightness(kOrigin, kUp, 2, farAbove, kDown, range, 30.0f), 1.0f) << range;
    }
    EXPECT_FLOAT_EQ(glsl::LightBrightness(kOrigin, kUp, 1, farAbove, kDown, 10.0f, 0.0f), 0.0f);
    // A directional light ignores its position and range.
    EXPECT_FLOAT_EQ(glsl::LightBrightness(kOrigin, kUp, 0, glm::vec3(0, -50, 0), kDown, 0.5f, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(glsl::LightBrightness(kOrigin, kUp, 0, farAbove, glm::vec3(0, -2, 0), 0.0f, 0.0f), 1.0f);
    // Type 3 lights nothing.
    EXPECT_FLOAT_EQ(glsl::LightBrightness(kOrigin, kUp, 3, glm::vec3(0, 1, 0), kDown, 10.0f, 45.0f), 0.0f);
    EXPECT_FLOAT_EQ(glsl::LightBrightnessNoAttenuation(kOrigin, kUp, 3, glm::vec3(0, 1, 0), kDown, 45.0f), 0.0f);
}

TEST(LightFunctions, SpecularFollowsTheRayFromTheLight) {
    // A point light up and to the left of the surface, pointing straight down:
    // the highlight is along the mirrored ray, not along the mirrored light_dir.
    glm::vec3 light(-1, 1, 0);
    glm::vec3 mirror = glm::normalize(glm::vec3(1, 1, 0));
    EXPECT_NEAR(glsl::SpecularBrightnessNoAttenuation(kOrigin, kUp, 1, light, kDown, mirror, 32.0f), 1.0f, 1e-5f);
    EXPECT_LT(glsl::SpecularBrightnessNoAttenuation(kOrigin, kUp, 1, light, kDown, kUp, 32.0f), 1e-3f);
    // A directional light reflects its direction.
    EXPECT_NEAR(glsl::SpecularBrightnessNoAttenuation(kOrigin, kUp, 0, light, kDown, kUp, 32.0f), 1.0f, 1e-5f);
    // Attenuated by the distance, sqrt(2) of a range of 2: (1 - 2 / 4)^2.
    EXPECT_NEAR(glsl::SpecularBrightness(kOrigin, kUp, 1, light, kDown, 2.0f, mirror, 32.0f), 0.25f, 1e-5f);
}

// A range of 0 must not divide by zero: it means no attenuation, as for the
// diffuse term. A negative range attenuates like its absolute value.
TEST(LightFunctions, SpecularRangeZeroAndNegative) {
    glm::vec3 light(-3, 3, 0);
    glm::vec3 mirror = glm::normalize(glm::vec3(1, 1, 0));
    float unattenuated = glsl::SpecularBrightnessNoAttenuation(kOrigin, kUp, 1, light, kDown, mirror, 8.0f);
    EXPECT_NEAR(unattenuated, 1.0f, 1e-5f);
    EXPECT_FLOAT_EQ(glsl::SpecularBrightness(kOrigin, kUp, 1, light, kDown, 0.0f, mirror, 8.0f), unattenuated);
    EXPECT_TRUE(std::isfinite(glsl::SpecularBrightness(kOrigin, kUp, 0, light, kDown, 0.0f, kUp, 8.0f)));
    EXPECT_FLOAT_EQ(glsl::SpecularBrightness(kOrigin, kUp, 1, light, kDown, -10.0f, mirror, 8.0f),
                    glsl::SpecularBrightness(kOrigin, kUp, 1, light, kDown, 10.0f, mirror, 8.0f));
}

}  // namespace
}  // namespace qv::shaders
