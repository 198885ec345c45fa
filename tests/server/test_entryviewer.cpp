// The console's entry viewer on a real back end: a 200 MiB log inside a
// stored archive paged at its start, middle and end, searched, and
// downloaded inflated, while the process's peak memory stays near idle; a
// binary entry refused for viewing but downloadable; entries of an archive
// whose sizes and offsets are all in Zip64 fields. Once per engine pair
// (files, and RadosGW through its ranged reads).
#include "enginefixture.h"

#include "base/files.h"
#include "console/entryviewer.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using Json = nlohmann::ordered_json;

namespace {

constexpr uint64_t kLine = 64;
constexpr uint64_t kLines = 3276800; // 200 MiB

// The same rule as makelogzip.py's line_text().
std::string lineText(uint64_t n)
{
    const char* word = "record";
    if (n == 1 || n == 1000000 || n == 2000000 || n == 3276800)
        word = "NEEDLE";
    else if (n == 1500000)
        word = "needle";
    char text[80];
    std::snprintf(text, sizeof text, "%09llu collector worker %llu wrote one %s, all fine",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(n % 7), word);
    std::string line = text;
    line.resize(kLine - 1, '.');
    return line;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeansHeld = false; // freed memory stays in the sanitizer's quarantine
#else
constexpr bool kRssMeansHeld = true;
#endif

long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// Starts the peak (VmHWM) again from the current RSS.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace

class EntryViewerTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        if (HasFatalFailure())
            return;
        options().consolePort = 0;
        restartServer();
        zb::EntryViewer::setLimitsForTests(zb::EntryViewer::Limits());
    }

    void TearDown() override
    {
        zb::EntryViewer::setLimitsForTests(zb::EntryViewer::Limits());
        EngineFixture::TearDown();
    }

    // The archives of makelogzip.py, stored as an upload makes them.
    void storeArchives(uint64_t lines = kLines)
    {
        const std::string folder = dataDir() + "/zips";
        zb::makeFolders(folder, 0700);
        const std::string command = std::string(ZENTU_PYTHON) + " " + ZENTU_CONSOLE_TESTS + "/makelogzip.py " +
                                    folder + " " + std::to_string(lines);
        ASSERT_EQ(std::system(command.c_str()), 0);
        // An independent reader agrees the archives are sound.
        ASSERT_EQ(std::system(("unzip -tq " + folder + "/logs.zip >/dev/null").c_str()), 0);
        ASSERT_EQ(std::system(("unzip -tq " + folder + "/zip64.zip >/dev/null").c_str()), 0);
        for (const char* name : {"logs", "zip64", "damaged"}) {
            std::string bytes;
            ASSERT_TRUE(zb::readWholeFile(folder + "/" + name + ".zip", &bytes, 64 << 20));
            ASSERT_TRUE(uploadWhole(std::string(name) + ".7z", bytes));
        }
        ::unlink((folder + "/logs.zip").c_str());
    }

    httplib::Client console()
    {
        httplib::Client client("127.0.0.1", server().consolePort());
        client.set_read_timeout(120, 0);
        return client;
    }

