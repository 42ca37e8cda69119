// The twelve scene shaders: lit and unlit forms of a plain colour, a diffuse
// texture and a tint-overridable texture, each also with vertex colours.
#pragma once

#include <cstdint>

#include <dorvalescene/shaders/shader.h>

namespace qv {

// Each compiles its own GLSL 4.00 pair and, in SetUniforms, checks the
// material of the slot (and its diffuse texture, and the pass's lights where
// it needs them) before it uploads what its GLSL reads. A refusal is logged
// and touches no GL state; a failed upload is logged by the setter and makes
// the result false, while the remaining uploads are still attempted.
//
// The lit ones and the unlit textured ones refuse a pass whose light list is
// empty; the unlit colour ones draw without lights.

#define QV_DECLARE_SCENE_SHADER(ClassName)                                           \
    class ClassName : public Shader {                                                \
    public:                                                                          \
        ClassName();                                                                 \
        ~ClassName() override;                                                       \
        bool Init(ShaderManager& manager) override;                                  \
        bool SetUniforms(const MeshRenderParams& params, int32_t materialIndex) override; \
    }

// "UnlitColor"
QV_DECLARE_SCENE_SHADER(UnlitColorShader);
// "LitColor"
QV_DECLARE_SCENE_SHADER(LitColorShader);
// "UnlitTexture"
QV_DECLARE_SCENE_SHADER(UnlitTextureShader);
// "UnlitTextureTintOverride"
QV_DECLARE_SCENE_SHADER(UnlitTextureTintOverrideShader);
// "LitTexture"
QV_DECLARE_SCENE_SHADER(LitTextureShader);
// "LitTextureTintOverride"
QV_DECLARE_SCENE_SHADER(LitTextureTintOverrideShader);
// "UnlitVertColor"
QV_DECLARE_SCENE_SHADER(UnlitVertColorShader);
// "LitVertColor"
QV_DECLARE_SCENE_SHADER(LitVertColorShader);
// "UnlitVertTexture"
QV_DECLARE_SCENE_SHADER(UnlitVertTextureShader);
// "UnlitVertTextureTintOverride"
QV_DECLARE_SCENE_SHADER(UnlitVertTextureTintOverrideShader);
// "LitVertTexture"
QV_DECLARE_SCENE_SHADER(LitVertTextureShader);
// "LitVertTextureTintOverride"
QV_DECLARE_SCENE_SHADER(LitVertTextureTintOverrideShader);

#undef QV_DECLARE_SCENE_SHADER

}  // namespace qv
