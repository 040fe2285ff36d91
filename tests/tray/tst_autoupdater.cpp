/*
 * Tests the tray's automatic updater and its offer dialog against a fake HTTP site and a fresh
 * program folder for each test. Each test configures its UpdaterSetup by setting values,
 * publishing signed descriptions or setting routes, then makes an AutoUpdater and calls
 * checkUpdate. It then reads the outcome from the site's requests, the log since the last mark,
 * the recorded message boxes, the updates folder and the dialog. The later tests drive
 * AutoUpdaterDialog alone: progress, buttons, the history button and its layout at several font
 * sizes. Because updaterTimings is shared by the whole process, cleanup restores the transfer
 * timeout that one test shortens.
 */
#include <memory>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "common/log.h"
#include "tests/support/windowtesting.h"
#include "tests/tray/updatertesting.h"
#include "tray/dialogs/autoupdater.h"
#include "tray/dialogs/autoupdaterdialog.h"
#include "tray/dialogs/updatesignature.h"

using kv::test::child;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::MessageBoxRecorder;
using kv::test::publishUpdate;
using kv::test::readBytes;
using kv::test::updateDescription;
using kv::test::UpdaterSetup;
using kv::test::UpdateSigner;
using kv::test::writeBytes;
using kv::tray::AutoUpdater;
using kv::tray::AutoUpdaterDialog;

// Registers HttpResponse so answersOtherThanSuccess_data can use it as a column type and QFETCH
// can read it back.
Q_DECLARE_METATYPE(HttpResponse)

namespace {

// These 13 bytes are the archive named in most generated descriptions, the same count as
// archiveSize=13 in the hand-written description of refusedDescriptionsChangeNothing_data.
const QByteArray archiveBytes = QByteArrayLiteral("archive bytes");

// The paths of the requests a server received, with their queries.
QList<QByteArray> targets(const FakeHttpServer &server)
{
    // Kept in the order the server recorded them, so callers can check which request came first.
    QList<QByteArray> found;
    for (const auto &request : server.requests())
        found << request.target;
    return found;
}

// True only when the target is the path, a "?" and one or more digits: "/updates/config.ini?4821"
// matches "/updates/config.ini", but "/updates/config.ini" alone and "/updates/config.ini.sig?7"
// do not.
bool isRandomQuery(const QByteArray &target, const QByteArray &path)
{
    // Escaping makes the dots in the path literal, so "config.ini" cannot match "configXini".
    return QRegularExpression(QStringLiteral("^%1\\?\\d+$").arg(QRegularExpression::escape(QString::fromLatin1(path))))
        .match(QString::fromLatin1(target))
        .hasMatch();
}

} // namespace

// QTest runs each slot between init and cleanup, and each _data slot supplies the rows of the test
// with the same name.
class TestAutoUpdater : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signatureCheck_data();
    void signatureCheck();
    void periodicTimerFollowsTheFrequency_data();
    void periodicTimerFollowsTheFrequency();
    void checksThatDoNothing_data();
    void checksThatDoNothing();
    void offersAnyOtherVersion_data();
    void offersAnyOtherVersion();
    void sameVersionIsToldOnlyWhenAsked();
    void refusedDescriptionsChangeNothing_data();
    void refusedDescriptionsChangeNothing();
    void answersOtherThanSuccess_data();
    void answersOtherThanSuccess();
    void siteThatNeverAnswers();
    void repeatedChecksShowOneDialog();
    void clearsTheUpdateFolderBeforeTheOffer();
    void downloadsThroughTheProxy_data();
    void downloadsThroughTheProxy();

    void dialogProgress_data();
    void dialogProgress();
    void dialogButtons();
    void historyOpensTheReleaseNotes_data();
    void historyOpensTheReleaseNotes();
    void dialogScreenshot_data();
    void dialogScreenshot();

private:
    // The updater has no parent, so the unique_ptr owns it and deletes it when the test returns,
    // before cleanup removes the folder.
    std::unique_ptr<AutoUpdater> makeUpdater() { return std::make_unique<AutoUpdater>(nullptr); }
    // Only log text written since the setup's last mark, so sameVersionIsToldOnlyWhenAsked can
    // call markLog and then look at its second check alone.
    QString logSince() const { return m_setup->logSince(); }
    // Resolves relative to the current test's program folder, which changes with every init.
    QString path(const QString &relative) const { return m_setup->path(relative); }

    QTemporaryDir m_home; // the working directory between tests, and "sync.log"
    std::unique_ptr<UpdaterSetup> m_setup; // the program folder of one test
};

