// Naming an unknown console word and finding the nearest known one.
#include "consolewords.h"

#include <algorithm>
#include <cctype>

namespace qv::sd {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7f have where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Levenshtein distance with letter case ignored.
size_t EditDistance(std::string_view a, std::string_view b) {
    // One row serves for the whole table: after round i, row[j] is the distance between the first
    // i letters of a and the first j of b. It starts as the cost of building b's beginnings from
    // nothing.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous round's value for j - 1, which the row itself has overwritten by the
        // time a substitution needs it.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const size_t substitution = diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1);
            // The three choices are dropping a letter of a, adding one of b, and replacing or
            // keeping one. "hlp" against "help" comes to 1, for the added e.
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The word as the console shows it: control bytes as '?', cut with "…".
std::string Shown(std::string_view word) {
    std::string shown;
    const size_t kept = std::min(word.size(), kMaxSuggestedWordBytes);
    for (size_t i = 0; i < kept; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        shown += c < 0x20 || c == 0x7f ? '?' : word[i];
    }
    if (kept < word.size()) {
        shown += "\u2026";
    }
    return shown;
}

}  // namespace

std::string_view FirstConsoleWord(std::string_view line) {
    // The carriage return counts as a blank, so a line ending in "\r\n" yields the same word as
    // one ending in "\n".
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t begin = 0;
    while (begin < line.size() && blank(line[begin])) {
        ++begin;
    }
    size_t end = begin;
    while (end < line.size() && !blank(line[end])) {
        ++end;
    }
    // The result points into the caller's text and is valid only as long as that is. For a line of
    // blanks begin equals the size, which substr accepts and answers with an empty view.
    return line.substr(begin, end - begin);
}

std::string NearestConsoleWord(std::string_view word, const std::vector<std::string>& words) {
    if (word.empty() || word.size() > kMaxSuggestedWordBytes) {
        return "";
    }
    // Whole-number division gives 1 for words of up to 5 bytes, 2 for 6 to 8, and 3 from 9 on.
    const size_t limit = std::clamp<size_t>(word.size() / 3, 1, 3);
    std::string nearest;
    // Starting one above the limit lets the strict comparisons below accept a distance equal to
    // the limit and nothing beyond it.
    size_t best = limit + 1;
    for (const std::string& candidate : words) {
        // Lengths further apart than the limit cannot be within it.
        const size_t gap = candidate.size() > word.size() ? candidate.size() - word.size() : word.size() - candidate.size();
        // The difference in length is the least the distance can be, so a candidate that cannot
        // beat the best so far is skipped without filling a table.
        if (gap >= best) {
            continue;
        }
        const size_t distance = EditDistance(word, candidate);
        // Strictly less, so that of equally near words the first in the list stays.
        if (distance < best) {
            best = distance;
            nearest = candidate;
        }
    }
    return nearest;
}

// The known words are compared exactly here but without letter case in NearestConsoleWord. "Help"
// is therefore unknown where the list has "help", yet it is at distance 0 and gets the hint "did
// you mean help?".
std::string DescribeInvalidConsoleLine(std::string_view line, const std::vector<std::string>& words, bool suggest) {
    std::string text;
    const std::string_view word = FirstConsoleWord(line);
    if (word.empty()) {
        text = "A line of blanks is no command";
    } else if (std::find(words.begin(), words.end(), word) != words.end()) {
        // The shell's own words are taken alone on their line only.
        text = Shown(word) + " stands alone on its line";
    } else {
        text = "Unknown command " + Shown(word);
        if (suggest) {
            const std::string nearest = NearestConsoleWord(word, words);
            if (!nearest.empty()) {
                text += " (did you mean " + nearest + "?)";
            }
        }
    }
    // Each of the three cases leaves its sentence open, and this ending completes it.
    text += "; type help for the list of commands";
    return text;
}

}  // namespace qv::sd
