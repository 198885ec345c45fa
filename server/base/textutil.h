#pragma once

#include <cstdint>
#include <string>

namespace zb {

// Decimal digits only (no sign, no blank), value at most `max`.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t* out);

bool isValidUtf8(const std::string& text);

// A text fit for one log line: control characters and bytes that are not
// printable ASCII are escaped, and long texts are cut at `maxLength`.
std::string escapeForLog(const std::string& text, size_t maxLength = 200);

// Every byte but RFC 3986's unreserved ones as %XX (capital hex): a query
// value as S3's signature expects it, a file name in a header's filename*.
std::string percentEncoded(const std::string& text);

// An object name: [A-Za-z0-9._-], 1 to 200 characters, not "." or "..".
bool isValidObjectName(const std::string& name);

// Deepest nesting of arrays and objects in a JSON text (strings skipped),
// found without parsing, so hostile input never reaches a recursive step.
int jsonNestingDepth(const std::string& text);

} // namespace zb
