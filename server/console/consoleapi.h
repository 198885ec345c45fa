#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zb {

struct BackendContext;
class ObjectReader;

// A request to the console listener, as the HTTP layer parsed it.
struct AdminRequest {
    std::string method;
    std::string path; // decoded, without the query
    std::map<std::string, std::string> query;
    std::string body;
    std::string authorization; // the Authorization header's value
};

// The answer: a body, or a stored object to stream (a download).
struct AdminAnswer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::shared_ptr<ObjectReader> object;
    int64_t objectSize = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The admin API under "/api/" and the console's page, script and style at
// "/", "/console.js" and "/console.css". The page and its files are public
// (they hold no data); every API route needs "Authorization: Bearer <admin
// token>". Reads are GET, every change is a POST. Answers are pure functions of the request and the back end's
// state, so the HTTP layer only carries bytes.
class ConsoleApi {
public:
    ConsoleApi(BackendContext& ctx, std::string adminToken);

    AdminAnswer handle(const AdminRequest& request);

    // Deletes stored archives and incomplete uploads older than the
    // retention setting (none when it is 0); gives what it removed.
    struct RetentionRun {
        int64_t days = 0;
        std::vector<std::string> objects;
        std::vector<std::string> uploads;
    };
    RetentionRun applyRetention();

    static constexpr const char* kRetentionKey = "retentionDays";

private:
    bool authorized(const AdminRequest& request) const;
    AdminAnswer route(const AdminRequest& request, const std::vector<std::string>& parts);

    AdminAnswer listTasks(const AdminRequest& request);
    AdminAnswer createTask(const AdminRequest& request);
    AdminAnswer pushTask(const std::string& logId);
    AdminAnswer cancelTask(const std::string& logId);
    AdminAnswer listUploads();
    AdminAnswer listObjects();
    AdminAnswer downloadObject(const std::string& name);
    AdminAnswer objectEntries(const std::string& name);
    AdminAnswer deleteObject(const std::string& name);
    AdminAnswer listReports();
    AdminAnswer listClients();
    AdminAnswer retention();
    AdminAnswer setRetention(const AdminRequest& request);
    AdminAnswer runRetention();

    bool pushCollect(const std::string& uid, int64_t logId, int64_t* seq);

    BackendContext& m_ctx;
    std::string m_token;
};

} // namespace zb
