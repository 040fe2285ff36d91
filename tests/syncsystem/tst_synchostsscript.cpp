// scripts/start-servers.sh on the server host of the hosts test: what an
// administrator runs, and what it refuses to start with.

#include <csignal>

#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include "common/syncstate.h"
#include "tests/support/filebytes.h"
#include "tests/support/skip.h"
#include "tests/support/testpaths.h"
#include "tests/syncsystem/synchosts.h"

using kv::test::readBytes;
using kv::test::SqlConnection;
using kv::test::SyncDevice;
using namespace kv::test::synchosts;

// Builds the environment and runs the script through the server host's launcher. It then polls for
// up to 20 s until the script has ended or both servers have printed their listening lines. It
// returns true in either case, so a caller must check the process state itself. The stdout read so
// far goes to output; later reads continue after it.
bool TestSyncHosts::startScript(QProcess &script,
    const QString &folder,
    const QString &certificate,
    const QString &key,
    const QString &ca,
    const QStringList &names,
    QByteArray *output)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The relative folder is resolved against the working directory set below, so the servers'
    // data lands in the test's temporary folder.
    environment.insert(QStringLiteral("KV_SERVERS_FOLDER"), QStringLiteral("data"));
    environment.insert(QStringLiteral("KV_SERVERS_PORT"), QString::number(port));
    environment.insert(QStringLiteral("KV_SERVERS_CA"), ca);
    environment.insert(QStringLiteral("KV_SERVERS_BIN"), kv::test::buildPath(QStringLiteral("bin")));
    script.setProcessEnvironment(environment);
    script.setWorkingDirectory(folder);
    // The launcher's words come first, then bash with the script, then the name=address pairs,
    // then the certificate and key. An empty names list gives both default pairs.
    const QStringList command = m_network->launcher(QStringLiteral("server"))
        + QStringList { QStringLiteral("bash"), kv::test::sourcePath(QStringLiteral("scripts/start-servers.sh")) }
        + (names.isEmpty() ? QStringList { accountsName + QLatin1Char('=') + accountsAddress,
               syncName + QLatin1Char('=') + syncAddress }
                           : names)
        + QStringList { certificate, key };
    // The first word of the command is the program, and every later word is an argument.
    script.setProgram(command.first());
    script.setArguments(command.mid(1));
    script.start();
    if (!script.waitForStarted())
        return false;
    QByteArray out;
    const bool started = QTest::qWaitFor(
        [&] {
            // Each read drains Qt's buffer, so the text is appended and kept for the checks on the
            // output.
            out += script.readAllStandardOutput();
            return script.state() == QProcess::NotRunning
                || (out.contains("kv_account_server: listening on") && out.contains("kv_sync_server: listening on"));
        },
        20000);
    // The caller keeps appending to this text, because what was read here can't be read again.
    if (output)
        *output = out;
    // This point is reached only on timeout, with both servers not yet listening and the script
    // still running. The warning shows both streams.
    if (!started)
        qWarning("the script neither ended nor had both servers listening: %s%s",
            out.constData(),
            script.readAllStandardError().constData());
    return started;
}

