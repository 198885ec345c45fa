#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zb {

// A cell's text as a terminal shows it, and how many columns that takes.
struct TableCell {
    std::string text;
    size_t columns = 0;
};

// Valid UTF-8 stays as it is (a reason in Chinese reads as Chinese);
// control characters, bidirectional overrides and bytes that are not UTF-8
// become \xNN, a backslash "\\", so a cell can neither move the cursor nor
// forge a line. Cut at `maxColumns` with "...".
TableCell tableCell(const std::string& text, size_t maxColumns);

// A plain text table for people: a header row and columns aligned by the
// terminal columns each cell takes (wide East Asian characters count two).
class TextTable {
public:
    explicit TextTable(std::vector<std::string> headers, size_t maxCellWidth = 60);
    void addRow(std::vector<std::string> cells);
    void print(std::ostream& out) const;
    bool empty() const { return m_rows.empty(); }

private:
    std::vector<TableCell> m_headers;
    std::vector<std::vector<TableCell>> m_rows;
    size_t m_maxCellWidth;
};

// Unix seconds as ISO 8601 local time with the offset, "2024-05-01T14:00:00+02:00".
std::string formatTime(long long unixSeconds);

} // namespace zb
