// The bound on what one log record repeats of a text it is handed: each text
// argument (a %s) and each whole record cut at a byte count, marked as cut
// with its full length.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::logdetail {

// Appends text cut to at most maxBytes bytes (fewer when the cut would split
// a UTF-8 sequence) followed by "… (N bytes)", N the full length.
void AppendCutText(std::string& out, std::string_view text, size_t maxBytes);

// Formats format with args as vsnprintf does, except that every %s argument
// longer than maxQuoted bytes is cut as AppendCutText cuts it (width and
// flags are then not applied to it). Returns false, with out untouched and
// args unread (the caller reads a va_copy), when no %s argument is that long
// or when format holds a conversion the scan does not know (%n, positional
// arguments, glibc's %m): the caller then formats as usual. maxQuoted 0
// means no bound.
bool FormatCuttingQuotes(std::string& out, size_t maxQuoted, const char* format, va_list args);

}  // namespace qv::logdetail
