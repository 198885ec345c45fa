// Many uploads at once: every object ends byte-identical to what was sent.
#include "backendfixture.h"

#include "state/db.h"
#include "base/files.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>


// Runs sixteen client threads that each start, fill and complete a multipart upload over HTTP
// against the fixture's server, then checks the results on the main thread. Payloads and tokens
// are built before the first thread starts and only read afterwards, so the atomic failure counter
// is the one local the threads write in common. After the join, each object's SHA-256 is checked
// in its database record, its stored bytes and a fresh download.
class ConcurrencyTest : public BackendFixture {
};

TEST_F(ConcurrencyTest, SixteenParallelUploadsOfAboutFiveMiB)
{
    constexpr int kUploads = 16;
    std::vector<std::string> payloads;
    for (int i = 0; i < kUploads; ++i)
        payloads.push_back(randomBytes(5 * 1024 * 1024 - 1000 * i + 7, 100 + i));
    std::vector<std::string> tokens;
    for (int i = 0; i < kUploads; ++i)
        tokens.push_back(tokenFor("par" + std::to_string(i) + ".7z", std::to_string(1000 + i)));

    // Threads count failures here and return early; the main thread asserts on the total after the
    // join.
    std::atomic<int> failures{0};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
        // i is copied because the loop changes it while the thread runs; the locals taken by
        // reference outlive the threads through the joins below.
        threads.emplace_back([&, i] {
            const std::string name = "par" + std::to_string(i) + ".7z";
            const std::string& bytes = payloads[i];
            // One kept-alive connection per upload, as the part thread reuses one.
            httplib::Client client("127.0.0.1", server().storagePort());
            client.set_keep_alive(true);
            client.set_read_timeout(30, 0);
            const httplib::Headers auth{{"Authorization", tokens[i]}};
            auto init = client.Post(("/" + name + "?uploads").c_str(), auth, "", "application/x-7z-compressed");
            if (!init || init->status != 200) {
                ++failures;
                return;
            }
            const std::string id = nlohmann::json::parse(init->body)["uploadid"];
            const size_t part = 2 * 1024 * 1024;
            long long n = 0;
            // For i = 0 the 5242887 bytes go as parts 0 and 1 of 2097152 bytes and part 2 of
            // 1048583; n ends at 3, the partcount sent below.
            for (size_t offset = 0; offset < bytes.size(); offset += part, ++n) {
                auto put = client.Put(("/" + name + "?partnumber=" + std::to_string(n) + "&uploadid=" + id).c_str(),
                                      auth, bytes.substr(offset, part), "application/octet-stream");
                if (!put || put->status != 200) {
                    ++failures;
                    return;
                }
            }
            auto done = client.Post(("/" + name + "?uploadid=" + id).c_str(), auth,
                                    "{\"partcount\":" + std::to_string(n) + "}", "application/x-7z-compressed");
            if (!done || done->status != 200)
                ++failures;
        });
    }
    for (auto& t : threads)
        t.join();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(took, std::chrono::seconds(120));

    for (int i = 0; i < kUploads; ++i) {
        const std::string name = "par" + std::to_string(i) + ".7z";
        zb::ObjectRecord object;
        ASSERT_TRUE(server().db().findObject(name, &object)) << name;
        EXPECT_EQ(object.sha256, sha256(payloads[i])) << name;
        EXPECT_EQ(sha256(storedObjectBytes(object.fileName)), sha256(payloads[i])) << name;
        httplib::Client client("127.0.0.1", server().storagePort());
        auto whole = client.Get(("/" + name).c_str(), {{"Authorization", tokens[i]}});
        // Stops here when no answer came, since the next line dereferences it.
        ASSERT_TRUE(whole);
        EXPECT_EQ(sha256(whole->body), sha256(payloads[i])) << name;
    }
}
