#pragma once

// The host's own log lines go through the same logging sink as the
// component's, under the module tag "ZentuHost":
//
//   HOSTLOG << "service connection connected, appId=[" << appId << "]";
//   HOSTLOG_AT(kHxLogError) << "component not loaded: " << error;
//
// HOSTLOG writes at level 1 (info), as the component does.

#include <QByteArray>
#include <QString>

#include "hx/hxlog.h"

class HostLogLine {
public:
    HostLogLine(const char* file, int line, const char* function, unsigned short level = 1);
    HostLogLine(const HostLogLine&) = delete;
    HostLogLine& operator=(const HostLogLine&) = delete;
    ~HostLogLine();

    HostLogLine& operator<<(const QString& text);
    HostLogLine& operator<<(const char* text);
    HostLogLine& operator<<(qint64 value);
    HostLogLine& operator<<(quint64 value);
    HostLogLine& operator<<(int value) { return *this << static_cast<qint64>(value); }
    HostLogLine& operator<<(unsigned value) { return *this << static_cast<quint64>(value); }
    HostLogLine& operator<<(long value) { return *this << static_cast<qint64>(value); }
    HostLogLine& operator<<(unsigned long value) { return *this << static_cast<quint64>(value); }
    HostLogLine& operator<<(bool value);

private:
    const char* m_file;
    int m_line;
    unsigned short m_level;
    QByteArray m_function;
    QString m_text;
};

#define HOSTLOG HostLogLine(__FILE__, __LINE__, __PRETTY_FUNCTION__)
#define HOSTLOG_AT(level) HostLogLine(__FILE__, __LINE__, __PRETTY_FUNCTION__, level)

// Says `text` on standard error as "zentu: <text>", the first time only for
// each `key` in this process: what an operator at the terminal must see
// (a missing secret, an unreachable back end) without a flood of repeats.
void hostNoticeOnce(const char* key, const QString& text);
