#pragma once

#include <string>

namespace zb {

// Copies the SQLite database `from` into a new file `to` with SQLite's
// online backup: a consistent snapshot of one moment, taken while the
// server goes on writing (pages changed during the copy make it start
// over, so it is done in one pass under a read transaction).
bool copySqliteDatabase(const std::string& from, const std::string& to, std::string* error);

} // namespace zb
