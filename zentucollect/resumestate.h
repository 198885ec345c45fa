#pragma once

// Resume state of the tasks, under the host's business folder (INI format).
// Each task has a file of its own, "collect/tasks/<task key>.ini", with the
// keys "TaskId", "ZipPath" (the archive), "ZipSize", "ZipMtime",
// "ZipSha256" (the archive as it was packed) and the upload's "uploadId",
// "chunk", "zone"; only the instance that holds the task's lock writes it.
// The older "collect/collect.ini" with the same keys at its top level is
// still read: a task it names moves into a file of its own when it starts.
//
// A ResumeState names one of these files; whoever works on a task is handed
// its state. A task's file is private to the holder of the task's lock, so
// it is written without a waiting lock: the new content goes to a file of
// its own and is renamed over the old one (a reader sees the old or the new
// file whole, and a lock file left behind by a killed process stalls
// nothing). The shared "collect.ini" keeps the settings object's own lock,
// as other instances write it too. Every write reaches the disk before the
// call returns. Main thread only, except for the write that writeLater
// hands out.

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

class ResumeState {
public:
    // The older shared file "collect.ini".
    ResumeState() = default;
    // The task's own file; an empty key names "collect.ini".
    explicit ResumeState(const QString& taskKey);

    // Empty when the key (or the file) is missing.
    QString value(const QString& key) const;
    // False when the file could not be written (the old content stays).
    bool setValue(const QString& key, const QString& value);
    // Several keys in one write.
    bool setValues(const QMap<QString, QString>& values);
    // The same write as setValues, to be run later on any one thread (a
    // write syncs its file to the disk, which must not hold the main thread
    // up). The file is named now; while the write may run, nobody else
    // writes or removes this state.
    std::function<bool()> writeLater(const QMap<QString, QString>& values) const;
    // Removes a task's own file (the shared file stays).
    void remove();
    bool isShared() const { return m_taskKey.isEmpty(); }
    QString taskKey() const { return m_taskKey; }
    QString filePath() const;

    // Path of the older shared resume file ("collect/collect.ini").
    static QString sharedFilePath();
    // Path of a task's own resume file.
    static QString taskFilePath(const QString& taskKey);
    // Whether the task's own file exists.
    static bool hasTaskFile(const QString& taskKey);
    // When "collect.ini" names `taskId`, moves its keys into the task's own
    // file (unless that exists already) and removes them from "collect.ini".
    // True when something was moved.
    static bool adoptShared(const QString& taskKey, const QString& taskId);
    // Every "ZipPath" that a resume file of any task (or "collect.ini") names.
    static QStringList zipPaths();
    // Drops the shared settings object so the next use opens the file anew
    // (tests that change the host's folders within one process).
    static void resetForTests();

private:
    QString m_taskKey;
};

// The shared file's values, for callers that work without a task (the
// upload when nobody handed it a task's state).
void setResumeValue(const QString& key, const QString& value);
QString resumeValue(const QString& key);
// Drops the settings objects so the next use opens the files anew.
void resetResumeStateForTests();
