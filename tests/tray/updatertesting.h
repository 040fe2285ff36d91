#pragma once

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "tests/support/fakehttpserver.h"
#include "tests/support/filebytes.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/updatesigner.h"
#include "tray/dialogs/autoupdater.h"
#include "tray/dialogs/autoupdaterdialog.h"

// What the updater's tests share: a program folder that checks for updates
// (version 12) on a site of its own with a key of its own, and the message
// boxes answered. The folder is the working directory while the object lives;
// the process's "sync.log" lies in `home`.
namespace kv::test {

class UpdaterSetup
{
public:
    explicit UpdaterSetup(const QString &home)
        : m_home(home)
    {
        install.setSetting(QStringLiteral("autoupdater/update"), true);
        install.setSetting(QStringLiteral("about/version"), 12);
        install.setSetting(QStringLiteral("autoupdater/site"), site.url("/").toString());
        install.setSetting(QStringLiteral("autoupdater/publicKey"), signer.publicKey());
        QDir::setCurrent(install.path());
        markLog();
    }
    ~UpdaterSetup() { QDir::setCurrent(m_home); }
    UpdaterSetup(const UpdaterSetup &) = delete;
    UpdaterSetup &operator=(const UpdaterSetup &) = delete;

    bool isValid() const { return install.isValid() && site.isListening(); }
    QString path(const QString &relative) const { return install.filePath(relative); }

    // Sets a key of configs.ini, or removes it for an invalid value.
    void setConfig(const QString &key, const QVariant &value)
    {
        QSettings configs(path(QStringLiteral("configs.ini")), QSettings::IniFormat);
        if (value.isValid())
            configs.setValue(key, value);
        else
            configs.remove(key);
    }

    // Publishes version 13 with a description that vouches for `signedArchive`
    // (followed by `moreLines`), lets `updater` find it, and answers "Yes" once
    // the dialog shows; leaving the event loop then counts in `quits`. The
    // archive served is the test's to set.
    void offerAndAccept(
        kv::tray::AutoUpdater &updater, const QByteArray &signedArchive, const QByteArray &moreLines = QByteArray())
    {
        updater.setLeaveEventLoop([this] {
            ++quits;
        });
        const QByteArray description = updateDescription(13, signedArchive, moreLines);
        site.setRoute("/updates/config.ini", HttpResponse::content("text/plain", description));
        site.setRoute("/updates/config.ini.sig", HttpResponse::content("text/plain", signer.sign(description)));
        updater.checkUpdate(false);
        QTRY_VERIFY(updater.dialog() && updater.dialog()->isVisible());
        QPushButton *yes = updater.dialog()->findChild<QPushButton *>(QStringLiteral("yesPushButton"));
        QVERIFY(yes);
        QTest::mouseClick(yes, Qt::LeftButton);
    }

    // The log written since the object was made or since markLog().
    QString logSince() const { return readFile(logFile()).mid(m_logStart); }
    void markLog() { m_logStart = readFile(logFile()).size(); }

    TempInstall install;
    FakeHttpServer site;
    UpdateSigner signer;
    MessageBoxRecorder boxes;
    int quits = 0;

private:
    QString logFile() const { return QDir(m_home).filePath(QStringLiteral("sync.log")); }

    QString m_home;
    int m_logStart = 0;
};

} // namespace kv::test
