/*
 * Turns a Range header and a file size into the span of bytes to send. pickByteRange() knows the
 * forms first-last, first- and -N; text that does not parse gives the whole file, while a valid
 * range with nothing to send is marked unsatisfiable.
 */
#include "http/byterange.h"

#include <cctype>

namespace zb::http {

namespace {

// Digits only, no sign, no overflow; -1 when empty or not a number.
int64_t readNumber(const std::string& text)
{
    // Eighteen digits always fit in an int64_t, so the loop needs no overflow check.
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && text[begin] == ' ')
        ++begin;
    while (end > begin && text[end - 1] == ' ')
        --end;
    return text.substr(begin, end - begin);
}

} // namespace

ByteRange pickByteRange(const std::string& header, int64_t size)
{
    ByteRange whole;
    whole.length = size;
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0 || header.find(',') != std::string::npos)
        return whole;
    const std::string rangeText = trimmed(header.substr(prefix.size()));
    const auto dash = rangeText.find('-');
    if (dash == std::string::npos)
        return whole;
    const std::string from = trimmed(rangeText.substr(0, dash));
    const std::string to = trimmed(rangeText.substr(dash + 1));
    ByteRange range;
    range.partial = true;
    if (from.empty()) { // the last N bytes
        const int64_t suffix = readNumber(to);
        if (suffix < 0)
            return whole;
        if (suffix == 0 || size == 0) {
            range.unsatisfiable = true;
            return range;
        }
        // Of 1000 bytes, "-200" gives 200 from 800, and "-5000" gives all 1000, still as a partial
        // answer.
        range.length = suffix < size ? suffix : size;
        range.first = size - range.length;
        return range;
    }
    const int64_t first = readNumber(from);
    // An open end borrows first, so that the order check below passes for it.
    const int64_t last = to.empty() ? first : readNumber(to);
    if (first < 0 || last < 0 || last < first)
        return whole;
    if (first >= size) {
        range.unsatisfiable = true;
        return range;
    }
    if (to.empty()) {
        range.first = first;
        range.length = size - first;
        return range;
    }
    range.first = first;
    // last is inclusive: of 1000 bytes, "900-1999" is cut to 999 and gives 999 - 900 + 1 = 100.
    range.length = (last < size ? last : size - 1) - first + 1;
    return range;
}

} // namespace zb::http
