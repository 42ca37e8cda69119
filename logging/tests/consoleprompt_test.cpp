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

TEST(ConsolePrompt, RecordsStartBelowTheShownPromptWhichFollowsThem) {
    FILE* terminal = tmpfile();
    ASSERT_NE(terminal, nullptr);
    ConsolePrompt::WriteRecord(terminal, "I before\n");
    ConsolePrompt::Show(terminal, "Enter: ");
    ConsolePrompt::WriteRecord(terminal, "I one\n");
    ConsolePrompt::WriteRecord(terminal, "I two\n");
    ConsolePrompt::Hide();
    ConsolePrompt::WriteRecord(terminal, "I after\n");
    EXPECT_EQ(ReadAll(terminal), "I before\nEnter: \nI one\nEnter: \nI two\nEnter: I after\n");
    fclose(terminal);
}

}  // namespace
}  // namespace qv
