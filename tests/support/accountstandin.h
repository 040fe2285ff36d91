#pragma once

#include <QString>
#include <QStringList>

class QProcess;

namespace kv::test {

// Where a stand-in server listens, as it printed it.
struct Listening
{
    QString address;
    quint16 port = 0; // 0: it did not come up
};

// Starts a stand-in server program (a file name of the build) in `process` and
// waits until it prints "<program>: listening on ADDRESS:PORT". What it printed
// otherwise is passed on as a warning. A launcher (a command such as
// TestNetwork::launcher()) runs the program through it.
Listening startStandIn(
    QProcess &process, const QString &program, const QStringList &arguments, const QStringList &launcher = {});

// Starts the stand-in account server kv_account_server in `process` on a free
// port of 127.0.0.1, with its users and devices in `database`, and waits until
// it listens. Unless `process` has a working folder, it runs in the database's
// folder, where its "Logs" then go, as in a real data folder. Returns the
// port; 0 when it did not come up (what it printed is passed on as a warning).
// A launcher runs the program through it, as for startStandIn().
quint16 startAccountStandIn(QProcess &process,
    const QString &database,
    const QStringList &moreArguments = {},
    const QStringList &launcher = {});

// Starts kv_sync_server in `process` (its working folder and environment as
// set there) on a free port of 127.0.0.1, with the account server of
// accountsPort and its items in `database` (a file or a PostgreSQL address),
// and waits until it listens. A launcher runs the program through it, as for
// startStandIn().
Listening startSyncServerStandIn(QProcess &process,
    quint16 accountsPort,
    const QString &database,
    const QStringList &moreArguments = {},
    const QStringList &launcher = {});

} // namespace kv::test
