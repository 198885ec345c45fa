/*
 * Lists the entries of a zip archive by working from its end: findDirectory looks for the end
 * record in the last bytes and learns where the central directory lies, then visitZipEntries walks
 * that directory and hands its entries to a callback. The public readers differ mainly in that
 * callback, which either collects up to a limit or counts to an index; the file variant supplies
 * pread as the byte source. Archive bytes come through RangeReader, which keeps reads within the
 * given size. Failure is a false result with *error set, and the output may then be partly filled.
 */
#include "console/zipentries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zb {

namespace {

// Written as le32 returns them, low byte first: this one is 50 4b 05 06 in the file.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
// These sizes cover the fixed fields only; names, extra fields and comments of variable length
// come after them.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
// The comment length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557 bytes
// before the end.
constexpr size_t kMaxComment = 0xffff;
// A central directory larger than this is refused rather than read whole.
constexpr uint64_t kMaxDirectoryBytes = 256ull * 1024 * 1024;
constexpr size_t kWindowBytes = 1 << 20;

// Reads whole ranges, and only inside the archive's size.
class RangeReader {
public:
    RangeReader(const ZipRead& read, uint64_t size)
        : m_read(read)
        , m_size(size)
    {
    }

    uint64_t size() const { return m_size; }

    bool read(uint64_t offset, size_t length, std::string* out) const
    {
        // Comparing with the remainder avoids an overflow in offset + length. With a size of 100,
        // offset 90 and length 20, 20 is more than the 10 left and the read is refused. The first
        // test keeps the subtraction from wrapping.
        if (offset > m_size || length > m_size - offset)
            return false;
        out->resize(length);
        size_t done = 0;
        while (done < length) {
            const ssize_t n = m_read(offset + done, &(*out)[done], length - done);
            // A short read is continued, but 0 is a failure: the range lies inside the stated
            // size, so bytes are still due, and going on could loop forever.
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    // Held by reference, so the ZipRead must outlive this reader.
    const ZipRead& m_read;
    uint64_t m_size;
};

// The date packs 7 bits of years since 1980, 4 of month and 5 of day; the time counts seconds in
// twos. Date 0x0021 with time 0x6003 gives "1980-01-01 12:00:06". Values are not checked, so a
// zero date prints as "1980-00-00".
std::string dosTime(uint16_t date, uint16_t time)
{
    char text[24];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9), (date >> 5) & 0x0fu,
                  date & 0x1fu, time >> 11, (time >> 5) & 0x3fu, (time & 0x1fu) * 2);
    return text;
}

// Figures as the archive claims them; visitZipEntries checks size and offset before using them.
struct Directory {
    uint64_t entries = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    bool zip64 = false;
};

// The classic end record, found by a backwards search over the possible
// comment lengths; then the Zip64 end record when the locator precedes it.
bool findDirectory(const RangeReader& file, Directory* dir, std::string* error)
{
    const uint64_t tail = std::min<uint64_t>(file.size(), kEndSize + kMaxComment);
    std::string bytes;
    if (file.size() < kEndSize || !file.read(file.size() - tail, static_cast<size_t>(tail), &bytes)) {
        *error = "not a zip archive (too short)";
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // One past the last possible position, because the loop condition decrements before the body
    // runs: a 22-byte file starts at 1 and tests position 0.
    size_t at = bytes.size() - kEndSize + 1;
    bool found = false;
    while (at-- > 0) {
        // The signature may also occur inside a comment, so the record's own comment length must
        // lead exactly to the end of the file.
        if (le32(data + at) == kEndSignature && at + kEndSize + le16(data + at + 20) == bytes.size()) {
            found = true;
            break;
        }
    }
    if (!found) {
        *error = "not a zip archive (no end record)";
        return false;
    }
    const unsigned char* end = data + at;
    dir->entries = le16(end + 10);
    dir->size = le32(end + 12);
    dir->offset = le32(end + 16);
    const uint64_t endOffset = file.size() - tail + at;
    if (endOffset < kZip64LocatorSize)
        return true;
    std::string locator;
    // Without a locator this is a plain archive and the classic values stand. Once a locator is
    // found, a bad Zip64 record is an error, with no return to those values.
    if (!file.read(endOffset - kZip64LocatorSize, kZip64LocatorSize, &locator) ||
        le32(reinterpret_cast<const unsigned char*>(locator.data())) != kZip64LocatorSignature)
        return true;
    const uint64_t zip64EndOffset = le64(reinterpret_cast<const unsigned char*>(locator.data()) + 8);
    std::string record;
    if (!file.read(zip64EndOffset, kZip64EndSize, &record) ||
        le32(reinterpret_cast<const unsigned char*>(record.data())) != kZip64EndSignature) {
        *error = "damaged zip archive (bad Zip64 end record)";
        return false;
    }
    const auto* r = reinterpret_cast<const unsigned char*>(record.data());
    dir->entries = le64(r + 32);
    dir->size = le64(r + 40);
    dir->offset = le64(r + 48);
    dir->zip64 = true;
    return true;
}

// Sizes that read 0xffffffff in the fixed fields are in the Zip64 extra field.
void applyZip64Extra(const unsigned char* extra, size_t length, ZipEntry* entry, bool sizeIsMax,
                     bool compressedIsMax, bool offsetIsMax)
{
    size_t at = 0;
    while (at + 4 <= length) {
        const uint16_t id = le16(extra + at);
        const uint16_t size = le16(extra + at + 2);
        if (at + 4 + size > length)
            return;
        // The block holds only the fields that were at their maximum, in this order, so p moves on
        // only past those. If just the offset was, it is the first 8 bytes; if the size was too,
        // the offset is bytes 8 to 15.
        if (id == 0x0001) {
            const unsigned char* p = extra + at + 4;
            size_t left = size;
            if (sizeIsMax && left >= 8) {
                entry->size = le64(p);
                p += 8;
                left -= 8;
            }
            if (compressedIsMax && left >= 8) {
                entry->compressedSize = le64(p);
                p += 8;
                left -= 8;
            }
            if (offsetIsMax && left >= 8)
                entry->localHeaderOffset = le64(p);
            return;
        }
        at += 4 + size;
    }
}


// Walks the directory in order, handing each entry to `visit` until it
// says stop (false) or the directory ends.
bool visitZipEntries(const ZipRead& read, uint64_t size, ZipListing* header,
                     const std::function<bool(ZipEntry&&)>& visit, std::string* error)
{
    const RangeReader file(read, size);
    Directory dir;
    if (!findDirectory(file, &dir, error))
        return false;
    if (dir.size > kMaxDirectoryBytes || dir.offset > file.size() || dir.size > file.size() - dir.offset) {
        *error = "damaged zip archive (central directory outside the file)";
        return false;
    }
    // Set before the walk, so the totals are known even if the callback stops at once.
    header->totalEntries = dir.entries;
    header->zip64 = dir.zip64;
    // The directory is read through a window of about a MiB, never whole:
    // an archive of long names costs the window, not its directory.
    std::string window;
    uint64_t windowAt = 0; // directory offset of window[0]
    // The pointer is good only until the next call, which may refill the window and move its
    // bytes.
    const auto have = [&](uint64_t at, size_t length) -> const unsigned char* {
        if (at + length > dir.size)
            return nullptr;
        // With a full window from 0, which ends at 1048576, a request for 146 bytes at 1048500
        // crosses the end, so the window is read again from 1048500.
        if (at < windowAt || at + length > windowAt + window.size()) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(dir.size - at, std::max<size_t>(length, kWindowBytes)));
            if (!file.read(dir.offset + at, take, &window))
                return nullptr;
            windowAt = at;
        }
        return reinterpret_cast<const unsigned char*>(window.data()) + (at - windowAt);
    };
    uint64_t at = 0;
    // The count is the archive's claim: if it says 10 and the directory ends after 9, the walk
    // fails at entry 9.
    for (uint64_t i = 0; i < dir.entries; ++i) {
        const unsigned char* e = have(at, kCentralSize);
        if (!e || le32(e) != kCentralSignature) {
            *error = "damaged zip archive (bad central directory entry " + std::to_string(i) + ")";
            return false;
        }
        const size_t nameLength = le16(e + 28);
        const size_t extraLength = le16(e + 30);
        const size_t commentLength = le16(e + 32);
        // Fetched again because the first call vouched for the 46 fixed bytes only. The comment is
        // not fetched, just checked to end inside the directory.
        e = have(at, kCentralSize + nameLength + extraLength);
        if (!e || at + kCentralSize + nameLength + extraLength + commentLength > dir.size) {
            *error = "damaged zip archive (entry " + std::to_string(i) + " runs past the directory)";
            return false;
        }
        ZipEntry entry;
        entry.flags = le16(e + 8);
        entry.method = le16(e + 10);
        entry.modified = dosTime(le16(e + 14), le16(e + 12));
        entry.crc32 = le32(e + 16);
        entry.compressedSize = le32(e + 20);
        entry.size = le32(e + 24);
        entry.localHeaderOffset = le32(e + 42);
        entry.nameLength = nameLength;
        entry.nameCut = nameLength > kMaxZipNameBytes;
        entry.name.assign(reinterpret_cast<const char*>(e + kCentralSize), std::min(nameLength, kMaxZipNameBytes));
        applyZip64Extra(e + kCentralSize + nameLength, extraLength, &entry, entry.size == 0xffffffffu,
                        entry.compressedSize == 0xffffffffu, entry.localHeaderOffset == 0xffffffffu);
        // Looks at the full name in the window, since the copy in entry.name may have lost its
        // last byte to the cut.
        entry.isFolder = nameLength > 0 && e[kCentralSize + nameLength - 1] == '/';
        at += kCentralSize + nameLength + extraLength + commentLength;
        if (!visit(std::move(entry)))
            break;
    }
    return true;
}

} // namespace

