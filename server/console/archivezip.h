#pragma once

#include "objects/objectstore.h"
#include "state/records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zb {

// One zip archive (entries stored, not compressed again) of several stored
// objects, made while it is read: each object is read from the store in
// pieces as its entry's bytes are asked for, its CRC-32 computed on the
// way (and written after it, in a data descriptor), so nothing is held
// whole and the first byte goes out at once. Reads must come in order, as
// an HTTP answer or a copy to a file takes them.
class ArchiveZip : public ObjectReader {
public:
    struct Member {
        std::string entryName; // "UID/NAME"
        ObjectRecord object;
    };

    // False (with the reason) when the members do not fit a zip archive
    // without Zip64: 65,535 entries, 4 GiB.
    static bool fits(const std::vector<Member>& members, std::string* problem);

    ArchiveZip(ObjectStore& store, std::vector<Member> members);

    int64_t size() const { return m_size; }
    ssize_t read(int64_t offset, char* buffer, size_t length) override;

private:
    // The bytes of one piece of the archive: a header, an object, a
    // descriptor, the central directory.
    struct Piece {
        enum Kind { Header, Data, Descriptor, Directory } kind;
        size_t member = 0;
        int64_t start = 0;
        int64_t length = 0;
    };

    std::string localHeader(size_t member) const;
    std::string descriptor(size_t member) const;
    std::string directory() const;
    ssize_t readData(const Piece& piece, int64_t within, char* buffer, size_t length);

    ObjectStore& m_store;
    std::vector<Member> m_members;
    std::vector<int64_t> m_offsets; // of each local header
    std::vector<uint32_t> m_crcs;
    std::vector<Piece> m_pieces;
    int64_t m_size = 0;
    int64_t m_next = 0; // the offset the next read must start at
    size_t m_openMember = static_cast<size_t>(-1);
    std::unique_ptr<ObjectReader> m_reader;
    std::string m_cached; // the bytes of the piece last made (header, descriptor, directory)
    size_t m_cachedPiece = static_cast<size_t>(-1);
};

struct ApiResult;
class BackendDb;

// Every stored archive of a collection's done tasks, named "UID/NAME";
// false with the refusal (none yet, no such collection, too large).
bool collectionArchives(BackendDb& db, const std::string& id, std::vector<ArchiveZip::Member>* out,
                        ApiResult* refusal);

} // namespace zb