// Looks from the "stranger" namespace. It returns true only if a TCP connection to the address on
// the servers' port is made within 5 s.
bool TestSyncHosts::isListening(const QString &address)
{
    // The socket is made once the event loop runs: the wait stays on the
    // host too.
    const kv::test::NamespaceScope on(m_network->namespaceOf(QStringLiteral("stranger")));
    // If the namespace can't be entered, it reports listening, so every "not listening" check that
    // follows fails instead of passing.
    if (!on.isEntered())
        return true;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), port);
    (void)QTest::qWaitFor(
        [&] {
            return socket.state() == QAbstractSocket::ConnectedState
                || socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    return socket.state() == QAbstractSocket::ConnectedState;
}

// Runs the script as an administrator would, with relative paths. It logs two devices in through
// the started servers and checks the databases, the refusal of a stale key and a clean SIGTERM
// stop.
void TestSyncHosts::startServersScriptServesDevices()
{
    // The administrator's folder: the authority, the certificate for both
    // names and its key, each given by a relative path.
    const kv::test::TestCertificates::Pair both = m_certificates->server(QStringLiteral("both"),
        { QStringLiteral("DNS:") + accountsName,
            QStringLiteral("DNS:") + syncName,
            QStringLiteral("IP:") + accountsAddress });
    QVERIFY(!both.certificate.isEmpty());
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The files are copied into the working folder, so the script receives only relative names.
    QVERIFY(QFile::copy(m_certificates->caFile(), folder.filePath(QStringLiteral("ca.pem"))));
    QVERIFY(QFile::copy(both.certificate, folder.filePath(QStringLiteral("cert.pem"))));
    QVERIFY(QFile::copy(both.key, folder.filePath(QStringLiteral("key.pem"))));
    QProcess script;
    // A check that fails ends the function early: the script is still asked
    // to stop its servers (its kill would leave them running).
    const auto stop = qScopeGuard([&script] {
        // Terminating only a running script lets the guard be used after the script has already
        // ended.
        if (script.state() != QProcess::NotRunning) {
            script.terminate();
            script.waitForFinished(10000);
        }
    });
    QByteArray out;
    QVERIFY(startScript(script,
        folder.path(),
        QStringLiteral("cert.pem"),
        QStringLiteral("key.pem"),
        QStringLiteral("ca.pem"),
        {},
        &out));
    // startScript also returns true when the script ended early, so this tells a refusal apart
    // from a start.
    QVERIFY2(script.state() == QProcess::Running, script.readAllStandardError().constData());
    // Where things are, once both servers listen.
    QVERIFY(QTest::qWaitFor([&] {
        // Waits until the summary line appears, which the script prints after its "Data and logs"
        // line.
        out += script.readAllStandardOutput();
        return out.contains("\nUsers: ");
    }));
    // After every line the servers print at their start, their bounds last.
    QVERIFY2(out.indexOf("Data and logs: ") > out.lastIndexOf("listening on")
            && out.indexOf("Data and logs: ") > out.lastIndexOf(" connections at once (")
            && out.count(" connections at once (") == 2,
        out.constData());
    // The script creates this log under the data folder inside the working directory.
    const QString serverLog = folder.filePath(QStringLiteral("data/Logs/syncserver.log"));
    // Rereads the whole file on each call and gives an empty string while it can't be opened.
    const auto logged = [&] {
        QFile file(serverLog);
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    };

    // Two devices log in, the first new to the account: the synchronisation
    // server checks each with the account server, trusting the authority it
    // was given, and a link of A reaches B.
    QString error;
    // The true marks A as new to the account. The uid it returns must be positive.
    const kv::tray::AuthAnswer answer = logIn(QStringLiteral("a"), true, m_certificates->caFile(), &error);
    QVERIFY2(answer.uid > 0, qPrintable(error));
    // B logs into the same account, so its uid must equal A's.
    const kv::tray::AuthAnswer answerOfB = logIn(QStringLiteral("b"), false, m_certificates->caFile(), &error);
    QVERIFY2(answerOfB.uid == answer.uid, qPrintable(error));
    {
        // Each device is connected to the server address that its login answer named.
        std::unique_ptr<SyncDevice> a = deviceOn(QStringLiteral("a"), answer.uid, answer.pid, answer.srv);
        std::unique_ptr<SyncDevice> b = deviceOn(QStringLiteral("b"), answerOfB.uid, answerOfB.pid, answerOfB.srv);
        QVERIFY(a->isValid() && a->setDeviceKey(answer.key) && b->isValid() && b->setDeviceKey(answerOfB.key));
        // A watched page with its block in a channel, and a link found there.
        const auto [channel, page] = watchFrontPage(a->database(), QStringLiteral("News"));
        QVERIFY(channel > 0 && page > 0);
        // The link is stored before the devices start, so A's first pass carries it.
        kv::test::insertLink(a->database(), page, QStringLiteral("from-a"), channel);
        QVERIFY(a->start() && b->start());
        // B's count of handed-over links must reach 1 within 30 s. On failure, the tails of B's
        // log and the server log are shown.
        QVERIFY2(SyncDevice::waitFor(
                     [&] {
                         return b->linksHandedOver() == 1;
                     },
                     30000),
            qPrintable(b->syncLog().right(2000) + logged().right(2000)));
        // After the link has passed, neither device's sync state file records a cause.
        for (SyncDevice *device : { a.get(), b.get() })
            QCOMPARE(kv::SyncState::read(kv::SyncState::pathForDatabase(device->install().databasePath())),
                kv::SyncState::Cause::None);
    }
    // Both databases in WAL mode, so that a backup can be made while the
    // servers run; for the owner alone.
    for (const QString &name : { QStringLiteral("data/account.db3"), QStringLiteral("data/syncserver.db3") }) {
        SqlConnection database(folder.filePath(name));
        QCOMPARE(database.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
        // Masking with the group and other read and write bits must leave no permission set.
        QCOMPARE(QFile::permissions(folder.filePath(name))
                & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());
    }

    // The same ids with a credential a later login replaced.
    std::unique_ptr<SyncDevice> stale = deviceOn(QStringLiteral("stranger"), answer.uid, answer.pid);
    // The key is 64 characters of one repeated pair, not the key issued to the account.
    QVERIFY(stale->isValid() && stale->setDeviceKey(QStringLiteral("7c").repeated(32)) && stale->start());
    const QString refusal = QStringLiteral("SyncParent: error: the server refused this device");
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return !stale->syncLogLines(refusal).isEmpty();
                 },
                 30000),
        qPrintable(stale->syncLog().right(2000)));
    // Stopping the device first keeps its count of refusals from growing during the wait below.
    stale->stop();
    // The server's last lines, its refusals, reach the file while it runs.
    const int refusals = stale->syncLogLines(refusal).size();
    const QRegularExpression refused(QStringLiteral("closed without a reply: refused device"));
    // The server log must hold at least as many refusal lines as the device saw, within 3 s. More
    // lines are allowed.
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return logged().count(refused) >= refusals;
                 },
                 3000),
        qPrintable(logged().right(2000)));
    // Refusing devices did not end the script.
    QCOMPARE(script.state(), QProcess::Running);

    // SIGTERM ends the script and both servers with it.
    script.terminate();
    // SIGTERM must end the script within 10 s, and after that neither address accepts connections.
    QVERIFY(script.waitForFinished(10000));
    QVERIFY(!isListening(accountsAddress) && !isListening(syncAddress));
}

