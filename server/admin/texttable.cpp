/*
 * Lays out rows of text in columns for a terminal. tableCell() walks a text one UTF-8 sequence at
 * a time, escapes what a terminal would act on and counts the columns of what it appends.
 * TextTable runs headers and cells through it as they come in, so print() only compares the stored
 * counts and pads with spaces. The headers are given first, in the constructor, and fix the number
 * of columns.
 */
#include "admin/texttable.h"

#include "base/textutil.h"
#include "base/timetext.h"

#include <algorithm>
#include <ctime>

namespace zb {

namespace {

// Decodes one UTF-8 sequence at `at`; 0 when the bytes there are not one.
size_t decodeUtf8(const std::string& text, size_t at, uint32_t* cp)
{
    const std::string one = text.substr(at, 4);
    // Tries prefixes of one to four bytes. A sequence cut short is not valid UTF-8, so the first
    // prefix accepted is the whole character: for C3 A9 one byte fails, two pass and give (0x03 <<
    // 6) | 0x29 = 0xE9.
    for (size_t length = 1; length <= one.size(); ++length) {
        const std::string part = one.substr(0, length);
        if (isValidUtf8(part)) {
            const auto* p = reinterpret_cast<const unsigned char*>(part.data());
            if (length == 1)
                *cp = p[0];
            else if (length == 2)
                *cp = ((p[0] & 0x1fu) << 6) | (p[1] & 0x3fu);
            else if (length == 3)
                *cp = ((p[0] & 0x0fu) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu);
            else
                *cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3fu) << 12) | ((p[2] & 0x3fu) << 6) | (p[3] & 0x3fu);
            return length;
        }
    }
    return 0;
}

// Characters a terminal would act on rather than show: C0 and C1 controls,
// DEL, and the bidirectional overrides that reorder what follows.
bool isUnsafeForTerminal(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f;
}

// Terminal columns of a character: 2 for East Asian wide and full-width
// forms, 0 for combining marks, 1 otherwise.
size_t columnsOf(uint32_t cp)
{
    if ((cp >= 0x0300 && cp <= 0x036f) || (cp >= 0x200b && cp <= 0x200d) || (cp >= 0xfe00 && cp <= 0xfe0f))
        return 0;
    const bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0x303e) ||
                      (cp >= 0x3041 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xd7a3) ||
                      (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) ||
                      (cp >= 0xff00 && cp <= 0xff60) || (cp >= 0xffe0 && cp <= 0xffe6) ||
                      (cp >= 0x1f300 && cp <= 0x1f64f) || (cp >= 0x1f900 && cp <= 0x1f9ff) ||
                      (cp >= 0x20000 && cp <= 0x3fffd);
    return wide ? 2 : 1;
}

void appendEscaped(unsigned char byte, std::string* out)
{
    static const char digits[] = "0123456789abcdef";
    *out += "\\x";
    out->push_back(digits[byte >> 4]);
    out->push_back(digits[byte & 0x0f]);
}

} // namespace

TableCell tableCell(const std::string& text, size_t maxColumns)
{
    TableCell cell;
    size_t at = 0;
    while (at < text.size()) {
        uint32_t cp = 0;
        const size_t length = decodeUtf8(text, at, &cp);
        std::string piece;
        size_t columns = 0;
        if (length == 0 || isUnsafeForTerminal(cp)) {
            // Spelled byte by byte, four columns each: U+0085 is C2 85 and takes eight. With
            // length 0 just the one bad byte is escaped, and decoding tries again at the next.
            for (size_t k = 0; k < std::max<size_t>(length, 1); ++k)
                appendEscaped(static_cast<unsigned char>(text[at + k]), &piece);
            columns = piece.size();
        } else if (cp == '\\') {
            piece = "\\\\";
            columns = 2;
        } else {
            piece = text.substr(at, length);
            columns = columnsOf(cp);
        }
        // A piece goes in whole or not at all, so an escape is never split. The dots come on top
        // of the limit: a cut cell can take up to maxColumns + 3 columns.
        if (cell.columns + columns > maxColumns) {
            cell.text += "...";
            cell.columns += 3;
            break;
        }
        cell.text += piece;
        cell.columns += columns;
        at += std::max<size_t>(length, 1);
    }
    return cell;
}

TextTable::TextTable(std::vector<std::string> headers, size_t maxCellWidth)
    : m_maxCellWidth(maxCellWidth)
{
    for (const auto& h : headers)
        m_headers.push_back(tableCell(h, maxCellWidth));
}

void TextTable::addRow(std::vector<std::string> cells)
{
    // Short rows get empty cells and surplus cells are dropped. print() relies on this when it
    // indexes the widths, which it sizes by the headers.
    cells.resize(m_headers.size());
    std::vector<TableCell> row;
    for (const auto& cell : cells)
        row.push_back(tableCell(cell, m_maxCellWidth));
    m_rows.push_back(std::move(row));
}

void TextTable::print(std::ostream& out) const
{
    std::vector<size_t> widths;
    for (const auto& h : m_headers)
        widths.push_back(h.columns);
    for (const auto& row : m_rows) {
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].columns);
    }
    const auto printRow = [&](const std::vector<TableCell>& row) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i].text;
            // The width is the largest count in its column, so the subtraction below cannot wrap.
            // In a column of width 6, a cell of 4 gets 4 spaces. The last column is not padded.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].columns + 2, ' ');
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
