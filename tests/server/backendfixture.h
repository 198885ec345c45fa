#pragma once

#include "serve/backendserver.h"
#include "tempdir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

// A real back end on free loopback ports with its own data folder, plus the
// small client steps the tests are made of.
class BackendFixture : public ::testing::Test {
public:
    static std::string encode(const std::string& text);
    // `size` bytes of a generator seeded with `seed`: the same for the same seed.
    static std::string randomBytes(size_t size, unsigned seed);
    static std::string sha256(const std::string& bytes);

protected:
    void SetUp() override;
    void TearDown() override;

    // (Re)starts the server on the fixture's data folder.
    void startServer();
    void stopServer();
    void restartServer();
    // Restarts with changed options.
    void restartServerWith(const std::function<void(zb::ServeOptions&)>& change);

    std::string dataDir() const { return m_dir.path().toStdString(); }
    // The server's log file, once the lines logged so far are in it.
    std::string serverLog();
    zb::BackendServer& server() { return *m_server; }
    zb::ServeOptions& options() { return m_options; }

    httplib::Client apiClient();
    httplib::Client storageClient();

    std::string ticketFor(const std::string& uid, long long ttl = 600);
    // A token for `name` through the real token endpoint.
    std::string tokenFor(const std::string& name, const std::string& uid = "12345");

    // {"data":{...}} of a log API answer; fails the test when it is not JSON.
    static nlohmann::ordered_json envelope(const httplib::Result& result);
    // With `ticket` as the Authorization header when it is not empty.
    std::string apiGet(const std::string& pathAndQuery, int* status = nullptr, const std::string& ticket = {});
    // As user `uid`, with a fresh login ticket of theirs.
    std::string apiGetAs(const std::string& uid, const std::string& pathAndQuery, int* status = nullptr);

    // Storage steps; each returns the HTTP status (0: no answer).
    std::string initiate(const std::string& name, const std::string& token);
    int putPart(const std::string& name, const std::string& token, const std::string& uploadId, long long n,
                const std::string& bytes, std::string* body = nullptr);
    int complete(const std::string& name, const std::string& token, const std::string& uploadId,
                 long long partCount, std::string* body = nullptr);
    std::string lastPart(const std::string& name, const std::string& token, const std::string& uploadId,
                         int* status = nullptr);
    // Uploads `bytes` whole in 2 MiB parts; true when complete answered 200.
    bool uploadWhole(const std::string& name, const std::string& bytes, const std::string& uid = "12345");

    // The server's object store opened anew on its folder (or bucket) and key.
    std::unique_ptr<zb::ObjectStore> openStore();
    // A stored object's plain bytes, read through openStore().
    std::string storedObjectBytes(const std::string& fileName);

private:
    TempDir m_dir;
    zb::ServeOptions m_options;
    std::unique_ptr<zb::BackendServer> m_server;
};
