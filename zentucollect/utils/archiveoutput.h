#pragma once

// The archive file as the zip writer (minizip) sees it: plain descriptor I/O
// behind a write-back buffer. minizip writes every header field on its own
// and seeks back to fill in an entry's sizes and CRC when the entry ends; the
// buffer takes those small writes, and a seek back into the bytes it still
// holds (the header of an entry smaller than the buffer) is a write into
// memory, so a small entry costs no system call of its own. The first error
// of the file (its errno; ENOSPC for a write that makes no progress) is kept
// for the caller's report.

#include <minizip/ioapi.h>

#include <cstddef>
#include <memory>

class ArchiveOutput {
public:
    ArchiveOutput();
    ~ArchiveOutput();
    ArchiveOutput(const ArchiveOutput&) = delete;
    ArchiveOutput& operator=(const ArchiveOutput&) = delete;

    // The functions for zipOpen2_64; they write through this object, which
    // must outlive the zip handle. One archive at a time.
    zlib_filefunc64_def functions();

    // The errno of the first failure since the archive was opened; 0 when
    // none.
    int error() const { return m_error; }

private:
    static voidpf open(voidpf opaque, const void* filename, int mode);
    static uLong read(voidpf opaque, voidpf stream, void* buf, uLong size);
    static uLong write(voidpf opaque, voidpf stream, const void* buf, uLong size);
    static ZPOS64_T tell(voidpf opaque, voidpf stream);
    static long seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
    static int close(voidpf opaque, voidpf stream);
    static int testError(voidpf opaque, voidpf stream);

    bool flush();
    bool writeAt(const char* data, size_t size, ZPOS64_T offset);
    void fail(int error);

    static constexpr size_t kBufferSize = 512 * 1024;

    int m_fd = -1;
    int m_error = 0;
    std::unique_ptr<char[]> m_buffer;
    // The buffer holds the file's bytes [m_start, m_start + m_length); the
    // position is m_start + m_cursor.
    ZPOS64_T m_start = 0;
    size_t m_length = 0;
    size_t m_cursor = 0;
    // The file's length as far as it was written out.
    ZPOS64_T m_fileEnd = 0;
};
