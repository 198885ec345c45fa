// Figures of the packaging job on generated input. Every measured run is a
// child process of its own (so its memory and CPU are its own), the two
// sides of a pair alternate on the same files in the same window, at least
// 3 runs each, and the medians are printed with their ratio and the goal,
// "met" or "not met":
//  - the client's whole job (staging copy, packing, SHA-256 of the archive,
//    removal of the staging folder: ZentuZipThread as the orchestrator runs
//    it, the main thread asleep in its event loop until the result) against
//    `zip -q -6 -r` as a whole process, pauses off: CPU (goal <= 0.6), and
//    packing alone (ZipCompressor on the same folder) beside it (goal <= 1.0);
//    the archive's size against zip's (goal <= 1.0) and the job's peak memory
//    above its idle memory (goal <= 32 MiB); on a mixed set and on 10,000
//    small files;
//  - the whole job with its pauses on: wall time against its floor (the
//    literal rule's pauses, counted from the file sizes, x 10 ms, plus the
//    job's CPU; goal <= 1.05), and the CPU share of a core while packing
//    beside the share that floor gives;
//  - the staging copy against `cp -r`, and same-name numbering (N files of
//    one name against N distinct names).
// The whole run is bounded (BENCH_ZIP_LIMIT_S, default 1500 s): a child still
// running at the limit is killed and the benchmark ends with status 1.
// Children die with the benchmark (PR_SET_PDEATHSIG). Output is unbuffered.
//
// bench_zip <work folder> [MiB of mixed input, default 200] [runs, default 3]
// bench_zip --job whole|compress <input folder> <archive>   (one measured run)

#include "common/benchstats.h"
#include "utils/collectclock.h"
#include "utils/fileutil.h"
#include "utils/zipcompressor.h"
#include "zentuzipthread.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qint64 kMiB = 1048576;

double seconds(const struct timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double processCpu()
{
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

double wallNow()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKib(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            value = std::atol(line + keyLength + 1);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// ------------------------------------------------------------ child side

// One measured run in this process: the whole job through ZentuZipThread,
// or packing alone on a thread at the lowest priority. Prints one line.
int runJob(const char* kind, const QString& input, const QString& archive)
{
    const long idle = statusKib("VmRSS");
    int result = -100;
    unsigned long long pauses = 0;
    const double cpu0 = processCpu();
    const double wall0 = wallNow();
    if (std::strcmp(kind, "whole") == 0) {
        ZentuZipThread thread;
        // The main thread sleeps in its loop until the one result arrives.
        QEventLoop loop;
        QObject::connect(&thread, &ZentuZipThread::signalZipResult, &loop, [&](const QString&, int code) {
            result = code;
            loop.quit();
        });
        thread.startZip({input}, archive, 0, QStringLiteral("bench"));
        loop.exec();
        thread.wait();
        if (result == 0 && !thread.lastFingerprint().isValid())
            result = -101; // no SHA-256 taken
    } else {
        ZipCompressor compressor;
        QThread* thread = QThread::create([&] {
            result = compressor.CompressFolder(QFile::encodeName(input).toStdString(),
                                               QFile::encodeName(archive).toStdString());
        });
        thread->start(QThread::LowestPriority);
        thread->wait();
        delete thread;
        pauses = compressor.pauseCount();
    }
    const double wall = wallNow() - wall0;
    const double cpu = processCpu() - cpu0;
    std::printf("result=%d cpu=%.4f wall=%.4f idle_kib=%ld peak_kib=%ld pauses=%llu\n", result, cpu, wall, idle,
                statusKib("VmHWM"), pauses);
    return result == 0 ? 0 : 1;
}

// ----------------------------------------------------------- parent side

// The machine's load: the paced figures depend on it (the job runs at the
// lowest priority and waits for a core after every pause).
std::string loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("?\n");
}

double g_deadline = 0;
std::string g_self;

[[noreturn]] void outOfTime(const std::string& what)
{
    std::printf("time limit reached during %s: benchmark ended (not finished)\n", what.c_str());
    std::exit(1);
}

struct Child {
    bool ok = false;
    double cpu = 0;  // user + system of the whole process
    double wall = 0;
    std::string output;
};

// Runs a command to its end (in `folder`, with `env` added), bounded by the
// benchmark's deadline; the child dies with the benchmark.
Child runChild(const std::vector<std::string>& argv, const std::string& folder,
               const std::vector<std::pair<std::string, std::string>>& env = {})
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        std::exit(1);
    const double start = wallNow();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == 1)
            ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        if (!folder.empty() && ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Child child;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    char buffer[4096];
    // Blocks in poll on the child's output and its end, never spins.
    while (!ended) {
        const double left = g_deadline - wallNow();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            outOfTime(argv[0] + std::string(" ") + (argv.size() > 1 ? argv[1] : ""));
        }
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int n = ::poll(fds, pidfd >= 0 ? 2 : 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got > 0)
                child.output.append(buffer, static_cast<size_t>(got));
            else if (got == 0 && pidfd < 0)
                ended = true;
        }
        if (pidfd >= 0 && (fds[1].revents & POLLIN))
            ended = true;
    }
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        child.output.append(buffer, static_cast<size_t>(got));
    ::close(out[0]);
    if (pidfd >= 0)
        ::close(pidfd);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    child.wall = wallNow() - start;
    child.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    child.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!child.ok)
        std::printf("  %s failed (status %d): %s\n", argv[0].c_str(), status, child.output.c_str());
    return child;
}

