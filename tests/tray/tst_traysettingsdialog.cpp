/*
 * Qt Test cases for the tray's settings dialog. Each case builds a settingsDialog for one user of
 * a temporary install and drives its Proxy, Sync, Profile and Desktop tabs through their child
 * widgets. It then presses Ok, Cancel or the close button and reads back what reached the two INI
 * files. Keys written with a "user:" prefix go through fileOf to the per-user file, and all other
 * keys go to configs.ini. init resets both files before every case, so no case sees another's
 * writes. Further cases check the Profile tab's program list fetched from a fake framed server,
 * the main window's notice timer after the dialog closes, and saved screenshots at two desktop
 * font sizes.
 */
#include <memory>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "common/log.h"
#include "common/settingskeys.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/account/serverprocessing.h"
#include "tray/dialogs/desktoptab.h"
#include "tray/dialogs/profiletab.h"
#include "tray/dialogs/proxytab.h"
#include "tray/dialogs/settingsdialog.h"
#include "tray/dialogs/synctab.h"
#include "tray/mainwindow/mainwindow.h"

using kv::test::child;
using kv::test::FakeFramedServer;
using kv::test::readFile;
using kv::tray::desktopTab;
using kv::tray::profileTab;
using kv::tray::proxyTab;
using kv::tray::settingsDialog;
using kv::tray::syncTab;

namespace {

// The account every dialog is opened for; initTestCase adds it to the install, and its zero-padded
// form names the folder in userSettingsFile.
const int userId = 42;
// Relative to the install folder, like configsFile; m_install.filePath turns both into full paths.
const QString userSettingsFile = QStringLiteral("users/0000000042/u_settings.ini");
const QString configsFile = QStringLiteral("configs.ini");

// A key of the user's settings file is written "user:" + key in the tables.
QString fileOf(QString &key)
{
    // The prefix is stripped in place, which is why key is a non-const reference. For example,
    // "user:desktop/trayPopup" leaves "desktop/trayPopup" and picks userSettingsFile, while
    // "network/useSync" stays whole and picks configsFile.
    if (key.startsWith(QLatin1String("user:"))) {
        key.remove(0, 5);
        return userSettingsFile;
    }
    return configsFile;
}

// Clicks the real button rather than calling accept(), so whatever the dialog has connected to
// okButton runs as it would for a user.
void pressOk(settingsDialog &dialog)
{
    child<QPushButton>(&dialog, QStringLiteral("okButton"))->click();
}

} // namespace

// One TempInstall serves the whole run. Each slot ending in _data feeds rows to the slot of the
// same name, and init runs before every row.
class TestTraySettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void opensAsAFixedModalWindowWithFourTabs();
    void chosenIntervalIsStoredAndShownAgain();
    void intervalItemsAndMinutes_data();
    void intervalItemsAndMinutes();
    void portsAndHostKeepTheirValues_data();
    void portsAndHostKeepTheirValues();
    void syncTabShowsWhereKvSyncConnects_data();
    void syncTabShowsWhereKvSyncConnects();
    void disabledEditorsAreWrittenAll_data();
    void disabledEditorsAreWrittenAll();
    void cancelAndCloseWriteNothing_data();
    void cancelAndCloseWriteNothing();
    void profileTableShowsProgramList_data();
    void profileTableShowsProgramList();
    void mainWindowTakesTheNewNoticeInterval();

    void screenshotsOfEveryTab_data();
    void screenshotsOfEveryTab();

private:
    // Both helpers take the key by value because fileOf strips its prefix, and the caller's string
    // must stay untouched.
    void set(QString key, const QVariant &value);
    QVariant stored(QString key) const;

    // Lives for the whole run; only its two settings files are reset between cases.
    kv::test::TempInstall m_install;
};

void TestTraySettingsDialog::initTestCase()
{
    // An invalid install aborts the whole run here, before any case touches its files.
    QVERIFY(m_install.isValid());
    m_install.addUser(userId);
    // Later steps, and the dialog itself, work inside the install folder; a failed directory
    // change stops the run.
    QVERIFY(QDir::setCurrent(m_install.path()));
    // Called only after the directory change, so the log lands in the install folder where
    // profileTableShowsProgramList later reads sync.log.
    kv::Log::instance(); // "sync.log" of the program folder
}

