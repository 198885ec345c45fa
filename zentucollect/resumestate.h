#pragma once

// Resume state of the tasks, under the host's business folder (INI format).
// Each task has a file of its own, "collect/tasks/<task key>.ini", with the
// keys "TaskId", "ZipPath" (the archive), "ZipSize", "ZipMtime",
// "ZipSha256" (the archive as it was packed) and the upload's "uploadId",
// "chunk", "zone"; only the instance that holds the task's lock writes it.
// The older "collect/collect.ini" with the same keys at its top level is
// still read: a task it names moves into a file of its own when it starts.
//
// setResumeValue and resumeValue work on the file of the task chosen by
// setResumeTask, or on "collect.ini" while none is chosen. Every write
// reaches the disk before the call returns. Main thread only.

#include <QString>
#include <QStringList>

void setResumeValue(const QString& key, const QString& value);
// Empty when the key is missing.
QString resumeValue(const QString& key);
// Path of the older shared resume file ("collect/collect.ini").
QString resumeFilePath();

// Chooses the task whose state the two calls above use; an empty key goes
// back to "collect.ini".
void setResumeTask(const QString& taskKey);
QString resumeTaskKey();
// Path of a task's own resume file.
QString resumeTaskFilePath(const QString& taskKey);
// Whether the task's own file exists.
bool hasResumeTaskFile(const QString& taskKey);
// Removes a task's own file.
void removeResumeTask(const QString& taskKey);
// When "collect.ini" names `taskId`, moves its keys into the task's own
// file (unless that exists already) and removes them from "collect.ini".
// True when something was moved.
bool adoptSharedResumeState(const QString& taskKey, const QString& taskId);
// Every "ZipPath" that a resume file of any task (or "collect.ini") names.
QStringList resumeZipPaths();

// Drops the settings objects so the next use opens the files anew (tests
// that change the host's folders within one process).
void resetResumeStateForTests();
