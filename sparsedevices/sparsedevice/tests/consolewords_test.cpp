// What the console says about a line no command takes: the word, shown
// safely, and the known word near it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consolewords.h"

namespace qv::sd {
namespace {

const std::vector<std::string> kWords = {"h", "help", "q", "quit", "scene-aabb", "switch-camera", "load-room"};
const std::string kHelp = "; type help for the list of commands";

TEST(ConsoleWords, AnUnknownWordIsNamedWithTheNearWordThereIs) {
    struct Case {
        std::string line;
        std::string said;  // before kHelp
    } cases[] = {
        {"nonsense-word", "Unknown command nonsense-word"},
        {"swich-camera", "Unknown command swich-camera (did you mean switch-camera?)"},
        {"SCENE-AABB", "Unknown command SCENE-AABB (did you mean scene-aabb?)"},
        {"  load-rooms x y", "Unknown command load-rooms (did you mean load-room?)"},
        {"Quit", "Unknown command Quit (did you mean quit?)"},
        // Too far from every word: one slip per three letters, at most three.
        {"hlp", "Unknown command hlp (did you mean help?)"},
        {"zz", "Unknown command zz"},
        {"scene-xxxxx", "Unknown command scene-xxxxx"},
        // A word of the shell with more on its line.
        {"help me", "help stands alone on its line"},
        {" quit", "quit stands alone on its line"},
        {"   \t ", "A line of blanks is no command"},
        // Control characters are not sent to the terminal; a long word is cut.
        {"\x1b[2Jx", "Unknown command ?[2Jx"},
        {std::string(100, 'w'), "Unknown command " + std::string(64, 'w') + "\u2026"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        EXPECT_EQ(DescribeInvalidConsoleLine(test.line, kWords, true), test.said + kHelp);
    }
    // Without the hint (a run of them, whose lines are held back).
    EXPECT_EQ(DescribeInvalidConsoleLine("swich-camera", kWords, false),
              "Unknown command swich-camera" + kHelp);
}

TEST(ConsoleWords, TheNearestWordIsTheFirstOfTheNearest) {
    EXPECT_EQ(NearestConsoleWord("quix", {"quit", "quiz"}), "quit");
    EXPECT_EQ(NearestConsoleWord("quix", {"quiet", "quiz"}), "quiz");
    EXPECT_EQ(NearestConsoleWord("hel", kWords), "help");
    EXPECT_EQ(NearestConsoleWord("", kWords), "");
    EXPECT_EQ(NearestConsoleWord(std::string(kMaxSuggestedWordBytes + 1, 'h'), {std::string(65, 'h')}), "");
}

}  // namespace
}  // namespace qv::sd
