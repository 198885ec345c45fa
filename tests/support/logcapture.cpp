/*
 * Collects log records through a handler installed for the lifetime of the capture object. The
 * handler passes each message to a shared state, where it is copied and appended under a mutex.
 * Queries first take a snapshot under that mutex and then search it unlocked, so two calls in a
 * row may see different contents.
 */
#include "logcapture.h"

#include <mutex>
#include <utility>

struct LogCapture::State {
    mutable std::mutex mutex;
    QList<CapturedLog> records;

    void add(const HxLogMessage& message)
    {
        // The record is built before the lock is taken, so threads that log at once wait only for
        // the append.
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

    // A copy of its own, not a shared one: the capturing threads go on
    // appending to `records` while the caller reads.
    QList<CapturedLog> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        QList<CapturedLog> copy;
        copy.reserve(records.size());
        for (const CapturedLog& r : records)
            copy.append(r);
        return copy;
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
    // Puts back what was installed at construction, whatever is installed now, so nested captures
    // have to end in reverse order.
    HxInstallLogHandler(m_previous);
}

QList<CapturedLog> LogCapture::records() const
{
    return m_state->snapshot();
}

QStringList LogCapture::texts() const
{
    QStringList out;
    const QList<CapturedLog> list = m_state->snapshot();
    for (const CapturedLog& r : list)
        out.append(r.text);
    return out;
}

QStringList LogCapture::textsOf(const std::string& function) const
{
    QStringList out;
    const QList<CapturedLog> list = m_state->snapshot();
    for (const CapturedLog& r : list) {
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
    const QList<CapturedLog> list = m_state->snapshot();
    for (const CapturedLog& r : list) {
        if (r.text.contains(part))
            return true;
    }
    return false;
}

// Compares whole texts, case-sensitively: with "a", "ab", "a" captured, "a" counts 2.
int LogCapture::count(const QString& text) const
{
    int n = 0;
    const QList<CapturedLog> list = m_state->snapshot();
    for (const CapturedLog& r : list) {
        if (r.text == text)
            ++n;
    }
    return n;
}

void LogCapture::clear()
{
    // Only empties the list; the handler stays installed and later records are appended as before.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->records.clear();
}
