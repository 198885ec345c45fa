#pragma once

#include "state/faultgate.h"
#include "state/pages.h"
#include "state/records.h"
#include "state/schemakeeper.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zb {

class PushListener;
class SqlPool;

// The back end's state, shared by the server and the admin commands, in one
// of two engines: an SQLite file in the data folder (WAL, busy time-out; the
// embedded default) or a PostgreSQL database that any number of server
// processes share. The queries are the same on both. Every member is safe to
// call from any thread: each call borrows a connection of the pool.
class BackendDb {
public:
    BackendDb();
    ~BackendDb();
    BackendDb(const BackendDb&) = delete;
    BackendDb& operator=(const BackendDb&) = delete;

    static std::string fileIn(const std::string& dataDir);
    // A consistent snapshot of the data folder's SQLite file, taken while a
    // server may write it, into the new file `to`.
    static bool snapshotFile(const std::string& dataDir, const std::string& to, std::string* error);
    // SQLite's quick check of such a snapshot (db_backup.cpp).
    static bool checkFile(const std::string& path, std::string* error);
    // The stored objects' keys, and the parts of uploads still receiving
    // (by upload id), that a snapshot names.
    static bool objectKeysIn(const std::string& path, std::vector<std::string>* keys, std::string* error);
    static bool receivingPartsIn(const std::string& path, std::vector<std::pair<std::string, PartRecord>>* parts,
                                 std::string* error);
    // True for the locations that name a PostgreSQL database.
    static bool isPostgresLocation(const std::string& location);
    // True when one caller's transaction leaves others their own connection
    // (PostgreSQL's pool); SQLite's one connection serves one at a time.
    bool servesSideBySide() const { return !m_location.empty(); }

    // The SQLite file of the data folder.
    bool open(const std::string& dataDir, std::string* error);
    // `location` empty: as above; "postgresql://...": that database.
    bool open(const std::string& dataDir, const std::string& location, std::string* error);
    // `use`: whether this process may bring an older schema up to date
    // (`serve`) or only uses a current one (the rest; both make the tables
    // of an empty database). The two above only use.
    bool open(const std::string& dataDir, const std::string& location, SchemaUse use, std::string* error);
    bool isShared() const;
    // Whether the database answers a query now (readiness); the reason when not.
    bool answers(std::string* error);

    // Tasks
    bool addTask(const std::string& taskId, const std::string& uid, const std::string& file,
                 int64_t size, int64_t* logId);
    std::vector<TaskRecord> pendingTasks(const std::string& uid);
    std::vector<TaskRecord> listTasks();
    bool findTask(int64_t logId, TaskRecord* out);
    // False when no task has that logId.
    // True when the task is done now; a task that was done already keeps its
    // URL and gives true with *alreadyDone set.
    bool markTaskDone(int64_t logId, const std::string& url, bool* alreadyDone = nullptr);
    // A done task stays done: its failure is only recorded (the caller keeps
    // it in the reports), giving true with *alreadyDone set.
    bool markTaskFailed(int64_t logId, const std::string& reason, bool* alreadyDone = nullptr);

    // Reports and failure requests, in arrival order
    bool addReport(const ReportRecord& report);
    std::vector<ReportRecord> listReports();

    // Upload tokens (only a hash of each token is kept)
    bool addToken(const std::string& tokenHash, const TokenRecord& token);
    bool findToken(const std::string& tokenHash, TokenRecord* out);
    int expireAllTokens(int64_t now);
    void removeTokensExpiredBefore(int64_t time);

    // Multipart uploads
    bool addUpload(const std::string& uploadId, const std::string& name, const std::string& uid,
                   int64_t now, const std::string& storeRef = std::string());
    bool findUpload(const std::string& uploadId, UploadRecord* out);
    bool recordPart(const std::string& uploadId, int64_t number, int64_t size, int64_t now,
                    const std::string& etag = std::string());
    std::vector<PartRecord> parts(const std::string& uploadId);
    std::vector<UploadRecord> listUploads();
    std::vector<std::string> uploadsIdleSince(int64_t time);
    bool removeUpload(const std::string& uploadId);
    // Records the object and closes its upload in one transaction.
    bool storeObject(const ObjectRecord& object, int64_t partCount, int64_t now);
    // Takes on the completion of a receiving upload: true for exactly one
    // caller of any process, until it stores the object or lets go. A claim
    // made before `staleBefore` (its process died) can be taken over.
    bool claimCompletion(const std::string& uploadId, int64_t now, int64_t staleBefore);
    void releaseCompletion(const std::string& uploadId);
    bool findObject(const std::string& name, ObjectRecord* out);
    // The users whose uploads or stored object hold `name`.
    std::vector<std::string> nameHolders(const std::string& name);

    // Push messages, numbered 1, 2, ... per (uid, appId) from a counter row
    // taken in the message's own transaction, so concurrent pushes through
    // several processes never get the same number.
    bool addPush(const std::string& uid, int64_t appId, const std::string& data, int64_t now,
                 int64_t* seq);
    std::vector<PushMessage> pushSince(const std::string& uid, int64_t appId, int64_t since,
                                       int limit);
    int64_t lastPush(const std::string& uid, int64_t appId);
    // Grows with every push of any user; lets waiters notice other processes' pushes.
    int64_t pushHighWater();
    // Pushes of every user with row ids in (afterId, upTo], by id, at most `limit`.
    std::vector<PushRow> pushRowsBetween(int64_t afterId, int64_t upTo, int limit);
    // The pushes among these row ids that exist.
    std::vector<PushRow> pushRowsIn(const std::vector<int64_t>& ids);
    // Waits at most `timeoutMs` for pushes made elsewhere (other processes);
    // true when *seen moved. SQLite: a look at the high-water mark at the end
    // of the wait; PostgreSQL: its notifications, at once. One thread only
    // (the push hub's).
    bool waitForPushes(int64_t* seen, int timeoutMs);

