#pragma once

// Text that comes from outside (server answers, task texts, paths named by a
// task) as it goes into a log line: at most 4 KiB of it (UTF-8 bytes, never
// cutting a character), followed by its full length when it was cut, so one
// answer cannot fill the log file:
//
//   "<first 4096 bytes>... (1234567 bytes in all)"

#include <QByteArray>
#include <QString>

constexpr int kOutsideTextLogBytes = 4096;

QString outsideText(const QByteArray& text);
QString outsideText(const QString& text);
