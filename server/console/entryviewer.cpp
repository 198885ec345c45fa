/*
 * Answers requests on one entry of a stored zip with a page of its lines, a search through them,
 * or the whole entry as a download. Except for downloads, handle first probes the entry's start
 * for binary content with one reader, then opens a second one for the real work. page and search
 * read through a LineSource that seekLine has placed at the start of the wanted line, and can
 * return a line number and offset from which a later request goes on. Helpers that return false
 * have filled a refusal, which goes back to the client unchanged.
 */
#include "console/entryviewer.h"

#include "base/textutil.h"
#include "console/zipentryreader.h"
#include "objects/objectstore.h"
#include "protocol/requestdata.h"
#include "state/db.h"

#include <string.h> // memmem

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

namespace zb {

namespace {

constexpr size_t kBlock = 64 * 1024;

// Guards g_limits, which all requests in the process share.
std::mutex g_limitsLock;
EntryViewer::Limits g_limits;

AdminAnswer json(int status, const Json& body)
{
    AdminAnswer a;
    a.status = status;
    a.body = jsonText(body) + "\n";
    return a;
}

AdminAnswer error(int status, const std::string& message)
{
    return json(status, Json{{"error", message}});
}

// Only the parameters a route knows; anything else is a mistake worth telling.
bool onlyKnown(const AdminRequest& request, const std::set<std::string>& known, AdminAnswer* refusal)
{
    for (const auto& p : request.query) {
        if (!known.count(p.first)) {
            *refusal = error(400, "unknown parameter: " + escapeForLog(p.first, 64));
            return false;
        }
    }
    return true;
}

// An absent parameter is no error: *out keeps the caller's default and the result is true. A
// refusal also leaves *out alone.
bool readNumber(const AdminRequest& request, const char* name, uint64_t min, uint64_t max, uint64_t* out,
                AdminAnswer* refusal)
{
    const auto it = request.query.find(name);
    if (it == request.query.end())
        return true;
    uint64_t value = 0;
    if (!parseUnsigned(it->second, max, &value) || value < min) {
        *refusal = error(400, std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
                                  std::to_string(max));
        return false;
    }
    *out = value;
    return true;
}

// The entry's bytes from a line's start on: what finding the line read
// past it first, then the reader's.
class LineSource {
public:
    explicit LineSource(ZipEntryReader& reader)
        : m_reader(reader)
    {
    }

    // Hands out the kept bytes before asking the reader for more. A call may return fewer bytes
    // than asked for, since kept and newly read bytes are never mixed in one call.
    ssize_t next(char* buffer, size_t length)
    {
        if (m_pending.empty())
            return m_reader.next(buffer, length);
        const size_t take = std::min(length, m_pending.size());
        std::memcpy(buffer, m_pending.data(), take);
        m_pending.erase(0, take);
        return static_cast<ssize_t>(take);
    }
    // Entry offset just past the bytes handed out.
    uint64_t position() const { return m_reader.position() - m_pending.size(); }
    // Replaces what was pending, so it is meant for the moment after seekLine has read directly
    // from the reader. position() then falls back by length bytes, to the line's start.
    void keep(const char* data, size_t length) { m_pending.assign(data, length); }
    ZipEntryReader& reader() { return m_reader; }

private:
    ZipEntryReader& m_reader;
    std::string m_pending;
};

// Where a page or a search starts: line N (1-based) found by counting from
// the entry's start, or the byte offset of that line's start as an earlier
// answer gave it (no counting, only inflating up to there). An offset that
// is not a line's start is refused, so numbering never drifts.
bool seekLine(const AdminRequest& request, LineSource& source, uint64_t* line, uint64_t* offset,
              AdminAnswer* refusal)
{
    ZipEntryReader& reader = source.reader();
    const uint64_t size = reader.entry().size;
    *line = 1;
    *offset = 0;
    // offset may equal size: after a final newline the next line starts right at the entry's end,
    // and a page from there is empty.
    if (!readNumber(request, "line", 1, UINT64_MAX / 2, line, refusal) ||
        !readNumber(request, "offset", 0, size, offset, refusal))
        return false;
    const auto broken = [&] {
        *refusal = error(422, reader.error());
        return false;
    };
    if (request.query.count("offset")) {
        if (!request.query.count("line")) {
            *refusal = error(400, "offset needs the line number it starts");
            return false;
        }
        // Offset 0 has no byte before it to check, so the line number is checked instead.
        if (*offset == 0) {
            if (*line != 1) {
                *refusal = error(400, "offset 0 is line 1");
                return false;
            }
            return true;
        }
        // Skips to the byte before the offset and reads it. This proves that a line starts here
        // and also leaves the reader exactly at the offset. With "ab\ncd", offset 3 passes because
        // byte 2 is the newline. The line number itself is taken from the request as given.
        char before = 0;
        if (!reader.skip(*offset - 1) || reader.next(&before, 1) != 1)
            return broken();
        if (before != '\n') {
            *refusal = error(400, "offset is not the start of a line");
            return false;
        }
        return true;
    }
    // Counting newlines: line N starts right after the (N-1)th one.
    uint64_t toSkip = *line - 1;
    char block[kBlock];
    while (toSkip > 0) {
        const ssize_t n = reader.next(block, sizeof block);
        if (n < 0)
            return broken();
        if (n == 0) {
            *refusal = error(404, "the entry has fewer lines");
            return false;
        }
        const char* p = block;
        const char* end = block + n;
        while (toSkip > 0) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl)
                break;
            p = nl + 1;
            --toSkip;
        }
        if (toSkip == 0) {
            source.keep(p, static_cast<size_t>(end - p));
            *offset = source.position();
        }
    }
    return true;
}

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters lie outside A to Z and stay
// as they are, and the length never changes, so offsets in folded text hold for the entry too.
void foldAscii(char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 'A' && p[i] <= 'Z')
            p[i] = static_cast<char>(p[i] - 'A' + 'a');
    }
}

} // namespace

