#pragma once

#include "backendfixture.h"

#include <memory>
#include <string>

namespace zb {
class S3Client;
}

// The engine pairs the back end runs on: the embedded default (SQLite and
// the data folder's files) and the shared one (PostgreSQL and RadosGW).
enum class Engines { SqliteFiles, PostgresRgw };

// A back-end test that runs once per engine pair. The shared pair's tests
// carry "PostgresRgw" in their names; ctest runs them in one process, so
// the daemons start once for all of them.
class EngineFixture : public BackendFixture, public ::testing::WithParamInterface<Engines> {
protected:
    void SetUp() override;

    bool shared() const { return GetParam() == Engines::PostgresRgw; }
    // A connection of the test's own to its state, as another process has.
    bool openOwnDb(zb::BackendDb& db);
    // How many objects the store holds (files or bucket keys).
    size_t storedObjectCount();
    // How many uploads the store holds parts for (folders or S3 multipart uploads).
    size_t storeUploadCount();
    // Puts part `n` of an upload straight into the store, as a process that
    // died before recording it leaves it: the database has no row for it.
    void storePartUnrecorded(const std::string& uploadId, int64_t n, const std::string& bytes);

private:
    size_t storeCount(const char* folder, const char* query, const char* tag);
    std::unique_ptr<zb::S3Client> s3Client();
};

std::string engineName(const ::testing::TestParamInfo<Engines>& info);

#define ZENTU_INSTANTIATE_FOR_ENGINES(Suite)                                                               \
    INSTANTIATE_TEST_SUITE_P(Engines, Suite, ::testing::Values(Engines::SqliteFiles, Engines::PostgresRgw), \
                             engineName)

// Test names and failure messages show the pair by name.
void PrintTo(Engines engines, std::ostream* out);
