#pragma once

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

namespace kv::selection {

// How kv_selection loads pages, in the markup window and in the screenshot
// modes alike: through the installation's proxy ("network/*" of configs.ini),
// with a disk cache in the folder "cache" of the working directory, with the
// cookies kv_scanner saved at its last scan of the page, and with requests
// that prefer the network and fill the cache.
namespace PageNetwork {

constexpr qint64 cacheSize = 26214400;

// "<working directory>/cache".
QString cacheFolder();

// Gives the manager the installation's proxy (none while "network/useProxy"
// is off) and a disk cache in cacheFolder().
void setUp(QNetworkAccessManager *manager);

// "html/cookie/<pageId>.cookie" of the working directory.
QString cookieFile(int pageId);

// When the page's cookie file can be read, a new cookie jar holding its
// cookies for url becomes the manager's jar; true then. A missing or unreadable
// file (or a missing folder) leaves the manager's jar as it was.
bool loadCookieFile(QNetworkAccessManager *manager, int pageId, const QUrl &url);

// A GET request for url that prefers the network and saves into the cache.
QNetworkRequest request(const QUrl &url = QUrl());

} // namespace PageNetwork

} // namespace kv::selection
