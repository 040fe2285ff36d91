/*
 * Launches the server programs that tests talk to and learns where each one listens by reading its
 * standard output. startStandIn() builds the command as launcher, then the program's path, then
 * its arguments, and parses the first line the server prints. The two wrappers only fix the
 * program name and its arguments; each asks for port 0 and reads back the port actually used.
 */
#include "tests/support/accountstandin.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtDebug>

#include "tests/support/tempinstall.h"

namespace kv::test {

namespace {

// How long a server may take to say it listens. A sanitized build on a busy
// machine, checking its PostgreSQL schema first, has been seen to need more
// than 10 s; a server that comes up sooner is used at once.
constexpr int startTimeoutMs = 30000;

} // namespace

Listening startStandIn(
    QProcess &process, const QString &program, const QStringList &arguments, const QStringList &launcher)
{
    // With a launcher, the first launcher word becomes the program that runs, and everything after
    // it, the server's path included, becomes its arguments.
    const QStringList command = launcher + QStringList { programPath(program) } + arguments;
    process.setProgram(command.first());
    process.setArguments(command.mid(1));
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    if (!process.waitForStarted())
        return {};
    QByteArray out;
    const QDeadlineTimer deadline(startTimeoutMs);
    // Reading stops at the first newline, when the process exits, or at the deadline, so the
    // listening line must be the first line the server prints.
    while (process.state() == QProcess::Running && !out.contains('\n') && !deadline.hasExpired()) {
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        out += process.readAllStandardOutput();
    }
    const QRegularExpression listening(QRegularExpression::escape(program)
        + QStringLiteral(R"(: listening on (?:\[([0-9a-fA-F:.]+)\]|([0-9.]+)):(\d+))"));
    const QRegularExpressionMatch match = listening.match(QString::fromLatin1(out));
    if (!match.hasMatch()) {
        qWarning() << program << "did not come up:" << out << process.readAllStandardError();
        return {};
    }
    // Only one of captures 1 and 2 is ever set, so joining them yields the address without
    // brackets.
    return { match.captured(1) + match.captured(2), static_cast<quint16>(match.captured(3).toUInt()) };
}

quint16 startAccountStandIn(
    QProcess &process, const QString &database, const QStringList &moreArguments, const QStringList &launcher)
{
    if (process.workingDirectory().isEmpty())
        process.setWorkingDirectory(QFileInfo(database).absolutePath());
    return startStandIn(process,
        QStringLiteral("kv_account_server"),
        QStringList { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"), database }
            + moreArguments,
        launcher)
        .port;
}

Listening startSyncServerStandIn(QProcess &process,
    quint16 accountsPort,
    const QString &database,
    const QStringList &moreArguments,
    const QStringList &launcher)
{
    return startStandIn(process,
        QStringLiteral("kv_sync_server"),
        QStringList { QStringLiteral("--address"),
            QStringLiteral("127.0.0.1"),
            QStringLiteral("--port"),
            QStringLiteral("0"),
            QStringLiteral("--accounts"),
            QStringLiteral("127.0.0.1:%1").arg(accountsPort),
            QStringLiteral("--database"),
            database }
            + moreArguments,
        launcher);
}

} // namespace kv::test