// Each row names the process to signal, the signal, the script's expected exit code and its one
// expected stderr line.
void TestSyncHosts::startServersScriptTellsOfAServerThatEnds_data()
{
    QTest::addColumn<QString>("target"); // a server's name, or the script
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said"); // on standard error; empty: nothing

    // A server stopped by something else than the script ended it and the
    // other without a word, with 0.
    QTest::addRow("the account server stopped by another")
        << QStringLiteral("kv_account_server") << SIGTERM << 1
        << QStringLiteral("kv_account_server ended on its own (exit status 0); kv_sync_server is stopped too");
    // A server ended by a signal is reported with the signal's name, and the script exits with 1.
    QTest::addRow("the synchronisation server killed")
        << QStringLiteral("kv_sync_server") << SIGKILL << 1
        << QStringLiteral("kv_sync_server ended on its own (killed by SIGKILL); kv_account_server is stopped too");
    // The administrator's stop.
    QTest::addRow("the script stopped by SIGTERM") << QStringLiteral("script") << SIGTERM << 0 << QString();
    // When the script itself is signalled, it exits with 0 and prints nothing on stderr.
    QTest::addRow("the script stopped by SIGINT") << QStringLiteral("script") << SIGINT << 0 << QString();
}

void TestSyncHosts::startServersScriptTellsOfAServerThatEnds()
{
    QFETCH(QString, target);
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);
    QFETCH(QString, said);

    // This certificate holds only the two DNS names, and its files are passed to the script as
    // absolute paths.
    const kv::test::TestCertificates::Pair both = m_certificates->server(
        QStringLiteral("both-names"), { QStringLiteral("DNS:") + accountsName, QStringLiteral("DNS:") + syncName });
    QVERIFY(!both.certificate.isEmpty());
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QProcess script;
    const auto stop = qScopeGuard([&script] {
        if (script.state() != QProcess::NotRunning) {
            script.terminate();
            script.waitForFinished(10000);
        }
    });
    QByteArray out;
    QVERIFY(startScript(script, folder.path(), both.certificate, both.key, m_certificates->caFile(), {}, &out));
    // QTest::qWaitFor's default timeout of 5 s applies here.
    QVERIFY(QTest::qWaitFor([&] {
        out += script.readAllStandardOutput();
        return out.contains("\nUsers: ") || script.state() == QProcess::NotRunning;
    }));
    QVERIFY2(script.state() == QProcess::Running, out.constData());

    // The servers are the script's children (the host's launcher runs the
    // script in its own place).
    qint64 pid = script.processId();
    // For a server target, the pid of the script is replaced by that server's pid, found among the
    // script's children.
    if (target != QLatin1String("script")) {
        pid = 0;
        const QStringList children =
            QString::fromLatin1(readBytes(QStringLiteral("/proc/%1/task/%1/children").arg(script.processId())))
                .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The children file lists the direct children of the script's main thread, separated by
        // spaces.
        for (const QString &child : children) {
            // comm is cut to 15 characters: kv_account_server, 17 characters long, reads
            // "kv_account_serv", so the test checks whether the target starts with that name.
            const QByteArray name = readBytes(QStringLiteral("/proc/%1/comm").arg(child)).trimmed();
            // The system keeps 15 characters of a name.
            if (target.startsWith(QString::fromLatin1(name)))
                pid = child.toLongLong();
        }
        // If no child matched, the message lists the children that were found.
        QVERIFY2(pid > 0, qPrintable(children.join(QLatin1Char(' '))));
    }
    // kill returns 0 when the signal was sent.
    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    QVERIFY(script.waitForFinished(15000));
    const QString err = QString::fromLocal8Bit(script.readAllStandardError());
    // The script catches every signal in the rows and exits with a code, so it never counts as
    // crashed.
    QCOMPARE(script.exitStatus(), QProcess::NormalExit);
    QVERIFY2(script.exitCode() == exitCode, qPrintable(QString::number(script.exitCode()) + QLatin1Char(' ') + err));
    // Every expected stderr line begins with the script path, as given to bash, followed by a
    // colon and a space.
    const QString prefix = kv::test::sourcePath(QStringLiteral("scripts/start-servers.sh")) + QStringLiteral(": ");
    // Empty parts are skipped, so a trailing newline doesn't count as a line, and an empty
    // expected text means stderr holds no lines at all.
    QCOMPARE(err.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
        said.isEmpty() ? QStringList() : QStringList { prefix + said });
    QVERIFY(!isListening(accountsAddress) && !isListening(syncAddress));
}

