#pragma once

#include <QObject>

class QSocketNotifier;

namespace kv {

// SIGTERM (a service manager's stop, kill's default) and SIGINT (Ctrl+C) as
// an event of the main loop, for a server that stops cleanly on either:
// the handler only writes the signal's number to a pipe, and received()
// comes from the event loop, once, whatever follows. A signal that comes
// before the loop runs waits for it. One object at a time holds them; it
// puts their earlier handling back when it goes.
class StopSignals : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StopSignals)

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // Takes both signals over. False, with the reason, when it cannot.
    bool install(QString *error);

    // "SIGTERM", "SIGINT (Ctrl+C)": a received() signal as a log line names it.
    static QString name(int signalNumber);

signals:
    void received(int signalNumber);

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr; // set while installed
};

} // namespace kv
