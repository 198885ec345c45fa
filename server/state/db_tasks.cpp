// Tasks and the report / failure requests received for them.
#include "state/db.h"

#include "state/rowreaders.h"
#include "state/sqlpool.h"
#include "state/sqlstatement.h"

#include "base/clock.h"

namespace zb {

bool BackendDb::addTask(const std::string& taskId, const std::string& uid, const std::string& file,
                        int64_t size, int64_t* logId)
{
    auto c = m_pool->lease();
    const int64_t now = nowSeconds();
    SqlStatement st(*c, "INSERT INTO tasks(task_id, uid, file, size, created_at, updated_at) "
                        "VALUES(?, ?, ?, ?, ?, ?) RETURNING log_id");
    st.bind(1, taskId).bind(2, uid).bind(3, file).bind(4, size).bind(5, now).bind(6, now);
    if (!st.step())
        return false;
    *logId = st.integer(0);
    return st.run();
}

std::vector<TaskRecord> BackendDb::pendingTasks(const std::string& uid)
{
    auto c = m_pool->lease();
    std::vector<TaskRecord> out;
    const std::string sql = std::string("SELECT ") + kTaskColumns +
                            " FROM tasks WHERE uid = ? AND state = 'pending' ORDER BY log_id";
    SqlStatement st(*c, sql.c_str());
    st.bind(1, uid);
    while (st.step())
        out.push_back(readTask(st));
    return out;
}

std::vector<TaskRecord> BackendDb::listTasks()
{
    auto c = m_pool->lease();
    std::vector<TaskRecord> out;
    const std::string sql = std::string("SELECT ") + kTaskColumns + " FROM tasks ORDER BY log_id";
    SqlStatement st(*c, sql.c_str());
    while (st.step())
        out.push_back(readTask(st));
    return out;
}

bool BackendDb::findTask(int64_t logId, TaskRecord* out)
{
    auto c = m_pool->lease();
    const std::string sql = std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE log_id = ?";
    SqlStatement st(*c, sql.c_str());
    st.bind(1, logId);
    if (!st.step())
        return false;
    *out = readTask(st);
    return true;
}

namespace {

// Runs `update` (binding value, now, logId) that moves a task out of any
// state but done; a task that was done already keeps what it has and gives
// true with *alreadyDone set.
bool settleTask(SqlConnection& c, const char* update, const std::string& value, int64_t logId, bool* alreadyDone)
{
    if (alreadyDone)
        *alreadyDone = false;
    SqlStatement st(c, update);
    st.bind(1, value).bind(2, nowSeconds()).bind(3, logId);
    if (!st.run())
        return false;
    if (c.changes() == 1)
        return true;
    SqlStatement done(c, "SELECT 1 FROM tasks WHERE log_id = ? AND state = 'done'");
    done.bind(1, logId);
    if (!done.step())
        return false;
    if (alreadyDone)
        *alreadyDone = true;
    return true;
}

} // namespace

bool BackendDb::markTaskDone(int64_t logId, const std::string& url, bool* alreadyDone)
{
    auto c = m_pool->lease();
    // A done task keeps its first URL: a second report (a resend, or another
    // client) must never point the task at another object.
    return settleTask(*c, "UPDATE tasks SET state = 'done', url = ?, updated_at = ? "
                          "WHERE log_id = ? AND state <> 'done'",
                      url, logId, alreadyDone);
}

bool BackendDb::markTaskFailed(int64_t logId, const std::string& reason, bool* alreadyDone)
{
    auto c = m_pool->lease();
    // One condition in the update itself, so a report and a failure of two
    // computers arriving together cannot undo the report.
    return settleTask(*c, "UPDATE tasks SET state = 'failed', reason = ?, updated_at = ? "
                          "WHERE log_id = ? AND state <> 'done'",
                      reason, logId, alreadyDone);
}

bool BackendDb::addReport(const ReportRecord& r)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "INSERT INTO reports(kind, received_at_ms, code, message, data, uid, url, "
                             "log_id, file, reason) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, r.kind).bind(2, r.receivedAtMs).bind(3, static_cast<int64_t>(r.code)).bind(4, r.message);
    st.bind(5, r.data).bind(6, r.uid).bind(7, r.url).bind(8, r.logId).bind(9, r.file).bind(10, r.reason);
    return st.run();
}

std::vector<ReportRecord> BackendDb::listReports()
{
    auto c = m_pool->lease();
    std::vector<ReportRecord> out;
    SqlStatement st(*c, std::string("SELECT ") + kReportColumns + " FROM reports ORDER BY id");
    while (st.step())
        out.push_back(readReport(st));
    return out;
}

} // namespace zb
