#include "resumestate.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <memory>

#include "hx/appdatapath.h"
#include "utils/fileutil.h"

namespace {

const char* const kResumeKeys[] = {"TaskId", "ZipPath", "ZipSize", "ZipMtime", "ZipSha256",
                                   "uploadId", "chunk", "zone"};

std::unique_ptr<QSettings> sharedSettings;
std::unique_ptr<QSettings> taskSettings;
QString currentTaskKey;

QString collectFolder()
{
    return FileUtil::JoinPath(QString::fromStdWString(HxUtility::AppDataPath::GetBusinessPath()),
                              QStringLiteral("collect"));
}

QString tasksFolder()
{
    return FileUtil::JoinPath(collectFolder(), QStringLiteral("tasks"));
}

std::unique_ptr<QSettings> openSettings(const QString& path)
{
    FileUtil::MakeFileDir(path);
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

QSettings& shared()
{
    if (!sharedSettings)
        sharedSettings = openSettings(resumeFilePath());
    return *sharedSettings;
}

QSettings& current()
{
    if (currentTaskKey.isEmpty())
        return shared();
    if (!taskSettings)
        taskSettings = openSettings(resumeTaskFilePath(currentTaskKey));
    return *taskSettings;
}

} // namespace

QString resumeFilePath()
{
    return FileUtil::JoinPath(collectFolder(), QStringLiteral("collect.ini"));
}

QString resumeTaskFilePath(const QString& taskKey)
{
    return FileUtil::JoinPath(tasksFolder(), taskKey + QStringLiteral(".ini"));
}

void setResumeTask(const QString& taskKey)
{
    if (taskKey == currentTaskKey)
        return;
    taskSettings.reset();
    currentTaskKey = taskKey;
}

QString resumeTaskKey()
{
    return currentTaskKey;
}

void setResumeValue(const QString& key, const QString& value)
{
    QSettings& settings = current();
    settings.setValue(key, value);
    settings.sync();
}

QString resumeValue(const QString& key)
{
    return current().value(key).toString();
}

bool hasResumeTaskFile(const QString& taskKey)
{
    return QFile::exists(resumeTaskFilePath(taskKey));
}

void removeResumeTask(const QString& taskKey)
{
    if (taskKey == currentTaskKey)
        taskSettings.reset();
    QFile::remove(resumeTaskFilePath(taskKey));
}

bool adoptSharedResumeState(const QString& taskKey, const QString& taskId)
{
    QSettings& old = shared();
    old.sync(); // another instance may have written it since
    if (taskId.isEmpty() || old.value(QStringLiteral("TaskId")).toString() != taskId ||
        hasResumeTaskFile(taskKey))
        return false;
    std::unique_ptr<QSettings> own = openSettings(resumeTaskFilePath(taskKey));
    for (const char* key : kResumeKeys) {
        const QString name = QString::fromLatin1(key);
        if (old.contains(name))
            own->setValue(name, old.value(name));
    }
    own->sync();
    if (own->status() != QSettings::NoError)
        return false;
    for (const char* key : kResumeKeys)
        old.remove(QString::fromLatin1(key));
    old.sync();
    if (taskKey == currentTaskKey)
        taskSettings.reset();
    return true;
}

QStringList resumeZipPaths()
{
    QStringList paths;
    const auto add = [&paths](QSettings& settings) {
        const QString zip = settings.value(QStringLiteral("ZipPath")).toString();
        if (!zip.isEmpty())
            paths << zip;
    };
    shared().sync();
    add(shared());
    const QStringList files = QDir(tasksFolder()).entryList({QStringLiteral("*.ini")}, QDir::Files);
    for (const QString& name : files) {
        QSettings settings(FileUtil::JoinPath(tasksFolder(), name), QSettings::IniFormat);
        add(settings);
    }
    return paths;
}

void resetResumeStateForTests()
{
    sharedSettings.reset();
    taskSettings.reset();
    currentTaskKey.clear();
}
