
/*
 * Kills the patcher at many points of an upgrade and checks that nothing is half done. One
 * UpgradeSetup fixture is built once, with a template and two user databases that need upgrade
 * scripts and program files to move. Their states before and after the upgrade are recorded in
 * parallel lists indexed like databases. Each trial copies the fixture to a temporary folder,
 * starts the patcher there, and kills it either at a time or after a given log line. It then
 * checks that every database and file is wholly old or wholly new and that the settings agree with
 * them. A second run in the same folder must finish the update. A first unkilled run supplies the
 * run length and log line count that pick the kill points.
 */
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "tests/installer/upgradesetup.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/testpaths.h"

using kv::test::databaseState;
using kv::test::databaseStateOfCopy;
using kv::test::mainFileState;
using kv::test::readBytes;
using kv::test::SqlConnection;
using kv::test::upgradedState;
using kv::test::UpgradeSetup;
using kv::test::writeBytes;

namespace {

// User 43's links: enough for its backup, its scripts and its commit to take
// a while, so that kills land in every phase of the run. Each kill costs
// integrity checks of the whole database and its backup, which bounds the
// size: here a run takes some 150 ms, the whole test under a minute.
const int links43 = 200000;
// Tiny close and poll waits, so the run's time goes mostly to database work and moves.
const QString timings = QStringLiteral("closeWait=1,poll=10,giveUp=30000,busyTimeout=500");

// The template first, then users 42 and 43; index i matches m_before and m_after.
const QStringList databases = {
    QStringLiteral("scan.db3"), QStringLiteral("users/0000000042/scan.db3"), QStringLiteral("users/0000000043/scan.db3")
};

// A program file of the update: what the folder holds before and what the update brings.
struct ProgramFile
{
    // Relative to the install folder.
    QString path;
    QByteArray before; // null: new in this update
    QByteArray after;
};

// Replaces the file name after the last slash; "users/0000000042/scan.db3" gives
// "users/0000000042/scan_backup.db3". Without a slash, left(0) yields just "scan_backup.db3".
QString backupOf(const QString &database)
{
    const int slash = database.lastIndexOf(QLatin1Char('/'));
    return database.left(slash + 1) + QStringLiteral("scan_backup.db3");
}

// The phase a run was in, by the last line of its log that marks one.
QString phaseOf(const QStringList &lines)
{
    // Lines are read from the last one back, and the first line holding any marker decides the
    // phase. Within one line, the earlier marker in this list wins. A log with no marked line
    // gives "start".
    const QList<std::pair<const char *, const char *>> markers = {
        { "Moving the new files", "moves" },
        { "The databases are at version", "recording" },
        { "committed at version", "commits" },
        { "upgrade from version", "scripts" },
        { ": backup ", "backups" },
    };
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        for (const auto &[marker, phase] : markers) {
            if (line->contains(QLatin1String(marker)))
                return QString::fromLatin1(phase);
        }
    }
    return QStringLiteral("start");
}

QStringList logLinesOf(const QString &folder)
{
    // The log uses CRLF. The empty piece after the final CRLF is dropped, so the count is of
    // finished lines, and an empty log gives none.
    QStringList lines =
        QString::fromUtf8(readBytes(folder + QStringLiteral("/update.log"))).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

// The patcher killed at any moment of its run: every database and every
// program file is whole, old or new, and a second run finishes the update.
class TestPatcherKill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedAtAnyMomentLosesNothing();

private:
    // One run on a fresh copy of the fixture, timed from its start.
    struct Trial
    {
        // Declared first so it is destroyed last, after the patcher's QProcess.
        std::unique_ptr<QTemporaryDir> folder;
        QProcess patcher;
        QElapsedTimer clock;
    };
    // Copies the fixture into a new temporary folder, starts the clock, then the patcher; false if
    // any step fails.
    bool begin(Trial &trial);
    // Starts the copy's own patcher in folder with the short timings.
    bool start(QProcess &patcher, const QString &folder);
    // Checks a folder whose patcher was killed; the failure, empty when sound.
    QString checkKilled(const QString &folder);
    // Checks a folder whose patcher ran to its end; the failure text, empty when all is upgraded.
    QString checkFinished(const QString &folder);

    std::unique_ptr<UpgradeSetup> m_fixture;
    // From a copy of each database, so reading it does not touch the fixture.
    QStringList m_before; // each database's state before the run
    QStringList m_after; // and after it
    QByteArray m_template; // the template's bytes before the run
    QList<ProgramFile> m_files;
};

