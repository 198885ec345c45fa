/*
 * Provides named locks, folder and file checks, module lookup and library loading on top of Linux
 * system calls. tryNamedLock prepares the runtime folder, opens and locks a file in it, and
 * records path and descriptor in heldLocks, where releaseNamedLock finds them again. The two rely
 * on each other's order: the holder unlinks before it closes, and the taker compares its
 * descriptor with the path after locking. Module lookups ask the loader and pass what they find
 * through absoluteFilePath.
 */
#include "platform/platform.h"

#include <QString>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hx/appdatapath.h"

namespace platform {
namespace {

constexpr std::size_t kMaxLockNameLength = 200;

// FNV-1a: each byte is mixed in before the multiplication, which wraps modulo 2^64. The result
// becomes part of lock file names, so processes must compute it alike to meet on the same lock.
std::uint64_t fnv1a64(const std::string& text)
{
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool isLockNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '{' || c == '}' || c == '-';
}

constexpr int kMaxLockRetries = 100;

// The error number comes in as an argument, so the string building here cannot change it before it
// is used.
std::string errnoText(const char* what, const std::string& path, int error)
{
    return std::string(what) + " [" + path + "]: " + std::strerror(error);
}

// Lock file paths by the handles this process holds, so a release can
// unlink the file while it still holds the lock.
std::mutex& heldLocksMutex()
{
    static std::mutex mutex;
    return mutex;
}
// Touch the map only while holding heldLocksMutex.
std::map<int, std::string>& heldLocks()
{
    static std::map<int, std::string> locks;
    return locks;
}
std::string mainProgramPath()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

bool isMainProgramBase(const void* base)
{
    struct Search {
        const void* base;
        bool isMain;
    } search{base, false};
    // The first object of the list is the main program.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                // Load address plus segment address minus file offset is where the start of the
                // file is mapped. With 0, 0x401000 and 0x1000 that gives 0x400000, to be compared
                // with the base that dladdr reports.
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD &&
                    reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr - ph.p_offset) == s->base) {
                    s->isMain = true;
                    break;
                }
            }
            // A non-zero result ends the iteration, so no object after the first is looked at.
            return 1;
        },
        &search);
    return search.isMain;
}

std::string absoluteFilePath(const std::string& path)
{
    if (path.empty())
        return path;
    char buffer[PATH_MAX];
    // realpath also resolves links; when it fails, the path is returned as it was given.
    if (realpath(path.c_str(), buffer))
        return buffer;
    return path;
}

} // namespace

std::string namedLockFileName(const std::string& name)
{
    std::string out;
    out.reserve(name.size() + 5);
    for (char c : name)
        out += isLockNameChar(c) ? c : '_';
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    // A file name has at most NAME_MAX bytes; a long name keeps its start and
    // a hash of the whole, so distinct names stay distinct locks.
    if (out.size() > kMaxLockNameLength) {
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a64(name)));
        // 183 characters of the name, a dash and 16 hash digits make exactly 200, and 205 with the
        // suffix, which stays below the usual limit of 255 bytes.
        out = out.substr(0, kMaxLockNameLength - 17) + "-" + hash;
    }
    return out + ".lock";
}

