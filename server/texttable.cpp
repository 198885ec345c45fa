/*
 * Collects rows of escaped, shortened cells and prints them in aligned columns. Widths are worked
 * out at print time, from the headers and the rows held by then.
 */
#include "texttable.h"

#include "textutil.h"
#include "timetext.h"

#include <algorithm>
#include <ctime>

namespace zb {

TextTable::TextTable(std::vector<std::string> headers, size_t maxCellWidth)
    : m_headers(std::move(headers))
    , m_maxCellWidth(maxCellWidth)
{
}

void TextTable::addRow(std::vector<std::string> cells)
{
    // Short rows gain empty cells and long ones lose their extra cells, which keeps widths[i] in
    // range in print().
    cells.resize(m_headers.size());
    for (auto& cell : cells)
        cell = escapeForLog(cell, m_maxCellWidth);
    m_rows.push_back(std::move(cells));
}

void TextTable::print(std::ostream& out) const
{
    std::vector<size_t> widths;
    for (const auto& h : m_headers)
        widths.push_back(h.size());
    for (const auto& row : m_rows) {
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    const auto printRow = [&](const std::vector<std::string>& row) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last column gets no padding. Elsewhere a 3-byte cell in a column of width 5 gets
            // 4 spaces.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out << line << "\n";
    };
    printRow(m_headers);
    for (const auto& row : m_rows)
        printRow(row);
}

std::string formatTime(long long unixSeconds)
{
    return isoLocalTime(unixSeconds * 1000, false);
}

} // namespace zb