    Json get(int status, const std::string& path)
    {
        auto r = console().Get(path.c_str(), {{"Authorization", "Bearer " + server().adminToken()}});
        if (!r) {
            ADD_FAILURE() << path << ": no answer";
            return {};
        }
        EXPECT_EQ(r->status, status) << path << ": " << r->body.substr(0, 400);
        auto json = Json::parse(r->body, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << r->body.substr(0, 400);
        return json;
    }

    // Streams a download through SHA-256 without keeping it.
    struct Download {
        int status = 0;
        uint64_t bytes = 0;
        std::string sha256;
        std::string disposition;
        std::string head;
    };
    Download download(const std::string& path)
    {
        Download d;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        auto r = console().Get(path.c_str(), {{"Authorization", "Bearer " + server().adminToken()}},
                               [&](const char* data, size_t length) {
                                   EVP_DigestUpdate(md, data, length);
                                   if (d.head.size() < 4096)
                                       d.head.append(data, std::min<size_t>(length, 4096 - d.head.size()));
                                   d.bytes += length;
                                   return true;
                               });
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(md, digest, &length);
        EVP_MD_CTX_free(md);
        static const char* const kHex = "0123456789abcdef";
        for (unsigned i = 0; i < length; ++i) {
            d.sha256 += kHex[digest[i] >> 4];
            d.sha256 += kHex[digest[i] & 15];
        }
        if (r) {
            d.status = r->status;
            d.disposition = r->get_header_value("Content-Disposition");
        }
        return d;
    }

    // Checks a page's lines against the rule, from line `first` on.
    void expectLines(const Json& page, uint64_t first, size_t count)
    {
        ASSERT_EQ(page["line"], first);
        ASSERT_EQ(page["lines"].size(), count);
        for (size_t i = 0; i < count; ++i) {
            const Json& l = page["lines"][i];
            ASSERT_EQ(l["n"], first + i);
            ASSERT_EQ(l["offset"], (first + i - 1) * kLine);
            ASSERT_EQ(l["text"], lineText(first + i)) << "line " << first + i;
        }
    }
};

TEST_P(EntryViewerTest, PagesSearchAndDownloadOfABigLogStayInBoundedMemory)
{
    storeArchives();
    const std::string entry = "/api/objects/logs.7z/entries/0";
    const Json listing = get(200, "/api/objects/logs.7z/entries");
    ASSERT_EQ(listing["entries"][0]["name"], "logs/big.log");
    ASSERT_EQ(listing["entries"][0]["size"], kLines * kLine);

    resetPeak();
    const long idle = statusKiB("VmRSS:");

    // Start, by line number; the default page is 500 lines.
    Json page = get(200, entry);
    expectLines(page, 1, 500);
    EXPECT_EQ(page["name"], "logs/big.log");
    EXPECT_EQ(page["end"], false);
    EXPECT_EQ(page["nextLine"], 501);
    EXPECT_EQ(page["nextOffset"], 500 * kLine);
    // The next page by the cursor the answer gave.
    page = get(200, entry + "?line=501&offset=" + std::to_string(500 * kLine) + "&lines=3");
    expectLines(page, 501, 3);
    // The middle, counted from the start, and the same by offset.
    page = get(200, entry + "?line=1638400&lines=100");
    expectLines(page, 1638400, 100);
    page = get(200, entry + "?line=1638400&offset=" + std::to_string(1638399 * kLine) + "&lines=100");
    expectLines(page, 1638400, 100);
    // The end: the last page stops at the last line and says so.
    page = get(200, entry + "?line=3276701&lines=500");
    expectLines(page, 3276701, 100);
    EXPECT_EQ(page["end"], true);
    EXPECT_FALSE(page.contains("nextLine"));
    // The page's bytes are bounded whatever the line count asked.
    page = get(200, entry + "?lines=5000");
    EXPECT_EQ(page["lines"].size(), 256u * 1024 / kLine);
    EXPECT_EQ(get(400, entry + "?lines=5001")["error"], "lines must be a whole number from 1 to 5000");
    EXPECT_EQ(get(400, entry + "?line=2&offset=100")["error"], "offset is not the start of a line");
    EXPECT_EQ(get(404, entry + "?line=3276802")["error"], "the entry has fewer lines");
    EXPECT_EQ(get(400, entry + "?page=2")["error"], "unknown parameter: page");

    // Search, case-sensitive and not, over the whole 200 MiB.
    Json found = get(200, entry + "/search?q=NEEDLE");
    EXPECT_EQ(found["truncated"], false);
    EXPECT_EQ(found["searchedBytes"], kLines * kLine);
    std::vector<uint64_t> lines;
    for (const Json& m : found["matches"]) {
        lines.push_back(m["line"]);
        EXPECT_EQ(m["offset"], (m["line"].get<uint64_t>() - 1) * kLine);
        EXPECT_EQ(m["column"], 39);
    }
    EXPECT_EQ(lines, (std::vector<uint64_t>{1, 1000000, 2000000, 3276800}));
    found = get(200, entry + "/search?q=needle,%20ALL&ignoreCase=1");
    lines.clear();
    for (const Json& m : found["matches"])
        lines.push_back(m["line"]);
    EXPECT_EQ(lines, (std::vector<uint64_t>{1, 1000000, 1500000, 2000000, 3276800}));
    // Enough matches: the answer stops and says where to go on.
    found = get(200, entry + "/search?q=worker%203&limit=2");
    ASSERT_EQ(found["matches"].size(), 2u);
    EXPECT_EQ(found["matches"][1]["line"], 10);
    EXPECT_EQ(found["truncated"], true);
    EXPECT_EQ(found["reason"], "matches");
    EXPECT_EQ(found["next"], Json::parse("{\"line\":11,\"offset\":640}"));
    found = get(200, entry + "/search?q=worker%203&limit=1&line=11&offset=640");
    EXPECT_EQ(found["matches"][0]["line"], 17);

    // The inflated entry, streamed.
    const Download d = download(entry + "/download");
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.bytes, kLines * kLine);
    EXPECT_EQ(d.disposition, "attachment; filename=\"big.log\"; filename*=UTF-8''big.log");
    EXPECT_EQ(d.head.substr(0, kLine), lineText(1) + "\n");

