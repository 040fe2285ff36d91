/*
 * Unit-tests RestWorker::parseUri on its own, without a server or database. Each target is first
 * split into path and query by Http::RequestTarget::parse. Its RestUri is then compared field by
 * field with the expected resource, id, parent key, parent id and both condition maps. The render
 * helpers flatten the maps into text so they compare as one value. A second test lists paths that
 * must come out invalid.
 */
#include <QTest>

#include "server/web/httprequest.h"
#include "server/web/restworker.h"

using kv::server::RestUri;
using kv::server::RestWorker;

namespace {

// "key=value" per key, in key order, joined by ";".
QByteArray render(const kv::server::Conditions &conditions)
{
    QByteArrayList parts;
    // Entries come in the container's key order, so the text does not depend on query order; only
    // the last value kept for a key shows.
    for (auto it = conditions.constBegin(); it != conditions.constEnd(); ++it)
        parts.append(it.key() + '=' + it.value());
    return parts.join(';');
}

QByteArray render(const kv::server::ConditionLists &lists)
{
    QByteArrayList parts;
    // Each key's values are comma-joined in the order the list holds them, e.g. "pageId=5,7,9".
    for (auto it = lists.constBegin(); it != lists.constEnd(); ++it)
        parts.append(it.key() + '=' + it.value().join(','));
    return parts.join(';');
}

} // namespace

class TestRestUri : public QObject
{
    Q_OBJECT

private slots:
    void parsesThePathsItAccepts_data();
    void parsesThePathsItAccepts();
    void refusesEveryOtherPath_data();
    void refusesEveryOtherPath();
};

void TestRestUri::parsesThePathsItAccepts_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("parentKey");
    QTest::addColumn<int>("parentId");
    QTest::addColumn<QByteArray>("conditions");
    QTest::addColumn<QByteArray>("conditionLists");

    const QString links = QStringLiteral("links");
    QTest::addRow("name") << QByteArray("/links") << links << 0 << QByteArray() << 0 << QByteArray() << QByteArray();
    QTest::addRow("name and id") << QByteArray("/links/17") << links << 17 << QByteArray() << 0 << QByteArray()
                                 << QByteArray();
    QTest::addRow("negative id") << QByteArray("/links/-2") << links << -2 << QByteArray() << 0 << QByteArray()
                                 << QByteArray();
    // In these rows the parent key is the parent segment less its last byte plus "Id":
    // pages→pageId, hosts→hostId, x%22y→x%22Id.
    QTest::addRow("nested") << QByteArray("/pages/5/links") << links << 0 << QByteArray("pageId") << 5
                            << QByteArray("pageId=5") << QByteArray("pageId=5");
    QTest::addRow("site's links") << QByteArray("/hosts/3/links") << links << 0 << QByteArray("hostId") << 3
                                  << QByteArray("hostId=3") << QByteArray("hostId=3");
    // Once the path ends in an id of its own, the parent is dropped: no parent key, no parent id
    // and no conditions.
    QTest::addRow("nested with an id of its own")
        << QByteArray("/pages/5/links/17") << links << 17 << QByteArray() << 0 << QByteArray() << QByteArray();
    // A negative id after a parent gives id 0 and keeps the parent, unlike "/links/-2" alone,
    // which keeps -2.
    QTest::addRow("nested with a negative id") << QByteArray("/pages/5/links/-2") << links << 0 << QByteArray("pageId")
                                               << 5 << QByteArray("pageId=5") << QByteArray("pageId=5");
    // Conditions keep the query's last pageId (9), while the lists hold the parent's 5 first, then
    // 7 and 9 in query order.
    QTest::addRow("parent condition first, then the query")
        << QByteArray("/pages/5/links?pageId=7&sort=date&pageId=9") << links << 0 << QByteArray("pageId") << 5
        << QByteArray("pageId=9;sort=date") << QByteArray("pageId=5,7,9;sort=date");
    // Query bytes stay percent-encoded, and "+" is not turned into a space.
    QTest::addRow("query bytes as they stand")
        << QByteArray("/links?search=%D0%BA%2Bx+y&title=a%20b") << links << 0 << QByteArray() << 0
        << QByteArray("search=%D0%BA%2Bx+y;title=a%20b") << QByteArray("search=%D0%BA%2Bx+y;title=a%20b");
    // Empty segments are skipped, so "//keyword//5/" reads like "/keyword/5".
    QTest::addRow("empty segments") << QByteArray("//keyword//5/") << QStringLiteral("keyword") << 5 << QByteArray()
                                    << 0 << QByteArray() << QByteArray();
    // The encoded name is accepted here; these rows show nothing about whether the schema knows
    // it.
    QTest::addRow("a name checked later")
        << QByteArray("/x%22y/5/keyword") << QStringLiteral("keyword") << 0 << QByteArray("x%22Id") << 5
        << QByteArray("x%22Id=5") << QByteArray("x%22Id=5");
}

void TestRestUri::parsesThePathsItAccepts()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, resource);
    QFETCH(int, id);
    QFETCH(QByteArray, parentKey);
    QFETCH(int, parentId);
    QFETCH(QByteArray, conditions);
    QFETCH(QByteArray, conditionLists);

    const auto parsed = kv::server::Http::RequestTarget::parse(target);
    const RestUri uri = RestWorker::parseUri(parsed.path, parsed.query);
    QVERIFY(uri.valid);
    QCOMPARE(uri.resource, resource);
    QCOMPARE(uri.id, id);
    QCOMPARE(uri.parentKey, parentKey);
    QCOMPARE(uri.parentId, parentId);
    QCOMPARE(render(uri.conditions), conditions);
    QCOMPARE(render(uri.conditionLists), conditionLists);
}

void TestRestUri::refusesEveryOtherPath_data()
{
    QTest::addColumn<QByteArray>("path");

    // An id or parent id must be plain decimal digits (a leading minus is accepted only on the
    // final id) and fit in an int. Zero, "+5" and "%35" are refused, as are too many segments and
    // names such as "_x".
    for (const char *path : { "/",
             "",
             "/keyword/1a",
             "/keyword/5.0",
             "/keyword/%35",
             "/keyword/+5",
             "/keyword/-",
             "/keyword/0",
             "/keyword/99999999999",
             "/keyword/5/6",
             "/5/keyword",
             "/pages/0/keyword",
             "/pages/-1/keyword",
             "/pages/abc/keyword",
             "/pages/5/links/0",
             "/a/b/c/d/e",
             "/_x" })
        QTest::addRow("%s", path) << QByteArray(path);
}

void TestRestUri::refusesEveryOtherPath()
{
    QFETCH(QByteArray, path);
    // The query is empty, so only the path decides validity.
    QVERIFY(!RestWorker::parseUri(path, {}).valid);
}

QTEST_APPLESS_MAIN(TestRestUri)

#include "tst_resturi.moc"