// Returns a copy, so a caller that asks once works with one consistent set of bounds even if they
// are replaced meanwhile.
EntryViewer::Limits EntryViewer::limits()
{
    std::lock_guard<std::mutex> lock(g_limitsLock);
    return g_limits;
}

void EntryViewer::setLimitsForTests(const Limits& limits)
{
    std::lock_guard<std::mutex> lock(g_limitsLock);
    g_limits = limits;
}

EntryViewer::EntryViewer(BackendDb& db, ObjectStore& store)
    : m_db(db)
    , m_store(store)
{
}

// Walks the block one UTF-8 sequence at a time: the lead byte gives the number of continuation
// bytes and the smallest code point that needs this length. An empty block counts as text.
bool EntryViewer::looksLikeText(const char* data, size_t length, bool cut)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < length) {
        const unsigned char c = p[i];
        if (c == 0)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more = 0;
        uint32_t min = 0;
        if ((c & 0xe0) == 0xc0) {
            more = 1;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + more >= length) {
            // The sequence runs past the block: text only if the block was cut there.
            if (!cut)
                return false;
            // The bytes that are present must still be continuation bytes. For example, E2 82 at
            // the end of a cut block passes, while E2 41 does not.
            for (size_t k = i + 1; k < length; ++k) {
                if ((p[k] & 0xc0) != 0x80)
                    return false;
            }
            return true;
        }
        // The mask keeps the lead byte's payload bits: 5, 4 or 3 of them for 1, 2 or 3 following
        // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
        uint32_t code = c & (0x3f >> more);
        for (size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (p[i + k] & 0x3f);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode range,
        // and surrogates, which UTF-8 does not allow.
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += more + 1;
    }
    return true;
}

std::string EntryViewer::contentDisposition(const std::string& entryName)
{
    std::string base = entryName;
    // Trailing slashes go first, or a name such as "logs/" would leave nothing after the last
    // slash.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos)
        base = base.substr(slash + 1);
    std::string ascii;
    for (const char c : base) {
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        // Quotes, control characters and each byte of a non-ASCII character become an underscore,
        // so nothing in the name can end the quoted string or the header line. A two-byte letter
        // therefore gives two underscores.
        ascii += plain && static_cast<unsigned char>(c) < 0x80 ? c : '_';
        if (ascii.size() >= 120)
            break;
    }
    // No hidden or relative names for whoever saves it.
    while (!ascii.empty() && ascii.front() == '.')
        ascii.erase(0, 1);
    if (ascii.empty())
        ascii = "entry";
    std::string header = "attachment; filename=\"" + ascii + "\"";
    // A base name over 512 bytes gets the ASCII form alone, which keeps the header short.
    if (!base.empty() && base.size() <= 512)
        header += "; filename*=UTF-8''" + percentEncoded(base);
    return header;
}