void TestTraySettingsDialog::init()
{
    // A fresh pair of files for every case.
    QFile::remove(m_install.filePath(userSettingsFile));
    // QFile::copy does not overwrite an existing file, so the remove above must come first or the
    // user file written by the last case would survive.
    QFile::copy(m_install.filePath(QStringLiteral("u_settings.ini")), m_install.filePath(userSettingsFile));
    // Clears every network key a case may set, such as useProxy from the screenshots, so that
    // values cannot leak from one row into the next.
    for (const QString &key : { QStringLiteral("network/useProxy"),
             QStringLiteral("network/proxyHost"),
             QStringLiteral("network/proxyPort"),
             QStringLiteral("network/proxyUser"),
             QStringLiteral("network/proxyPassword"),
             QStringLiteral("network/useSync"),
             QStringLiteral("network/syncSrv") })
        m_install.setSetting(key, QVariant());
    // A loopback host with FakeFramedServer::refusedPort() is the starting point of every case;
    // profileTableShowsProgramList replaces the port with its own server's.
    m_install.setSetting(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    m_install.setSetting(QStringLiteral("network/serverPort"), FakeFramedServer::refusedPort());
}

void TestTraySettingsDialog::set(QString key, const QVariant &value)
{
    // The key is copied into this function, so fileOf strips the copy; the file it returns then
    // goes to TempInstall along with the bare key.
    const QString file = fileOf(key);
    m_install.setSetting(key, value, file);
}

QVariant TestTraySettingsDialog::stored(QString key) const
{
    // Reads the raw stored value from the same file set would write, so results are compared as
    // INI text, for example "true" or "5".
    const QString file = fileOf(key);
    return m_install.setting(key, file);
}

// Checks the dialog's fixed frame: equal minimum and maximum size of 350x250, modality, no
// context-help button, the tab order, Proxy shown first, each page's type, and the button texts
// with their mnemonics.
void TestTraySettingsDialog::opensAsAFixedModalWindowWithFourTabs()
{
    settingsDialog dialog(userId, nullptr, QStringLiteral("Settings"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Settings"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumSize(), QSize(350, 250));
    QCOMPARE(dialog.maximumSize(), QSize(350, 250));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));

    auto *tabs = child<QTabWidget>(&dialog, QStringLiteral("tabs"));
    QStringList names;
    for (int i = 0; i < tabs->count(); ++i)
        names << tabs->tabText(i);
    QCOMPARE(names,
        (QStringList {
            QStringLiteral("Proxy"), QStringLiteral("Sync"), QStringLiteral("Profile"), QStringLiteral("Desktop") }));
    QCOMPARE(tabs->currentIndex(), 0);
    QVERIFY(qobject_cast<proxyTab *>(tabs->widget(0)));
    QVERIFY(qobject_cast<syncTab *>(tabs->widget(1)));
    QVERIFY(qobject_cast<profileTab *>(tabs->widget(2)));
    QVERIFY(qobject_cast<desktopTab *>(tabs->widget(3)));
    QCOMPARE(child<QPushButton>(&dialog, QStringLiteral("okButton"))->text(), QStringLiteral("&Ok"));
    QCOMPARE(child<QPushButton>(&dialog, QStringLiteral("cancelButton"))->text(), QStringLiteral("&Cancel"));
}

// Two dialogs in turn. The first stores a choice through Ok, and the second must show it again
// from the file alone.
void TestTraySettingsDialog::chosenIntervalIsStoredAndShownAgain()
{
    set(QStringLiteral("user:desktop/trayPopup"), false);
    set(QStringLiteral("user:desktop/intervalTrayPopup"), 0);
    {
        // The braces destroy this dialog before the file is read and a second dialog is built, so
        // nothing can come from state left in memory.
        settingsDialog dialog(userId, nullptr, QStringLiteral("Settings"));
        auto *desktop = dialog.findChild<desktopTab *>();
        // The interval box follows the popup check box: disabled while trayPopup is false, and
        // enabled by the click below.
        QVERIFY(!desktop->intervalBox->isEnabled());
        desktop->enabledCb->click();
        QVERIFY(desktop->intervalBox->isEnabled());
        desktop->intervalBox->setCurrentText(QStringLiteral("5 Minutes"));
        pressOk(dialog);
        // A result of 1 is QDialog::Accepted, reached only through the Ok button.
        QCOMPARE(dialog.result(), 1);
    }
    // Read with a separate QSettings so the check sees the text on disk, where "5 Minutes" is
    // stored as "5".
    QSettings file(m_install.filePath(userSettingsFile), QSettings::IniFormat);
    file.beginGroup(QStringLiteral("desktop"));
    QCOMPARE(file.value(QStringLiteral("trayPopup")).toString(), QStringLiteral("true"));
    QCOMPARE(file.value(QStringLiteral("intervalTrayPopup")).toString(), QStringLiteral("5"));

    settingsDialog again(userId, nullptr, QStringLiteral("Settings"));
    auto *desktop = again.findChild<desktopTab *>();
    QCOMPARE(desktop->intervalBox->currentText(), QStringLiteral("5 Minutes"));
    QVERIFY(desktop->enabledCb->isChecked());
}

// Only the values of the five items (0, 1, 5, 10, 30) pick an item. Anything else, such as 2, -5,
// "ten" or a missing key, falls back to Auto and is written back as 0.
void TestTraySettingsDialog::intervalItemsAndMinutes_data()
{
    QTest::addColumn<QVariant>("stored"); // invalid: the key is missing
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("written");

    QTest::addRow("auto") << QVariant(0) << QStringLiteral("Auto") << 0;
    QTest::addRow("1") << QVariant(1) << QStringLiteral("1 Minutes") << 1;
    QTest::addRow("5") << QVariant(5) << QStringLiteral("5 Minutes") << 5;
    QTest::addRow("10") << QVariant(10) << QStringLiteral("10 Minutes") << 10;
    QTest::addRow("30") << QVariant(30) << QStringLiteral("30 Minutes") << 30;
    QTest::addRow("2 is no item") << QVariant(2) << QStringLiteral("Auto") << 0;
    QTest::addRow("negative") << QVariant(-5) << QStringLiteral("Auto") << 0;
    QTest::addRow("not a number") << QVariant(QStringLiteral("ten")) << QStringLiteral("Auto") << 0;
    QTest::addRow("missing") << QVariant() << QStringLiteral("Auto") << 0;
}

void TestTraySettingsDialog::intervalItemsAndMinutes()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    QFETCH(int, written);

    set(QStringLiteral("user:desktop/intervalTrayPopup"), stored);
    settingsDialog dialog(userId, nullptr, QStringLiteral("Settings"));
    auto *desktop = dialog.findChild<desktopTab *>();
    // Five items in all: Auto and the four minute counts listed in the rows above.
    QCOMPARE(desktop->intervalBox->count(), 5);
    QCOMPARE(desktop->intervalBox->currentText(), shown);
    QCOMPARE(desktop->intervalMinutes(), written);
    pressOk(dialog);
    // QString::number makes the int comparable with the stored text; for example, the "2 is no
    // item" row expects "0".
    QCOMPARE(this->stored(QStringLiteral("user:desktop/intervalTrayPopup")), QVariant(QString::number(written)));
}

