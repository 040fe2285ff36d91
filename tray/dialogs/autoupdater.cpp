/*
 * Checks a site for a new release, downloads it and hands it to an installer program. A check
 * fetches the description, then its signature, and verifies the pair against the configured public
 * key. When the version number differs from the installed one, it shows the update dialog, whose
 * download signal fetches the archive. The archive's size and SHA-256 must match the signed
 * description before it is extracted, the browser extensions are refreshed, and the installer is
 * copied into place and started. Only one download runs at a time, held in m_download, and each
 * finished download starts the next step. m_updating and m_installing block a second offer or
 * installation until updateFailed() or stopUpdate() resets them.
 */
#include "tray/dialogs/autoupdater.h"

#include <cstdio>
#include <utility>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryFile>
#include <QTimer>
#include <QWidget>

#include "common/filereplace.h"
#include "common/inisettings.h"
#include "common/log.h"
#include "common/processservices.h"
#include "common/settingskeys.h"
#include "common/timingoverrides.h"
#include "platform/unzip/unzip.h"
#include "tray/dialogs/autoupdaterdialog.h"
#include "tray/dialogs/updatesignature.h"
#include "tray/login/messageboxes.h"

namespace kv::tray {

namespace {

constexpr int maxFrequency = 35791; // minutes whose milliseconds still fit an int

QString updatesName()
{
    return QStringLiteral("updates");
}

QString descriptionName()
{
    return QStringLiteral("config.ini");
}

QString installerName()
{
    return QStringLiteral("patcher");
}

// A Chrome extension's identifier: 32 letters a to p.
bool isChromeExtensionId(const QString &name)
{
    // Static, so the pattern is compiled once. The anchors require the whole name to match, so 33
    // letters or a 'q' fail.
    static const QRegularExpression pattern(QStringLiteral("^[a-p]{32}$"));
    return pattern.match(name).hasMatch();
}

} // namespace

UpdaterTimings &updaterTimings()
{
    // Built on the first call only, so the KV_TRAY_TIMINGS environment variable is read once; it
    // may override the transfer timeout.
    static UpdaterTimings timings = [] {
        UpdaterTimings read;
        applyTimingOverrides(timingOverridesFromEnvironment("KV_TRAY_TIMINGS"),
            { { "updateTransferTimeout", &read.updateTransferTimeout } });
        return read;
    }();
    return timings;
}

// One download: its reply, and where its bytes go.
struct AutoUpdater::Download
{
    Kind kind = Kind::Description;
    QNetworkAccessManager *manager = nullptr; // this download's own, with the proxy of the settings
    QNetworkReply *reply = nullptr;
    // Description and signature use fixed limits, while the archive uses the size from the signed
    // description, so even one extra byte is refused.
    qint64 limit = 0; // more bytes than this end the download
    qint64 received = 0;
    QByteArray body; // description and signature, which are small
    // QSaveFile writes under another name, and only commit() turns it into all.zip; resetting it
    // uncommitted discards the bytes.
    std::unique_ptr<QSaveFile> file; // the archive, under a temporary name until it is verified
    QCryptographicHash hash { QCryptographicHash::Sha256 }; // of the archive, as it arrives
    // Once this is set, no more bytes are read, and finished() reports it in place of the reply's
    // own error.
    QString failure; // set when the updater ended the download itself
};

AutoUpdater::AutoUpdater(QWidget *parent)
    : QObject(parent)
    , m_parent(parent)
    , m_folder(QDir::currentPath())
    , m_settings(IniSettings::configs(m_folder))
    , m_checkTimer(new QTimer(this))
    , m_leaveEventLoop([] {
        // This default ends the application when the installer takes over; setLeaveEventLoop() can
        // replace it.
        QCoreApplication::quit();
    })
{
    m_checkTimer->setObjectName(QStringLiteral("checkTimer"));
    connect(m_checkTimer, &QTimer::timeout, this, qOverload<>(&AutoUpdater::checkUpdate));
    // Without a usable number of minutes there is no periodic check: 0 would
    // check whenever kv_tray is idle.
    const int minutes = m_settings->value(ConfigKeys::updateFrequency()).toInt();
    if (minutes >= 1 && minutes <= maxFrequency)
        m_checkTimer->start(minutes * 60000);
}

AutoUpdater::~AutoUpdater()
{
    // A running download is aborted first, so that no reply signal reaches an updater being
    // destroyed.
    cancelDownload();
    delete m_dialog;
}

void AutoUpdater::cancelDownload()
{
    if (!m_download)
        return;
    // The download is moved out first, so m_download is already empty during the abort.
    // Disconnecting keeps the abort's finished signal away from finished().
    const std::unique_ptr<Download> download = std::move(m_download);
    download->reply->disconnect(this);
    download->reply->abort();
    download->reply->deleteLater();
    download->manager->deleteLater();
}

void AutoUpdater::setLeaveEventLoop(std::function<void()> leave)
{
    m_leaveEventLoop = std::move(leave);
}

AutoUpdaterDialog *AutoUpdater::dialog() const
{
    return m_dialog;
}

void AutoUpdater::setHistoryOpener(std::function<void(const QUrl &)> opener)
{
    m_historyOpener = std::move(opener);
}

void AutoUpdater::log(const QString &message)
{
    Log::instance()->write(QStringLiteral("updater"), message);
}

QString AutoUpdater::siteAddress()
{
    QString site = m_settings->value(ConfigKeys::updateSite(), ConfigDefaults::updateSite()).toString().trimmed();
    // Trailing slashes are dropped, so appending "/updates/config.ini" never gives a double slash.
    while (site.endsWith(QLatin1Char('/')))
        site.chop(1);
    return site;
}

QString AutoUpdater::updatesFolder() const
{
    return m_folder + QLatin1Char('/') + updatesName();
}

void AutoUpdater::checkUpdate()
{
    checkUpdate(false);
}

void AutoUpdater::checkUpdate(bool byUser)
{
    // Settings are read again on every check, so a changed switch or key takes effect at the next
    // one.
    m_settings->sync();
    if (!m_settings->value(ConfigKeys::autoUpdate()).toBool())
        return;
    if (m_settings->value(ConfigKeys::updatePublicKey(), ConfigDefaults::updatePublicKey())
            .toString()
            .trimmed()
            .isEmpty()) {
        log(QStringLiteral("no update key"));
        return;
    }
    // A check during another download or an installation is skipped, not queued.
    if (m_download || m_installing) {
        log(QStringLiteral("check skipped: a download or an installation is running"));
        return;
    }
    // Kept for workWithDescription(), which tells only a check started by the user that nothing is
    // new.
    m_byUser = byUser;
    // The updates folder must exist before the description or the archive is written into it.
    QDir(m_folder).mkpath(updatesName());
    startDownload(Kind::Description, siteAddress() + QStringLiteral("/updates/config.ini"));
}

void AutoUpdater::startDownload(Kind kind, const QString &url)
{
    QUrl address(url, QUrl::TolerantMode);
    // A relative or invalid address starts nothing and leaves m_download empty, which
    // startUpdate() tests.
    if (!address.isValid() || address.isRelative()) {
        log(QStringLiteral("check failed: \"%1\" is no address").arg(url));
        return;
    }
    // A query of its own each time, so that no cache answers.
    address.setQuery(QString::number(QRandomGenerator::global()->bounded(0x7fffffff)));

    auto download = std::make_unique<Download>();
    download->kind = kind;
    download->limit = kind == Kind::Description ? descriptionLimit
        : kind == Kind::Signature               ? signatureLimit
                                                : m_archiveSize;
    // A fresh manager per download, so the proxy settings read right now apply. finished() or
    // cancelDownload() deletes it later.
    download->manager = new QNetworkAccessManager(this);
    m_settings->sync();
    if (m_settings->value(ConfigKeys::useProxy()).toBool()) {
        // The port is reduced modulo 65536 to fit 16 bits; for example, 8080 stays 8080.
        download->manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy,
            m_settings->value(ConfigKeys::proxyHost()).toString(),
            static_cast<quint16>(m_settings->readProxyPort() % 65536),
            m_settings->value(ConfigKeys::proxyUser()).toString(),
            m_settings->value(ConfigKeys::proxyPassword()).toString()));
    }
    QNetworkRequest request(address);
    request.setTransferTimeout(updaterTimings().updateTransferTimeout);
    // A redirect is followed only when it does not go from HTTPS to plain HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    download->reply = download->manager->get(request);
    // The read buffer is bounded: readyRead drains it, and each chunk counts against the limit as
    // it arrives.
    download->reply->setReadBufferSize(readBufferSize);
    connect(download->reply, &QNetworkReply::metaDataChanged, this, &AutoUpdater::metaData);
    connect(download->reply, &QNetworkReply::readyRead, this, &AutoUpdater::readyRead);
    connect(download->reply, &QNetworkReply::finished, this, &AutoUpdater::finished);
    // Only the archive drives the dialog's progress display.
    if (kind == Kind::Archive && m_dialog)
        connect(download->reply, &QNetworkReply::downloadProgress, m_dialog, &AutoUpdaterDialog::stepToDownloadedFile);
    m_download = std::move(download);
}

