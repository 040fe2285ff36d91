/*
 * Builds the process's HTTP access. One Network per process is created lazily under a mutex and
 * deleted by a Qt post routine. It owns a shared access manager, a disk cache, a cookie jar and
 * the proxy read from the installation settings. Page managers from createPageManager() put this
 * build's request settings on each request, hand it to the shared manager and announce the reply
 * with start(). The scanner build always asks the server, sending validators from its cache; the
 * server build prefers the network and adds an Accept header.
 */
#include "common/network.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMutex>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkDiskCache>
#include <QNetworkReply>

#include "common/inisettings.h"
#include "common/settings.h"
#include "common/settingskeys.h"

namespace kv {

namespace {

// Held by instance() while it creates and by destroyInstance() while it deletes, so neither sees a
// half-made or half-deleted instance.
QBasicMutex g_instanceMutex;
Network *g_instance = nullptr;

// Runs when the application object goes away; because the pointer is reset, a later instance()
// call would build a fresh Network.
void destroyInstance()
{
    QMutexLocker locker(&g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

} // namespace

NetworkAccessManager::NetworkAccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{ }

QNetworkReply *NetworkAccessManager::createRequest(
    Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    // The shared manager has no delegate and carries the request itself; only page managers take
    // the path below.
    if (!m_delegate)
        return QNetworkAccessManager::createRequest(op, request, outgoingData);

    // A copy, so the caller's request is left as given; once the Network is gone (the QPointer is
    // null), requests pass on without the build's settings.
    QNetworkRequest carried(request);
    if (m_network && !request.attribute(Network::plainRequestAttribute).toBool())
        m_network->applyRequestSettings(carried);
    // get(), post() and the others of this manager then make it the reply's
    // manager, which reports the reply's end with finished().
    QNetworkReply *reply = m_delegate->createRequest(op, carried, outgoingData);
    // Emitted before the caller gets the reply back, so a listener connected to start() is
    // attached before any data can arrive.
    emit start(reply);
    return reply;
}

QByteArray Network::userAgent()
{
    return QByteArrayLiteral("Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.17 (KHTML, like Gecko) "
                             "Chrome/24.0.1312.57 Safari/537.17");
}

QByteArray Network::acceptHeader()
{
    return QByteArrayLiteral("text/html, application/xml;q=0.9, application/xhtml+xml, image/png, image/webp, "
                             "image/jpeg, image/gif, image/x-xbitmap, */*;q=0.1");
}

Network *Network::instance()
{
    QMutexLocker locker(&g_instanceMutex);
    if (!g_instance) {
        // Null settings selects kv::settings(), and an empty cache folder selects the build's own
        // folder.
        g_instance = new Network(serviceBuild(), nullptr);
        // Gone with the application object, while Qt can still tear it down.
        qAddPostRoutine(destroyInstance);
    }
    return g_instance;
}

Network::Network(ServiceBuild build, IniSettings *settings, const QString &cacheFolder)
    : m_build(build)
    , m_settings(settings ? settings : &kv::settings())
    , m_manager(new NetworkAccessManager(this))
{
    QString folder = cacheFolder;
    if (folder.isEmpty())
        folder = build == ServiceBuild::Scanner ? tempPath() : cachePath();
    // Without a private folder there is no disk cache: nothing of the pages is
    // stored where others could read it.
    if (!folder.isEmpty()) {
        m_cache = new QNetworkDiskCache(this);
        m_cache->setCacheDirectory(folder);
        m_cache->setMaximumCacheSize(cacheSize);
        m_manager->setCache(m_cache);
    }
    m_cookieJar = new QNetworkCookieJar(this);
    m_manager->setCookieJar(m_cookieJar);
    adoptShared();

    reloadProxy();
    m_manager->setProxy(m_proxy);
}

Network::~Network()
{
    // The managers that share the cache and the jar go first.
    delete m_manager;
    m_manager = nullptr;
}

void Network::adoptShared()
{
    // QNetworkAccessManager takes ownership of what is installed on it; these
    // two serve every manager, so they live as long as the Network.
    if (m_cache)
        m_cache->setParent(this);
    m_cookieJar->setParent(this);
}

void Network::reloadProxy()
{
    // Without a proxy the rest of the stored value stays as it was.
    if (!m_settings->value(ConfigKeys::useProxy()).toBool())
        m_proxy.setType(QNetworkProxy::NoProxy);
    else
        m_proxy = readProxy(*m_settings);
}

QNetworkProxy Network::readProxy(IniSettings &settings)
{
    QNetworkProxy proxy(QNetworkProxy::NoProxy);
    if (!settings.value(ConfigKeys::useProxy()).toBool())
        return proxy;
    proxy.setType(QNetworkProxy::HttpProxy);
    proxy.setHostName(settings.value(ConfigKeys::proxyHost()).toString());
    // The port is cut to 16 bits, so a stored 65616 becomes 80.
    proxy.setPort(quint16(settings.readProxyPort() & 0xFFFFu));
    proxy.setUser(settings.value(ConfigKeys::proxyUser()).toString());
    proxy.setPassword(settings.value(ConfigKeys::proxyPassword()).toString());
    return proxy;
}

QList<QNetworkCookie> Network::parseCookieText(QByteArray text)
{
    // "a=1;b=2;" becomes "a=1\r\nb=2\r\n", and parseCookies() reads each line as one cookie.
    text.replace(';', QByteArrayLiteral("\r\n"));
    return QNetworkCookie::parseCookies(text);
}

NetworkAccessManager *Network::createPageManager()
{
    auto *pageManager = new NetworkAccessManager;
    pageManager->m_delegate = m_manager;
    pageManager->m_network = this;
    if (m_cache)
        pageManager->setCache(m_cache);
    pageManager->setCookieJar(m_cookieJar);
    // setCookieJar() and setCache() just above made this page manager their parent; taking them
    // back means deleting the page manager leaves the shared jar and cache alive.
    adoptShared();
    pageManager->setProxy(m_proxy);
    return pageManager;
}

QNetworkRequest Network::makeRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    applyRequestSettings(request);
    return request;
}

void Network::applyRequestSettings(QNetworkRequest &request) const
{
    const bool scanner = m_build == ServiceBuild::Scanner;
    // AlwaysNetwork skips fresh cache entries, so every scan reaches the server; saving stays on
    // so that later requests have validators to send.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
        scanner ? QNetworkRequest::AlwaysNetwork : QNetworkRequest::PreferNetwork);
    if (scanner)
        addCacheValidators(request);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, true);
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
    request.setRawHeader(QByteArrayLiteral("User-Agent"), userAgent());
    if (!scanner)
        request.setRawHeader(QByteArrayLiteral("Accept"), acceptHeader());
}