// Each row names one editor's key, what it stores, what the editor's text shows, and what Ok
// writes back. A missing or non-numeric proxy port shows 1, a missing server port shows 9963, and
// a missing host shows ConfigDefaults::serverIp().
void TestTraySettingsDialog::portsAndHostKeepTheirValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored"); // invalid: the key is missing
    QTest::addColumn<QString>("shown"); // the editor's text
    QTest::addColumn<QString>("written");

    QTest::addRow("missing proxy port") << QStringLiteral("network/proxyPort") << QVariant() << QStringLiteral("1")
                                        << QStringLiteral("1");
    QTest::addRow("proxy port 10080") << QStringLiteral("network/proxyPort") << QVariant(10080)
                                      << QStringLiteral("10080") << QStringLiteral("10080");
    QTest::addRow("proxy port 65000") << QStringLiteral("network/proxyPort") << QVariant(65000)
                                      << QStringLiteral("65000") << QStringLiteral("65000");
    QTest::addRow("proxy port not a number") << QStringLiteral("network/proxyPort") << QVariant(QStringLiteral("x"))
                                             << QStringLiteral("1") << QStringLiteral("1");
    QTest::addRow("server port 10080") << QStringLiteral("network/serverPort") << QVariant(10080)
                                       << QStringLiteral("10080") << QStringLiteral("10080");
    QTest::addRow("missing server port") << QStringLiteral("network/serverPort") << QVariant() << QStringLiteral("9963")
                                         << QStringLiteral("9963");
    QTest::addRow("missing server host") << QStringLiteral("network/serverIp") << QVariant()
                                         << kv::ConfigDefaults::serverIp() << kv::ConfigDefaults::serverIp();
    QTest::addRow("server host") << QStringLiteral("network/serverIp") << QVariant(QStringLiteral("acc.example.org"))
                                 << QStringLiteral("acc.example.org") << QStringLiteral("acc.example.org");
    // Wider than the field: it shows the start of the address.
    const QString longHost = QStringLiteral("accounts-for-the-households.servers.test");
    QTest::addRow("long server host") << QStringLiteral("network/serverIp") << QVariant(longHost) << longHost
                                      << longHost;
    const QString longProxy = QStringLiteral("proxy-for-the-households.servers.test");
    QTest::addRow("long proxy host") << QStringLiteral("network/proxyHost") << QVariant(longProxy) << longProxy
                                     << longProxy;
}

