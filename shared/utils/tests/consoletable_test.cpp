// Tests of ConsoleTable column fitting and its printed lines.
#include <gtest/gtest.h>

#include <utils/consoletable.h>
#include <utils/stringutils.h>

namespace qv {
namespace {

// The lines printed on standard output by print.
template <typename Print>
std::vector<std::string> Printed(Print print) {
    // Output is captured from here until GetCapturedStdout ends the capture. Calls must not be
    // nested, as the framework allows one capture of standard output at a time.
    testing::internal::CaptureStdout();
    print();
    return SplitLines(testing::internal::GetCapturedStdout(), false);
}

TEST(ConsoleTable, ColumnFitting) {
    // The fitted widths are what GetColumnWidths returns afterwards. With 160, only the 60 is cut,
    // to 40, and the three columns of 40 are left alone.
    struct Case {
        int width;
        std::vector<int> columns;
        std::vector<int> fitted;
    } cases[] = {
        {20, {10, 10, 10}, {7, 7, 6}},
        {160, {40, 40, 40, 60}, {40, 40, 40, 40}},
        {160, {40, 40, 80}, {40, 40, 80}},    // the sum equals the width
        {20, {30}, {20}},
        {10, {6, 6, 6}, {4, 4, 4}},           // the even share may go below 5
        {6, {2, 2, 20}, {2, 2, 14}},          // cannot be fitted: stays wider
        {20, {}, {}},
    };
    for (const auto& c : cases) {
        ConsoleTable table(c.width);
        // True is returned even when the result stays wider than the table, as with 2 + 2 + 14 =
        // 18 in a width of 6.
        EXPECT_TRUE(table.SetColumnWidths(c.columns));
        EXPECT_EQ(table.GetColumnWidths(), c.fitted) << c.width;
    }
    ConsoleTable table(160);
    table.SetColumnWidths({10, 10, 10});
    // Narrowing the table fits the columns again: 10, 10, 10 had room in 160 but not in 20.
    EXPECT_TRUE(table.SetWidth(20));
    EXPECT_EQ(table.GetColumnWidths(), (std::vector<int>{7, 7, 6}));
}

TEST(ConsoleTable, FramedLines) {
    ConsoleTable table(20);
    table.SetColumnWidths({10, 10, 10});
    std::vector<std::string> lines = Printed([&] {
        table.PrintTopBorder();
        table.PrintLine("Media list of the room");
        table.PrintSeparator();
        EXPECT_TRUE(table.PrintRow({"abcdefghij", "x", "longlonglong"}));
        table.PrintBlankLine();
        table.PrintBottomBorder();
        table.PrintLine("");
    });
    // The frame stands outside the 20 characters, but the bars between cells count: 7 + 1 + 7 + 1
    // leaves 4 for the last cell, though its fitted width is 6. Text too long for a cell is cut,
    // while PrintLine wraps between words.
    std::vector<std::string> expected = {
        ".--------------------.",
        "|Media list of the   |",
        "|room                |",
        "+--------------------+",
        "|abcdefg|x      |long|",
        "|                    |",
        "`--------------------`",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ConsoleTable, WrongCellCountAndPlainOutput) {
    ConsoleTable table;
    table.SetColumnWidths({10, 10});
    // Three cells for two columns are refused with the same message whether the table is enabled
    // or not. The loop ends with it disabled, which the plain output below relies on.
    for (bool enabled : {true, false}) {
        table.SetEnabled(enabled);
        bool ok = true;
        std::vector<std::string> lines = Printed([&] { ok = table.PrintRow({"a", "b", "c"}); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(lines, std::vector<std::string>{"Formatting Error: wrong table row entry count"});
    }
    std::vector<std::string> lines = Printed([&] {
        table.PrintTopBorder();
        table.PrintBlankLine();
        EXPECT_TRUE(table.PrintRow({"a", "b"}));
        table.PrintLine("plain text");
        table.PrintBottomBorder();
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"a, b", "plain text"}));

    // A last column with no room left prints its whole cell.
    ConsoleTable narrow(4);
    // The first two cells and their bars take 2 + 1 + 2 + 1 = 6, already more than the width of 4.
    narrow.SetColumnWidths({2, 2, 2});
    lines = Printed([&] { narrow.PrintRow({"aa", "bb", "cc"}); });
    EXPECT_EQ(lines, (std::vector<std::string>{"|aa|bb|cc|"}));
}

}  // namespace
}  // namespace qv
