#include <csignal>
#include <functional>
#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/programfolder.h"
#include "tests/support/companions.h"
#include "tests/support/desktop/traysession.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/filebytes.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/testpaths.h"
#include "tests/support/windowtesting.h"

using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::pollUntil;
using kv::test::readBytes;
using kv::test::SqlConnection;
using kv::test::TraySession;
using kv::test::VirtualDesktop;
using kv::test::writeBytes;

namespace {

// What the road may take for one step on a busy machine in the sanitizer build.
constexpr int stepTimeoutMs = 60000;

// The files of an installation that the update may replace, and that a
// failed update must leave alone.
const QStringList programFiles = { QStringLiteral("kv_tray"),
    QStringLiteral("kv_scanner"),
    QStringLiteral("kv_server"),
    QStringLiteral("kv_sync"),
    QStringLiteral("kv_selection"),
    QStringLiteral("patcher"),
    QStringLiteral("libwordkit1.so") };

// The companions kv_tray starts and ends.
const QStringList companions = { QStringLiteral("kv_scanner"), QStringLiteral("kv_server"), QStringLiteral("kv_sync") };

const QRegularExpression timeStamp(QStringLiteral(R"(^\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3}\])"));

// Waits for the condition while the test's own servers go on answering
// (the update site lives in this process).
bool waitFor(int timeoutMs, const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// The shown top-level window of the process with that title; 0 when none.
unsigned long windowOf(const VirtualDesktop &desktop, const QString &title, qint64 pid)
{
    for (const VirtualDesktop::Window &window : desktop.topLevelWindows(pid)) {
        if (window.title == title)
            return window.id;
    }
    return 0;
}

// The same, once it is there; 0 when none came within the time.
unsigned long waitForWindow(const VirtualDesktop &desktop, const QString &title, qint64 pid)
{
    unsigned long window = 0;
    waitFor(stepTimeoutMs, [&] {
        window = windowOf(desktop, title, pid);
        return window != 0;
    });
    return window;
}

// The exit code of a child the test started; -1 when it did not end in time or crashed.
int waitForExit(QProcess *process)
{
    if (!waitFor(stepTimeoutMs, [process] {
            return process->state() == QProcess::NotRunning;
        }))
        return -1;
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

// Whether a process has ended: gone, or a zombie that nobody has collected.
bool hasEnded(qint64 pid)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).isEmpty();
}

// The exit code of a process that is not a child of the test when it starts
// (a detached one, handed to the test as its subreaper once its parent has
// ended): -1 when it was killed by a signal, -2 when it did not end in time.
int waitForDescendant(qint64 pid, int timeoutMs = stepTimeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(pid_t(pid), &status, WNOHANG);
        if (result == pid_t(pid))
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // 0: still running; ECHILD: its parent has not handed it over yet.
        if (waited.hasExpired(timeoutMs))
            return -2;
        QTest::qWait(20);
    }
}

QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result();
}

QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext())
        files << QDir(folder).relativeFilePath(entries.next());
    return files;
}

int runTool(const QStringList &arguments, QByteArray *out = nullptr)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(kv::test::sourcePath(QStringLiteral("scripts/make-update")), arguments);
    if (!tool.waitForFinished(stepTimeoutMs) || tool.exitStatus() != QProcess::NormalExit)
        return -1;
    if (out)
        *out = tool.readAllStandardOutput();
    return tool.exitCode();
}

// A database's schema version and what the update's scripts add.
struct Schema
{
    QString integrity;
    int stamp = -1;
    QStringList columns; // of t_update
    int rows = -1; // of t_update
};

Schema schemaOf(const QString &database)
{
    SqlConnection db(database);
    Schema schema;
    schema.integrity = db.value(QStringLiteral("PRAGMA integrity_check")).toString();
    schema.stamp = db.value(QStringLiteral("PRAGMA user_version")).toInt();
    for (const QVariantMap &row : db.rows(QStringLiteral("PRAGMA table_info(t_update)")))
        schema.columns << row.value(QStringLiteral("name")).toString();
    if (!schema.columns.isEmpty())
        schema.rows = db.value(QStringLiteral("select count(*) from t_update")).toInt();
    return schema;
}

} // namespace

// The update road as a user and the maker meet it: the maker's tool makes a
// signed site, a running kv_tray offers the update, the user accepts, kv_tray
// hands over to the patcher, which upgrades the databases, replaces the files
// and starts the new kv_tray, whose next check finds nothing newer.
class TestUpdateRoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void theUpdateInstallsAndTheNewTrayRuns();
    void anArchiveChangedAfterSigningInstallsNothing();

