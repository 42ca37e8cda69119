// The console prompt and the log records written while it is shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <logging/consoleprompt.h>

namespace qv {
namespace {

std::string ReadAll(FILE* file) {
    fflush(file);
    rewind(file);
    std::string text;
    char buffer[256];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, count);
    }
    return text;
}

TEST(ConsolePrompt, RecordsStartBelowTheShownPromptWhichComesBackOnceAfterThem) {
    FILE* terminal = tmpfile();
    ASSERT_NE(terminal, nullptr);
    ConsolePrompt::WriteRecord(terminal, "I before\n");
    EXPECT_FALSE(ConsolePrompt::Restore());  // nothing shown
    ConsolePrompt::Show(terminal, "Enter: ");
    EXPECT_FALSE(ConsolePrompt::Restore());  // nothing written below it
    ConsolePrompt::WriteRecord(terminal, "I one\n");
    ConsolePrompt::WriteRecord(terminal, "I two\n");
    ConsolePrompt::WriteRecord(terminal, "I three\n");
    EXPECT_TRUE(ConsolePrompt::Restore());
    EXPECT_FALSE(ConsolePrompt::Restore());  // once per burst of records
    ConsolePrompt::WriteRecord(terminal, "I four\n");
    EXPECT_TRUE(ConsolePrompt::Restore());
    ConsolePrompt::Hide();
    ConsolePrompt::WriteRecord(terminal, "I after\n");
    EXPECT_FALSE(ConsolePrompt::Restore());
    EXPECT_EQ(ReadAll(terminal), "I before\nEnter: \nI one\nI two\nI three\nEnter: \nI four\nEnter: I after\n");
    fclose(terminal);
}

// Once the application stops, its last records end the output: the prompt
// shown before them still gets its line end, but is neither restored nor
// shown again until the console opens anew.
TEST(ConsolePrompt, AClosedConsoleShowsNoPromptAfterItsLastRecords) {
    FILE* terminal = tmpfile();
    ASSERT_NE(terminal, nullptr);
    ConsolePrompt::Open();
    ConsolePrompt::Show(terminal, "Enter: ");
    ConsolePrompt::Close();
    ConsolePrompt::WriteRecord(terminal, "I exiting\n");
    EXPECT_FALSE(ConsolePrompt::Restore());
    ConsolePrompt::Show(terminal, "Enter: ");
    ConsolePrompt::WriteRecord(terminal, "I stopped\n");
    EXPECT_FALSE(ConsolePrompt::Restore());
    ConsolePrompt::Hide();
    EXPECT_EQ(ReadAll(terminal), "Enter: \nI exiting\nI stopped\n");

    ConsolePrompt::Open();
    ConsolePrompt::Show(terminal, "Again: ");
    ConsolePrompt::WriteRecord(terminal, "I later\n");
    EXPECT_TRUE(ConsolePrompt::Restore());
    ConsolePrompt::Hide();
    EXPECT_EQ(ReadAll(terminal), "Enter: \nI exiting\nI stopped\nAgain: \nI later\nAgain: ");
    fclose(terminal);
}

}  // namespace
}  // namespace qv
