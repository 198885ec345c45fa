#pragma once

#include <cstdint>
#include <string>

namespace zb {

// Copies the plain file `from` to the new file `to` (mode 0600, flushed to
// disk), giving its size and SHA-256 as read; false with the reason (and no
// `to` left behind).
bool copyHashed(const std::string& from, const std::string& to, int64_t* size, std::string* sha256,
                std::string* error);
// Size and SHA-256 of a plain file; false with the reason.
bool hashFile(const std::string& path, int64_t* size, std::string* sha256, std::string* error);

} // namespace zb
