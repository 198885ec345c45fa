#include "platform/platform.h"

#include <QString>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

// The runtime folder must be a real folder of ours that nobody else can
// write, or another local user could plant or steal our locks.
bool isPrivateFolder(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
}

std::string mainProgramPath()
{
    char buffer[PATH_MAX];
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
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD &&
                    reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr - ph.p_offset) == s->base) {
                    s->isMain = true;
                    break;
                }
            }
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
        out = out.substr(0, kMaxLockNameLength - 17) + "-" + hash;
    }
    return out + ".lock";
}

int acquireNamedLock(const std::string& name)
{
    const std::string folder =
        QString::fromStdWString(HxUtility::AppDataPath::GetRuntimePath()).toStdString();
    if (folder.empty() || !isPrivateFolder(folder))
        return -1;
    const std::string path = folder + "/" + namedLockFileName(name);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void releaseNamedLock(int handle)
{
    if (handle >= 0)
        close(handle); // closing the descriptor drops the flock
}

std::string ownModulePath()
{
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
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace platform