void AutoUpdater::metaData()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // Signals from a reply that is no longer the current download are ignored.
    if (!m_download || reply != m_download->reply)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // These two statuses are failures at once, without waiting for any body.
    if (status == 304 || status == 404) {
        m_download->failure = QStringLiteral("the site answered with status %1").arg(status);
        // Aborted once the reply has taken in this answer: an abort from
        // within would make it report a second error.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
}

void AutoUpdater::readyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!m_download || reply != m_download->reply)
        return;
    readAvailable(*m_download);
}

void AutoUpdater::readAvailable(Download &download)
{
    QNetworkReply *reply = download.reply;
    if (!download.failure.isEmpty())
        return;
    const QByteArray chunk = reply->readAll();
    // The chunk is read before the status is checked, so the buffer is emptied in either case.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return; // the body of an answer that is no success is dropped
    download.received += chunk.size();
    // With a limit of 4096 and 4000 bytes received, a 200-byte chunk brings the total to 4200 and
    // ends the download.
    if (download.received > download.limit) {
        download.failure = QStringLiteral("the download is longer than %1 bytes").arg(download.limit);
        reply->abort(); // runs finished(), which ends the download
        return;
    }
    if (download.kind != Kind::Archive) {
        download.body.append(chunk);
        return;
    }
    // The archive file is opened on the first accepted chunk, so an error answer never creates it.
    if (!download.file) {
        download.file = std::make_unique<QSaveFile>(updatesFolder() + QStringLiteral("/all.zip"));
        if (!download.file->open(QIODevice::WriteOnly)) {
            download.failure = QStringLiteral("the archive cannot be written: ") + download.file->errorString();
            reply->abort();
            return;
        }
    }
    // Hashed in arrival order, so the digest covers exactly the bytes written to the file.
    download.hash.addData(chunk);
    if (download.file->write(chunk) != chunk.size()) {
        download.failure = QStringLiteral("the archive cannot be written: ") + download.file->errorString();
        reply->abort();
        return;
    }
}

