#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QUrl>

#include "tray/dialogs/browserlocations.h"

class QTimer;
class QWidget;

namespace kv {
class IniSettings;
}

namespace kv::tray {

class AutoUpdaterDialog;

// The updater's waits, in milliseconds, read once per process; KV_TRAY_TIMINGS
// may shorten them ("updateTransferTimeout=500").
struct UpdaterTimings
{
    int updateTransferTimeout = 60000; // a download that receives nothing this long ends as a network error
};
UpdaterTimings &updaterTimings();

// kv_tray's update client. It fetches the update description from the update
// site ("/updates/config.ini") with its Ed25519 signature ("/updates/config.ini.sig"),
// trusts it only when the signature verifies against the installation's key
// ("autoupdater/publicKey"), and offers any version that differs from the
// installed one in the update dialog. A verified description alone ever gets
// the name "updates/config.ini".
//
// Once the user accepts, the archive ("/updates/all.zip") streams to disk and
// must have the length and SHA-256 the description gives before it is named
// "updates/all.zip" and extracted into "updates". The extracted installer
// "updates/tray/patcher" then replaces "patcher" of the program folder, is
// started, and kv_tray leaves its event loop. Any failure on that way leaves
// the program as it was, apart from "updates", and says so. Before the
// hand-off, browser-extension packages in "updates/plugins" reach the user's
// Chrome and Firefox.
//
// One download runs at a time and keeps its own target; a check that comes
// while a download or an installation runs is dropped. Paths are those of the
// program folder, the working directory at construction.
class AutoUpdater : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AutoUpdater)

public:
    static constexpr qint64 descriptionLimit = 64 * 1024;
    static constexpr qint64 signatureLimit = 1024;
    static constexpr qint64 readBufferSize = 1024 * 1024; // what a reply holds before it is read

    // `parent` (the main window) owns the updater and is the update dialog's parent.
    explicit AutoUpdater(QWidget *parent);
    ~AutoUpdater() override;

    // How the dialog's "History" opens "history.txt" (tests take the address).
    void setHistoryOpener(std::function<void(const QUrl &)> opener);
    // How kv_tray leaves its event loop once the installer runs (the
    // application's quit() by default; tests count the calls).
    void setLeaveEventLoop(std::function<void()> leave);
    // Where the user's browsers are (the process's environment by default).
    void setBrowserLocations(const BrowserLocations &browsers);

    // The dialog on offer, or null.
    AutoUpdaterDialog *dialog() const;
    bool isUpdating() const { return m_updating; }

public slots:
    // One check; byUser: the user asked, so "no newer version" is shown as well.
    void checkUpdate(bool byUser);
    void checkUpdate(); // the periodic timer's check

    // The browser-extension steps of an update, after its packages were
    // unpacked: each browser installs its package itself (full reinstall) or
    // the unpacked files replace those of the installed extension.
    void installChromePlugin();
    void installMozillaPlugin();

private slots:
    void metaData();
    void readyRead();
    void finished();
    void startUpdate();
    void stopUpdate();
    void processError(QProcess::ProcessError error);

private:
    enum class Kind
    {
        Description,
        Signature,
        Archive
    };
    struct Download;

    void startDownload(Kind kind, const QString &url);
    // Reads what the reply holds into the download; ends the download (aborts
    // the reply) when it is too long or cannot be written.
    void readAvailable(Download &download);
    void cancelDownload();
    void workWithDownloaded(Download &download);
    void downloadFailed(Download &download, const QString &reason);
    void workWithDescription(const QByteArray &signature);
    // Verifies the description against its signature, checks its archive
    // fields and gives it the name "updates/config.ini"; false with a reason.
    bool takeDescription(const QByteArray &signature, QString *reason);
    void offer();
    void clearUpdatesDir(const QString &path);

    // The archive side: verification, extraction, the installer's hand-off.
    void installUpdate(Download &download);
    bool extractZip(const QString &zipFile, const QString &folder, QString *reason);
    bool checkInstaller(QString *reason) const;
    // The browser-extension packages the update carries: unpacking, then
    // Chrome, then Firefox.
    void applyPluginUpdates();
    void unpackPlugins();
    // The first package matching `pattern` (by name, without regard to case):
    // its path, and unless the browsers install it themselves, its files
    // unpacked into the folder `unpacked` of "updates/plugins".
    QString unpackPackage(const QString &pattern, const QString &unpacked);
    QString findChromeExtensionDir() const;
    QString findFirefoxExtensionDir() const;
    // Moves the files below source + relative over those below target + relative.
    void copyPluginFiles(const QString &source, const QString &relative, const QString &target);
    QString pluginsFolder() const;
    bool installPatcher(QString *reason);
    void updateFailed(const QString &reason);

    QString siteAddress();
    QString updatesFolder() const;
    void log(const QString &message);

    QWidget *m_parent;
    QString m_folder;
    std::unique_ptr<IniSettings> m_settings;
    QTimer *m_checkTimer;
    std::unique_ptr<Download> m_download;
    QPointer<AutoUpdaterDialog> m_dialog;
    std::function<void(const QUrl &)> m_historyOpener;
    std::function<void()> m_leaveEventLoop;
    BrowserLocations m_browsers;
    QString m_chromePackage; // the packages this archive carried, absolute; empty when none
    QString m_firefoxPackage;
    QProcess *m_firefoxLauncher = nullptr;

    QByteArray m_description; // the description awaiting its signature
    // What the verified description says.
    int m_newVersion = 0;
    bool m_fullReinstall = false;
    QString m_chromePluginName;
    QString m_chromePluginVersion; // kept, not used
    QByteArray m_archiveSha256; // 64 lower-case hex digits
    qint64 m_archiveSize = 0;

    bool m_byUser = false; // the last check that went ahead was the user's
    bool m_updating = false; // a dialog was made and neither refused nor finished
    bool m_installing = false; // from "Yes" to the hand-off or a failure
};

} // namespace kv::tray
