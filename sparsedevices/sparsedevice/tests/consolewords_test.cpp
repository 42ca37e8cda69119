// What the console says about a line no command takes: the word, shown
// safely, and the known word near it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consolewords.h"

namespace qv::sd {
namespace {

const std::vector<std::string> kWords = {"h", "help", "q", "quit", "scene-aabb", "switch-camera", "load-room"};
const std::string kFailure = "Failed to process input thread, invalid sparse device input command: ";
const std::string kHelp = "; type help for the list of commands";

TEST(ConsoleWords, AnUnknownWordIsNamedWithTheNearWordThereIs) {
    struct Case {
        std::string line;
        std::string said;  // between kFailure and kHelp
    } cases[] = {
        {"nonsense-word", "nonsense-word is not a command"},
        {"swich-camera", "swich-camera is not a command (did you mean switch-camera?)"},
        {"SCENE-AABB", "SCENE-AABB is not a command (did you mean scene-aabb?)"},
        {"  load-rooms x y", "load-rooms is not a command (did you mean load-room?)"},
        {"Quit", "Quit is not a command (did you mean quit?)"},
        // Too far from every word: one slip per three letters, at most three.
        {"hlp", "hlp is not a command (did you mean help?)"},
        {"zz", "zz is not a command"},
        {"scene-xxxxx", "scene-xxxxx is not a command"},
        // A word of the shell with more on its line.
        {"help me", "help stands alone on its line"},
        {" quit", "quit stands alone on its line"},
        {"   \t ", "a line of blanks"},
        // Control characters are not sent to the terminal; a long word is cut.
        {"\x1b[2Jx", "?[2Jx is not a command"},
        {std::string(100, 'w'), std::string(64, 'w') + "\u2026 is not a command"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        EXPECT_EQ(DescribeInvalidConsoleLine(test.line, kWords, true), kFailure + test.said + kHelp);
    }
    // Without the hint (a run of them, whose lines are held back).
    EXPECT_EQ(DescribeInvalidConsoleLine("swich-camera", kWords, false),
              kFailure + "swich-camera is not a command" + kHelp);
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
