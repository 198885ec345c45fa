#include "hx/appdatapath.h"
#include "tempdir.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>

namespace {

using FolderFunction = std::function<std::wstring()>;

struct FolderCase {
    const char* name;
    FolderFunction function;
    const char* underZentuHome;
};

const FolderCase kFolders[] = {
    {"log", HxUtility::AppDataPath::GetLogPath, "log"},
    {"update", HxUtility::AppDataPath::GetUpdatePath, "update"},
    {"business", HxUtility::AppDataPath::GetBusinessPath, "business"},
    {"temp", HxUtility::AppDataPath::GetTempPathW, "temp"},
    {"runtime", HxUtility::AppDataPath::GetRuntimePath, "run"},
};

QString folderOf(const FolderFunction& function)
{
    return QString::fromStdWString(function());
}

mode_t modeOf(const QString& path)
{
    struct stat info {};
    if (stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Sets (or clears, for nullptr) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray* value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_previous(qgetenv(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_previous;
};

} // namespace

TEST(AppDataPath, FoldersLiveUnderZentuHomeAndAreCreatedPrivate)
{
    TempHome home;
    for (const FolderCase& folder : kFolders) {
        SCOPED_TRACE(folder.name);
        QString expected = home.file(QString::fromLatin1(folder.underZentuHome));
        ASSERT_FALSE(QFileInfo::exists(expected));
        EXPECT_EQ(folderOf(folder.function), expected);
        EXPECT_TRUE(QFileInfo(expected).isDir());
        EXPECT_EQ(modeOf(expected), 0700u);
    }
}

TEST(AppDataPath, ZentuHomeIsReadAtEveryCall)
{
    TempDir first;
    TempDir second;
    for (const FolderCase& folder : kFolders) {
        SCOPED_TRACE(folder.name);
        QByteArray firstPath = first.path().toUtf8();
        QByteArray secondPath = second.path().toUtf8() + "/";
        {
            ScopedEnv env("ZENTU_HOME", &firstPath);
            EXPECT_EQ(folderOf(folder.function), first.file(QString::fromLatin1(folder.underZentuHome)));
        }
        {
            // A trailing slash does not double the separator.
            ScopedEnv env("ZENTU_HOME", &secondPath);
            EXPECT_EQ(folderOf(folder.function), second.file(QString::fromLatin1(folder.underZentuHome)));
        }
    }
}

TEST(AppDataPath, MissingParentsAreCreatedPrivateAndExistingFoldersKeepTheirMode)
{
    TempDir root;
    ASSERT_EQ(chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    QByteArray nested = root.file("a/b/home").toUtf8();
    ScopedEnv env("ZENTU_HOME", &nested);
    QString log = folderOf(HxUtility::AppDataPath::GetLogPath);
    EXPECT_EQ(log, root.file("a/b/home/log"));
    for (const char* created : {"a", "a/b", "a/b/home", "a/b/home/log"})
        EXPECT_EQ(modeOf(root.file(QString::fromLatin1(created))), 0700u) << created;
    EXPECT_EQ(modeOf(root.path()), 0755u);

    // An existing folder is returned as it is, not re-moded.
    ASSERT_EQ(chmod(QFile::encodeName(log).constData(), 0750), 0);
    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetLogPath), log);
    EXPECT_EQ(modeOf(log), 0750u);
}

TEST(AppDataPath, WithoutZentuHomeTheXdgFoldersAreUsed)
{
    TempDir home;
    QByteArray homePath = home.path().toUtf8();
    ScopedEnv noZentuHome("ZENTU_HOME", nullptr);
    ScopedEnv homeEnv("HOME", &homePath);
    ScopedEnv noData("XDG_DATA_HOME", nullptr);
    ScopedEnv noCache("XDG_CACHE_HOME", nullptr);
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);

    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetLogPath), home.file(".local/share/zentu/log"));
    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetUpdatePath), home.file(".local/share/zentu/update"));
    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetBusinessPath), home.file(".local/share/zentu/business"));
    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetTempPathW), home.file(".cache/zentu/temp"));
    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetRuntimePath), home.file(".local/share/zentu/run"));
    EXPECT_EQ(modeOf(home.file(".cache/zentu/temp")), 0700u);

    QByteArray data = home.file("data").toUtf8();
    QByteArray cache = home.file("cache").toUtf8();
    QByteArray runtime = home.file("runtime").toUtf8();
    ScopedEnv dataEnv("XDG_DATA_HOME", &data);
    ScopedEnv cacheEnv("XDG_CACHE_HOME", &cache);
    ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", &runtime);
    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetLogPath), home.file("data/zentu/log"));
    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetBusinessPath), home.file("data/zentu/business"));
    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetTempPathW), home.file("cache/zentu/temp"));
    EXPECT_EQ(folderOf(HxUtility::AppDataPath::GetRuntimePath), home.file("runtime/zentu"));
    EXPECT_EQ(modeOf(home.file("runtime/zentu")), 0700u);
}

TEST(MachineId, IsStableHexAndNotTheRawId)
{
    std::string mid = HxUtility::minfo::getMid();
    EXPECT_EQ(mid.size(), 32u);
    EXPECT_EQ(mid.find_first_not_of("0123456789abcdef"), std::string::npos) << mid;
    EXPECT_EQ(HxUtility::minfo::getMid(), mid);

    QFile machineId(QStringLiteral("/etc/machine-id"));
    if (machineId.open(QIODevice::ReadOnly)) {
        QByteArray raw = machineId.readAll().trimmed();
        ASSERT_FALSE(raw.isEmpty());
        EXPECT_EQ(QByteArray::fromStdString(mid).indexOf(raw.left(16)), -1);
        EXPECT_NE(QByteArray::fromStdString(mid), raw.left(32));
    }
}
