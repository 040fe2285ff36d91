/*
 * Tests the folders that kv hands out for logs, temporary files and the cache. init saves the
 * current folder, TMPDIR and XDG_CACHE_HOME, makes a fresh temporary folder the current one and
 * selects the Scanner build; cleanup flushes the log writer and puts all of them back. The tests
 * plant entries with chosen owners and modes, call kv::tempPath or kv::cachePath, and check the
 * result with privacyFault. They also check scanner.log, which readLog reads from Logs inside the
 * test's folder.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "common/logwriter.h"
#include "common/processservices.h"
#include "tests/support/skip.h"

using kv::ServiceBuild;

// Lets ServiceBuild values travel through a QTest data column.
Q_DECLARE_METATYPE(kv::ServiceBuild)

namespace {

// A user id that is not ours, for folders planted by someone else.
constexpr uid_t kOtherUser = 4242;

// Creates the folder at 0700 and only then sets the mode, so the mode is exact whatever the umask.
// chown to another user needs root, and fails when the folder already exists.
bool makeFolder(const QString &path, mode_t mode, uid_t owner)
{
    const QByteArray name = QFile::encodeName(path);
    return ::mkdir(name.constData(), 0700) == 0 && ::chmod(name.constData(), mode) == 0
        && ::chown(name.constData(), owner, owner) == 0;
}

// Empty when `path` is a folder that only this user can use, else what is wrong.
QString privacyFault(const QString &path)
{
    // lstat does not follow links, so a link to a private folder reports "not a folder".
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("missing");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("not a folder");
    if (info.st_uid != ::geteuid())
        return QStringLiteral("owned by %1").arg(info.st_uid);
    // Only the permission bits are compared: a folder made with 01777 reports "mode 777", given in
    // octal.
    if ((info.st_mode & 0777) != 0700)
        return QStringLiteral("mode %1").arg(info.st_mode & 0777, 0, 8);
    return QString();
}

} // namespace

class TestProcessServices : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void logsPathFollowsBuild_data();
    void logsPathFollowsBuild();
    void tempPathIsPrivateToUser_data();
    void tempPathIsPrivateToUser();
    void tempPathFromManyThreadsAtOnce();
    void cachePathIsPrivateToUser();

private:
    QString readLog(const QString &name) const;

    // Made anew in init and set as the current folder, so a relative "Logs" resolves inside it.
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_startDir;
    QByteArray m_tmpdir;
    QByteArray m_cacheHome;
};

void TestProcessServices::init()
{
    m_startDir = QDir::currentPath();
    m_tmpdir = qgetenv("TMPDIR");
    m_cacheHome = qgetenv("XDG_CACHE_HOME");
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
    // Each test starts with the Scanner build, whose log file is scanner.log.
    kv::setServiceBuild(ServiceBuild::Scanner);
}

void TestProcessServices::cleanup()
{
    // Pending log lines are written out before the folder they belong in is deleted.
    kv::LogWriter::instance()->flushAll();
    QDir::setCurrent(m_startDir);
    qputenv("TMPDIR", m_tmpdir);
    qputenv("XDG_CACHE_HOME", m_cacheHome);
    m_dir.reset();
}

QString TestProcessServices::readLog(const QString &name) const
{
    // Flushes first so lines from the call under test are on disk. A missing file reads as an
    // empty string, like an empty log.
    kv::LogWriter::instance()->flushAll();
    QFile file(m_dir->filePath(QStringLiteral("Logs/") + name));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

void TestProcessServices::logsPathFollowsBuild_data()
{
    QTest::addColumn<ServiceBuild>("build");
    QTest::addColumn<bool>("absolute");

    // Both builds create Logs in the current folder; only the returned form differs.
    QTest::addRow("scanner: relative") << ServiceBuild::Scanner << false;
    QTest::addRow("server: absolute") << ServiceBuild::Server << true;
}

void TestProcessServices::logsPathFollowsBuild()
{
    QFETCH(ServiceBuild, build);
    QFETCH(bool, absolute);

    kv::setServiceBuild(build);
    const QString path = kv::logsPath();
    QCOMPARE(path, absolute ? m_dir->filePath(QStringLiteral("Logs")) : QStringLiteral("Logs"));
    QVERIFY(QFileInfo(m_dir->filePath(QStringLiteral("Logs"))).isDir());
}

void TestProcessServices::tempPathIsPrivateToUser_data()
{
    QTest::addColumn<QString>("setup");
    // An empty expected value means tempPath must return an empty string, no usable folder.
    QTest::addColumn<QString>("expected"); // "", "KorvelTemp" or the fallback

    const QString primary = QStringLiteral("KorvelTemp");
    // The fallback carries the effective user id, for example "KorvelTemp-1000" for user 1000.
    const QString fallback = QStringLiteral("KorvelTemp-%1").arg(::geteuid());
    QTest::addRow("missing: created") << QStringLiteral("missing") << primary;
    QTest::addRow("own private folder") << QStringLiteral("own") << primary;
    QTest::addRow("owned by another user") << QStringLiteral("foreign") << fallback;
    QTest::addRow("open to everyone") << QStringLiteral("world") << fallback;
    QTest::addRow("open to the group") << QStringLiteral("group") << fallback;
    QTest::addRow("symbolic link") << QStringLiteral("link") << fallback;
    QTest::addRow("plain file") << QStringLiteral("file") << fallback;
    QTest::addRow("own fallback reused") << QStringLiteral("foreign, own fallback") << fallback;
    QTest::addRow("fallback owned by another user") << QStringLiteral("foreign, foreign fallback") << QString();
}

void TestProcessServices::tempPathIsPrivateToUser()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);

    // Every "foreign" setup needs chown to kOtherUser.
    if (setup.contains(QLatin1String("foreign")) && ::geteuid() != 0)
        KV_SKIP("giving a folder to another user needs root");

    // A shared temporary folder like /tmp: everyone may create entries.
    const QString base = m_dir->filePath(QStringLiteral("tmp"));
    // The sticky bit with full access for everyone, as on a shared temporary folder.
    QVERIFY(makeFolder(base, 01777, ::geteuid()));
    qputenv("TMPDIR", QFile::encodeName(base));
    const QString primary = base + QStringLiteral("/KorvelTemp");
    const QString fallback = base + QStringLiteral("/KorvelTemp-%1").arg(::geteuid());

    if (setup == QLatin1String("own"))
        QVERIFY(makeFolder(primary, 0700, ::geteuid()));
    if (setup.startsWith(QLatin1String("foreign")))
        QVERIFY(makeFolder(primary, 0700, kOtherUser));
    if (setup == QLatin1String("world"))
        QVERIFY(makeFolder(primary, 0777, ::geteuid()));
    if (setup == QLatin1String("group"))
        QVERIFY(makeFolder(primary, 0750, ::geteuid()));
    // The link points at a folder that is private and our own, yet the primary name must still be
    // refused.
    if (setup == QLatin1String("link")) {
        const QString target = m_dir->filePath(QStringLiteral("elsewhere"));
        QVERIFY(makeFolder(target, 0700, ::geteuid()));
        QVERIFY(QFile::link(target, primary));
    }
    if (setup == QLatin1String("file")) {
        QFile file(primary);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (setup.endsWith(QLatin1String("own fallback")))
        QVERIFY(makeFolder(fallback, 0700, ::geteuid()));
    if (setup.endsWith(QLatin1String("foreign fallback")))
        QVERIFY(makeFolder(fallback, 0700, kOtherUser));

    struct stat before;
    // Records the primary entry as planted; in the "missing" case it does not exist yet and
    // tempPath creates it.
    const bool existed = ::lstat(QFile::encodeName(primary).constData(), &before) == 0;

    const QString path = kv::tempPath();
    QCOMPARE(path, expected.isEmpty() ? QString() : base + QLatin1Char('/') + expected);
    // A second call must not pick a different folder, for example after creating the first.
    QCOMPARE(kv::tempPath(), path); // every call gives the same folder
    if (!path.isEmpty())
        QCOMPARE(privacyFault(path), QString());

    // Someone else's entry is left as it was.
    struct stat after;
    // The primary must exist afterwards in every case: created when missing, untouched otherwise.
    QVERIFY(::lstat(QFile::encodeName(primary).constData(), &after) == 0);
    if (existed) {
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_uid, before.st_uid);
    }

    // A fallback is logged, once.
    const QString log = readLog(QStringLiteral("scanner.log"));
    if (expected == QLatin1String("KorvelTemp")) {
        QVERIFY2(log.isEmpty(), qPrintable(log));
    } else {
        // Exactly one line, naming the refused primary in quotes and the fallback, even when the
        // fallback is refused as well.
        QCOMPARE(log.count(QLatin1Char('\n')), 1);
        QVERIFY2(log.contains(QLatin1Char('"') + primary + QLatin1Char('"')), qPrintable(log));
        QVERIFY2(log.contains(fallback), qPrintable(log));
    }
}

// Eight threads wait on go so that their first calls overlap as closely as possible. All must get
// the primary folder and log nothing, so no thread may take another's fresh folder for a foreign
// one.
void TestProcessServices::tempPathFromManyThreadsAtOnce()
{
    qputenv("TMPDIR", QFile::encodeName(m_dir->path()));
    std::atomic<bool> go { false };
    std::vector<QString> results(8);
    std::vector<std::thread> threads;
    for (QString &result : results) {
        threads.emplace_back([&go, &result] {
            while (!go.load())
                std::this_thread::yield();
            result = kv::tempPath();
        });
    }
    go.store(true);
    for (std::thread &thread : threads)
        thread.join();
    for (const QString &result : results)
        QCOMPARE(result, m_dir->filePath(QStringLiteral("KorvelTemp")));
    QCOMPARE(privacyFault(results.front()), QString());
    QCOMPARE(readLog(QStringLiteral("scanner.log")), QString());
}

void TestProcessServices::cachePathIsPrivateToUser()
{
    // Points CacheLocation into the test's folder; the next line checks that it took effect.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("cache"))));
    const QString location = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    QVERIFY(location.startsWith(m_dir->path()));

    const QString path = kv::cachePath();
    QCOMPARE(path, location + QStringLiteral("/KorvelCache"));
    QCOMPARE(privacyFault(path), QString());

    // Opened to others since: the same fallback rule as for the temporary folder.
    QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x7777)));
    QCOMPARE(kv::cachePath(), location + QStringLiteral("/KorvelCache-%1").arg(::geteuid()));
}

QTEST_GUILESS_MAIN(TestProcessServices)
#include "tst_processservices.moc"