bool makePrivateFolder(const std::string& path, std::string* error)
{
    auto fail = [error](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    // An entry that exists already is accepted at this point and judged below through its
    // descriptor.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(errnoText("mkdir", path, errno));
    // O_NOFOLLOW refuses a link and O_DIRECTORY anything but a folder. Owner and mode are then
    // checked and changed through the descriptor, so they concern the same folder even if the path
    // is replaced meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(errnoText("open", path, errno));
    struct stat st {};
    bool ok = false;
    // The results of `fail` are ignored in this chain, because the descriptor must still be
    // closed; `ok` simply stays false.
    if (fstat(fd, &st) != 0)
        fail(errnoText("fstat", path, errno));
    else if (st.st_uid != geteuid())
        fail("folder [" + path + "] is not ours (owner " + std::to_string(st.st_uid) + ")");
    else if ((st.st_mode & 0077) != 0 && fchmod(fd, 0700) != 0)
        fail(errnoText("chmod", path, errno));
    else
        ok = true;
    close(fd);
    return ok;
}

bool isOwnFolder(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

long long fileSize(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

bool removeFile(const std::string& path)
{
    // A file that was missing already counts as removed.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

LockAttempt tryNamedLock(const std::string& name)
{
    LockAttempt attempt;
    const std::string folder =
        QString::fromStdWString(HxUtility::AppDataPath::GetRuntimePath()).toStdString();
    if (folder.empty()) {
        attempt.error = "no runtime folder";
        return attempt;
    }
    if (!makePrivateFolder(folder, &attempt.error))
        return attempt;
    const std::string path = folder + "/" + namedLockFileName(name);
    for (int i = 0; i < kMaxLockRetries; ++i) {
        // A flock belongs to the open file, so a descriptor inherited by a started program would
        // keep the lock alive; O_CLOEXEC prevents that across exec.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            attempt.error = errnoText("open", path, errno);
            return attempt;
        }
        // Every attempt opens the file anew, so a second attempt within this process conflicts too
        // and is reported as held.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK)
                attempt.held = true;
            else
                attempt.error = errnoText("flock", path, error);
            return attempt;
        }
        // The previous holder may have unlinked the file between our open
        // and our flock: then this lock is on a file nobody else can find.
        struct stat byFd {};
        struct stat byPath {};
        // Example: a holder has inode 7, we open it, the holder unlinks and closes it. Our flock
        // on inode 7 succeeds, but the path is gone or names another inode, so the lock excludes
        // nobody and the loop starts over.
        if (fstat(fd, &byFd) == 0 && stat(path.c_str(), &byPath) == 0 && byFd.st_dev == byPath.st_dev &&
            byFd.st_ino == byPath.st_ino) {
            std::lock_guard<std::mutex> guard(heldLocksMutex());
            heldLocks()[fd] = path;
            attempt.handle = fd;
            return attempt;
        }
        // Closing gives up the useless lock; the number of tries is bounded, so constant changes
        // end in an error and not in an endless loop.
        close(fd);
    }
    attempt.error = "lock file [" + path + "] keeps changing";
    return attempt;
}

int acquireNamedLock(const std::string& name)
{
    return tryNamedLock(name).handle;
}

void releaseNamedLock(int handle)
{
    if (handle < 0)
        return;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(heldLocksMutex());
        const auto it = heldLocks().find(handle);
        if (it != heldLocks().end()) {
            path = it->second;
            // The entry has to go before the descriptor is closed: the number may be reused at
            // once by another thread's tryNamedLock, whose new entry would then be erased.
            heldLocks().erase(it);
        }
    }
    // Unlinked while still locked: a taker that opened the old file sees
    // the change after its flock and starts over.
    if (!path.empty())
        unlink(path.c_str());
    close(handle); // closing the descriptor drops the flock
}

std::string ownModulePath()
{
    // An object defined in this library, so its address leads dladdr to the library itself.
    static const int anchor = 0;
    return modulePathOfAddress(&anchor);
}

std::string modulePathOfAddress(const void* address)
{
    Dl_info info {};
    if (!address || dladdr(address, &info) == 0)
        return std::string();
    // The main program is named as it was started (possibly a bare name found
    // through PATH); the kernel knows its real file.
    std::string path = info.dli_fname ? info.dli_fname : "";
    if (path.empty() || path.find('/') == std::string::npos || isMainProgramBase(info.dli_fbase))
        path = mainProgramPath();
    return absoluteFilePath(path);
}

std::string loadedLibraryPathByName(const std::string& fileName)
{
    struct Search {
        const std::string* fileName;
        std::string found;
    } search{&fileName, std::string()};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            const auto slash = name.rfind('/');
            const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
            // The added dot limits the prefix match to version suffixes: "libhxui.so.1" is found,
            // "libhxui.so2" is not.
            if (base == *s->fileName || base.rfind(*s->fileName + ".", 0) == 0) {
                s->found = name;
                return 1;
            }
            return 0;
        },
        &search);
    return search.found.empty() ? std::string() : absoluteFilePath(search.found);
}

void* findLoadedLibrary(const std::string& absolutePath)
{
    return dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

void* loadLibrary(const std::string& absolutePath, std::string* error)
{
    // Clears an older message, so that the one read below belongs to this dlopen.
    dlerror();
    void* handle = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        const char* msg = dlerror();
        *error = msg ? msg : "unknown error";
    }
    return handle;
}

void* librarySymbol(void* handle, const char* name)
{
    return handle ? dlsym(handle, name) : nullptr;
}

void freeLibrary(void* handle)
{
    if (handle)
        dlclose(handle);
}

std::uint64_t tickCountMs()
{
    using namespace std::chrono;
    // The clock's starting point is unspecified, so only differences between two values mean
    // anything.
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace platform