// Each kind selects how the certificate, key, authority or names are spoiled. Each reason is a
// substring stderr must contain.
void TestSyncHosts::startServersScriptRefuses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("authority file without a certificate") << "ca"
                                                          << "--accounts-ca: no certificate could be read";
    QTest::newRow("certificate expired") << "expired"
                                         << "expired at";
    QTest::newRow("certificate not yet valid") << "not yet valid"
                                               << "is not valid before";
    // The certificate holds only the accounts name, so the sync name is the one reported missing.
    QTest::newRow("certificate for other names") << "other names"
                                                 << "does not name " + syncName;
    // The sync server is given as a bare address that isn't in the certificate, which holds DNS
    // names only.
    QTest::newRow("an address the certificate does not hold") << "other address"
                                                              << "does not name " + syncAddress;
    QTest::newRow("key of another certificate") << "other key"
                                                << "is not the key of the certificate";
    // What every device would refuse, refused before anything starts.
    QTest::newRow("authority that did not sign the certificate") << "unknown ca"
                                                                 << "is not signed by the authority in";
    QTest::newRow("certificate of an authority devices are not given") << "unknown signer"
                                                                       << "is not signed by the authority in";
    QTest::newRow("names by partial wildcards") << "partial wildcards"
                                                << "names " + accountsName + " only by a partial wildcard";
}

