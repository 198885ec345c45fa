// Upload benchmark. Usage: bench_upload WORKDIR [MiB of archive] [runs] [MiB of task]
//
// 1. The same archive (default 200 MiB) uploaded to the reference back end on
//    loopback, alternately by the component (ArkoUpload) and by curl, at
//    least 3 runs each after one warm-up run each, medians printed with the
//    ratio and the goal:
//    - parts only, timed on both sides from the back end's request log:
//      from the start of the first part request to the end of the last
//      part's answer (curl: one process sending the same 2 MiB parts over one
//      connection without "Expect: 100-continue");
//    - whole upload, whole work on both sides: the component from
//      startUpload to its finish signal, curl from the start of its token
//      request to the end of its complete request (token, initiate, parts,
//      complete: four processes).
//    A 1 ms timer on the main thread measures how late the event loop is
//    during the component's uploads; the thread waits blocked in its loop.
// 2. Connection re-use, counted by a scripted server.
// 3. One whole task (default 1 GiB of client files) through the component
//    with the real back end, from the push to the status record, every log
//    API request carrying the user's login ticket as the host sends it: the
//    main thread's lateness measured by a 1 ms probe on that thread (the
//    component's own), and the process's peak resident size above its idle
//    baseline. Any refused request (status 400 and above in the back end's
//    log) ends the phase at once.
// The stored objects are checked against the archive. The whole run is
// bounded (BENCH_UPLOAD_LIMIT_S, default 1800 s); the back end and every
// curl die with it; the output is unbuffered.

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

#include "common/benchwait.h"
#include "fakehost.h"
#include "hostservices.h"
#include "scriptedserver.h"
#include "upload/arkoupload.h"
#include "common/benchstats.h"
#include "utils/collectclock.h"
#include "zentucollectwork.h"
#include "hx/hxhttp.h"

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
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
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

// One request line of the back end's log:
// "<ISO time> <listener> <method> <target> <status> in=<n> out=<n> <n>ms",
// written when the answer is made; the duration runs from the request's
// head on.
struct LoggedRequest {
    QByteArray line;
    QByteArray method;
    QByteArray target;
    int status = 0;
    qint64 endMs = 0;
    qint64 startMs = 0;
};

bool parseRequestLine(const QByteArray& line, LoggedRequest* request)
{
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() != 8 || !fields[5].startsWith("in=") || !fields[7].endsWith("ms"))
        return false;
    const QDateTime at = QDateTime::fromString(QString::fromLatin1(fields[0]), Qt::ISODateWithMs);
    bool statusOk = false, tookOk = false;
    const int status = fields[4].toInt(&statusOk);
    const qint64 took = fields[7].chopped(2).toLongLong(&tookOk);
    if (!at.isValid() || !statusOk || !tookOk)
        return false;
    request->line = line;
    request->method = fields[2];
    request->target = fields[3];
    request->status = status;
    request->endMs = at.toMSecsSinceEpoch();
    request->startMs = request->endMs - took;
    return true;
}

// The back end's request log, read as it grows: the requests since the last
// mark, and the first refusal among them.
class ServerLog {
public:
    explicit ServerLog(QString path) : m_path(std::move(path)) {}

    void mark()
    {
        poll();
        m_requests.clear();
        m_refusal.clear();
    }
    const std::vector<LoggedRequest>& requests()
    {
        poll();
        return m_requests;
    }
    // The first line since the mark whose status is 400 or above; empty when
    // there is none.
    QByteArray refusal()
    {
        poll();
        return m_refusal;
    }

private:
    void poll()
    {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_offset))
            return;
        const QByteArray bytes = file.readAll();
        m_offset += bytes.size();
        m_partial += bytes;
        qsizetype at = 0;
        for (qsizetype end; (end = m_partial.indexOf('\n', at)) >= 0; at = end + 1) {
            LoggedRequest request;
            if (!parseRequestLine(m_partial.mid(at, end - at), &request))
                continue;
            if (request.status >= 400 && m_refusal.isEmpty())
                m_refusal = request.line;
            m_requests.push_back(std::move(request));
        }
        m_partial.remove(0, at);
    }

    QString m_path;
    qint64 m_offset = 0;
    QByteArray m_partial;
    std::vector<LoggedRequest> m_requests;
    QByteArray m_refusal;
};

