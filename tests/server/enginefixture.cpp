#include "enginefixture.h"

#include "db.h"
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
    BackendFixture::SetUp();
}

bool EngineFixture::openOwnDb(zb::BackendDb& db)
{
    std::string error;
    const bool opened = db.open(dataDir(), options().dbLocation, &error);
    EXPECT_TRUE(opened) << error;
    return opened;
}

size_t EngineFixture::storedObjectCount()
{
    if (!shared()) {
        size_t count = 0;
        DIR* dir = opendir((dataDir() + "/objects").c_str());
        while (dir && readdir(dir))
            ++count;
        if (dir)
            closedir(dir);
        return count >= 2 ? count - 2 : 0;
    }
    std::ifstream keys(options().objects.s3KeyFile);
    std::string key;
    std::string secret;
    std::getline(keys, key);
    std::getline(keys, secret);
    zb::S3Client client(options().objects.s3Endpoint, key, secret, options().objects.s3Region);
    const std::string bucket = options().objects.location.substr(5);
    const zb::S3Response listing = client.request("GET", "/" + bucket, "list-type=2");
    EXPECT_TRUE(listing.ok()) << listing.describe();
    return zb::xmlValues(listing.body, "Key").size();
}

std::string engineName(const ::testing::TestParamInfo<Engines>& info)
{
    return info.param == Engines::SqliteFiles ? "SqliteFiles" : "PostgresRgw";
}

void PrintTo(Engines engines, std::ostream* out)
{
    *out << (engines == Engines::SqliteFiles ? "SqliteFiles" : "PostgresRgw");
}