void TestAutoUpdater::initTestCase()
{
    // The working directory must be set before the log is first made, so that the log file lands
    // in m_home as the field's comment says.
    QVERIFY(QDir::setCurrent(m_home.path()));
    kv::Log::instance();
}

void TestAutoUpdater::init()
{
    // Each test gets a new program folder inside m_home and its own fake site, signer and message
    // box recorder.
    m_setup = std::make_unique<UpdaterSetup>(m_home.path());
    QVERIFY(m_setup->isValid());
}

void TestAutoUpdater::cleanup()
{
    // Resetting first removes the test's folder; the timeout goes back to 60000 ms because
    // siteThatNeverAnswers lowers the process-wide value to 300.
    m_setup.reset();
    kv::tray::updaterTimings().updateTransferTimeout = 60000;
}

void TestAutoUpdater::signatureCheck_data()
{
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("reason"); // empty: the signature is good

    // Two signers with different keys, so the "another key" row has a signature that is valid but
    // made under the wrong key.
    const UpdateSigner signer;
    const UpdateSigner other;
    const QByteArray text = updateDescription(13, archiveBytes);
    const QByteArray signature = signer.sign(text);
    QByteArray changed = text;
    // Flips the lowest bit of the middle byte; for a 200-byte description that is byte 100. This
    // keeps the length the same while changing the content.
    changed[changed.size() / 2] = static_cast<char>(changed.at(changed.size() / 2) ^ 1);
    // Valid base64 that decodes to 63 bytes, so the check must fail on length and not on encoding.
    const QByteArray shortSignature = QByteArray::fromBase64(signature).left(63).toBase64();

    QTest::addRow("good") << text << signature << signer.publicKey() << QString();
    // A trailing CRLF after the base64 is still accepted, the way a .sig file often ends.
    QTest::addRow("good, with a line end") << text << QByteArray(signature + "\r\n") << signer.publicKey() << QString();
    QTest::addRow("one byte changed") << changed << signature << signer.publicKey() << QStringLiteral("does not match");
    QTest::addRow("another key") << text << signature << other.publicKey() << QStringLiteral("does not match");
    QTest::addRow("signature not base64")
        << text << QByteArray("not*base64!") << signer.publicKey() << QStringLiteral("signature is not");
    QTest::addRow("signature of 63 bytes")
        << text << shortSignature << signer.publicKey() << QStringLiteral("signature is not");
    // The three key rows fail before any signature comparison and all report "key is not".
    QTest::addRow("empty key") << text << signature << QString() << QStringLiteral("key is not");
    QTest::addRow("malformed key") << text << signature << QStringLiteral("AAAA") << QStringLiteral("key is not");
    QTest::addRow("key not base64") << text << signature << QStringLiteral("@@@@") << QStringLiteral("key is not");
}

void TestAutoUpdater::signatureCheck()
{
    QFETCH(QByteArray, description);
    QFETCH(QByteArray, signature);
    QFETCH(QString, key);
    QFETCH(QString, reason);

    QString why;
    // why carries the reason for a refusal; QString::contains of an empty string is true, so the
    // second check only has force on the refused rows.
    const bool good = kv::tray::verifyUpdateDescription(description, signature, key, &why);
    QCOMPARE(good, reason.isEmpty());
    QVERIFY2(why.contains(reason), qPrintable(why));
}

void TestAutoUpdater::periodicTimerFollowsTheFrequency_data()
{
    QTest::addColumn<QVariant>("frequency");
    QTest::addColumn<int>("interval"); // 0: no periodic check

    QTest::addRow("30 minutes") << QVariant(30) << 1800000;
    // 35791 minutes is 2147460000 ms, just under INT_MAX (2147483647); 35792 would overflow an
    // int, so the "40000" row must leave the timer stopped.
    QTest::addRow("largest") << QVariant(35791) << 35791 * 60000;
    // A missing, zero, negative or out-of-range frequency each means no periodic check.
    QTest::addRow("missing") << QVariant() << 0;
    QTest::addRow("0") << QVariant(0) << 0;
    QTest::addRow("-5") << QVariant(-5) << 0;
    QTest::addRow("40000") << QVariant(40000) << 0;
}

