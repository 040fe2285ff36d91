/*
 * Supplies the translated texts kv_tray shows when synchronisation or the account server cannot go
 * on. Each function returns a fixed message looked up in the "SyncAdvice" translation context.
 */
#include "tray/login/syncadvice.h"

#include <QCoreApplication>

namespace kv::tray::SyncAdvice {

namespace {

// A namespace has no QObject::tr, so this wrapper gives the strings one context. Translations are
// matched on the exact source text, so changing a string here drops its existing translations
// until they are redone.
QString tr(const char *text)
{
    return QCoreApplication::translate("SyncAdvice", text);
}

} // namespace

QString identityAdvice()
{
    return tr("The server could not prove that it is the server this device trusts: it may be another one. Ask the "
              "server's administrator why. Name an authority's file in network/caFile of configs.ini in the program "
              "folder only if that administrator gave it to you in a way you trust (in person, say), never one that "
              "came from the server or from a message you did not expect.");
}

QString serverName()
{
    // Unlike nameText, which says nothing on this device can mend the problem, this points first
    // at the configured address.
    return tr("The certificate comes from an authority this device trusts, but it names other addresses. Give the "
              "server's address as its administrator names it (network/serverIp of configs.ini in the program "
              "folder); if that is the address you gave, its administrator must give the server a certificate that "
              "names it.");
}

QString title()
{
    return tr("Synchronisation stopped");
}

QString credentialText()
{
    // The line break separates the cause from what the user can do.
    return tr("The synchronisation server refused this device (its credential was replaced by a newer login, or it "
              "has none), so your pages and links are not synchronised.\n"
              "Log in again (tray menu \"Change user\") to give this device a new credential.");
}

QString identityText()
{
    // Ends with identityAdvice, so this notice gives the same advice as wherever identityAdvice is
    // shown alone.
    return tr("The synchronisation server's identity could not be verified, so nothing was sent to it and your "
              "pages and links are not synchronised.\n")
        + identityAdvice();
}

QString nameText()
{
    return tr("The synchronisation server's certificate does not name the address this device reaches it by, so "
              "nothing was sent to it and your pages and links are not synchronised.\n"
              "Nothing on this device can mend that: tell the server's administrator, who must give the server a "
              "certificate that names the address the account server hands out for it.");
}

QString storageFullTitle()
{
    // A title of its own, unlike the other notices, which share title().
    return tr("Synchronisation storage full");
}

QString storageFullText()
{
    return tr("Your account's storage on the synchronisation server is full, so what you added on this device "
              "since it filled up (pages, links, blocks, favourites, channels, filter groups, e-mail addresses) "
              "is not stored there. It stays on this device and goes to your other devices once there is room; "
              "what your other devices change still arrives here.\n"
              "To make room, remove favourites or blocks your account no longer needs, or ask the server's "
              "administrator for more.");
}

} // namespace kv::tray::SyncAdvice
