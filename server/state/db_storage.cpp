// Tokens, multipart uploads, their parts and the stored objects.
#include "state/db.h"

#include "state/rowreaders.h"
#include "state/sqlpool.h"
#include "state/sqlstatement.h"

namespace zb {

// Keeps the rows behind tokens and multipart uploads, up to the finished object. An upload is
// added, its parts are recorded as they arrive, one caller claims the completion, and storeObject
// then writes the object and closes the upload in one transaction; releaseCompletion gives the
// claim back if that does not happen. The state 'receiving' together with completing_at holds this
// progress in the database, so several processes can share it. Only rows are handled here; the
// bytes are the caller's concern.
bool BackendDb::addToken(const std::string& tokenHash, const TokenRecord& token)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "INSERT INTO tokens(token_hash, name, uid, expires_at) VALUES(?, ?, ?, ?)");
    st.bind(1, tokenHash).bind(2, token.name).bind(3, token.uid).bind(4, token.expiresAt);
    return st.run();
}

// Expiry is not checked: a token past its time is still found, and the caller has to compare
// expiresAt with the clock. When nothing matches, out is left alone.
bool BackendDb::findToken(const std::string& tokenHash, TokenRecord* out)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "SELECT name, uid, expires_at FROM tokens WHERE token_hash = ?");
    st.bind(1, tokenHash);
    if (!st.step())
        return false;
    out->name = st.text(0);
    out->uid = st.text(1);
    out->expiresAt = st.integer(2);
    return true;
}

int BackendDb::expireAllTokens(int64_t now)
{
    auto c = m_pool->lease();
    // Only tokens still running at now are cut short. With now at 100, one expiring at 150 is set
    // to 100 and counted, while one that expired at 80 keeps its time, so removal by age still
    // sees the true value.
    SqlStatement st(*c, "UPDATE tokens SET expires_at = ? WHERE expires_at > ?");
    st.bind(1, now).bind(2, now);
    return st.run() ? c->changes() : 0;
}

void BackendDb::removeTokensExpiredBefore(int64_t time)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "DELETE FROM tokens WHERE expires_at < ?");
    st.bind(1, time);
    st.run();
}

// The creation time is also the first update time, so an upload that never receives a part still
// becomes idle and is found by uploadsIdleSince.
bool BackendDb::addUpload(const std::string& uploadId, const std::string& name, const std::string& uid,
                          int64_t now, const std::string& storeRef)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "INSERT INTO uploads(upload_id, name, uid, created_at, updated_at, store_ref) "
                        "VALUES(?, ?, ?, ?, ?, ?)");
    st.bind(1, uploadId).bind(2, name).bind(3, uid).bind(4, now).bind(5, now).bind(6, storeRef);
    return st.run();
}

bool BackendDb::findUpload(const std::string& uploadId, UploadRecord* out)
{
    auto c = m_pool->lease();
    const std::string sql = std::string("SELECT ") + kUploadColumns + " FROM uploads u WHERE u.upload_id = ?";
    SqlStatement st(*c, sql.c_str());
    st.bind(1, uploadId);
    if (!st.step())
        return false;
    *out = readUpload(st);
    // Counted by a separate query on the same lease, since the selected columns do not hold it.
    out->contiguousParts = contiguousPartsOf(*c, uploadId);
    return true;
}

// A part sent again under the same number replaces the earlier size, time and etag instead of
// adding a row.
bool BackendDb::recordPart(const std::string& uploadId, int64_t number, int64_t size, int64_t now,
                           const std::string& etag)
{
    auto c = m_pool->lease();
    SqlTransaction tx(*c);
    SqlStatement part(*c, "INSERT INTO parts(upload_id, part_number, size, received_at, etag) "
                          "VALUES(?, ?, ?, ?, ?) ON CONFLICT(upload_id, part_number) "
                          "DO UPDATE SET size = excluded.size, received_at = excluded.received_at, "
                          "etag = excluded.etag");
    part.bind(1, uploadId).bind(2, number).bind(3, size).bind(4, now).bind(5, etag);
    // Moves the upload's own time along with the part, in the same transaction, because
    // uploadsIdleSince looks at updated_at and not at the parts.
    SqlStatement touch(*c, "UPDATE uploads SET updated_at = ? WHERE upload_id = ?");
    touch.bind(1, now).bind(2, uploadId);
    return tx.active() && part.run() && touch.run() && tx.commit();
}

std::vector<PartRecord> BackendDb::parts(const std::string& uploadId)
{
    auto c = m_pool->lease();
    std::vector<PartRecord> out;
    SqlStatement st(*c, "SELECT part_number, size, etag FROM parts WHERE upload_id = ? ORDER BY part_number");
    st.bind(1, uploadId);
    while (st.step())
        out.push_back(PartRecord{st.integer(0), st.integer(1), st.text(2)});
    return out;
}

