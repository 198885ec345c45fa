/*
 * Gives minizip a file to write through, gathering small writes in one buffer so that going back
 * to patch recent bytes needs no system call. The callbacks get the object as opaque: open starts
 * a file, write, read and seek share the buffer, close writes out the rest. m_start is the file
 * offset of the buffer's first byte, m_length the bytes it holds and m_cursor the place among
 * them, so the current position is m_start + m_cursor. The first error is kept and makes later
 * writes and the close fail.
 */
#include "utils/archiveoutput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ArchiveOutput::ArchiveOutput() = default;

// Only for a file that close was not called on; bytes still in the buffer are not written here.
ArchiveOutput::~ArchiveOutput()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The table holds this object's address, so the object must stay in place for as long as the table
// is used.
zlib_filefunc64_def ArchiveOutput::functions()
{
    zlib_filefunc64_def f{};
    f.zopen64_file = &ArchiveOutput::open;
    f.zread_file = &ArchiveOutput::read;
    f.zwrite_file = &ArchiveOutput::write;
    f.ztell64_file = &ArchiveOutput::tell;
    f.zseek64_file = &ArchiveOutput::seek;
    f.zclose_file = &ArchiveOutput::close;
    f.zerror_file = &ArchiveOutput::testError;
    f.opaque = this;
    return f;
}

// Later errors often only follow from the first, so the first stays. An error of 0 becomes EIO,
// because m_error == 0 means no failure.
void ArchiveOutput::fail(int error)
{
    if (m_error == 0)
        m_error = error != 0 ? error : EIO;
}

voidpf ArchiveOutput::open(voidpf opaque, const void* filename, int mode)
{
    auto* self = static_cast<ArchiveOutput*>(opaque);
    // One object serves one open file at a time.
    if (self->m_fd >= 0 || !filename)
        return nullptr;
    int flags = O_CLOEXEC;
    // An existing file is opened without O_TRUNC so that its content stays; only the create case
    // empties it.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        flags |= O_RDONLY;
    else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        flags |= O_RDWR;
    else
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    if (!self->m_buffer) {
        self->m_buffer.reset(new (std::nothrow) char[kBufferSize]);
        if (!self->m_buffer) {
            self->fail(ENOMEM);
            return nullptr;
        }
    }
    // An error left by the previous file would make every write to this one return 0.
    self->m_error = 0;
    self->m_fd = ::open(static_cast<const char*>(filename), flags, 0666);
    if (self->m_fd < 0) {
        self->fail(errno);
        return nullptr;
    }
    struct stat st {};
    self->m_fileEnd = ::fstat(self->m_fd, &st) == 0 ? static_cast<ZPOS64_T>(st.st_size) : 0;
    self->m_start = 0;
    self->m_length = 0;
    self->m_cursor = 0;
    return self;
}

// pwrite may take only part of the data, so the loop goes on with the rest at the advanced offset.
// m_fileEnd only grows: rewriting bytes further up leaves it alone.
bool ArchiveOutput::writeAt(const char* data, size_t size, ZPOS64_T offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(m_fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
            return false;
        }
        if (n == 0) {
            fail(ENOSPC); // no progress: the file system took nothing more
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<ZPOS64_T>(n);
    }
    m_fileEnd = std::max(m_fileEnd, offset);
    return true;
}

// Writes the buffer out; the position stays where it was.
bool ArchiveOutput::flush()
{
    if (m_length > 0 && !writeAt(m_buffer.get(), m_length, m_start))
        return false;
    // All m_length bytes are written, but the position moves on by the cursor only. With start
    // 100, length 50 and cursor 10, bytes 100 to 149 go out and the empty buffer starts at 110.
    m_start += m_cursor;
    m_length = 0;
    m_cursor = 0;
    return true;
}

uLong ArchiveOutput::write(voidpf opaque, voidpf, const void* buf, uLong size)
{
    auto* self = static_cast<ArchiveOutput*>(opaque);
    if (self->m_error != 0)
        return 0;
    const char* data = static_cast<const char*>(buf);
    if (size >= kBufferSize) {
        // Too big to be worth a copy: straight to the file, after what the
        // buffer holds.
        if (!self->flush() || !self->writeAt(data, size, self->m_start))
            return 0;
        self->m_start += size;
        return size;
    }
    // After a flush the cursor is 0 and size is below kBufferSize, so the copy always fits.
    if (self->m_cursor + size > kBufferSize && !self->flush())
        return 0;
    std::memcpy(self->m_buffer.get() + self->m_cursor, data, size);
    self->m_cursor += size;
    // Overwriting in the middle must not cut off what follows: 4 bytes at cursor 10 of 50 move the
    // cursor to 14 and leave the length at 50.
    self->m_length = std::max(self->m_length, self->m_cursor);
    return size;
}

uLong ArchiveOutput::read(voidpf opaque, voidpf, void* buf, uLong size)
{
    auto* self = static_cast<ArchiveOutput*>(opaque);
    // pread sees only what is in the file, so buffered bytes go out first. The flush also folds
    // the cursor into m_start, which alone is the position from here on.
    if (!self->flush())
        return 0;
    const ssize_t n = ::pread(self->m_fd, buf, size, static_cast<off_t>(self->m_start));
    if (n < 0) {
        self->fail(errno);
        return 0;
    }
    self->m_start += static_cast<ZPOS64_T>(n);
    return static_cast<uLong>(n);
}

ZPOS64_T ArchiveOutput::tell(voidpf opaque, voidpf)
{
    const auto* self = static_cast<const ArchiveOutput*>(opaque);
    return self->m_start + self->m_cursor;
}

// Moves the position in memory only; pread and pwrite carry their own offsets, so the descriptor's
// is never used.
long ArchiveOutput::seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin)
{
    auto* self = static_cast<ArchiveOutput*>(opaque);
    ZPOS64_T target;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        target = offset;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        target = self->m_start + self->m_cursor + offset;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        // The buffer may reach past what has been written: with the file end at 1000 and 24 bytes
        // buffered from 1000 on, the end is 1024.
        target = std::max(self->m_fileEnd, self->m_start + self->m_length) + offset;
        break;
    default:
        return -1;
    }
    // Within the bytes the buffer holds: only the position moves.
    if (target >= self->m_start && target <= self->m_start + self->m_length) {
        self->m_cursor = static_cast<size_t>(target - self->m_start);
        return 0;
    }
    if (!self->flush())
        return -1;
    self->m_start = target;
    return 0;
}

// The descriptor is closed even when the flush failed, and forgotten even when closing failed, so
// the destructor does not close it again. An earlier error also gives -1, and m_error stays
// readable until the next open.
int ArchiveOutput::close(voidpf opaque, voidpf)
{
    auto* self = static_cast<ArchiveOutput*>(opaque);
    const bool flushed = self->flush();
    const int rc = ::close(self->m_fd);
    self->m_fd = -1;
    if (rc != 0)
        self->fail(errno);
    return flushed && rc == 0 && self->m_error == 0 ? 0 : -1;
}

int ArchiveOutput::testError(voidpf opaque, voidpf)
{
    return static_cast<const ArchiveOutput*>(opaque)->m_error;
}
