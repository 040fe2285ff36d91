/*
 * Tests the settings reader against a temporary install. The current folder and the settings file
 * are set up once. Each test then writes values through the install helper and checks what
 * kv::databasePath() and kv::userName() return. The user name is read from a per-user ini file
 * that is found from the database path, so the tests write that file themselves before they point
 * the path at it.
 */
#include <QDir>
#include <QTest>
#include <QThread>

#include "common/inisettings.h"
#include "common/settings.h"
#include "tests/support/tempinstall.h"

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_install.isValid());
        // Relative database paths such as users/0000000007/scan.db3 are resolved against the
        // current folder, so it must be the install's folder before any test reads a path.
        QVERIFY(QDir::setCurrent(m_install.path()));
        kv::setSettingsFile(m_install.filePath(QStringLiteral("configs.ini")));
    }

    void readsTheDatabasePathAsWrittenMeanwhile()
    {
        // The value changes between two reads, so a pass shows that databasePath() does not keep
        // an earlier value; an empty stored path reads back as an empty string.
        m_install.setSetting(QStringLiteral("about/dbPath"), QString());
        QCOMPARE(kv::databasePath(), QString());
        m_install.setSetting(QStringLiteral("about/dbPath"), QStringLiteral("users/0000000007/scan.db3"));
        QCOMPARE(kv::databasePath(), QStringLiteral("users/0000000007/scan.db3"));
    }

    void readsTheUserNameBesideTheDatabase_data()
    {
        QTest::addColumn<QString>("dbPath");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("expected");

        const QString user42 = QStringLiteral("users/0000000042/scan.db3");
        QTest::addRow("plain name") << user42 << QVariant(QStringLiteral("Ann")) << QStringLiteral("Ann");
        QTest::addRow("cyrillic name") << user42 << QVariant(QStringLiteral("Анна Петрова"))
                                       << QStringLiteral("Анна Петрова");
        // The stored array holds eight bytes, and only the bytes before the zero byte make up the
        // expected name.
        QTest::addRow("bytes up to the first zero")
            << user42 << QVariant(QByteArray("Bob\0tail", 8)) << QStringLiteral("Bob");
        QTest::addRow("no name") << user42 << QVariant() << QString();
        // Back-slashes are not taken as separators, so no user folder is found and the name is
        // empty, just as for a path with no folder at all.
        QTest::addRow("back-slashes are not folders")
            << QStringLiteral("users\\0000000042\\scan.db3") << QVariant(QStringLiteral("Ann")) << QString();
        QTest::addRow("file in the working folder")
            << QStringLiteral("scan.db3") << QVariant(QStringLiteral("Ann")) << QString();
    }

    void readsTheUserNameBesideTheDatabase()
    {
        QFETCH(QString, dbPath);
        QFETCH(QVariant, stored);
        QFETCH(QString, expected);
        m_install.addUser(42);
        {
            // Written the way kv_tray writes it.
            kv::IniSettings user(m_install.filePath(QStringLiteral("users/0000000042/u_settings.ini")));
            user.setValue(QStringLiteral("device/userName"), stored);
        }
        // The path is set only after the user file exists, so userName() reaches the file through
        // this path.
        m_install.setSetting(QStringLiteral("about/dbPath"), dbPath);
        QCOMPARE(kv::userName(), expected);
    }

    void readersOnSeveralThreadsSeeOneValue()
    {
        m_install.setSetting(QStringLiteral("about/dbPath"), QStringLiteral("users/0000000003/scan.db3"));
        // Two started threads and this thread each read 300 times, 900 reads in all; each read
        // that differs from the value written above adds one to wrong, which must stay zero.
        QAtomicInt wrong;
        const auto read = [&wrong] {
            for (int i = 0; i < 300; ++i) {
                if (kv::databasePath() != QLatin1String("users/0000000003/scan.db3"))
                    wrong.ref();
            }
        };
        std::unique_ptr<QThread> a(QThread::create(read));
        std::unique_ptr<QThread> b(QThread::create(read));
        a->start();
        b->start();
        read();
        // Each wait allows up to 30 seconds before the test fails.
        QVERIFY(a->wait(30000));
        QVERIFY(b->wait(30000));
        QCOMPARE(wrong.loadRelaxed(), 0);
    }

private:
    kv::test::TempInstall m_install;
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