void TestAutoUpdater::periodicTimerFollowsTheFrequency()
{
    QFETCH(QVariant, frequency);
    QFETCH(int, interval);

    m_setup->setConfig(QStringLiteral("autoupdater/frequency"), frequency);
    auto updater = makeUpdater();
    // child finds the timer by its object name and fails the test if it is absent.
    auto *timer = child<QTimer>(updater.get(), QStringLiteral("checkTimer"));
    QCOMPARE(timer->isActive(), interval > 0);
    if (interval > 0)
        QCOMPARE(timer->interval(), interval);
}

void TestAutoUpdater::checksThatDoNothing_data()
{
    QTest::addColumn<QVariant>("update");
    QTest::addColumn<QVariant>("key");
    QTest::addColumn<QString>("logged");

    // The two rows where checks are off stop silently; the key rows get past that point and log
    // that the key is missing.
    QTest::addRow("checks switched off") << QVariant(false) << QVariant(QStringLiteral("key")) << QString();
    QTest::addRow("checks not set") << QVariant() << QVariant(QStringLiteral("key")) << QString();
    QTest::addRow("no key") << QVariant(true) << QVariant() << QStringLiteral("updater: no update key");
    QTest::addRow("empty key") << QVariant(true) << QVariant(QString()) << QStringLiteral("updater: no update key");
}

void TestAutoUpdater::checksThatDoNothing()
{
    QFETCH(QVariant, update);
    QFETCH(QVariant, key);
    QFETCH(QString, logged);

    m_setup->setConfig(QStringLiteral("autoupdater/update"), update);
    m_setup->setConfig(QStringLiteral("autoupdater/publicKey"), key);
    // A valid update is on offer, so any request or dialog would come from the check and not from
    // a lack of updates.
    publishUpdate(m_setup->site, m_setup->signer, updateDescription(13, archiveBytes));

    auto updater = makeUpdater();
    // Both the forced and the unforced form are tried, and neither may start anything.
    updater->checkUpdate(true);
    updater->checkUpdate(false);
    // Each download has an access manager of its own, made at once.
    QVERIFY(updater->findChildren<QNetworkAccessManager *>().isEmpty());
    // No request, no updates folder, no dialog and no message box: the check ends before any
    // network or disk work.
    QVERIFY(m_setup->site.requests().isEmpty());
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("updates"))));
    QVERIFY(!updater->dialog());
    QVERIFY(m_setup->boxes.boxes.isEmpty());
    if (!logged.isEmpty())
        QVERIFY2(logSince().contains(logged), qPrintable(logSince()));
}

void TestAutoUpdater::offersAnyOtherVersion_data()
{
    QTest::addColumn<int>("version");

    // Version 12 is installed; the offer follows any difference, so the older version 11 is
    // offered too.
    QTest::addRow("newer") << 13;
    QTest::addRow("older") << 11;
}

void TestAutoUpdater::offersAnyOtherVersion()
{
    QFETCH(int, version);

    // Extra sections after the required keys do not stop the offer.
    const QByteArray description = updateDescription(
        version, archiveBytes, "[chromePlugin]\nname=abc\nver=1.2\n[plugins]\npluginsFullReinstall=false\n");
    publishUpdate(m_setup->site, m_setup->signer, description);
    auto updater = makeUpdater();
    updater->checkUpdate(false);
    // QTRY_ keeps the event loop running until both replies have been processed and the dialog is
    // shown.
    QTRY_VERIFY(updater->dialog() && updater->dialog()->isVisible());
    QVERIFY(updater->isUpdating());

    const QList<QByteArray> sent = targets(m_setup->site);
    // Exactly two requests, the description and then its signature, each with a numeric query
    // added to the path.
    QCOMPARE(sent.size(), 2);
    QVERIFY2(isRandomQuery(sent.at(0), "/updates/config.ini"), sent.at(0).constData());
    QVERIFY2(isRandomQuery(sent.at(1), "/updates/config.ini.sig"), sent.at(1).constData());
    // The accepted description is stored byte for byte in the updates folder.
    QCOMPARE(readBytes(path(QStringLiteral("updates/config.ini"))), description);
    QVERIFY2(logSince().contains(QStringLiteral("updater: version %1 offered in place of 12").arg(version)),
        qPrintable(logSince()));

    AutoUpdaterDialog *dialog = updater->dialog();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Updater"));
    // With CustomizeWindowHint only the listed hints apply, so the window has no close button and
    // can only be answered through its buttons.
    QCOMPARE(dialog->windowFlags(),
        Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
            | Qt::CustomizeWindowHint);
    QVERIFY(!dialog->isModal());
    QCOMPARE(child<QLabel>(dialog, QStringLiteral("textLabel"))->text(),
        QStringLiteral("Download and install the new version?"));
    // The progress bar stays hidden until a download starts.
    QVERIFY(!child<QProgressBar>(dialog, QStringLiteral("progressBar"))->isVisible());
    QCOMPARE(child<QPushButton>(dialog, QStringLiteral("historyButton"))->text(), QStringLiteral("History"));
    QCOMPARE(child<QPushButton>(dialog, QStringLiteral("yesPushButton"))->text(), QStringLiteral("Yes"));
    QCOMPARE(child<QPushButton>(dialog, QStringLiteral("noPushButton"))->text(), QStringLiteral("No"));
    // An offer uses the dialog only; no message box is shown alongside it.
    QVERIFY(m_setup->boxes.boxes.isEmpty());
}