// The parts of one upload as the back end saw them.
struct PartsWindow {
    int parts = 0;
    bool allStored = true;
    double seconds = -1;     // first part's start to last part's end
    double gapSeconds = 0;   // time between one part's answer and the next part
};

PartsWindow partsWindow(const std::vector<LoggedRequest>& requests, const QString& name)
{
    const QByteArray prefix = "/" + name.toUtf8() + "?partnumber=";
    PartsWindow window;
    qint64 first = 0, last = 0, previousEnd = -1, gapMs = 0;
    for (const LoggedRequest& r : requests) {
        if (r.method != "PUT" || !r.target.startsWith(prefix))
            continue;
        window.allStored = window.allStored && r.status == 200;
        if (window.parts++ == 0)
            first = r.startMs;
        if (previousEnd >= 0)
            gapMs += std::max<qint64>(0, r.startMs - previousEnd);
        previousEnd = r.endMs;
        last = r.endMs;
    }
    if (window.parts > 0) {
        window.seconds = (last - first) / 1e3;
        window.gapSeconds = gapMs / 1e3;
    }
    return window;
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

struct Timing {
    double whole = -1;
};

// One upload with ArkoUpload, run on this thread's event loop, which sleeps
// between events; it ends early when `log` shows a refusal.
Timing uploadWithComponent(const QString& file, StallMeter* meter, int timeoutMs, ServerLog* log)
{
    ArkoUpload upload;
    QEventLoop loop;
    bool done = false;
    QObject::connect(&upload, &ArkoUpload::signalArkoUploadFinished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QTimer watch;
    if (log) {
        QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
            if (!log->refusal().isEmpty())
                loop.quit();
        });
        watch.start(100);
    }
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
    return {ns / 1e9};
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
    // The log API takes the user's login ticket with every request, as the
    // host's facility sends it.
    const QByteArray answer =
        run("curl", {"-sf", "-H", "Authorization: " + ticket,
                     backend.api + "/1.0/check/getToken?appId=1004&data=" + data + "&sign=" +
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
// every part over one connection, then complete; the whole in seconds.
Timing curlUpload(const Backend& backend, const QString& name, const QStringList& parts)
{
    QElapsedTimer whole;
    whole.start();
    const QString token = curlToken(backend, name, backend.ticket());
    const QString uploadId = token.isEmpty() ? QString() : curlInitiate(backend, name, token);
    if (token.isEmpty() || uploadId.isEmpty())
        return {};
    // No "Expect: 100-continue": it only costs a round trip per part.
    QStringList arguments = {"-sf", "-o", "/dev/null", "-H", "Expect:", "-H", "Authorization: " + token};
    for (int i = 0; i < parts.size(); ++i)
        arguments << "-T" << parts[i] << partUrl(backend, name, i, uploadId);
    if (run("curl", arguments).isNull())
        return {};
    const QString body = QStringLiteral("{\"partcount\":%1}").arg(parts.size());
    if (run("curl", {"-sf", "-o", "/dev/null", "-H", "Authorization: " + token, "-H",
                     "Content-Type: application/x-7z-compressed", "--data-binary", body,
                     QStringLiteral("http://%1/%2?uploadid=%3").arg(backend.storage, name, uploadId)})
            .isNull())
        return {};
    return {whole.nsecsElapsed() / 1e9};
}

const char* metText(bool met)
{
    return met ? "met" : "not met";
}

void printPair(const char* what, const std::vector<double>& ours, const std::vector<double>& curl, double mib,
               double goal)
{
    const double a = median(ours), b = median(curl);
    const double ratio = a > 0 ? b / a : 0.0;
    std::printf("%s: component median %.3f s (%.1f MiB/s) [%s], curl median %.3f s (%.1f MiB/s) [%s]: "
                "speed against curl %.2fx (goal >= %.1fx: %s)\n",
                what, a, mib / a, listOf(ours).c_str(), b, mib / b, listOf(curl).c_str(), ratio, goal,
                metText(ratio >= goal));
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
    if (uploadWithComponent(file, nullptr, 120000, nullptr).whole < 0)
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

// The probe's figures with the goal (max <= 50 ms, p99 <= 5 ms).
void printProbe(const char* what, const StallMeter& meter)
{
    const double p99 = meter.percentileMs(0.99), max = meter.percentileMs(1.0);
    std::printf("%s: p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu ticks (goal: p99 <= 5 ms, max <= 50 ms: %s)\n",
                what, meter.percentileMs(0.50), p99, max, meter.samples(), metText(p99 <= 5 && max <= 50));
}

// One whole task from the push to the status record, the component on this
// (its main) thread, pacing at its real speed. Ends at the first refusal
// the back end logs.
bool wholeTask(const Backend& backend, FakeHost& fake, ServerLog* log, const QString& work, qint64 mib,
               int timeoutMs)
{
    const QString files = work + "/home/log/task";
    if (!writeClientFiles(files, mib << 20))
        return false;
    ::sync();
    const QByteArray added = run(QString::fromUtf8(kBackend),
                                 {"task", "add", "--uid", QString::number(kUid), "--json", "--file",
                                  R"([{"type":"log","file":{"task":""}}])", "--data", backend.data});
    const QString logId = QJsonDocument::fromJson(added).object().value("logId").toString();
    if (logId.isEmpty()) {
        std::printf("whole task: the back end did not add the task\n");
        return false;
    }

    // The host's facility signs every log API request as the user, with a
    // ticket made anew for each (they expire); the ticket service answers
    // the component's token requests with a fresh one as well.
    HxHttpManager::setSession(backend.api, [&backend] { return backend.ticket().toLatin1(); });
    struct EndSession {
        ~EndSession() { HxHttpManager::setSession(QString(), nullptr); }
    } endSession;
    fake.setTicket(backend.ticket().toStdWString());
    log->mark();

    CollectClock::setScaleForTests(1);
    auto component = std::make_unique<ZentuCollectWork>();
    component->start(fake.root());
    if (fake.connectionCount() < 1)
        return false;
    FakeServiceConnection* connection = fake.connection(fake.connectionCount() - 1);
    connection->raiseConnected();
    QElapsedTimer idle;
    idle.start();
    // A second of idle life first (the first poll and its answer), then the
    // push channel must be open.
    const bool ready = waitUntil([&] { return !log->refusal().isEmpty() ||
                                              (idle.elapsed() >= 1000 && component->channelCookie() != 0); },
                                 10000);
    if (!ready || !log->refusal().isEmpty()) {
        std::printf("whole task: %s\n", ready ? ("refused before the push: " + log->refusal()).constData()
                                              : "no push channel within 10 s");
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
    waitUntil([&] { return reported() || !log->refusal().isEmpty(); }, timeoutMs);
    meter.stop();
    const double seconds = wall.elapsed() / 1000.0;
    const qint64 peakKiB = statusKiB("VmHWM");
    std::string status = "none";
    for (const FakeHost::ReportCall& c : fake.reportCalls()) {
        if (c.op == "add")
            status = c.text;
    }
    const QByteArray refusal = log->refusal();
    component.reset();
    QDir(files).removeRecursively();
    if (!refusal.isEmpty()) {
        std::printf("whole task: stopped after %.1f s, the back end refused a request: %s\n", seconds,
                    refusal.constData());
        return false;
    }
    if (status == "none") {
        std::printf("whole task: no status record within %d s\n", timeoutMs / 1000);
        return false;
    }
    std::printf("whole task, %lld MiB of client files, push to status record: %.1f s, record %s\n",
                static_cast<long long>(mib), seconds, status.c_str());
    printProbe("  main thread, 1 ms probe lateness from push to report", meter);
    const double peakMib = (peakKiB - idleKiB) / 1024.0;
    std::printf("  peak resident size above the idle baseline: %.1f MiB (idle %.1f MiB; goal < 32 MiB: %s)\n",
                peakMib, idleKiB / 1024.0, metText(peakMib < 32));
    return status.find("\"status\":0") != std::string::npos;
}

// The whole run's bound: the process ends, and its children with it.
void onTimeLimit(int)
{
    static const char text[] = "bench_upload: time limit reached, stopped\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(3);
}

} // namespace

int main(int argc, char** argv)
{
    // Every line reaches a pipe or a log at once, also when the run is cut.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_upload WORKDIR [MiB of archive] [runs] [MiB of task]\n");
        return 2;
    }
    if (!kBackend) {
        std::fprintf(stderr, "bench_upload: built without the back end\n");
        return 2;
    }
    const int limitSeconds = qEnvironmentVariableIsSet("BENCH_UPLOAD_LIMIT_S")
                                 ? qEnvironmentVariableIntValue("BENCH_UPLOAD_LIMIT_S")
                                 : 1800;
    std::signal(SIGALRM, onTimeLimit);
    ::alarm(static_cast<unsigned>(std::max(1, limitSeconds)));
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
    ServerLog log(backend.data + "/server.log");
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
    std::printf("archive: %lld MiB, %lld parts of 2 MiB, loopback, %d runs per side, limit %d s\n",
                static_cast<long long>(mib), static_cast<long long>(parts.size()), runs, limitSeconds);

    // 1. Component and curl, alternating, each run its own object.
    useServer(backend.api, backend.storage);
    StallMeter meter;
    meter.start();
    meter.pause();
    std::vector<double> oursWhole, oursParts, oursGaps, curlWhole, curlParts, curlGaps;
    bool same = true;
    // Runs -2 and -1 warm both sides up (first connections, first thread,
    // caches) and are not counted.
    for (int i = -2; i < runs * 2; ++i) {
        const bool warmUp = i < 0;
        const bool componentTurn = warmUp ? i == -2 : (i % 2 == 0) == (i / 2 % 2 == 0);
        const QString name = warmUp ? QStringLiteral("%1_warmup%2.7z").arg(kUid).arg(-i)
                                    : QStringLiteral("%1_run%2.7z").arg(kUid).arg(i);
        // The token requests carry a ticket that is fresh for every run.
        fake.setTicket(backend.ticket().toStdWString());
        log.mark();
        Timing t;
        if (componentTurn) {
            const QString file = work + "/" + name;
            // A second name of the same file (the object is named after it).
            ::link(QFile::encodeName(archive).constData(), QFile::encodeName(file).constData());
            t = uploadWithComponent(file, warmUp ? nullptr : &meter, 600000, &log);
            QFile::remove(file);
        } else {
            t = curlUpload(backend, name, parts);
        }
        // The back end's log thread writes a line a moment after the answer.
        PartsWindow window = partsWindow(log.requests(), name);
        for (int wait = 0; wait < 200 && t.whole >= 0 && window.parts < static_cast<int>(parts.size()); ++wait) {
            ::usleep(10000);
            window = partsWindow(log.requests(), name);
        }
        const QByteArray refusal = log.refusal();
        if (t.whole < 0 || !refusal.isEmpty() || window.parts != parts.size() || !window.allStored) {
            std::fprintf(stderr, "bench_upload: the %s upload did not finish (%d of %lld parts stored)%s%s\n",
                         componentTurn ? "component's" : "curl", window.parts,
                         static_cast<long long>(parts.size()), refusal.isEmpty() ? "" : ", refused: ",
                         refusal.constData());
            return 1;
        }
        // Gaps per 100 parts, so archives of any size compare.
        const double gapsPer100 = window.gapSeconds * 100.0 / std::max(1, window.parts - 1);
        if (warmUp)
            continue;
        (componentTurn ? oursWhole : curlWhole).push_back(t.whole);
        (componentTurn ? oursParts : curlParts).push_back(window.seconds);
        (componentTurn ? oursGaps : curlGaps).push_back(gapsPer100);
        if (componentTurn) {
            const QString stored = work + "/stored.bin";
            same = same && !run(QString::fromUtf8(kBackend), {"get", name, "-o", stored, "--data", backend.data}).isNull() &&
                   sha256Of(stored) == sha256Of(archive);
            QFile::remove(stored);
        }
    }
    QDir(work + "/parts").removeRecursively();
    printPair("parts only (back end's log, first part's start to last part's end)", oursParts, curlParts,
              static_cast<double>(mib), 1.0);
    printPair("whole upload (whole work: token to complete)", oursWhole, curlWhole, static_cast<double>(mib), 0.9);
    std::printf("time between parts (back end's log, ms resolution), per 100 parts: component median %.3f s [%s], "
                "curl median %.3f s [%s]\n",
                median(oursGaps), listOf(oursGaps).c_str(), median(curlGaps), listOf(curlGaps).c_str());
    std::printf("stored objects identical to the archive: %s\n", same ? "yes" : "NO");
    printProbe("main event loop, 1 ms timer lateness during the component's uploads", meter);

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
    const bool taskDone = taskMib <= 0 || wholeTask(backend, fake, &log, work, taskMib, 900000);
    HostServices::setRoot(nullptr);
    return same && connections > 0 && taskDone ? 0 : 1;
}
