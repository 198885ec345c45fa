// Upload benchmark. Usage: bench_upload WORKDIR [MiB of archive] [runs] [MiB of task]
//
// 1. The same archive (default 200 MiB) uploaded to the reference back end on
//    loopback, alternately by the component (ArkoUpload) and by curl, at
//    least 3 runs each, medians printed with the ratio and the goal:
//    - parts only: the component from its first part request to the end of
//      its last part (the times of its own "uploadZoneData ... [0]" and
//      "reportFinshUpload" lines), curl as one process sending the same
//      2 MiB parts over one connection without "Expect: 100-continue";
//    - whole upload: the component from startUpload to its finish signal,
//      curl from its token request to the complete answer (token, initiate,
//      parts, complete).
//    A 1 ms timer on the main thread measures how late the event loop is
//    during the component's uploads.
// 2. Connection re-use, counted by a scripted server.
// 3. One whole task (default 1 GiB of client files) through the component
//    with the real back end, from the push to the status record: the main
//    thread's lateness measured by a 1 ms probe on that thread (the
//    component's own), and the process's peak resident size above its idle
//    baseline.
// The stored objects are checked against the archive.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "fakehost.h"
#include "hostservices.h"
#include "scriptedserver.h"
#include "upload/arkoupload.h"
#include "common/benchstats.h"
#include "utils/collectclock.h"
#include "zentucollectwork.h"
#include "hx/hxlog.h"

#include <fstream>
#include <functional>
#include <string>

namespace {

#ifdef ZENTU_BACKEND_EXECUTABLE
const char* const kBackend = ZENTU_BACKEND_EXECUTABLE;
#else
const char* const kBackend = nullptr;
#endif

constexpr qint64 kPart = 2097152;
constexpr std::uint64_t kUid = 777;

struct Backend {
    QProcess process;
    QString data;
    QString api;
    QString storage;

    bool start(const QString& folder)
    {
        data = folder;
        QDir().mkpath(data);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(QString::fromUtf8(kBackend),
                      {"serve", "--data", data, "--api-port", "0", "--storage-port", "0",
                       "--log", data + "/server.log"});
        if (!process.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            QFile file(data + "/endpoints.json");
            if (file.open(QIODevice::ReadOnly)) {
                const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
                api = root.value("api").toString();
                storage = root.value("storage").toString();
                if (!api.isEmpty() && !storage.isEmpty())
                    return true;
            }
            QThread::msleep(10);
        }
        return false;
    }

    ~Backend()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QString ticket() const
    {
        QFile secretFile(data + "/login-secret");
        if (!secretFile.open(QIODevice::ReadOnly))
            return QString();
        const QByteArray secret = QByteArray::fromHex(secretFile.readAll().trimmed());
        const QByteArray message = QByteArray::number(static_cast<qulonglong>(kUid)) + '.' +
                                   QByteArray::number(QDateTime::currentSecsSinceEpoch() + 600);
        return QString::fromLatin1(
            message + '.' +
            QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha256).toHex());
    }
};

// Runs a program to its end; its standard output, or a null array on failure.
QByteArray run(const QString& program, const QStringList& arguments, int timeoutMs = 600000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return QByteArray();
    const QByteArray out = process.readAllStandardOutput();
    return out.isNull() ? QByteArray("") : out;
}

