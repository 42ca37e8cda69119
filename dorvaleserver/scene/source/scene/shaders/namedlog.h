// Log records on behalf of a named function, for helpers that several
// operations share and whose records must name the operation they serve.
#pragma once

#include <string>

#include <logging/logger.h>

namespace qv::sceneshaders {

// function is the name the record carries ("qv::Shader::SetUniformFloat").
inline void LogNamed(const char* function, int level, const std::string& text) {
    if (Logger::Get().GetVerbosity() >= level) {
        Log(false, "", __FILE__, __LINE__, function, level, "%s", text.c_str());
    }
}

}  // namespace qv::sceneshaders