void AutoUpdater::finished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // A stale reply is only deleted; it can no longer affect the current download.
    if (!m_download || reply != m_download->reply) {
        if (reply)
            reply->deleteLater();
        return;
    }
    // The download ends here; what follows may start the next one.
    const std::unique_ptr<Download> download = std::move(m_download);
    // Disconnected, so that no later signal of this reply reaches the updater.
    reply->disconnect(this);
    reply->deleteLater();
    download->manager->deleteLater();

    // Bytes still buffered at the end are read before the outcome is judged, but not after a
    // failure.
    if (download->failure.isEmpty() && reply->error() == QNetworkReply::NoError)
        readAvailable(*download);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The order of tests: the updater's own failure, then a network error, then a status other
    // than 200; only a clean 200 moves on.
    if (!download->failure.isEmpty())
        downloadFailed(*download, download->failure);
    else if (reply->error() != QNetworkReply::NoError)
        downloadFailed(*download, reply->errorString());
    else if (status != 200)
        downloadFailed(*download, QStringLiteral("the site answered with status %1").arg(status));
    else
        workWithDownloaded(*download);
}

void AutoUpdater::downloadFailed(Download &download, const QString &reason)
{
    const QString what = download.kind == Kind::Description ? QStringLiteral("the update description")
        : download.kind == Kind::Signature                  ? QStringLiteral("the description's signature")
                                                            : QStringLiteral("the update archive");
    // An archive failure ends the whole update with a message. A description or signature failure
    // only logs and drops the held description; the next check starts afresh.
    if (download.kind == Kind::Archive) {
        download.file.reset(); // its temporary file goes with it
        updateFailed(QStringLiteral("%1 was not downloaded: %2").arg(what, reason));
        return;
    }
    log(QStringLiteral("check failed: %1 was not downloaded: %2").arg(what, reason));
    m_description.clear();
}

