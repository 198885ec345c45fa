// Figures of the packaging job on generated input, each pair on the same
// files and the same window, the two sides alternating, at least 3 runs
// each, medians printed with the ratio and the goal beside it:
//  - packing CPU as the client runs it (pauses on, a thread at the lowest
//    priority) against `zip -q -6 -r` on the same folder: a mixed input and
//    1,000 small files;
//  - wall time of that paced packing against its floor: pauses x 10 ms plus
//    its own CPU;
//  - the staging copy against `cp -r` (both copy through the kernel);
//  - numbering: a job of N files all named app.log against N distinct names
//    (pauses off), for N = 5,000, 10,000 and 20,000: the ratio stays flat.
//
// bench_zip <work folder> [MiB of mixed input, default 100] [runs, default 3]

#include "common/benchstats.h"
#include "utils/collectclock.h"
#include "utils/fileutil.h"
#include "utils/zipcompressor.h"
#include "zentuzipthread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qint64 kMiB = 1048576;

double seconds(const struct timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double threadCpu()
{
    struct rusage ru {};
    ::getrusage(RUSAGE_THREAD, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

double wallNow()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU (user + system) and wall seconds of one measured run.
struct Run {
    double cpu = 0;
    double wall = 0;
};

// A child process run to its end in `folder`.
Run child(const std::vector<std::string>& argv, const std::string& folder)
{
    const double start = wallNow();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0)
            ::_exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    return {seconds(ru.ru_utime) + seconds(ru.ru_stime), wallNow() - start};
}

// Runs `work` on a thread of its own at the lowest priority, as the
// packaging job runs; the thread's own CPU and the wall time.
Run onJobThread(const std::function<void()>& work)
{
    Run run;
    QThread* thread = QThread::create([&] {
        const double cpu = threadCpu();
        const double start = wallNow();
        work();
        run.wall = wallNow() - start;
        run.cpu = threadCpu() - cpu;
    });
    thread->start(QThread::LowestPriority);
    thread->wait();
    delete thread;
    return run;
}

// Alternates the two sides (ours first in even runs, theirs first in odd
// ones) and prints every run, the medians, their ratio and the goal.
void pair(const char* what, int runs, const std::function<double()>& ours, const char* theirsName,
          const std::function<double()>& theirs, const char* goal)
{
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            a.push_back(ours());
            b.push_back(theirs());
        } else {
            b.push_back(theirs());
            a.push_back(ours());
        }
    }
    const double ma = median(a), mb = median(b);
    std::printf("%s: median %.3f s [%s] against %s %.3f s [%s]: ratio %.3f (goal %s)\n", what, ma,
                listOf(a).c_str(), theirsName, mb, listOf(b).c_str(), mb > 0 ? ma / mb : 0.0, goal);
}

quint64 g_state = 0x2545F4914F6CDD1DULL;
quint64 nextRandom()
{
    g_state ^= g_state >> 12;
    g_state ^= g_state << 25;
    g_state ^= g_state >> 27;
    return g_state * 0x2545F4914F6CDD1DULL;
}

void writeLog(const QString& path, qint64 size)
{
    static const char* const levels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
    static const char* const modules[] = {"net", "ui", "store", "sync", "media", "login"};
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray chunk;
    qint64 written = 0;
    long long n = 0;
    while (written < size) {
        chunk.clear();
        while (chunk.size() < 1 << 20) {
            const quint64 r = nextRandom();
            char line[200];
            const int len = std::snprintf(line, sizeof line,
                                          "2024-05-%02d %02d:%02d:%02d.%03d [%s] [tid %5u] %s: request %lld done in %u ms, "
                                          "status %u, bytes %u\n",
                                          static_cast<int>(1 + r % 28), static_cast<int>(r >> 8) % 24,
                                          static_cast<int>(r >> 16) % 60, static_cast<int>(r >> 24) % 60,
                                          static_cast<int>(r >> 32) % 1000, levels[(r >> 40) % 4],
                                          static_cast<unsigned>((r >> 44) % 40000), modules[(r >> 50) % 6], ++n,
                                          static_cast<unsigned>((r >> 20) % 5000), 200u + static_cast<unsigned>(r % 3),
                                          static_cast<unsigned>((r >> 12) % 100000));
            chunk.append(line, len);
        }
        const qint64 take = std::min<qint64>(chunk.size(), size - written);
        f.write(chunk.constData(), take);
        written += take;
    }
}

