#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "tests/support/orphansegments.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"

using kv::test::removeOrphanSegments;
using kv::test::TempInstall;

namespace {

// The segment and the lock semaphore a holder made below a folder, by their
// system ids (which stay valid after the key files are gone).
struct Objects
{
    int segment = -1;
    int semaphore = -1;
};

int idOf(const QString &folder, const char *prefix, bool segment)
{
    QDirIterator it(folder, { QLatin1String(prefix) + QLatin1Char('*') }, QDir::Files, QDirIterator::Subdirectories);
    if (!it.hasNext())
        return -1;
    const key_t key = ::ftok(QFile::encodeName(it.next()).constData(), 'Q');
    return segment ? ::shmget(key, 0, 0) : ::semget(key, 0, 0);
}

Objects objectsBelow(const QString &folder)
{
    return { idOf(folder, "qipc_sharedmemory_", true), idOf(folder, "qipc_systemsem_", false) };
}

// The number of processes attached to the segment; -1 when it is gone.
int attachedTo(int segment)
{
    shmid_ds state {};
    return ::shmctl(segment, IPC_STAT, &state) == 0 ? int(state.shm_nattch) : -1;
}

bool semaphoreExists(int semaphore)
{
    return ::semctl(semaphore, 0, GETVAL) != -1;
}

} // namespace

class TestOrphanSegments : public QObject
{
    Q_OBJECT

private slots:
    void removesWhatNoLiveProcessHolds_data();
    void removesWhatNoLiveProcessHolds();
    void tempInstallTakesItsProgramsLeftoversAlong();

private:
    // Starts a holder of a mailbox segment with TMPDIR = temp; true once it
    // holds the segment.
    static bool startHolder(QProcess &holder, const QString &temp);
    // Kills the holder (SIGKILL: no detach, no clean-up of its own) or lets
    // it end as a program does; true once it has ended.
    static bool endHolder(QProcess &holder, bool kill);
};

bool TestOrphanSegments::startHolder(QProcess &holder, const QString &temp)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), temp);
    holder.setProcessEnvironment(env);
    holder.start(kv::test::buildPath(QStringLiteral(KV_MAILBOX_HOLDER)),
        { QStringLiteral("tst_%1_orphan").arg(QCoreApplication::applicationPid()), QStringLiteral("22") });
    QByteArray output;
    while (!output.contains('\n') && holder.waitForReadyRead(10000))
        output += holder.readAllStandardOutput();
    return output == "ready\n";
}

bool TestOrphanSegments::endHolder(QProcess &holder, bool kill)
{
    if (kill)
        holder.kill();
    else
        holder.closeWriteChannel();
    return holder.waitForFinished(10000);
}

void TestOrphanSegments::removesWhatNoLiveProcessHolds_data()
{
    QTest::addColumn<bool>("killed");

    QTest::addRow("killed holder") << true;
    QTest::addRow("live holder") << false;
}

void TestOrphanSegments::removesWhatNoLiveProcessHolds()
{
    QFETCH(bool, killed);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString temp = folder.filePath(QStringLiteral("tmp")); // the sweep looks into sub-folders
    QVERIFY(QDir().mkpath(temp));
    QProcess holder;
    QVERIFY(startHolder(holder, temp));
    if (killed)
        QVERIFY(endHolder(holder, true));
    const Objects objects = objectsBelow(folder.path());
    QVERIFY(objects.segment != -1);
    QVERIFY(objects.semaphore != -1);
    // Left behind, they would stay until the machine starts again.
    QCOMPARE(attachedTo(objects.segment), killed ? 0 : 1);

    const kv::test::OrphanSweep sweep = removeOrphanSegments(folder.path());

    QCOMPARE(sweep.segments, killed ? 1 : 0);
    QCOMPARE(sweep.semaphores, killed ? 1 : 0);
    QCOMPARE(attachedTo(objects.segment), killed ? -1 : 1);
    QCOMPARE(semaphoreExists(objects.semaphore), !killed);
    const QStringList keyFiles = QDir(temp).entryList(QDir::Files);
    QCOMPARE(keyFiles.size(), killed ? 0 : 2);
    if (!killed) {
        // Still the holder's: it ends as a program does, removing both.
        QVERIFY(endHolder(holder, false));
        QCOMPARE(holder.exitCode(), 0);
        QCOMPARE(attachedTo(objects.segment), -1);
        QVERIFY(!semaphoreExists(objects.semaphore));
    }
}

void TestOrphanSegments::tempInstallTakesItsProgramsLeftoversAlong()
{
    auto install = std::make_unique<TempInstall>();
    QVERIFY(install->isValid());
    QProcess holder;
    QVERIFY(startHolder(holder, install->tempPath()));
    QVERIFY(endHolder(holder, true));
    const Objects objects = objectsBelow(install->path());
    QCOMPARE(attachedTo(objects.segment), 0);

    install.reset();
    QCOMPARE(attachedTo(objects.segment), -1);
    QVERIFY(!semaphoreExists(objects.semaphore));
}

QTEST_GUILESS_MAIN(TestOrphanSegments)
#include "tst_orphansegments.moc"
