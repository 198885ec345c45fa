#pragma once

#include <QByteArray>
#include <QString>

// A deterministic byte pattern where every 2 MiB part differs from the others,
// so a part sent at the wrong offset shows.
QByteArray patternBytes(qint64 size);
// Writes patternBytes(size) to `path`; false on failure.
bool writePatternFile(const QString& path, qint64 size);
QByteArray readWholeFile(const QString& path);
// Lower-case hex SHA-256 of a file's contents; empty when unreadable.
QString sha256OfFile(const QString& path);

#include <ostream>
#include <string>

#include "scriptedserver.h"

ScriptedAnswer answer(int status, const std::string& body, int delayMs = 0);
// Closes the connection without an answer.
ScriptedAnswer droppedConnection();

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
