// The scene shaders: what each one checks and uploads before a draw.
#include <dorvalescene/shaders/sceneshaders.h>

#include <string>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/resources/material.h>
#include <logging/logger.h>

#include "namedlog.h"
#include "sceneshadersources.h"

namespace qv {

namespace {

// What sets one scene shader apart from the others.
struct SceneShaderKind {
    // Handed to the Shader base by the constructors defined at the end.
    const char* name;
    const char* function;     // the name its log records carry
    // Not unique: a tint override kind shares it with its plain kind, so only the function name
    // tells their records apart.
    const char* displayName;  // the subject of its refusal messages
    // Must agree with the fragment text that sources returns: a lit kind gets the camera, ambient,
    // specular, shininess and light uniforms, which the lit main function reads.
    bool lit;
    // Set when the fragment text samples diffuse_texture; the material must then have a diffuse
    // texture.
    bool textured;
    // A pointer to the function, not the texts, so the table can be constexpr and the strings are
    // built only when a shader is compiled.
    sceneshaders::ShaderSources (*sources)();
};

constexpr SceneShaderKind kUnlitColor{"UnlitColor", "qv::UnlitColorShader::SetUniforms", "Unlit Color Shader",
                                      false, false, &sceneshaders::UnlitColorSources};
constexpr SceneShaderKind kLitColor{"LitColor", "qv::LitColorShader::SetUniforms", "Lit Color Shader", true, false,
                                    &sceneshaders::LitColorSources};
constexpr SceneShaderKind kUnlitTexture{"UnlitTexture", "qv::UnlitTextureShader::SetUniforms",
                                        "Unlit Texture Shader", false, true, &sceneshaders::UnlitTextureSources};
// The tint override kinds take the same uniforms as their plain kinds. The difference lies in the
// fragment text, where a diffuse colour other than white replaces the texture's colour.
constexpr SceneShaderKind kUnlitTextureTintOverride{
    "UnlitTextureTintOverride", "qv::UnlitTextureTintOverrideShader::SetUniforms", "Unlit Texture Shader", false,
    true, &sceneshaders::UnlitTextureTintOverrideSources};
constexpr SceneShaderKind kLitTexture{"LitTexture", "qv::LitTextureShader::SetUniforms", "Lit Texture Shader", true,
                                      true, &sceneshaders::LitTextureSources};
constexpr SceneShaderKind kLitTextureTintOverride{
    "LitTextureTintOverride", "qv::LitTextureTintOverrideShader::SetUniforms", "Lit Texture Shader", true, true,
    &sceneshaders::LitTextureTintOverrideSources};
// Vertex colours arrive as a mesh attribute and need no uniform, so the flags here equal those of
// kUnlitColor and only the sources differ.
constexpr SceneShaderKind kUnlitVertColor{"UnlitVertColor", "qv::UnlitVertColorShader::SetUniforms",
                                          "Unlit Color Shader", false, false, &sceneshaders::UnlitVertColorSources};
constexpr SceneShaderKind kLitVertColor{"LitVertColor", "qv::LitVertColorShader::SetUniforms", "Lit Color Shader",
                                        true, false, &sceneshaders::LitVertColorSources};
constexpr SceneShaderKind kUnlitVertTexture{"UnlitVertTexture", "qv::UnlitVertTextureShader::SetUniforms",
                                            "Unlit Vertex Colored Texture Shader", false, true,
                                            &sceneshaders::UnlitVertTextureSources};
constexpr SceneShaderKind kUnlitVertTextureTintOverride{
    "UnlitVertTextureTintOverride", "qv::UnlitVertTextureTintOverrideShader::SetUniforms",
    "Unlit Vertex Colored Texture Shader", false, true, &sceneshaders::UnlitVertTextureTintOverrideSources};
constexpr SceneShaderKind kLitVertTexture{"LitVertTexture", "qv::LitVertTextureShader::SetUniforms",
                                          "Lit Vertex Colored Texture Shader", true, true,
                                          &sceneshaders::LitVertTextureSources};
constexpr SceneShaderKind kLitVertTextureTintOverride{
    "LitVertTextureTintOverride", "qv::LitVertTextureTintOverrideShader::SetUniforms",
    "Lit Vertex Colored Texture Shader", true, true, &sceneshaders::LitVertTextureTintOverrideSources};

// Builds, for example, "Lit Color Shader requires a Light to configure uniforms", logged as an
// error under the kind's function name.
void Refuse(const SceneShaderKind& kind, const char* what) {
    sceneshaders::LogNamed(kind.function, kLogError,
                           std::string(kind.displayName) + " requires " + what + " to configure uniforms");
}

bool CompileKind(Shader& shader, ShaderManager& manager, const SceneShaderKind& kind) {
    // Holds references to strings that live as static locals in the source functions, so they
    // remain valid after this returns.
    const sceneshaders::ShaderSources sources = kind.sources();
    return shader.Compile(manager, sources.vertex, sources.fragment, std::string());
}

// All requirements are checked before the first upload, so a refused draw leaves the shader's
// uniforms as they were. The order of the checks decides which message appears when several things
// are missing.
bool SetSceneUniforms(Shader& shader, const SceneShaderKind& kind, const MeshRenderParams& params,
                      int32_t materialIndex) {
    const RenderContext* context = params.renderContext;
    if (context == nullptr) {
        Refuse(kind, "a render context");
        return false;
    }
    // An index outside the list counts as a missing material.
    std::shared_ptr<Material> material;
    if (materialIndex >= 0 && static_cast<size_t>(materialIndex) < params.materials.size()) {
        material = params.materials[materialIndex];
    }
    // Also catches a null entry inside the list. With 3 materials, indices 0 to 2 can pass, while
    // -1 and 3 end here.
    if (!material) {
        Refuse(kind, "a Material");
        return false;
    }
    // Relies on the material check above, as it calls through the pointer.
    if (kind.textured && !material->GetDiffuseTexture()) {
        Refuse(kind, "material to have a diffuse texture");
        return false;
    }
    // The unlit textured shaders read no light but refuse without one too.
    if ((kind.lit || kind.textured) && context->lights.empty()) {
        // The plain and vertex-coloured unlit kinds, which are neither lit nor textured, do not
        // need a light.
        Refuse(kind, "a Light");
        return false;
    }

    // In the lines that follow, the call stands before "&& ok" on purpose: with ok first, one
    // failed upload would skip the rest. This way each uniform is tried and ok still remembers any
    // failure.
    bool ok = shader.SetUniformMat4f("model", params.model);
    ok = shader.SetUniformMat4f("view_proj", context->viewProjection) && ok;
    if (kind.lit) {
        // Without a camera the world origin stands in, which affects the specular light; the view
        // itself comes from viewProjection.
        const glm::vec3 cameraPosition = context->camera ? context->camera->GetWorldPosition() : glm::vec3(0.0f);
        ok = shader.SetUniformVec3f("camera_pos", cameraPosition) && ok;
        ok = shader.SetUniformVec3f("global_ambient_color", context->globalAmbientColor) && ok;
    }
    // Set for each kind, since all the surface functions read diffuse_color.
    ok = shader.SetUniformVec4f("diffuse_color", material->GetDiffuse()) && ok;
    if (kind.textured) {
        // Bound to texture unit 0, as these shaders sample a single texture.
        ok = shader.SetUniformTexture("diffuse_texture", material->GetDiffuseTexture(), 0) && ok;
    }
    if (kind.lit) {
        ok = shader.SetUniformVec4f("specular_color", material->GetSpecular()) && ok;
        ok = shader.SetUniformFloat("shininess", material->GetShininess()) && ok;
        ok = shader.SetLights(context->lights) && ok;
    }
    // False means at least one upload failed; the others may still have taken effect.
    return ok;
}

}  // namespace

// Defines a class's constructor, destructor, Init and SetUniforms, which differ between the
// shaders only in the kind they pass on. Init compiles the program, so it has to succeed before
// SetUniforms can be of use.
#define QV_DEFINE_SCENE_SHADER(ClassName, kind)                                          \
    ClassName::ClassName() : Shader(kind.name) {}                                        \
    ClassName::~ClassName() = default;                                                   \
    bool ClassName::Init(ShaderManager& manager) {                                       \
        return CompileKind(*this, manager, kind);                                        \
    }                                                                                    \
    bool ClassName::SetUniforms(const MeshRenderParams& params, int32_t materialIndex) { \
        return SetSceneUniforms(*this, kind, params, materialIndex);                     \
    }

// Each class must be paired with its own kind. A wrong pairing would still compile, but with
// another shader's texts, checks and log name.
QV_DEFINE_SCENE_SHADER(UnlitColorShader, kUnlitColor)
QV_DEFINE_SCENE_SHADER(LitColorShader, kLitColor)
QV_DEFINE_SCENE_SHADER(UnlitTextureShader, kUnlitTexture)
QV_DEFINE_SCENE_SHADER(UnlitTextureTintOverrideShader, kUnlitTextureTintOverride)
QV_DEFINE_SCENE_SHADER(LitTextureShader, kLitTexture)
QV_DEFINE_SCENE_SHADER(LitTextureTintOverrideShader, kLitTextureTintOverride)
QV_DEFINE_SCENE_SHADER(UnlitVertColorShader, kUnlitVertColor)
QV_DEFINE_SCENE_SHADER(LitVertColorShader, kLitVertColor)
QV_DEFINE_SCENE_SHADER(UnlitVertTextureShader, kUnlitVertTexture)
QV_DEFINE_SCENE_SHADER(UnlitVertTextureTintOverrideShader, kUnlitVertTextureTintOverride)
QV_DEFINE_SCENE_SHADER(LitVertTextureShader, kLitVertTexture)
QV_DEFINE_SCENE_SHADER(LitVertTextureTintOverrideShader, kLitVertTextureTintOverride)

#undef QV_DEFINE_SCENE_SHADER

}  // namespace qv
