// Operators of the console (named tokens with a role, only their hashes
// kept) and the audit log of every change they make.
#include "state/db.h"

#include "state/sqlpage.h"
#include "state/sqlpool.h"
#include "state/sqlstatement.h"

namespace zb {

// Keeps the operators table and the audit log. An operator is added under a name not yet taken,
// found by the hash of the token and removed by name; adding and removing report true only if one
// row really changed. Audit records are appended, read back in filtered pages and dropped by age.
// Nothing here writes an audit record by itself, so the caller of a change has to call addAudit.
bool BackendDb::addOperator(const OperatorRecord& op)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "INSERT INTO operators(name, role, token_hash, created_at) VALUES(?, ?, ?, ?) "
                        "ON CONFLICT(name) DO NOTHING");
    st.bind(1, op.name).bind(2, op.role).bind(3, op.tokenHash).bind(4, op.createdAt);
    return st.run() && c->changes() == 1;
}

// The caller passes the hash, not the token. If nothing matches, out stays as it was.
bool BackendDb::findOperatorByToken(const std::string& tokenHash, OperatorRecord* out)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "SELECT name, role, token_hash, created_at FROM operators WHERE token_hash = ?");
    st.bind(1, tokenHash);
    if (!st.step())
        return false;
    *out = OperatorRecord{st.text(0), st.text(1), st.text(2), st.integer(3)};
    return true;
}

std::vector<OperatorRecord> BackendDb::listOperators()
{
    auto c = m_pool->lease();
    std::vector<OperatorRecord> out;
    SqlStatement st(*c, "SELECT name, role, token_hash, created_at FROM operators ORDER BY name");
    while (st.step())
        out.push_back(OperatorRecord{st.text(0), st.text(1), st.text(2), st.integer(3)});
    return out;
}

bool BackendDb::removeOperator(const std::string& name)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "DELETE FROM operators WHERE name = ?");
    st.bind(1, name);
    return st.run() && c->changes() == 1;
}

bool BackendDb::addAudit(const AuditRecord& r)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "INSERT INTO audit(at_ms, actor, role, action, target, address, detail) "
                        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, r.atMs).bind(2, r.actor).bind(3, r.role).bind(4, r.action).bind(5, r.target).bind(6, r.address);
    st.bind(7, r.detail);
    return st.run();
}

// Filters left empty add no condition; those that are set narrow the page together.
bool BackendDb::auditPage(const AuditFilter& f, const PageRequest& request, Page<AuditRecord>* out)
{
    auto c = m_pool->lease();
    // The 8 is the number of columns in the list, and the callback below reads them by position,
    // so change all three together.
    SqlPage page("audit", "id, at_ms, actor, role, action, target, address, detail", 8, "id", true);
    if (!f.actor.empty())
        page.where("actor = ?", {SqlValue::of(f.actor)});
    if (!f.action.empty())
        page.where("action = ?", {SqlValue::of(f.action)});
    page.search({"actor", "action", "target", "detail", "address"}, f.search);
    // The request's sort key is not read: the log is ordered by id alone, the one key sortKeys
    // offers for it.
    page.orderBy("id", true, request.descending).limit(request.limit);
    if (request.hasCursor)
        page.after(request.cursor);
    return page.run(*c, [out](const SqlStatement& st) {
        out->rows.push_back(AuditRecord{st.integer(0), st.integer(1), st.text(2), st.text(3), st.text(4),
                                        st.text(5), st.text(6), st.text(7)});
    }, &out->last, &out->more);
}

// Strictly older records go; one written at exactly timeMs stays.
void BackendDb::removeAuditBefore(int64_t timeMs)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "DELETE FROM audit WHERE at_ms < ?");
    st.bind(1, timeMs);
    st.run();
}

} // namespace zb