bool writeArchive(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        const qint64 n = std::min<qint64>(left, block.size());
        if (file.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

QString sha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

// How late a 1 ms timer fires on the main thread.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    }
    void start()
    {
        m_lateUs.clear();
        resume();
    }
    // Measures again without dropping what was measured before.
    void resume()
    {
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    void pause() { m_timer.stop(); }
    void stop() { m_timer.stop(); }
    double percentileMs(double p) const
    {
        if (m_lateUs.empty())
            return 0;
        std::vector<qint64> sorted = m_lateUs;
        std::sort(sorted.begin(), sorted.end());
        const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
        return sorted[index] / 1000.0;
    }
    size_t samples() const { return m_lateUs.size(); }
    // Touches room for `count` samples now, so measuring grows no memory.
    void prepare(size_t count)
    {
        m_lateUs.resize(count);
        m_lateUs.clear();
    }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed() / 1000;
        m_lateUs.push_back(std::max<qint64>(0, now - m_last - 1000));
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::vector<qint64> m_lateUs;
};

// The times of the component's own lines, from the logging sink.
class LineClock {
public:
    LineClock()
    {
        m_clock.start();
        m_previous = HxInstallLogHandler([this](const HxLogMessage& m) {
            const QString text = QString::fromStdU16String(m.text);
            if (m_firstPart < 0 && text.startsWith("uploadZoneData ") && text.endsWith("m_partNumber=[0]"))
                m_firstPart = m_clock.nsecsElapsed();
            if (text.startsWith("reportFinshUpload "))
                m_partsDone = m_clock.nsecsElapsed();
        });
    }
    ~LineClock() { HxInstallLogHandler(m_previous); }
    void reset()
    {
        m_firstPart = -1;
        m_partsDone = -1;
    }
    double partsSeconds() const
    {
        return m_firstPart < 0 || m_partsDone < 0 ? -1 : (m_partsDone - m_firstPart) / 1e9;
    }

private:
    QElapsedTimer m_clock;
    qint64 m_firstPart = -1;
    qint64 m_partsDone = -1;
    HxLogHandler m_previous;
};

struct Timing {
    double whole = -1;
    double parts = -1;
};

// One upload with ArkoUpload, run on this thread's event loop.
Timing uploadWithComponent(const QString& file, StallMeter* meter, int timeoutMs)
{
    LineClock lines;
    ArkoUpload upload;
    QEventLoop loop;
    bool done = false;
    QObject::connect(&upload, &ArkoUpload::signalArkoUploadFinished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    if (meter)
        meter->resume();
    timer.start();
    if (!upload.startUpload(file, false))
        return {};
    loop.exec();
    const qint64 ns = timer.nsecsElapsed();
    if (meter)
        meter->pause();
    upload.stop();
    if (!done)
        return {};
    return {ns / 1e9, lines.partsSeconds()};
}

void useServer(const QString& api, const QString& storage)
{
    qputenv("ZENTU_COLLECT_LOG_API", api.toUtf8());
    qputenv("ZENTU_COLLECT_UPLOAD_HOST", storage.toUtf8());
    qputenv("ZENTU_COLLECT_DOWNLOAD_HOST", storage.toUtf8());
}

QString curlToken(const Backend& backend, const QString& name, const QString& ticket)
{
    const QString data = QString::fromLatin1(QUrl::toPercentEncoding(
        QString::fromUtf8(QJsonDocument(QJsonObject{{"fileName", name}}).toJson(QJsonDocument::Compact))));
    const QByteArray answer =
        run("curl", {"-sf", backend.api + "/1.0/check/getToken?appId=1004&data=" + data + "&sign=" +
                                QString::fromLatin1(QUrl::toPercentEncoding(ticket))});
    return QJsonDocument::fromJson(answer)
        .object()
        .value("data")
        .toObject()
        .value("token")
        .toObject()
        .value("token")
        .toString();
}

QString curlInitiate(const Backend& backend, const QString& name, const QString& token)
{
    const QByteArray answer = run("curl", {"-sf", "--data-binary", "", "-H", "Authorization: " + token, "-H",
                                           "Content-Type: application/x-7z-compressed",
                                           "http://" + backend.storage + "/" + name + "?uploads"});
    return QJsonDocument::fromJson(answer).object().value("uploadid").toString();
}

QString partUrl(const Backend& backend, const QString& name, int part, const QString& uploadId)
{
    return QStringLiteral("http://%1/%2?partnumber=%3&uploadid=%4")
        .arg(backend.storage, name, QString::number(part), uploadId);
}

// The same upload by curl: token, initiate, then one curl process sending
// every part over one connection, then complete. Both windows in seconds.
Timing curlUpload(const Backend& backend, const QString& name, const QStringList& parts)
{
    QElapsedTimer whole;
    whole.start();
    const QString token = curlToken(backend, name, backend.ticket());
    const QString uploadId = curlInitiate(backend, name, token);
    if (token.isEmpty() || uploadId.isEmpty())
        return {};
    // No "Expect: 100-continue": it only costs a round trip per part.
    QStringList arguments = {"-sf", "-o", "/dev/null", "-H", "Expect:", "-H", "Authorization: " + token};
    for (int i = 0; i < parts.size(); ++i)
        arguments << "-T" << parts[i] << partUrl(backend, name, i, uploadId);
    QElapsedTimer partsTimer;
    partsTimer.start();
    if (run("curl", arguments).isNull())
        return {};
    const double partsSeconds = partsTimer.nsecsElapsed() / 1e9;
    const QString body = QStringLiteral("{\"partcount\":%1}").arg(parts.size());
    if (run("curl", {"-sf", "-o", "/dev/null", "-H", "Authorization: " + token, "-H",
                     "Content-Type: application/x-7z-compressed", "--data-binary", body,
                     QStringLiteral("http://%1/%2?uploadid=%3").arg(backend.storage, name, uploadId)})
            .isNull())
        return {};
    return {whole.nsecsElapsed() / 1e9, partsSeconds};
}

void printPair(const char* what, const std::vector<double>& ours, const std::vector<double>& curl, double mib)
{
    const double a = median(ours), b = median(curl);
    std::printf("%s: component median %.3f s (%.1f MiB/s) [%s], curl one process %.3f s (%.1f MiB/s) [%s]: "
                "speed against curl %.2fx (goal >= 0.9x)\n",
                what, a, mib / a, listOf(ours).c_str(), b, mib / b, listOf(curl).c_str(), a > 0 ? b / a : 0.0);
}

QStringList splitIntoParts(const QString& file, const QString& folder)
{
    QStringList parts;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return parts;
    for (int i = 0;; ++i) {
        const QByteArray bytes = in.read(kPart);
        if (bytes.isEmpty())
            break;
        const QString path = QStringLiteral("%1/part%2").arg(folder).arg(i);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return QStringList();
        parts << path;
    }
    return parts;
}

ScriptedAnswer answer(int status, const std::string& body)
{
    ScriptedAnswer a;
    a.status = status;
    a.body = body;
    return a;
}

// Connections that the parts of an upload came over, counted by a scripted
// server; -1 when the upload failed.
int connectionsForParts(const QString& file, int* parts)
{
    ScriptedServer server;
    const std::string name = "/" + QFileInfo(file).fileName().toStdString();
    server.script({"GET", "/1.0/check/getToken", ""},
                  {answer(200, "{\"data\":{\"code\":1,\"token\":{\"token\":\"T\",\"expire\":600}}}")});
    server.script({"POST", name, "uploads"},
                  {answer(200, "{\"uploadid\":\"U\",\"chunk\":\"2097152\",\"zone\":\"" +
                                   server.host() + "\"}")});
    server.script({"POST", name, "uploadid="}, {answer(200, "{\"filestatus\":\"0\"}")});
    server.script({"PUT", name, "partnumber="}, {answer(200, "{}")});
    useServer(server.baseUrl(), QString::fromStdString(server.host()));
    if (uploadWithComponent(file, nullptr, 120000).whole < 0)
        return -1;
    std::set<int> connections;
    *parts = 0;
    for (const RecordedRequest& r : server.requests()) {
        if (r.method == "PUT") {
            ++*parts;
            connections.insert(r.connectionId);
        }
    }
    return static_cast<int>(connections.size());
}

qint64 statusKiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atoll(line.c_str() + prefix.size());
    return -1;
}

// Client files for the task: 60 % text logs, 40 % incompressible dumps, in
// files of 20 MiB at most.
bool writeClientFiles(const QString& folder, qint64 bytes)
{
    QDir().mkpath(folder);
    QByteArray lines;
    for (int i = 0; lines.size() < (1 << 20); ++i)
        lines += "2024-05-01 12:00:00.000 [INFO] net: request " + QByteArray::number(i * 7919 % 1000003) +
                 " done in " + QByteArray::number(i % 5000) + " ms, status 200\n";
    const qint64 piece = 20 << 20;
    int index = 0;
    for (qint64 left = bytes * 6 / 10; left > 0; left -= piece) {
        QFile f(QStringLiteral("%1/app%2.log").arg(folder).arg(++index));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        for (qint64 n = std::min(piece, left); n > 0; n -= lines.size())
            f.write(lines.constData(), std::min<qint64>(n, lines.size()));
    }
    index = 0;
    for (qint64 left = bytes - bytes * 6 / 10; left > 0; left -= piece) {
        if (!writeArchive(QStringLiteral("%1/crash%2.dmp").arg(folder).arg(++index), std::min(piece, left)))
            return false;
    }
    return true;
}

// One whole task from the push to the status record, the component on this
// (its main) thread, pacing at its real speed.
bool wholeTask(const Backend& backend, FakeHost& fake, const QString& work, qint64 mib)
{
    const QString files = work + "/home/log/task";
    if (!writeClientFiles(files, mib << 20))
        return false;
    ::sync();
    const QByteArray added = run(QString::fromUtf8(kBackend),
                                 {"task", "add", "--uid", QString::number(kUid), "--json", "--file",
                                  R"([{"type":"log","file":{"task":""}}])", "--data", backend.data});
    const QString logId = QJsonDocument::fromJson(added).object().value("logId").toString();
    if (logId.isEmpty())
        return false;

    CollectClock::setScaleForTests(1);
    auto component = std::make_unique<ZentuCollectWork>();
    component->start(fake.root());
    if (fake.connectionCount() < 1)
        return false;
    FakeServiceConnection* connection = fake.connection(fake.connectionCount() - 1);
    connection->raiseConnected();
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 1000 || component->channelCookie() == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (idle.elapsed() > 10000)
            return false;
    }

    StallMeter meter;
    meter.prepare(1 << 20);
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts at the idle size
    const qint64 idleKiB = statusKiB("VmRSS");
    fake.clearReportCalls();
    meter.start();
    QElapsedTimer wall;
    wall.start();
    connection->raiseData(component->channelCookie(), "task pending");
    const auto reported = [&] {
        for (const FakeHost::ReportCall& c : fake.reportCalls()) {
            if (c.op == "add")
                return true;
        }
        return false;
    };
    while (!reported() && wall.elapsed() < 3600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    meter.stop();
    const double seconds = wall.elapsed() / 1000.0;
    const qint64 peakKiB = statusKiB("VmHWM");
    std::string status = "none";
    for (const FakeHost::ReportCall& c : fake.reportCalls()) {
        if (c.op == "add")
            status = c.text;
    }
    component.reset();
    QDir(files).removeRecursively();
    std::printf("whole task, %lld MiB of client files, push to status record: %.1f s, record %s\n",
                static_cast<long long>(mib), seconds, status.c_str());
    std::printf("  main thread, 1 ms probe lateness from push to report: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "over %zu ticks (goal: max <= 50 ms, p99 <= 5 ms)\n",
                meter.percentileMs(0.50), meter.percentileMs(0.99), meter.percentileMs(1.0), meter.samples());
    std::printf("  peak resident size above the idle baseline: %.1f MiB (idle %.1f MiB; goal < 32 MiB)\n",
                (peakKiB - idleKiB) / 1024.0, idleKiB / 1024.0);
    return status.find("\"status\":0") != std::string::npos;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_upload WORKDIR [MiB of archive] [runs] [MiB of task]\n");
        return 2;
    }
    if (!kBackend) {
        std::fprintf(stderr, "bench_upload: built without the back end\n");
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    const qint64 mib = argc > 2 ? QByteArray(argv[2]).toLongLong() : 200;
    const int runs = std::max(3, argc > 3 ? QByteArray(argv[3]).toInt() : 3);
    const qint64 taskMib = argc > 4 ? QByteArray(argv[4]).toLongLong() : 1024;
    const qint64 size = mib * 1024 * 1024;
    QDir().mkpath(work + "/home");
    qputenv("ZENTU_HOME", (work + "/home").toUtf8());

    Backend backend;
    if (!backend.start(work + "/backend")) {
        std::fprintf(stderr, "bench_upload: the back end did not start\n");
        return 1;
    }
    FakeHost fake;
    fake.setUserId(kUid);
    fake.setTicket(backend.ticket().toStdWString());
    HostServices::setRoot(fake.root());

    const QString archive = work + "/archive.bin";
    if (!writeArchive(archive, size)) {
        std::fprintf(stderr, "bench_upload: cannot write the archive\n");
        return 1;
    }
    QDir().mkpath(work + "/parts");
    const QStringList parts = splitIntoParts(archive, work + "/parts");
    std::printf("archive: %lld MiB, %lld parts of 2 MiB, loopback, %d runs per side\n", static_cast<long long>(mib),
                static_cast<long long>(parts.size()), runs);

    // 1. Component and curl, alternating, each run its own object.
    useServer(backend.api, backend.storage);
    StallMeter meter;
    meter.start();
    meter.pause();
    std::vector<double> oursWhole, oursParts, curlWhole, curlParts;
    bool same = true;
    for (int i = 0; i < runs * 2; ++i) {
        const bool componentTurn = (i % 2 == 0) == (i / 2 % 2 == 0);
        const QString name = QStringLiteral("%1_run%2.7z").arg(kUid).arg(i);
        if (componentTurn) {
            const QString file = work + "/" + name;
            // A second name of the same file (the object is named after it).
            ::link(QFile::encodeName(archive).constData(), QFile::encodeName(file).constData());
            const Timing t = uploadWithComponent(file, &meter, 600000);
            QFile::remove(file);
            if (t.whole < 0 || t.parts < 0) {
                std::fprintf(stderr, "bench_upload: the upload did not finish\n");
                return 1;
            }
            oursWhole.push_back(t.whole);
            oursParts.push_back(t.parts);
            const QString stored = work + "/stored.bin";
            same = same && !run(QString::fromUtf8(kBackend), {"get", name, "-o", stored, "--data", backend.data}).isNull() &&
                   sha256Of(stored) == sha256Of(archive);
            QFile::remove(stored);
        } else {
            const Timing t = curlUpload(backend, name, parts);
            if (t.whole < 0) {
                std::fprintf(stderr, "bench_upload: curl failed\n");
                return 1;
            }
            curlWhole.push_back(t.whole);
            curlParts.push_back(t.parts);
        }
    }
    QDir(work + "/parts").removeRecursively();
    printPair("parts only", oursParts, curlParts, static_cast<double>(mib));
    printPair("whole upload", oursWhole, curlWhole, static_cast<double>(mib));
    std::printf("stored objects identical to the archive: %s\n", same ? "yes" : "NO");
    std::printf("main event loop, 1 ms timer lateness during the component's uploads: p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms over %zu ticks (goal: p99 <= 5 ms, max <= 50 ms)\n",
                meter.percentileMs(0.50), meter.percentileMs(0.99), meter.percentileMs(1.0), meter.samples());

    // 2. Connection re-use, on a smaller archive.
    const QString small = work + "/reuse.7z";
    if (!writeArchive(small, 20 * kPart)) {
        std::fprintf(stderr, "bench_upload: cannot write the archive\n");
        return 1;
    }
    int sentParts = 0;
    const int connections = connectionsForParts(small, &sentParts);
    std::printf("connection re-use: %d parts came over %d connection(s)\n", sentParts, connections);

    // 3. One whole task.
    useServer(backend.api, backend.storage);
    const bool taskDone = taskMib <= 0 || wholeTask(backend, fake, work, taskMib);
    HostServices::setRoot(nullptr);
    return same && connections > 0 && taskDone ? 0 : 1;
}
