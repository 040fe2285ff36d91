/*
 * Prepares a QNetworkAccessManager and its requests for loading pages. setUp gives the manager the
 * proxy read from the settings and a size-limited disk cache. loadCookieFile may then put in a jar
 * built from a saved cookie file. request builds requests that go to the network first and store
 * their replies in that cache. Every path is relative to the working directory, so callers must
 * not change that directory between calls.
 */
#include "markup/pagenetwork.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkDiskCache>

#include "common/network.h"
#include "common/settings.h"

namespace kv::selection::PageNetwork {

QString cacheFolder()
{
    return QDir::currentPath() + QStringLiteral("/cache");
}

void setUp(QNetworkAccessManager *manager)
{
    manager->setProxy(Network::readProxy(settings()));
    auto *cache = new QNetworkDiskCache;
    cache->setCacheDirectory(cacheFolder());
    cache->setMaximumCacheSize(cacheSize);
    manager->setCache(cache); // the manager owns it
}

QString cookieFile(int pageId)
{
    return QStringLiteral("html/cookie/") + QString::number(pageId) + QStringLiteral(".cookie");
}

bool loadCookieFile(QNetworkAccessManager *manager, int pageId, const QUrl &url)
{
    // Checked before the file; either absence returns false and leaves the manager's current jar
    // in place.
    if (!QDir(QStringLiteral("html/cookie")).exists())
        return false;
    QFile file(cookieFile(pageId));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    auto *jar = new QNetworkCookieJar;
    jar->setCookiesFromUrl(Network::parseCookieText(file.readAll()), url);
    manager->setCookieJar(jar); // the manager owns it and deletes the jar it replaces
    return true;
}

QNetworkRequest request(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, true);
    return request;
}

} // namespace kv::selection::PageNetwork