// Loads one stored value, checks its editor's text, checks long addresses inside the fixed dialog,
// then presses Ok and compares the written text.
void TestTraySettingsDialog::portsAndHostKeepTheirValues()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    QFETCH(QString, written);

    set(key, stored);
    // The editors enabled, as a user sees them in the pictures.
    set(QStringLiteral("network/useSync"), true);
    set(QStringLiteral("network/useProxy"), true);
    // Sets the desktop font for the dialog's lifetime, so the long hosts are measured at the
    // larger of the two picture fonts.
    const kv::test::ScopedDesktopFont font(10);
    settingsDialog dialog(userId, nullptr, QStringLiteral("Settings"));
    // The tab starts as the Sync page and switches to Proxy for any "network/proxy" key; the
    // editor is picked by the exact key, and any other key ends up at the server address.
    QWidget *editor = nullptr;
    QWidget *tab = dialog.findChild<syncTab *>();
    if (key.startsWith(QLatin1String("network/proxy")))
        tab = dialog.findChild<proxyTab *>();
    if (key == QLatin1String("network/proxyPort"))
        editor = dialog.findChild<proxyTab *>()->portBox;
    else if (key == QLatin1String("network/proxyHost"))
        editor = dialog.findChild<proxyTab *>()->hostEdit;
    else if (key == QLatin1String("network/serverPort"))
        editor = dialog.findChild<syncTab *>()->portBox;
    else
        editor = dialog.findChild<syncTab *>()->addressEdit;
    // Ports sit in spin boxes and hosts in line edits, so the shown text comes from whichever cast
    // succeeds.
    auto *spin = qobject_cast<QSpinBox *>(editor);
    QCOMPARE(spin ? spin->text() : qobject_cast<QLineEdit *>(editor)->text(), shown);
    // Only the host editors reach this block; ports have no tooltip or scrolling to check.
    if (auto *address = qobject_cast<QLineEdit *>(editor)) {
        // The address from its start, and whole in the tooltip, in the
        // dialog's fixed size.
        QCOMPARE(address->toolTip(), shown);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The tab must be current and events processed before the picture, or the saved image
        // would show the Proxy page.
        child<QTabWidget>(&dialog, QStringLiteral("tabs"))->setCurrentWidget(tab);
        QApplication::processEvents();
        QVERIFY(!kv::test::savePicture(&dialog,
            tab == dialog.findChild<proxyTab *>() ? QStringLiteral("settingsdialog-proxy-address")
                                                  : QStringLiteral("settingsdialog-server-address"))
                     .isEmpty());
        QCOMPARE(dialog.size(), QSize(350, 250));
        // A point 4 pixels inside the left edge maps to position 0 only when the text is scrolled
        // to its start, so the long host is not shown from its end.
        QCOMPARE(address->cursorPositionAt(QPoint(address->contentsRect().left() + 4, address->height() / 2)), 0);
        QCOMPARE(address->cursorPosition(), 0);
    }
    pressOk(dialog);
    // Compared as strings because INI values read back as text, so a port of 10080 is expected as
    // "10080".
    QCOMPARE(this->stored(key).toString(), written);
}

