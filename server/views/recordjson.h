#pragma once

// The JSON form of the back end's records, one for the admin command line's
// --json and the console's API, so both always say the same.

#include "state/db.h"
#include "protocol/requestdata.h"

#include <string>
#include <vector>

namespace zb {

constexpr int64_t kCollectorAppId = 10558;
// A client whose last push poll began this recently is online: its long
// polls last at most 30 s and follow each other at once.
constexpr int64_t kOnlineWithinMs = 90 * 1000;

// The push message that makes a user's collector ask for its tasks now.
std::string collectPushText(int64_t logId);

// The task an upload belongs to: the newest task of the same user whose
// archive name ("<taskId>_<yyyyMMddhhmmss>_<machine id>.7z", the taskId made
// file-safe) the upload's name has; 0 when none.
int64_t taskOfUpload(const UploadRecord& upload, const std::vector<TaskRecord>& tasks);

Json taskJson(const TaskRecord& task);
// `task` null: no task is known for the upload.
Json uploadJson(const UploadRecord& upload, int64_t lastPartAt, const TaskRecord* task, int percent);
Json reportJson(const ReportRecord& report);
Json clientJson(const ClientRecord& client, int64_t nowMs);
Json objectJson(const ObjectRecord& object);
// One row per host: its application ids' polls under "apps".
Json hostJson(const HostRecord& host, int64_t nowMs);
Json auditJson(const AuditRecord& record);

// Every upload with its task, rate and newest part, oldest first.
Json uploadListJson(BackendDb& db);

// "no part yet", "part 0", "parts 0..4 unbroken", "stored, 5 parts, N bytes".
std::string uploadProgressText(const UploadRecord& upload);
// How much of the archive has arrived, 0-100, or -1 while its size is not
// known: clients never announce it, but every part is 2 MiB except the
// last, so a shorter part tells the size (or the complete upload does).
int uploadPercent(const UploadRecord& upload, const std::vector<PartRecord>& parts);
// Bytes per second over the upload's life so far (0 with no part).
int64_t uploadRate(const UploadRecord& upload, int64_t lastPartAt);

} // namespace zb
