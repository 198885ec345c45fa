#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace zb {

// The install's keys for stored objects, from one key file (mode 0600): a
// 256-bit key per line as 64 hex characters, the first the current one that
// new objects are sealed with, the others older ones still read. Each key is
// known by an 8-byte id that sealed objects carry. `rotate` puts a new key
// first; a running server sees it at its next upload or at the first object
// sealed with a key it does not know yet.
class ObjectKeyRing {
public:
    struct Key {
        std::string id;    // 8 bytes
        std::string bytes; // 32 bytes
    };

    // Reads `path`; with `create`, a missing file is made with one new key.
    // Without it a missing file leaves the ring empty (plain objects stay
    // readable, sealed ones and new ones are refused).
    bool open(const std::string& path, bool create, std::string* error);

    const std::string& path() const { return m_path; }
    // The key new objects are sealed with; false when there is none.
    bool current(Key* out);
    // The key of `id`, reading the file again when it changed.
    bool find(const std::string& id, Key* out);

    // Puts a new random key first in the file (the others stay, for reading).
    static bool addNewKey(const std::string& path, Key* added, std::string* error);
    static std::string idOf(const std::string& keyBytes);

private:
    bool reloadIfChanged(std::string* error);
    static bool readKeys(const std::string& path, std::vector<Key>* keys, std::string* error);

    std::mutex m_lock;
    std::string m_path;
    std::vector<Key> m_keys;
    // What the file was when read, to notice a rotation.
    ino_t m_inode = 0;
    off_t m_size = -1;
    struct timespec m_mtime {};
};

} // namespace zb