private:
    // Lays out the installation, the user, the update and its site; `tamper`
    // changes one byte in the middle of the archive the site serves.
    void prepare(bool tamper);
    // Starts kv_tray and answers its "Updater" dialog with Return once its
    // companions run; the first kv_tray's process. `running` gets the
    // companions' processes at the answer.
    QProcess *startAndAccept(QList<qint64> *running);
    QString path(const QString &relative) const { return m_session->filePath(relative); }
    QString userDatabase() const;
    // Ends every process that runs a file of the program folder, each by its id.
    void endProgramFolderProcesses();
    QString screenshot(const QString &name, unsigned long window) const;

    std::unique_ptr<VirtualDesktop> m_desktop;
    std::unique_ptr<TraySession> m_session;
    std::unique_ptr<FakeHttpServer> m_site;
    std::unique_ptr<QTemporaryDir> m_work;
    int m_version = 0; // V, as installed
    int m_dbVersion = 0; // D, as installed
    QMap<QString, QByteArray> m_updateFiles; // "tray/..." of the update, by name
    const QByteArray m_releaseNotes = "Version V+1: what changed.\n"; // the maker's tool's --notes
    QList<qint64> m_descendants; // processes the test collects as their subreaper
    QElapsedTimer m_clock;
};

void TestUpdateRoad::initTestCase()
{
    // The detached patcher and the kv_tray it starts come to the test when
    // their parents end, so that their exit codes can be collected.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

void TestUpdateRoad::init()
{
    m_clock.start();
    m_desktop = std::make_unique<VirtualDesktop>();
    QVERIFY2(m_desktop->isValid(), qPrintable(m_desktop->errorString()));
    m_session = std::make_unique<TraySession>(*m_desktop, TraySession::Installed);
    QVERIFY(m_session->isValid());
    m_site = std::make_unique<FakeHttpServer>();
    QVERIFY(m_site->isListening());
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    m_descendants.clear();
    m_updateFiles.clear();
}

void TestUpdateRoad::cleanup()
{
    endProgramFolderProcesses();
    for (qint64 pid : qAsConst(m_descendants))
        ::waitpid(pid_t(pid), nullptr, WNOHANG);
    m_session.reset();
    m_desktop.reset();
    m_site.reset();
    m_work.reset();
    qInfo("road run in %lld ms", m_clock.elapsed());
}

void TestUpdateRoad::endProgramFolderProcesses()
{
    if (!m_session)
        return;
    const QList<qint64> running = kv::test::processesIn(m_session->programFolder());
    for (qint64 pid : running) {
        ::kill(pid_t(pid), SIGTERM);
        if (!pollUntil(3000, [pid] {
                return hasEnded(pid);
            }))
            ::kill(pid_t(pid), SIGKILL);
        if (!m_descendants.contains(pid))
            m_descendants << pid;
    }
}

QString TestUpdateRoad::screenshot(const QString &name, unsigned long window) const
{
    const QString file = QDir(kv::test::screenshotFolder()).filePath(name + QStringLiteral(".png"));
    if (m_desktop->screenshot(file, window))
        qInfo("picture: %s", qPrintable(file));
    return file;
}

QString TestUpdateRoad::userDatabase() const
{
    return path(kv::ProgramFolder::userFolder(m_session->userId()) + QStringLiteral("/scan.db3"));
}

void TestUpdateRoad::prepare(bool tamper)
{
    TraySession &session = *m_session;
    // The installation: every program beside the shipped files.
    for (const QString &name : programFiles) {
        if (name != QLatin1String("kv_tray"))
            QVERIFY2(session.addProgram(kv::test::programPath(name)), qPrintable(name));
    }
    m_version = session.install().setting(QStringLiteral("about/version")).toInt();
    m_dbVersion = session.install().setting(QStringLiteral("about/dbVersion")).toInt();
    QVERIFY(m_version > 0 && m_dbVersion > 0);

    // The user, with a site and a page of their own.
    QVERIFY(session.prepareUser() > 0);
    session.setUserSetting(QStringLiteral("desktop/trayPopup"), false);
    {
        SqlConnection db(userDatabase());
        QCOMPARE(db.exec(QStringLiteral("insert into host(id, host) values(1, '127.0.0.1')")), QString());
        QCOMPARE(
            db.exec(QStringLiteral("insert into page(id, url, title) values(1, 'http://127.0.0.1/news/', 'News')")),
            QString());
    }

    // The update: kv_tray and the patcher marked as the new version's, a new
    // file, and two upgrade scripts.
    const QString input = m_work->filePath(QStringLiteral("input"));
    const QByteArray mark = "update " + QByteArray::number(m_version + 1) + '\n';
    m_updateFiles.insert(QStringLiteral("kv_tray"), readBytes(kv::test::programPath(QStringLiteral("kv_tray"))) + mark);
    m_updateFiles.insert(QStringLiteral("patcher"), readBytes(kv::test::programPath(QStringLiteral("patcher"))) + mark);
    m_updateFiles.insert(QStringLiteral("NEWS.txt"), "What is new in this version.\n");
    for (auto it = m_updateFiles.constBegin(); it != m_updateFiles.constEnd(); ++it)
        QVERIFY(writeBytes(input + QStringLiteral("/tray/") + it.key(),
            it.value(),
            it.key() == QLatin1String("NEWS.txt") ? 0644 : 0755));
    QVERIFY(writeBytes(input + QStringLiteral("/dbsync/%1.txt").arg(m_dbVersion + 1),
        "create table t_update(a)\n--\ninsert into t_update values(1)\n--\n"));
    QVERIFY(writeBytes(
        input + QStringLiteral("/dbsync/%1.txt").arg(m_dbVersion + 2), "alter table t_update add column b\n"));

    // The release notes, which the update brings to the dialog's "History".
    const QString notes = m_work->filePath(QStringLiteral("notes.txt"));
    QVERIFY(writeBytes(notes, m_releaseNotes));

    // The maker's key and site, made by the maker's tool.
    const QString key = m_work->filePath(QStringLiteral("maker.pem"));
    QByteArray publicKey;
    QCOMPARE(runTool({ QStringLiteral("key"), key }, &publicKey), 0);
    const QString site = m_work->filePath(QStringLiteral("site"));
    QCOMPARE(runTool({ QStringLiteral("site"),
                 QStringLiteral("--input"),
                 input,
                 QStringLiteral("--version"),
                 QString::number(m_version + 1),
                 QStringLiteral("--db-version"),
                 QString::number(m_dbVersion + 2),
                 QStringLiteral("--key"),
                 key,
                 QStringLiteral("--out"),
                 site,
                 QStringLiteral("--notes"),
                 notes }),
        0);
    QByteArray archive = readBytes(site + QStringLiteral("/updates/all.zip"));
    QVERIFY(!archive.isEmpty());
    if (tamper)
        archive[archive.size() / 2] = char(archive.at(archive.size() / 2) ^ 0x01);
    m_site->setRoute("/updates/config.ini",
        HttpResponse::content("text/plain", readBytes(site + QStringLiteral("/updates/config.ini"))));
    m_site->setRoute("/updates/config.ini.sig",
        HttpResponse::content("text/plain", readBytes(site + QStringLiteral("/updates/config.ini.sig"))));
    m_site->setRoute("/updates/all.zip", HttpResponse::content("application/zip", archive));

    // The installation trusts the maker's key and asks the fake site.
    kv::test::TempInstall &install = session.install();
    install.setSetting(QStringLiteral("autoupdater/update"), true);
    install.setSetting(QStringLiteral("autoupdater/publicKey"), QString::fromLatin1(publicKey.trimmed()));
    install.setSetting(QStringLiteral("autoupdater/site"), m_site->url("").toString());
    install.setSetting(QStringLiteral("about/dbPath"),
        QString(kv::ProgramFolder::userFolder(session.userId()) + QStringLiteral("/scan.db3")));
    install.setSetting(QStringLiteral("network/useProxy"), false);
    install.setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
    install.setSetting(QStringLiteral("network/proxyPort"), 9);

    // The first check soon after the start; every other wait as installed,
    // but a program that does not end fails the road within its time.
    session.setTimings(QStringLiteral("updateCheckDelay=2000"));
    session.setEnvironmentEntry(QStringLiteral("KV_PATCHER_TIMINGS"), QStringLiteral("giveUp=30000"));
}

QProcess *TestUpdateRoad::startAndAccept(QList<qint64> *running)
{
    QProcess *tray = m_session->startTray();
    if (!tray)
        return nullptr;
    const unsigned long dialog = waitForWindow(*m_desktop, QStringLiteral("Updater"), tray->processId());
    if (!dialog) {
        qWarning("no Updater window:\n%s", qPrintable(m_session->syncLog()));
        return nullptr;
    }
    const bool started = waitFor(stepTimeoutMs, [&] {
        running->clear();
        for (const QString &name : companions) {
            const QList<qint64> found = kv::test::processesOf(path(name));
            if (found.isEmpty())
                return false;
            *running += found;
        }
        return true;
    });
    if (!started) {
        qWarning("the companions do not run");
        return nullptr;
    }
    screenshot(QStringLiteral("updater-%1").arg(QString::fromLatin1(QTest::currentTestFunction())), dialog);
    // The dialog opens with the focus on "Yes".
    return m_desktop->pressKeys(dialog, { QStringLiteral("Return") }) ? tray : nullptr;
}

void TestUpdateRoad::theUpdateInstallsAndTheNewTrayRuns()
{
    prepare(false);
    if (QTest::currentTestFailed())
        return;
    TraySession &session = *m_session;
    const QString folder = session.programFolder();
    const QVariant publicKey = session.install().setting(QStringLiteral("autoupdater/publicKey"));
    const QVariant siteAddress = session.install().setting(QStringLiteral("autoupdater/site"));
    const QVariant dbPath = session.install().setting(QStringLiteral("about/dbPath"));

    QList<qint64> before;
    QProcess *tray = startAndAccept(&before);
    QVERIFY(tray);
    const qint64 firstPid = tray->processId();

    // kv_tray hands over to the patcher and quits.
    qint64 patcher = 0;
    QVERIFY(waitFor(stepTimeoutMs, [&] {
        const QList<qint64> found = kv::test::processesOf(path(QStringLiteral("patcher")));
        patcher = found.value(0);
        return patcher != 0;
    }));
    m_descendants << patcher;
    QCOMPARE(waitForExit(tray), 1);
    QCOMPARE(waitForDescendant(patcher), 0);
    for (qint64 pid : qAsConst(before))
        QVERIFY2(hasEnded(pid), qPrintable(QString::number(pid)));

    // The site was asked for the description, its signature, then the archive.
    const QList<kv::test::HttpRequest> requests = m_site->requests();
    QVERIFY(requests.size() >= 3);
    const char *order[] = { "config.ini", "config.ini.sig", "all.zip" };
    for (int i = 0; i < 3; ++i) {
        const QRegularExpression target(
            QStringLiteral("^/updates/%1\\?\\d+$").arg(QRegularExpression::escape(QString::fromLatin1(order[i]))));
        QVERIFY2(
            target.match(QString::fromLatin1(requests.at(i).target)).hasMatch(), requests.at(i).target.constData());
    }

    // The patcher's log: no error, every line stamped.
    const QString log = QString::fromUtf8(readBytes(path(QStringLiteral("update.log"))));
    for (const char *error : { "Error of copying file", "Error of removing file", "DataBase: ", "Query(db" })
        QVERIFY2(!log.contains(QLatin1String(error)), qPrintable(log));
    for (const QString &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        QVERIFY2(timeStamp.match(line).hasMatch(), qPrintable(line));

    // Both databases at the update's schema, the user's data kept.
    for (const QString &database : { path(QStringLiteral("scan.db3")), userDatabase() }) {
        const Schema schema = schemaOf(database);
        QCOMPARE(schema.integrity, QStringLiteral("ok"));
        QCOMPARE(schema.stamp, m_dbVersion + 2);
        QCOMPARE(schema.columns, (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
        QCOMPARE(schema.rows, 1);
    }
    {
        SqlConnection db(userDatabase());
        QCOMPARE(
            db.value(QStringLiteral("select host from host where id = 1")).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(db.value(QStringLiteral("select title from page where id = 1")).toString(), QStringLiteral("News"));
    }

    // The versions recorded, the test's own settings kept.
    kv::test::TempInstall &install = session.install();
    QCOMPARE(install.setting(QStringLiteral("about/version")).toInt(), m_version + 1);
    QCOMPARE(install.setting(QStringLiteral("about/dbVersion")).toInt(), m_dbVersion + 2);
    QCOMPARE(install.setting(QStringLiteral("autoupdater/publicKey")), publicKey);
    QCOMPARE(install.setting(QStringLiteral("autoupdater/site")), siteAddress);
    QCOMPARE(install.setting(QStringLiteral("about/dbPath")), dbPath);
    QCOMPARE(install.setting(QStringLiteral("network/useProxy")).toBool(), false);
    QCOMPARE(install.setting(QStringLiteral("network/proxyHost")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(install.setting(QStringLiteral("network/proxyPort")).toInt(), 9);

    // The new files in place.
    for (auto it = m_updateFiles.constBegin(); it != m_updateFiles.constEnd(); ++it) {
        QVERIFY2(readBytes(path(it.key())) == it.value(), qPrintable(it.key()));
        if (it.key() != QLatin1String("NEWS.txt"))
            QVERIFY(QFileInfo(path(it.key())).isExecutable());
    }
    QCOMPARE(filesBelow(path(QStringLiteral("updates/tray"))), QStringList());
    QCOMPARE(readBytes(path(QStringLiteral("history.txt"))), m_releaseNotes);

    // The new kv_tray runs from the new file, with its companions.
    qint64 next = 0;
    QVERIFY(waitFor(stepTimeoutMs, [&] {
        next = session.lockHolder();
        return next != 0 && next != firstPid;
    }));
    m_descendants << next;
    QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(next)),
        QFileInfo(path(QStringLiteral("kv_tray"))).canonicalFilePath());
    QVERIFY(waitFor(stepTimeoutMs, [&] {
        for (const QString &segment :
            { QStringLiteral("_KV_SCANNER_PROCESS_"), QStringLiteral("_KV_SERVER_PROCESS_") }) {
            QProcess dump;
            dump.setProcessEnvironment(session.environment());
            dump.start(kv::test::programPath(QStringLiteral("kv_mailbox")), { QStringLiteral("dump"), segment });
            if (!dump.waitForFinished(10000) || dump.exitCode() != 0)
                return false;
        }
        return true;
    }));

    // Its first check finds the installed version on the site.
    const QString same = QStringLiteral("updater: the site offers the installed version %1").arg(m_version + 1);
    QVERIFY2(waitFor(stepTimeoutMs,
                 [&] {
                     return session.syncLog().contains(same);
                 }),
        qPrintable(session.syncLog()));
    QCOMPARE(m_site->requestsFor("/updates/config.ini").size(), 2);
    QCOMPARE(m_site->requestsFor("/updates/config.ini.sig").size(), 2);
    QCOMPARE(m_site->requestsFor("/updates/all.zip").size(), 1);
    QCOMPARE(windowOf(*m_desktop, QStringLiteral("Updater"), 0), 0ul);

    // It ends as kv_tray ends, and takes everything along.
    QCOMPARE(::kill(pid_t(next), SIGTERM), 0);
    QCOMPARE(waitForDescendant(next), 1);
    QVERIFY(waitFor(10000, [&] {
        return kv::test::processesIn(folder).isEmpty();
    }));
}

void TestUpdateRoad::anArchiveChangedAfterSigningInstallsNothing()
{
    prepare(true);
    if (QTest::currentTestFailed())
        return;
    TraySession &session = *m_session;
    QMap<QString, QByteArray> programs;
    for (const QString &name : programFiles)
        programs.insert(name, sha256Of(path(name)));
    const Schema templateBefore = schemaOf(path(QStringLiteral("scan.db3")));
    const Schema userBefore = schemaOf(userDatabase());

    QList<qint64> running;
    QProcess *tray = startAndAccept(&running);
    QVERIFY(tray);

    const unsigned long warning = waitForWindow(*m_desktop, QStringLiteral("Korvel updater"), tray->processId());
    QVERIFY2(warning, qPrintable(session.syncLog()));
    screenshot(QStringLiteral("updater-warning"), warning);
    QVERIFY(m_desktop->pressKeys(warning, { QStringLiteral("Return") }));
    QVERIFY(waitFor(stepTimeoutMs, [&] {
        return windowOf(*m_desktop, QStringLiteral("Korvel updater"), tray->processId()) == 0;
    }));

    // kv_tray goes on as it was.
    QCOMPARE(tray->state(), QProcess::Running);
    QCOMPARE(session.lockHolder(), tray->processId());
    for (qint64 pid : qAsConst(running))
        QVERIFY2(!hasEnded(pid), qPrintable(QString::number(pid)));
    for (const QString &name : programFiles)
        QVERIFY2(sha256Of(path(name)) == programs.value(name), qPrintable(name));
    for (const auto &[database, schema] :
        { std::pair { path(QStringLiteral("scan.db3")), templateBefore }, std::pair { userDatabase(), userBefore } }) {
        const Schema now = schemaOf(database);
        QCOMPARE(now.stamp, schema.stamp);
        QCOMPARE(now.stamp, m_dbVersion);
        QCOMPARE(now.columns, QStringList());
    }
    QCOMPARE(session.install().setting(QStringLiteral("about/version")).toInt(), m_version);
    QCOMPARE(session.install().setting(QStringLiteral("about/dbVersion")).toInt(), m_dbVersion);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("update.log"))));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("history.txt"))));
    QCOMPARE(QDir(path(QStringLiteral("updates"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("config.ini") });
    QVERIFY(kv::test::processesOf(path(QStringLiteral("patcher"))).isEmpty());
}

QTEST_GUILESS_MAIN(TestUpdateRoad)
#include "tst_updateroad.moc"
