// String functions shared across the system and the console tokenizer.
#pragma once

#include <string>
#include <vector>

namespace qv {

// Tokens of a console command line: parameters are separated by spaces; one
// beginning with '"' runs to the next '"' (or the end) and may hold spaces; a
// '\\' ending an unquoted parameter joins it to the next with one space.
std::vector<std::string> TokenizeCommandLine(const std::string& text);

// Replaces every occurrence left to right, never searching inserted text. An
// empty `what` changes nothing.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with);

// Only A-Z change; other bytes are copied as they are.
std::string ToLower(const std::string& text);

// The texts between occurrences of delimiter; an empty text gives none. An empty
// delimiter gives the whole text as one item.
std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool keepEmpty);

// Lines ending at '\n'; without keepLineEnds a "\r\n" or "\n" is dropped. No
// trailing empty line.
std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds);

// Removes prefix when text is longer than it and starts with it.
bool RemovePrefix(std::string& text, const std::string& prefix);

// Lines of at most width characters broken at spaces (the space is dropped);
// a word longer than width stays whole.
std::vector<std::string> WrapText(const std::string& text, int width);

}  // namespace qv