// Looks up the object's record, finds the entry in the zip's directory, and opens a reader on its
// data. An unknown object or entry is a 404, an unreadable stored object a 500, and a zip or entry
// that cannot be handled a 422.
bool EntryViewer::openEntry(const std::string& object, const std::string& index,
                            std::unique_ptr<ZipEntryReader>* reader, AdminAnswer* refusal)
{
    ObjectRecord record;
    if (!isValidObjectName(object) || !m_db.findObject(object, &record)) {
        *refusal = error(404, "no such stored object");
        return false;
    }
    uint64_t number = 0;
    if (!parseUnsigned(index, UINT32_MAX, &number)) {
        *refusal = error(404, "no such entry");
        return false;
    }
    std::unique_ptr<ObjectReader> directory = m_store.openObject(record.fileName);
    if (!directory) {
        *refusal = error(500, "the stored object cannot be read");
        return false;
    }
    // Refers to the directory variable itself, so it must not be called after the move below hands
    // that reader to the ZipEntryReader.
    const ZipRead read = [&directory](uint64_t offset, char* buffer, size_t length) {
        return directory->read(static_cast<int64_t>(offset), buffer, length);
    };
    ZipEntry entry;
    std::string problem;
    // The status depends on the exact text findZipEntry reports; rewording that message would turn
    // this 404 into a 422.
    if (!findZipEntry(read, static_cast<uint64_t>(record.size), number, &entry, &problem)) {
        *refusal = error(problem == "no such entry" ? 404 : 422, problem);
        return false;
    }
    *reader = std::make_unique<ZipEntryReader>(std::move(directory), static_cast<uint64_t>(record.size),
                                               std::move(entry));
    if (!(*reader)->open(&problem)) {
        *refusal = error(422, problem);
        return false;
    }
    return true;
}

