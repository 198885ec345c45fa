#include "utils/fileutil.h"

#include "host/logrecord.h"
#include "utils/outsidetext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Tree walks work on directory descriptors opened with O_NOFOLLOW, so a
// symbolic link met inside a tree is never followed and a link swapped in
// between a check and a use cannot redirect a copy or a delete outside the
// tree. Only a path given directly by the caller may be a link to a file.

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Data moves in slices of this size, so a stop request reaches a long copy
// between two slices.
constexpr off_t kCopySlice = 8 * 1024 * 1024;
// Files up to this size are copied in one go, without a search for holes
// (two system calls a file that small files do not need).
constexpr off_t kWholeCopy = 1024 * 1024;

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

// lstat of a path without its trailing separators, so "dir-link/" is still
// seen as the link it is.
bool lstatPath(const QByteArray& path, struct stat& st)
{
    QByteArray p = path;
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    return !p.isEmpty() && ::lstat(p.constData(), &st) == 0;
}

bool isDirectoryPath(const QByteArray& path)
{
    struct stat st;
    return lstatPath(path, st) && S_ISDIR(st.st_mode);
}

// A regular file, or a symbolic link to one.
bool isRegularFilePath(const QByteArray& path)
{
    struct stat st;
    return !path.isEmpty() && ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool stopRequested()
{
    QThread* current = QThread::currentThread();
    return current && current->isInterruptionRequested();
}

std::atomic<FileUtil::CopyProgressHook> g_copyProgressHook{nullptr};

void copyProgressed(int in, off_t reached)
{
    if (const FileUtil::CopyProgressHook hook = g_copyProgressHook.load(std::memory_order_acquire))
        hook(in, static_cast<qint64>(reached));
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// One name of a directory listing with the type the listing gives for it:
// most file systems tell it there, which spares a stat of every entry.
// DT_UNKNOWN where the file system does not say (see entryType).
struct DirEntry {
    std::string name;
    unsigned char type;
};

// The type of a listed entry: the listing's own, or, where it gave none, the
// one an lstat finds (DT_UNKNOWN when the entry is gone). A link is a link.
unsigned char entryType(int dirFd, const DirEntry& entry)
{
    if (entry.type != DT_UNKNOWN)
        return entry.type;
    struct stat st;
    if (::fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

// The entries of a directory in the order the file system gives them,
// without "." and "..". Read whole before anything is changed, so deleting
// or creating entries cannot disturb the walk. Takes ownership of `fd`.
bool readNames(int fd, std::vector<DirEntry>& names)
{
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        names.push_back({std::string(n), entry->d_type});
    }
    ::closedir(dir);
    return true;
}

bool listDirectory(int dirFd, std::vector<DirEntry>& names)
{
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    // The duplicate shares the read position; start at the beginning.
    ::lseek(copy, 0, SEEK_SET);
    return readNames(copy, names);
}

bool writeAll(int fd, const char* data, size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// One read (at `pos`, or at the file position when `pos` is negative),
// repeated when a signal interrupts it.
ssize_t readOnce(int fd, char* buffer, size_t size, off_t pos)
{
    for (;;) {
        const ssize_t n = pos < 0 ? ::read(fd, buffer, size) : ::pread(fd, buffer, size, pos);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Copies [from, to) with read and write. Returns the end reached (short when
// the source shrank), or -1 on an error or a stop request.
off_t copyRangeByReadWrite(int in, int out, off_t from, off_t to)
{
    std::vector<char> buffer(1024 * 1024);
    off_t pos = from;
    while (pos < to) {
        if (stopRequested())
            return -1;
        const size_t want = static_cast<size_t>(std::min<off_t>(to - pos, static_cast<off_t>(buffer.size())));
        const ssize_t n = readOnce(in, buffer.data(), want, pos);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (!writeAll(out, buffer.data(), static_cast<size_t>(n), pos))
            return -1;
        pos += n;
        copyProgressed(in, pos);
    }
    return pos;
}

// Copies [from, to) through the kernel (copy_file_range), falling back to
// read and write where the file systems do not offer it.
off_t copyRange(int in, int out, off_t from, off_t to, bool& kernelCopy)
{
    off_t pos = from;
    while (kernelCopy && pos < to) {
        if (stopRequested())
            return -1;
        loff_t inOff = pos;
        loff_t outOff = pos;
        const size_t want = static_cast<size_t>(std::min<off_t>(to - pos, kCopySlice));
        const ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, want, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EPERM || errno == ETXTBSY || errno == EBADF) {
                kernelCopy = false;
                break;
            }
            return -1;
        }
        if (n == 0)
            return pos;
        pos += n;
        copyProgressed(in, pos);
    }
    return pos < to ? copyRangeByReadWrite(in, out, pos, to) : pos;
}

// The length the source has now, or -1 when it cannot be told.
off_t currentSize(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Copies the data of `in` (of `size` bytes when the copy began) into the
// empty file `out`. Holes of a sparse source stay holes in the copy. The copy
// holds only what the file held: a file that shrinks meanwhile ends where it
// now ends, so a trailing hole is made only as far as the file still reaches
// (no search for data past the end is taken for "only a hole is left").
bool copyData(int in, int out, off_t size, dev_t sourceDevice)
{
#ifdef FICLONE
    // A clone shares the blocks (btrfs, XFS); a file system that refuses it
    // is not asked again for every small file of a tree.
    thread_local dev_t refusedDevice = 0;
    thread_local bool refused = false;
    if (!refused || refusedDevice != sourceDevice) {
        if (::ioctl(out, FICLONE, in) == 0)
            return true;
        if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY) {
            refused = true;
            refusedDevice = sourceDevice;
        }
    }
#else
    (void)sourceDevice;
#endif
    bool kernelCopy = true;
    if (size <= kWholeCopy) {
        // Small: one kernel copy from the start, no search for holes. The
        // copy is written from 0 on, so it is as long as what was read: a
        // file that shrank meanwhile ends where it ended.
        return copyRange(in, out, 0, size, kernelCopy) >= 0;
    }
    off_t pos = 0;
    while (pos < size) {
        off_t dataStart = ::lseek(in, pos, SEEK_DATA);
        if (dataStart < 0) {
            if (errno != ENXIO)
                dataStart = pos; // no hole support: all of it is data
            else
                break; // no data from here to the file's end, wherever that is now
        }
        if (dataStart >= size)
            break;
        off_t dataEnd = ::lseek(in, dataStart, SEEK_HOLE);
        if (dataEnd < 0 || dataEnd > size)
            dataEnd = size;
        const off_t reached = copyRange(in, out, dataStart, dataEnd, kernelCopy);
        if (reached < 0)
            return false;
        if (reached < dataEnd) {
            // The source ended early: it shrank while it was copied.
            size = reached;
            break;
        }
        pos = dataEnd;
    }
    // The copy is as long as the source when it began, or as it is now when
    // it shrank: what lies between the last data and that end is a hole the
    // file holds (it reads as zeros there too), made by the length alone.
    const off_t now = currentSize(in);
    if (now < 0)
        return false;
    return ::ftruncate(out, std::min(size, now)) == 0;
}

// Copies a file whose size the file system does not know (/proc and
// similar report 0) by reading it to its end; more than `maxBytes` (when
// that is 0 or more) fails the copy, as such a file could not be packed
// within the limit anyway.
bool copyStream(int in, int out, qint64 maxBytes)
{
    std::vector<char> buffer(64 * 1024);
    qint64 total = 0;
    for (;;) {
        if (stopRequested())
            return false;
        const ssize_t n = readOnce(in, buffer.data(), buffer.size(), -1);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        total += n;
        if (maxBytes >= 0 && total > maxBytes) {
            errno = 0; // over the limit: not a lack of room
            return false;
        }
        if (!writeAll(out, buffer.data(), static_cast<size_t>(n), static_cast<off_t>(total - n)))
            return false;
    }
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameTime(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A failure that lies with the destination having no room for the copy:
// such a file is not merely unreadable, and it must not be dropped silently.
bool isSpaceError(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// One file copy relative to two directory descriptors (AT_FDCWD for paths).
// The source is opened with O_NOFOLLOW unless `followSource`, and copied only
// when the opened file is a regular one. The destination is never written in
// place: it is made with O_EXCL, so a link at the destination is replaced,
// not followed; only when that finds a name there already (the rare case, so
// a fresh destination costs no lookup before it is made) does the
// overwrite rule look at it, and an existing one is removed for a new file.
// A copy that failed for lack of room sets `*spaceError` to its errno.
bool copyFileAt(int srcDir, const char* srcName, bool followSource, int dstDir, const char* dstName,
                bool bOverwrite, qint64 maxBytes, int* spaceError)
{
    Fd in(::openat(srcDir, srcName,
                   O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followSource ? 0 : O_NOFOLLOW)));
    if (!in.valid())
        return false;
    struct stat src;
    if (::fstat(in.get(), &src) != 0 || !S_ISREG(src.st_mode))
        return false;

    const auto create = [&] {
        return ::openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, src.st_mode & 0777);
    };
    Fd out(create());
    if (!out.valid() && errno == EEXIST) {
        struct stat dst;
        if (::fstatat(dstDir, dstName, &dst, AT_SYMLINK_NOFOLLOW) == 0) {
            struct stat target;
            if (sameFile(src, dst) ||
                (S_ISLNK(dst.st_mode) && ::fstatat(dstDir, dstName, &target, 0) == 0 && sameFile(src, target)))
                return false;
            if (!bOverwrite && S_ISREG(dst.st_mode) && sameTime(src, dst) && src.st_size == dst.st_size)
                return true;
            if (::unlinkat(dstDir, dstName, 0) != 0)
                return false;
        }
        // Removed, or gone again since the first try.
        out.reset(create());
    }

    const auto noteSpaceError = [spaceError](int error) {
        if (spaceError && isSpaceError(error))
            *spaceError = error;
    };
    if (!out.valid()) {
        noteSpaceError(errno);
        return false;
    }
    bool ok = src.st_size == 0 ? copyStream(in.get(), out.get(), maxBytes)
                               : copyData(in.get(), out.get(), src.st_size, src.st_dev);
    if (!ok)
        noteSpaceError(errno);
    if (ok) {
        // The copy keeps the source's times: archive entry dates and the
        // up-to-date test above both read them.
        const struct timespec times[2] = {src.st_atim, src.st_mtim};
        ::futimens(out.get(), times);
    }
    // Some file systems report a lack of room only when the file is closed.
    if (::close(out.release()) != 0 && ok) {
        noteSpaceError(errno);
        ok = false;
    }
    if (!ok)
        ::unlinkat(dstDir, dstName, 0);
    return ok;
}

struct TreeRoot {
    dev_t dev;
    ino_t ino;
};

// Copies the entries of the open source directory `srcFd` (at `srcPath`,
// for the failure's name) into the open destination directory `dstFd`. Both
// are reached by descriptor and names, never by full paths, so a tree deeper
// than PATH_MAX is walked too. A file or sub-folder that cannot be copied
// (unreadable, gone, a name the destination refuses) is skipped and the rest
// is still copied; a stop request, or a file or folder that finds no room at
// the destination (noted in `failure`), ends the copy early with false. A
// source folder that is the destination's root itself is skipped, so copying
// a folder into one of its own sub-folders ends.
bool copyTree(int srcFd, int dstFd, bool bOverwrite, const TreeRoot& root, qint64 maxBytes,
              const QString& srcPath, CopyFailure* failure)
{
    std::vector<DirEntry> entries;
    if (!listDirectory(srcFd, entries))
        return true;

    const auto noRoom = [&](const std::string& name, int error) {
        if (failure) {
            failure->path = srcPath + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(name));
            failure->error = error;
        }
        return false;
    };
    for (const DirEntry& entry : entries) {
        if (stopRequested())
            return false;
        const std::string& name = entry.name;
        // The listing's type picks the way; the open that follows checks it
        // again on the descriptor, without following a link.
        const unsigned char type = entryType(srcFd, entry);
        if (type == DT_DIR) {
            Fd sub(::openat(srcFd, name.c_str(), kDirOpenFlags));
            if (!sub.valid())
                continue; // unreadable, gone, or replaced by a link or a file since the listing
            struct stat st;
            if (::fstat(sub.get(), &st) != 0 || (st.st_dev == root.dev && st.st_ino == root.ino))
                continue;
            if (::mkdirat(dstFd, name.c_str(), 0777) != 0 && errno != EEXIST) {
                if (isSpaceError(errno))
                    return noRoom(name, errno);
                continue;
            }
            Fd subDst(::openat(dstFd, name.c_str(), kDirOpenFlags));
            if (!subDst.valid())
                continue;
            const QString subPath = srcPath + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(name));
            if (!copyTree(sub.get(), subDst.get(), bOverwrite, root, maxBytes, subPath, failure))
                return false;
        } else if (type == DT_REG) {
            // copyFileAt copies it only when the opened file is a regular one.
            if (!bOverwrite) {
                struct stat existing;
                if (::fstatat(dstFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(existing.st_mode))
                    continue;
            }
            int spaceError = 0;
            if (!copyFileAt(srcFd, name.c_str(), false, dstFd, name.c_str(), bOverwrite, maxBytes, &spaceError) &&
                spaceError != 0)
                return noRoom(name, spaceError);
        }
        // links, pipes, sockets and devices are not copied
    }
    return !stopRequested();
}

// Anything but a folder goes with one unlink, which never follows a link (a
// folder put in its place since the listing refuses it with EISDIR and is
// removed as a folder). A folder is emptied through a descriptor opened
// without following a link, then removed.
void removeTreeContents(int dirFd)
{
    std::vector<DirEntry> entries;
    if (!listDirectory(dirFd, entries))
        return;
    for (const DirEntry& entry : entries) {
        const char* name = entry.name.c_str();
        const unsigned char type = entryType(dirFd, entry);
        if (type == DT_UNKNOWN)
            continue; // gone since the listing
        if (type != DT_DIR && (::unlinkat(dirFd, name, 0) == 0 || errno != EISDIR))
            continue;
        const int sub = ::openat(dirFd, name, kDirOpenFlags);
        if (sub >= 0) {
            removeTreeContents(sub);
            ::close(sub);
            ::unlinkat(dirFd, name, AT_REMOVEDIR);
            continue;
        }
        // Replaced by a link or a file since the listing: remove that.
        if (errno == ELOOP || errno == ENOTDIR)
            ::unlinkat(dirFd, name, 0);
    }
}

// Lists the folder open at `dirFd`, `below` the listed root ("" for the
// root, else ending in '/'), into `tree`: depth first, in listing order. A
// file is taken by the listing's type; whoever opens it checks it again
// (FileUtil::OpenForReadingAt takes only a regular file, never a link).
void listTree(int dirFd, const std::string& below, TreeFiles& tree)
{
    std::vector<DirEntry> entries;
    if (!listDirectory(dirFd, entries))
        return;
    const size_t folder = tree.folders.size();
    tree.folders.push_back(below);
    for (const DirEntry& entry : entries) {
        const unsigned char type = entryType(dirFd, entry);
        if (type == DT_DIR) {
            Fd sub(::openat(dirFd, entry.name.c_str(), kDirOpenFlags));
            if (sub.valid())
                listTree(sub.get(), below + entry.name + '/', tree);
        } else if (type == DT_REG) {
            tree.files.push_back({folder, entry.name});
        }
    }
}

int lastSeparator(const QString& path)
{
    return std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
}

QString withoutOneTrailingSeparator(const QString& path)
{
    if (path.endsWith(QLatin1Char('\\')) || path.endsWith(QLatin1Char('/')))
        return path.left(path.size() - 1);
    return path;
}

bool isDrivePath(const QString& name)
{
    return name.size() >= 3 && name.at(0).isLetter() && name.at(0).unicode() < 128 &&
           name.at(1) == QLatin1Char(':') && (name.at(2) == QLatin1Char('\\') || name.at(2) == QLatin1Char('/'));
}

// The visible regular files of a folder (no links, no folders, no dot
// files), newest first.
QList<FolderEntry> plainFiles(const QString& folder)
{
    QList<FolderEntry> result;
    for (const FolderEntry& entry : FileUtil::VisibleEntries(folder)) {
        if (entry.regular)
            result.append(entry);
    }
    std::stable_sort(result.begin(), result.end(), FileUtil::NewerFirst);
    return result;
}

} // namespace

QString FileUtil::JoinPath(const QString& base, const QString& name)
{
    QString rest = name;
    while (rest.startsWith(QLatin1Char('/')) || rest.startsWith(QLatin1Char('\\')))
        rest.remove(0, 1);
    if (isDrivePath(rest))
        return rest;
    const QString folder = QDir::cleanPath(QDir(base).absolutePath());
    if (rest.isEmpty())
        return folder;
    return folder.endsWith(QLatin1Char('/')) ? folder + rest : folder + QLatin1Char('/') + rest;
}

void FileUtil::SetCopyProgressHookForTests(CopyProgressHook hook)
{
    g_copyProgressHook.store(hook, std::memory_order_release);
}

bool FileUtil::IsFile(const QString& path)
{
    return isRegularFilePath(nativePath(path));
}

bool FileUtil::MakeDir(const QString& path)
{
    if (path.isEmpty())
        return false;
    if (isDirectoryPath(nativePath(path)))
        return true;
    return QDir().mkpath(path);
}

bool FileUtil::MakeFileDir(const QString& filePath)
{
    if (filePath.isEmpty())
        return false;
    return MakeDir(QFileInfo(filePath).absolutePath());
}

bool FileUtil::CopyFileTo(const QString& source, const QString& destination, bool bOverwrite, qint64 maxBytes,
                          CopyFailure* failure)
{
    try {
        if (source.isEmpty() || destination.isEmpty())
            return false;
        // The same path also when written with the other separator.
        const auto normalised = [](const QString& p) {
            return QDir::cleanPath(QFileInfo(QString(p).replace(QLatin1Char('\\'), QLatin1Char('/'))).absoluteFilePath());
        };
        if (normalised(source) == normalised(destination))
            return false;
        const QByteArray src = nativePath(source);
        if (!isRegularFilePath(src))
            return false;
        MakeFileDir(destination);
        int spaceError = 0;
        const bool ok = copyFileAt(AT_FDCWD, src.constData(), true, AT_FDCWD, nativePath(destination).constData(),
                                   bOverwrite, maxBytes, &spaceError);
        if (!ok && spaceError != 0 && failure) {
            failure->path = source;
            failure->error = spaceError;
        }
        return ok;
    } catch (...) {
        return false;
    }
}

bool FileUtil::CopyDirTo(const QString& source, const QString& destination, bool bOverwrite, qint64 maxBytes,
                         CopyFailure* failure)
{
    try {
        if (source.isEmpty() || destination.isEmpty())
            return false;
        QByteArray dst = nativePath(destination);
        while (dst.size() > 1 && dst.endsWith('/'))
            dst.chop(1);
        if (!isDirectoryPath(dst) && ::mkdir(dst.constData(), 0777) != 0) {
            if (failure && isSpaceError(errno)) {
                failure->path = source;
                failure->error = errno;
            }
            return false;
        }
        Fd dstFd(::open(dst.constData(), kDirOpenFlags));
        struct stat dstStat;
        if (!dstFd.valid() || ::fstat(dstFd.get(), &dstStat) != 0)
            return false;
        // The source given by the caller may be a link to a folder (taken as
        // that folder, like find -H); links inside it are never followed.
        Fd srcFd(::open(nativePath(source).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!srcFd.valid())
            return true; // nothing to list
        struct stat srcStat;
        if (::fstat(srcFd.get(), &srcStat) != 0 || sameFile(srcStat, dstStat))
            return false; // a folder onto itself
        QString srcPath = source;
        while (srcPath.size() > 1 && (srcPath.endsWith(QLatin1Char('/')) || srcPath.endsWith(QLatin1Char('\\'))))
            srcPath.chop(1);
        return copyTree(srcFd.get(), dstFd.get(), bOverwrite, TreeRoot{dstStat.st_dev, dstStat.st_ino}, maxBytes,
                        srcPath, failure);
    } catch (...) {
        return false;
    }
}

void FileUtil::RemoveDir(const QString& path)
{
    if (path.isEmpty())
        return;
    QByteArray p = nativePath(path);
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    Fd dirFd(::open(p.constData(), kDirOpenFlags));
    if (!dirFd.valid())
        return;
    removeTreeContents(dirFd.get());
    dirFd.reset();
    // rmdir never follows a link put in its place meanwhile.
    ::rmdir(p.constData());
}

QString FileUtil::GetParentDir(const QString& path)
{
    const QString p = withoutOneTrailingSeparator(path);
    const int sep = lastSeparator(p);
    if (sep < 0)
        return QString();
    if (p.at(sep) == QLatin1Char('\\'))
        return p.left(sep + 1);
    // The parent of a name directly below the root is the root itself.
    return sep == 0 ? QStringLiteral("/") : p.left(sep);
}

QString FileUtil::GetFileName(const QString& path)
{
    const QString p = withoutOneTrailingSeparator(path);
    const int sep = lastSeparator(p);
    return sep < 0 ? QString() : p.mid(sep + 1);
}

bool FileUtil::IsGetLatestFile(const QString& path, QList<QString>& files)
{
    static const QRegularExpression marker(QStringLiteral("(.*)(\\[latest_)(\\d+)(\\])"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (!marker.match(path).hasMatch())
        return false;

    const QString slashed = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const int sep = slashed.lastIndexOf(QLatin1Char('/'));
    const QString folder = sep < 0 ? slashed : slashed.left(sep);
    const QString name = sep < 0 ? QString() : slashed.mid(sep + 1);
    ZLOG << outsideText(folder);

    const QRegularExpressionMatch nameMatch = marker.match(name);
    if (!nameMatch.hasMatch())
        return false;
    const QString prefix = nameMatch.captured(1);
    bool fits = false;
    unsigned count = nameMatch.captured(3).toUInt(&fits);
    if (!fits)
        count = 0;
    ZLOG << "search path: " << outsideText(folder) << ", searchFile: " << outsideText(prefix) << ", count: " << count;

    if (!isDirectoryPath(nativePath(folder)))
        return false;
    const QDir dir(folder);
    for (const FolderEntry& candidate : plainFiles(folder)) {
        if (!candidate.name.startsWith(prefix))
            continue;
        const QString found = QDir::cleanPath(dir.absoluteFilePath(candidate.name));
        files.append(found);
        ZLOG << found;
        if (static_cast<unsigned>(files.size()) >= count)
            break;
    }
    return true;
}

bool FileUtil::NewerFirst(const FolderEntry& a, const FolderEntry& b)
{
    if (a.mtimeSec != b.mtimeSec)
        return a.mtimeSec > b.mtimeSec;
    if (a.mtimeNsec != b.mtimeNsec)
        return a.mtimeNsec > b.mtimeNsec;
    return a.name < b.name;
}

QList<FolderEntry> FileUtil::VisibleEntries(const QString& folder)
{
    QList<FolderEntry> result;
    Fd dirFd(::open(nativePath(folder).constData(), kDirOpenFlags));
    std::vector<DirEntry> entries;
    if (!dirFd.valid() || !listDirectory(dirFd.get(), entries))
        return result;
    for (const DirEntry& entry : entries) {
        const std::string& name = entry.name;
        struct stat st;
        if (name[0] == '.' || ::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISLNK(st.st_mode))
            continue;
        result.append({QFile::decodeName(QByteArray::fromStdString(name)), static_cast<qint64>(st.st_mtim.tv_sec),
                       st.st_mtim.tv_nsec, S_ISREG(st.st_mode)});
    }
    return result;
}

int FileUtil::OpenForReading(const std::string& path, qint64* size, qint64* mtime)
{
    return OpenForReadingAt(AT_FDCWD, path, size, mtime);
}

int FileUtil::OpenForReadingAt(int dirFd, const std::string& name, qint64* size, qint64* mtime)
{
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (size)
        *size = static_cast<qint64>(st.st_size);
    if (mtime)
        *mtime = static_cast<qint64>(st.st_mtim.tv_sec);
    return fd;
}

qint64 FileUtil::ReadFull(int fd, char* buffer, qint64 size)
{
    return ReadFullAt(fd, buffer, size, -1);
}

qint64 FileUtil::ReadFullAt(int fd, char* buffer, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const off_t pos = offset < 0 ? -1 : static_cast<off_t>(offset + done);
        const ssize_t n = readOnce(fd, buffer + done, static_cast<size_t>(size - done), pos);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

int FileUtil::OpenFolderAt(int dirFd, const std::string& path)
{
    return path.empty() ? -1 : ::openat(dirFd, path.c_str(), kDirOpenFlags);
}

void FileUtil::CloseFile(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

bool FileUtil::RemoveFile(const std::string& path)
{
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool DirExists(const std::string& path)
{
    // A path given directly may be a link to a folder, as it may be one to a
    // file (FileExists); walks below it still never follow links.
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path)
{
    return isRegularFilePath(QByteArray::fromStdString(path));
}

PathKind KindOfPath(const std::string& path)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return PathKind::Other;
    if (S_ISREG(st.st_mode))
        return PathKind::File;
    return S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
}

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement)
{
    if (pattern.empty())
        return;
    std::string::size_type pos = 0;
    while ((pos = text.find(pattern, pos)) != std::string::npos) {
        text.replace(pos, pattern.size(), replacement);
        pos += replacement.size();
    }
}

std::string TreeFiles::path(size_t index) const
{
    const File& file = files[index];
    std::string prefix = root;
    if (prefix.back() != '/')
        prefix += '/';
    return prefix + folders[file.folder] + file.name;
}

bool ListTreeFiles(const std::string& folder, TreeFiles& tree)
{
    tree = TreeFiles();
    if (folder.empty() || !DirExists(folder))
        return false;
    tree.root = folder;
    Fd dirFd(::open(folder.c_str(), kDirOpenFlags));
    if (dirFd.valid())
        listTree(dirFd.get(), std::string(), tree);
    return !tree.files.empty();
}

bool ListFilesRecursive(const std::string& folder, QList<std::string>& files)
{
    TreeFiles tree;
    ListTreeFiles(folder, tree);
    files.reserve(files.size() + static_cast<qsizetype>(tree.files.size()));
    for (size_t i = 0; i < tree.files.size(); ++i)
        files.append(tree.path(i));
    return !tree.root.empty() && !files.isEmpty();
}
