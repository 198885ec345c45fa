#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zb {

// A plain text table for people: a header row and aligned columns. Cells
// are made terminal-safe (control characters escaped) and cut when long.
class TextTable {
public:
    explicit TextTable(std::vector<std::string> headers, size_t maxCellWidth = 60);
    void addRow(std::vector<std::string> cells);
    void print(std::ostream& out) const;
    bool empty() const { return m_rows.empty(); }

private:
    std::vector<std::string> m_headers;
    std::vector<std::vector<std::string>> m_rows;
    size_t m_maxCellWidth;
};

// "2024-05-01 12:00:00" (UTC) of Unix seconds.
std::string formatTime(long long unixSeconds);

} // namespace zb
