// The console's help and key-binding screens: frame, section order, the
// column of every description, the long-command rule and the quoted lines.
#include "consoletestsupport.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dorvaleserver/console/consoleregistry.h>

namespace qv::test {
namespace {

// Frame lines are recognised by equality with this whole string, so a rule of 79 or 81 dashes
// would count as ordinary text and fail the comparisons.
const std::string kDashes(80, '-');

// std::getline drops the '\n' and yields nothing after a final one: "a\n\n" gives "a" and "", not
// a third line. So lines.back() is the last line really printed, and an empty text gives an empty
// vector, which callers must rule out before indexing.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// compare() clamps the length to what the text holds, so a text shorter than the prefix compares
// unequal instead of reading past its end.
bool HelpStartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A section of a screen: its title and the lines up to the next title.
struct Section {
    std::string title;
    // Keeps the blank and dashed lines printed ahead of the next title too, since only a title
    // closes a section. Readers of these lines have to skip or expect them.
    std::vector<std::string> lines;
};

// The order matters: a title's index here is cast to ConsoleSection and also indexes the table of
// rows in the test below. The titles are matched as whole lines, so the uneven runs of asterisks
// (five in front, six behind in some) have to stay as they are.
const std::vector<std::string> kHelpTitles = {
    "***** HELP CONTROLS *****",     "***** DEBUG RENDER CONTROLS *****",
    "***** CAMERA CONTROLS *****",   "***** ASSET LOADING ******",
    "***** ASSET SAVING ******",     "***** SCENE INFORMATION *****",
    "***** PRIMITIVE CREATION *****", "***** ASSET UNLOADING AND REMOVAL ******",
    "***** SCENE MANIPULATION *****"};

// Walks the lines once: a line equal to one of the titles opens a section, and what follows goes
// into the section opened last. Lines ahead of the first title, such as the head of the help
// screen, are dropped. Sections come out in printed order, so a missing, repeated or swapped title
// shows up when the caller compares size and titles.
std::vector<Section> SplitSections(const std::vector<std::string>& lines, const std::vector<std::string>& titles) {
    std::vector<Section> sections;
    for (const std::string& line : lines) {
        if (std::find(titles.begin(), titles.end(), line) != titles.end()) {
            sections.push_back({line, {}});
        } else if (!sections.empty()) {
            sections.back().lines.push_back(line);
        }
    }
    return sections;
}

// The column (from 1) where "- " stands in a row line, 0 for none.
size_t DashColumn(const std::string& line) {
    // Looks for the dash with its blank, because command words hold dashes themselves: in
    // "observed-geometry-data - " the first two are followed by letters, and the match is at index
    // 23, which is column 24.
    const size_t position = line.find("- ");
    return position == std::string::npos ? 0 : position + 1;
}

class ConsoleScreenTest : public ConsoleTest {
protected:
    // Captures what the registry prints when called directly, without the shell and the lines it
    // adds. Google Test allows one stdout capture at a time, so this must not be called while
    // another capture is open.
    static std::string HelpScreen() {
        ::testing::internal::CaptureStdout();
        ConsoleRegistry::Server().PrintHelp();
        return ::testing::internal::GetCapturedStdout();
    }
};

// Checks the frame by position from both ends of the screen, then what separates one section from
// the next, and last that the shell prints the very same text.
TEST_F(ConsoleScreenTest, HelpScreenFrameAndSectionBreaks) {
    const std::string screen = HelpScreen();
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), '\n');
    const std::vector<std::string> lines = Lines(screen);
    // Guards the fixed indexes below, 0 to 3 and the last two; without it a short screen would be
    // read out of bounds.
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[0], kDashes);
    EXPECT_EQ(lines[1], "Dorvale Server Input Commands:");
    EXPECT_EQ(lines[2], kDashes);
    EXPECT_EQ(lines[3], kHelpTitles.front());
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), kDashes);

    // Titles in order, each preceded by its break.
    std::vector<std::string> found;
    // Starts after the first title, which stands at index 3 under the screen's head and has no
    // section break. Starting at 4 also keeps i - 2 within the vector.
    for (size_t i = 4; i < lines.size(); ++i) {
        // Takes anything that begins like a title, not just the known ones, so an extra or
        // misspelt title lands in found and fails the comparison after the loop.
        if (HelpStartsWith(lines[i], "*****")) {
            found.push_back(lines[i]);
            const std::string& title = lines[i];
            if (title == "***** SCENE INFORMATION *****") {
                // The usual break is an empty line, then dashes, then the title. This section has
                // the dashes without the empty line before them.
                EXPECT_EQ(lines[i - 1], kDashes);
                EXPECT_NE(lines[i - 2], "");
            } else if (title == "***** PRIMITIVE CREATION *****") {
                // The opposite exception: an empty line directly above the title and no dashes
                // before it.
                EXPECT_EQ(lines[i - 1], "");
                EXPECT_NE(lines[i - 2], kDashes);
            } else {
                EXPECT_EQ(lines[i - 1], kDashes) << title;
                EXPECT_EQ(lines[i - 2], "") << title;
            }
        }
    }
    EXPECT_EQ(found, std::vector<std::string>(kHelpTitles.begin() + 1, kHelpTitles.end()));
    // Through the shell, after its own lines.
    const std::string help = RunForOutput("help");
    // find() gives npos for a missing text, the largest size_t. A missing first heading therefore
    // fails here, but a missing second one would pass; the next check covers that, as the whole
    // screen includes the second heading.
    EXPECT_LT(help.find("Sparse Device Input Commands:"), help.find("Dorvale Server Input Commands:"));
    EXPECT_NE(help.find(screen), std::string::npos);
}

