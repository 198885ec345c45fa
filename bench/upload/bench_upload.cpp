// Upload benchmark. Usage: bench_upload WORKDIR [MiB]
//
// 1. Uploads a fresh archive (default 200 MiB) with ArkoUpload to the
//    reference back end on loopback and times it from startUpload to the
//    finish signal, while a 1 ms timer on the main thread measures how late
//    the event loop serves it.
// 2. Sends the same 2 MiB parts with curl -T, one after the other, to the same
//    server: once with one curl process per part, once with one curl process
//    for all parts (which keeps its connection).
// 3. Uploads a smaller archive to a scripted server that tells which TCP
//    connection each part came over.
// Prints the figures; the stored object is checked against the archive.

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
#include <vector>

#include "fakehost.h"
#include "hostservices.h"
#include "scriptedserver.h"
#include "upload/arkoupload.h"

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
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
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

// One upload with ArkoUpload, run on this thread's event loop; its wall time
// in ms, or -1 when it did not finish.
qint64 uploadWithComponent(const QString& file, StallMeter* meter, int timeoutMs)
{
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
        meter->start();
    timer.start();
    if (!upload.startUpload(file, false))
        return -1;
    loop.exec();
    const qint64 ms = timer.elapsed();
    if (meter)
        meter->stop();
    upload.stop();
    return done ? ms : -1;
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

// Sequential curl -T PUTs of the part files; wall time in ms, -1 on failure.
qint64 curlParts(const Backend& backend, const QString& name, const QStringList& parts,
                 bool oneProcess)
{
    const QString token = curlToken(backend, name, backend.ticket());
    const QString uploadId = curlInitiate(backend, name, token);
    if (token.isEmpty() || uploadId.isEmpty())
        return -1;
    // No "Expect: 100-continue": it only costs a round trip per part.
    const QStringList common = {"-sf", "-o", "/dev/null", "-H", "Expect:", "-H",
                                "Authorization: " + token};
    QElapsedTimer timer;
    timer.start();
    if (oneProcess) {
        QStringList arguments = common;
        for (int i = 0; i < parts.size(); ++i)
            arguments << "-T" << parts[i] << partUrl(backend, name, i, uploadId);
        if (run("curl", arguments).isNull())
            return -1;
    } else {
        for (int i = 0; i < parts.size(); ++i) {
            if (run("curl", common + QStringList{"-T", parts[i], partUrl(backend, name, i, uploadId)})
                    .isNull())
                return -1;
        }
    }
    return timer.elapsed();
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
    if (uploadWithComponent(file, nullptr, 120000) < 0)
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_upload WORKDIR [MiB]\n");
        return 2;
    }
    if (!kBackend) {
        std::fprintf(stderr, "bench_upload: built without the back end\n");
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    const qint64 mib = argc > 2 ? QByteArray(argv[2]).toLongLong() : 200;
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

    const QString name = QStringLiteral("%1_bench_1.7z").arg(kUid);
    const QString archive = work + "/" + name;
    if (!writeArchive(archive, size)) {
        std::fprintf(stderr, "bench_upload: cannot write the archive\n");
        return 1;
    }
    const qint64 partCount = (size + kPart - 1) / kPart;
    std::printf("archive: %lld MiB, %lld parts of 2 MiB, loopback\n", static_cast<long long>(mib),
                static_cast<long long>(partCount));

    // 1. The component.
    useServer(backend.api, backend.storage);
    StallMeter meter;
    const qint64 componentMs = uploadWithComponent(archive, &meter, 600000);
    if (componentMs < 0) {
        std::fprintf(stderr, "bench_upload: the upload did not finish\n");
        return 1;
    }
    const QString stored = work + "/stored.7z";
    const bool same = !run(QString::fromUtf8(kBackend),
                           {"get", name, "-o", stored, "--data", backend.data})
                           .isNull() &&
                      sha256Of(stored) == sha256Of(archive);
    QFile::remove(stored);
    const double seconds = componentMs / 1000.0;
    std::printf("component upload:            %8.3f s  %7.1f MiB/s  (stored object identical: %s)\n",
                seconds, mib / seconds, same ? "yes" : "NO");

    // 2. curl, the same parts in the same order.
    QDir().mkpath(work + "/parts");
    const QStringList parts = splitIntoParts(archive, work + "/parts");
    const qint64 perPartMs = curlParts(backend, "curl-each.7z", parts, false);
    const qint64 oneProcessMs = curlParts(backend, "curl-one.7z", parts, true);
    QDir(work + "/parts").removeRecursively();
    if (perPartMs < 0 || oneProcessMs < 0) {
        std::fprintf(stderr, "bench_upload: curl failed\n");
        return 1;
    }
    std::printf("curl -T, a process per part: %8.3f s  %7.1f MiB/s\n", perPartMs / 1000.0,
                mib / (perPartMs / 1000.0));
    std::printf("curl -T, one process:        %8.3f s  %7.1f MiB/s\n", oneProcessMs / 1000.0,
                mib / (oneProcessMs / 1000.0));
    std::printf("speed against curl, a process per part: %.2fx  (target >= 0.9x)\n",
                static_cast<double>(perPartMs) / componentMs);
    std::printf("speed against curl, one process:        %.2fx\n",
                static_cast<double>(oneProcessMs) / componentMs);

    // Main-thread responsiveness during the component's upload.
    std::printf("main event loop, 1 ms timer lateness during the upload: p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms over %zu ticks  (target p99 <= 5 ms)\n",
                meter.percentileMs(0.50), meter.percentileMs(0.99), meter.percentileMs(1.0),
                meter.samples());

    // 3. Connection re-use, on a smaller archive.
    const QString small = work + "/reuse.7z";
    if (!writeArchive(small, 20 * kPart)) {
        std::fprintf(stderr, "bench_upload: cannot write the archive\n");
        return 1;
    }
    int sentParts = 0;
    const int connections = connectionsForParts(small, &sentParts);
    std::printf("connection re-use: %d parts came over %d connection(s)\n", sentParts, connections);

    HostServices::setRoot(nullptr);
    return same && connections > 0 ? 0 : 1;
}
