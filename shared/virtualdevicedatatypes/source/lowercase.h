// ASCII lower-casing for case-insensitive names (enumerants, handling modes).
#pragma once

#include <string>

namespace qv::cfg {

inline std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace qv::cfg
