/*
 * Reads one entry of a zip archive through ranged reads, checking the result against the size and
 * CRC-32 the entry was listed with. open() has to succeed first: it finds where the data starts
 * and calls reset(). From then on next(), skip() and read() draw on pull(), which copies stored
 * data or inflates deflated data fed by refill(), and finish() makes the closing checks. They
 * share one position, one running CRC and one error text, and while that text is set pull()
 * returns -1.
 */
#include "console/zipentryreader.h"

#include <algorithm>
#include <cstring>

namespace zb {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kLocalSize = 30;
// Compressed bytes asked of the store at once: large enough that an S3
// engine makes few requests, small enough to cost nothing per reader.
constexpr size_t kInputBlock = 256 * 1024;

// Reads exactly `length` bytes at `offset`, or fails.
bool readWhole(ObjectReader& reader, uint64_t offset, char* buffer, size_t length)
{
    // A read may return fewer bytes than asked, so the loop continues where it stopped. Callers
    // ask only for ranges already checked against the archive's size, so running dry early counts
    // as a failure.
    size_t done = 0;
    while (done < length) {
        const ssize_t n = reader.read(static_cast<int64_t>(offset + done), buffer + done, length - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

ZipEntryReader::ZipEntryReader(std::unique_ptr<ObjectReader> archive, uint64_t archiveSize, ZipEntry entry)
    : m_archive(std::move(archive))
    , m_archiveSize(archiveSize)
    , m_entry(std::move(entry))
{
}

ZipEntryReader::~ZipEntryReader()
{
    if (m_zsReady)
        inflateEnd(&m_zs);
}

bool ZipEntryReader::open(std::string* error)
{
    // Keeps the reason for error() as well as for the caller. m_opened is still false at these
    // exits, so pull() refuses too.
    const auto refuse = [&](const std::string& why) {
        m_error = why;
        *error = why;
        return false;
    };
    if (!m_archive)
        return refuse("the stored object cannot be read");
    if (m_entry.isFolder)
        return refuse("a folder has no content");
    if (m_entry.flags & 0x1)
        return refuse("an encrypted entry cannot be read");
    if (m_entry.method != 0 && m_entry.method != 8)
        return refuse("entries of compression method " + std::to_string(m_entry.method) + " cannot be read");
    unsigned char local[kLocalSize];
    // The offset is compared before the subtraction, which would otherwise wrap around. With a
    // 100-byte archive and an offset of 80 only 20 bytes remain, so the header is refused without
    // a read.
    if (m_entry.localHeaderOffset > m_archiveSize || m_archiveSize - m_entry.localHeaderOffset < kLocalSize ||
        !readWhole(*m_archive, m_entry.localHeaderOffset, reinterpret_cast<char*>(local), kLocalSize) ||
        le32(local) != kLocalSignature)
        return refuse("damaged zip archive (no local header for the entry)");
    // The entry's name and extra field follow the fixed header, their lengths at 26 and 28. A
    // header at 1000 with a 9-byte name and 20 extra bytes puts the data at 1000 + 30 + 9 + 20 =
    // 1059.
    m_dataStart = m_entry.localHeaderOffset + kLocalSize + le16(local + 26) + le16(local + 28);
    if (m_dataStart > m_archiveSize || m_entry.compressedSize > m_archiveSize - m_dataStart)
        return refuse("damaged zip archive (the entry's data runs past the file)");
    // pull() reads a stored entry by its size, while the bounds check above used compressedSize;
    // only when they are equal does that check cover those reads.
    if (m_entry.method == 0 && m_entry.compressedSize != m_entry.size)
        return refuse("damaged zip archive (a stored entry whose sizes differ)");
    m_opened = true;
    reset();
    if (!m_error.empty()) {
        *error = m_error;
        return false;
    }
    return true;
}

void ZipEntryReader::reset()
{
    m_position = 0;
    m_inRead = 0;
    m_ended = false;
    m_crc = crc32(0L, Z_NULL, 0);
    if (m_entry.method != 8)
        return;
    // inflateInit2 allocates new state, so the old state has to be released first or each restart
    // would leak it.
    if (m_zsReady) {
        inflateEnd(&m_zs);
        m_zsReady = false;
    }
    // Zeroing picks zlib's default allocators and leaves avail_in at 0, which makes the next
    // pull() call refill() before inflating.
    m_zs = z_stream {};
    // Raw deflate: zip entries carry no zlib header.
    if (inflateInit2(&m_zs, -MAX_WBITS) != Z_OK) {
        m_error = "cannot start inflating";
        return;
    }
    m_zsReady = true;
    m_error.clear();
}

std::string ZipEntryReader::readFailure() const
{
    const std::string why = m_archive->error();
    return why.empty() ? "the stored object cannot be read" : "the stored object cannot be read: " + why;
}

ssize_t ZipEntryReader::fail(const std::string& why)
{
    m_error = why;
    return -1;
}

ssize_t ZipEntryReader::finish()
{
    // Catches a deflate stream that ends cleanly but too soon. Once both checks pass, m_ended lets
    // later calls return 0 without repeating them.
    if (m_position != m_entry.size)
        return fail("damaged zip archive (the entry holds " + std::to_string(m_position) + " bytes, not " +
                    std::to_string(m_entry.size) + ")");
    if (m_crc != m_entry.crc32)
        return fail("damaged zip archive (the entry's CRC-32 differs from the directory)");
    m_ended = true;
    return 0;
}

bool ZipEntryReader::refill()
{
    // False has two meanings that pull() tells apart by m_error: empty when the compressed data is
    // used up, set when the archive read failed.
    const uint64_t left = m_entry.compressedSize - m_inRead;
    if (left == 0)
        return false;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, kInputBlock));
    // zlib keeps a pointer into m_in, so the buffer may change only when avail_in is 0, the one
    // case in which pull() calls here.
    m_in.resize(take);
    if (!readWhole(*m_archive, m_dataStart + m_inRead, &m_in[0], take)) {
        m_error = readFailure();
        return false;
    }
    m_inRead += take;
    m_zs.next_in = reinterpret_cast<Bytef*>(&m_in[0]);
    m_zs.avail_in = static_cast<uInt>(take);
    return true;
}

ssize_t ZipEntryReader::next(char* buffer, size_t length)
{
    const ssize_t n = pull(buffer, length);
    if (n > 0 && m_position == m_entry.size) {
        // The last bytes go out only once the end is checked (the stream
        // ends there, the CRC-32 agrees): a download of a damaged entry
        // fails before its last byte instead of looking whole.
        char spare = 0;
        if (pull(&spare, 1) != 0)
            return -1;
    }
    return n;
}

ssize_t ZipEntryReader::pull(char* buffer, size_t length)
{
    if (!m_opened || !m_error.empty())
        return -1;
    if (m_ended)
        return 0;
    const uint64_t left = m_entry.size - m_position;
    if (m_entry.method == 0) {
        if (left == 0)
            return finish();
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, std::min<size_t>(length, kInputBlock)));
        if (!readWhole(*m_archive, m_dataStart + m_position, buffer, take))
            return fail(readFailure());
        m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(take));
        m_position += take;
        return static_cast<ssize_t>(take);
    }
    // Never more out than the directory promises: one byte of room past
    // the end tells a stream that would go on from one that ends there.
    char spare = 0;
    const bool atEnd = left == 0;
    m_zs.next_out = reinterpret_cast<Bytef*>(atEnd ? &spare : buffer);
    // Room is capped by what the directory still promises: with 10 bytes left and a 4096-byte
    // buffer, inflate() gets room for 10.
    m_zs.avail_out = atEnd ? 1u : static_cast<uInt>(std::min<uint64_t>(left, std::min<size_t>(length, 1u << 30)));
    const uInt room = m_zs.avail_out;
    for (;;) {
        // Running out of input is no error yet: inflate() may still hold output, so it is called
        // once more.
        if (m_zs.avail_in == 0 && !refill() && !m_error.empty())
            return -1;
        const bool noInput = m_zs.avail_in == 0;
        const int rc = inflate(&m_zs, Z_NO_FLUSH);
        const size_t produced = room - m_zs.avail_out;
        // The end can arrive together with the last bytes. Those are returned first; inflate()
        // reports the end again on the next call, which then reaches finish().
        if (rc == Z_STREAM_END) {
            if (atEnd && produced > 0)
                return fail("damaged zip archive (the entry holds more bytes than the directory says)");
            m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(produced));
            m_position += produced;
            if (produced > 0)
                return static_cast<ssize_t>(produced);
            return finish();
        }
        // Z_BUF_ERROR only says that no progress was possible this time; the test at the foot of
        // the loop decides whether more input can help.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return fail("damaged zip archive (the entry does not inflate)");
        if (produced > 0) {
            if (atEnd)
                return fail("damaged zip archive (the entry holds more bytes than the directory says)");
            m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(produced));
            m_position += produced;
            return static_cast<ssize_t>(produced);
        }
        // With no input to give and no output made, another round would change nothing and the
        // loop would never end.
        if (noInput && m_zs.avail_in == 0)
            return fail("damaged zip archive (the entry's data ends early)");
    }
}

bool ZipEntryReader::skip(uint64_t count)
{
    // Goes through next() so that discarded bytes still count towards the position and the CRC;
    // skipping costs as much inflating as reading.
    char scratch[64 * 1024];
    while (count > 0) {
        const ssize_t n = next(scratch, static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch)));
        if (n <= 0)
            return false;
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

ssize_t ZipEntryReader::read(int64_t offset, char* buffer, size_t length)
{
    if (offset < 0)
        return -1;
    const uint64_t at = static_cast<uint64_t>(offset);
    // Deflate data cannot be entered midway. From position 100, a read at 40 resets to 0, discards
    // 40 bytes and reads on.
    if (at < m_position) {
        reset();
        if (!m_error.empty())
            return -1;
    }
    // An offset past a sound end gives 0, like any read at the end; a failure on the way gives -1.
    if (at > m_position && !skip(at - m_position))
        return m_ended && m_error.empty() ? 0 : -1;
    return next(buffer, length);
}

} // namespace zb
