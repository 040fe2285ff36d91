/*
 * Checks the network layer that kv::Network builds for a given ServiceBuild. It covers the proxy
 * read from INI settings, the requests it prepares, its disk cache and cookie jar, and the page
 * managers it creates. Tests read settings from configs.ini in a fresh temporary folder, build a
 * Network over them, and then inspect either the returned objects or what a local FakeHttpServer
 * received. Page managers delegate to the Network's shared manager and use the same jar and cache,
 * so a request sent through a page manager is checked afterwards through the Network. A manager
 * keeps the proxy it had when it was created, and reloadProxy changes only what later managers
 * get.
 */
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "common/inisettings.h"
#include "common/network.h"
#include "common/processservices.h"
#include "tests/support/fakehttpserver.h"

using kv::Network;
using kv::NetworkAccessManager;
using kv::ServiceBuild;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;

// Lets ServiceBuild be a QTest data column, which addColumn<ServiceBuild> and QFETCH in
// requestsPerBuild need.
Q_DECLARE_METATYPE(kv::ServiceBuild)

class TestNetwork : public QObject
{
    Q_OBJECT

private slots:
    // Registers the pointer type so that QSignalSpy can record the QNetworkReply * argument of
    // start and finished; tests read it back with value<QNetworkReply *>().
    void initTestCase() { qRegisterMetaType<QNetworkReply *>(); }
    void init();

    void readsProxySettings_data();
    void readsProxySettings();
    void managersKeepTheProxyTheyWereGiven();
    void requestsPerBuild_data();
    void requestsPerBuild();
    void pageManagerCarriesAndAnnouncesEveryRequest();
    void cookiesInAndOut();
    void sharedCacheAndJarOutlivePageManagers();

private:
    // The file need not exist: tests that never call writeSettings, such as requestsPerBuild, open
    // this path in an empty folder.
    QString settingsFile() const { return m_dir->filePath(QStringLiteral("configs.ini")); }
    void writeSettings(const QVariantMap &keys);

    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before every test function. Assigning a new QTemporaryDir destroys the previous one and
// removes its folder, so no test sees another test's configs.ini or cache files.
void TestNetwork::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestNetwork::writeSettings(const QVariantMap &keys)
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    // Clearing first leaves the file holding exactly the given keys, and sync writes it to disk
    // before IniSettings opens the same path.
    settings.clear();
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
}

void TestNetwork::readsProxySettings_data()
{
    // Columns are the keys to write, then the expected proxy type as an int, followed by host,
    // port, user and password, which are checked only for rows other than NoProxy.
    QTest::addColumn<QVariantMap>("keys");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    const QVariantMap full { { QStringLiteral("network/useProxy"), true },
        { QStringLiteral("network/proxyHost"), QStringLiteral("proxy.example") },
        { QStringLiteral("network/proxyPort"), 3128 },
        { QStringLiteral("network/proxyUser"), QStringLiteral("ann") },
        { QStringLiteral("network/proxyPassword"), QStringLiteral("s3cret") } };
    // Each variant differs from full in one key: useProxy false, proxyPort removed, or a port
    // above 65535.
    QVariantMap off = full;
    off.insert(QStringLiteral("network/useProxy"), false);
    QVariantMap noPort = full;
    noPort.remove(QStringLiteral("network/proxyPort"));
    QVariantMap widePort = full;
    widePort.insert(QStringLiteral("network/proxyPort"), 70000);

    QTest::addRow("no useProxy key") << QVariantMap() << int(QNetworkProxy::NoProxy) << QString() << 0 << QString()
                                     << QString();
    QTest::addRow("useProxy false") << off << int(QNetworkProxy::NoProxy) << QString() << 0 << QString() << QString();
    QTest::addRow("http proxy") << full << int(QNetworkProxy::HttpProxy) << QStringLiteral("proxy.example") << 3128
                                << QStringLiteral("ann") << QStringLiteral("s3cret");
    // Without proxyPort the proxy is still HTTP, with port 0.
    QTest::addRow("no port") << noPort << int(QNetworkProxy::HttpProxy) << QStringLiteral("proxy.example") << 0
                             << QStringLiteral("ann") << QStringLiteral("s3cret");
    // 70000 does not fit a 16-bit port, so the expected value is 70000 - 65536 = 4464.
    QTest::addRow("port cut to 16 bits") << widePort << int(QNetworkProxy::HttpProxy) << QStringLiteral("proxy.example")
                                         << 4464 << QStringLiteral("ann") << QStringLiteral("s3cret");
}

void TestNetwork::readsProxySettings()
{
    QFETCH(QVariantMap, keys);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, password);

    writeSettings(keys);
    kv::IniSettings settings(settingsFile());
    Network network(ServiceBuild::Scanner, &settings, m_dir->path());
    QCOMPARE(int(network.proxy().type()), type);
    QCOMPARE(int(network.manager()->proxy().type()), type);
    if (type == QNetworkProxy::NoProxy)
        return;
    QCOMPARE(network.proxy().hostName(), host);
    QCOMPARE(int(network.proxy().port()), port);
    QCOMPARE(network.proxy().user(), user);
    QCOMPARE(network.proxy().password(), password);
}