// The account server's host stands in the editor; kv_sync connects to the
// host the account server handed out, at the same port.
void TestTraySettingsDialog::syncTabShowsWhereKvSyncConnects_data()
{
    // For each handed-out sync host, the label text at port 9963 and again once the port editor
    // holds 4000.
    QTest::addColumn<QVariant>("syncServer"); // "network/syncSrv"; invalid: missing
    QTest::addColumn<QString>("shown"); // at port 9963
    QTest::addColumn<QString>("afterPortChange"); // once the port editor holds 4000

    QTest::addRow("handed out") << QVariant(QStringLiteral("127.0.0.2"))
                                << QStringLiteral("Synchronisation server: 127.0.0.2:9963")
                                << QStringLiteral("Synchronisation server: 127.0.0.2:4000");
    QTest::addRow("a name") << QVariant(QStringLiteral("sync.example.org"))
                            << QStringLiteral("Synchronisation server: sync.example.org:9963")
                            << QStringLiteral("Synchronisation server: sync.example.org:4000");
    // Wider than the tab with its label: the whole address shows on a line
    // of its own.
    QTest::addRow("a long name") << QVariant(QStringLiteral("synchronisation.korvel.example.org"))
                                 << QStringLiteral("Synchronisation server: synchronisation.korvel.example.org:9963")
                                 << QStringLiteral("Synchronisation server: synchronisation.korvel.example.org:4000");
    // IPv6 addresses are expected in brackets, so the port is not read as another group of the
    // address.
    QTest::addRow("IPv6") << QVariant(QStringLiteral("fd00::2"))
                          << QStringLiteral("Synchronisation server: [fd00::2]:9963")
                          << QStringLiteral("Synchronisation server: [fd00::2]:4000");
    QTest::addRow("missing: the default")
        << QVariant() << QStringLiteral("Synchronisation server: %1:9963").arg(kv::ConfigDefaults::syncServer())
        << QStringLiteral("Synchronisation server: %1:4000").arg(kv::ConfigDefaults::syncServer());
    const QString none = QStringLiteral("Synchronisation server: none until an online log-in");
    // The offline value shows the same fixed line before and after the port change, because no
    // port is part of it.
    QTest::addRow("offline log-in") << QVariant(kv::ConfigDefaults::syncServerOffline()) << none << none;
}

