#include "tests/support/accountstandin.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtDebug>

#include "tests/support/tempinstall.h"

namespace kv::test {

quint16 startAccountStandIn(QProcess &process, const QString &database, const QStringList &moreArguments)
{
    process.setProgram(programPath(QStringLiteral("kv_account_server")));
    process.setArguments(
        QStringList { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"), database }
        + moreArguments);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    if (!process.waitForStarted())
        return 0;
    QByteArray out;
    const QDeadlineTimer deadline(10000);
    while (process.state() == QProcess::Running && !out.contains('\n') && !deadline.hasExpired()) {
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        out += process.readAllStandardOutput();
    }
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    const QRegularExpressionMatch match = listening.match(QString::fromLatin1(out));
    if (!match.hasMatch()) {
        qWarning() << "kv_account_server did not come up:" << out << process.readAllStandardError();
        return 0;
    }
    return static_cast<quint16>(match.captured(1).toUInt());
}

} // namespace kv::test