void TestAutoUpdater::sameVersionIsToldOnlyWhenAsked()
{
    // The site offers the same version that is installed, 12.
    publishUpdate(m_setup->site, m_setup->signer, updateDescription(12, archiveBytes));
    auto updater = makeUpdater();

    // An unforced check only logs that nothing is new.
    updater->checkUpdate(false);
    QTRY_VERIFY(logSince().contains(QStringLiteral("updater: the site offers the installed version 12")));
    QVERIFY(m_setup->boxes.boxes.isEmpty());
    QVERIFY(!updater->dialog());

    // Marks the log so that the next logSince covers only the forced check.
    m_setup->markLog();
    // A forced check tells the user through one information box, and still makes no dialog.
    updater->checkUpdate(true);
    QTRY_COMPARE(m_setup->boxes.boxes.size(), 1);
    QCOMPARE(m_setup->boxes.boxes.first().icon, QMessageBox::Information);
    QCOMPARE(m_setup->boxes.boxes.first().title, QStringLiteral("Korvel updater"));
    QCOMPARE(m_setup->boxes.boxes.first().text, QStringLiteral("The program has the latest version."));
    QVERIFY(!updater->dialog());
}

void TestAutoUpdater::refusedDescriptionsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<QByteArray>("signedText"); // what the signature is made over
    QTest::addColumn<bool>("otherKey");
    QTest::addColumn<bool>("noSignature");
    QTest::addColumn<QString>("logged");

    const QByteArray good = updateDescription(13, archiveBytes);
    QByteArray changed = good;
    changed.replace("version=13", "version=14");
    // The signature covers the original text while the site serves the copy with version=14.
    QTest::addRow("changed after signing")
        << changed << good << false << false << QStringLiteral("signature does not match");
    // No signature route is set, so the site answers 404 and that status is logged.
    QTest::addRow("signature missing") << good << good << false << true << QStringLiteral("status 404");
    QTest::addRow("another key") << good << good << true << false << QStringLiteral("signature does not match");
    // Correctly signed, but without an archive digest, so it is refused on content after the
    // signature passes.
    const QByteArray noDigest = "[config]\nversion=13\narchiveSize=13\n";
    QTest::addRow("no archive digest") << noDigest << noDigest << false << false
                                       << QStringLiteral("archiveSha256 is not");
    // An empty archive gives archiveSize 0, which is refused.
    const QByteArray emptyArchive = updateDescription(13, QByteArray());
    QTest::addRow("archive size 0") << emptyArchive << emptyArchive << false << false
                                    << QStringLiteral("archiveSize is not");
    // 65 × 1024 = 66560 bytes of padding alone already exceeds the 65536-byte limit.
    const QByteArray big = good + "[padding]\n" + QByteArray(65 * 1024, 'x') + '\n';
    QTest::addRow("description of 65 KiB") << big << big << false << false << QStringLiteral("longer than 65536 bytes");
}

