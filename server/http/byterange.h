#pragma once

#include <cstdint>
#include <string>

namespace zb::http {

// The part of a file a "Range" header asks for. One range of bytes is
// served; several ranges or a form not understood get the whole file.
struct ByteRange {
    int64_t first = 0;
    int64_t length = 0;
    bool partial = false;       // answer 206 with Content-Range
    bool unsatisfiable = false; // answer 416
};

ByteRange pickByteRange(const std::string& header, int64_t size);

} // namespace zb::http
