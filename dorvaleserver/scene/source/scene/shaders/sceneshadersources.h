// The GLSL 4.00 texts of the twelve scene shaders and of the common fragment
// shader that holds the lighting functions.
#pragma once

#include <string>

namespace qv::sceneshaders {

// Each text is assembled once, on first use, and never changes; any thread
// may read it.
struct ShaderSources {
    const std::string& vertex;
    const std::string& fragment;
};

const std::string& CommonFragmentSource();

ShaderSources UnlitColorSources();
ShaderSources LitColorSources();
ShaderSources UnlitTextureSources();
ShaderSources UnlitTextureTintOverrideSources();
ShaderSources LitTextureSources();
ShaderSources LitTextureTintOverrideSources();
ShaderSources UnlitVertColorSources();
ShaderSources LitVertColorSources();
ShaderSources UnlitVertTextureSources();
ShaderSources UnlitVertTextureTintOverrideSources();
ShaderSources LitVertTextureSources();
ShaderSources LitVertTextureTintOverrideSources();

}  // namespace qv::sceneshaders
