#include "logcapture.h"

#include <mutex>

struct LogCapture::State {
    mutable std::mutex mutex;
    QList<CapturedLog> records;

    void add(const HxLogMessage& message)
    {
        CapturedLog record;
        record.level = message.level;
        record.module = message.module;
        record.source = message.sourceFile;
        record.line = message.line;
        record.function = message.function;
        record.text = QString::fromStdU16String(message.text);
        record.moduleFileName = message.moduleFileName;
        std::lock_guard<std::mutex> lock(mutex);
        records.append(std::move(record));
    }

    QList<CapturedLog> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
};

LogCapture::LogCapture() : m_state(std::make_shared<State>())
{
    // The handler holds the state itself: a record on its way from another
    // thread may still arrive after this object is gone.
    std::shared_ptr<State> state = m_state;
    m_previous = HxInstallLogHandler([state](const HxLogMessage& message) { state->add(message); });
}

LogCapture::~LogCapture()
{
    HxInstallLogHandler(m_previous);
}

QList<CapturedLog> LogCapture::records() const
{
    return m_state->snapshot();
}

QStringList LogCapture::texts() const
{
    QStringList out;
    for (const CapturedLog& r : m_state->snapshot())
        out.append(r.text);
    return out;
}

QStringList LogCapture::textsOf(const std::string& function) const
{
    QStringList out;
    for (const CapturedLog& r : m_state->snapshot()) {
        if (r.function == function)
            out.append(r.text);
    }
    return out;
}

bool LogCapture::contains(const QString& text) const
{
    return count(text) > 0;
}

bool LogCapture::containsSubstring(const QString& part) const
{
    for (const CapturedLog& r : m_state->snapshot()) {
        if (r.text.contains(part))
            return true;
    }
    return false;
}

int LogCapture::count(const QString& text) const
{
    int n = 0;
    for (const CapturedLog& r : m_state->snapshot()) {
        if (r.text == text)
            ++n;
    }
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->records.clear();
}
