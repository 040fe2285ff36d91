/*
 * Checks kv::server::canonicalUrl against a table of addresses, where each row gives an input and
 * the text expected back, and a null QString means the address must be refused. The rows fall into
 * three groups: schemes or forms that are not web addresses, addresses that reach this machine
 * written in many spellings, and real sites. For real sites the rows pin down the stored form: the
 * fragment is dropped, the scheme and host are lower-cased, and percent escapes are decoded only
 * as the individual rows show.
 */
#include <QTest>

#include "server/render/canonicalurl.h"

// Data-driven test: QtTest runs givesTheStoredFormOfAWebAddress once for each row that its _data
// companion adds.
class TestCanonicalUrl : public QObject
{
    Q_OBJECT

private slots:
    void givesTheStoredFormOfAWebAddress_data();
    void givesTheStoredFormOfAWebAddress();
};

void TestCanonicalUrl::givesTheStoredFormOfAWebAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("canonical"); // null: not a web address

    // Neither another scheme nor a host and path with no scheme counts as a web address, so both
    // rows expect null.
    QTest::addRow("ftp") << QStringLiteral("ftp://x/") << QString();
    QTest::addRow("no scheme") << QStringLiteral("a.com/x") << QString();
    // A page on this machine, by its host alone.
    QTest::addRow("localhost") << QStringLiteral("http://localhost/x") << QString();
    // Host matching ignores case and a trailing root dot, so this spelling of localhost is refused
    // as well.
    QTest::addRow("localhost in capitals, root dot") << QStringLiteral("https://LOCALHOST./") << QString();
    // A name under localhost is treated as this machine, whatever port follows it.
    QTest::addRow("name under localhost") << QStringLiteral("http://app.localhost:8080/") << QString();
    QTest::addRow("loopback with port") << QStringLiteral("http://127.0.0.1:3000/x") << QString();
    QTest::addRow("other loopback address") << QStringLiteral("http://127.0.0.5/") << QString();
    QTest::addRow("loopback address beginning with 127.0.0.1") << QStringLiteral("http://127.0.0.15/") << QString();
    QTest::addRow("loopback as a number") << QStringLiteral("http://2130706433/") << QString();
    QTest::addRow("IPv6 loopback") << QStringLiteral("http://[::1]:8080/") << QString();
    QTest::addRow("IPv6 loopback written out") << QStringLiteral("http://[0:0:0:0:0:0:0:1]/") << QString();
    // An IPv4-mapped IPv6 address is judged by the IPv4 address it carries.
    QTest::addRow("IPv4 loopback in IPv6") << QStringLiteral("http://[::ffff:127.0.0.1]/") << QString();
    // The unspecified address, which reaches this machine as well.
    QTest::addRow("any IPv4 address") << QStringLiteral("http://0.0.0.0:3000/") << QString();
    // A lone 0 is the one-number form of 0.0.0.0.
    QTest::addRow("any IPv4 address as a number") << QStringLiteral("http://0/") << QString();
    // In the two-part dotted form the last part fills the remaining three bytes; both parts are
    // zero, so this is still 0.0.0.0.
    QTest::addRow("any IPv4 address in hex, short") << QStringLiteral("http://0x0.0/") << QString();
    // Leading zeros mark octal parts in that same number syntax, and every part is still zero.
    QTest::addRow("any IPv4 address in octal") << QStringLiteral("http://000.000.000.000/") << QString();
    QTest::addRow("any IPv4 address, root dot") << QStringLiteral("http://0.0.0.0./") << QString();
    QTest::addRow("any IPv6 address") << QStringLiteral("http://[::]:8080/") << QString();
    QTest::addRow("any IPv6 address written out") << QStringLiteral("http://[0:0:0:0:0:0:0:0]/") << QString();
    // Zero compression placed anywhere in the address still spells ::.
    QTest::addRow("any IPv6 address shortened otherwise") << QStringLiteral("http://[0:0::0]/") << QString();
    QTest::addRow("any IPv4 address in IPv6") << QStringLiteral("http://[::ffff:0.0.0.0]/") << QString();
    // Real sites whose text merely holds those words.
    QTest::addRow("host beginning with localhost")
        << QStringLiteral("http://localhost.example.com/") << QStringLiteral("http://localhost.example.com/");
    // The host is compared by whole labels and not by text prefix or suffix, so
    // notlocalhost.example passes unchanged.
    QTest::addRow("host ending in localhost")
        << QStringLiteral("http://notlocalhost.example/") << QStringLiteral("http://notlocalhost.example/");
    // A name that only begins with a dotted address is a domain name rather than an IP, so it is
    // kept as given.
    QTest::addRow("name beginning with 127.0.0.1")
        << QStringLiteral("http://127.0.0.1.example.org/") << QStringLiteral("http://127.0.0.1.example.org/");
    QTest::addRow("name beginning with 0.0.0.0")
        << QStringLiteral("http://0.0.0.0.example.org/") << QStringLiteral("http://0.0.0.0.example.org/");
    // An address on the local network is not this machine and comes back unchanged.
    QTest::addRow("address on the local network")
        << QStringLiteral("http://192.168.1.20/") << QStringLiteral("http://192.168.1.20/");
    // Only the host is inspected; the loopback words in the path change nothing.
    QTest::addRow("path holding localhost")
        << QStringLiteral("http://a.com/localhost/127.0.0.1") << QStringLiteral("http://a.com/localhost/127.0.0.1");
    // A non-empty fragment is removed while the query before it survives.
    QTest::addRow("fragment dropped, query kept")
        << QStringLiteral("http://a.com/p?q=1#f") << QStringLiteral("http://a.com/p?q=1");
    // A '#' followed by nothing is kept, unlike the non-empty fragment in the row above.
    QTest::addRow("empty fragment kept") << QStringLiteral("http://a.com/p#") << QStringLiteral("http://a.com/p#");
    // Compare with the next row: the question mark escaped in the path gives a different result
    // from a literal '?', which starts a query.
    QTest::addRow("encoded /?/ path") << QStringLiteral("http://a.com/%3F/") << QStringLiteral("http://a.com/");
    QTest::addRow("/?/ is a query") << QStringLiteral("http://a.com/?/") << QStringLiteral("http://a.com/?/");
    // The scheme and host are lower-cased, but the path keeps its capital P.
    QTest::addRow("scheme and host lower-cased, path kept")
        << QStringLiteral("HTTP://A.com/P") << QStringLiteral("http://a.com/P");
    QTest::addRow("trailing slash kept") << QStringLiteral("https://a.com/x/") << QStringLiteral("https://a.com/x/");
    // Percent-encoded UTF-8 in the path comes back as the Unicode text it encodes.
    QTest::addRow("encoded Cyrillic path") << QStringLiteral("http://a.com/%D0%BD%D0%BE%D0%B2%D0%BE%D1%81%D1%82%D0%B8")
                                           << QStringLiteral("http://a.com/новости");
    // Escapes whose decoding would move a path boundary or split a query field stay exactly as
    // given.
    QTest::addRow("encoded slash stays encoded")
        << QStringLiteral("http://a.com/a%2Fb?x=%26") << QStringLiteral("http://a.com/a%2Fb?x=%26");
}

// Checks nullness separately because QCOMPARE treats a null and an empty QString as equal; a
// refused address must come back null, not empty.
void TestCanonicalUrl::givesTheStoredFormOfAWebAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, canonical);
    const QString result = kv::server::canonicalUrl(address);
    QCOMPARE(result, canonical);
    QCOMPARE(result.isNull(), canonical.isNull());
}

// QTEST_APPLESS_MAIN builds main() without creating any application object.
QTEST_APPLESS_MAIN(TestCanonicalUrl)
#include "tst_canonicalurl.moc"
