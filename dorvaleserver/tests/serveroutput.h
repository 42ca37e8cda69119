// What a server process's output and files say: its log lines of given
// levels, a file's text, and the names the console's scene report
// (print-scene) lists in one of its blocks.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

// The whole text of the file at path (a server's log file); empty when
// there is none.
inline std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// How often part stands in text.
inline size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The log lines whose level letter ("W", "E", "I" ... at a line's start,
// after any prompts) is one of levels; a line logged for the user, without
// letter or position ("error: ...", "warning: ..."), counts as one of "E" or
// "W".
inline std::vector<std::string> ServerLogLines(const std::string& output, const std::string& levels) {
    const std::string prompt = "Enter Command (type help for command list): ";
    std::vector<std::string> found;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        while (line.rfind(prompt, 0) == 0) {
            line.erase(0, prompt.size());
        }
        const bool lettered = line.size() >= 2 && line[1] == ' ' && levels.find(line[0]) != std::string::npos;
        const bool forced = (line.rfind("error: ", 0) == 0 && levels.find('E') != std::string::npos) ||
                            (line.rfind("warning: ", 0) == 0 && levels.find('W') != std::string::npos);
        if (lettered || forced) {
            found.push_back(line);
        }
    }
    return found;
}

// The names one block of the scene report ("Meshes", "Textures") lists: the
// last cell of each row under the block's header row, in order (the
// server's own gizmos' meshes and textures among them).
inline std::vector<std::string> SceneReportNames(const std::string& output, const std::string& title) {
    auto cells = [](const std::string& row) {
        std::vector<std::string> found;
        std::istringstream parts(row);
        std::string cell;
        while (std::getline(parts, cell, '|')) {
            const size_t begin = cell.find_first_not_of(' ');
            const size_t end = cell.find_last_not_of(' ');
            found.push_back(begin == std::string::npos ? "" : cell.substr(begin, end - begin + 1));
        }
        while (!found.empty() && found.back().empty()) {
            found.pop_back();
        }
        return found;
    };
    std::vector<std::string> names;
    std::istringstream lines(output);
    std::string line;
    enum { kBefore, kTitled, kRows } state = kBefore;
    while (std::getline(lines, line)) {
        if (state == kRows && line.rfind('`', 0) == 0) {
            break;  // the block's bottom border
        }
        const std::vector<std::string> row = line.rfind('|', 0) == 0 ? cells(line) : std::vector<std::string>{};
        if (row.empty()) {
            continue;
        }
        if (state == kBefore && row.size() >= 2 && row[1] == title) {
            state = kTitled;
        } else if (state == kTitled) {
            state = kRows;  // the header row
        } else if (state == kRows) {
            names.push_back(row.back());
        }
    }
    return names;
}

}  // namespace qv::test
