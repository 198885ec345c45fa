#pragma once

#include <string>

namespace zb {

// A file of the web console, built into the executable from
// server/console/assets/ (consoleassets.cpp is generated at build time).
struct ConsoleAsset {
    const char* path; // "/", "/console.js", "/console.css"
    const char* contentType;
    const char* text;
};

// Null when no console file has that path.
const ConsoleAsset* findConsoleAsset(const std::string& path);

} // namespace zb