// What a --job child printed.
struct JobRun {
    bool ok = false;
    double cpu = 0;
    double wall = 0;
    double extraMiB = 0; // peak memory above idle
    unsigned long long pauses = 0;
};

JobRun job(const char* kind, const QString& input, const QString& archive, bool paced)
{
    QFile::remove(archive);
    const Child c = runChild({g_self, "--job", kind, input.toStdString(), archive.toStdString()}, std::string(),
                             {{"ZENTU_COLLECT_TIME_SCALE", paced ? "1" : "1000000000"}});
    JobRun run;
    int result = -1;
    long idle = 0, peak = 0;
    if (std::sscanf(c.output.c_str(), "result=%d cpu=%lf wall=%lf idle_kib=%ld peak_kib=%ld pauses=%llu", &result,
                    &run.cpu, &run.wall, &idle, &peak, &run.pauses) == 6)
        run.ok = c.ok && result == 0;
    run.extraMiB = static_cast<double>(peak - idle) / 1024.0;
    if (!run.ok) {
        std::printf("  job %s failed: %s\n", kind, c.output.c_str());
        std::exit(1);
    }
    return run;
}

double zipCpu(const QString& input, const QString& archive)
{
    QFile::remove(archive);
    const Child c = runChild({"zip", "-q", "-6", "-r", archive.toStdString(), "."}, input.toStdString());
    if (!c.ok)
        std::exit(1);
    return c.cpu;
}

const char* verdict(bool met)
{
    return met ? "met" : "not met";
}

void printPair(const char* what, const std::vector<double>& ours, const char* theirsName,
               const std::vector<double>& theirs, double goal)
{
    const double a = median(ours), b = median(theirs);
    const double ratio = b > 0 ? a / b : 0.0;
    std::printf("%s: median %.3f s [%s] against %s %.3f s [%s]: ratio %.3f (goal <= %.2f: %s)\n", what, a,
                listOf(ours).c_str(), theirsName, b, listOf(theirs).c_str(), ratio, goal, verdict(ratio <= goal));
}

// The pauses the literal rule gives a file: one after each read of up to
// 1 MiB and one after each piece of up to 128 KiB of every read.
unsigned long long rulePauses(qint64 size)
{
    if (size <= 0)
        return 0;
    const qint64 full = size / kMiB;
    const qint64 rest = size % kMiB;
    const qint64 reads = full + (rest > 0 ? 1 : 0);
    const qint64 pieces = full * 8 + (rest + 131071) / 131072;
    return static_cast<unsigned long long>(reads + pieces);
}

unsigned long long rulePausesOfTree(const QString& folder)
{
    QList<std::string> files;
    ListFilesRecursive(QFile::encodeName(folder).toStdString(), files);
    unsigned long long total = 0;
    for (const std::string& f : files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0)
            total += rulePauses(st.st_size);
    }
    return total;
}