void TestPatcherKill::initTestCase()
{
    QElapsedTimer built;
    built.start();
    // User 43 gets links43 links.
    m_fixture = std::make_unique<UpgradeSetup>(links43);
    QVERIFY(m_fixture->isValid());
    // Upgrade script 4: the second statement reads every link row, so its time grows with links43.
    QVERIFY(m_fixture->writeScript(4, "create table t4(a)\n--\ninsert into t4 select id from link\n"));
    // kv_tray and big.bin exist before and are overwritten; big.bin grows from 1 KiB to 24 MiB so
    // moves last long enough to be hit. new.txt and sub/a.txt are new.
    m_files = {
        { QStringLiteral("kv_tray"),
            "#!/bin/sh\nexit 0\n",
            readBytes(kv::test::buildPath(QStringLiteral(KV_FAKE_PROGRAM))) },
        { QStringLiteral("big.bin"), QByteArray(1024, 'o'), QByteArray(24 * 1024 * 1024, 'n') },
        { QStringLiteral("new.txt"), QByteArray(), "new" },
        { QStringLiteral("sub/a.txt"), QByteArray(), "a" },
    };
    for (const ProgramFile &file : qAsConst(m_files)) {
        // Files new in the update have null "before" bytes and are not written into the folder.
        if (!file.before.isNull())
            QVERIFY(writeBytes(m_fixture->path(file.path), file.before, 0755));
        QVERIFY(m_fixture->addFile(file.path, file.after, 0755));
    }
    m_template = readBytes(m_fixture->templatePath());
    for (const QString &database : databases) {
        const QString path = m_fixture->path(database);
        m_before << databaseStateOfCopy(path);
        const int links = SqlConnection(path).value(QStringLiteral("select count(*) from link")).toInt();
        // The expected upgraded state is derived from the old state and that database's link
        // count.
        m_after << upgradedState(m_before.last(), links);
    }
    qInfo("fixture made in %lld ms", built.elapsed());
}

bool TestPatcherKill::begin(Trial &trial)
{
    trial.folder = std::make_unique<QTemporaryDir>();
    QProcess cp;
    // With a trailing "." and -a, cp copies the fixture's contents, modes included, into the
    // temporary folder.
    cp.start(
        QStringLiteral("cp"), { QStringLiteral("-a"), m_fixture->path(QStringLiteral(".")), trial.folder->path() });
    // Fails on an invalid folder, a copy over 60 s, or a non-zero cp exit.
    if (!trial.folder->isValid() || !cp.waitForFinished(60000) || cp.exitCode() != 0)
        return false;
    // Started just before the patcher so kill moments are measured from its start.
    trial.clock.start();
    return start(trial.patcher, trial.folder->path());
}

bool TestPatcherKill::start(QProcess &patcher, const QString &folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps the patcher's temporary files inside the trial folder.
    env.insert(QStringLiteral("TMPDIR"), folder + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("KV_PATCHER_TIMINGS"), timings);
    patcher.setProcessEnvironment(env);
    patcher.setWorkingDirectory(folder);
    patcher.setStandardOutputFile(QProcess::nullDevice());
    patcher.setStandardErrorFile(QProcess::nullDevice());
    patcher.start(folder + QStringLiteral("/patcher"), QStringList());
    return patcher.waitForStarted(10000);
}

QString TestPatcherKill::checkKilled(const QString &folder)
{
    const QDir dir(folder);
    bool allNew = true;
    for (int i = 0; i < databases.size(); ++i) {
        const QString path = dir.filePath(databases.at(i));
        const QString state = databaseState(path);
        // Each database must be exactly its before or after state; allNew stays true only if all
        // reached the after state.
        if (state != m_before.at(i) && state != m_after.at(i))
            return databases.at(i) + QStringLiteral(" is neither old nor new: ") + state;
        allNew = allNew && state == m_after.at(i);
        const QString backup = backupOf(path);
        // A backup, when present, must be the database as it was before the run.
        if (QFile::exists(backup) && databaseState(backup) != m_before.at(i))
            return backup + QStringLiteral(" is not the database before the run: ") + databaseState(backup);
    }
    // kv_tray copies the template byte for byte for a new user.
    const QString copied = mainFileState(dir.filePath(databases.first()));
    // The template's main file alone must be old or new, since kv_tray copies only that file.
    if (copied != m_before.first() && copied != m_after.first())
        return QStringLiteral("a byte copy of the template: ") + copied;
    if (QFile::exists(dir.filePath(QStringLiteral("scan_backup.db3")))
        && readBytes(dir.filePath(QStringLiteral("scan_backup.db3"))) != m_template)
        return QStringLiteral("the template's backup differs from the template before the run");

    bool allMoved = true;
    for (const ProgramFile &file : qAsConst(m_files)) {
        const QByteArray now = readBytes(dir.filePath(file.path));
        // A file counts as moved only if its target exists with the new bytes.
        const bool moved = QFile::exists(dir.filePath(file.path)) && now == file.after;
        // An unmoved target must still be the old bytes.
        if (!moved && now != file.before)
            return file.path + QStringLiteral(" is neither the old nor the new file");
        // An unmoved file must still wait in updates/tray with the new bytes, so a rerun can move
        // it.
        if (!moved && readBytes(dir.filePath(QStringLiteral("updates/tray/") + file.path)) != file.after)
            return file.path + QStringLiteral(" is neither moved nor left in updates/tray");
        allMoved = allMoved && moved;
    }
    QSettings configs(dir.filePath(QStringLiteral("configs.ini")), QSettings::IniFormat);
    const int dbVersion = configs.value(QStringLiteral("about/dbVersion")).toInt();
    // The old dbVersion 3 always passes. 5 passes only once every database is new.
    if (dbVersion != 3 && !(allNew && dbVersion == 5))
        return QStringLiteral("about/dbVersion %1 while the databases are %2").arg(dbVersion).arg(allNew ? 5 : 3);
    const int version = configs.value(QStringLiteral("about/version")).toInt();
    // The old version 6 always passes. 7 passes only once every file has moved.
    if (version != 6 && !(version == 7 && allMoved))
        return QStringLiteral("about/version %1 before every file was moved").arg(version);
    return QString();
}

