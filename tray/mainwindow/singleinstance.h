#pragma once

#include <memory>

#include <QList>
#include <QObject>
#include <QString>

class QLocalServer;
class QLockFile;
class QSocketNotifier;

namespace kv::tray {

// Decides which kv_tray of a user runs, and carries messages to it.
//
// The instance that takes the lock file (trayLockFile(folder)) is the running
// one; every later object of the same folder finds it held. The holder also
// listens on a local socket beside the lock; sendMessage() reaches it there,
// and what arrives is emitted as messageReceived(). The folder is the user's
// private temporary folder, so another user's kv_tray neither blocks this one
// nor reaches its socket.
//
// The lock lives as long as the process holds it: a lock left by a process
// that was killed is taken over by the next one, while a live holder's lock is
// never broken, however old it is.
//
// The end of the desktop session reaches the running instance as the message
// "Session End" (see watchSessionEnd()).
//
// A message that arrives while nothing is connected to messageReceived() is
// held and emitted, once, after the next connection to it.
class SingleInstance : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SingleInstance)

public:
    // `folder` holds the lock and the socket; it must exist.
    explicit SingleInstance(const QString &folder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The single-instance test: true when another instance holds the lock.
    // The first call decides; when it takes the lock, it also starts to listen
    // for messages (a socket file left by a killed holder is removed first).
    bool isRunning();

    // Gives the lock up and stops listening, so that another kv_tray of the
    // user can take over while this one ends (a change of user, the end).
    void release();
    // Takes the lock back after release() and listens again; false when
    // nothing was released or another instance took it meanwhile.
    bool reacquire();

    // Sends one message to the running instance. False when none listens or
    // the message could not be handed over within `timeoutMs`.
    bool sendMessage(const QString &message, int timeoutMs = 5000);

    // Turns the end of the session into the message "Session End": SIGTERM,
    // and the session manager's request to save data. One object of the
    // process watches at a time; the last to call this.
    void watchSessionEnd();

    // Why the holder does not listen, empty when it does.
    QString errorString() const { return m_error; }

    static QString sessionEndMessage() { return QStringLiteral("Session End"); }

signals:
    void messageReceived(QString message);

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    void listen();
    void onNewConnection();
    void onSessionEnd();
    void deliver(const QString &message);
    void releaseHeld();
    // The socket's path, through a shorter alias when the real one would not
    // fit into a socket address.
    QString socketAddress();

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    bool m_decided = false;
    bool m_running = false;
    bool m_released = false; // the lock was held and given up
    QLocalServer *m_server = nullptr;
    QSocketNotifier *m_sessionEnd = nullptr;
    int m_folderDescriptor = -1;
    QString m_error;
    QList<QString> m_held;
};

} // namespace kv::tray
