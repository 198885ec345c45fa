#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zb {

// The ZIP format's fields are little-endian at any offset.
inline uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t le64(const unsigned char* p)
{
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

constexpr size_t kMaxZipNameBytes = 512;

// One entry of a zip archive as its central directory describes it.
struct ZipEntry {
    // Bytes as stored (UTF-8 when the archive says so), at most
    // kMaxZipNameBytes of them: a longer name is cut (nameCut) and its
    // length kept, so a listing never holds or sends a directory's worth of
    // names again.
    std::string name;
    size_t nameLength = 0;
    bool nameCut = false;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint16_t method = 0; // 0 stored, 8 deflate
    uint16_t flags = 0;  // the general purpose bits (bit 0: encrypted)
    uint64_t localHeaderOffset = 0;
    uint32_t crc32 = 0;
    std::string modified; // "YYYY-MM-DD hh:mm:ss" from the DOS date and time
    bool isFolder = false;
};

struct ZipListing {
    uint64_t totalEntries = 0; // as the end record says
    std::vector<ZipEntry> entries; // at most the limit asked for
    bool zip64 = false;
};

// Lists an archive from its end records and central directory alone, Zip64
// included; nothing is decompressed. Every offset and size read from the
// file is checked against the file's size, so a damaged or hostile archive
// gives an error, never a read outside it.
// `read` gives bytes at an offset (as many as it has, 0 at the end, -1 on an
// error), so the archive may be a file or a stored object of any engine.
using ZipRead = std::function<ssize_t(uint64_t offset, char* buffer, size_t length)>;
bool readZipListing(const ZipRead& read, uint64_t size, size_t maxEntries, ZipListing* out, std::string* error);
// Entry `index` (in directory order) alone, reading the directory up to it
// through the same window; false with "no such entry" past the last one.
bool findZipEntry(const ZipRead& read, uint64_t size, uint64_t index, ZipEntry* out, std::string* error);
// The same for a file.
bool readZipListingOfFile(const std::string& path, size_t maxEntries, ZipListing* out, std::string* error);

} // namespace zb
