// The console's archive listing against Python's zipfile on the same files:
// ordinary, Zip64 by entry count, Zip64 by entry size, and damaged ones.
#include "tempdir.h"
#include "console/zipentries.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

// The script writes the archives into the temporary folder, together with expected.json, which
// maps each archive's name to its entries or to the word "error". Both readers thus see the same
// bytes.
TEST(ZipListingTest, AgreesWithAnIndependentReader)
{
    TempDir dir;
    const std::string folder = dir.path().toStdString();
    const std::string command = std::string(ZENTU_PYTHON) + " " + ZENTU_CONSOLE_TESTS + "/makezips.py " + folder;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(folder + "/expected.json");
    const auto expected = nlohmann::json::parse(in);
    // Without this check an empty or shortened file would let the loop below pass while testing
    // little or nothing.
    ASSERT_EQ(expected.size(), 6u);
    for (const auto& [name, want] : expected.items()) {
        SCOPED_TRACE(name);
        zb::ZipListing listing;
        std::string error;
        const bool ok = zb::readZipListingOfFile(folder + "/" + name, 100000, &listing, &error);
        // A damaged archive must be refused with a message; there are no entries to compare after
        // that.
        if (want == "error") {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(ok) << error;
        // This has to stop the test on a mismatch, since the loop below indexes both lists by the
        // same counter.
        ASSERT_EQ(listing.entries.size(), want.size());
        EXPECT_EQ(listing.totalEntries, want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const zb::ZipEntry& e = listing.entries[i];
            EXPECT_EQ(e.name, want[i][0].get<std::string>());
            EXPECT_EQ(e.size, want[i][1].get<uint64_t>());
            EXPECT_EQ(e.compressedSize, want[i][2].get<uint64_t>());
            EXPECT_EQ(e.crc32, want[i][3].get<uint32_t>());
            EXPECT_EQ(e.isFolder, e.name.back() == '/');
        }
        // Of the readable archives, plain.zip is the one that must not be reported as Zip64.
        EXPECT_EQ(listing.zip64, name != "plain.zip");
    }
    // The limit caps what is returned, not the count the archive states.
    zb::ZipListing capped;
    std::string error;
    // The archive has 65540 entries, more than the 65535 that the 16-bit count of an ordinary zip
    // can hold.
    ASSERT_TRUE(zb::readZipListingOfFile(folder + "/many.zip", 10, &capped, &error)) << error;
    EXPECT_EQ(capped.entries.size(), 10u);
    EXPECT_EQ(capped.totalEntries, 65540u);
    EXPECT_FALSE(zb::readZipListingOfFile(folder + "/none.zip", 10, &capped, &error));
}