void TestAutoUpdater::refusedDescriptionsChangeNothing()
{
    QFETCH(QByteArray, description);
    QFETCH(QByteArray, signedText);
    QFETCH(bool, otherKey);
    QFETCH(bool, noSignature);
    QFETCH(QString, logged);

    // A description from earlier is already stored; a refused check must leave it byte for byte
    // and add nothing beside it.
    const QByteArray earlier = updateDescription(12, archiveBytes);
    QVERIFY(writeBytes(path(QStringLiteral("updates/config.ini")), earlier));
    const UpdateSigner other;
    // Routes are set directly instead of through publishUpdate, so the description and the
    // signature can disagree.
    m_setup->site.setRoute("/updates/config.ini", HttpResponse::content("text/plain", description));
    if (!noSignature)
        m_setup->site.setRoute("/updates/config.ini.sig",
            HttpResponse::content("text/plain", (otherKey ? other : m_setup->signer).sign(signedText)));

    auto updater = makeUpdater();
    updater->checkUpdate(true);
    QTRY_VERIFY2(logSince().contains(logged), qPrintable(logSince()));
    QVERIFY(!updater->dialog());
    QVERIFY(m_setup->boxes.boxes.isEmpty());
    QCOMPARE(readBytes(path(QStringLiteral("updates/config.ini"))), earlier);
    // The listing includes hidden entries, so a leftover download file would also make this fail.
    QCOMPARE(QDir(path(QStringLiteral("updates"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { QStringLiteral("config.ini") });
}

void TestAutoUpdater::answersOtherThanSuccess_data()
{
    QTest::addColumn<HttpResponse>("answer");
    QTest::addColumn<bool>("offered");

    // The 304 answer has no body, while the 404 and 500 answers carry a plausible body that must
    // still be ignored because of the status.
    HttpResponse notModified;
    notModified.status = 304;
    HttpResponse notFound = HttpResponse::content("text/plain", "[config]\nversion=13\n");
    notFound.status = 404;
    HttpResponse serverError = HttpResponse::content("text/plain", "[config]\nversion=13\n");
    serverError.status = 500;
    QTest::addRow("304") << notModified << false;
    QTest::addRow("404") << notFound << false;
    QTest::addRow("500") << serverError << false;
    // Redirects are followed: to a missing file the check fails, and to the moved copy it
    // succeeds.
    QTest::addRow("301 to a missing file") << HttpResponse::redirect(301, "/missing.ini") << false;
    QTest::addRow("301 to the description") << HttpResponse::redirect(301, "/moved/config.ini") << true;
}

void TestAutoUpdater::answersOtherThanSuccess()
{
    QFETCH(HttpResponse, answer);
    QFETCH(bool, offered);

    const QByteArray description = updateDescription(13, archiveBytes);
    publishUpdate(m_setup->site, m_setup->signer, description);
    m_setup->site.setRoute("/moved/config.ini", HttpResponse::content("text/plain", description));
    // Set after publishUpdate, so it replaces the description route that call made while keeping
    // its signature route.
    m_setup->site.setRoute("/updates/config.ini", answer);

    auto updater = makeUpdater();
    updater->checkUpdate(true);
    if (offered) {
        QTRY_VERIFY(updater->dialog());
        // The redirect target is fetched exactly once.
        QCOMPARE(m_setup->site.requestsFor("/moved/config.ini").size(), 1);
    } else {
        QTRY_VERIFY2(logSince().contains(QStringLiteral("updater: check failed: the update description")),
            qPrintable(logSince()));
        QVERIFY(!updater->dialog());
        QVERIFY(m_setup->boxes.boxes.isEmpty());
        // A failed check writes nothing to the updates folder.
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("updates/config.ini"))));
    }
}

void TestAutoUpdater::siteThatNeverAnswers()
{
    // 300 ms lets the stalled request time out quickly; cleanup puts back 60000.
    kv::tray::updaterTimings().updateTransferTimeout = 300;
    publishUpdate(m_setup->site, m_setup->signer, updateDescription(13, archiveBytes));
    // The signature request gets no answer at all, so only the timeout can end the check.
    m_setup->site.setRoute("/updates/config.ini.sig", HttpResponse::never());
    auto updater = makeUpdater();
    updater->checkUpdate(true);
    QTRY_VERIFY2(logSince().contains(QStringLiteral("updater: check failed: the description's signature")),
        qPrintable(logSince()));
    QVERIFY(!updater->dialog());
    QVERIFY(m_setup->boxes.boxes.isEmpty());

    // Publishing again restores an answering signature route; the next unforced check must then
    // offer the update, so the timed-out check left nothing blocking.
    publishUpdate(m_setup->site, m_setup->signer, updateDescription(13, archiveBytes));
    updater->checkUpdate(false);
    QTRY_VERIFY(updater->dialog());
}

