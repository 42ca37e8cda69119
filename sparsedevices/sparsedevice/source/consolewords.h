// What the console says about a line that no command takes: the line's
// first word, shown safely, and the known word nearest to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::sd {

// The first blank-separated word of line; empty for a line of blanks.
std::string_view FirstConsoleWord(std::string_view line);

// The word of words nearest to word (letter case ignored) when it is near
// enough to be a slip (an edit distance of at most a third of its length,
// at least 1, at most 3); the first of equally near ones; empty for none.
// Words longer than kMaxSuggestedWordBytes are compared with nothing.
constexpr size_t kMaxSuggestedWordBytes = 64;
std::string NearestConsoleWord(std::string_view word, const std::vector<std::string>& words);

// The warning for a line no command took, in the user's words: the word
// (control characters shown as '?', cut at kMaxSuggestedWordBytes) that is
// no command, or that stands alone on its line, the hint of a near word when
// suggest is set, and the pointer to help.
std::string DescribeInvalidConsoleLine(std::string_view line, const std::vector<std::string>& words, bool suggest);

}  // namespace qv::sd
