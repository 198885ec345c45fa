/*
 * Reads, writes and lists files through POSIX calls and std::filesystem. Both whole-file writers
 * share one path: writeTemporarySibling() puts the complete, flushed content beside the target,
 * rename() or link() gives it the final name, and syncFolder() flushes the folder entry. The order
 * matters: a name given before the flush could, after a crash, point at incomplete content.
 */
#include "base/files.h"

#include "base/crypto.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace zb {

namespace {

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Writes a flushed temporary file beside `path` and returns its name, or
// empty text on failure (nothing is left behind then).
std::string writeTemporarySibling(const std::string& path, const std::string& content, unsigned mode)
{
    // Kept in the target's folder because rename() and link() do not work across file systems.
    const std::string temp = path + ".tmp-" + randomHex(8);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return std::string();
    // open() takes the umask off the mode, so fchmod() sets it exactly: 0644 under umask 077 would
    // otherwise end as 0600.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // close() stands first so that it runs even after a failure; its own error counts too.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return std::string();
    }
    return temp;
}

} // namespace

bool readWholeFile(const std::string& path, std::string* out, size_t maxBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string data;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (got == 0)
            break;
        data.append(buffer, static_cast<size_t>(got));
        // Checked after each chunk, so reading stops at most one buffer past the limit. A file of
        // exactly maxBytes passes.
        if (data.size() > maxBytes) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (ok)
        *out = std::move(data);
    return ok;
}

bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode)
{
    const std::string temp = writeTemporarySibling(path, content, mode);
    if (temp.empty())
        return false;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    syncFolder(folderOf(path));
    return true;
}

bool createFileExclusively(const std::string& path, const std::string& content, unsigned mode,
                           bool* existed)
{
    *existed = false;
    const std::string temp = writeTemporarySibling(path, content, mode);
    if (temp.empty())
        return false;
    // link() refuses an existing target, so two first runs cannot both win.
    const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
    // Saved at once, as unlink() may change errno.
    const int linkError = errno;
    ::unlink(temp.c_str());
    if (!linked) {
        *existed = linkError == EEXIST;
        return false;
    }
    syncFolder(folderOf(path));
    return true;
}

bool syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool makeFolders(const std::string& path, unsigned mode)
{
    // Each missing level is made with `mode`; levels that exist stay as they are.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        // For "/a/b" this acts at 2 and 4, making "/a" and then "/a/b"; starting at 1 skips the
        // root slash.
        if (pos != path.size() && path[pos] != '/')
            continue;
        const std::string level = path.substr(0, pos);
        if (::mkdir(level.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    // mkdir() reports EEXIST for a plain file as well, so the end result is checked. An empty path
    // skips the loop and fails here.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeTree(const std::string& path)
{
    std::error_code ec;
    // The error_code overload reports file system errors in ec instead of throwing; the caller is
    // not told of them.
    std::filesystem::remove_all(path, ec);
}

std::vector<std::string> folderEntries(const std::string& folder, bool* opened)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (opened)
        *opened = dir != nullptr;
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool fileExists(const std::string& path)
{
    struct stat st;
    // lstat() looks at a link itself, so a link whose target is missing still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

int64_t plainFileSize(const std::string& path)
{
    struct stat st;
    // A link to a plain file gives -1 too, as it is not followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

std::string absolutePath(const std::string& path)
{
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec)
        return path;
    // Works on the text alone: "a/../b" loses its "a/.." without a look at the disk, so the path
    // need not exist.
    return abs.lexically_normal().string();
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // After a short write of 4 out of 10 bytes, the next round starts at byte 4 with 6 left.
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace zb
