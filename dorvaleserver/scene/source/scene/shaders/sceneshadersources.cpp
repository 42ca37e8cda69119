// The GLSL texts of the scene shaders, assembled from the version header, the
// lighting snippets, one vertex body per attribute set and one surface
// function per surface kind.
#include "sceneshadersources.h"

#include <initializer_list>
#include <string_view>

#include <shaders/lightsnippets.h>

namespace qv::sceneshaders {

namespace {

// Vertex attribute locations match those the mesh entries bind: 0 position,
// 1 texture coordinate, 2 normal, 4 vertex colour. Positions and normals stay
// in model space; the lit fragment stage moves them to the world.

// The vertex stage passes these on to the fragment stage when its attribute
// set has them: the input (none for the position, always read), the output
// and the copy from one to the other.
struct PassedAttribute {
    std::string_view input;
    std::string_view output;
    std::string_view copy;
};

constexpr PassedAttribute kPassPosition{"", "  out vec3 vert_pos;\n", "    vert_pos = in_position;\n"};
constexpr PassedAttribute kPassTexCoord{"  layout(location = 1) in vec2 in_texCoord;\n", "  out vec2 vert_tex;\n",
                                        "    vert_tex = in_texCoord;\n"};
constexpr PassedAttribute kPassNormal{"  layout(location = 2) in vec3 in_normal;\n", "  out vec3 vert_norm;\n",
                                      "    vert_norm = in_normal;\n"};
constexpr PassedAttribute kPassColor{"  layout(location = 4) in vec4 in_vertex_color;\n", "  out vec4 vert_color;\n",
                                     "    vert_color = in_vertex_color;\n"};

// The vertex body of an attribute set: the position moved to clip space,
// and passed, in this order, whatever the fragment stage reads.
std::string VertexBody(std::initializer_list<PassedAttribute> passed) {
    std::string text = "\n  layout(location = 0) in vec3 in_position;\n";
    for (const PassedAttribute& attribute : passed) {
        text.append(attribute.input);
    }
    text.append("  uniform mat4 model;\n  uniform mat4 view_proj;\n");
    for (const PassedAttribute& attribute : passed) {
        text.append(attribute.output);
    }
    text.append("  void main() {\n");
    for (const PassedAttribute& attribute : passed) {
        text.append(attribute.copy);
    }
    text.append("    gl_Position = view_proj * model * vec4(in_position, 1.0);\n  }\n");
    return text;
}

// The attribute sets by their initials: position, texture coordinate,
// normal, colour.
constexpr std::initializer_list<PassedAttribute> kVertexP{};
constexpr std::initializer_list<PassedAttribute> kVertexPN{kPassPosition, kPassNormal};
constexpr std::initializer_list<PassedAttribute> kVertexPTN{kPassPosition, kPassTexCoord, kPassNormal};
constexpr std::initializer_list<PassedAttribute> kVertexPNC{kPassPosition, kPassNormal, kPassColor};
constexpr std::initializer_list<PassedAttribute> kVertexPTNC{kPassPosition, kPassTexCoord, kPassNormal,
                                                             kPassColor};

// Surface colours: SurfaceColor() gives the colour of the material as the
// fragment shows it before lighting. Textured kinds drop nearly transparent
// texels.

constexpr std::string_view kSurfaceColor = R"glsl(
  uniform vec4 diffuse_color;
  vec4 SurfaceColor() {
    return diffuse_color;
  }
)glsl";

constexpr std::string_view kSurfaceVertColor = R"glsl(
  in vec4 vert_color;
  uniform vec4 diffuse_color;
  vec4 SurfaceColor() {
    return vert_color * diffuse_color;
  }
)glsl";

// The textured kinds: the texture coordinate (then, for the vertex-colour
// kinds, the colour), the material's colour and texture, and SurfaceColor()
// up to its texel, dropped when nearly transparent. A tail below ends it.
constexpr std::string_view kTextureInput = R"glsl(
  in vec2 vert_tex;
)glsl";

constexpr std::string_view kVertColorInput = R"glsl(  in vec4 vert_color;
)glsl";

constexpr std::string_view kTexelOrDiscard = R"glsl(  uniform vec4 diffuse_color;
  uniform sampler2D diffuse_texture;
  vec4 SurfaceColor() {
    vec4 texel = texture(diffuse_texture, vert_tex);
    if (texel.a < 0.05) {
      discard;
    }
)glsl";

constexpr std::string_view kTextureTail = R"glsl(    return diffuse_color * texel;
  }
)glsl";

// A white diffuse colour shows the texture as it is; any other colour
// replaces the texture's colour and keeps its alpha as a mask.
constexpr std::string_view kTextureTintOverrideTail = R"glsl(    if (diffuse_color.rgb != vec3(1.0, 1.0, 1.0)) {
      return vec4(diffuse_color.rgb, diffuse_color.a * texel.a);
    }
    return texel;
  }
)glsl";

constexpr std::string_view kVertTextureTail = R"glsl(    return diffuse_color * texel * vert_color;
  }
)glsl";

