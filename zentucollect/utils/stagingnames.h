#pragma once

// The names that the listed paths of one packaging job take in its staging
// folder: each path its own file or folder name, numbered ("a (2).log",
// "logs (2)") when an earlier path of the job took that name, compared without
// regard to letter case. A path listed again gets the place it got the first
// time, so it becomes one entry, not two with one content.

#include "utils/uniquenames.h"

#include <QHash>
#include <QString>

class StagingNames {
public:
    // The staging path for `path` below `stagingFolder`.
    QString target(const QString& stagingFolder, const QString& path, bool bFolder);
    // Forgets every name; called at the start of each job.
    void clear();

private:
    UniqueNames m_names{true};
    QHash<QString, QString> m_byPath;
};