// Every registered help row stands in its section, in the order of
// registration, at the section's column; the rows the screen has always had
// are among them, in their order.
TEST_F(ConsoleScreenTest, HelpRowsStandInTheirSectionsAtTheirColumn) {
    // Read by index, not by title, so the entries must follow kHelpTitles. The texts are the left
    // columns exactly as registered, including the trailing blank of "create-light <light name> ".
    // A new command need not be added here, but removing, renaming or reordering one of these
    // fails the test.
    const std::vector<std::pair<std::string, std::vector<std::string>>> always = {
        {"***** HELP CONTROLS *****", {"key-bindings"}},
        {"***** DEBUG RENDER CONTROLS *****",
         {"scene-aabb", "mesh-node-aabb", "gizmo-node-aabb", "mesh-aabb", "mesh-bv", "mesh-comp-aabb", "mesh-comp-bv",
          "scene-nodes", "gizmo-filter [property [true | false] | all | none]", "texturing", "lighting", "light-mesh",
          "eye-gaze", "observed-geometry-grid", "observed-geometry-grid-empty-blocks", "observed-geometry-data",
          "observed-planar-features"}},
        {"***** CAMERA CONTROLS *****",
         {"switch-camera", "switch-scene-view", "reset-camera-size", "reset-scene-view-camera", "view-frustum",
          "meshing-frustum", "set-scene-view-position <x> <y> <z>", "set-scene-view-rotation <x> <y> <z>"}},
        {"***** ASSET LOADING ******",
         {"load-session <session path>", "load-model <model path>", "load-room <room path>", "add-room <room path>",
          "clear-scene", "clean-resources"}},
        {"***** ASSET SAVING ******", {"save-session <session path>"}},
        {"***** SCENE INFORMATION *****",
         {"print-scene", "print-node <node ID>", "print-selected-nodes", "print-material <mat ID>",
          "print-mesh <mesh ID>", "print-mesh-entry <mesh entry ID>", "print-loading", "print-media",
          "print-scene-view-camera", "print-device-view-camera"}},
        {"***** PRIMITIVE CREATION *****",
         {"create-light <light name> ", "create-quad <node name>", "create-cube <node name>",
          "create-cone <node name>", "create-icosphere <node name> ", "create-arrow <node name>",
          "create-room <room name>", "create-image-target"}},
        {"***** ASSET UNLOADING AND REMOVAL ******",
         {"remove-selected-nodes", "remove-node <node ID>", "remove-image-target <image target handle>"}},
        {"***** SCENE MANIPULATION *****",
         {"select-node <node ID>", "clear-selection",
          "parent-node <child node ID> <parent node ID | null> <keep world transform>",
          "parent-selection <keep world transform>", "set-node-shader <node ID> <sub mesh index> <shader ID or name>",
          "set-node-prop <node ID> <property> <value components>",
          "set-mat-prop <material ID> <property> <value components>",
          "set-light-prop <light node ID> <property> <value components>", "set-global-ambient <red> <green> <blue>",
          "set-controls-headpose-follow <follow flag>", "set-hands-headpose-follow <follow flag>"}},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
    for (size_t s = 0; s < kHelpTitles.size(); ++s) {
        const auto section = static_cast<ConsoleSection>(s);
        // Proves that the cast above is right: the enumerator with value s has to carry the title
        // at index s. Otherwise rows would be gathered under the wrong heading.
        ASSERT_EQ(ConsoleRegistry::GetSectionInfo(section).title, kHelpTitles[s]);
        expected.push_back({kHelpTitles[s], {}});
        for (const ConsoleCommand& command : ConsoleRegistry::Server().GetCommands()) {
            // A command without help text has no row on the screen, so it is left out of the
            // expectation.
            if (command.section == section && !command.help.empty()) {
                // The left column is the usage text when there is one, as in "print-node <node
                // ID>", and otherwise the bare word, as in "scene-aabb".
                expected.back().second.emplace_back(command.usage.empty() ? command.word : command.usage);
            }
        }
        // An ordered part of the registered rows.
        const std::vector<std::string>& rows = expected.back().second;
        // The search resumes at the last match rather than at the beginning, which is what
        // enforces the order. With rows a, new, b and the required a, b it succeeds; with b, a it
        // finds a and then runs off the end.
        auto next = rows.begin();
        for (const std::string& row : always[s].second) {
            next = std::find(next, rows.end(), row);
            ASSERT_NE(next, rows.end()) << row;
        }
    }
    const std::vector<Section> sections = SplitSections(Lines(HelpScreen()), kHelpTitles);
    ASSERT_EQ(sections.size(), expected.size());
    for (size_t s = 0; s < sections.size(); ++s) {
        const Section& section = sections[s];
        ASSERT_EQ(section.title, expected[s].first);
        const size_t column = ConsoleRegistry::GetSectionInfo(static_cast<ConsoleSection>(s)).column;
        // Pins the registry's own value: 24 for the first two sections, 25 for the others. Without
        // this the layout checks below would follow a changed column unnoticed.
        ASSERT_EQ(column, s < 2 ? 24u : 25u);
        // The row lines: everything but blank-led lines, empty lines and dashes.
        std::vector<std::string> lefts;
        for (size_t i = 0; i < section.lines.size(); ++i) {
            const std::string& line = section.lines[i];
            // Descriptions on a line of their own and quoted lines begin with a blank, and the
            // section breaks are empty or dashed, so what remains starts with a left column.
            if (line.empty() || line == kDashes || line[0] == ' ') {
                continue;
            }
            std::string left;
            // The column counts from 1, so the dash is at index column - 1. For "mesh-bv" in
            // column 24 the first 23 characters are the word and 16 blanks, and trimming gives
            // back "mesh-bv".
            if (line.size() > column + 1 && line.compare(column - 1, 2, "- ") == 0 &&
                line.find_first_not_of(' ', 0) == 0) {
                // Padded to the column: the left column ends at its last non-blank.
                left = line.substr(0, column - 1);
                left.erase(left.find_last_not_of(' ') + 1);
            } else if (DashColumn(line) == column + 1 && line.size() > column + 2) {
                left = line.substr(0, column);
            } else {
                // Standing alone: the description follows on the next line.
                left = line;
                ASSERT_LT(i + 1, section.lines.size()) << line;
                const std::string& next = section.lines[i + 1];
                // Index column - 1 is the same place as column counted from 1. This check demands
                // nothing but blanks before it, and the next one that "- " is what stands there.
                EXPECT_EQ(next.find_first_not_of(' '), column - 1) << line;
                EXPECT_EQ(DashColumn(next), column) << line;
            }
            lefts.push_back(left);
        }
        // Padded rows lose their trailing blanks; compare on the trimmed form.
        std::vector<std::string> trimmed;
        // Iterates by value because the text is edited. Only texts short enough to be padded are
        // trimmed: "create-light <light name> " has 26 characters, stands alone on its line in
        // column 25 and so still has its last blank on the screen.
        for (std::string left : expected[s].second) {
            if (left.size() < column - 1) {
                left.erase(left.find_last_not_of(' ') + 1);
            }
            trimmed.push_back(left);
        }
        // Compares whole lists, so a missing, extra or misplaced row fails as well as a misspelt
        // one.
        EXPECT_EQ(lefts, trimmed) << section.title;
    }
}

// A help row names its command: its left column starts with the word or one
// of the aliases, followed by the end or a blank.
TEST_F(ConsoleScreenTest, HelpRowsNameTheirCommand) {
    for (const ConsoleCommand& command : ConsoleRegistry::Server().GetCommands()) {
        // A row without usage text prints the command's word itself, so there is nothing to
        // compare.
        if (command.help.empty() || command.usage.empty()) {
            continue;
        }
        // A copy, so that adding the main word leaves the registered aliases as they are.
        std::vector<std::string_view> words = command.aliases;
        words.push_back(command.word);
        const std::string_view usage = command.usage;
        const bool named = std::any_of(words.begin(), words.end(), [usage](std::string_view word) {
            // The blank after the word is what rules out a mere prefix: "print-mesh" also begins
            // "print-mesh-entry <mesh entry ID>", but the next character there is a dash. The size
            // is tested first so the index stays in range.
            return usage.starts_with(word) && (usage.size() == word.size() || usage[word.size()] == ' ');
        });
        EXPECT_TRUE(named) << usage;
    }
}

TEST_F(ConsoleScreenTest, HelpScreenLongCommandRule) {
    const std::vector<std::string> lines = Lines(HelpScreen());
    // A left column that leaves a blank before the column: on one line.
    auto find = [&lines](const std::string& start) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return HelpStartsWith(line, start); });
    };
    auto shortRow = find("observed-geometry-data");
    ASSERT_NE(shortRow, lines.end());
    // The word has 22 characters, so one blank fills the 23 places before column 24 and the row
    // still fits on one line.
    EXPECT_TRUE(HelpStartsWith(*shortRow, "observed-geometry-data - ")) << *shortRow;
    // Reaching the column (the first two end at it, the first in a section
    // of column 24, the second of 25) or longer: alone, the description
    // after 23 or 24 blanks.
    for (const auto& [left, blanks] : std::vector<std::pair<std::string, size_t>>{
             {"observed-planar-features", 23},
             {"print-device-view-camera", 24},
             {"observed-geometry-grid-empty-blocks", 23},
             {"gizmo-filter [property [true | false] | all | none]", 23},
             {"print-mesh-entry <mesh entry ID>", 24},
             {"create-icosphere <node name> ", 24},
             {"parent-node <child node ID> <parent node ID | null> <keep world transform>", 24}}) {
        // Searches for a line equal to the left column, trailing blanks included, so a row with
        // its description on the same line is not found.
        auto row = std::find(lines.begin(), lines.end(), left);
        ASSERT_NE(row, lines.end()) << left;
        ASSERT_NE(row + 1, lines.end());
        // The number of blanks is the section's column less one, which puts the dash exactly in
        // the column; one blank more or less breaks the prefix.
        EXPECT_TRUE(HelpStartsWith(*(row + 1), std::string(blanks, ' ') + "- ")) << *(row + 1);
    }
}

