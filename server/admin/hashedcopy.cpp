/*
 * Reads a file once and yields its byte count and SHA-256, with or without writing a copy.
 * copyHashed and hashFile open and close the descriptors, and the pump loop they share moves the
 * bytes. It hashes the same buffer it writes, so the digest needs no second reading of the source.
 */
#include "admin/hashedcopy.h"

#include "base/crypto.h"
#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zb {

namespace {

constexpr size_t kBuffer = 1 << 20;

// Reads errno, so it must run before another call, such as close, can change it.
std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Reads `in` to its end, hashing, and writing to `out` unless it is -1.
bool pump(int in, int out, int64_t* size, std::string* sha256, const std::string& from, const std::string& to,
          std::string* error)
{
    std::vector<char> buffer(kBuffer);
    Sha256Stream hash;
    *size = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = errnoText("cannot read " + from);
            return false;
        }
        if (got == 0)
            break;
        hash.update(buffer.data(), static_cast<size_t>(got));
        if (out >= 0 && !writeAll(out, buffer.data(), static_cast<size_t>(got))) {
            *error = errnoText("cannot write " + to);
            return false;
        }
        *size += got;
    }
    *sha256 = hash.finishHex();
    return true;
}

} // namespace

bool copyHashed(const std::string& from, const std::string& to, int64_t* size, std::string* sha256,
                std::string* error)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        *error = errnoText("cannot open " + from);
        return false;
    }
    // O_EXCL makes an existing target an error, and that error returns before the unlink below, so
    // a file that was already there survives.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        *error = errnoText("cannot create " + to);
        ::close(in);
        return false;
    }
    bool ok = pump(in, out, size, sha256, from, to, error);
    ::close(in);
    if (ok && ::fsync(out) != 0) {
        *error = errnoText("cannot flush " + to);
        ok = false;
    }
    // close can report a late write error, so it counts as a failure. It runs even when ok is
    // false; the ok test only keeps the first error text.
    if (::close(out) != 0 && ok) {
        *error = errnoText("cannot write " + to);
        ok = false;
    }
    if (!ok)
        ::unlink(to.c_str());
    return ok;
}

bool hashFile(const std::string& path, int64_t* size, std::string* sha256, std::string* error)
{
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        *error = errnoText("cannot open " + path);
        return false;
    }
    const bool ok = pump(in, -1, size, sha256, path, std::string(), error);
    ::close(in);
    return ok;
}

} // namespace zb
