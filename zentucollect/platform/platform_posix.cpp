#include "platform/platform.h"

#include <QString>

#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/appdatapath.h"

namespace platform {
namespace {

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

} // namespace

std::string namedLockFileName(const std::string& name)
{
    std::string out;
    out.reserve(name.size() + 5);
    for (char c : name)
        out += isLockNameChar(c) ? c : '_';
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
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
    Dl_info info {};
    static const int anchor = 0;
    if (dladdr(&anchor, &info) == 0 || !info.dli_fname)
        return std::string();
    return info.dli_fname;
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