void AutoUpdater::workWithDownloaded(Download &download)
{
    switch (download.kind) {
    case Kind::Description:
        // The description is held until its signature arrives, so the two are always fetched in
        // this order.
        m_description = download.body;
        startDownload(Kind::Signature, siteAddress() + QStringLiteral("/updates/config.ini.sig"));
        break;
    case Kind::Signature:
        workWithDescription(download.body);
        break;
    case Kind::Archive:
        installUpdate(download);
        break;
    }
}

void AutoUpdater::workWithDescription(const QByteArray &signature)
{
    QString reason;
    const bool taken = takeDescription(signature, &reason);
    // The raw description is dropped after verification, whatever the outcome.
    m_description.clear();
    if (!taken) {
        log(QStringLiteral("update description refused: ") + reason);
        return;
    }
    m_settings->sync();
    const int installed = m_settings->readVersion();
    // Only equal numbers count as up to date: with 12 installed and 11 offered, 11 is still
    // offered.
    if (installed == m_newVersion) {
        log(QStringLiteral("the site offers the installed version %1").arg(installed));
        if (m_byUser)
            MessageBoxes::information(
                m_parent, QStringLiteral("Korvel updater"), QStringLiteral("The program has the latest version."));
        return;
    }
    // Any other number is offered, a lower one too.
    if (m_updating) {
        log(QStringLiteral("version %1 is already on offer").arg(m_newVersion));
        return;
    }
    log(QStringLiteral("version %1 offered in place of %2").arg(m_newVersion).arg(installed));
    offer();
}

