#include "utils/zipcompressor.h"

#include "utils/collectclock.h"
#include "utils/fileutil.h"

#include <QThread>

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// General purpose flag bit 11: the entry name is UTF-8.
constexpr uLong kUtf8NameFlag = 0x800;

bool stopRequested()
{
    QThread* current = QThread::currentThread();
    return current && current->isInterruptionRequested();
}

// An entry needs the Zip64 extensions when its data, stored or compressed,
// could reach the 32-bit limit; deflate can make incompressible data a
// little larger than it was.
bool needsZip64(off_t size)
{
    return compressBound(static_cast<uLong>(size)) >= 0xffffffffUL;
}

bool isAscii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The file's local modification time for the entry; the zip date field
// holds the years 1980 to 2107 only.
zip_fileinfo entryInfo(time_t mtime)
{
    zip_fileinfo info{};
    struct tm local {};
    if (!::localtime_r(&mtime, &local)) {
        local.tm_year = 80;
        local.tm_mday = 1;
    }
    int year = local.tm_year + 1900;
    if (year < 1980) {
        year = 1980;
        local = tm{};
        local.tm_mday = 1;
    } else if (year > 2107) {
        year = 2107;
        local.tm_mon = 11;
        local.tm_mday = 31;
        local.tm_hour = 23;
        local.tm_min = 59;
        local.tm_sec = 58;
    }
    info.tmz_date.tm_sec = static_cast<uInt>(std::min(local.tm_sec, 59));
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(year);
    info.dosDate = 0;
    info.internal_fa = 0;
    info.external_fa = 0;
    return info;
}

std::string entryName(const std::string& path, const std::string& root)
{
    std::string name = path.find(root) != std::string::npos ? path.substr(root.size()) : path;
    ReplaceAll(name, "\\", "/");
    return name;
}

// Reads exactly `size` bytes unless the file ends or fails first.
ssize_t readFull(int fd, char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

class InputFile {
public:
    explicit InputFile(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK))
    {
        if (m_fd >= 0 && (::fstat(m_fd, &m_stat) != 0 || !S_ISREG(m_stat.st_mode))) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~InputFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    off_t size() const { return m_stat.st_size; }
    time_t mtime() const { return m_stat.st_mtim.tv_sec; }

private:
    int m_fd;
    struct stat m_stat {};
};

} // namespace

ZipCompressor::~ZipCompressor() = default;

void ZipCompressor::pause()
{
    ++m_pauses;
    CollectClock::sleepMs(kPauseMs);
}

int ZipCompressor::CompressFolder(const std::string& folder, const std::string& zipPath)
{
    m_pauses = 0;
    if (zipPath.empty())
        return kNoArchivePath;

    QList<std::string> files;
    if (!ListFilesRecursive(folder, files))
        return kNoFiles;

    std::string root = folder;
    if (root.back() != '/')
        root += '/';

    zipFile zip = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return kCannotCreate;

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadChunk]);
    if (!buffer) {
        zipClose(zip, nullptr);
        ::unlink(zipPath.c_str());
        return kNoBuffer;
    }

    int result = kOk;
    for (const std::string& path : files) {
        if (stopRequested()) {
            result = kWriteFailed;
            break;
        }
        InputFile input(path);
        if (!input.isOpen())
            continue; // gone or not a plain file: no entry

        const std::string name = entryName(path, root);
        const zip_fileinfo info = entryInfo(input.mtime());
        const int zip64 = needsZip64(input.size()) ? 1 : 0;
        int rc;
        if (isAscii(name)) {
            rc = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, zip64);
        } else {
            // The same entry, with the flag that tells readers the name is UTF-8.
            rc = zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                         Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                         nullptr, 0, 0, kUtf8NameFlag, zip64);
        }
        if (rc != ZIP_OK) {
            result = kWriteFailed;
            break;
        }

        unsigned long long remaining = static_cast<unsigned long long>(input.size());
        while (result == kOk && remaining > 0) {
            if (stopRequested()) {
                result = kWriteFailed;
                break;
            }
            const size_t want = static_cast<size_t>(std::min<unsigned long long>(remaining, kReadChunk));
            // A short read means the file failed or shrank: the entry would
            // be silently cut, so the archive is not reported as good.
            if (readFull(input.fd(), buffer.get(), want) != static_cast<ssize_t>(want)) {
                result = kWriteFailed;
                break;
            }
            pause();
            for (size_t offset = 0; offset < want; offset += kWritePiece) {
                if (stopRequested()) {
                    result = kWriteFailed;
                    break;
                }
                const unsigned piece = static_cast<unsigned>(std::min<size_t>(want - offset, kWritePiece));
                if (zipWriteInFileInZip(zip, buffer.get() + offset, piece) != ZIP_OK) {
                    result = kWriteFailed;
                    break;
                }
                pause();
            }
            remaining -= want;
        }
        if (result != kOk)
            break;
        if (zipCloseFileInZip(zip) != ZIP_OK) {
            result = kWriteFailed;
            break;
        }
    }

    if (zipClose(zip, nullptr) != ZIP_OK)
        result = kWriteFailed;
    if (result != kOk)
        ::unlink(zipPath.c_str());
    return result;
}
