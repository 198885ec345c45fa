/*
 * Loads the collector library from the component's folder, starts it through functions looked up
 * by name, and forwards the data of a service connection to it. The constructor runs the whole
 * sequence through _init: load, start, enable pulling, then connect and open the channel. The
 * calls into the library share m_module; while it is null, the symbol lookups give null and the
 * calls are skipped, yet the connection is still opened.
 */
#include "pellcollectwork.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "config/collectsettings.h"
#include "hx/hxhttp.h"
#include "host/logrecord.h"
#include "hostservices.h"
#include "platform/platform.h"

#include <algorithm>
#include <climits>

namespace {

const char* const kLibraryFileName = "libPellCollect.so";
const char* const kHostLibraryFileName = "libhxui.so";

using StartLogCollectorSDKFn = void (*)(const char* product, const char* hostFolderName, const char* uid);
using EnablePullLogFn = void (*)();
using OnRecvServiceDataFn = void (*)(const char* data, int length);

} // namespace

PellCollectWork::PellCollectWork(QObject* parent) : QObject(parent)
{
    _init();
}

PellCollectWork::~PellCollectWork()
{
    // No forward may be running into the library when it goes.
    disconnect_all();
    // A cookie of 0 stands for no open channel. The channel is closed while the connection's
    // reference is still held, since Release below gives that up.
    if (m_serviceConnection && m_channelCookie != 0) {
        m_serviceConnection->CloseChannel(m_channelCookie);
        m_channelCookie = 0;
    }
    if (m_module && m_bOwnModule)
        platform::freeLibrary(m_module);
    m_module = nullptr;
    if (m_serviceConnection) {
        m_serviceConnection->Release();
        m_serviceConnection = nullptr;
    }
}

QString PellCollectWork::libraryPathIn(const QString& folder)
{
    return QDir(folder).absoluteFilePath(QString::fromLatin1(kLibraryFileName));
}

QString PellCollectWork::componentFolder()
{
    const QString own = QString::fromStdString(platform::ownModulePath());
    return own.isEmpty() ? QString() : QFileInfo(own).absolutePath();
}

QString PellCollectWork::hostFolderName()
{
    const QString libraryName = QString::fromLatin1(kHostLibraryFileName);
    QString path = QString::fromStdString(
        platform::modulePathOfAddress(reinterpret_cast<const void*>(&HxHttpManager::getNocachedResponse)));
    // An address taken in the main program may name its own stub instead.
    if (!QFileInfo(path).fileName().startsWith(libraryName))
        path = QString::fromStdString(platform::loadedLibraryPathByName(kHostLibraryFileName));
    if (path.isEmpty())
        return QString();
    // The inner step drops the file name and the outer one takes the last folder:
    // "/opt/host/lib/libhxui.so" gives "lib".
    return QFileInfo(QFileInfo(path).absolutePath()).fileName();
}

void PellCollectWork::_loadDll()
{
    const QString folder = componentFolder();
    // Only the file beside the component: never a library of that name found
    // through the loader's search path.
    const QString path = folder.isEmpty() ? QString() : libraryPathIn(folder);
    // This text is logged when no path could be built; a failed loadLibrary replaces it with the
    // loader's message.
    std::string error = "component folder unknown";
    if (!path.isEmpty()) {
        const std::string native = QFile::encodeName(path).toStdString();
        m_module = platform::findLoadedLibrary(native);
        m_bOwnModule = false;
        if (!m_module) {
            m_module = platform::loadLibrary(native, &error);
            m_bOwnModule = m_module != nullptr;
        }
    }
    if (!m_module)
        ZLOG_MODULE("PellCollectWork") << "loadlibrary error, path=" << path << ", err=" << error;
}

void PellCollectWork::callStartLogCollector()
{
    // A library that failed to load ends here as well, because librarySymbol returns null for a
    // null handle. The cast is unchecked, so the function type must match what the library
    // exports.
    auto start = reinterpret_cast<StartLogCollectorSDKFn>(platform::librarySymbol(m_module, "StartLogCollectorSDK"));
    if (!start)
        return;
    const QByteArray product = CollectSettings::pellProductName().toUtf8();
    const QByteArray hostFolder = hostFolderName().toUtf8();
    const QByteArray uid = HostServices::currentUserIdText().toUtf8();
    // The pointers lead into the three local byte arrays, so they are valid only until this
    // function returns.
    start(product.constData(), hostFolder.constData(), uid.constData());
}

void PellCollectWork::callEnablePullLog()
{
    auto enable = reinterpret_cast<EnablePullLogFn>(platform::librarySymbol(m_module, "EnablePullLog"));
    if (enable)
        enable();
}

void PellCollectWork::_init()
{
    _loadDll();
    callStartLogCollector();
    callEnablePullLog();
    if (m_serviceConnection)
        return;
    m_serviceConnection = HostServices::openServiceConnection(CollectSettings::pellAppId());
    if (!m_serviceConnection) {
        ZLOG << "create IZentuServiceConnectionExPtr fail!";
        return;
    }
    // Connected before the channel is opened, so that data arriving right after OpenChannel
    // already has its receiver.
    m_serviceConnection->SigDataArrived.connect(this, &PellCollectWork::forwardServiceData);
    m_channelCookie = m_serviceConnection->OpenChannel(1);
}

void PellCollectWork::forwardServiceData(std::uint32_t, std::string data)
{
    auto receive = reinterpret_cast<OnRecvServiceDataFn>(platform::librarySymbol(m_module, "onRecvServiceData"));
    // The library takes the length as an int, so a longer message is cut to INT_MAX bytes instead
    // of turning into a negative length.
    if (receive)
        receive(data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
}
