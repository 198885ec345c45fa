// The log's writer thread: whole lines in order from many threads, the
// switch to a reopened file, and callers that never wait for a stalled disk.
#include "base/files.h"
#include "base/linewriter.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zb;

namespace {

int appendTo(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::vector<std::string> linesOf(const std::string& path)
{
    std::string text;
    readWholeFile(path, &text, 256 << 20);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string dropped(uint64_t count)
{
    return "dropped " + std::to_string(count);
}

} // namespace

// Eight threads log 20,000 lines each: every line arrives once, whole, and
// each thread's lines keep their order.
TEST(LineWriter, LinesOfManyThreadsArriveWholeAndInOrder)
{
    TempDir dir;
    const std::string path = dir.file("log").toStdString();
    LineWriter writer;
    writer.start(appendTo(path), true, &dropped);
    constexpr int kThreads = 8;
    constexpr int kLines = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < kLines; ++i)
                writer.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                             std::string(static_cast<size_t>(i % 97), 'x'));
        });
    }
    for (auto& thread : threads)
        thread.join();
    writer.flush();
    std::map<int, int> next;
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
        int t = -1, i = -1;
        char tail[128] = "";
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %127s", &t, &i, tail) >= 2, true) << line;
        EXPECT_EQ(i, next[t]) << line;
        EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(static_cast<size_t>(i % 97), 'x'));
        next[t] = i + 1;
    }
    EXPECT_EQ(writer.droppedLines(), 0u);
}

// A reopen while lines stream in: what was queued before it is in the old
// file, what comes after it in the new one, and nothing is lost or doubled.
TEST(LineWriter, ASwitchSplitsTheLinesAtTheMomentItIsMade)
{
    TempDir dir;
    const std::string first = dir.file("log.1").toStdString();
    const std::string second = dir.file("log").toStdString();
    LineWriter writer;
    writer.start(appendTo(first), true, &dropped);
    constexpr int kLines = 50000;
    int before = -1;
    for (int i = 0; i < kLines; ++i) {
        writer.write("line " + std::to_string(i));
        if (i == kLines / 2) {
            ASSERT_TRUE(writer.replace([&] { return appendTo(second); }, true));
            before = i;
        }
    }
    EXPECT_FALSE(writer.replace([] { return -1; }, true)) << "a file that cannot be opened changes nothing";
    writer.write("after the failed switch");
    writer.stop();
    const std::vector<std::string> old = linesOf(first);
    const std::vector<std::string> fresh = linesOf(second);
    ASSERT_EQ(old.size(), static_cast<size_t>(before + 1));
    ASSERT_EQ(fresh.size(), static_cast<size_t>(kLines - before));
    EXPECT_EQ(old.back(), "line " + std::to_string(before));
    EXPECT_EQ(fresh.front(), "line " + std::to_string(before + 1));
    EXPECT_EQ(fresh.back(), "after the failed switch");
    writer.write("after the stop");
    writer.flush();
    EXPECT_EQ(linesOf(second).size(), fresh.size()) << "nothing is written once stopped";
}

// The file takes nothing (a pipe nobody reads): the callers still return at
// once, the lines past the bound are counted, and once the file takes lines
// again a line says how many were dropped and the kept ones follow whole.
TEST(LineWriter, CallersNeverWaitForAStalledFileAndDroppedLinesAreTold)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const int pipeSize = ::fcntl(pipeFds[1], F_GETPIPE_SZ);
    ASSERT_GT(pipeSize, 0);
    constexpr size_t kBound = 64 * 1024;
    LineWriter writer(kBound);
    writer.start(pipeFds[1], true, &dropped);
    const std::string line(99, 'a'); // 100 bytes with its newline
    constexpr int kLines = 20000;    // 2 MB, far past the pipe and the bound
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i)
        writer.write(line);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(2)) << "writers waited for the stalled file";
    const uint64_t lost = writer.droppedLines();
    // At most the pipe's buffer, the batch in the writer's hands and the bound
    // were kept.
    EXPECT_GE(lost, static_cast<uint64_t>(kLines) - (static_cast<uint64_t>(pipeSize) + 2 * kBound) / 100);

    std::string read;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            read.append(buffer, static_cast<size_t>(got));
        }
    });
    writer.stop(); // writes what it kept, then closes the pipe's end
    reader.join();
    ::close(pipeFds[0]);
    std::istringstream in(read);
    uint64_t kept = 0;
    uint64_t told = 0;
    for (std::string got; std::getline(in, got);) {
        if (got.rfind("dropped ", 0) == 0)
            told += std::stoull(got.substr(8));
        else if (got == line)
            ++kept;
        else
            ADD_FAILURE() << "a broken line: " << got.substr(0, 120);
    }
    EXPECT_EQ(told, lost) << "the lines saying how many were dropped";
    EXPECT_EQ(kept + lost, static_cast<uint64_t>(kLines));
}