bool readZipListing(const ZipRead& read, uint64_t size, size_t maxEntries, ZipListing* out, std::string* error)
{
    out->entries.clear();
    // Needs its own case: the callback below adds an entry before it tests the limit, so a limit
    // of 0 would return one.
    if (maxEntries == 0)
        return visitZipEntries(read, size, out, [](ZipEntry&&) { return false; }, error);
    return visitZipEntries(read, size, out, [&](ZipEntry&& entry) {
        out->entries.push_back(std::move(entry));
        return out->entries.size() < maxEntries;
    }, error);
}

bool findZipEntry(const ZipRead& read, uint64_t size, uint64_t index, ZipEntry* out, std::string* error)
{
    ZipListing header;
    uint64_t seen = 0;
    bool found = false;
    if (!visitZipEntries(read, size, &header, [&](ZipEntry&& entry) {
            // The index counts from 0: for index 2, two entries are passed over and the third is
            // kept.
            if (seen++ < index)
                return true;
            *out = std::move(entry);
            found = true;
            return false;
        }, error))
        return false;
    if (!found)
        *error = "no such entry";
    return found;
}

bool readZipListingOfFile(const std::string& path, size_t maxEntries, ZipListing* out, std::string* error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A regular file is required, because the listing relies on st_size and on reads at chosen
    // offsets.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        *error = "cannot open the archive";
        return false;
    }
    // pread takes the offset with each call, so no file position is shared between reads. The
    // lambda borrows fd, which must stay open until the listing is done.
    const ZipRead read = [fd](uint64_t offset, char* buffer, size_t length) {
        return ::pread(fd, buffer, length, static_cast<off_t>(offset));
    };
    const bool ok = readZipListing(read, static_cast<uint64_t>(st.st_size), maxEntries, out, error);
    ::close(fd);
    return ok;
}

} // namespace zb