void TestAutoUpdater::repeatedChecksShowOneDialog()
{
    publishUpdate(m_setup->site, m_setup->signer, updateDescription(13, archiveBytes));
    auto updater = makeUpdater();
    updater->checkUpdate(false);
    QTRY_VERIFY(updater->dialog());
    // QPointer becomes null when the dialog is deleted, which the later QTRY_VERIFY waits for.
    QPointer<AutoUpdaterDialog> first = updater->dialog();

    // A forced check while the offer is open still fetches the description and signature again (2
    // signature requests), but it only logs.
    updater->checkUpdate(true);
    QTRY_COMPARE(m_setup->site.requestsFor("/updates/config.ini.sig").size(), 2);
    QTRY_VERIFY(logSince().contains(QStringLiteral("updater: version 13 is already on offer")));
    QCOMPARE(updater->dialog(), first.data());
    int dialogs = 0;
    // Counts the visible offer dialogs among all top-level windows, so a second dialog would show
    // up even if the updater had forgotten it.
    for (QWidget *widget : QApplication::topLevelWidgets())
        dialogs += qobject_cast<AutoUpdaterDialog *>(widget) && widget->isVisible() ? 1 : 0;
    QCOMPARE(dialogs, 1);

    // "No" emits cancel once, ends the update at once and then deletes the dialog.
    QSignalSpy cancelled(first.data(), &AutoUpdaterDialog::cancel);
    QTest::mouseClick(child<QPushButton>(first, QStringLiteral("noPushButton")), Qt::LeftButton);
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(!updater->isUpdating());
    QTRY_VERIFY(!first);
    // After a refusal, a new check offers the update again with a new dialog.
    updater->checkUpdate(false);
    QTRY_VERIFY(updater->dialog());
    QVERIFY(updater->isUpdating());
}

void TestAutoUpdater::clearsTheUpdateFolderBeforeTheOffer()
{
    QTemporaryDir beside; // a folder outside the program folder
    // Old files, a subfolder holding its own config.ini, an old archive, and a link "l" to a
    // folder outside the program folder.
    QVERIFY(writeBytes(beside.filePath(QStringLiteral("keep.txt")), "keep"));
    QVERIFY(writeBytes(path(QStringLiteral("updates/old/a.txt")), "old"));
    QVERIFY(writeBytes(path(QStringLiteral("updates/x/config.ini")), "nested description"));
    QVERIFY(writeBytes(path(QStringLiteral("updates/all.zip")), "old archive"));
    QVERIFY(QFile::link(beside.path(), path(QStringLiteral("updates/l"))));

    const QByteArray description = updateDescription(13, archiveBytes);
    publishUpdate(m_setup->site, m_setup->signer, description);
    auto updater = makeUpdater();
    updater->checkUpdate(false);
    QTRY_VERIFY(updater->dialog());

    QDir updates(path(QStringLiteral("updates")));
    // After the offer only config.ini and x remain: old, all.zip and the link are removed.
    QCOMPARE(updates.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
        (QStringList { QStringLiteral("config.ini"), QStringLiteral("x") }));
    QCOMPARE(readBytes(path(QStringLiteral("updates/config.ini"))), description);
    // The nested description is left unchanged.
    QCOMPARE(readBytes(path(QStringLiteral("updates/x/config.ini"))), QByteArray("nested description"));
    // The link is removed without following it, so the file in the outside folder survives.
    QCOMPARE(readBytes(beside.filePath(QStringLiteral("keep.txt"))), QByteArray("keep"));
}

void TestAutoUpdater::downloadsThroughTheProxy_data()
{
    QTest::addColumn<bool>("useProxy");

    QTest::addRow("proxy on") << true;
    QTest::addRow("proxy off") << false;
}

