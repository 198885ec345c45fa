#include "utils/fileutil.h"

#include <QDir>

QString FileUtil::JoinPath(const QString& base, const QString& name)
{
    return QDir::cleanPath(base + QLatin1Char('/') + name);
}
bool FileUtil::IsFile(const QString&) { return false; }
bool FileUtil::MakeDir(const QString& path) { return QDir().mkpath(path); }
bool FileUtil::MakeFileDir(const QString& filePath) { return QDir().mkpath(QFileInfo(filePath).path()); }
bool FileUtil::CopyFileTo(const QString&, const QString&, bool) { return false; }
bool FileUtil::CopyDirTo(const QString&, const QString&, bool) { return false; }
void FileUtil::RemoveDir(const QString&) {}
QString FileUtil::GetParentDir(const QString&) { return QString(); }
QString FileUtil::GetFileName(const QString&) { return QString(); }
bool FileUtil::IsGetLatestFile(const QString&, QList<QString>&) { return false; }
bool DirExists(const std::string&) { return false; }
bool FileExists(const std::string&) { return false; }
void ReplaceAll(std::string&, const std::string&, const std::string&) {}
bool ListFilesRecursive(const std::string&, QList<std::string>&) { return false; }
