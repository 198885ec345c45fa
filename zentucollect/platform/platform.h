#pragma once

// The few kernel services the component needs beyond Qt: a machine-wide named
// lock, the component's own module, loading a library beside it, and a
// monotonic tick count.

#include <cstdint>
#include <string>

namespace platform {

// A named lock held by this process. The name may hold any characters; those
// outside [A-Za-z0-9._{}-] are replaced in the lock file's name. The lock is
// a flock(LOCK_EX | LOCK_NB) on a file in the host's private runtime folder,
// so taking it is atomic and a crashed holder's lock is released by the
// kernel. The holder unlinks the file before it lets go, so the folder does
// not grow with every task; a taker that finds its descriptor no longer
// names the path (unlinked meanwhile) tries again on the new file, so two
// processes never hold locks on different files of one name.
struct LockAttempt {
    int handle = -1;      // >= 0: this process now holds the lock
    bool held = false;    // another holder has it
    std::string error;    // neither: why the lock cannot be made (errno text)
};
LockAttempt tryNamedLock(const std::string& name);
// The handle of tryNamedLock, or -1 (held, or the lock cannot be made).
int acquireNamedLock(const std::string& name);
void releaseNamedLock(int handle);
// The lock file's name for a lock name (exposed for tests).
std::string namedLockFileName(const std::string& name);

// A real folder (not a link) owned by this user and closed to everybody
// else: made with mode 0700 when missing (its parent must exist), narrowed
// to 0700 when it is ours with a wider mode. False, with the reason in
// *error when given, for anything else.
bool makePrivateFolder(const std::string& path, std::string* error = nullptr);
// Whether `path` is a real folder (lstat: not a link) owned by this user.
bool isOwnFolder(const std::string& path);
// Size in bytes of the file at `path` (following links), -1 when it cannot
// be read.
long long fileSize(const std::string& path);
// Unlinks a file (never a folder); true when it is gone.
bool removeFile(const std::string& path);

// Full path of the component library itself (dladdr on an address inside it).
// Always absolute: the main program is read from /proc/self/exe, relative
// names are resolved.
std::string ownModulePath();
// Full absolute path of the loaded module that holds `address`; empty when
// no module holds it.
std::string modulePathOfAddress(const void* address);
// Full absolute path of a loaded library found by its file name
// ("libhxui.so", also matching "libhxui.so.1"); empty when none is loaded.
std::string loadedLibraryPathByName(const std::string& fileName);

// A library that this process has loaded already (dlopen with RTLD_NOLOAD),
// or null. The handle counts as a reference: give it back with freeLibrary.
void* findLoadedLibrary(const std::string& absolutePath);
// Loads a library by absolute path (RTLD_NOW | RTLD_LOCAL); null on failure,
// with the loader's message in *error.
void* loadLibrary(const std::string& absolutePath, std::string* error);
void* librarySymbol(void* handle, const char* name);
void freeLibrary(void* handle);

// Milliseconds of a monotonic clock.
std::uint64_t tickCountMs();

} // namespace platform