void Network::addCacheValidators(QNetworkRequest &request) const
{
    // A caller's own validators are left alone, and without a cache there is nothing to validate
    // against.
    if (!m_cache || request.hasRawHeader(QByteArrayLiteral("If-None-Match"))
        || request.hasRawHeader(QByteArrayLiteral("If-Modified-Since")))
        return;
    const QNetworkCacheMetaData stored = m_cache->metaData(request.url());
    if (!stored.isValid())
        return;
    const QNetworkCacheMetaData::RawHeaderList headers = stored.rawHeaders();
    // Every stored header is checked; if several are ETag, the last one sets If-None-Match.
    for (const QNetworkCacheMetaData::RawHeader &header : headers) {
        if (header.first.compare("ETag", Qt::CaseInsensitive) == 0)
            request.setRawHeader(QByteArrayLiteral("If-None-Match"), header.second);
    }
    const QDateTime modified = stored.lastModified();
    if (modified.isValid()) {
        // The C locale keeps the day and month names in English, as HTTP dates need, and the time
        // is converted to UTC to match the literal GMT.
        request.setRawHeader(QByteArrayLiteral("If-Modified-Since"),
            QLocale::c().toString(modified.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1());
    }
}

void Network::setCookies(QByteArray cookies, const QUrl &url)
{
    if (cookies.isEmpty())
        return;
    m_cookieJar->setCookiesFromUrl(parseCookieText(std::move(cookies)), url);
}

QByteArray Network::cookieString(const QUrl &url) const
{
    QByteArray text;
    const QList<QNetworkCookie> cookies = m_cookieJar->cookiesForUrl(url);
    for (const QNetworkCookie &cookie : cookies) {
        // Only the name and value are kept, not path, domain or expiry; each cookie is followed by
        // ";", so two cookies give "a=1;b=2;".
        text += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        text += ';';
    }
    return text;
}

} // namespace kv
