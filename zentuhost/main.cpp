// zentu: the chat client's host, reduced to what the diagnostic-collection
// component needs. It sets up the host framework's folders and log, makes the
// service root with its services, loads libzentucollect.so from its own
// folder, runs it on the Qt event loop and stops it on SIGINT or SIGTERM.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include <curl/curl.h>

#include "componentloader.h"
#include "datareportservice.h"
#include "hx/appdatapath.h"
#include "hx/hxhttp.h"
#include "hx/hxlog.h"
#include "hx/wininethttp.h"
#include "hostenvironment.h"
#include "hostlog.h"
#include "hostoptions.h"
#include "hostsettings.h"
#include "hx/hxproxy.h"
#include "loginticketservice.h"
#include "qtmessagelog.h"
#include "sessionticket.h"
#include "servicesroot.h"
#include "signalwatcher.h"

namespace {

// Returned for a bad command line or a refused setting, before runHost() is entered; kExitFailure
// is for failures inside it.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

QString folder(const std::wstring& path)
{
    return QString::fromStdWString(path);
}

void printLine(FILE* stream, const QString& text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
    // Flushed at once, so the line shows up promptly even when the stream is a pipe or a file,
    // which stdio buffers in blocks.
    std::fflush(stream);
}

// environment must have been through apply() first, as main() does: the secret file, log API
// address and CA file are read back from it.
ServicesRoot::Settings rootSettings(const HostOptions& options, const HostEnvironment& environment)
{
    ServicesRoot::Settings settings;
    settings.userId = options.userId;
    settings.secretFile = environment.secretFile();
    settings.dataReportFile = QDir(folder(HxUtility::AppDataPath::GetBusinessPath()))
                                  .filePath(QString::fromLatin1(DataReportService::kFileName));
    settings.logApiBase = environment.logApiBase();
    settings.caFile = environment.caFile();
    return settings;
}

// The component's folder: beside the program in the build tree, the
// installed layout's lib/zentu/ (bin/../lib/zentu) otherwise.
QString componentFolder()
{
    const QDir own(QCoreApplication::applicationDirPath());
    // The program's own folder wins when the library is in both places.
    if (own.exists(QString::fromLatin1(ComponentLoader::kLibraryName)))
        return own.absolutePath();
    const QString installed = own.absoluteFilePath(QStringLiteral(ZENTU_HOST_COMPONENT_DIR));
    if (QDir(installed).exists(QString::fromLatin1(ComponentLoader::kLibraryName)))
        return QDir::cleanPath(installed);
    // Found in neither place: nothing is reported here, and the caller learns of it from
    // ComponentLoader::load().
    return own.absolutePath();
}

void applyLogSettings(const HostOptions& options)
{
    HxSetMinimumLogLevel(options.logLevel);
    HxSetLogRotation(options.logMaxBytes, options.logKeep);
    // Set before the target is looked at, so this name holds when --log is empty; a file target
    // replaces it below.
    HxSetLogFileName("zentu.log");
    if (options.logTarget == QLatin1String("-")) {
        HxSetLogToStandardError(true);
    } else if (!options.logTarget.isEmpty()) {
        // A relative target is resolved against the current directory: "logs/a.log" started in
        // /tmp gives the folder /tmp/logs and the name a.log.
        const QFileInfo file(options.logTarget);
        HxSetLogFolder(QFile::encodeName(file.absolutePath()).toStdString());
        HxSetLogFileName(QFile::encodeName(file.fileName()).toStdString());
    }
}

// The facility's session: the signed-in user's ticket on every log API
// request, and the host's trust for every https peer.
void startSession(const HostEnvironment& environment, SessionTicket* ticket)
{
    // Two HTTP clients each keep their own CA setting: HxHttpManager takes the decoded path,
    // CWinInetHttpBase the raw bytes.
    const QString caFile = QFile::decodeName(environment.caFile());
    HxHttpManager::setCaFile(caFile);
    HxUtility::http::CWinInetHttpBase::SetCaFile(environment.caFile().toStdString());
    // The callback holds a bare pointer, so the ticket object must outlive the session. runHost()
    // clears the session on both ways out after this call.
    HxHttpManager::setSession(QString::fromUtf8(environment.logApiBase()), [ticket] { return ticket->current(); });
}

int runHost(QCoreApplication& app, const HostOptions& options, const HostEnvironment& environment)
{
    // Installed before anything else is made, so a failure here can return with nothing to undo.
    SignalWatcher signalWatcher;
    if (!signalWatcher.install()) {
        printLine(stderr, QStringLiteral("zentu: cannot watch for SIGINT and SIGTERM"));
        return kExitFailure;
    }
    // Comes before the first log line and the Qt message handler, so their output already follows
    // the chosen level and target.
    applyLogSettings(options);
    installQtMessageLog();
    HOSTLOG << "zentu start, uid=[" << static_cast<quint64>(options.userId) << "], logApi=["
            << QString::fromUtf8(environment.logApiBase()) << "], pid=["
            << static_cast<qint64>(QCoreApplication::applicationPid()) << "]";
    HOSTLOG << "proxy=[" << QString::fromStdString(HxProxySetting::current().describe()) << "]";

    // The creator's reference is held here until the Release() on either way out. shutdown() goes
    // before it, because Release() alone ends nothing while others still hold references.
    ServicesRoot* root = new ServicesRoot(rootSettings(options, environment));
    LoginTicketService* tickets = root->loginTickets();
    // The clock counts seconds since the epoch, the same unit as the expiry that makeTicket()
    // writes into the ticket.
    SessionTicket sessionTicket([tickets] { return tickets->makeTicket(); },
                                [] { return QDateTime::currentSecsSinceEpoch(); });
    startSession(environment, &sessionTicket);
    ComponentLoader component;
    QString error;
    if (!component.load(componentFolder(), &error)) {
        HOSTLOG_AT(kHxLogError) << "component not loaded: " << error;
        printLine(stderr, QStringLiteral("zentu: cannot load the component: %1").arg(error));
        // The session callback points to sessionTicket, a local that ends with this return, so the
        // session is cleared first.
        HxHttpManager::setSession(QString(), nullptr);
        root->shutdown();
        root->Release();
        return kExitFailure;
    }

    // With app as the context object the handler runs in the main thread. It is connected before
    // the component starts, so a stop request that arrives during the start finds it once the
    // event loop runs.
    QObject::connect(&signalWatcher, &SignalWatcher::stopRequested, &app, [&component, &app](int signalNumber) {
        HOSTLOG << "stop requested, signal=[" << signalNumber << "]";
        component.stop();
        app.quit();
    });
    component.start(root);
    const std::string logFile = HxLogFilePath();
    printLine(stdout, QStringLiteral("zentu: running for user %1, log %2")
                          .arg(options.userId)
                          .arg(logFile == "-" ? QStringLiteral("on standard error") : QString::fromStdString(logFile)));

    // Blocks here until app.quit() or another end of the event loop.
    app.exec();

    // Also covers a loop that ended without a stop request. The component goes first, while the
    // session, the HTTP manager and the services it may be using still exist; each of those is
    // then taken down in turn.
    component.stop();
    HxHttpManager::setSession(QString(), nullptr);
    // Its connections close while Qt's TLS back end is still there.
    HxHttpManager::shutdown();
    root->shutdown();
    root->Release();
    HOSTLOG << "zentu exit";
    printLine(stdout, QStringLiteral("zentu: stopped"));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zentu"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZENTU_HOST_VERSION));

    HostOptions options;
    QString message;
    // Parsed ahead of the environment, so --help and --version answer even when a setting would be
    // refused. QCoreApplication::arguments() needs the app object made above.
    switch (HostOptions::parse(QCoreApplication::arguments(), &options, &message)) {
    case HostOptions::Outcome::Help:
        printLine(stdout, HostOptions::helpText());
        return 0;
    case HostOptions::Outcome::Version:
        printLine(stdout, QStringLiteral("zentu %1").arg(QCoreApplication::applicationVersion()));
        return 0;
    case HostOptions::Outcome::Error:
        printLine(stderr, QStringLiteral("zentu: %1 (see --help)").arg(message));
        return kExitUsage;
    case HostOptions::Outcome::Run:
        break;
    }

    HostEnvironment environment;
    HxProxySetting proxy;
    // The order matters: check() reads the environment as apply() leaves it. The || stops at the
    // first failure, so message holds that one's reason.
    if (!environment.apply(options, &message) || !HostSettings::check(&message, &proxy)) {
        printLine(stderr, QStringLiteral("zentu: %1").arg(message));
        return kExitUsage;
    }
    // Read once, by the check: every HTTP client of the process takes this
    // setting.
    HxProxySetting::setCurrent(proxy);

    // libcurl wants its global set-up done before other threads use it and its clean-up after the
    // last handle is gone, so the pair encloses the whole of runHost().
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = runHost(app, options, environment);
    curl_global_cleanup();
    return status;
}
