// ConsoleTable: framed text tables on standard output for console listings.
#pragma once

#include <string>
#include <vector>

namespace qv {

// Every framed line is width + 2 characters; the last column takes whatever
// the other columns and their separators leave of width. Each line goes to
// standard output and is flushed, without a lock. Not synchronised.
class ConsoleTable {
public:
    ConsoleTable() = default;
    explicit ConsoleTable(int width) : m_width(width) {}

    // Disabled: borders and blank lines print nothing, rows print their cells
    // joined by ", ".
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    // Fits the current column widths again; always true.
    bool SetWidth(int width);
    // Stores the widths and shrinks them to fit the table width where that is
    // possible (columns are not narrowed below 5 by the even share); always true.
    bool SetColumnWidths(const std::vector<int>& widths);

    bool IsEnabled() const { return m_enabled; }
    int GetWidth() const { return m_width; }
    const std::vector<int>& GetColumnWidths() const { return m_columnWidths; }

    void PrintTopBorder() const;
    void PrintSeparator() const;
    void PrintBottomBorder() const;
    void PrintBlankLine() const;
    // False, after the line "Formatting Error: wrong table row entry count",
    // when the number of cells differs from the number of columns.
    bool PrintRow(const std::vector<std::string>& cells) const;
    // Word-wrapped over as many lines as it needs; an empty text prints nothing.
    void PrintLine(const std::string& text) const;

private:
    void PrintFrame(char edge, char fill) const;

    bool m_enabled = true;
    int m_width = 75;
    std::vector<int> m_columnWidths;
};

}  // namespace qv