// Builds the certificate, key, authority and names each row needs. It then checks that the script
// exits with an error and the given reason, and that no server listens afterwards.
void TestSyncHosts::startServersScriptRefuses()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QStringList names = { QStringLiteral("DNS:") + accountsName, QStringLiteral("DNS:") + syncName };
    kv::test::TestCertificates::Pair pair;
    QStringList servers;
    QString ca = m_certificates->caFile();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    if (kind == QLatin1String("expired")) {
        pair = m_certificates->server(QStringLiteral("expired-both"), names, {}, true);
    } else if (kind == QLatin1String("not yet valid")) {
        pair = m_certificates->notYetValid(QStringLiteral("later-both"), names);
    } else if (kind == QLatin1String("other names")) {
        // Only the first of the two names goes into this certificate.
        pair = m_certificates->server(QStringLiteral("accounts-only"), { names.first() });
    } else if (kind == QLatin1String("unknown signer")) {
        // The test's own authority stays the one given, so this certificate's signer is one the
        // script doesn't know.
        pair = m_certificates->server(
            QStringLiteral("stranger-both"), names, kv::test::TestCertificates::Signer::UnknownAuthority);
    } else if (kind == QLatin1String("partial wildcards")) {
        pair = m_certificates->server(QStringLiteral("partial-both"),
            { QStringLiteral("DNS:acc*.korvel.test"), QStringLiteral("DNS:sync*.korvel.test") });
    } else if (kind == QLatin1String("other address")) {
        // The names are correct, but the second server entry has no name part, only its address.
        pair = m_certificates->server(QStringLiteral("by-name"), names);
        servers = QStringList { accountsName + QLatin1Char('=') + accountsAddress, syncAddress };
    } else {
        // The last three kinds keep a good certificate and spoil one other input instead.
        pair = m_certificates->server(QStringLiteral("good-both"), names);
        if (kind == QLatin1String("unknown ca")) {
            ca = m_certificates->unknownCaFile();
        } else if (kind == QLatin1String("ca")) {
            // The authority file is written inside the working folder with text that holds no
            // certificate.
            ca = folder.filePath(QStringLiteral("ca.pem"));
            QFile file(ca);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a certificate\n") > 0);
        } else {
            // The key comes from another certificate with the same names, so the key and the
            // certificate don't belong together.
            pair.key = m_certificates->server(QStringLiteral("another"), names).key;
        }
    }
    QVERIFY(!pair.certificate.isEmpty() && !pair.key.isEmpty());

    QProcess script;
    // A check that fails ends the function early: the script is still asked
    // to stop its servers (its kill would leave them running).
    const auto stop = qScopeGuard([&script] {
        if (script.state() != QProcess::NotRunning) {
            script.terminate();
            script.waitForFinished(10000);
        }
    });
    QByteArray out;
    // servers stays empty except for "other address", which gives the default name=address pairs.
    QVERIFY(startScript(script, folder.path(), pair.certificate, pair.key, ca, servers, &out));
    // The script may still be running when startScript returns, so it gets up to 20 s more to end.
    QVERIFY(script.state() == QProcess::NotRunning || script.waitForFinished(20000));
    out += script.readAllStandardOutput();
    const QString err = QString::fromLocal8Bit(script.readAllStandardError());
    // A refusal must be a normal exit with a non-zero code, not a crash.
    QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() != 0, qPrintable(err));
    QVERIFY2(err.contains(reason), qPrintable(err));
    QVERIFY(!isListening(accountsAddress) && !isListening(syncAddress));
    // Nothing said of where things are; what the script refuses itself, it
    // refuses before anything is made or started.
    QVERIFY2(!out.contains("Data and logs"), out.constData());
    // When a server ended on its own after starting, the data folder and the listening lines may
    // already exist, so this check is made only for the script's own refusals.
    if (!err.contains(QLatin1String(" ended on its own (")))
        QVERIFY2(!QFileInfo::exists(folder.filePath(QStringLiteral("data"))) && !out.contains("listening on"),
            out.constData());
}