// No row of either screen glues its description's "- " to the last word of
// its left column.
TEST_F(ConsoleScreenTest, NoRowGluesTheDashToItsWord) {
    for (const std::string& screen : {HelpScreen(), RunForOutput("key-bindings")}) {
        for (const std::string& line : Lines(screen)) {
            const size_t dash = line.find("- ");
            // The first test lets through lines without a dash, and the second keeps dash - 1 from
            // wrapping around when the line begins with "- ".
            EXPECT_TRUE(dash == std::string::npos || dash == 0 || line[dash - 1] == ' ') << line;
        }
    }
}

TEST_F(ConsoleScreenTest, HelpScreenQuotedLines) {
    // The quoted rows are in sections of column 25: 24 blanks and "- " make 26 characters, so the
    // quoted lines align with the description's text, not with its dash.
    const std::string indent(26, ' ');
    const std::string roomSource = indent + "RoomInfo.json file from an uncompressed folder";
    const std::vector<std::string> keepWorld = {
        indent + "keep world transform is optional, if 'false' then world",
        indent + "will not be retained, otherwise it will and local", indent + "transform data will be retained."};
    struct Quote {
        // Only the beginning of the row, enough to tell it from the others; the match is by
        // prefix.
        std::string row;
        std::vector<std::string> lines;
    };
    std::vector<Quote> quotes = {
        {"load-session <session path>", {indent + "load-session will clear the scene prior to loading"}},
        {"load-room <room path>", {roomSource, indent + "load-room will clear the scene prior to loading"}},
        {"add-room <room path>", {roomSource, indent + "add-room will not clear the scene prior to loading"}},
        {"parent-node <child node ID>", keepWorld},
        {"parent-selection <keep world transform>",
         {indent + "Multiple selected nodes will parent all but the last",
          indent + "selected nodes to the last selected node in the", indent + "selection group."}},
    };
    // The notes on the world transform are the same for both parent commands, so here they follow
    // the three selection lines, making six. This relies on parent-selection being the last entry
    // in the list.
    quotes.back().lines.insert(quotes.back().lines.end(), keepWorld.begin(), keepWorld.end());

    const std::vector<std::string> lines = Lines(HelpScreen());
    for (const Quote& quote : quotes) {
        auto row = std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return HelpStartsWith(line, quote.row); });
        ASSERT_NE(row, lines.end()) << quote.row;
        // The row's own lines: up to the next line that is not indented.
        auto end = std::find_if(row + 1, lines.end(),
                                [](const std::string& line) { return line.empty() || line[0] != ' '; });
        // Starts with the row itself, so the block is searched from the row through its last
        // indented line and a quote under another command cannot satisfy the check.
        const std::vector<std::string> rowLines(row, end);
        // The description may take some lines first, so the comparison starts at the first quoted
        // line. From there to the end of the block the text must be equal, which also rejects
        // anything printed after the quotes.
        auto first = std::find(rowLines.begin(), rowLines.end(), quote.lines.front());
        ASSERT_NE(first, rowLines.end()) << quote.row << ": " << quote.lines.front();
        EXPECT_EQ(std::vector<std::string>(first, rowLines.end()), quote.lines) << quote.row;
    }
}