void TestTraySettingsDialog::syncTabShowsWhereKvSyncConnects()
{
    QFETCH(QVariant, syncServer);
    QFETCH(QString, shown);
    QFETCH(QString, afterPortChange);

    set(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    set(QStringLiteral("network/serverPort"), 9963);
    set(QStringLiteral("network/syncSrv"), syncServer);
    // The larger of the desktop fonts the pictures are taken with.
    const kv::test::ScopedDesktopFont font(10);
    settingsDialog dialog(userId, nullptr, QStringLiteral("Settings"));
    auto *sync = dialog.findChild<syncTab *>();
    auto *label = child<QLabel>(sync, QStringLiteral("syncServerLabel"));
    QCOMPARE(sync->addressEdit->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(label->text(), shown);
    // Changing only the port must rewrite the label at once, with no Ok and no reopening.
    sync->portBox->setValue(4000);
    QCOMPARE(label->text(), afterPortChange);

    // Shown whole within the dialog's fixed size.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    child<QTabWidget>(&dialog, QStringLiteral("tabs"))->setCurrentWidget(sync);
    QApplication::processEvents();
    // Measures the label's text with word wrap inside its contents rectangle; the failure message
    // gives both sizes, for example "300x40 needed, 280x40 given".
    const QRect room = label->contentsRect();
    const QRect needed =
        label->fontMetrics().boundingRect(room, int(label->alignment()) | Qt::TextWordWrap, label->text());
    QVERIFY2(room.contains(needed),
        qPrintable(QStringLiteral("%1x%2 needed, %3x%4 given")
                       .arg(needed.width())
                       .arg(needed.height())
                       .arg(room.width())
                       .arg(room.height())));
    // cutOffWidgets lists any widget the fixed size clips, and the join puts them all into the
    // failure message.
    const QStringList cutOff = kv::test::cutOffWidgets(&dialog);
    QVERIFY2(cutOff.isEmpty(), qPrintable(cutOff.join(QStringLiteral("; "))));
    QVERIFY(!kv::test::savePicture(&dialog, QStringLiteral("settingsdialog-sync-server")).isEmpty());
    // Shown only: Ok leaves the handed-out host alone.
    pressOk(dialog);
    // The label is display only: a missing key must stay missing, and any other value must come
    // back as the same string.
    QCOMPARE(stored(QStringLiteral("network/syncSrv")), syncServer.isValid() ? syncServer.toString() : QVariant());
}

// Per tab: its index, the key behind its check box, the values to type into its editors in
// findChildren order, and the text each key must hold after Ok.
void TestTraySettingsDialog::disabledEditorsAreWrittenAll_data()
{
    // The tab's check box starts ticked and is cleared; then the editors get
    // these values while they are disabled.
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("switchKey");
    QTest::addColumn<QVariantList>("values"); // in the order of the tab's editors
    QTest::addColumn<QVariantMap>("expected"); // key -> text in the file

    QTest::addRow("proxy") << 0 << QStringLiteral("network/useProxy")
                           << QVariantList { QStringLiteral("proxy.example.org"),
                                  3128,
                                  QStringLiteral("ann"),
                                  QStringLiteral("pa ss") }
                           << QVariantMap { { QStringLiteral("network/useProxy"), QStringLiteral("false") },
                                  { QStringLiteral("network/proxyHost"), QStringLiteral("proxy.example.org") },
                                  { QStringLiteral("network/proxyPort"), QStringLiteral("3128") },
                                  { QStringLiteral("network/proxyUser"), QStringLiteral("ann") },
                                  { QStringLiteral("network/proxyPassword"), QStringLiteral("pa ss") } };
    QTest::addRow("sync") << 1 << QStringLiteral("network/useSync")
                          << QVariantList { QStringLiteral("sync.example.org"), 4000 }
                          << QVariantMap { { QStringLiteral("network/useSync"), QStringLiteral("false") },
                                 { QStringLiteral("network/serverIp"), QStringLiteral("sync.example.org") },
                                 { QStringLiteral("network/serverPort"), QStringLiteral("4000") } };
    // The desktop tab has one editor, the interval combo box; index 4 is its last item, stored as
    // "30".
    QTest::addRow("desktop") << 3 << QStringLiteral("user:desktop/trayPopup") << QVariantList { 4 }
                             << QVariantMap { { QStringLiteral("user:desktop/trayPopup"), QStringLiteral("false") },
                                    { QStringLiteral("user:desktop/intervalTrayPopup"), QStringLiteral("30") } };
}

void TestTraySettingsDialog::disabledEditorsAreWrittenAll()
{
    QFETCH(int, tab);
    QFETCH(QString, switchKey);
    QFETCH(QVariantList, values);
    QFETCH(QVariantMap, expected);

    set(switchKey, true);
    settingsDialog dialog(userId, nullptr, QStringLiteral("Settings"));
    QWidget *page = child<QTabWidget>(&dialog, QStringLiteral("tabs"))->widget(tab);
    // Each tested page has a single check box, and the first found is taken as the one that
    // switches its editors.
    auto *check = page->findChild<QCheckBox *>();
    QList<QWidget *> editors;
    // Collects every line edit, spin box and combo box on the page. The proxy row expects four of
    // them: host, port, user and password.
    for (QWidget *widget : page->findChildren<QWidget *>()) {
        if (qobject_cast<QLineEdit *>(widget) || qobject_cast<QSpinBox *>(widget)
            || qobject_cast<QComboBox *>(widget)) {
            // A QSpinBox holds its own QLineEdit as a child; skipping it keeps the count equal to
            // values.size().
            if (!qobject_cast<QSpinBox *>(widget->parent())) // a spin box's own line edit
                editors << widget;
        }
    }
    QCOMPARE(editors.size(), values.size());
    QVERIFY(check->isChecked());
    for (QWidget *editor : qAsConst(editors))
        QVERIFY(editor->isEnabled());

    // Clearing the switch must disable every editor; a failure names the editor that stayed
    // enabled.
    check->click();
    for (QWidget *editor : qAsConst(editors))
        QVERIFY2(!editor->isEnabled(), qPrintable(editor->objectName()));
    // The values are set programmatically while the editors are disabled, to show that Ok still
    // writes disabled editors and not only the switch.
    for (int i = 0; i < editors.size(); ++i) {
        if (auto *line = qobject_cast<QLineEdit *>(editors.at(i)))
            line->setText(values.at(i).toString());
        else if (auto *spin = qobject_cast<QSpinBox *>(editors.at(i)))
            spin->setValue(values.at(i).toInt());
        else
            qobject_cast<QComboBox *>(editors.at(i))->setCurrentIndex(values.at(i).toInt());
    }
    pressOk(dialog);
    // Every expected key is read back from its own file, so the desktop row checks the user file
    // and the others check configs.ini.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(stored(it.key()).toString(), it.value().toString());
}

// Cancel and the window's close button, with the user file present, plus Cancel with no user file,
// where the dialog must not create one.
void TestTraySettingsDialog::cancelAndCloseWriteNothing_data()
{
    QTest::addColumn<bool>("closeButton");
    QTest::addColumn<bool>("userFileExists");

    QTest::addRow("cancel") << false << true;
    QTest::addRow("close button") << true << true;
    QTest::addRow("cancel without user file") << false << false;
}

void TestTraySettingsDialog::cancelAndCloseWriteNothing()
{
    QFETCH(bool, closeButton);
    QFETCH(bool, userFileExists);

    set(QStringLiteral("network/proxyPort"), 10080);
    // Only the third row removes the user file, before the snapshots below are taken.
    if (!userFileExists)
        QVERIFY(QFile::remove(m_install.filePath(userSettingsFile)));
    // Text snapshots of both files, taken before the dialog opens, so any write at all shows up as
    // a difference.
    const QString configsBefore = readFile(m_install.filePath(configsFile));
    const QString userBefore = readFile(m_install.filePath(userSettingsFile));

    settingsDialog dialog(userId, nullptr, QStringLiteral("Settings"));
    // One change on each of three tabs gives a discarding dialog something to drop in each file.
    dialog.findChild<proxyTab *>()->chbox->click();
    dialog.findChild<proxyTab *>()->hostEdit->setText(QStringLiteral("changed"));
    dialog.findChild<syncTab *>()->portBox->setValue(1234);
    dialog.findChild<desktopTab *>()->intervalBox->setCurrentIndex(4);
    // exec() blocks in its own event loop, so the close or Cancel is queued with a zero timeout to
    // run once that loop starts.
    QTimer::singleShot(0, &dialog, [&dialog, closeButton] {
        if (closeButton)
            dialog.close();
        else
            child<QPushButton>(&dialog, QStringLiteral("cancelButton"))->click();
    });
    // Both ways out must return 0, QDialog::Rejected.
    QCOMPARE(dialog.exec(), 0);

    QCOMPARE(readFile(m_install.filePath(configsFile)), configsBefore);
    QCOMPARE(QFile::exists(m_install.filePath(userSettingsFile)), userFileExists);
    QCOMPARE(readFile(m_install.filePath(userSettingsFile)), userBefore);
}

// Server replies and the table cells they must produce, read row by row. An empty list and a
// non-JSON reply both leave the table empty.
void TestTraySettingsDialog::profileTableShowsProgramList_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("cells"); // row by row

    QTest::addRow("two programs") << QByteArray(R"([[1,0,"1.2"],[2,1,"1.3"]])")
                                  << QStringList { QStringLiteral("Active"),
                                         QStringLiteral("1.2"),
                                         QStringLiteral("Passive"),
                                         QStringLiteral("1.3") };
    QTest::addRow("no programs") << QByteArray("[]") << QStringList();
    QTest::addRow("not JSON") << QByteArray("no list") << QStringList();
}

void TestTraySettingsDialog::profileTableShowsProgramList()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, cells);

    FakeFramedServer server;
    QVERIFY(server.isListening());
    set(QStringLiteral("network/serverPort"), server.serverPort());
    server.queueReply(reply);
    // The log's length before the dialog opens, so only lines written by this case are searched
    // below.
    const int logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();

    settingsDialog dialog(userId, nullptr, QStringLiteral("Settings"));
    auto *profile = dialog.findChild<profileTab *>();
    QTableWidget *table = profile->table;
    // The table starts empty; rows appear only after the reply comes in.
    QCOMPARE(table->rowCount(), 0);
    QCOMPARE(table->columnCount(), 2);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Active"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Version"));
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 20);
    QCOMPARE(table->horizontalHeader()->sectionSize(0), 150);
    QVERIFY(table->horizontalHeader()->stretchLastSection());
    // The client is parented to the tab, so it is destroyed with the dialog.
    QCOMPARE(profile->client->parent(), profile);

    QSignalSpy replied(profile->client, &kv::tray::serverProcessing::readyRead);
    profile->client->requestProgramList(userId, 7);
    // QTRY_COMPARE runs the event loop until the reply arrives or the timeout passes.
    QTRY_COMPARE(replied.count(), 1);
    // Exactly one request, with the text programListText builds for the same arguments, encoded as
    // UTF-8.
    QCOMPARE(server.requests(),
        QList<QByteArray> { kv::tray::serverProcessing::programListText(userId, 7, QString()).toUtf8() });

    QStringList shown;
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < 2; ++column)
            shown << table->item(row, column)->text();
    }
    QCOMPARE(shown, cells);
    const QString log = readFile(m_install.filePath(QStringLiteral("sync.log"))).mid(logStart);
    // The parse error must be logged for the "no list" row and for no other.
    QCOMPARE(log.contains(QStringLiteral("Parse error: no list")), reply == "no list");
}