bool EntryViewer::isText(const std::string& object, const std::string& index, AdminAnswer* refusal)
{
    std::unique_ptr<ZipEntryReader> probe;
    if (!openEntry(object, index, &probe, refusal))
        return false;
    const size_t want = limits().textProbeBytes;
    std::string block(want, '\0');
    size_t have = 0;
    // next may return less than asked for, so the loop goes on until the probe is full or the
    // entry ends.
    while (have < want) {
        const ssize_t n = probe->next(&block[have], want - have);
        if (n < 0) {
            *refusal = error(422, probe->error());
            return false;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    // If the probe stopped short of the entry's size, a character split at its end is accepted.
    if (!looksLikeText(block.data(), have, have < probe->entry().size)) {
        *refusal = json(422, Json{{"error", "a binary entry: it can only be downloaded"}, {"binary", true}});
        return false;
    }
    return true;
}

AdminAnswer EntryViewer::handle(const AdminRequest& request, const std::vector<std::string>& parts)
{
    const std::string what = parts.size() > 5 ? parts[5] : std::string();
    if (parts.size() > 6 || (parts.size() == 6 && what != "search" && what != "download"))
        return error(404, "no such route: " + request.method + " " + escapeForLog(request.path, 200));
    AdminAnswer refusal;
    // The probe uses up the bytes it reads, which is why a fresh reader is opened below instead of
    // passing this one on.
    if (what != "download" && !isText(parts[2], parts[4], &refusal))
        return refusal;
    std::unique_ptr<ZipEntryReader> reader;
    if (!openEntry(parts[2], parts[4], &reader, &refusal))
        return refusal;
    if (what == "download") {
        if (!onlyKnown(request, {}, &refusal))
            return refusal;
        return download(std::move(reader));
    }
    uint64_t index = 0;
    // The result needs no check: openEntry has already parsed the same text with the same bound.
    parseUnsigned(parts[4], UINT32_MAX, &index);
    if (what == "search")
        return search(request, *reader);
    return page(request, parts[2], index, *reader);
}

AdminAnswer EntryViewer::page(const AdminRequest& request, const std::string& object, uint64_t index,
                              ZipEntryReader& reader)
{
    const Limits lim = limits();
    AdminAnswer refusal;
    LineSource source(reader);
    uint64_t want = lim.defaultLines;
    uint64_t line = 1;
    uint64_t offset = 0;
    // The checks stop at the first refusal. seekLine comes last because it may have to inflate
    // much of the entry, which a bad parameter should not cost.
    if (!onlyKnown(request, {"line", "offset", "lines"}, &refusal) ||
        !readNumber(request, "lines", 1, lim.maxLines, &want, &refusal) ||
        !seekLine(request, source, &line, &offset, &refusal))
        return refusal;
    const uint64_t size = reader.entry().size;
    Json lines = Json::array();
    size_t pageBytes = 0;
    std::string text;
    uint64_t length = 0;
    uint64_t lineStart = offset;
    uint64_t at = offset; // entry offset of block[0]
    // Closes the current line and readies the state for the next one. length counts the line's
    // full size while text stops at maxLineBytes, so a difference means that the line was cut.
    const auto keep = [&] {
        Json l{{"n", line}, {"offset", lineStart}, {"text", text}};
        if (length > text.size()) {
            l["cut"] = true;
            l["length"] = length;
        }
        lines.push_back(std::move(l));
        pageBytes += text.size() + 1; // with its newline
        ++line;
        text.clear();
        length = 0;
    };
    char block[kBlock];
    bool full = false;
    while (!full) {
        const ssize_t n = source.next(block, sizeof block);
        if (n < 0)
            return error(422, reader.error());
        if (n == 0) {
            // A last line without a newline is still a line. An entry that ends in a newline has
            // length 0 here and gets no extra empty line.
            if (length > 0)
                keep();
            lineStart = size;
            break;
        }
        size_t i = 0;
        while (i < static_cast<size_t>(n)) {
            const char* nl = static_cast<const char*>(std::memchr(block + i, '\n', static_cast<size_t>(n) - i));
            const size_t end = nl ? static_cast<size_t>(nl - block) : static_cast<size_t>(n);
            // The min keeps the subtraction from wrapping below zero. Once the room is used up the
            // line is still read to its newline, so that length and the next offset stay right.
            const size_t room = lim.maxLineBytes - std::min(lim.maxLineBytes, text.size());
            text.append(block + i, std::min(room, end - i));
            length += end - i;
            if (!nl) {
                i = end;
                break;
            }
            keep();
            i = end + 1;
            lineStart = at + i;
            // Checked after a line is added, so a page holds at least one line and always moves
            // forward, even if that line alone exceeds the byte bound. With "ab\n\ncd" and
            // lines=2, the page stops with nextLine 3 and nextOffset 4.
            if (lines.size() >= want || pageBytes >= lim.maxPageBytes) {
                full = true;
                break;
            }
        }
        at += static_cast<uint64_t>(n);
    }
    const bool end = lineStart >= size;
    // A braced list is evaluated left to right, so "line" reads lines[0] before lines is moved
    // into the answer further on.
    Json answer{{"object", object}, {"entry", index}, {"name", reader.entry().name}, {"size", size},
                {"line", lines.empty() ? line : lines[0]["n"].get<uint64_t>()}, {"offset", offset},
                {"lines", std::move(lines)}, {"end", end}};
    if (!end) {
        answer["nextLine"] = line;
        answer["nextOffset"] = lineStart;
    }
    return json(200, answer);
}

AdminAnswer EntryViewer::search(const AdminRequest& request, ZipEntryReader& reader)
{
    const Limits lim = limits();
    const auto started = std::chrono::steady_clock::now();
    AdminAnswer refusal;
    uint64_t maxMatches = lim.defaultMatches;
    if (!onlyKnown(request, {"q", "ignoreCase", "line", "offset", "limit"}, &refusal) ||
        !readNumber(request, "limit", 1, lim.maxMatches, &maxMatches, &refusal))
        return refusal;
    const auto q = request.query.find("q");
    if (q == request.query.end() || q->second.empty() || q->second.size() > lim.maxQueryBytes)
        return error(400, "q must be a text of 1 to " + std::to_string(lim.maxQueryBytes) + " bytes");
    // The line bookkeeping below relies on this: a match can never span a newline.
    if (q->second.find('\n') != std::string::npos)
        return error(400, "q cannot hold a line break: matches are within one line");
    const auto ic = request.query.find("ignoreCase");
    if (ic != request.query.end() && ic->second != "0" && ic->second != "1" && ic->second != "true" &&
        ic->second != "false")
        return error(400, "ignoreCase must be 1 or 0");
    const bool ignoreCase = ic != request.query.end() && (ic->second == "1" || ic->second == "true");
    uint64_t line = 1;
    uint64_t lineStart = 0;
    LineSource source(reader);
    if (!seekLine(request, source, &line, &lineStart, &refusal))
        return refusal;
    std::string needle = q->second;
    if (ignoreCase)
        foldAscii(&needle[0], needle.size());

    Json matches = Json::array();
    std::string reason;
    // The buffer holds the last (needle - 1) bytes of the block before (a
    // match may straddle two blocks) and then the block; newlines are
    // counted up to each match and then to the block's end.
    std::string buffer;
    // Both start at the line's offset, because seekLine has left the source there.
    uint64_t bufferAt = lineStart; // entry offset of buffer[0]
    uint64_t counted = lineStart;  // newlines counted up to here
    uint64_t lastLine = 0;
    bool finishLine = false; // enough matches: find where the line ends
    // Moves line and lineStart forward to the line that holds entry offset upTo. It does nothing
    // if counted is already there. With finishLine set it stops just past the first newline and
    // returns true, which leaves line and lineStart on the line after the last match.
    const auto countTo = [&](uint64_t upTo) -> bool {
        while (counted < upTo) {
            const char* from = buffer.data() + (counted - bufferAt);
            const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(upTo - counted)));
            if (!nl) {
                counted = upTo;
                break;
            }
            counted = bufferAt + static_cast<uint64_t>(nl - buffer.data()) + 1;
            ++line;
            lineStart = counted;
            if (finishLine)
                return true;
        }
        return false;
    };
    char block[kBlock];
    bool stopped = false;
    bool ended = false;
    while (!stopped) {
        if (source.position() >= lim.maxSearchBytes) {
            reason = "size";
            break;
        }
        // Asks for no more than what is left below the bound, so the search never reads past
        // maxSearchBytes.
        const size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof block, lim.maxSearchBytes - source.position()));
        const ssize_t n = source.next(block, ask);
        if (n < 0)
            return error(422, reader.error());
        if (n == 0) {
            ended = true;
            break;
        }
        // The carry is one byte shorter than the needle, so it cannot hold a whole match and none
        // is found twice. For "abc" two bytes stay: if one block ends in "ab" and the next begins
        // with "c", the match is found at buffer index 0.
        const size_t carry = std::min(buffer.size(), needle.size() - 1);
        buffer.erase(0, buffer.size() - carry);
        // The source now stands at the end of the new block, so going back by the block and the
        // carry gives the offset of buffer[0]. At position 131072 with a full 65536-byte block and
        // a carry of 2 this is 65534.
        bufferAt = source.position() - static_cast<uint64_t>(n) - carry;
        const size_t fresh = buffer.size();
        buffer.append(block, static_cast<size_t>(n));
        // Folds the new bytes alone; the carried ones were folded with their own block.
        if (ignoreCase)
            foldAscii(&buffer[fresh], static_cast<size_t>(n));
        if (!finishLine) {
            size_t from = 0;
            while (from + needle.size() <= buffer.size()) {
                const void* hit = memmem(buffer.data() + from, buffer.size() - from, needle.data(), needle.size());
                if (!hit)
                    break;
                const size_t i = static_cast<size_t>(static_cast<const char*>(hit) - buffer.data());
                // A match that starts in the carry lies before counted, and the call then changes
                // nothing. line is still right, since the carried part of the match holds no
                // newline.
                countTo(bufferAt + i);
                // Reports a line once, with its first match; column is the byte distance from the
                // line's start, counted from 0.
                if (line != lastLine) {
                    matches.push_back(Json{{"line", line}, {"offset", lineStart}, {"column", bufferAt + i - lineStart}});
                    lastLine = line;
                    if (matches.size() >= maxMatches) {
                        reason = "matches";
                        finishLine = true;
                        break;
                    }
                }
                from = i + 1;
            }
        }
        // Counts the rest of the block before the next round drops it from the buffer. True means
        // that the limit was reached and the line's end has been found.
        if (countTo(bufferAt + buffer.size()))
            break;
        // Checked after the block has been searched, so even a tiny time limit gets one block
        // done.
        if (!finishLine && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(lim.searchMillis)) {
            reason = "time";
            stopped = true;
        }
    }
    // If the entry ends while the last match's line is being finished, no line follows it and the
    // result is complete.
    const bool truncated = !reason.empty() && !(finishLine && ended);
    Json answer{{"query", q->second}, {"ignoreCase", ignoreCase}, {"matches", std::move(matches)},
                {"searchedBytes", source.position()}, {"truncated", truncated}};
    if (truncated) {
        answer["reason"] = reason;
        // No next for "size": the bound is an offset in the entry, so a search that went on from
        // here would meet the same bound. After "time", next is the start of the line reached, so
        // a match cut by the stop is not missed.
        if (reason != "size")
            answer["next"] = Json{{"line", line}, {"offset", lineStart}};
    }
    return json(200, answer);
}

AdminAnswer EntryViewer::download(std::unique_ptr<ZipEntryReader> reader)
{
    AdminAnswer a;
    a.contentType = "application/octet-stream";
    a.objectSize = static_cast<int64_t>(reader->entry().size);
    a.headers.emplace_back("Content-Disposition", contentDisposition(reader->entry().name));
    // Ownership moves into the answer, so the size and name have to be read from the reader before
    // this line. The bytes are inflated later, as the answer is streamed.
    a.object = std::shared_ptr<ObjectReader>(std::move(reader));
    return a;
}

} // namespace zb
