/*
 * Points the back-end fixture at one of two engine pairs and lets a test look past the server at
 * what its store holds. For the shared pair, setup writes a new database and bucket into the
 * options before the base setup runs; for the other pair the options stay as they are. The
 * counting helpers follow the same parameter and read either a folder or a bucket listing.
 * Everything here works from those options, so setup has to come first.
 */
#include "enginefixture.h"

#include "state/db.h"
#include "base/files.h"
#include "objects/objectstore.h"
#include "objects/s3client.h"
#include "shareddaemons.h"

#include <dirent.h>

#include <fstream>
#include <ostream>

void EngineFixture::SetUp()
{
    if (shared()) {
        std::string error;
        SharedDaemons& daemons = SharedDaemons::instance();
        options().dbLocation = daemons.newDatabase(&error);
        ASSERT_FALSE(options().dbLocation.empty()) << error;
        ASSERT_TRUE(daemons.newBucket(&options().objects, &error)) << error;
    }
    // Comes last because the options must name the database and bucket by now. A failed ASSERT
    // above returns from this function, and the base setup is then not run.
    BackendFixture::SetUp();
}

bool EngineFixture::openOwnDb(zb::BackendDb& db)
{
    std::string error;
    const bool opened = db.open(dataDir(), options().dbLocation, &error);
    EXPECT_TRUE(opened) << error;
    return opened;
}

namespace {

size_t entriesIn(const std::string& folder)
{
    size_t count = 0;
    DIR* dir = opendir(folder.c_str());
    while (dir && readdir(dir))
        ++count;
    if (dir)
        closedir(dir);
    // readdir also returns "." and "..", so a count of 5 means 3 entries. A folder that cannot be
    // opened counts 0 instead of wrapping below zero.
    return count >= 2 ? count - 2 : 0;
}

} // namespace

size_t EngineFixture::storedObjectCount()
{
    return storeCount("objects", "list-type=2", "Key");
}

size_t EngineFixture::storeUploadCount()
{
    return storeCount("uploads", "uploads=", "UploadId");
}

// Entries of a data-folder folder, or the `tag`s of an S3 bucket listing.
size_t EngineFixture::storeCount(const char* folder, const char* query, const char* tag)
{
    if (!shared())
        return entriesIn(dataDir() + "/" + folder);
    const std::string bucket = options().objects.location.substr(5);
    const zb::S3Response listing = s3Client()->request("GET", "/" + bucket, query);
    EXPECT_TRUE(listing.ok()) << listing.describe();
    return zb::xmlValues(listing.body, tag).size();
}

void EngineFixture::storePartUnrecorded(const std::string& uploadId, int64_t n, const std::string& bytes)
{
    zb::UploadRecord upload;
    ASSERT_TRUE(server().db().findUpload(uploadId, &upload));
    // Through a store of its own on the same folder or bucket (sealed as
    // the server seals), past the server's handlers and rows.
    const std::unique_ptr<zb::ObjectStore> store = openStore();
    ASSERT_TRUE(store);
    const std::unique_ptr<zb::PartSink> sink = store->openPart(upload, n);
    std::string error;
    std::string etag;
    ASSERT_TRUE(sink->isOpen());
    ASSERT_TRUE(sink->write(bytes.data(), bytes.size()));
    ASSERT_TRUE(sink->finish(&error)) << error;
    ASSERT_TRUE(sink->publish(&etag));
}

std::unique_ptr<zb::S3Client> EngineFixture::s3Client()
{
    // The key is the file's first line and the secret its second.
    std::ifstream keys(options().objects.s3KeyFile);
    std::string key;
    std::string secret;
    std::getline(keys, key);
    std::getline(keys, secret);
    return std::make_unique<zb::S3Client>(options().objects.s3Endpoint, key, secret, options().objects.s3Region);
}

std::string engineName(const ::testing::TestParamInfo<Engines>& info)
{
    // GoogleTest accepts only letters, digits and underscores in these names.
    return info.param == Engines::SqliteFiles ? "SqliteFiles" : "PostgresRgw";
}

void PrintTo(Engines engines, std::ostream* out)
{
    *out << (engines == Engines::SqliteFiles ? "SqliteFiles" : "PostgresRgw");
}
