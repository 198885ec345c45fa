#pragma once

#include "sqlite.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zb {

struct TaskRecord {
    int64_t logId = 0;
    std::string taskId;
    std::string uid;
    std::string file;
    int64_t size = 0;
    std::string state; // "pending", "done" or "failed"
    std::string url;
    std::string reason;
    int64_t createdAt = 0;
    int64_t updatedAt = 0;
};

// One report or failure request as it arrived, with what it was answered.
struct ReportRecord {
    int64_t id = 0;
    std::string kind; // "report" or "fail"
    int64_t receivedAtMs = 0;
    int code = 0;
    std::string message;
    std::string data; // the request's "data" text, as received
    std::string uid;
    std::string url;
    std::string logId;
    std::string file;
    std::string reason;
};

struct TokenRecord {
    std::string name;
    std::string uid;
    int64_t expiresAt = 0;
};

struct UploadRecord {
    std::string uploadId;
    std::string name;
    std::string uid;
    std::string state; // "receiving" or "complete"
    int64_t partCount = 0; // parts of the stored object, once complete
    int64_t size = 0;      // bytes of the stored object, once complete
    int64_t createdAt = 0;
    int64_t updatedAt = 0;
    int64_t partsReceived = 0;
    int64_t bytesReceived = 0;
    int64_t contiguousParts = 0; // parts 0..n-1 all present
};

struct PartRecord {
    int64_t number = 0;
    int64_t size = 0;
};

struct ObjectRecord {
    std::string name;
    std::string fileName; // inside the objects folder
    int64_t size = 0;
    std::string sha256;
    std::string uploadId;
    int64_t storedAt = 0;
};

struct PushMessage {
    int64_t seq = 0;
    std::string data;
};

struct FaultRecord {
    int64_t id = 0;
    std::string kind;
    std::string action; // "status", "code0", "drop" or "stall"
    int64_t value = 0;  // the status, or the stall in ms
    int64_t remaining = 0;
};

// The back end's state in one SQLite file (WAL, busy time-out), shared by the
// server and the admin commands. Every member is safe to call from any
// thread: calls are serialised on one connection.
class BackendDb {
public:
    static std::string fileIn(const std::string& dataDir);

    bool open(const std::string& dataDir, std::string* error);

    // Tasks
    bool addTask(const std::string& taskId, const std::string& uid, const std::string& file,
                 int64_t size, int64_t* logId);
    std::vector<TaskRecord> pendingTasks(const std::string& uid);
    std::vector<TaskRecord> listTasks();
    bool findTask(int64_t logId, TaskRecord* out);
    // False when no task has that logId.
    bool markTaskDone(int64_t logId, const std::string& url);
    bool markTaskFailed(int64_t logId, const std::string& reason);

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
                   int64_t now);
    bool findUpload(const std::string& uploadId, UploadRecord* out);
    bool recordPart(const std::string& uploadId, int64_t number, int64_t size, int64_t now);
    std::vector<PartRecord> parts(const std::string& uploadId);
    std::vector<UploadRecord> listUploads();
    std::vector<std::string> uploadsIdleSince(int64_t time);
    bool removeUpload(const std::string& uploadId);
    // Records the object and closes its upload in one transaction.
    bool storeObject(const ObjectRecord& object, int64_t partCount, int64_t now);
    bool findObject(const std::string& name, ObjectRecord* out);

    // Push messages, numbered 1, 2, ... per (uid, appId)
    bool addPush(const std::string& uid, int64_t appId, const std::string& data, int64_t now,
                 int64_t* seq);
    std::vector<PushMessage> pushSince(const std::string& uid, int64_t appId, int64_t since,
                                       int limit);
    int64_t lastPush(const std::string& uid, int64_t appId);
    // Grows with every push of any user; lets waiters notice other processes' pushes.
    int64_t pushHighWater();

    // Injected faults, taken oldest first per request kind
    bool addFault(const std::string& kind, const std::string& action, int64_t value, int64_t count);
    bool takeFault(const std::string& kind, FaultRecord* out);
    std::vector<FaultRecord> listFaults();
    int clearFaults();

private:
    bool createSchema(std::string* error);

    std::mutex m_lock;
    SqliteConnection m_db;
};

} // namespace zb