void TestAutoUpdater::downloadsThroughTheProxy()
{
    QFETCH(bool, useProxy);

    FakeHttpServer proxy;
    // The proxy answers 407 until it gets Basic credentials; it also serves the published update,
    // so a proxied request gets a normal answer.
    proxy.requireProxyAuthorization("proxyuser", "proxy secret");
    const QByteArray description = updateDescription(13, archiveBytes);
    publishUpdate(proxy, m_setup->signer, description);
    // Both servers serve the same signed update, so only the route taken differs between the rows.
    publishUpdate(m_setup->site, m_setup->signer, description);
    m_setup->install.setSetting(QStringLiteral("network/useProxy"), useProxy);
    m_setup->install.setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
    // For example, port 43210 is stored as 108746, which gives 43210 again modulo 65536.
    m_setup->install.setSetting(QStringLiteral("network/proxyPort"), proxy.port() + 65536); // taken modulo 65536
    m_setup->install.setSetting(QStringLiteral("network/proxyUser"), QStringLiteral("proxyuser"));
    m_setup->install.setSetting(QStringLiteral("network/proxyPassword"), QStringLiteral("proxy secret"));

    auto updater = makeUpdater();
    updater->checkUpdate(false);
    QTRY_VERIFY(updater->dialog());
    const FakeHttpServer &used = useProxy ? proxy : m_setup->site;
    const FakeHttpServer &unused = useProxy ? m_setup->site : proxy;
    QVERIFY(unused.requests().isEmpty());
    QCOMPARE(used.requestsFor("/updates/config.ini.sig").size(), useProxy ? 2 : 1); // first answered 407
    if (useProxy) {
        // A proxied request names the site's absolute URL as its target and carries the
        // credentials as Basic base64 of "user:password".
        const auto last = used.requests().last();
        QVERIFY2(
            last.target.startsWith(m_setup->site.url("/updates/config.ini.sig").toEncoded()), last.target.constData());
        QCOMPARE(last.header("Proxy-Authorization"), "Basic " + QByteArray("proxyuser:proxy secret").toBase64());
    }
    // The proxy password never reaches the log.
    QVERIFY(!logSince().contains(QStringLiteral("proxy secret")));
}

void TestAutoUpdater::dialogProgress_data()
{
    QTest::addColumn<qint64>("curr");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("value");

    // 50 of 200 gives 25 and 2 of 3 gives 66, because the percentage is truncated and not rounded.
    QTest::addRow("a quarter") << qint64(50) << qint64(200) << 25;
    QTest::addRow("whole") << qint64(200) << qint64(200) << 100;
    QTest::addRow("truncated") << qint64(2) << qint64(3) << 66;
    // A total of zero or less, 0 of 0, and more than the total each leave the bar at the 40 from
    // the first step.
    QTest::addRow("total 0") << qint64(1) << qint64(0) << 40;
    QTest::addRow("no total") << qint64(5) << qint64(-1) << 40;
    QTest::addRow("nothing of nothing") << qint64(0) << qint64(0) << 40;
    QTest::addRow("beyond the total") << qint64(300) << qint64(200) << 40;
}

void TestAutoUpdater::dialogProgress()
{
    QFETCH(qint64, curr);
    QFETCH(qint64, total);
    QFETCH(int, value);

    AutoUpdaterDialog dialog(nullptr);
    // The first step sets a known 40, so a step that is ignored can be seen.
    dialog.stepToDownloadedFile(40, 100);
    dialog.stepToDownloadedFile(curr, total);
    QCOMPARE(child<QProgressBar>(&dialog, QStringLiteral("progressBar"))->value(), value);
}

void TestAutoUpdater::dialogButtons()
{
    AutoUpdaterDialog dialog(nullptr);
    QSignalSpy download(&dialog, &AutoUpdaterDialog::download);
    QSignalSpy cancel(&dialog, &AutoUpdaterDialog::cancel);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto *yes = child<QPushButton>(&dialog, QStringLiteral("yesPushButton"));
    auto *no = child<QPushButton>(&dialog, QStringLiteral("noPushButton"));
    // Yes has the focus when the dialog opens, so Return starts the download.
    QCOMPARE(QApplication::focusWidget(), yes);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(download.count(), 1);
    // Once the download starts, the progress bar replaces the text, both buttons are disabled, and
    // the dialog stays open without cancelling.
    QVERIFY(child<QProgressBar>(&dialog, QStringLiteral("progressBar"))->isVisible());
    QVERIFY(!child<QLabel>(&dialog, QStringLiteral("textLabel"))->isVisible());
    QVERIFY(!yes->isEnabled() && !no->isEnabled());
    QVERIFY(dialog.isVisible());
    QCOMPARE(cancel.count(), 0);

    // A separate dialog, because the first one can no longer be answered with No.
    AutoUpdaterDialog refused(nullptr);
    QSignalSpy refusedDownload(&refused, &AutoUpdaterDialog::download);
    QSignalSpy refusedCancel(&refused, &AutoUpdaterDialog::cancel);
    refused.show();
    QTest::mouseClick(child<QPushButton>(&refused, QStringLiteral("noPushButton")), Qt::LeftButton);
    QCOMPARE(refusedCancel.count(), 1);
    // No hides the dialog and emits cancel but never download.
    QVERIFY(!refused.isVisible());
    QCOMPARE(refusedDownload.count(), 0);
}

