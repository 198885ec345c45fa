#include "hostoptions.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include "hx/hxlog.h"

namespace {

const QCommandLineOption& uidOption()
{
    static const QCommandLineOption option(QStringLiteral("uid"),
        QStringLiteral("Signed-in user id (decimal, 1 to 18446744073709551615). Required."),
        QStringLiteral("U"));
    return option;
}

const QCommandLineOption& homeOption()
{
    static const QCommandLineOption option(QStringLiteral("home"),
        QStringLiteral("Host folder: sets ZENTU_HOME, so the log, update, business, temp and run "
                       "folders are DIR/log, DIR/update, ... (default: the XDG folders)."),
        QStringLiteral("DIR"));
    return option;
}

const QCommandLineOption& backendOption()
{
    static const QCommandLineOption option(QStringLiteral("backend"),
        QStringLiteral("A back end's endpoints.json: sets ZENTU_COLLECT_LOG_API, "
                       "ZENTU_COLLECT_UPLOAD_HOST and ZENTU_COLLECT_DOWNLOAD_HOST from it and "
                       "takes the login secret file it names."),
        QStringLiteral("FILE"));
    return option;
}

const QCommandLineOption& secretOption()
{
    static const QCommandLineOption option(QStringLiteral("secret-file"),
        QStringLiteral("Login secret shared with the back end (64 hex characters). Overrides "
                       "the back end's file and ZENTU_LOGIN_SECRET_FILE."),
        QStringLiteral("FILE"));
    return option;
}

const QCommandLineOption& logOption()
{
    static const QCommandLineOption option(QStringLiteral("log"),
        QStringLiteral("Host log file, or - for standard error (the journal under systemd). "
                       "Default: zentu.log in the log folder."),
        QStringLiteral("FILE"));
    return option;
}

const QCommandLineOption& logLevelOption()
{
    static const QCommandLineOption option(QStringLiteral("log-level"),
        QStringLiteral("Lowest level written to the log: debug, info (default), warning, error or "
                       "off. Overrides ZENTU_LOG_LEVEL."),
        QStringLiteral("LEVEL"));
    return option;
}

void addOptions(QCommandLineParser* parser)
{
    parser->setApplicationDescription(QStringLiteral(
        "zentu: the chat client's host. Runs the diagnostic-collection component "
        "(libzentucollect.so, beside this program or, installed, in ../lib/zentu) for one signed-in user "
        "until SIGINT or SIGTERM."));
    parser->addOption(uidOption());
    parser->addOption(homeOption());
    parser->addOption(backendOption());
    parser->addOption(secretOption());
    parser->addOption(logOption());
    parser->addOption(logLevelOption());
    parser->addHelpOption();
    parser->addVersionOption();
}

bool parseUserId(const QString& text, std::uint64_t* userId)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    // Plain decimal digits only: no sign, blanks or leading zeros to misread.
    if (!ok || value == 0 || text != QString::number(value))
        return false;
    *userId = value;
    return true;
}

bool parseLevel(const QString& text, const char* origin, unsigned short* level, QString* message)
{
    if (HxParseLogLevel(text.toStdString(), level))
        return true;
    *message = QStringLiteral("%1 must be debug, info, warning, error or off, not \"%2\"")
                   .arg(QLatin1String(origin), text);
    return false;
}

// "10485760", "512K", "10M", "1G".
bool parseSize(const QString& text, std::uint64_t* bytes)
{
    static const QRegularExpression shape(QStringLiteral("^([0-9]{1,12})([KMG]?)$"));
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return false;
    const QString unit = m.captured(2);
    const int shift = unit == QLatin1String("K") ? 10 : unit == QLatin1String("M") ? 20 : unit == QLatin1String("G") ? 30 : 0;
    *bytes = m.captured(1).toULongLong() << shift;
    return true;
}

bool readLogSettings(const QCommandLineParser& parser, HostOptions* options, QString* message)
{
    options->logTarget = parser.value(logOption());
    const QString level = qEnvironmentVariable("ZENTU_LOG_LEVEL");
    if (parser.isSet(logLevelOption())) {
        if (!parseLevel(parser.value(logLevelOption()), "--log-level", &options->logLevel, message))
            return false;
    } else if (!level.isEmpty() && !parseLevel(level, "ZENTU_LOG_LEVEL", &options->logLevel, message)) {
        return false;
    }
    const QString size = qEnvironmentVariable("ZENTU_LOG_MAX_SIZE");
    if (!size.isEmpty() && !parseSize(size, &options->logMaxBytes)) {
        *message = QStringLiteral("ZENTU_LOG_MAX_SIZE must be a size in bytes (a K, M or G suffix allowed), "
                                  "not \"%1\"").arg(size);
        return false;
    }
    const QString keep = qEnvironmentVariable("ZENTU_LOG_KEEP");
    bool ok = true;
    if (!keep.isEmpty())
        options->logKeep = keep.toUInt(&ok);
    if (!ok || options->logKeep > 100) {
        *message = QStringLiteral("ZENTU_LOG_KEEP must be a number of files from 0 to 100, not \"%1\"").arg(keep);
        return false;
    }
    return true;
}

