/*
 * Checks kv::urlDomain against a table of addresses: the data slot adds one row per case, with the
 * address and the site text expected, and the test slot fetches each row and compares. The rows
 * expect the host's last two labels.
 */
#include <QTest>

#include "common/urldomain.h"

class TestUrlDomain : public QObject
{
    Q_OBJECT

private slots:
    void keepsTheLastTwoLabelsOfTheHost_data();
    void keepsTheLastTwoLabelsOfTheHost();
};

void TestUrlDomain::keepsTheLastTwoLabelsOfTheHost_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("site");

    QTest::addRow("four labels") << QStringLiteral("http://a.b.example.com/x") << QStringLiteral("example.com");
    QTest::addRow("two labels") << QStringLiteral("https://example.com") << QStringLiteral("example.com");
    // A two-label country suffix is kept as it stands, so the result is "co.uk" and not the name
    // before it.
    QTest::addRow("country suffix of two labels")
        << QStringLiteral("http://news.bbc.co.uk/") << QStringLiteral("co.uk");
    QTest::addRow("single label") << QStringLiteral("http://localhost/") << QStringLiteral("localhost");
    // A numeric host is cut like a name, leaving its last two numbers.
    QTest::addRow("IPv4 address") << QStringLiteral("http://10.1.2.3/") << QStringLiteral("2.3");
    // User, port, path, query and fragment drop out, and the host comes back lower-cased.
    QTest::addRow("port, user and case") << QStringLiteral("http://u:p@WWW.Example.net:8080/a?b#c")
                                         << QStringLiteral("example.net");
    QTest::addRow("Cyrillic host") << QStringLiteral("http://новости.пример.рф/") << QStringLiteral("пример.рф");
    // Empty or unreadable input gives a null QString.
    QTest::addRow("empty") << QString() << QString();
    QTest::addRow("not an address") << QStringLiteral("not an address") << QString();
}

void TestUrlDomain::keepsTheLastTwoLabelsOfTheHost()
{
    QFETCH(QString, address);
    QFETCH(QString, site);
    QCOMPARE(kv::urlDomain(address), site);
}

// Runs the slots without creating a QCoreApplication.
QTEST_APPLESS_MAIN(TestUrlDomain)
#include "tst_urldomain.moc"
