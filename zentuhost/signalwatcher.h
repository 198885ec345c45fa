#pragma once

// Turns SIGINT and SIGTERM into a Qt signal on the main thread. The handler
// only writes the signal number into a pipe (nothing else is safe inside a
// signal handler); a socket notifier reads it on the event loop. A third
// signal, for a stop that hangs, ends the process at once.

#include <QObject>

class QSocketNotifier;

class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    // Installs the handlers; false when the pipe or a handler cannot be set.
    bool install();

signals:
    void stopRequested(int signalNumber);

private slots:
    void readSignal();

private:
    static void handleSignal(int signalNumber);

    QSocketNotifier* m_notifier = nullptr;
};
