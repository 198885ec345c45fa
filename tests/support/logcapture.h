#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

#include "hx/hxlog.h"

// One record as it reached the host's logging sink.
struct CapturedLog {
    unsigned short level = 0;
    std::string module;
    std::string source;
    unsigned short line = 0;
    std::string function;
    QString text;
    std::string moduleFileName;
};

// Captures every record handed to the logging sink while it lives (from any
// thread), in place of the default file sink. The previous handler comes back
// when it goes away.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<CapturedLog> records() const;
    // Record texts in order.
    QStringList texts() const;
    // Texts of the records whose function name is exactly `function`.
    QStringList textsOf(const std::string& function) const;
    // Whether some record's text is exactly `text`.
    bool contains(const QString& text) const;
    bool containsSubstring(const QString& part) const;
    int count(const QString& text) const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> m_state;
    HxLogHandler m_previous;
};
