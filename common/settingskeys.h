#pragma once

#include <QString>

// Host of the account server when "network/serverIp" is missing. A build can set
// its own with -DKV_DEFAULT_SERVER_HOST=\"host\".
#ifndef KV_DEFAULT_SERVER_HOST
#define KV_DEFAULT_SERVER_HOST "127.0.0.1"
#endif

// Host of the synchronisation server when "network/syncSrv" is missing: the
// loopback address where the suite's own synchronisation server listens. It
// takes the account server's port, so the two differ by address.
#ifndef KV_DEFAULT_SYNC_HOST
#define KV_DEFAULT_SYNC_HOST "127.0.0.2"
#endif

// The update site (only the paths "/updates/..." are fixed) and the base64 text
// of the 32-byte Ed25519 public key its descriptions are signed with. A release
// build sets both (CMake options KV_UPDATE_SITE and KV_UPDATE_PUBLIC_KEY); a
// build without a key checks for no update.
#ifndef KV_UPDATE_SITE
#define KV_UPDATE_SITE "https://korvel.example"
#endif
#ifndef KV_UPDATE_PUBLIC_KEY
#define KV_UPDATE_PUBLIC_KEY ""
#endif

namespace kv {

// Keys of "configs.ini" in the program folder: the installation's settings, shared
// by every program and every user. A key that is missing reads as an invalid value
// (empty text, 0, false) unless ConfigDefaults names another default.
struct ConfigKeys
{
    static QString dbPath() { return QStringLiteral("about/dbPath"); } // "users/<10 digits>/scan.db3"
    static QString version() { return QStringLiteral("about/version"); } // int
    static QString build() { return QStringLiteral("about/build"); } // text
    static QString dbVersion() { return QStringLiteral("about/dbVersion"); } // int, schema version
    static QString autoUpdate() { return QStringLiteral("autoupdater/update"); } // bool
    static QString updateFrequency() { return QStringLiteral("autoupdater/frequency"); } // int, minutes
    static QString updateSite() { return QStringLiteral("autoupdater/site"); } // base address of the update site
    static QString updatePublicKey() { return QStringLiteral("autoupdater/publicKey"); } // base64, 32 bytes
    static QString language() { return QStringLiteral("lang/current"); } // text
    static QString serverIp() { return QStringLiteral("network/serverIp"); } // account server host
    static QString serverPort() { return QStringLiteral("network/serverPort"); } // account and sync server port
    static QString syncServer() { return QStringLiteral("network/syncSrv"); } // host, "unknown" when offline
    static QString useSync() { return QStringLiteral("network/useSync"); } // bool
    // "auto" (TLS to any host that is not a loopback address) or "on" (TLS to
    // every host); a missing or other value reads as "auto"
    static QString tls() { return QStringLiteral("network/tls"); }
    // PEM file of the certificate authorities trusted for the account and
    // synchronisation servers; missing or empty: the system's store
    static QString caFile() { return QStringLiteral("network/caFile"); }
    static QString useProxy() { return QStringLiteral("network/useProxy"); } // bool
    static QString proxyHost() { return QStringLiteral("network/proxyHost"); } // text
    static QString proxyPort() { return QStringLiteral("network/proxyPort"); } // unsigned int
    static QString proxyUser() { return QStringLiteral("network/proxyUser"); } // text
    static QString proxyPassword() { return QStringLiteral("network/proxyPassword"); } // text: never log it
    static QString autoLogin() { return QStringLiteral("user/autoLogin"); } // bool
    static QString lastUserId() { return QStringLiteral("user/lastUserId"); } // int, number of the users.xml entry
};

// Defaults that differ from the invalid value.
struct ConfigDefaults
{
    static QString serverIp() { return QStringLiteral(KV_DEFAULT_SERVER_HOST); }
    static constexpr int serverPort = 9963; // every reader of "network/serverPort"
    static QString syncServer() { return QStringLiteral(KV_DEFAULT_SYNC_HOST); }
    static QString syncServerOffline() { return QStringLiteral("unknown"); } // written after an offline login
    static QString dbPath() { return QStringLiteral("scan.db3"); } // kv_tray: the template database
    static constexpr int lastUserId = 1;
    static QString updateSite() { return QStringLiteral(KV_UPDATE_SITE); }
    static QString updatePublicKey() { return QStringLiteral(KV_UPDATE_PUBLIC_KEY); }
};

// Keys of "u_settings.ini" in the user's folder ("users/<10 digits>/"); the
// template in the program folder gives the first values.
struct UserKeys
{
    static QString trayPopup() { return QStringLiteral("desktop/trayPopup"); } // bool
    static QString intervalTrayPopup() { return QStringLiteral("desktop/intervalTrayPopup"); } // int, minutes
    static QString lastTimeUpdate() { return QStringLiteral("desktop/lastTimeUpdate"); } // int, seconds since 1970 UTC
    static QString windowH() { return QStringLiteral("desktop/windowH"); } // int, -1 when maximised
    static QString windowW() { return QStringLiteral("desktop/windowW"); }
    static QString windowX() { return QStringLiteral("desktop/windowX"); }
    static QString windowY() { return QStringLiteral("desktop/windowY"); }
    static QString programmId() { return QStringLiteral("device/programmId"); } // int, device id
    static QString userName() { return QStringLiteral("device/userName"); } // text, display name
    static QString pathScanDB() { return QStringLiteral("database/pathScanDB"); } // "users/<10 digits>/scan.db3"
    static QString useProxy() { return QStringLiteral("proxy/useProxy"); } // copies of the network/ proxy keys
    static QString proxyServer() { return QStringLiteral("proxy/proxyServer"); }
    static QString proxyPort() { return QStringLiteral("proxy/proxyPort"); }
    static QString proxyUser() { return QStringLiteral("proxy/proxyUser"); }
    static QString proxyPassword() { return QStringLiteral("proxy/proxyPassword"); } // text: never log it
};

} // namespace kv
