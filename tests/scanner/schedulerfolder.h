#pragma once

// A program folder in which the real kv_scanner scheduler runs against a
// local site: its user database as another program sees it, and the
// scheduler's process with shortened timings.

#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

namespace kv::test {

// The user database as another program sees it.
class UserDatabase : public kv::test::SqlConnection
{
public:
    using SqlConnection::SqlConnection;

    // The first column of every row, or the error text alone.
    QStringList column(const QString &text)
    {
        QStringList values;
        QSqlQuery query(db());
        if (!query.exec(text))
            return { query.lastError().text() };
        while (query.next())
            values << query.value(0).toString();
        return values;
    }
};

// The real scheduler in a program folder of its own, with shortened timings.
class Scheduler
{
public:
    // program: the kv_scanner to start, by default the built one.
    explicit Scheduler(const TempInstall &install, const QString &program = programPath(QStringLiteral("kv_scanner")))
        : m_install(install)
        , m_program(program)
    { }
    ~Scheduler() { stop(); }

    // More timings, "name=ms,..." (see ScannerTimings).
    void setTimings(const QString &timings) { m_timings = timings; }

    bool start()
    {
        QProcessEnvironment environment = m_install.environment();
        QString timings =
            QStringLiteral("passInterval=1500,childKill=6000,activeReply=200,pageRender=300,mailboxPoll=100");
        if (!m_timings.isEmpty())
            timings += QLatin1Char(',') + m_timings;
        environment.insert(QStringLiteral("KV_SCANNER_TIMINGS"), timings);
        return m_install.startProgram(m_process, m_program, environment);
    }
    // Ends it at once, as a crash would: nothing is flushed or finished.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // The close command of the mailbox: the scanner writes out its log and ends.
    bool close()
    {
        QProcess mailbox;
        mailbox.setProcessEnvironment(m_install.environment());
        mailbox.start(programPath(QStringLiteral("kv_mailbox")),
            { QStringLiteral("send"), QStringLiteral("_KV_SCANNER_PROCESS_"), QStringLiteral("_KV_SCANNER_CLOSE_") });
        return mailbox.waitForFinished(10000) && mailbox.exitCode() == 0 && m_process.waitForFinished(15000);
    }

private:
    const TempInstall &m_install;
    QString m_program;
    QString m_timings;
    QProcess m_process;
};

} // namespace kv::test
