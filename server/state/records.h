#pragma once

// The back end's records as the state facade hands them out. Kept apart from
// the SQL layer so the object engines, routes and commands need only these.

#include <cstdint>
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
    std::string storeRef;        // the object store's own name of the upload (S3: its UploadId)
    int64_t completingAt = 0;    // when a complete took it on (0: none is under way)
};

struct PartRecord {
    int64_t number = 0;
    int64_t size = 0;
    std::string etag; // what the object store named the part's bytes (S3: its ETag)
};

struct ObjectRecord {
    std::string name;
    std::string fileName; // inside the objects folder
    int64_t size = 0;
    std::string sha256;
    std::string uploadId;
    int64_t storedAt = 0;
    std::string uid; // its uploader, the only user whose tokens reach it
};

struct PushMessage {
    int64_t seq = 0;
    std::string data;
};

// The last push long-poll of one client (user and application id).
struct ClientRecord {
    std::string uid;
    int64_t appId = 0;
    int64_t lastPollMs = 0;
    int64_t polls = 0;
};

// One host of a user: every application id it polls (the collector and
// the secondary one), taken together.
struct HostRecord {
    std::string uid;
    int64_t lastPollMs = 0;
    int64_t polls = 0;
    std::vector<ClientRecord> apps;
};

// A named console token: only the SHA-256 of the token is kept.
struct OperatorRecord {
    std::string name;
    std::string role; // "viewer", "operator" or "admin"
    std::string tokenHash;
    int64_t createdAt = 0;
};

// One change made by an operator (never a token or a secret).
struct AuditRecord {
    int64_t id = 0;
    int64_t atMs = 0;
    std::string actor;   // the operator's name ("admin": the data folder's token)
    std::string role;
    std::string action;  // "task.add", "task.cancel", "object.delete", ...
    std::string target;  // the logId, object name, operator name...
    std::string address; // where the request came from ("local": a command)
    std::string detail;
};

// Many users asked for the same files at once: one task per user.
struct CollectionRecord {
    int64_t id = 0;
    std::string name;
    std::string taskId; // every member's task has it
    std::string file;   // the file descriptions, as a task's
    int64_t size = 0;
    int64_t createdAt = 0;
    int64_t expiresAt = 0; // tasks not ended by then are expired
    std::string createdBy;
    std::string state; // "open", "cancelled" or "expired"
};

// One user of a collection with what the back end knows of its task.
struct MemberRecord {
    std::string uid;
    TaskRecord task;
    int64_t listedAtMs = 0; // its client first asked for its tasks and got this one; 0: not yet
};

// A stored push with its row id, for fanning new pushes out to waiters.
struct PushRow {
    int64_t id = 0;
    std::string uid;
    int64_t appId = 0;
    PushMessage message;
};

struct FaultRecord {
    int64_t id = 0;
    std::string kind;
    std::string action; // "status", "code0", "drop" or "stall"
    int64_t value = 0;  // the status, or the stall in ms
    int64_t remaining = 0;
};

} // namespace zb