    const long peak = statusKiB("VmHWM:");
    if (kRssMeansHeld) {
        EXPECT_LT(peak - idle, 64 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
    }
    std::printf("peak RSS above idle during paging, search and download: %ld KiB\n", peak - idle);

    // Searches are bounded in size and time; the answer says which.
    zb::EntryViewer::Limits small;
    small.maxSearchBytes = 1 << 20;
    zb::EntryViewer::setLimitsForTests(small);
    found = get(200, entry + "/search?q=NEEDLE");
    EXPECT_EQ(found["truncated"], true);
    EXPECT_EQ(found["reason"], "size");
    EXPECT_EQ(found["searchedBytes"], 1 << 20);
    EXPECT_EQ(found["matches"].size(), 1u);
    small = zb::EntryViewer::Limits();
    small.searchMillis = 0; // stops after the first block
    zb::EntryViewer::setLimitsForTests(small);
    found = get(200, entry + "/search?q=NEEDLE");
    EXPECT_EQ(found["truncated"], true);
    EXPECT_EQ(found["reason"], "time");
    EXPECT_LT(found["searchedBytes"].get<uint64_t>(), kLines * kLine);
    EXPECT_EQ(found["next"]["offset"], (found["next"]["line"].get<uint64_t>() - 1) * kLine);
}

TEST_P(EntryViewerTest, BinaryEntriesOnlyDownloadAndZip64EntriesRead)
{
    storeArchives(20000);
    for (const char* archive : {"logs.7z", "zip64.7z"}) {
        SCOPED_TRACE(archive);
        const std::string base = std::string("/api/objects/") + archive + "/entries/";
        const Json listing = get(200, std::string("/api/objects/") + archive + "/entries");
        EXPECT_EQ(listing["zip64"], std::string(archive) == "zip64.7z");
        std::map<std::string, size_t> index;
        for (size_t i = 0; i < listing["entries"].size(); ++i)
            index[listing["entries"][i]["name"]] = i;
        const std::string blob = base + std::to_string(index["bin/blob.bin"]);
        const Json refused = get(422, blob);
        EXPECT_EQ(refused, Json::parse(R"({"error":"a binary entry: it can only be downloaded","binary":true})"));
        EXPECT_EQ(get(422, blob + "/search?q=ELF"), refused);
        const Download d = download(blob + "/download");
        EXPECT_EQ(d.status, 200);
        std::string expected = std::string("\x7f" "ELF\x02\x01\x01\x00", 8);
        for (int k = 0; k < 64; ++k)
            for (int b = 0; b < 256; ++b)
                expected += static_cast<char>(b);
        EXPECT_EQ(d.sha256, sha256(expected));
        EXPECT_EQ(d.disposition, "attachment; filename=\"blob.bin\"; filename*=UTF-8''blob.bin");
        EXPECT_EQ(get(422, base + std::to_string(index["data/latin1.txt"]))["binary"], true);

        // Stored, UTF-8, the last line without a newline.
        Json page = get(200, base + std::to_string(index["notes/short.txt"]));
        EXPECT_EQ(page["lines"], Json::parse(R"([{"n":1,"offset":0,"text":"first line"},)"
                                             R"({"n":2,"offset":11,"text":"zweite Zeile: grüße"},)"
                                             R"({"n":3,"offset":33,"text":"third line, no newline"}])"));
        EXPECT_EQ(page["end"], true);
        page = get(200, base + std::to_string(index["logs/big.log"]) + "?line=16000&lines=2");
        expectLines(page, 16000, 2);
        EXPECT_EQ(get(422, base + std::to_string(index["notes/"]))["error"], "a folder has no content");
        EXPECT_EQ(get(404, base + "99")["error"], "no such entry");
        EXPECT_EQ(get(404, base + "x1")["error"], "no such entry");
    }
    EXPECT_EQ(get(404, "/api/objects/none.7z/entries/0")["error"], "no such stored object");
    // Every route wants a token, as the console's others do.
    auto r = console().Get("/api/objects/logs.7z/entries/0/download");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
}

TEST_P(EntryViewerTest, DamagedEntriesFailInsteadOfLookingWhole)
{
    storeArchives(100);
    // The damage shows once the entry is read to its end: by the probe of
    // a page, and by a download, which stops short of the last byte.
    const struct {
        const char* index;
        const char* error;
    } cases[] = {
        {"0", "damaged zip archive (the entry's CRC-32 differs from the directory)"},
        {"1", "damaged zip archive (the entry holds 32000 bytes, not 32001)"},
        {"2", "damaged zip archive (the entry's CRC-32 differs from the directory)"},
    };
    for (const auto& c : cases) {
        const std::string entry = std::string("/api/objects/damaged.7z/entries/") + c.index;
        EXPECT_EQ(get(422, entry)["error"], c.error) << c.index;
        EXPECT_EQ(get(422, entry + "/search?q=NEEDLE")["error"], c.error) << c.index;
        const Download d = download(entry + "/download");
        EXPECT_TRUE(d.status == 0 || d.bytes < 32000) << c.index << ": " << d.status << ", " << d.bytes << " bytes";
    }
}

TEST(EntryViewerNames, DownloadsAreOfferedUnderASafeName)
{
    const char* const cases[][2] = {
        {"logs/app.log", "attachment; filename=\"app.log\"; filename*=UTF-8''app.log"},
        {"../../etc/passwd", "attachment; filename=\"passwd\"; filename*=UTF-8''passwd"},
        {"a\"b;c\r\n.txt", "attachment; filename=\"a_b_c__.txt\"; filename*=UTF-8''a%22b%3Bc%0D%0A.txt"},
        {"报告/说明.txt", "attachment; filename=\"______.txt\"; filename*=UTF-8''%E8%AF%B4%E6%98%8E.txt"},
        {"dir\\..\\.hidden", "attachment; filename=\"hidden\"; filename*=UTF-8''.hidden"},
        {"", "attachment; filename=\"entry\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zb::EntryViewer::contentDisposition(c[0]), c[1]) << c[0];
}

TEST(EntryViewerNames, TextIsUtf8WithoutNul)
{
    const struct {
        std::string bytes;
        bool cut;
        bool text;
    } cases[] = {
        {"plain\ttext\r\n", false, true}, {"gr\xc3\xbc\xc3\x9f" "e", false, true},
        {std::string("a\0b", 3), false, false}, {"caf\xe9", false, false},
        {"\xc0\xaf", false, false},           // overlong
        {"\xed\xa0\x80", false, false},       // a surrogate
        {"ok \xe8\xaf", true, true},          // cut inside a sequence by the block's end
        {"ok \xe8\xaf", false, false},        // the same at the entry's end
    };
    for (const auto& c : cases)
        EXPECT_EQ(zb::EntryViewer::looksLikeText(c.bytes.data(), c.bytes.size(), c.cut), c.text) << c.bytes;
}

ZENTU_INSTANTIATE_FOR_ENGINES(EntryViewerTest);