QString TestPatcherKill::checkFinished(const QString &folder)
{
    const QDir dir(folder);
    for (int i = 0; i < databases.size(); ++i) {
        // A quick check, since this runs after every kill.
        const QString state = databaseState(dir.filePath(databases.at(i)), kv::test::Check::Quick);
        if (state != m_after.at(i))
            return databases.at(i) + QStringLiteral(" is not upgraded: ") + state;
    }
    for (const ProgramFile &file : qAsConst(m_files)) {
        if (readBytes(dir.filePath(file.path)) != file.after)
            return file.path + QStringLiteral(" is not the new file");
    }
    QSettings configs(dir.filePath(QStringLiteral("configs.ini")), QSettings::IniFormat);
    if (configs.value(QStringLiteral("about/dbVersion")).toInt() != 5
        || configs.value(QStringLiteral("about/version")).toInt() != 7)
        return QStringLiteral("versions not recorded");
    if (readBytes(dir.filePath(QStringLiteral("scan_backup.db3"))) != m_template)
        return QStringLiteral("the template's backup differs from the template before the run");
    // No ".kv-patching" copy and nothing under updates/tray may remain after a finished run.
    QDirIterator entries(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (path.contains(QLatin1String(".kv-patching")) || path.contains(QLatin1String("/updates/tray/")))
            return QStringLiteral("left behind: ") + path;
    }
    return QString();
}

void TestPatcherKill::killedAtAnyMomentLosesNothing()
{
    // One run without a kill: its length and its log lines.
    qint64 length = 0;
    int lines = 0;
    {
        Trial trial;
        QVERIFY(begin(trial));
        QVERIFY(trial.patcher.waitForFinished(60000));
        length = trial.clock.elapsed();
        QCOMPARE(trial.patcher.exitCode(), 0);
        const QString failure = checkFinished(trial.folder->path());
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        lines = logLinesOf(trial.folder->path()).size();
    }

    // 20 moments spread over that length, then right after each log line.
    QList<std::pair<qint64, int>> kills; // (moment in ms, or -1), (log line, or 0)
    // Midpoints of 20 equal slices: for a 150 ms run, i=0 gives 150*1/40 = 3 ms and i=19 gives
    // 150*39/40 = 146 ms.
    for (int i = 0; i < 20; ++i)
        kills.append({ length * (2 * i + 1) / 40, 0 });
    // Then one kill right after each log line of the unkilled run appears.
    for (int line = 1; line <= lines; ++line)
        kills.append({ -1, line });

    QMap<QString, int> phases;
    for (const auto &[moment, line] : kills) {
        Trial trial;
        QVERIFY(begin(trial));
        QProcess &patcher = trial.patcher;
        const QString folder = trial.folder->path();
        if (moment >= 0) {
            // Sleeps only what is left of the moment; if copying and starting already used it up,
            // the kill follows at once.
            const qint64 left = moment - trial.clock.elapsed();
            if (left > 0)
                QThread::usleep(static_cast<unsigned long>(left * 1000));
        } else {
            // Polls every 200 µs until the log has that many lines or the patcher has ended.
            while (logLinesOf(folder).size() < line && patcher.state() != QProcess::NotRunning)
                QThread::usleep(200);
        }
        // A patcher that ended before the kill counts as "ended" but is still checked like a
        // killed one.
        const bool ended = patcher.state() == QProcess::NotRunning || patcher.waitForFinished(0);
        patcher.kill(); // SIGKILL
        patcher.waitForFinished(10000);
        const QString phase = ended ? QStringLiteral("ended") : phaseOf(logLinesOf(folder));
        ++phases[phase];
        // Appended to failures so the kill point can be reproduced.
        const QString where = QStringLiteral(" (killed at %1, after line %2, in %3)").arg(moment).arg(line).arg(phase);

        const QString killed = checkKilled(folder);
        QVERIFY2(killed.isEmpty(), qPrintable(killed + where));
        // The same folder, killed state and all, must let a fresh run finish the update.
        QProcess again;
        QVERIFY(start(again, folder));
        QVERIFY(again.waitForFinished(60000));
        QCOMPARE(again.exitCode(), 0);
        const QString finished = checkFinished(folder);
        QVERIFY2(finished.isEmpty(), qPrintable(finished + where));
    }

    QStringList counts;
    // QMap iterates its keys in sorted order, so the phase counts print alphabetically.
    for (auto it = phases.cbegin(); it != phases.cend(); ++it)
        counts << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    qInfo("one run: %lld ms; kills by phase: %s", length, qPrintable(counts.join(QStringLiteral(", "))));
}

QTEST_GUILESS_MAIN(TestPatcherKill)

#include "tst_patcherkill.moc"
