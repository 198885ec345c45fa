#pragma once

// The resume file "collect/collect.ini" under the host's business folder (INI
// format, top-level keys). It keeps the running task ("TaskId", "ZipPath")
// and its upload ("uploadId", "chunk", "zone") across restarts. Every write
// reaches the disk before the call returns. Main thread only.

#include <QString>

void setResumeValue(const QString& key, const QString& value);
// Empty when the key is missing.
QString resumeValue(const QString& key);
// Path of the resume file.
QString resumeFilePath();
// Drops the settings object so the next use opens the file anew (tests that
// change the host's folders within one process).
void resetResumeStateForTests();