bool AutoUpdater::takeDescription(const QByteArray &signature, QString *reason)
{
    // The signature is checked first; nothing of an unverified description is written or parsed.
    if (!verifyUpdateDescription(m_description,
            signature,
            m_settings->value(ConfigKeys::updatePublicKey(), ConfigDefaults::updatePublicKey()).toString(),
            reason))
        return false;

    // Read under a temporary name; only a description found whole is renamed.
    QTemporaryFile file(updatesFolder() + QStringLiteral("/.config.ini-XXXXXX"));
    // Written to a temporary file because QSettings reads INI data only from a file.
    if (!file.open() || file.write(m_description) != m_description.size() || !file.flush()) {
        *reason = QStringLiteral("it cannot be written: ") + file.errorString();
        return false;
    }
    int version = 0;
    bool reinstall = false;
    QString chromeName;
    QString chromeVersion;
    QByteArray sha256;
    qint64 size = 0;
    {
        // Scoped, so QSettings is gone before the file is closed and renamed.
        QSettings description(file.fileName(), QSettings::IniFormat);
        version = description.value(QStringLiteral("config/version")).toInt();
        reinstall = description.value(QStringLiteral("plugins/pluginsFullReinstall")).toBool();
        chromeName = description.value(QStringLiteral("chromePlugin/name")).toString();
        chromeVersion = description.value(QStringLiteral("chromePlugin/ver")).toString();
        sha256 = description.value(QStringLiteral("config/archiveSha256")).toString().toLatin1();
        bool ok = false;
        size = description.value(QStringLiteral("config/archiveSize")).toString().toLongLong(&ok);
        // A missing or non-numeric size becomes 0, which is refused below.
        if (!ok)
            size = 0;
    }
    static const QRegularExpression hexDigest(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hexDigest.match(QString::fromLatin1(sha256)).hasMatch()) {
        *reason = QStringLiteral("config/archiveSha256 is not 64 lower-case hex digits");
        return false;
    }
    if (size <= 0) {
        *reason = QStringLiteral("config/archiveSize is not a number above 0");
        return false;
    }
    file.close();
    const QString target = updatesFolder() + QLatin1Char('/') + descriptionName();
    // Moves the verified file over config.ini. If this fails, the temporary file is still removed
    // automatically.
    if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        *reason = QStringLiteral("it cannot be renamed \"%1\"").arg(target);
        return false;
    }
    // After the rename the temporary name no longer exists, so automatic removal is switched off.
    file.setAutoRemove(false);

    // Members change only after every test has passed, so a refused description leaves the
    // previous values.
    m_newVersion = version;
    m_fullReinstall = reinstall;
    m_chromePluginName = chromeName;
    m_chromePluginVersion = chromeVersion;
    m_archiveSha256 = sha256;
    m_archiveSize = size;
    return true;
}

void AutoUpdater::offer()
{
    // Leftovers of earlier attempts are removed; config.ini is kept.
    clearUpdatesDir(updatesFolder());
    // This stays set while the dialog is open, so later checks log rather than offer again.
    m_updating = true;
    m_dialog = new AutoUpdaterDialog(m_parent);
    if (m_historyOpener)
        m_dialog->setHistoryOpener(m_historyOpener);
    connect(m_dialog, &AutoUpdaterDialog::download, this, &AutoUpdater::startUpdate);
    connect(m_dialog, &AutoUpdaterDialog::cancel, this, &AutoUpdater::stopUpdate);
    m_dialog->show();
}

void AutoUpdater::startUpdate()
{
    // A second download request during an installation is ignored.
    if (m_installing)
        return;
    if (m_download) {
        log(QStringLiteral("a running check is dropped for the archive's download"));
        cancelDownload();
    }
    // Set before the download starts, so checkUpdate() skips from here on.
    m_installing = true;
    log(QStringLiteral("downloading version %1").arg(m_newVersion));
    startDownload(Kind::Archive, siteAddress() + QStringLiteral("/updates/all.zip"));
    if (!m_download)
        updateFailed(QStringLiteral("the archive's address is not valid"));
}

