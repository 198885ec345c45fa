#include "resumestate.h"

#include <QSettings>

#include <memory>

#include "hx/appdatapath.h"
#include "utils/fileutil.h"

namespace {

std::unique_ptr<QSettings> settings;

QSettings& resumeSettings()
{
    if (!settings) {
        const QString path = resumeFilePath();
        FileUtil::MakeFileDir(path);
        settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    }
    return *settings;
}

} // namespace

QString resumeFilePath()
{
    return FileUtil::JoinPath(QString::fromStdWString(HxUtility::AppDataPath::GetBusinessPath()),
                              QStringLiteral("collect/collect.ini"));
}

void setResumeValue(const QString& key, const QString& value)
{
    QSettings& settings = resumeSettings();
    settings.setValue(key, value);
    settings.sync();
}

QString resumeValue(const QString& key)
{
    return resumeSettings().value(key).toString();
}

void resetResumeStateForTests()
{
    settings.reset();
}
