// A byte buffer as hexadecimal and printable text, for log messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// " 41 0a\n\tA.": each byte as a blank and two lower-case hex digits, then a
// newline and a tab, then each byte as itself when printable ASCII, else '.'.
// data may be null when length is 0.
std::string HexDump(const uint8_t* data, size_t length);

}  // namespace qv
