#pragma once

// Stateless path and file helpers, safe on any thread. Paths are UTF-8 when
// they are 8-bit strings. Recursive walks never follow a symbolic link found
// inside a tree: such a link is skipped (a delete removes the link itself).
// A path given directly may be a link to a file or, for DirExists and
// CopyDirTo, to a folder.

#include <QList>
#include <QString>

#include <cstddef>
#include <string>
#include <vector>

// One entry of a folder listing (FileUtil::VisibleEntries).
struct FolderEntry {
    QString name;
    qint64 mtimeSec = 0;
    long mtimeNsec = 0;
    bool regular = false;
};

// A copy that failed because the destination had no room for it (ENOSPC,
// EDQUOT, EFBIG): the source file (or folder) concerned and the errno.
// Unlike an unreadable source, such a file must not be left out silently.
struct CopyFailure {
    QString path;
    int error = 0;
    bool isSet() const { return error != 0; }
};

// The regular files below a folder (ListTreeFiles), in the order of
// ListFilesRecursive, each as the folder it lies in and its name there, so
// that a reader can open it relative to its folder's descriptor
// (FileUtil::OpenFolderAt, FileUtil::OpenForReadingAt) instead of looking up
// its whole path again.
struct TreeFiles {
    struct File {
        size_t folder = 0; // index into `folders`
        std::string name;
    };
    std::string root;                 // the folder listed, as given
    std::vector<std::string> folders; // below `root`: "" for itself, else ending in '/'
    std::vector<File> files;
    // The file's path as ListFilesRecursive gives it.
    std::string path(size_t index) const;
};

class FileUtil {
public:
    static QString JoinPath(const QString& base, const QString& name);
    static bool IsFile(const QString& path);
    static bool MakeDir(const QString& path);
    static bool MakeFileDir(const QString& filePath);
    // A file whose size the file system does not know (/proc) is read to its
    // end; one of more than `maxBytes` (when 0 or more) is not copied. A copy
    // that finds no room is noted in `failure` (when given).
    static bool CopyFileTo(const QString& source, const QString& destination, bool bOverwrite,
                           qint64 maxBytes = -1, CopyFailure* failure = nullptr);
    // The folder given may be a link to a folder; nothing inside is followed.
    // A file or sub-folder that cannot be copied is skipped and the rest
    // copied: false only when the destination cannot be made, the source is
    // the destination, the calling thread was asked to stop, or a file or
    // folder found no room at the destination (noted in `failure`, and the
    // copy ends there).
    static bool CopyDirTo(const QString& source, const QString& destination, bool bOverwrite,
                          qint64 maxBytes = -1, CopyFailure* failure = nullptr);
    static void RemoveDir(const QString& path);
    static QString GetParentDir(const QString& path);
    static QString GetFileName(const QString& path);
    static bool IsGetLatestFile(const QString& path, QList<QString>& files);
    // The entries of a folder whose names do not begin with '.', in the file
    // system's order, symbolic links left out; the folder itself is opened
    // without following a link. Empty when it cannot be listed.
    static QList<FolderEntry> VisibleEntries(const QString& folder);
    // Newest modification first; equal times in name order.
    static bool NewerFirst(const FolderEntry& a, const FolderEntry& b);

    // Plain descriptor access for code that streams file data (packing):
    // opens a regular file for reading without following a link at its end;
    // -1 when the path is missing or not a regular file. Size and modification
    // time (seconds) come from the opened file itself.
    static int OpenForReading(const std::string& path, qint64* size, qint64* mtime);
    // The same for `name` relative to the open folder `dirFd`.
    static int OpenForReadingAt(int dirFd, const std::string& name, qint64* size, qint64* mtime);
    // Opens the folder `path` (relative to the open folder `dirFd`, or to
    // the working folder with AT_FDCWD) without following a link at its end;
    // -1 when that is not a folder or cannot be opened.
    static int OpenFolderAt(int dirFd, const std::string& path);
    // Reads `size` bytes unless the file ends or fails first: the count read,
    // or -1 on an error.
    static qint64 ReadFull(int fd, char* buffer, qint64 size);
    // The same at `offset`, leaving the file position alone (pread).
    static qint64 ReadFullAt(int fd, char* buffer, qint64 size, qint64 offset);
    static void CloseFile(int fd);
    // Test seam: called on the copying thread after each slice of a file's
    // data is copied, with the source's descriptor and the offset reached.
    using CopyProgressHook = void (*)(int sourceFd, qint64 reached);
    static void SetCopyProgressHookForTests(CopyProgressHook hook);
    static bool RemoveFile(const std::string& path);
};

bool DirExists(const std::string& path);
bool FileExists(const std::string& path);
// What FileExists and DirExists would say of a path, from one stat.
enum class PathKind { Other, File, Folder };
PathKind KindOfPath(const std::string& path);
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);
bool ListFilesRecursive(const std::string& folder, QList<std::string>& files);
// The same listing with the files kept by folder; false when it finds none.
bool ListTreeFiles(const std::string& folder, TreeFiles& tree);