void AutoUpdater::installUpdate(Download &download)
{
    // Nothing of the archive is used before it is found to be the one the
    // signed description vouches for.
    QString reason;
    // Size first, then hash, then commit: an archive 10 bytes short gets the size reason and is
    // discarded without a commit.
    if (download.received != m_archiveSize)
        reason = QStringLiteral("the archive has %1 bytes, not %2").arg(download.received).arg(m_archiveSize);
    else if (download.hash.result().toHex() != m_archiveSha256)
        reason = QStringLiteral("the archive's SHA-256 differs from the description's");
    else if (!download.file || !download.file->commit())
        reason = QStringLiteral("the archive cannot be written: ")
            + (download.file ? download.file->errorString() : QStringLiteral("no data"));
    // Resetting an uncommitted QSaveFile discards it; a committed one has already become all.zip.
    download.file.reset();
    const QString updates = updatesFolder();
    // Each step runs only when the previous one succeeded, and a failing step fills in the reason.
    if (reason.isEmpty() && extractZip(updates + QStringLiteral("/all.zip"), updates, &reason)
        && checkInstaller(&reason)) {
        // Extension updates come before the installer; their failures are only logged or shown and
        // never stop the update.
        applyPluginUpdates();
        if (installPatcher(&reason)) {
            const QString installer = m_folder + QLatin1Char('/') + installerName();
            qint64 pid = 0;
            if (QProcess::startDetached(installer, {}, m_folder, &pid)) {
                log(QStringLiteral("version %1 handed to the installer").arg(m_newVersion));
                // kv_tray ends once the installer holds its lock (or has
                // ended): the start script sees one of them running all along.
                waitForLockHolder(patcherLockFile(), pid);
                // The dialog is closed before the event loop is left.
                if (m_dialog) {
                    m_dialog->close();
                    m_dialog->deleteLater();
                }
                m_leaveEventLoop();
                return;
            }
            reason = QStringLiteral("the installer \"%1\" does not start").arg(installer);
        }
    }
    // Reached with the reason of whichever step failed.
    updateFailed(reason);
}

bool AutoUpdater::extractZip(const QString &zipFile, const QString &folder, QString *reason)
{
    UnZip unzip;
    UnZip::Result result = unzip.openArchive(zipFile);
    // Extraction runs only when the archive opened, and the archive is closed whatever the result.
    if (result == UnZip::Result::Done)
        result = unzip.extractAll(folder);
    if (result != UnZip::Result::Done)
        *reason = QStringLiteral("\"%1\" was not extracted: %2").arg(zipFile, unzip.errorString());
    unzip.closeArchive();
    return result == UnZip::Result::Done;
}

bool AutoUpdater::checkInstaller(QString *reason) const
{
    const QFileInfo installer(updatesFolder() + QStringLiteral("/tray/") + installerName());
    // A link is refused even if it points to an executable, and so is a folder or a file without
    // execute permission.
    if (installer.isSymLink() || !installer.isFile() || !installer.isExecutable()) {
        *reason = QStringLiteral("the archive holds no executable file \"tray/%1\"").arg(installerName());
        return false;
    }
    return true;
}

QString AutoUpdater::pluginsFolder() const
{
    return updatesFolder() + QStringLiteral("/plugins");
}

void AutoUpdater::setBrowserLocations(const BrowserLocations &browsers)
{
    m_browsers = browsers;
}

void AutoUpdater::applyPluginUpdates()
{
    unpackPlugins();
    installChromePlugin();
    installMozillaPlugin();
}

void AutoUpdater::unpackPlugins()
{
    m_chromePackage.clear();
    m_firefoxPackage.clear();
    // Without a plugins folder both packages stay empty, and the extension steps do nothing.
    if (!QFileInfo(pluginsFolder()).isDir())
        return;
    m_chromePackage = unpackPackage(QStringLiteral("*.crx"), QStringLiteral("chrome"));
    m_firefoxPackage = unpackPackage(QStringLiteral("*.xpi"), QStringLiteral("mozilla"));
}

