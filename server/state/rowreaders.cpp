#include "state/rowreaders.h"

#include "state/sqlstatement.h"

namespace zb {

const char* const kTaskColumns = "log_id, task_id, uid, file, size, state, url, reason, created_at, updated_at";
const char* const kReportColumns = "id, kind, received_at_ms, code, message, data, uid, url, log_id, file, reason";
const char* const kObjectColumns = "name, file_name, size, sha256, upload_id, stored_at, uid";
const char* const kUploadColumns =
    "u.upload_id, u.name, u.uid, u.state, u.part_count, u.size, u.created_at, u.updated_at, "
    "(SELECT COUNT(*) FROM parts p WHERE p.upload_id = u.upload_id), "
    "(SELECT COALESCE(SUM(p.size), 0) FROM parts p WHERE p.upload_id = u.upload_id), u.store_ref, u.completing_at";

TaskRecord readTask(const SqlStatement& st)
{
    TaskRecord t;
    t.logId = st.integer(0);
    t.taskId = st.text(1);
    t.uid = st.text(2);
    t.file = st.text(3);
    t.size = st.integer(4);
    t.state = st.text(5);
    t.url = st.text(6);
    t.reason = st.text(7);
    t.createdAt = st.integer(8);
    t.updatedAt = st.integer(9);
    return t;
}

ReportRecord readReport(const SqlStatement& st)
{
    ReportRecord r;
    r.id = st.integer(0);
    r.kind = st.text(1);
    r.receivedAtMs = st.integer(2);
    r.code = static_cast<int>(st.integer(3));
    r.message = st.text(4);
    r.data = st.text(5);
    r.uid = st.text(6);
    r.url = st.text(7);
    r.logId = st.text(8);
    r.file = st.text(9);
    r.reason = st.text(10);
    return r;
}

ObjectRecord readObject(const SqlStatement& st)
{
    return ObjectRecord{st.text(0), st.text(1), st.integer(2), st.text(3), st.text(4), st.integer(5), st.text(6)};
}

UploadRecord readUpload(const SqlStatement& st)
{
    UploadRecord u;
    u.uploadId = st.text(0);
    u.name = st.text(1);
    u.uid = st.text(2);
    u.state = st.text(3);
    u.partCount = st.integer(4);
    u.size = st.integer(5);
    u.createdAt = st.integer(6);
    u.updatedAt = st.integer(7);
    u.partsReceived = st.integer(8);
    u.bytesReceived = st.integer(9);
    u.storeRef = st.text(10);
    u.completingAt = st.integer(11);
    return u;
}

int64_t contiguousPartsOf(SqlConnection& db, const std::string& uploadId)
{
    SqlStatement st(db, "SELECT part_number FROM parts WHERE upload_id = ? ORDER BY part_number");
    st.bind(1, uploadId);
    int64_t expected = 0;
    while (st.step()) {
        if (st.integer(0) != expected)
            break;
        ++expected;
    }
    return expected;
}

} // namespace zb
