#pragma once

// The host's own log lines go through the same logging sink as the
// component's, under the module tag "ZentuHost":
//
//   HOSTLOG << "service connection connected, appId=[" << appId << "]";

#include <QByteArray>
#include <QString>

class HostLogLine {
public:
    HostLogLine(const char* file, int line, const char* function);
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
    QByteArray m_function;
    QString m_text;
};

#define HOSTLOG HostLogLine(__FILE__, __LINE__, __PRETTY_FUNCTION__)
