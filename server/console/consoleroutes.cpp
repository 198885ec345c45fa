/*
 * Hands the listener's GET and POST requests to ConsoleApi::handle and writes the answer back,
 * either as a ready body or through a provider that reads the object range by range.
 */
#include "console/consoleroutes.h"

#include "console/consoleapi.h"
#include "http/httpserver.h"
#include "objects/objectstore.h"

#include <memory>

namespace zb {

namespace {

AdminRequest toAdminRequest(const http::Request& req)
{
    AdminRequest r;
    r.method = req.method;
    r.path = req.path;
    // emplace keeps the first value it meets when a parameter is repeated.
    for (const auto& p : req.params)
        r.query.emplace(p.first, p.second);
    r.body = req.body;
    r.authorization = req.get_header_value("Authorization");
    r.address = req.remote_addr;
    return r;
}

void serve(ConsoleApi& api, const http::Request& req, http::Response& res)
{
    const AdminAnswer a = api.handle(toAdminRequest(req));
    for (const auto& h : a.headers)
        res.set_header(h.first, h.second);
    res.status = a.status;
    if (!a.object) {
        res.set_content(a.body, a.contentType);
        return;
    }
    // The lambda holds its own share of the reader, because the answer is destroyed when serve
    // returns.
    std::shared_ptr<ObjectReader> reader = a.object;
    res.set_content_provider(a.objectSize, a.contentType, [reader](int64_t offset, char* buffer, size_t length) {
        return reader->read(offset, buffer, length);
    });
}

} // namespace

void installConsoleRoutes(http::Server& server, ConsoleApi& api)
{
    // Captured by reference, so api must outlive the handler.
    const auto handler = [&api](const http::Request& req, http::Response& res) { serve(api, req, res); };
    server.Get("/*", handler);
    server.Post("/*", handler);
    // Leaves a body that is already set, such as the API's own error, untouched.
    server.set_error_handler([](const http::Request&, http::Response& res) {
        if (res.body.empty())
            res.set_content("{\"error\":\"no such route or method\"}\n", "application/json");
    });
}

} // namespace zb