void TestNetwork::managersKeepTheProxyTheyWereGiven()
{
    writeSettings({ { QStringLiteral("network/useProxy"), false } });
    kv::IniSettings settings(settingsFile());
    Network network(ServiceBuild::Scanner, &settings, m_dir->path());
    std::unique_ptr<NetworkAccessManager> early(network.createPageManager());

    writeSettings({ { QStringLiteral("network/useProxy"), true },
        { QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("network/proxyPort"), 8080 } });
    network.reloadProxy();
    std::unique_ptr<NetworkAccessManager> late(network.createPageManager());

    QCOMPARE(network.proxy().type(), QNetworkProxy::HttpProxy);
    QCOMPARE(late->proxy().type(), QNetworkProxy::HttpProxy);
    QCOMPARE(late->proxy().port(), quint16(8080));
    QCOMPARE(early->proxy().type(), QNetworkProxy::NoProxy);
    // The shared manager, made when the Network was built, is not updated by reloadProxy either.
    QCOMPARE(network.manager()->proxy().type(), QNetworkProxy::NoProxy);
}

void TestNetwork::requestsPerBuild_data()
{
    QTest::addColumn<ServiceBuild>("build");
    QTest::addColumn<int>("cacheLoad");
    QTest::addColumn<bool>("accept");

    // The scanner build always goes to the network and sends no Accept header; the server build
    // prefers the network and sends one.
    QTest::addRow("kv_scanner") << ServiceBuild::Scanner << int(QNetworkRequest::AlwaysNetwork) << false;
    QTest::addRow("kv_server") << ServiceBuild::Server << int(QNetworkRequest::PreferNetwork) << true;
}

void TestNetwork::requestsPerBuild()
{
    QFETCH(ServiceBuild, build);
    QFETCH(int, cacheLoad);
    QFETCH(bool, accept);

    kv::IniSettings settings(settingsFile());
    // Unlike the other tests, no folder is passed here; the cache folder expected below depends
    // only on the build.
    Network network(build, &settings);
    const QNetworkRequest request = network.makeRequest(QUrl(QStringLiteral("http://example.com/a")));
    QCOMPARE(request.url(), QUrl(QStringLiteral("http://example.com/a")));
    QCOMPARE(request.attribute(QNetworkRequest::CacheLoadControlAttribute).toInt(), cacheLoad);
    QCOMPARE(request.attribute(QNetworkRequest::CacheSaveControlAttribute).toBool(), true);
    QCOMPARE(request.attribute(QNetworkRequest::HttpPipeliningAllowedAttribute).toBool(), true);
    // A fixed browser identity string; pageManagerCarriesAndAnnouncesEveryRequest compares against
    // Network::userAgent() instead.
    QCOMPARE(request.rawHeader("User-Agent"),
        QByteArray("Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.17 (KHTML, like Gecko) "
                   "Chrome/24.0.1312.57 Safari/537.17"));
    QCOMPARE(request.hasRawHeader("Accept"), accept);
    if (accept)
        QCOMPARE(request.rawHeader("Accept"),
            QByteArray("text/html, application/xml;q=0.9, application/xhtml+xml, image/png, image/webp, "
                       "image/jpeg, image/gif, image/x-xbitmap, */*;q=0.1"));

    // kv_scanner keeps its disk cache beside the hand-off files, kv_server in its cache folder.
    const QString folder = build == ServiceBuild::Scanner ? kv::tempPath() : kv::cachePath();
    QVERIFY(network.cache());
    QCOMPARE(QDir(network.cache()->cacheDirectory()).absolutePath(), QDir(folder).absolutePath());
    // 26214400 bytes is 25 * 1024 * 1024.
    QCOMPARE(network.cache()->maximumCacheSize(), qint64(26214400));
}

