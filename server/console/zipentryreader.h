#pragma once

#include "console/zipentries.h"
#include "objects/objectstore.h"

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zb {

// One entry of a stored zip archive, inflated as it is read: the archive
// comes through the object store's ranged reads a block at a time, so
// neither the archive nor the entry is ever held whole, whatever engine
// (or encryption at rest) is under the store. Stored and deflated entries;
// the local header gives only where the data starts (its sizes may be
// Zip64 placeholders or zeros), the central directory's sizes and CRC are
// what the bytes are checked against. More bytes than the directory says,
// fewer, or another CRC-32 is an error, never a short success.
class ZipEntryReader : public ObjectReader {
public:
    ZipEntryReader(std::unique_ptr<ObjectReader> archive, uint64_t archiveSize, ZipEntry entry);
    ~ZipEntryReader() override;
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;

    // Reads the local header and gets ready at the entry's first byte.
    bool open(std::string* error);
    // The next bytes of the entry: the count, 0 at its end (checked), -1 on
    // an error (see error()).
    ssize_t next(char* buffer, size_t length);
    // Discards `count` bytes; false when the entry ends first or fails.
    bool skip(uint64_t count);
    uint64_t position() const { return m_position; }
    const ZipEntry& entry() const { return m_entry; }
    std::string error() const override { return m_error; }

    // Reads at an offset for a download: on from where the last read ended,
    // forward by skipping, backwards by starting again.
    ssize_t read(int64_t offset, char* buffer, size_t length) override;

private:
    ssize_t pull(char* buffer, size_t length);
    bool refill();
    ssize_t fail(const std::string& why);
    std::string readFailure() const;
    ssize_t finish();
    void reset();

    std::unique_ptr<ObjectReader> m_archive;
    uint64_t m_archiveSize;
    ZipEntry m_entry;
    uint64_t m_dataStart = 0;
    uint64_t m_inRead = 0; // compressed bytes taken from the archive
    std::string m_in;
    z_stream m_zs {};
    bool m_zsReady = false;
    bool m_opened = false;
    bool m_ended = false;
    uint64_t m_position = 0;
    uLong m_crc = 0;
    std::string m_error;
};

} // namespace zb
