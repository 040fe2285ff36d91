#include "tray/login/syncadvice.h"

#include <QCoreApplication>

namespace kv::tray::SyncAdvice {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("SyncAdvice", text);
}

} // namespace

QString caFile()
{
    return tr("If the server is run for you by someone, ask its administrator for the file of the authority that "
              "signed the server's certificate, and name that file in network/caFile of configs.ini in the "
              "program folder.");
}

QString title()
{
    return tr("Synchronisation stopped");
}

QString credentialText()
{
    return tr("The synchronisation server refused this device (its credential was replaced by a newer login, or it "
              "has none), so your pages and links are not synchronised.\n"
              "Log in again (tray menu \"Change user\") to give this device a new credential.");
}

QString identityText()
{
    return tr("The synchronisation server's identity could not be verified, so nothing was sent to it and your "
              "pages and links are not synchronised.\n")
        + caFile();
}

} // namespace kv::tray::SyncAdvice