// "History" opens the release notes an installed update left in the program
// folder, and is disabled while there are none.
void TestAutoUpdater::historyOpensTheReleaseNotes_data()
{
    QTest::addColumn<QByteArray>("notes"); // null: no "history.txt"
    QTest::addColumn<bool>("enabled");

    // A null array writes no file, while an empty one writes a zero-byte file; both leave History
    // disabled.
    QTest::addRow("none") << QByteArray() << false;
    QTest::addRow("an empty file") << QByteArray("") << false;
    QTest::addRow("notes") << QByteArray("Version 13: faster scans.\n") << true;
}

void TestAutoUpdater::historyOpensTheReleaseNotes()
{
    QFETCH(QByteArray, notes);
    QFETCH(bool, enabled);
    if (!notes.isNull())
        QVERIFY(writeBytes(path(QStringLiteral("history.txt")), notes));

    AutoUpdaterDialog dialog(nullptr);
    QList<QUrl> opened;
    // The opener is replaced, so the URL is recorded instead of being opened in another program.
    dialog.setHistoryOpener([&opened](const QUrl &url) {
        opened << url;
    });
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *history = child<QPushButton>(&dialog, QStringLiteral("historyButton"));
    QCOMPARE(history->isEnabled(), enabled);
    // A click on a disabled button emits nothing, so opened stays empty in those rows.
    QTest::mouseClick(history, Qt::LeftButton);
    QCOMPARE(
        opened, enabled ? QList<QUrl> { QUrl::fromLocalFile(path(QStringLiteral("history.txt"))) } : QList<QUrl>());
    // Nothing is downloaded for it, and the offer stays.
    QVERIFY(m_setup->site.requests().isEmpty());
    QVERIFY(dialog.isVisible());
}

void TestAutoUpdater::dialogScreenshot_data()
{
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font
    QTest::addColumn<bool>("downloading");

    QTest::addRow("offer-9pt") << 9 << false;
    QTest::addRow("offer-10pt") << 10 << false;
    QTest::addRow("download-10pt") << 10 << true;
    QTest::addRow("offer-default") << 0 << false;
}

void TestAutoUpdater::dialogScreenshot()
{
    QFETCH(int, pointSize);
    QFETCH(bool, downloading);

    // The desktop font is set for this scope only and is restored when the row ends.
    const kv::test::ScopedDesktopFont font(pointSize);
    AutoUpdaterDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    if (downloading) {
        // Yes followed by a step to 45 of 100 shows the download layout with the bar part filled.
        QTest::mouseClick(child<QPushButton>(&dialog, QStringLiteral("yesPushButton")), Qt::LeftButton);
        dialog.stepToDownloadedFile(45, 100);
    }
    // Lets pending layout and resize events run before the sizes are read.
    QApplication::processEvents();
    // The dialog keeps 320 × 240 at every font size tried.
    QCOMPARE(dialog.size(), QSize(320, 240));
    const QStringList cutOff = kv::test::cutOffWidgets(&dialog);
    QVERIFY2(cutOff.isEmpty(), qPrintable(cutOff.join(QStringLiteral("; "))));
    QList<QRect> boxes; // of the widgets the dialog's own layouts place
    // Only visible direct children, which the dialog's own layouts place; each must not intersect
    // any box met before it.
    for (QWidget *widget : dialog.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!widget->isVisibleTo(&dialog))
            continue;
        for (const QRect &other : qAsConst(boxes))
            QVERIFY2(
                !other.intersects(widget->geometry()), qPrintable(widget->objectName() + QStringLiteral(" overlaps")));
        boxes << widget->geometry();
    }
    // savePicture must return a non-empty result for the rendered dialog.
    QVERIFY(!kv::test::savePicture(&dialog, QStringLiteral("autoupdaterdialog")).isEmpty());
}

// The moc include is needed because the Q_OBJECT test class is declared in this .cpp file.
QTEST_MAIN(TestAutoUpdater)
#include "tst_autoupdater.moc"