void TestTraySettingsDialog::mainWindowTakesTheNewNoticeInterval()
{
    set(QStringLiteral("user:desktop/trayPopup"), false);
    set(QStringLiteral("user:desktop/intervalTrayPopup"), 0);
    // MainWindowTestEnvironment supplies what the window needs; its value is handed to the
    // constructor.
    kv::test::MainWindowTestEnvironment environment;
    kv::tray::mainWindow window(userId, 7, false, nullptr, environment.value);
    // Popups start off in the user file, so the notice timer must be idle before the dialog opens.
    QTimer *notice = window.timer(kv::tray::mainWindow::NoticeTimer);
    QVERIFY(!notice->isActive());

    // Runs on the settings dialog once the window has opened it.
    const auto answer = [this](int interval, bool ok) {
        QTimer::singleShot(0, this, [interval, ok] {
            auto *dialog = qobject_cast<settingsDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            auto *desktop = dialog->findChild<desktopTab *>();
            desktop->enabledCb->setChecked(true);
            desktop->intervalBox->setCurrentIndex(interval);
            child<QPushButton>(dialog, ok ? QStringLiteral("okButton") : QStringLiteral("cancelButton"))->click();
        });
    };
    QAction *settings = child<QAction>(&window, QStringLiteral("settingsAction"));
    // Index 3 is "10 Minutes", so after Ok the timer runs every 600000 ms (10 × 60 × 1000).
    answer(3, true);
    settings->trigger();
    QVERIFY(notice->isActive());
    QCOMPARE(notice->interval(), 600000);

    // Index 4 is "30 Minutes", but Cancel must leave both the running timer at 600000 ms and the
    // stored "10" unchanged.
    answer(4, false);
    settings->trigger();
    QVERIFY(notice->isActive());
    QCOMPARE(notice->interval(), 600000);
    QCOMPARE(stored(QStringLiteral("user:desktop/intervalTrayPopup")).toString(), QStringLiteral("10"));
}

