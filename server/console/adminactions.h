#pragma once

#include "console/listings.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zb {

class BackendDb;
class ObjectStore;

// Who asks for a change, for the audit log: an operator's name and role,
// and where the request came from ("127.0.0.1", or "cli" for a local
// admin command).
struct Actor {
    std::string name;
    std::string role;
    std::string address;
};

// viewer 0, operator 1, admin 2; -1 for what is not a role.
int roleRank(const std::string& role);

// The changes an operator makes, one implementation for the console's
// routes and the admin command line: each checks what it is given, does
// it, writes one audit row, and answers the JSON both print.
class AdminActions {
public:
    // `pushed` tells the process's waiting polls that a push was stored
    // (a command line process has none: other processes notice the row).
    AdminActions(BackendDb& db, ObjectStore* store, std::mutex& completeLock, std::function<void()> pushed);

    ApiResult addTask(const Actor& actor, const Json& body);
    ApiResult pushTask(const Actor& actor, const std::string& logId);
    ApiResult cancelTask(const Actor& actor, const std::string& logId);
    ApiResult deleteObject(const Actor& actor, const std::string& name);
    ApiResult entries(const std::string& name);
    ApiResult operators();
    // Makes a named token with a role; the answer holds the token, the only
    // time it is ever shown (only its hash is kept).
    ApiResult addOperator(const Actor& actor, const Json& body);
    ApiResult removeOperator(const Actor& actor, const std::string& name);
    // Collections (collections.cpp): many users asked for the same files.
    ApiResult addCollection(const Actor& actor, const Json& body);
    ApiResult cancelCollection(const Actor& actor, const std::string& id);
    // Ends the pending tasks of collections past their expiry.
    void expireCollections();
    // The reads of the same, for the command line's one form of actions.
    ApiResult collections(const ListParams& params);
    ApiResult showCollection(const std::string& id);
    ApiResult members(const std::string& id, const ListParams& params);

    ApiResult retention();
    ApiResult setRetention(const Actor& actor, const Json& body);
    ApiResult applyRetention(const Actor& actor);

    static constexpr const char* kRetentionKey = "retentionDays";

    // What one round of retention deleted.
    struct RetentionRun {
        int64_t days = 0;
        std::vector<std::string> objects;
        std::vector<std::string> uploads;
    };
    RetentionRun runRetention();

    void audit(const Actor& actor, const std::string& action, const std::string& target,
               const std::string& detail = std::string());
    // Where a server writes a line for each change and retention round
    // (its request log); none for a command.
    void setNote(std::function<void(const std::string&)> note) { m_note = std::move(note); }

private:
    bool pushCollect(const std::string& uid, int64_t logId, int64_t* seq);

    BackendDb& m_db;
    ObjectStore* m_store;
    std::mutex& m_completeLock;
    std::function<void()> m_pushed;
    std::function<void(const std::string&)> m_note;
};

} // namespace zb
