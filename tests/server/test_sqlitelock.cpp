// The server's SQLite connection beside another process's writes: a write
// that finds the file locked waits for the lock and then goes through.
#include "state/db.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace zb;

// Another connection (an admin command, a bulk push) holds the write lock
// for 300 ms; the server's write, begun meanwhile, neither fails nor is lost.
TEST(SqliteLock, AWriteWaitsForAnotherConnectionsLockAndThenGoesThrough)
{
    TempDir dir;
    const std::string folder = dir.path().toStdString();
    BackendDb db;
    std::string error;
    ASSERT_TRUE(db.open(folder, &error)) << error;

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(BackendDb::fileIn(folder).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> released{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });

    const bool noted = db.notePolls({{{"501", 10558}, {1234, 2}}, {{"502", 10558}, {1235, 1}}});
    const bool afterRelease = released.load();
    holder.join();
    sqlite3_close(other);
    EXPECT_TRUE(noted) << "the write gave up while the other connection held the lock";
    EXPECT_TRUE(afterRelease) << "the write went through while the lock was held";
    std::vector<ClientRecord> clients = db.listClients();
    std::sort(clients.begin(), clients.end(),
              [](const ClientRecord& a, const ClientRecord& b) { return a.uid < b.uid; });
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].uid + "/" + std::to_string(clients[0].polls), "501/2");
    EXPECT_EQ(clients[1].uid + "/" + std::to_string(clients[1].polls), "502/1");
}