constexpr std::string_view kVertTextureTintOverrideTail = R"glsl(    vec4 shaded = texel * vert_color;
    if (diffuse_color.rgb != vec3(1.0, 1.0, 1.0)) {
      return vec4((diffuse_color * vert_color).rgb, diffuse_color.a * shaded.a);
    }
    return shaded;
  }
)glsl";

constexpr std::string_view kUnlitMain = R"glsl(
  out vec4 out_color;
  void main() {
    out_color = SurfaceColor();
  }
)glsl";

// Diffuse and specular light of every light, then the ambient term; the sum
// is not clamped.
constexpr std::string_view kLitMain = R"glsl(
  in vec3 vert_pos;
  in vec3 vert_norm;
  uniform mat4 model;
  uniform vec3 camera_pos;
  uniform vec3 global_ambient_color;
  uniform vec4 specular_color;
  uniform float shininess;
  out vec4 out_color;
  void main() {
    vec4 surface = SurfaceColor();
    vec3 normal = normalize(transpose(inverse(mat3(model))) * vert_norm);
    vec3 position = (model * vec4(vert_pos, 1.0)).xyz;
    vec3 surface_to_camera = normalize(camera_pos - position);
    vec4 color = vec4(0.0, 0.0, 0.0, surface.a);
    for (int i = 0; i < light_count && i < MAX_LIGHTS; ++i) {
      vec3 energy = lights[i].light_intensity * lights[i].light_color;
      color.rgb += LightBrightness(position, normal, lights[i].light_type, lights[i].light_pos,
                                   lights[i].light_dir, lights[i].light_range, lights[i].light_cone_angle) *
                   energy * surface.rgb;
      color.rgb += SpecularBrightness(position, normal, lights[i].light_type, lights[i].light_pos,
                                      lights[i].light_dir, lights[i].light_range, surface_to_camera, shininess) *
                   energy * specular_color.rgb;
    }
    color.rgb += global_ambient_color * surface.rgb;
    out_color = color;
  }
)glsl";

std::string Join(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) {
        text.append(part);
    }
    return text;
}

std::string Vertex(std::initializer_list<PassedAttribute> passed) {
    const std::string body = VertexBody(passed);
    return Join({shaders::kLightPreamble, body});
}

std::string TexturedSurface(std::string_view tail) {
    return Join({kTextureInput, kTexelOrDiscard, tail});
}

std::string VertTexturedSurface(std::string_view tail) {
    return Join({kTextureInput, kVertColorInput, kTexelOrDiscard, tail});
}

std::string UnlitFragment(std::string_view surface) {
    return Join({shaders::kLightPreamble, shaders::kLightDeclarations, surface, kUnlitMain});
}

std::string LitFragment(std::string_view surface) {
    return Join(
        {shaders::kLightPreamble, shaders::kLightDeclarations, shaders::kLightUniforms, surface, kLitMain});
}

}  // namespace

const std::string& CommonFragmentSource() {
    static const std::string source(shaders::kLightDefinitions);
    return source;
}

#define QV_SCENE_SHADER_SOURCES(function, vertexBody, fragmentText) \
    ShaderSources function() {                                      \
        static const std::string vertex = Vertex(vertexBody);       \
        static const std::string fragment = fragmentText;           \
        return {vertex, fragment};                                  \
    }

QV_SCENE_SHADER_SOURCES(UnlitColorSources, kVertexP, UnlitFragment(kSurfaceColor))
QV_SCENE_SHADER_SOURCES(LitColorSources, kVertexPN, LitFragment(kSurfaceColor))
QV_SCENE_SHADER_SOURCES(UnlitTextureSources, kVertexPTN, UnlitFragment(TexturedSurface(kTextureTail)))
QV_SCENE_SHADER_SOURCES(UnlitTextureTintOverrideSources, kVertexPTN,
                        UnlitFragment(TexturedSurface(kTextureTintOverrideTail)))
QV_SCENE_SHADER_SOURCES(LitTextureSources, kVertexPTN, LitFragment(TexturedSurface(kTextureTail)))
QV_SCENE_SHADER_SOURCES(LitTextureTintOverrideSources, kVertexPTN,
                        LitFragment(TexturedSurface(kTextureTintOverrideTail)))
QV_SCENE_SHADER_SOURCES(UnlitVertColorSources, kVertexPNC, UnlitFragment(kSurfaceVertColor))
QV_SCENE_SHADER_SOURCES(LitVertColorSources, kVertexPNC, LitFragment(kSurfaceVertColor))
QV_SCENE_SHADER_SOURCES(UnlitVertTextureSources, kVertexPTNC, UnlitFragment(VertTexturedSurface(kVertTextureTail)))
QV_SCENE_SHADER_SOURCES(UnlitVertTextureTintOverrideSources, kVertexPTNC,
                        UnlitFragment(VertTexturedSurface(kVertTextureTintOverrideTail)))
QV_SCENE_SHADER_SOURCES(LitVertTextureSources, kVertexPTNC, LitFragment(VertTexturedSurface(kVertTextureTail)))
QV_SCENE_SHADER_SOURCES(LitVertTextureTintOverrideSources, kVertexPTNC,
                        LitFragment(VertTexturedSurface(kVertTextureTintOverrideTail)))

#undef QV_SCENE_SHADER_SOURCES

}  // namespace qv::sceneshaders