// Reads the screen as three titled blocks, reduces the rows to their keys and compares these with
// full lists; descriptions are checked only for the few lines quoted at the end.
TEST_F(ConsoleScreenTest, KeyBindingScreen) {
    bool handled = false;
    const std::vector<std::string> lines = Lines(RunForOutput("key-bindings", &handled));
    EXPECT_TRUE(handled);
    const std::vector<std::string> titles = {"Dorvale Server Debug Key Bindings:",
                                             "Dorvale Server Manipulation Key Bindings:",
                                             "Dorvale Server Navigation Key Bindings:"};
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0], kDashes);
    EXPECT_EQ(lines[1], titles[0]);
    // The first two blocks end in an empty line that separates them from the next title; the
    // screen as a whole must not.
    EXPECT_FALSE(lines.back().empty());

    // Each block's content: notes, empty lines and rows, with the row keys.
    const std::vector<std::vector<std::string>> expected = {
        {"Esc", "Y", "M", "V", "B", "H", "G", "N", "T", ""},
        {"*** The following are the manipulation controls, these work in all cam modes ***", "Q", "W", "E", "R", "Z",
         "X", "Del", "Shift", "", "Mouse left button press", "Mouse left button press + ctrl", ""},
        {"*** The following are the navigation controls in standard cam mode ***", "up", "down", "left", "right",
         "Shift", "F", "G", "2 [C]", "Mouse left + alt", "Mouse left + alt + super", "Mouse left + alt + ctrl",
         "Mouse right button press + hold", "Mouse right button release", "Mouse scroll wheel Y",
         "Mouse scroll wheel X", "", "*** The following are the navigation controls in fly cam mode ***", "W [up]",
         "S [down]", "A [left]", "D [right]", "Q", "E", "alt + W", "alt + S", "alt + A", "alt + D", "alt + Q",
         "alt + E", "Shift", "F", "G", "2 [C]", "Mouse drag", "Mouse drag + alt", "Mouse right button release", "",
         "*** The following are the navigation controls in top-down cam mode ***", "W [up]", "S [down]", "A [left]",
         "D [right]", "Q", "E", "Shift", "F", "G", "2 [C]", "Mouse right button + drag", "Mouse middle button + drag",
         "Mouse scroll wheel Y", "Mouse scroll wheel X"}};
    // The dash's column for rows that begin with "Mouse", by block; their keys are too long for
    // the usual column 21. The first block expects no such row, so its 0 stands for no column.
    const std::vector<size_t> mouseColumns = {0, 33, 34};

    const std::vector<Section> blocks = SplitSections(lines, titles);
    ASSERT_EQ(blocks.size(), titles.size());
    for (size_t b = 0; b < blocks.size(); ++b) {
        ASSERT_EQ(blocks[b].title, titles[b]);
        ASSERT_FALSE(blocks[b].lines.empty());
        EXPECT_EQ(blocks[b].lines.front(), kDashes) << titles[b];
        std::vector<std::string> content;
        // Skips the dashed line under the title, checked just above.
        for (size_t i = 1; i < blocks[b].lines.size(); ++i) {
            const std::string& line = blocks[b].lines[i];
            // Notes and empty lines have no dash to align, so they are kept whole and compared
            // along with the keys, which fixes where they stand among the rows.
            if (line.empty() || HelpStartsWith(line, "***")) {
                content.push_back(line);
                continue;
            }
            const size_t column = HelpStartsWith(line, "Mouse") ? mouseColumns[b] : 21;
            // Ensures that some description follows the "- " and that the reads at the column
            // below stay inside the line.
            ASSERT_GT(line.size(), column + 2) << line;
            EXPECT_EQ(line.compare(column - 1, 2, "- "), 0) << line;
            std::string key = line.substr(0, column - 1);
            // Drops the padding: "2 [C]" is followed by 15 blanks up to column 21 and must come
            // back as the five characters in the expected list.
            key.erase(key.find_last_not_of(' ') + 1);
            content.push_back(key);
        }
        EXPECT_EQ(content, expected[b]) << titles[b];
    }

    for (const std::string quoted :
         {"2 [C]               - enters 'topdown cam' mode", "2 [C]               - enters 'standard/fly cam' mode",
          "Mouse scroll wheel X             - zooms in/out 3x faster",
          "Mouse scroll wheel X             - zooms in/out along the Y axis 3x faster",
          "Shift               - accelerate or 'run' key"}) {
        // Compares the full line, so the padding is pinned too: "Mouse scroll wheel X" and 13
        // blanks put the dash in column 34.
        EXPECT_NE(std::find(lines.begin(), lines.end(), quoted), lines.end()) << quoted;
    }
    // The key "2 [C]" is expected three times in the navigation block: exactly two of the rows
    // enter the top-down camera, and the line quoted above accounts for the other.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "2 [C]               - enters 'topdown cam' mode"), 2);
    // "Shift" is expected four times on the whole screen, three of them in the navigation block,
    // yet only three rows may have this description.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Shift               - accelerate or 'run' key"), 3);
}

}  // namespace
}  // namespace qv::test
