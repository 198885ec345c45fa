#include "resumestate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <atomic>
#include <cstdio>
#include <memory>

#include "hx/appdatapath.h"
#include "utils/fileutil.h"

namespace {

const char* const kResumeKeys[] = {"TaskId", "ZipPath", "ZipSize", "ZipMtime", "ZipSha256",
                                   "uploadId", "chunk", "zone"};

// The one settings object of the shared file, made on first use.
std::unique_ptr<QSettings> sharedSettings;

QString collectFolder()
{
    return FileUtil::JoinPath(QString::fromStdWString(HxUtility::AppDataPath::GetBusinessPath()),
                              QStringLiteral("collect"));
}

QString tasksFolder()
{
    return FileUtil::JoinPath(collectFolder(), QStringLiteral("tasks"));
}

QSettings& shared()
{
    if (!sharedSettings) {
        FileUtil::MakeFileDir(ResumeState::sharedFilePath());
        sharedSettings = std::make_unique<QSettings>(ResumeState::sharedFilePath(), QSettings::IniFormat);
    }
    return *sharedSettings;
}

// Reading takes no lock: the settings object locks only to write.
QString readValue(const QString& path, const QString& key)
{
    if (!QFile::exists(path))
        return QString();
    const QSettings file(path, QSettings::IniFormat);
    return file.value(key).toString();
}

// Writes `values` as the whole INI content of `path`: through a file of
// this write's own, renamed over `path` once it is complete. The settings
// object formats the text (the format stored files have and older ones are
// read in); the lock it takes is on the fresh name, which nobody else uses,
// and anything left under that name by an earlier process is removed first.
bool writeAtomically(const QString& path, const QVariantMap& values)
{
    // Writes may come from more than one thread (ResumeState::writeLater).
    static std::atomic<quint64> writes{0};
    FileUtil::MakeFileDir(path);
    const QString fresh = QStringLiteral("%1.%2-%3.new").arg(path).arg(QCoreApplication::applicationPid()).arg(++writes);
    const QString freshLock = fresh + QStringLiteral(".lock");
    QFile::remove(fresh);
    QFile::remove(freshLock);
    bool ok = false;
    {
        QSettings out(fresh, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            out.setValue(it.key(), it.value());
        out.sync();
        ok = out.status() == QSettings::NoError;
    }
    QFile::remove(freshLock);
    ok = ok && std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        QFile::remove(fresh);
    return ok;
}

// The task's own file with `changes` merged into what it holds.
bool writeTaskFile(const QString& path, const QMap<QString, QString>& changes)
{
    QVariantMap values;
    if (QFile::exists(path)) {
        const QSettings old(path, QSettings::IniFormat);
        for (const QString& name : old.allKeys())
            values.insert(name, old.value(name));
    }
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        values.insert(it.key(), it.value());
    return writeAtomically(path, values);
}

// The shared file through a settings object of the calling thread's own:
// settings objects are not shared between threads, distinct ones on one file
// are safe (and share the process's view of it).
bool writeSharedFile(const QString& path, const QMap<QString, QString>& changes)
{
    FileUtil::MakeFileDir(path);
    QSettings settings(path, QSettings::IniFormat);
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace

ResumeState::ResumeState(const QString& taskKey) : m_taskKey(taskKey) {}

QString ResumeState::sharedFilePath()
{
    return FileUtil::JoinPath(collectFolder(), QStringLiteral("collect.ini"));
}

QString ResumeState::taskFilePath(const QString& taskKey)
{
    return FileUtil::JoinPath(tasksFolder(), taskKey + QStringLiteral(".ini"));
}

QString ResumeState::filePath() const
{
    return isShared() ? sharedFilePath() : taskFilePath(m_taskKey);
}

QString ResumeState::value(const QString& key) const
{
    if (isShared())
        return shared().value(key).toString();
    return readValue(filePath(), key);
}

bool ResumeState::setValue(const QString& key, const QString& value)
{
    return setValues({{key, value}});
}

bool ResumeState::setValues(const QMap<QString, QString>& changes)
{
    if (isShared()) {
        QSettings& settings = shared();
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        return settings.status() == QSettings::NoError;
    }
    return writeTaskFile(filePath(), changes);
}

std::function<bool()> ResumeState::writeLater(const QMap<QString, QString>& changes) const
{
    const QString path = filePath();
    if (isShared())
        return [path, changes] { return writeSharedFile(path, changes); };
    return [path, changes] { return writeTaskFile(path, changes); };
}

// The task's file goes with what older versions and killed writes left
// beside it: the settings lock file (an empty one stalls a QSettings writer
// for 30 s) and unfinished fresh copies.
void ResumeState::remove()
{
    if (isShared())
        return;
    const QString path = filePath();
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".lock"));
    const QFileInfo info(path);
    const QDir folder = info.absoluteDir();
    const QStringList fresh = folder.entryList({info.fileName() + QStringLiteral(".*.new*")}, QDir::Files);
    for (const QString& name : fresh)
        QFile::remove(folder.filePath(name));
}

bool ResumeState::hasTaskFile(const QString& taskKey)
{
    return QFile::exists(taskFilePath(taskKey));
}

bool ResumeState::adoptShared(const QString& taskKey, const QString& taskId)
{
    QSettings& old = shared();
    old.sync(); // another instance may have written it since
    if (taskId.isEmpty() || old.value(QStringLiteral("TaskId")).toString() != taskId || hasTaskFile(taskKey))
        return false;
    QVariantMap values;
    for (const char* key : kResumeKeys) {
        const QString name = QString::fromLatin1(key);
        if (old.contains(name))
            values.insert(name, old.value(name));
    }
    if (!writeAtomically(taskFilePath(taskKey), values))
        return false;
    for (const char* key : kResumeKeys)
        old.remove(QString::fromLatin1(key));
    old.sync();
    return true;
}

QStringList ResumeState::zipPaths()
{
    QStringList paths;
    const auto add = [&paths](const QString& zip) {
        if (!zip.isEmpty())
            paths << zip;
    };
    shared().sync();
    add(shared().value(QStringLiteral("ZipPath")).toString());
    const QStringList files = QDir(tasksFolder()).entryList({QStringLiteral("*.ini")}, QDir::Files);
    for (const QString& name : files)
        add(readValue(FileUtil::JoinPath(tasksFolder(), name), QStringLiteral("ZipPath")));
    return paths;
}

void ResumeState::resetForTests()
{
    sharedSettings.reset();
}

void setResumeValue(const QString& key, const QString& value)
{
    ResumeState().setValue(key, value);
}

QString resumeValue(const QString& key)
{
    return ResumeState().value(key);
}

void resetResumeStateForTests()
{
    ResumeState::resetForTests();
}