// Pauses off: the whole job and packing alone, each against zip, alternating.
void unpaced(const QString& label, const QString& input, const QString& work, int runs)
{
    const QString ours = work + "/ours.zip";
    const QString theirs = work + "/theirs.zip";
    std::vector<double> whole, compress, zipWhole, zipCompress, extra;
    for (int i = 0; i < runs; ++i) {
        // Ours first in even runs, zip first in odd ones.
        const auto oursOnce = [&] {
            const JobRun w = job("whole", input, ours, false);
            whole.push_back(w.cpu);
            extra.push_back(w.extraMiB);
        };
        if (i % 2 == 0) {
            oursOnce();
            zipWhole.push_back(zipCpu(input, theirs));
        } else {
            zipWhole.push_back(zipCpu(input, theirs));
            oursOnce();
        }
        const auto compressOnce = [&] { compress.push_back(job("compress", input, ours, false).cpu); };
        if (i % 2 == 0) {
            zipCompress.push_back(zipCpu(input, theirs));
            compressOnce();
        } else {
            compressOnce();
            zipCompress.push_back(zipCpu(input, theirs));
        }
    }
    const std::string a = label.toStdString() + ", pauses off, whole job CPU (copy + pack + SHA-256 + clean-up)";
    printPair(a.c_str(), whole, "zip -q -6 -r", zipWhole, 0.6);
    const std::string b = label.toStdString() + ", pauses off, packing alone CPU";
    printPair(b.c_str(), compress, "zip -q -6 -r", zipCompress, 1.0);
    const double oursSize = static_cast<double>(QFileInfo(ours).size());
    const double theirsSize = static_cast<double>(QFileInfo(theirs).size());
    std::printf("  archive %.3f MiB against zip's %.3f MiB: ratio %.4f (goal <= 1.0: %s)\n", oursSize / kMiB,
                theirsSize / kMiB, oursSize / theirsSize, verdict(oursSize <= theirsSize));
    std::printf("  whole job peak memory above idle: median %.1f MiB [%s] (goal <= 32 MiB: %s)\n", median(extra),
                listOf(extra).c_str(), verdict(median(extra) <= 32.0));
}

// Pauses on: the whole job's wall time against its floor.
void paced(const QString& label, const QString& input, const QString& work, int runs)
{
    const unsigned long long pauses = rulePausesOfTree(input);
    std::vector<double> walls, floors, shares, floorShares;
    for (int i = 0; i < runs; ++i) {
        const JobRun w = job("whole", input, work + "/paced.zip", true);
        const double floor = static_cast<double>(pauses) * 0.010 + w.cpu;
        walls.push_back(w.wall);
        floors.push_back(floor);
        shares.push_back(100.0 * w.cpu / w.wall);
        floorShares.push_back(100.0 * w.cpu / floor);
    }
    const double ratio = median(walls) / median(floors);
    std::printf("%s, pauses on (%llu by the rule), whole job wall: median %.3f s [%s] against its floor "
                "(pauses x 10 ms + CPU) %.3f s: ratio %.3f (goal <= 1.05: %s)\n",
                label.toStdString().c_str(), pauses, median(walls), listOf(walls).c_str(), median(floors), ratio,
                verdict(ratio <= 1.05));
    std::printf("  CPU share of a core while packing: median %.2f %% [%s]; at the rule's floor %.2f %%\n",
                median(shares), listOf(shares).c_str(), median(floorShares));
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
        while (chunk.size() < std::min<qint64>(1 << 20, size - written)) {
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
        f.write(reinterpret_cast<const char*>(block.data()), std::min<qint64>(kMiB, size - written));
    }
}

// A client's diagnostic folder of `total` MiB: 60 % text logs (rotated
// files of 1 to 4 MiB and one current log of a tenth of the set), 40 %
// incompressible dumps (minidumps of 256 KiB to 4 MiB and one full dump of a
// tenth of the set), so a fifth of the bytes are in entries too large to be
// deflated whole.
void makeMixed(const QString& folder, qint64 totalMiB)
{
    QDir().mkpath(folder + "/logs");
    QDir().mkpath(folder + "/dumps");
    const qint64 total = totalMiB * kMiB;
    const qint64 big = total / 10;
    writeLog(folder + "/logs/current.log", big);
    writeNoise(folder + "/dumps/full.dmp", big);
    int index = 0;
    for (qint64 left = total * 6 / 10 - big; left > 0;) {
        const qint64 size = std::min<qint64>(left, kMiB + static_cast<qint64>(nextRandom() % (3 * kMiB)));
        writeLog(folder + QStringLiteral("/logs/app%1.log").arg(++index), size);
        left -= size;
    }
    index = 0;
    for (qint64 left = total * 4 / 10 - big; left > 0;) {
        const qint64 size = std::min<qint64>(left, kMiB / 4 + static_cast<qint64>(nextRandom() % (15 * kMiB / 4)));
        writeNoise(folder + QStringLiteral("/dumps/mini%1.dmp").arg(++index), size);
        left -= size;
    }
}

