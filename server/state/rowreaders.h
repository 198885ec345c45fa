#pragma once

#include "state/records.h"

#include <cstdint>
#include <string>

namespace zb {

class SqlConnection;
class SqlStatement;

// The columns of each table's records, in the order the readers below take
// them from column 0 on, so every query of a table names and reads them
// the same way.
extern const char* const kTaskColumns;
extern const char* const kReportColumns;
extern const char* const kObjectColumns;
// The upload's row with its parts' count and byte total (an alias "u" for uploads).
extern const char* const kUploadColumns;

TaskRecord readTask(const SqlStatement& st);
ReportRecord readReport(const SqlStatement& st);
ObjectRecord readObject(const SqlStatement& st);
// All but contiguousParts, which takes a query of its own.
UploadRecord readUpload(const SqlStatement& st);
// The unbroken run of an upload's parts from part 0 on.
int64_t contiguousPartsOf(SqlConnection& db, const std::string& uploadId);

} // namespace zb
