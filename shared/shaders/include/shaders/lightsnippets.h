// The GLSL texts of the lighting model shared by the lit scene shaders: up to
// ten directional, point and spot lights with range attenuation, a soft spot
// edge and a specular term.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <shaders/lightfunctionbodies.h>

namespace qv::shaders {

namespace detail {

inline constexpr char kLightPreambleText[] =
    "\n"
    "  #version 400 core\n"
    "  #define lowp\n"
    "  #define mediump\n"
    "  #define highp\n";

template <std::size_t A, std::size_t B>
consteval std::array<char, A + B - 1> Concat(const char (&a)[A], const char (&b)[B]) {
    std::array<char, A + B - 1> joined{};
    for (std::size_t i = 0; i + 1 < A; ++i) {
        joined[i] = a[i];
    }
    for (std::size_t i = 0; i < B; ++i) {
        joined[A - 1 + i] = b[i];
    }
    return joined;
}

inline constexpr auto kLightDefinitionsText = Concat(kLightPreambleText, kLightFunctionBodies);

}  // namespace detail

// Every text is a compile-time constant, so shader sources assembled from
// them during static initialisation see them complete. Each view ends at a
// NUL, so data() can be handed to glShaderSource as it is.

// The version line and empty precision words; starts every shader source.
inline constexpr std::string_view kLightPreamble = detail::kLightPreambleText;

// MAX_LIGHTS (10), light_count and the array lights of struct Light. The
// shader code finds each member's uniform as "lights[i].light_pos" and so on;
// light_count tells how many leading entries are valid.
inline constexpr std::string_view kLightUniforms =
    "\n"
    "  // light properties\n"
    "  #define MAX_LIGHTS 10\n"
    "  uniform int light_count;\n"
    "  uniform struct Light {\n"
    "    vec3 light_pos;\n"
    "    vec3 light_dir;\n"
    "    vec3 light_color;\n"
    "    int light_type;\n"
    "    float light_range;\n"
    "    float light_intensity;\n"
    "    float light_cone_angle;\n"
    "  } lights[MAX_LIGHTS];\n";

// Prototypes of the ten lighting functions, for the lit fragment bodies.
inline constexpr std::string_view kLightDeclarations =
    "\n"
    "  float LightBrightness(vec3 position, vec3 normal, int light_type, vec3 light_pos, vec3 light_dir, float "
    "light_range, float light_cone_angle);\n"
    "  float LightBrightnessNoAttenuation(vec3 position, vec3 normal, int light_type, vec3 light_pos, vec3 "
    "light_dir, float light_cone_angle);\n"
    "  float Attenuation(float surface_to_light_dist, float light_range);\n"
    "  float PointLightBrightnessNoAttenuation(vec3 position, vec3 normal, vec3 light_pos);\n"
    "  float PointLightBrightness(vec3 position, vec3 normal, vec3 light_pos, float light_range);\n"
    "  float DirectionalLightBrightnessNoAttenuation(vec3 normal, vec3 light_dir);\n"
    "  float SpotLightBrightnessNoAttenuation(vec3 position, vec3 normal, vec3 light_pos, vec3 light_dir, float "
    "light_cone_angle);\n"
    "  float SpotLightBrightness(vec3 position, vec3 normal, vec3 light_pos, vec3 light_dir, float light_range, "
    "float light_cone_angle);\n"
    "  float SpecularBrightness(vec3 position, vec3 normal, int light_type, vec3 light_pos, vec3 light_dir, float "
    "light_range, vec3 surface_to_camera, float shininess);\n"
    "  float SpecularBrightnessNoAttenuation(vec3 position, vec3 normal, int light_type, vec3 light_pos, vec3 "
    "light_dir, vec3 surface_to_camera, float shininess);\n";

// The preamble and the bodies of the ten functions: compiled once as the
// common fragment shader that every program links with. No function reads a
// uniform.
inline constexpr std::string_view kLightDefinitions(detail::kLightDefinitionsText.data(),
                                                    detail::kLightDefinitionsText.size() - 1);

}  // namespace qv::shaders
