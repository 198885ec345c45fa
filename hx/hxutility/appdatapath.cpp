#include "hx/appdatapath.h"

#include <QByteArray>
#include <QtGlobal>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <cerrno>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Mixed into the machine id before hashing, so the value we hand out cannot be
// matched against the raw id or against what other programs derive from it.
constexpr char kMachineIdSalt[] = "zentu.hxutility.machine-id.v1:";
// Where systemd keeps the machine id, and where older D-Bus set-ups do.
constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
// Hex characters of the machine id we hand out.
constexpr int kMidLength = 32;

// The environment is read on every call: the host may be pointed elsewhere
// (ZENTU_HOME) at any time, and tests do exactly that between cases.
std::string envValue(const char* name)
{
    // qgetenv takes the same lock as qputenv, which tests use to switch homes.
    return qgetenv(name).toStdString();
}

std::string homeFolder()
{
    std::string home = envValue("HOME");
    if (!home.empty())
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
        && found->pw_dir)
        return found->pw_dir;
    return "/tmp";
}

std::string dataHome()
{
    std::string xdg = envValue("XDG_DATA_HOME");
    if (!xdg.empty() && xdg[0] == '/')
        return xdg;
    return homeFolder() + "/.local/share";
}

std::string cacheHome()
{
    std::string xdg = envValue("XDG_CACHE_HOME");
    if (!xdg.empty() && xdg[0] == '/')
        return xdg;
    return homeFolder() + "/.cache";
}

std::string stripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Creates `path` and each missing parent with mode 0700. Folders that exist
// already keep their mode: they may be the user's own (home, XDG folders).
bool makeFolderTree(const std::string& path)
{
    if (path.empty())
        return false;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    std::string::size_type slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolderTree(path.substr(0, slash)))
        return false;
    if (mkdir(path.c_str(), 0700) != 0)
        return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    // The umask can only take bits away; set the mode exactly anyway.
    chmod(path.c_str(), 0700);
    return true;
}

std::wstring preparedFolder(const std::string& path)
{
    std::string clean = stripTrailingSlashes(path);
    makeFolderTree(clean);
    return QString::fromLocal8Bit(QByteArray::fromStdString(clean)).toStdWString();
}

// Folder `name` of the host: $ZENTU_HOME/<name> when set, else `fallback`.
std::wstring hostFolder(const char* name, const std::string& fallback)
{
    std::string zentuHome = envValue("ZENTU_HOME");
    if (!zentuHome.empty())
        return preparedFolder(stripTrailingSlashes(zentuHome) + "/" + name);
    return preparedFolder(fallback);
}

QByteArray readMachineId()
{
    for (const char* path : kMachineIdFiles) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray id = file.read(4096).trimmed();
        if (!id.isEmpty())
            return id;
    }
    return {};
}

} // namespace

namespace HxUtility {
namespace AppDataPath {

std::wstring GetLogPath()
{
    return hostFolder("log", dataHome() + "/zentu/log");
}

std::wstring GetUpdatePath()
{
    return hostFolder("update", dataHome() + "/zentu/update");
}

std::wstring GetBusinessPath()
{
    return hostFolder("business", dataHome() + "/zentu/business");
}

std::wstring GetTempPathW()
{
    return hostFolder("temp", cacheHome() + "/zentu/temp");
}

std::wstring GetRuntimePath()
{
    std::string zentuHome = envValue("ZENTU_HOME");
    if (!zentuHome.empty())
        return preparedFolder(stripTrailingSlashes(zentuHome) + "/run");
    std::string runtime = envValue("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime[0] == '/')
        return preparedFolder(stripTrailingSlashes(runtime) + "/zentu");
    return preparedFolder(dataHome() + "/zentu/run");
}

} // namespace AppDataPath

namespace minfo {

std::string getMid()
{
    QByteArray id = readMachineId();
    // Without a machine id every call still gives the same value, so names
    // built from it stay consistent on this machine.
    if (id.isEmpty())
        id = "no-machine-id";
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(kMachineIdSalt, sizeof(kMachineIdSalt) - 1));
    hash.addData(id);
    return hash.result().toHex().left(kMidLength).toStdString();
}

} // namespace minfo
} // namespace HxUtility