// `count` log files of 1 to 16 KiB, 500 to a folder.
void makeSmall(const QString& folder, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString sub = folder + QStringLiteral("/d%1").arg(i / 500);
        if (i % 500 == 0)
            QDir().mkpath(sub);
        writeLog(sub + QStringLiteral("/s%1.log").arg(i), 1024 + static_cast<qint64>(nextRandom() % (15 * 1024)));
    }
}

// The staging copy against cp -r, both from the page cache.
void stagingCopy(const QString& input, const QString& work, int runs)
{
    const QString target = work + "/copy";
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        const auto copyOnce = [&] {
            FileUtil::RemoveDir(target);
            const double cpu0 = processCpu();
            FileUtil::CopyDirTo(input, target, true);
            ours.push_back(processCpu() - cpu0);
        };
        const auto cpOnce = [&] {
            FileUtil::RemoveDir(target);
            theirs.push_back(runChild({"cp", "-r", input.toStdString(), target.toStdString()}, work.toStdString()).cpu);
        };
        if (i % 2 == 0) {
            copyOnce();
            cpOnce();
        } else {
            cpOnce();
            copyOnce();
        }
    }
    printPair("staging copy CPU, 10,000 small files", ours, "cp -r", theirs, 1.1);
    FileUtil::RemoveDir(target);
}

// N files of one name against N distinct names, pauses off, in process.
void numbering(const QString& work, int runs)
{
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
        const auto jobWall = [&](const QList<QString>& files) {
            if (wallNow() > g_deadline)
                outOfTime("numbering");
            ZentuZipThread thread;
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
        std::vector<double> a, b;
        for (int i = 0; i < runs; ++i) {
            if (i % 2 == 0) {
                a.push_back(jobWall(same));
                b.push_back(jobWall(distinct));
            } else {
                b.push_back(jobWall(distinct));
                a.push_back(jobWall(same));
            }
        }
        const std::string label = QStringLiteral("%1 files all named app.log, job wall").arg(count).toStdString();
        printPair(label.c_str(), a, "distinct names", b, 1.2);
        FileUtil::RemoveDir(tree);
    }
    CollectClock::setScaleForTests(1);
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QCoreApplication app(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], "--job") == 0)
        return runJob(argv[2], QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <work folder> [MiB of mixed input] [runs]\n", argv[0]);
        return 2;
    }
    g_self = QCoreApplication::applicationFilePath().toStdString();
    const char* limitText = std::getenv("BENCH_ZIP_LIMIT_S");
    const double limit = limitText && std::atof(limitText) > 0 ? std::atof(limitText) : 1500.0;
    g_deadline = wallNow() + limit;
    const QString work = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const qint64 mixedMiB = argc > 2 ? std::max(10LL, std::atoll(argv[2])) : 200;
    const int runs = std::max(3, argc > 3 ? std::atoi(argv[3]) : 3);
    qputenv("ZENTU_HOME", (work + "/home").toUtf8());

    const QString mixed = work + "/mixed";
    const QString small = work + "/small";
    const QString mixedPaced = work + "/mixed-paced";
    const QString smallPaced = work + "/small-paced";
    makeMixed(mixed, mixedMiB);
    makeSmall(small, 10000);
    makeMixed(mixedPaced, 40);
    makeSmall(smallPaced, 300);
    ::sync();
    std::printf("load average at the start: %s", loadAverage().c_str());
    std::printf("input: mixed %lld MiB (60 %% text logs, 40 %% dumps; a fifth in two entries over 4 MiB); "
                "small: 10,000 logs of 1-16 KiB; paced: mixed 40 MiB and 300 small logs; %d runs per side; "
                "limit %.0f s\n",
                static_cast<long long>(mixedMiB), runs, limit);

    unpaced(QStringLiteral("mixed"), mixed, work, runs);
    unpaced(QStringLiteral("10,000 small files"), small, work, runs);
    paced(QStringLiteral("mixed 40 MiB"), mixedPaced, work, runs);
    paced(QStringLiteral("300 small files"), smallPaced, work, runs);
    stagingCopy(small, work, runs);
    numbering(work, runs);
    std::printf("load average at the end: %s", loadAverage().c_str());
    return 0;
}