    // What the operator console reads and changes (db_console.cpp)
    enum class CancelResult { Cancelled, NoSuchTask, NotPending };
    CancelResult cancelTask(int64_t logId);
    std::vector<ObjectRecord> listObjects();
    // Removes the object's row; `removed` gets it, so its file can go too.
    bool removeObject(const std::string& name, ObjectRecord* removed);
    // Points the object at a rewritten copy of its bytes, only while it is
    // still stored as `fromFile` (not replaced or removed meanwhile).
    bool moveObject(const std::string& name, const std::string& fromFile, const std::string& toFile);
    std::vector<std::string> objectsStoredBefore(int64_t time);
    std::vector<std::string> incompleteUploadsCreatedBefore(int64_t time);
    // Unix seconds of each upload's newest part, by upload id.
    std::vector<std::pair<std::string, int64_t>> lastPartTimes();
    bool notePoll(const std::string& uid, int64_t appId, int64_t nowMs);
    // Many clients' polls in one transaction: (uid, appId) -> (last ms, count).
    bool notePolls(const std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>>& polls);
    std::vector<ClientRecord> listClients();
    bool setSetting(const std::string& key, const std::string& value);
    std::string setting(const std::string& key, const std::string& fallback);

    // Paged listings of the admin API and the command line (db_pages.cpp):
    // filtered, sorted by one of sortKeys(listing) with the unique key as
    // the tie-breaker, after a cursor. False when the query failed.
    static std::vector<std::string> sortKeys(const std::string& listing);
    bool taskPage(const TaskFilter& filter, const PageRequest& request, Page<TaskRecord>* out);
    bool uploadPage(const UploadFilter& filter, const PageRequest& request, Page<UploadRecord>* out);
    bool reportPage(const ReportFilter& filter, const PageRequest& request, Page<ReportRecord>* out);
    bool hostPage(const ClientFilter& filter, const PageRequest& request, Page<HostRecord>* out);
    bool objectPage(const ObjectFilter& filter, const PageRequest& request, Page<ObjectRecord>* out);
    bool auditPage(const AuditFilter& filter, const PageRequest& request, Page<AuditRecord>* out);
    // What a page's rows need beside them: which of these objects are still
    // stored, a user's uploads under way and tasks, uploads' newest parts.
    std::set<std::string> storedObjectsAmong(const std::vector<std::string>& names);
    std::vector<UploadRecord> receivingUploadsOf(const std::string& uid);
    std::vector<TaskRecord> tasksOf(const std::string& uid);
    std::map<std::string, int64_t> lastPartTimesOf(const std::vector<std::string>& uploadIds);

    // Operators and the audit log (db_operators.cpp)
    // False when the name is taken (or the row cannot be written).
    bool addOperator(const OperatorRecord& op);
    bool findOperatorByToken(const std::string& tokenHash, OperatorRecord* out);
    std::vector<OperatorRecord> listOperators();
    bool removeOperator(const std::string& name);
    bool addAudit(const AuditRecord& record);
    void removeAuditBefore(int64_t timeMs);

    // Collections (db_collections.cpp)
    // Makes the collection, one task per user and the members in one
    // transaction; *members gets (uid, logId) in the order of `uids`.
    bool addCollection(CollectionRecord* collection, const std::vector<std::string>& uids,
                       std::vector<std::pair<std::string, int64_t>>* members);
    bool findCollection(int64_t id, CollectionRecord* out);
    bool collectionPage(const PageRequest& request, Page<CollectionRecord>* out);
    // Every member, or one page of them (sorted by uid).
    std::vector<MemberRecord> members(int64_t collectionId);
    bool memberPage(const MemberFilter& filter, const PageRequest& request, Page<MemberRecord>* out);
    // The uploads under way of a collection's users.
    std::vector<UploadRecord> receivingUploadsOfCollection(int64_t collectionId);
    // Ends the pending tasks of the collection with `state` ("cancelled",
    // "expired") and the collection with it; the number of tasks ended.
    int endCollection(int64_t collectionId, const std::string& state);
    // The open collections whose expiry is before `now`.
    std::vector<int64_t> collectionsExpiredBy(int64_t now);
    // Users whose clients polled since `sinceMs`, at most `limit`.
    std::vector<std::string> usersPolledSince(int64_t sinceMs, int64_t limit);
    // The tasks a client was handed in a task-info answer.
    bool noteTasksListed(const std::vector<int64_t>& logIds, int64_t nowMs);
    int64_t taskListedAt(int64_t logId);
    // The newest push poll of any client of the user, 0 when none polled.
    int64_t lastPollOf(const std::string& uid);

    // Injected faults, taken oldest first per request kind
    bool addFault(const std::string& kind, const std::string& action, int64_t value, int64_t count);
    bool takeFault(const std::string& kind, FaultRecord* out);
    std::vector<FaultRecord> listFaults();
    int clearFaults();

private:
    bool createSchema(SchemaUse use, std::string* error);

    std::unique_ptr<SqlPool> m_pool; // behind the facade: callers never see the SQL layer
    std::string m_location; // of a PostgreSQL database
    std::unique_ptr<PushListener> m_listener; // made and used by waitForPushes' one caller
    FaultGate m_faultGate;
    std::string m_faultStamp; // SQLite: touched by every fault added
};

} // namespace zb