// start is counted right after get() with no turn of the event loop, so it is emitted while get()
// runs. finished needs QTRY so that the reply can complete.
void TestNetwork::pageManagerCarriesAndAnnouncesEveryRequest()
{
    FakeHttpServer server;
    QVERIFY(server.isListening());
    server.setRoute("/a", HttpResponse::html("<p>a</p>"));

    kv::IniSettings settings(settingsFile());
    Network network(ServiceBuild::Scanner, &settings, m_dir->path());
    std::unique_ptr<NetworkAccessManager> page(network.createPageManager());
    QCOMPARE(page->delegate(), network.manager());
    QSignalSpy pageStarts(page.get(), &NetworkAccessManager::start);
    QSignalSpy pageFinished(page.get(), &QNetworkAccessManager::finished);
    QSignalSpy sharedStarts(network.manager(), &NetworkAccessManager::start);

    // A request without our identity: the page manager puts it on, as it does
    // for every request the web engine makes.
    QNetworkReply *reply = page->get(QNetworkRequest(server.url("/a")));
    QCOMPARE(pageStarts.count(), 1);
    QCOMPARE(pageStarts.first().first().value<QNetworkReply *>(), reply);
    QTRY_COMPARE(pageFinished.count(), 1);
    QCOMPARE(pageFinished.first().first().value<QNetworkReply *>(), reply);
    QCOMPARE(reply->readAll(), QByteArray("<p>a</p>"));
    QCOMPARE(server.requests().size(), 1);
    // The identity arrived although the bare QNetworkRequest had none, so the page manager added
    // it.
    QCOMPARE(server.requests().first().header("User-Agent"), Network::userAgent());
    // The page manager also applied the scanner build's AlwaysNetwork cache load, the same value
    // that makeRequest sets for that build.
    QCOMPARE(reply->request().attribute(QNetworkRequest::CacheLoadControlAttribute).toInt(),
        int(QNetworkRequest::AlwaysNetwork));
    reply->deleteLater();

    // A request marked plain goes out as it was made, still announced.
    QNetworkRequest plain(server.url("/a"));
    plain.setAttribute(Network::plainRequestAttribute, true);
    QNetworkReply *plainReply = page->get(plain);
    QCOMPARE(pageStarts.count(), 2);
    QTRY_VERIFY(plainReply->isFinished());
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(server.requests().last().header("User-Agent") != Network::userAgent());
    // No cache load attribute means none of the usual request defaults were applied.
    QVERIFY(!plainReply->request().attribute(QNetworkRequest::CacheLoadControlAttribute).isValid());
    plainReply->deleteLater();

    // The shared manager itself announces nothing.
    QNetworkReply *direct = network.manager()->get(QNetworkRequest(server.url("/a")));
    QTRY_VERIFY(direct->isFinished());
    // Only page managers emit start; a request made on the shared manager leaves both spies
    // unchanged.
    QCOMPARE(sharedStarts.count(), 0);
    QCOMPARE(pageStarts.count(), 2);
    direct->deleteLater();
}

// Cookie strings go in through setCookies and come out through cookieString, which ends every
// name=value pair with a semicolon: "a=1;b=2" comes back as "a=1;b=2;".
void TestNetwork::cookiesInAndOut()
{
    FakeHttpServer server;
    server.setRoute("/c", HttpResponse::html("ok").withHeader("Set-Cookie", "c=3; Path=/"));
    kv::IniSettings settings(settingsFile());
    Network network(ServiceBuild::Scanner, &settings, m_dir->path());
    const QUrl url = server.url("/c");

    // An empty string stores nothing and gives back an empty string.
    network.setCookies(QByteArray(), url);
    QVERIFY(network.cookieJar()->cookiesForUrl(url).isEmpty());
    QCOMPARE(network.cookieString(url), QByteArray());

    network.setCookies("a=1;b=2", url);
    QCOMPARE(network.cookieString(url), QByteArray("a=1;b=2;"));

    // Stored cookies go out with requests of every page manager, and what the
    // site sets comes back through the one jar.
    std::unique_ptr<NetworkAccessManager> page(network.createPageManager());
    QNetworkReply *reply = page->get(network.makeRequest(url));
    QTRY_VERIFY(reply->isFinished());
    reply->deleteLater();
    QCOMPARE(server.requests().size(), 1);
    const QByteArray sent = server.requests().first().header("Cookie");
    // Only presence is checked, because the order of cookies in the header is not fixed here.
    QVERIFY2(sent.contains("a=1") && sent.contains("b=2"), sent.constData());
    // c=3 came from the server's Set-Cookie and was stored in the shared jar through the page
    // manager's reply.
    QCOMPARE(network.cookieString(url), QByteArray("a=1;b=2;c=3;"));
    QCOMPARE(page->cookieJar(), network.cookieJar());
}

// The jar and the cache are children of the Network, so deleting a page manager leaves them alive.
// The QPointers would turn null if either were destroyed along with it.
void TestNetwork::sharedCacheAndJarOutlivePageManagers()
{
    FakeHttpServer server;
    server.setRoute("/a", HttpResponse::html("a"));
    kv::IniSettings settings(settingsFile());
    Network network(ServiceBuild::Scanner, &settings, m_dir->path());
    QPointer<QNetworkCookieJar> jar = network.cookieJar();
    QPointer<QNetworkDiskCache> cache = network.cache();

    delete network.createPageManager();
    QVERIFY(jar);
    QVERIFY(cache);
    QCOMPARE(jar->parent(), &network);
    QCOMPARE(cache->parent(), &network);

    // A manager made later still works with them.
    network.setCookies("k=v", server.url("/a"));
    std::unique_ptr<NetworkAccessManager> page(network.createPageManager());
    QNetworkReply *reply = page->get(network.makeRequest(server.url("/a")));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // Exactly k=v: the cookie set after the first manager was deleted is the only one sent.
    QCOMPARE(server.requests().first().header("Cookie"), QByteArray("k=v"));
    reply->deleteLater();
}

QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"