QString AutoUpdater::unpackPackage(const QString &pattern, const QString &unpacked)
{
    const QDir plugins(pluginsFolder());
    // Sorted by name, ignoring case; only the first matching package is used.
    const QStringList packages = plugins.entryList({ pattern }, QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (packages.isEmpty())
        return QString();
    const QString package = plugins.absoluteFilePath(packages.first());
    // For a full reinstall the package is handed to the browser as it is, not unpacked.
    if (m_fullReinstall)
        return package;
    // A Chrome package is a ZIP archive behind a header of its own.
    const QString archive = package.left(package.size() - 3) + QStringLiteral("zip");
    // For example, ext.crx becomes ext.zip, which is removed after extraction. Outside a full
    // reinstall, the returned path only marks that a package was found.
    QFile::rename(package, archive);
    // Extracts into plugins/chrome or plugins/mozilla, the folders the install steps look for.
    plugins.mkdir(unpacked);
    const QString folder = plugins.absoluteFilePath(unpacked);
    QString reason;
    if (!extractZip(archive, folder, &reason)) {
        // Half a package must not replace part of an installed extension.
        log(QStringLiteral("the browser-extension package is not applied: ") + reason);
        QDir(folder).removeRecursively();
    }
    QFile::remove(archive);
    return package;
}

void AutoUpdater::installChromePlugin()
{
    if (m_chromePackage.isEmpty())
        return;
    if (m_fullReinstall) {
        const QString chrome = m_browsers.chromeProgram();
        // With no browser program known, the full reinstall of this extension is skipped.
        if (chrome.isEmpty())
            return;
        QSettings description(updatesFolder() + QLatin1Char('/') + descriptionName(), QSettings::IniFormat);
        // Records plugins/chromeInstalled = true in the kept config.ini before the browser is
        // started.
        description.setValue(QStringLiteral("plugins/chromeInstalled"), true);
        description.sync();
        if (!QProcess::startDetached(chrome, { m_chromePackage }))
            processError(QProcess::FailedToStart); // a detached start tells only through its result
        return;
    }
    const QString unpacked = pluginsFolder() + QStringLiteral("/chrome");
    if (!QFileInfo(unpacked).isDir())
        return;
    // The name becomes a folder of the user's profile.
    if (!isChromeExtensionId(m_chromePluginName)) {
        log(QStringLiteral("Chrome step skipped: chromePlugin/name \"%1\" is no extension identifier")
                .arg(m_chromePluginName));
        return;
    }
    // With no installed version folder, the user is warned and nothing is copied.
    const QString installed = findChromeExtensionDir();
    if (installed.isEmpty()) {
        MessageBoxes::warning(nullptr, QStringLiteral("Error"), QStringLiteral("Chrome plugin incorrect locate!"));
        return;
    }
    copyPluginFiles(unpacked, QStringLiteral("/"), installed);
}

void AutoUpdater::installMozillaPlugin()
{
    if (m_firefoxPackage.isEmpty())
        return;
    if (m_fullReinstall) {
        // Any earlier launcher object is deleted before a new one is made.
        delete m_firefoxLauncher;
        m_firefoxLauncher = new QProcess(this);
        m_firefoxLauncher->setProgram(m_browsers.firefoxProgram());
        m_firefoxLauncher->setArguments({ QStringLiteral("file://%1").arg(m_firefoxPackage) });
        if (m_firefoxLauncher->program().isEmpty() || !m_firefoxLauncher->startDetached())
            processError(QProcess::FailedToStart);
        return;
    }
    const QString unpacked = pluginsFolder() + QStringLiteral("/mozilla");
    if (!QFileInfo(unpacked).isDir())
        return;
    const QString installed = findFirefoxExtensionDir();
    // Without an installed extension folder, the step is skipped silently.
    if (!installed.isEmpty())
        copyPluginFiles(unpacked, QStringLiteral("/"), installed);
}

void AutoUpdater::processError(QProcess::ProcessError error)
{
    MessageBoxes::warning(
        nullptr, QStringLiteral("Error"), QStringLiteral("Browser launching error: %1").arg(static_cast<int>(error)));
}

QString AutoUpdater::findChromeExtensionDir() const
{
    // The first version folder by name; "." and ".." are never taken for one.
    const QDir base(m_browsers.chromeExtensionsFolder() + QLatin1Char('/') + m_chromePluginName);
    if (!base.exists())
        return QString();
    // Sorted by name, ignoring case: of "1.2_0" and "1.10_0", "1.10_0" comes first and is taken.
    const QStringList versions = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    return versions.isEmpty() ? QString() : base.absoluteFilePath(versions.first());
}

QString AutoUpdater::findFirefoxExtensionDir() const
{
    const QStringList profiles = m_browsers.firefoxProfiles();
    if (profiles.isEmpty())
        return QString();
    // Only the first profile listed is updated.
    const QString folder = profiles.first() + QStringLiteral("/extensions/") + BrowserLocations::firefoxExtensionId();
    return QFileInfo(folder).isDir() ? folder : QString();
}

void AutoUpdater::copyPluginFiles(const QString &source, const QString &relative, const QString &target)
{
    // Each file replaces its namesake whole or not at all; a file that cannot
    // replace it stays where it was.
    QDir().mkpath(target + relative);
    // Recursive: relative grows by one folder name per level, for example "/" and then "/locale/".
    const QDir from(source + relative);
    for (const QString &name : from.entryList(QDir::Files | QDir::Hidden)) {
        QString reason;
        // A replaced file is removed from the source, while one that failed stays there.
        if (copyOver(from.filePath(name), target + relative + name, &reason))
            QFile::remove(from.filePath(name));
        else
            log(QStringLiteral("\"%1\" was not replaced: %2").arg(target + relative + name, reason));
    }
    for (const QString &name : from.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        copyPluginFiles(source, relative + name + QLatin1Char('/'), target);
        // rmdir succeeds only on an emptied folder, so folders still holding failed files remain.
        from.rmdir(name);
    }
}

bool AutoUpdater::installPatcher(QString *reason)
{
    // The old installer stays whole until the new one is in its place.
    const QString source = updatesFolder() + QStringLiteral("/tray/") + installerName();
    const QString target = m_folder + QLatin1Char('/') + installerName();
    QString why;
    // copyOver either replaces the target whole or leaves it, so a failed copy keeps the old
    // installer.
    if (!copyOver(source, target, &why)) {
        *reason = QStringLiteral("the installer cannot be put in place as \"%1\": %2").arg(target, why);
        return false;
    }
    // A source that cannot be removed is only logged; the installation goes on.
    if (!QFile::remove(source))
        log(QStringLiteral("\"%1\" could not be removed").arg(source));
    return true;
}

void AutoUpdater::updateFailed(const QString &reason)
{
    log(QStringLiteral("update failed: ") + reason);
    // Everything but config.ini is cleared and both flags are reset, so a later check can offer
    // the update again.
    clearUpdatesDir(updatesFolder());
    if (m_dialog) {
        m_dialog->close();
        m_dialog->deleteLater();
    }
    m_dialog = nullptr;
    m_updating = false;
    m_installing = false;
    MessageBoxes::warning(m_parent,
        QStringLiteral("Korvel updater"),
        QStringLiteral("The update could not be installed. The program stays at its current version."));
}

void AutoUpdater::stopUpdate()
{
    m_updating = false;
    // deleteLater, not delete, because this runs from the dialog's own cancel signal.
    if (m_dialog)
        m_dialog->deleteLater();
    m_dialog = nullptr;
}

void AutoUpdater::clearUpdatesDir(const QString &path)
{
    // Everything but files named "config.ini" goes; folders go once empty. A
    // link is removed as a link and never followed, so that clearing cannot
    // reach outside "updates".
    QDir folder(path);
    const QFileInfoList entries =
        folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        // Tested before isDir, because isDir follows links.
        if (entry.isSymLink()) {
            QFile::remove(entry.filePath());
        } else if (entry.isDir()) {
            clearUpdatesDir(entry.filePath());
            folder.rmdir(entry.fileName());
        } else if (entry.fileName() != descriptionName()) {
            QFile::remove(entry.filePath());
        }
    }
}

} // namespace kv::tray
