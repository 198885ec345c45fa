#pragma once

#include "console/consoleapi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zb {

class BackendDb;
class ObjectStore;
class ZipEntryReader;

// The console's log viewer: one entry of a stored archive read as text, a
// page of lines at a time, searched, or downloaded inflated. Every route
// inflates the entry from the stored object's ranged reads as it goes, so
// memory is a few blocks per request whatever the entry's size.
//   GET /api/objects/NAME/entries/INDEX           a page of lines
//   GET /api/objects/NAME/entries/INDEX/search    matching lines
//   GET /api/objects/NAME/entries/INDEX/download  the entry's bytes
// INDEX is the entry's place in the central directory (the listing's order).
class EntryViewer {
public:
    struct Limits {
        size_t defaultLines = 500;
        size_t maxLines = 5000;
        size_t maxPageBytes = 256 * 1024; // text of a page's lines
        size_t maxLineBytes = 64 * 1024;  // of one line; the rest is cut (and said)
        size_t textProbeBytes = 64 * 1024; // first block looked at for binary content
        uint64_t maxSearchBytes = 1024ull * 1024 * 1024; // of an entry searched
        int64_t searchMillis = 10000; // checked after every block
        size_t defaultMatches = 500;
        size_t maxMatches = 1000;
        size_t maxQueryBytes = 256;
    };
    static Limits limits();
    // Tests make the bounds small instead of making entries huge or slow.
    static void setLimitsForTests(const Limits& limits);

    EntryViewer(BackendDb& db, ObjectStore& store);

    // `parts` is the split path: api, objects, NAME, entries, INDEX[, what].
    AdminAnswer handle(const AdminRequest& request, const std::vector<std::string>& parts);

    // The file name a download is offered under: the entry's last path
    // element, an ASCII form for filename= and the UTF-8 one for filename*=.
    static std::string contentDisposition(const std::string& entryName);
    // False when the block holds a NUL byte or is not UTF-8 (a sequence cut
    // by the block's end counts as text when `cut`).
    static bool looksLikeText(const char* data, size_t length, bool cut);

private:
    bool openEntry(const std::string& object, const std::string& index, std::unique_ptr<ZipEntryReader>* reader,
                   AdminAnswer* refusal);
    AdminAnswer page(const AdminRequest& request, const std::string& object, uint64_t index, ZipEntryReader& reader);
    AdminAnswer search(const AdminRequest& request, ZipEntryReader& reader);
    AdminAnswer download(std::unique_ptr<ZipEntryReader> reader);
    bool isText(const std::string& object, const std::string& index, AdminAnswer* refusal);

    BackendDb& m_db;
    ObjectStore& m_store;
};

} // namespace zb