void writeNoise(const QString& path, qint64 size)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    std::vector<quint64> block(kMiB / sizeof(quint64));
    for (qint64 written = 0; written < size; written += kMiB) {
        for (quint64& v : block)
            v = nextRandom();
        f.write(reinterpret_cast<const char*>(block.data()),
                std::min<qint64>(kMiB, size - written));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <work folder> [MiB of mixed input] [runs]\n", argv[0]);
        return 2;
    }
    const QString work = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const qint64 totalMiB = argc > 2 ? std::atoll(argv[2]) : 100;
    const int runs = std::max(3, argc > 3 ? std::atoi(argv[3]) : 3);
    qputenv("ZENTU_HOME", (work + "/home").toUtf8());

    // Mixed: 60 % text logs, 40 % incompressible dumps, files of 20 MiB at most.
    const QString mixed = work + "/mixed";
    QDir().mkpath(mixed + "/logs");
    QDir().mkpath(mixed + "/dumps");
    const qint64 logBytes = totalMiB * kMiB * 6 / 10;
    const qint64 piece = 20 * kMiB;
    int index = 0;
    for (qint64 left = logBytes; left > 0; left -= piece)
        writeLog(mixed + QStringLiteral("/logs/app%1.log").arg(++index), std::min(piece, left));
    index = 0;
    for (qint64 left = totalMiB * kMiB - logBytes; left > 0; left -= piece)
        writeNoise(mixed + QStringLiteral("/dumps/crash%1.dmp").arg(++index), std::min(piece, left));
    // Small: 1,000 log files of 1 to 16 KiB.
    const QString small = work + "/small";
    QDir().mkpath(small + "/logs");
    for (int i = 0; i < 1000; ++i)
        writeLog(small + QStringLiteral("/logs/s%1.log").arg(i), 1024 + static_cast<qint64>(nextRandom() % (15 * 1024)));
    ::sync();
    std::printf("input: mixed %lld MiB (60 %% text logs, 40 %% dumps); small: 1,000 logs of 1-16 KiB; %d runs "
                "per side\n", static_cast<long long>(totalMiB), runs);

    // Packing as run: pauses on, on the job's kind of thread.
    for (const QString& folder : {mixed, small}) {
        const std::string in = folder.toStdString();
        const std::string ours = (work + "/ours.zip").toStdString();
        const std::string theirs = (work + "/theirs.zip").toStdString();
        std::vector<double> walls, floors;
        const auto packOnce = [&] {
            ::unlink(ours.c_str());
            ZipCompressor compressor;
            int result = -1;
            const Run run = onJobThread([&] { result = compressor.CompressFolder(in, ours); });
            if (result != 0)
                std::fprintf(stderr, "packing failed: %d\n", result);
            walls.push_back(run.wall);
            floors.push_back(static_cast<double>(compressor.pauseCount()) * 0.010 + run.cpu);
            return run.cpu;
        };
        const auto zipOnce = [&] {
            ::unlink(theirs.c_str());
            return child({"zip", "-q", "-6", "-r", theirs, "."}, in).cpu;
        };
        const std::string label = "packing CPU as run (paced), " + QFileInfo(folder).fileName().toStdString();
        pair(label.c_str(), runs, packOnce, "zip -q -6 -r", zipOnce, "<= 1.05");
        std::printf("  paced wall: median %.3f s [%s] against floor (pauses x 10 ms + CPU) %.3f s: ratio %.3f "
                    "(goal about 1.0: pauses and CPU only)\n", median(walls), listOf(walls).c_str(), median(floors),
                    median(floors) > 0 ? median(walls) / median(floors) : 0.0);
        struct stat a {}, b {};
        ::stat(ours.c_str(), &a);
        ::stat(theirs.c_str(), &b);
        std::printf("  archive %.2f MiB, zip's %.2f MiB\n", static_cast<double>(a.st_size) / kMiB,
                    static_cast<double>(b.st_size) / kMiB);
    }

    // Staging copy against cp -r, the same tree, both from the page cache.
    {
        const QString target = work + "/copy";
        const auto copyOnce = [&] {
            FileUtil::RemoveDir(target);
            return onJobThread([&] { FileUtil::CopyDirTo(mixed, target, true); }).cpu;
        };
        const auto cpOnce = [&] {
            FileUtil::RemoveDir(target);
            return child({"cp", "-r", mixed.toStdString(), target.toStdString()}, work.toStdString()).cpu;
        };
        pair("staging copy CPU", runs, copyOnce, "cp -r", cpOnce, "about 1.0: the same kernel copy");
        FileUtil::RemoveDir(target);
    }

    // Numbering: N files of one name against N distinct names, pauses off.
    CollectClock::setScaleForTests(1e9);
    for (const int count : {5000, 10000, 20000}) {
        const QString tree = work + QStringLiteral("/names%1").arg(count);
        QList<QString> same, distinct;
        for (int i = 0; i < count; ++i) {
            const QString folder = tree + QStringLiteral("/d%1").arg(i);
            QDir().mkpath(folder);
            for (const QString& name : {QStringLiteral("app.log"), QStringLiteral("app%1.log").arg(i)}) {
                QFile f(folder + "/" + name);
                f.open(QIODevice::WriteOnly);
                f.write("x\n");
            }
            same << folder + "/app.log";
            distinct << folder + QStringLiteral("/app%1.log").arg(i);
        }
        const auto job = [&](const QList<QString>& files) {
            ZentuZipThread thread;
            // The main thread sleeps in its loop until the result arrives.
            QEventLoop loop;
            QObject::connect(&thread, &ZentuZipThread::signalZipResult, &loop, [&](const QString&, int) { loop.quit(); });
            const double start = wallNow();
            thread.startZip(files, work + "/names.7z", 0);
            loop.exec();
            const double wall = wallNow() - start;
            thread.wait();
            QFile::remove(work + "/names.7z");
            return wall;
        };
        const std::string label = QStringLiteral("%1 files all named app.log, job wall").arg(count).toStdString();
        pair(label.c_str(), runs, [&] { return job(same); }, "distinct names", [&] { return job(distinct); },
             "about 1.0 at every N: linear");
        FileUtil::RemoveDir(tree);
    }
    CollectClock::setScaleForTests(1);
    return 0;
}