const char* environmentHelp()
{
    return "\nEnvironment (defaults in brackets; the addresses and proxies are checked at the start):\n"
           "  ZENTU_HOME                    host folder (what --home sets) [XDG folders]\n"
           "  ZENTU_COLLECT_LOG_API         log API base URL with scheme [" ZENTU_HOST_DEFAULT_LOG_API "]\n"
           "  ZENTU_COLLECT_UPLOAD_HOST     storage host[:port] taking new uploads [" ZENTU_HOST_DEFAULT_UPLOAD_HOST "]\n"
           "  ZENTU_COLLECT_DOWNLOAD_HOST   storage host[:port] of file information and downloads\n"
           "                                [" ZENTU_HOST_DEFAULT_DOWNLOAD_HOST "]\n"
           "  ZENTU_COLLECT_STORAGE_SCHEME  http or https for storage URLs [" ZENTU_HOST_DEFAULT_STORAGE_SCHEME "]\n"
           "  ZENTU_COLLECT_CA_FILE         CA file for https peers [system store]\n"
           "  ZENTU_COLLECT_PROXY           http://[user:password@]host:port, the proxy of every request\n"
           "                                [unset: https_proxy, http_proxy and no_proxy apply]\n"
           "  ZENTU_COLLECT_PELL_PRODUCT    product name given to the secondary collector [ZENTU-PC]\n"
           "  ZENTU_COLLECT_PELL_APP_ID     push application id of the secondary collector [10744]\n"
           "  ZENTU_COLLECT_UPLOAD_RETRY_LIMIT  seconds an upload that keeps failing is retried [86400]\n"
           "  ZENTU_COLLECT_TIME_SCALE      speeds up the component's clock, tests only [1]\n"
           "  ZENTU_LOGIN_SECRET_FILE       login secret file (when not given otherwise)\n"
           "  ZENTU_LOG_LEVEL               lowest level logged: debug, info, warning, error, off [info]\n"
           "  ZENTU_LOG_MAX_SIZE            zentu.log is rotated at this size, 0: never [10M]\n"
           "  ZENTU_LOG_KEEP                rotated logs kept, zentu.log.1 ... [5]\n"
           "  XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR  folders without ZENTU_HOME\n"
           "  TMPDIR                        temporary folder; crash dumps are read from TMPDIR/orvane\n"
           "\nFolders (with --home DIR): DIR/log (zentu.log), DIR/update, DIR/business\n"
           "(collect/tasks/<task>.ini resume files, datareport.jsonl), DIR/temp (archives, staging),\n"
           "DIR/run (locks).\n"
           "\nExit status: 0 after a clean stop, 1 when the component cannot be run, 2 for bad usage\n"
           "or a setting that cannot work.\n";
}

} // namespace

HostOptions::Outcome HostOptions::parse(const QStringList& arguments, HostOptions* options,
                                        QString* message)
{
    QCommandLineParser parser;
    addOptions(&parser);
    if (!parser.parse(arguments)) {
        *message = parser.errorText();
        return Outcome::Error;
    }
    if (parser.isSet(QStringLiteral("help")))
        return Outcome::Help;
    if (parser.isSet(QStringLiteral("version")))
        return Outcome::Version;
    if (!parser.positionalArguments().isEmpty()) {
        *message = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first());
        return Outcome::Error;
    }
    if (!parser.isSet(uidOption())) {
        *message = QStringLiteral("--uid is required");
        return Outcome::Error;
    }
    if (!parseUserId(parser.value(uidOption()), &options->userId)) {
        *message = QStringLiteral("--uid needs a decimal user id from 1 to 18446744073709551615");
        return Outcome::Error;
    }
    if (!readLogSettings(parser, options, message))
        return Outcome::Error;
    options->home = parser.value(homeOption());
    options->backendFile = parser.value(backendOption());
    options->secretFile = parser.value(secretOption());
    return Outcome::Run;
}

QString HostOptions::helpText()
{
    QCommandLineParser parser;
    addOptions(&parser);
    return parser.helpText() + QString::fromLatin1(environmentHelp());
}
