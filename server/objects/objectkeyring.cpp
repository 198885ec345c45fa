/*
 * Holds the object keys in memory as a copy of the key file and refreshes it when the file's
 * inode, size or modification time differ. Taking the current key checks the file on each call,
 * while a lookup by id does so only when the id is unknown. Both work under the mutex and hand out
 * copies, so a reload does not disturb a key already given out. Adding a key changes only the
 * file; open rings pick it up through the same check.
 */
#include "objects/objectkeyring.h"

#include "base/crypto.h"
#include "base/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace zb {

namespace {

constexpr size_t kKeyBytes = 32;

std::string newKeyLine(ObjectKeyRing::Key* key, std::string* error)
{
    std::string bytes(kKeyBytes, '\0');
    if (!randomBytes(&bytes[0], bytes.size())) {
        *error = "cannot make a random key";
        return std::string();
    }
    key->bytes = bytes;
    key->id = ObjectKeyRing::idOf(bytes);
    return toHex(bytes) + "\n";
}

} // namespace

// The first 16 hex digits of the digest decode to the 8 bytes of the id. The fixed text in front
// is part of the hash: changing it would change every id, and ids already stored in objects would
// match no key.
std::string ObjectKeyRing::idOf(const std::string& keyBytes)
{
    // A hash of the key, so the id says nothing that helps find the key.
    std::string id;
    fromHex(sha256Hex("zentu objects key id\n" + keyBytes).substr(0, 16), &id);
    return id;
}

// One malformed line refuses the whole file. Keys from the lines before it may already be in the
// output, so callers must not use it after a false.
bool ObjectKeyRing::readKeys(const std::string& path, std::vector<Key>* keys, std::string* error)
{
    std::string text;
    if (!readWholeFile(path, &text, 64 * 1024)) {
        *error = "cannot read the objects key file " + path;
        return false;
    }
    keys->clear();
    size_t start = 0;
    int line = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string hex = text.substr(start, end - start);
        start = end + 1;
        ++line;
        // Accepts files with CRLF line ends; blank lines are skipped but still counted for the
        // error message.
        if (!hex.empty() && hex.back() == '\r')
            hex.pop_back();
        if (hex.empty())
            continue;
        Key key;
        if (hex.size() != 2 * kKeyBytes || !fromHex(hex, &key.bytes)) {
            *error = "objects key file " + path + ": line " + std::to_string(line) + " is not 64 hex characters";
            return false;
        }
        key.id = idOf(key.bytes);
        keys->push_back(std::move(key));
    }
    if (keys->empty()) {
        *error = "objects key file " + path + " holds no key";
        return false;
    }
    return true;
}

bool ObjectKeyRing::open(const std::string& path, bool create, std::string* error)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_path = path;
    m_keys.clear();
    if (!fileExists(path)) {
        if (!create)
            return true;
        Key key;
        const std::string line = newKeyLine(&key, error);
        bool existed = false;
        if (line.empty())
            return false;
        // Another process may create the file after the check above. That is not an error: the key
        // made here is dropped and the file's own keys are read below.
        if (!createFileExclusively(path, line, 0600, &existed) && !existed) {
            *error = "cannot create the objects key file " + path;
            return false;
        }
    }
    // No real file has size -1, so this forces the read even if the same file was read before.
    m_size = -1;
    return reloadIfChanged(error);
}

// The caller must hold the mutex. Returns true both when nothing changed and after a successful
// read.
bool ObjectKeyRing::reloadIfChanged(std::string* error)
{
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) {
        if (errno == ENOENT && m_size < 0)
            return true; // no file yet: an empty ring
        *error = "cannot read the objects key file " + m_path;
        return false;
    }
    if (st.st_ino == m_inode && st.st_size == m_size && st.st_mtim.tv_sec == m_mtime.tv_sec &&
        st.st_mtim.tv_nsec == m_mtime.tv_nsec)
        return true;
    // Read into a local list, so a failure leaves the ring's keys as they were. The stamp stored
    // below was taken before the read, so a file replaced in between differs from it and is read
    // again next time.
    std::vector<Key> keys;
    if (!readKeys(m_path, &keys, error))
        return false;
    m_keys = std::move(keys);
    m_inode = st.st_ino;
    m_size = st.st_size;
    m_mtime = st.st_mtim;
    return true;
}

bool ObjectKeyRing::current(Key* out)
{
    std::lock_guard<std::mutex> hold(m_lock);
    std::string ignored;
    reloadIfChanged(&ignored); // a broken new file keeps the keys already read
    if (m_keys.empty())
        return false;
    *out = m_keys.front();
    return true;
}

bool ObjectKeyRing::find(const std::string& id, Key* out)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // The first pass looks through the keys in memory; only on a miss is the file checked, and the
    // second pass sees what that brought in.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Key& k : m_keys) {
            if (k.id == id) {
                *out = k;
                return true;
            }
        }
        std::string ignored;
        if (pass == 0)
            reloadIfChanged(&ignored);
    }
    return false;
}

bool ObjectKeyRing::addNewKey(const std::string& path, Key* added, std::string* error)
{
    std::string old;
    if (fileExists(path) && !readWholeFile(path, &old, 64 * 1024)) {
        *error = "cannot read the objects key file " + path;
        return false;
    }
    const std::string line = newKeyLine(added, error);
    if (line.empty())
        return false;
    if (!old.empty() && old.back() != '\n')
        old += '\n';
    // The new line goes in front because the first key is the current one. The file is replaced as
    // a whole, so a reader does not meet a half-written list.
    if (!writeFileAtomically(path, line + old, 0600)) {
        *error = "cannot write the objects key file " + path;
        return false;
    }
    return true;
}

} // namespace zb
