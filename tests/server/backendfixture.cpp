#include "backendfixture.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "objects/objectstore.h"
#include "protocol/tickets.h"

#include <random>
#include <vector>

void BackendFixture::SetUp()
{
    m_options.dataDir = dataDir();
    m_options.apiPort = 0;
    m_options.storagePort = 0;
    m_options.threadsPerListener = 24;
    startServer();
}

void BackendFixture::TearDown()
{
    stopServer();
    zb::resetClockForTests();
}

void BackendFixture::startServer()
{
    m_server = std::make_unique<zb::BackendServer>();
    std::string error;
    ASSERT_TRUE(m_server->start(m_options, &error)) << error;
}

void BackendFixture::stopServer()
{
    if (m_server)
        m_server->stop();
    m_server.reset();
}

void BackendFixture::restartServer()
{
    stopServer();
    startServer();
}

void BackendFixture::restartServerWith(const std::function<void(zb::ServeOptions&)>& change)
{
    change(m_options);
    restartServer();
}

httplib::Client BackendFixture::apiClient()
{
    httplib::Client client("127.0.0.1", m_server->apiPort());
    client.set_read_timeout(40, 0);
    return client;
}

httplib::Client BackendFixture::storageClient()
{
    httplib::Client client("127.0.0.1", m_server->storagePort());
    client.set_read_timeout(20, 0);
    return client;
}

std::string BackendFixture::serverLog()
{
    if (m_server)
        m_server->flushLog();
    std::string text;
    zb::readWholeFile(dataDir() + "/server.log", &text, 64 << 20);
    return text;
}

std::string BackendFixture::ticketFor(const std::string& uid, long long ttl)
{
    return zb::makeTicket(m_server->secretKey(), uid, zb::nowSeconds() + ttl);
}

std::string BackendFixture::encode(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

nlohmann::ordered_json BackendFixture::envelope(const httplib::Result& result)
{
    if (!result) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    auto root = nlohmann::ordered_json::parse(result->body, nullptr, false);
    if (root.is_discarded() || !root.contains("data")) {
        ADD_FAILURE() << "not an envelope: " << result->body;
        return {};
    }
    return root["data"];
}

std::string BackendFixture::apiGet(const std::string& pathAndQuery, int* status, const std::string& ticket)
{
    auto client = apiClient();
    httplib::Headers headers;
    if (!ticket.empty())
        headers.emplace("Authorization", ticket);
    auto result = client.Get(pathAndQuery.c_str(), headers);
    if (status)
        *status = result ? result->status : 0;
    return result ? result->body : std::string();
}

std::string BackendFixture::apiGetAs(const std::string& uid, const std::string& pathAndQuery, int* status)
{
    return apiGet(pathAndQuery, status, ticketFor(uid));
}

std::string BackendFixture::tokenFor(const std::string& name, const std::string& uid)
{
    const std::string body = apiGet("/1.0/check/getToken?appId=1004&data=" + encode("{\"fileName\":\"" + name + "\"}") +
                                    "&sign=" + encode(ticketFor(uid)));
    auto root = nlohmann::ordered_json::parse(body, nullptr, false);
    if (root.is_discarded() || root["data"]["code"] != 1) {
        ADD_FAILURE() << "no token: " << body;
        return std::string();
    }
    return root["data"]["token"]["token"].get<std::string>();
}

std::string BackendFixture::initiate(const std::string& name, const std::string& token)
{
    auto client = storageClient();
    auto result = client.Post(("/" + name + "?uploads").c_str(), {{"Authorization", token}}, "",
                              "application/x-7z-compressed");
    if (!result || result->status != 200) {
        ADD_FAILURE() << "initiate failed: " << (result ? result->body : "no answer");
        return std::string();
    }
    auto root = nlohmann::ordered_json::parse(result->body, nullptr, false);
    return root.value("uploadid", std::string());
}

int BackendFixture::putPart(const std::string& name, const std::string& token, const std::string& uploadId,
                            long long n, const std::string& bytes, std::string* body)
{
    auto client = storageClient();
    const std::string path = "/" + name + "?partnumber=" + std::to_string(n) + "&uploadid=" + uploadId;
    auto result = client.Put(path.c_str(), {{"Authorization", token}}, bytes, "application/octet-stream");
    if (body)
        *body = result ? result->body : std::string();
    return result ? result->status : 0;
}

int BackendFixture::complete(const std::string& name, const std::string& token, const std::string& uploadId,
                             long long partCount, std::string* body)
{
    auto client = storageClient();
    auto result = client.Post(("/" + name + "?uploadid=" + uploadId).c_str(), {{"Authorization", token}},
                              "{\"partcount\":" + std::to_string(partCount) + "}", "application/x-7z-compressed");
    if (body)
        *body = result ? result->body : std::string();
    return result ? result->status : 0;
}

std::string BackendFixture::lastPart(const std::string& name, const std::string& token, const std::string& uploadId,
                                     int* status)
{
    auto client = storageClient();
    auto result = client.Get(("/" + name + "?getlastpart&uploadid=" + uploadId).c_str(), {{"Authorization", token}});
    if (status)
        *status = result ? result->status : 0;
    return result ? result->body : std::string();
}

bool BackendFixture::uploadWhole(const std::string& name, const std::string& bytes, const std::string& uid)
{
    const std::string token = tokenFor(name, uid);
    const std::string id = initiate(name, token);
    if (id.empty())
        return false;
    const size_t part = static_cast<size_t>(zb::ObjectStore::kPartSize);
    long long n = 0;
    for (size_t offset = 0; offset < bytes.size(); offset += part, ++n) {
        if (putPart(name, token, id, n, bytes.substr(offset, part)) != 200)
            return false;
    }
    return complete(name, token, id, n) == 200;
}

std::unique_ptr<zb::ObjectStore> BackendFixture::openStore()
{
    std::string error;
    std::unique_ptr<zb::ObjectStore> store = zb::ObjectStore::open(options().objects, dataDir(), &error);
    EXPECT_TRUE(store) << error;
    return store;
}

std::string BackendFixture::storedObjectBytes(const std::string& fileName)
{
    const std::unique_ptr<zb::ObjectStore> store = openStore();
    const std::unique_ptr<zb::ObjectReader> reader = store ? store->openObject(fileName) : nullptr;
    if (!reader) {
        ADD_FAILURE() << "no stored object " << fileName;
        return std::string();
    }
    std::string bytes;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = reader->read(static_cast<int64_t>(bytes.size()), buffer.data(), buffer.size());
        if (got < 0)
            ADD_FAILURE() << "cannot read " << fileName << ": " << reader->error();
        if (got <= 0)
            return bytes;
        bytes.append(buffer.data(), static_cast<size_t>(got));
    }
}

std::string BackendFixture::randomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(generator() & 0xff);
    return out;
}

std::string BackendFixture::sha256(const std::string& bytes)
{
    return zb::sha256Hex(bytes);
}
