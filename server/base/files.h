#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zb {

// Reads a whole file; false when it cannot be opened or read, or is larger
// than `maxBytes`.
bool readWholeFile(const std::string& path, std::string* out, size_t maxBytes = 1 << 20);

// Writes `content` to `path` so that a reader sees either the old file or the
// whole new one: a temporary file beside it, flushed to disk, then renamed.
bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode = 0644);

// Like writeFileAtomically, but fails (returning false and leaving the file
// alone) when `path` already exists; `existed` tells that case apart.
bool createFileExclusively(const std::string& path, const std::string& content, unsigned mode,
                           bool* existed);

// Writes all of `data` to a descriptor, going on after short writes and
// interruptions; false on an error.
bool writeAll(int fd, const char* data, size_t length);

// Flushes a folder's entries (after a rename into it).
bool syncFolder(const std::string& folder);

// Creates a folder and its parents; true when it exists afterwards.
bool makeFolders(const std::string& path, unsigned mode = 0755);

// Removes a folder tree we created ourselves; links inside are removed, never followed.
void removeTree(const std::string& path);

// The names in a folder but "." and ".."; *opened (when given) tells an
// empty folder from one that cannot be read.
std::vector<std::string> folderEntries(const std::string& folder, bool* opened = nullptr);

bool fileExists(const std::string& path);
// Size of a plain file, -1 when it is missing or not a plain file.
int64_t plainFileSize(const std::string& path);

std::string absolutePath(const std::string& path);
std::string joinPath(const std::string& folder, const std::string& name);

} // namespace zb