void TestTraySettingsDialog::screenshotsOfEveryTab_data()
{
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font

    // Each row's name ends the saved pictures' names, so both font sizes keep their own images.
    QTest::addRow("desktop-9pt") << 9;
    QTest::addRow("desktop-10pt") << 10;
}

void TestTraySettingsDialog::screenshotsOfEveryTab()
{
    QFETCH(int, pointSize);

    // The desktop font is set before the dialog is built, so the whole layout uses it; the values
    // below enable every editor and fill the Sync label.
    const kv::test::ScopedDesktopFont font(pointSize);
    set(QStringLiteral("network/useProxy"), true);
    set(QStringLiteral("network/proxyHost"), QStringLiteral("proxy.example.org"));
    set(QStringLiteral("network/proxyPort"), 3128);
    set(QStringLiteral("network/useSync"), true);
    set(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.2"));
    set(QStringLiteral("user:desktop/trayPopup"), true);
    settingsDialog dialog(userId, nullptr, QStringLiteral("Settings"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The fixed 350x250 size must hold at either font, even if the contents would want more room.
    QCOMPARE(dialog.size(), QSize(350, 250));

    auto *tabs = child<QTabWidget>(&dialog, QStringLiteral("tabs"));
    // Each tab is made current and painted before its picture, named from the tab text, for
    // example "settingsdialog-Proxy"; any clipped widget fails the row.
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        QApplication::processEvents();
        QVERIFY(!kv::test::savePicture(&dialog, QStringLiteral("settingsdialog-") + tabs->tabText(i)).isEmpty());
        const QStringList cutOff = kv::test::cutOffWidgets(&dialog);
        QVERIFY2(cutOff.isEmpty(), qPrintable(cutOff.join(QStringLiteral("; "))));
    }
}

// QTEST_MAIN creates the QApplication the widgets need and runs every private slot; the moc
// include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestTraySettingsDialog)
#include "tst_traysettingsdialog.moc"