std::vector<UploadRecord> BackendDb::listUploads()
{
    auto c = m_pool->lease();
    std::vector<UploadRecord> out;
    // Arrival order: SQLite's rowid, PostgreSQL's created_order column.
    const char* arrival = c->dialect() == SqlDialect::Sqlite ? "u.rowid" : "u.created_order";
    const std::string sql =
        std::string("SELECT ") + kUploadColumns + " FROM uploads u ORDER BY u.created_at, " + arrival;
    SqlStatement st(*c, sql.c_str());
    while (st.step())
        out.push_back(readUpload(st));
    // Runs after the listing has been read to its end, with one more query for each upload.
    for (auto& u : out)
        u.contiguousParts = contiguousPartsOf(*c, u.uploadId);
    return out;
}

// Measures from the last activity, unlike incompleteUploadsCreatedBefore, which goes by the start.
// An old upload that still receives parts is not listed here.
std::vector<std::string> BackendDb::uploadsIdleSince(int64_t time)
{
    auto c = m_pool->lease();
    std::vector<std::string> out;
    SqlStatement st(*c, "SELECT upload_id FROM uploads WHERE state = 'receiving' AND updated_at < ?");
    st.bind(1, time);
    while (st.step())
        out.push_back(st.text(0));
    return out;
}

bool BackendDb::removeUpload(const std::string& uploadId)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "DELETE FROM uploads WHERE upload_id = ?");
    st.bind(1, uploadId);
    // True means that the statement ran, even if no upload had this id.
    return st.run();
}

// Storing under a name already in use overwrites that row with the new file, hash and owner. A
// caller that needs the old file name has to read it beforehand.
bool BackendDb::storeObject(const ObjectRecord& o, int64_t partCount, int64_t now)
{
    auto c = m_pool->lease();
    SqlTransaction tx(*c);
    SqlStatement object(*c, "INSERT INTO objects(name, file_name, size, sha256, upload_id, stored_at, uid) "
                                 "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(name) DO UPDATE SET "
                                 "file_name = excluded.file_name, size = excluded.size, "
                                 "sha256 = excluded.sha256, upload_id = excluded.upload_id, "
                                 "stored_at = excluded.stored_at, uid = excluded.uid");
    object.bind(1, o.name).bind(2, o.fileName).bind(3, o.size).bind(4, o.sha256).bind(5, o.uploadId);
    object.bind(6, o.storedAt).bind(7, o.uid);
    // Leaving 'receiving' ends the upload for claimCompletion and the idle search, and
    // completing_at goes back to 0 since the claim has been used.
    SqlStatement upload(*c, "UPDATE uploads SET state = 'complete', part_count = ?, size = ?, "
                                 "updated_at = ?, completing_at = 0 WHERE upload_id = ?");
    upload.bind(1, partCount).bind(2, o.size).bind(3, now).bind(4, o.uploadId);
    // The parts' bytes now live in the object; the rows keep the upload's history.
    return tx.active() && object.run() && upload.run() && tx.commit();
}

bool BackendDb::claimCompletion(const std::string& uploadId, int64_t now, int64_t staleBefore)
{
    auto c = m_pool->lease();
    // One row changes for one caller: the database decides, whichever
    // process asks.
    SqlStatement st(*c, "UPDATE uploads SET completing_at = ? WHERE upload_id = ? AND state = 'receiving' "
                        "AND (completing_at = 0 OR completing_at < ?)");
    // A completing_at of 0 means unclaimed; any other value is the time of the claim. A claim made
    // at 1000 holds against a caller with staleBefore 900, but one with 1100 takes it over and
    // writes its own now. So now must not be 0.
    st.bind(1, now).bind(2, uploadId).bind(3, staleBefore);
    return st.run() && c->changes() == 1;
}

void BackendDb::releaseCompletion(const std::string& uploadId)
{
    auto c = m_pool->lease();
    // The state test leaves an upload that was completed meanwhile untouched.
    SqlStatement st(*c, "UPDATE uploads SET completing_at = 0 WHERE upload_id = ? AND state = 'receiving'");
    st.bind(1, uploadId);
    st.run();
}

bool BackendDb::findObject(const std::string& name, ObjectRecord* out)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, std::string("SELECT ") + kObjectColumns + " FROM objects WHERE name = ?");
    st.bind(1, name);
    if (!st.step())
        return false;
    *out = readObject(st);
    return true;
}

std::vector<std::string> BackendDb::nameHolders(const std::string& name)
{
    auto c = m_pool->lease();
    std::vector<std::string> out;
    // UNION drops duplicates, so a user who has both an upload and an object of this name is
    // listed once. Uploads count in whatever state they are.
    SqlStatement st(*c, "SELECT uid FROM uploads WHERE name = ? UNION SELECT uid FROM objects WHERE name = ?");
    st.bind(1, name).bind(2, name);
    while (st.step())
        out.push_back(st.text(0));
    return out;
}

} // namespace zb
