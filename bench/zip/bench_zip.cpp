// Figures of the packaging job on generated input:
//  - CPU of packing (pacing off) against `zip -6 -r` on the same files,
//  - CPU of the staging copy against `cp -r`,
//  - wall time of a whole paced job against its floor (pauses x 10 ms plus
//    the CPU it needs),
//  - peak memory of the job above the process's resident size before it.
//
// bench_zip <work folder> [MiB of input, default 200]

#include "utils/collectclock.h"
#include "utils/fileutil.h"
#include "utils/zipcompressor.h"
#include "zentuzipthread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr qint64 kMiB = 1048576;

double seconds(const struct timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuOf(int who)
{
    struct rusage ru {};
    ::getrusage(who, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// User + system seconds of a child process run to its end in `folder`.
double childCpu(const std::vector<std::string>& argv, const std::string& folder)
{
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
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

qint64 statusValueKiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atoll(line.c_str() + prefix.size());
    return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
bool resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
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
        std::fprintf(stderr, "usage: %s <work folder> [MiB of input]\n", argv[0]);
        return 2;
    }
    const QString work = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const qint64 totalMiB = argc > 2 ? std::atoll(argv[2]) : 200;
    const QString input = work + "/input";
    QDir().mkpath(input + "/logs");
    QDir().mkpath(input + "/dumps");
    qputenv("ZENTU_HOME", (work + "/home").toUtf8());

    // 60 % text logs, 40 % incompressible dumps, in files of 20 MiB at most.
    const qint64 logBytes = totalMiB * kMiB * 6 / 10;
    const qint64 dumpBytes = totalMiB * kMiB - logBytes;
    const qint64 piece = 20 * kMiB;
    int index = 0;
    for (qint64 left = logBytes; left > 0; left -= piece)
        writeLog(input + QStringLiteral("/logs/app%1.log").arg(++index), std::min(piece, left));
    index = 0;
    for (qint64 left = dumpBytes; left > 0; left -= piece)
        writeNoise(input + QStringLiteral("/dumps/crash%1.dmp").arg(++index), std::min(piece, left));
    ::sync();
    std::printf("input: %lld MiB (%lld MiB text logs, %lld MiB dumps) in %s\n",
                static_cast<long long>(totalMiB), static_cast<long long>(logBytes / kMiB),
                static_cast<long long>(dumpBytes / kMiB), qPrintable(input));

    // Staging copy against cp -r (both read from the page cache).
    const std::string in = input.toStdString();
    const double cpCpu = childCpu({"cp", "-r", in, (work + "/cp-copy").toStdString()}, work.toStdString());
    double before = cpuOf(RUSAGE_THREAD);
    const bool copied = FileUtil::CopyDirTo(input, work + "/staging-copy", true);
    const double copyCpu = cpuOf(RUSAGE_THREAD) - before;
    std::printf("staging copy: CPU %.3f s (cp -r: %.3f s)%s\n", copyCpu, cpCpu, copied ? "" : " COPY FAILED");

    // Packing with the pauses off, against zip -6 -r.
    const double zipCpu = childCpu({"zip", "-6", "-r", "-q", (work + "/reference.zip").toStdString(), "logs", "dumps"}, in);
    CollectClock::setScaleForTests(1e9);
    ZipCompressor compressor;
    before = cpuOf(RUSAGE_THREAD);
    const int packed = compressor.CompressFolder(in, (work + "/unpaced.zip").toStdString());
    const double packCpu = cpuOf(RUSAGE_THREAD) - before;
    const unsigned long long pauses = compressor.pauseCount();
    CollectClock::setScaleForTests(1);
    struct stat ours {}, theirs {};
    ::stat((work + "/unpaced.zip").toUtf8().constData(), &ours);
    ::stat((work + "/reference.zip").toUtf8().constData(), &theirs);
    std::printf("packing CPU: %.3f s, zip -6 -r: %.3f s, ratio %.3f (target <= 1.05), result %d\n", packCpu, zipCpu,
                zipCpu > 0 ? packCpu / zipCpu : 0.0, packed);
    std::printf("archive: %.1f MiB (zip -6 -r: %.1f MiB)\n", static_cast<double>(ours.st_size) / kMiB,
                static_cast<double>(theirs.st_size) / kMiB);

    // One whole job at its real pace, as the client runs it.
    ZentuZipThread thread;
    int result = -100;
    bool done = false;
    QObject::connect(&thread, &ZentuZipThread::signalZipResult, &app, [&](const QString&, int r) {
        result = r;
        done = true;
    });
    resetPeak();
    const qint64 baseKiB = statusValueKiB("VmRSS");
    const double processBefore = cpuOf(RUSAGE_SELF);
    const double mainBefore = cpuOf(RUSAGE_THREAD);
    QElapsedTimer wall;
    wall.start();
    thread.startZip({input + "/logs", input + "/dumps"}, work + "/job.7z", 0);
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    const double wallSeconds = static_cast<double>(wall.elapsed()) / 1000.0;
    thread.wait();
    const double jobCpu = (cpuOf(RUSAGE_SELF) - processBefore) - (cpuOf(RUSAGE_THREAD) - mainBefore);
    const qint64 peakKiB = statusValueKiB("VmHWM");
    const double floorSeconds = static_cast<double>(pauses) * 0.010;
    std::printf("job: result %d, wall %.2f s; pacing floor %llu pauses x 10 ms = %.2f s; job CPU %.2f s; "
                "floor + CPU %.2f s; overhead %.2f s\n",
                result, wallSeconds, pauses, floorSeconds, jobCpu, floorSeconds + jobCpu,
                wallSeconds - floorSeconds - jobCpu);
    std::printf("peak memory above baseline: %.2f MiB (target < 16 MiB; baseline RSS %.1f MiB)\n",
                static_cast<double>(peakKiB - baseKiB) / 1024.0, static_cast<double>(baseKiB) / 1024.0);
    return result == 0 && packed == 0 ? 0 : 1;
}
