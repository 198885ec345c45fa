/*
 * Maps each listed path to a place in the staging folder, remembering the name given so that a
 * repeat skips the numbering.
 */
#include "utils/stagingnames.h"

#include "utils/fileutil.h"

#include <QDir>

QString StagingNames::target(const QString& stagingFolder, const QString& path, bool bFolder)
{
    const QString listed = QDir::cleanPath(path);
    const auto known = m_byPath.constFind(listed);
    if (known != m_byPath.constEnd())
        return FileUtil::JoinPath(stagingFolder, known.value());

    // An empty, "." or ".." name would point at the staging folder itself or its parent, so "_"
    // takes its place.
    QString name = FileUtil::GetFileName(listed);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("_");
    const QString taken = QString::fromStdString(m_names.take(name.toStdString(), bFolder));
    m_byPath.insert(listed, taken);
    return FileUtil::JoinPath(stagingFolder, taken);
}

void StagingNames::clear()
{
    m_names.clear();
    m_byPath.clear();
}
