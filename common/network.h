#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "common/processservices.h"

class QNetworkCookieJar;
class QNetworkDiskCache;

namespace kv {

class IniSettings;
class Network;

// An access manager of the suite. The shared one (no delegate) carries every
// request itself. A page manager hands every request to the shared manager, so
// all pages of a process go through one proxy, one disk cache and one cookie
// jar, and announces each reply it obtained with start(); the reply's end is
// reported by this manager's finished() too.
class NetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkAccessManager)

public:
    explicit NetworkAccessManager(QObject *parent = nullptr);

    NetworkAccessManager *delegate() const { return m_delegate; }

signals:
    void start(QNetworkReply *reply);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    friend class Network;

    QPointer<NetworkAccessManager> m_delegate;
    // The page managers' owner, whose request settings they put on every
    // request: the web engine replaces what the caller set.
    QPointer<Network> m_network;
};

// HTTP access for the web pages of a program: one shared access manager with
// the installation's proxy, a disk cache and the process's only cookie jar.
//
// kv_scanner and kv_server differ (the build comes from ServiceBuild):
//                     Scanner                     Server
//   disk cache        tempPath() ("KorvelTemp")   cachePath() ("KorvelCache")
//   cache preference  AlwaysNetwork, conditional  PreferNetwork
//   "Accept" header   not set                     set
//
// Every request of kv_scanner reaches the server: a scan that a fresh cache
// entry answered would miss the page's changes (a page that names only its
// "Last-Modified" stays fresh for a tenth of its age). What the cache holds of
// the address makes the request conditional, and a 304 is answered from it.
//
// Everything here belongs to the thread that first asked for the instance.
class Network : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Network)

public:
    static constexpr qint64 cacheSize = 26214400;
    // A request that carries this attribute (true) is passed on by a page
    // manager as it stands, without this build's request settings.
    static constexpr QNetworkRequest::Attribute plainRequestAttribute = QNetworkRequest::User;
    static QByteArray userAgent();
    static QByteArray acceptHeader(); // kv_server's build only

    // The process's Network, built on the first call for the current
    // ServiceBuild, reading the installation settings (settings()); it is
    // destroyed with the application object.
    static Network *instance();

    // A Network of its own, for tests: the given build, settings (they must
    // outlive it; null: settings()) and cache folder (empty: the build's folder).
    Network(ServiceBuild build, IniSettings *settings, const QString &cacheFolder = QString());
    ~Network() override;

    ServiceBuild build() const { return m_build; }

    // Re-reads the proxy of the installation settings. Managers already made
    // keep the proxy they were given.
    void reloadProxy();
    // The proxy that settings name: an HTTP proxy when "network/useProxy" is
    // on, else no proxy (with an empty host, port 0 and no credentials).
    static QNetworkProxy readProxy(IniSettings &settings);
    // The cookies of a text "a=1;b=2;", the form kv_scanner's cookie files
    // hold: each ";" ends one cookie.
    static QList<QNetworkCookie> parseCookieText(QByteArray text);
    QNetworkProxy proxy() const { return m_proxy; }

    // A new manager without parent for one page, owned by the caller. It shares
    // the cache and the cookie jar (both stay owned by the Network) and gets a
    // copy of the current proxy.
    NetworkAccessManager *createPageManager();

    NetworkAccessManager *manager() const { return m_manager; }
    QNetworkCookieJar *cookieJar() const { return m_cookieJar; }
    QNetworkDiskCache *cache() const { return m_cache; }

    // A request with this build's cache preference and browser identity.
    QNetworkRequest makeRequest(const QUrl &url) const;
    // Puts the same attributes and headers on an existing request.
    void applyRequestSettings(QNetworkRequest &request) const;

    // Stores the cookies of a text "a=1;b=2" for url; an empty text stores nothing.
    void setCookies(QByteArray cookies, const QUrl &url);
    // The jar's cookies for url as "a=1;b=2;" (each followed by ";"); empty when none.
    QByteArray cookieString(const QUrl &url) const;

private:
    // "If-None-Match" and "If-Modified-Since" from the cache's entry for the
    // request's address, unless the request carries either already.
    void addCacheValidators(QNetworkRequest &request) const;
    void adoptShared(); // takes the cache and the jar back after a manager claimed them

    ServiceBuild m_build;
    IniSettings *m_settings;
    NetworkAccessManager *m_manager = nullptr;
    QNetworkDiskCache *m_cache = nullptr;
    QNetworkCookieJar *m_cookieJar = nullptr;
    QNetworkProxy m_proxy;
};

} // namespace kv
