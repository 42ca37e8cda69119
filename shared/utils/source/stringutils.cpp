// String functions and the console command-line tokenizer.
#include <utils/stringutils.h>

namespace qv {

namespace {

// Holds string helpers that work on bytes and know only ASCII. The splitting functions return
// copies of the fields, while ReplaceAll and RemovePrefix change the caller's string.
// TokenizeCommandLine goes through the text once, switching between a quoted mode, ended by a
// quote, and a plain mode, ended by a space.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsControlBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::string> TokenizeCommandLine(const std::string& text) {
    std::vector<std::string> tokens;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n && IsBlank(text[i])) {
        ++i;
    }
    bool quoted = false;
    if (i < n && text[i] == '"') {
        quoted = true;
        ++i;
    }
    while (i < n) {
        size_t end = text.find(quoted ? '"' : ' ', i);
        std::string field = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? n : end + 1;
        if (field.empty()) {
            continue;  // two delimiters in a row: same mode
        }
        if (quoted) {
            ReplaceAll(field, "\\ ", " ");
            // Trims tabs and line ends from the end of a quoted field, but keeps its spaces.
            while (!field.empty() && IsControlBlank(field.back())) {
                field.pop_back();
            }
            tokens.push_back(std::move(field));
        } else if (!tokens.empty() && !tokens.back().empty() && tokens.back().back() == '\\') {
            // The previous field ended in a backslash, so the space that split it belonged to the
            // token: the backslash becomes that space.
            tokens.back().back() = ' ';
            tokens.back() += field;
        } else {
            tokens.push_back(std::move(field));
        }
        quoted = i < n && text[i] == '"';
        if (quoted) {
            ++i;
        }
    }
    return tokens;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    // An empty pattern matches at every position, so the loop below would not end.
    if (what.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        // Continues behind the inserted text, so replacing "a" with "aa" doesn't match its own
        // output.
        pos += with.size();
    }
}

std::string ToLower(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool keepEmpty) {
    std::vector<std::string> fields;
    if (delimiter.empty()) {
        if (!text.empty()) {
            fields.push_back(text);
        }
        return fields;
    }
    size_t b = 0;
    while (b < text.size()) {
        size_t c = text.find(delimiter, b);
        if (c == std::string::npos) {
            c = text.size();
        }
        if (keepEmpty || c != b) {
            fields.push_back(text.substr(b, c - b));
        }
        b = c + delimiter.size();
        // A delimiter at the very end leaves an empty last field that the loop condition would
        // skip: "a,b," gives "a", "b" and "". An empty text gives no fields, even with keepEmpty.
        if (keepEmpty && b == text.size()) {
            fields.emplace_back();
        }
    }
    return fields;
}

std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            continue;
        }
        size_t end = i + 1;
        if (!keepLineEnds) {
            // Testing i > start first keeps the look back inside the current line, and inside the
            // text when i is 0.
            end = i > start && text[i - 1] == '\r' ? i - 1 : i;
        }
        lines.push_back(text.substr(start, end - start));
        start = i + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

bool RemovePrefix(std::string& text, const std::string& prefix) {
    // The prefix must be shorter than the text. A text equal to it stays unchanged and gives
    // false, so success never leaves an empty string.
    if (prefix.size() < text.size() && text.compare(0, prefix.size(), prefix) == 0) {
        text.erase(0, prefix.size());
        return true;
    }
    return false;
}

std::vector<std::string> WrapText(const std::string& text, int width) {
    std::vector<std::string> lines;
    // One more than the width, because the space that ends a line isn't part of it. With width 5,
    // "hello world foo" is cut at the spaces at 5 and 11. A negative width gives the whole text as
    // one line.
    const size_t window = width < 0 ? 0 : static_cast<size_t>(width) + 1;
    size_t p = 0;
    while (window > 0 && text.size() - p >= window) {
        size_t space = text.rfind(' ', p + window - 1);
        if (space == std::string::npos || space < p) {
            break;
        }
        lines.push_back(text.substr(p, space - p));
        p = space + 1;
    }
    if (p < text.size()) {
        lines.push_back(text.substr(p));
    }
    return lines;
}

}  // namespace qv
