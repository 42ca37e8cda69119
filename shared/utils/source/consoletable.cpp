// Column fitting and line output of ConsoleTable.
#include <utils/consoletable.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include <utils/stringutils.h>

namespace qv {

namespace {

// Fits table columns into an inner width and writes frames, rows and wrapped text to stdout.
// SetWidth and SetColumnWidths both run the same fit and store the shrunk widths, which PrintRow
// then reads. While m_enabled is false, frames and blank lines are dropped, rows become
// comma-separated text and wrapped lines lose their bars.
constexpr int kMinimumColumnWidth = 5;

void WriteLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Padded(const std::string& text, int width) {
    std::string cell = text;
    if (static_cast<int>(cell.size()) < width) {
        cell.append(static_cast<size_t>(width) - cell.size(), ' ');
    }
    return cell;
}

}  // namespace

// Refits the widths as already shrunk, so a wider table does not give back what an earlier fit
// took.
bool ConsoleTable::SetWidth(int width) {
    m_width = width;
    std::vector<int> widths = m_columnWidths;
    return SetColumnWidths(widths);
}

bool ConsoleTable::SetColumnWidths(const std::vector<int>& widths) {
    m_columnWidths = widths;
    if (m_columnWidths.empty()) {
        return true;
    }
    int sum = std::accumulate(m_columnWidths.begin(), m_columnWidths.end(), 0);
    if (sum <= m_width) {
        return true;
    }
    int excess = sum - m_width;
    int& last = m_columnWidths.back();
    // The last column alone gives way if it stays above the minimum: 10 and 20 in a width of 25
    // become 10 and 15.
    if (last - kMinimumColumnWidth > excess) {
        last -= excess;
        return true;
    }
    // Otherwise the columns share the loss: 10, 10, 10 in 23 has an excess of 7 and a share of 2,
    // so each becomes 8, and the 1 lost to the division comes off the last below.
    int share = excess / static_cast<int>(m_columnWidths.size());
    for (int& column : m_columnWidths) {
        if (column > share) {
            column -= share;
            excess -= share;
        } else if (column > kMinimumColumnWidth) {
            excess -= column - kMinimumColumnWidth;
            column = kMinimumColumnWidth;
        }
    }
    if (excess > 0 && last - kMinimumColumnWidth > excess) {
        last -= excess;
    }
    return true;
}

void ConsoleTable::PrintFrame(char edge, char fill) const {
    if (!m_enabled) {
        return;
    }
    std::string line(1, edge);
    // A negative width would turn into a huge size_t, hence the floor of 0.
    line.append(static_cast<size_t>(std::max(m_width, 0)), fill);
    line += edge;
    WriteLine(line);
}

void ConsoleTable::PrintTopBorder() const { PrintFrame('.', '-'); }

void ConsoleTable::PrintSeparator() const { PrintFrame('+', '-'); }

void ConsoleTable::PrintBottomBorder() const { PrintFrame('`', '-'); }

void ConsoleTable::PrintBlankLine() const {
    if (!m_enabled) {
        return;
    }
    WriteLine("|" + std::string(static_cast<size_t>(std::max(m_width, 0)), ' ') + "|");
}

bool ConsoleTable::PrintRow(const std::vector<std::string>& cells) const {
    if (cells.size() != m_columnWidths.size()) {
        WriteLine("Formatting Error: wrong table row entry count");
        return false;
    }
    std::string line;
    if (!m_enabled) {
        for (size_t i = 0; i < cells.size(); ++i) {
            line += i == 0 ? cells[i] : ", " + cells[i];
        }
        WriteLine(line);
        return true;
    }
    line = "|";
    int used = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        bool isLast = i + 1 == cells.size();
        // The last cell takes what is left, so the row ends at the frame: columns 5 and 10 in 20
        // give it 20 - 6 = 14.
        int width = isLast ? m_width - used : m_columnWidths[i];
        if (width <= 0) {
            line += cells[i];
        } else {
            line += Padded(cells[i].substr(0, static_cast<size_t>(width)), width);
        }
        line += '|';
        used += m_columnWidths[i] + 1;
    }
    WriteLine(line);
    return true;
}

void ConsoleTable::PrintLine(const std::string& text) const {
    for (const auto& line : WrapText(text, m_width)) {
        WriteLine(m_enabled ? "|" + Padded(line, m_width) + "|" : line);
    }
}

}  // namespace qv
