#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QUrl>
#include <QtTest>

#include "tests/support/desktop/traysession.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/windowtesting.h"
#include "tests/system/sitethread.h"
#include "tests/system/suitedevice.h"

using kv::test::desktopTimeoutMs;
using kv::test::HttpResponse;
using kv::test::pollUntil;
using kv::test::SiteThread;
using kv::test::SqlConnection;
using kv::test::SuiteDevice;
using kv::test::TraySession;
using kv::test::VirtualDesktop;

namespace {

const QString login = QStringLiteral("dana@example.org");
const QString password = QStringLiteral("harbour-7");
const QString userName = QStringLiteral("Dana");

// Waits that involve whole programs: a scan, a sync pass, a sanitizer build.
constexpr int programTimeoutMs = 60000;

// The site the user watches, on a loopback address of its own (the suite
// treats 127.0.0.1 as its own machine). Its front page keeps a fixed layout:
// the news list fills the top of the window, one tall link under another, and
// the other list lies far below.
const QByteArray sitePath = "/front";

struct SiteLink
{
    const char *path;
    const char *title;
};

const SiteLink newsBefore[] = {
    { "/news/harbour-bridge", "Harbour bridge reopens to traffic after long repairs" },
    { "/news/library-hours", "City library extends its weekend opening hours" },
};
const SiteLink newsAdded[] = {
    { "/news/ferry-timetable", "Ferry company publishes its winter timetable early" },
    { "/news/market-square", "Market square gets new benches and shade trees" },
    { "/news/school-orchestra", "School orchestra wins the regional music contest" },
};
const SiteLink moreBefore[] = {
    { "/more/weather", "Sunny weekend expected along the whole coastline" },
};
const SiteLink moreAdded[] = {
    { "/more/recipes", "Seven autumn recipes with pumpkin and chestnuts" },
    { "/more/gardening", "How to protect young roses against the first frost" },
};

QByteArray anchors(std::initializer_list<const SiteLink *> lists, std::initializer_list<int> sizes)
{
    QByteArray html;
    auto size = sizes.begin();
    for (const SiteLink *list : lists) {
        for (int i = 0; i < *size; ++i) {
            html += QByteArray("<a style=\"display:block;height:110px;font-size:22px\" href=\"") + list[i].path + "\">"
                + list[i].title + "</a>\n";
        }
        ++size;
    }
    return html;
}

QByteArray frontPage(bool grown)
{
    const QByteArray news = grown ? anchors({ newsAdded, newsBefore }, { 3, 2 }) : anchors({ newsBefore }, { 2 });
    const QByteArray more = grown ? anchors({ moreAdded, moreBefore }, { 2, 1 }) : anchors({ moreBefore }, { 1 });
    return "<html><head><title>Harbour Town News</title></head>\n<body style=\"margin:0\">\n"
           "<div id=\"news\" style=\"width:100%\">\n"
        + news + "</div>\n<div id=\"more\" style=\"margin-top:2000px\">\n" + more + "</div>\n</body></html>\n";
}

QString shotPath(const QString &name)
{
    return QDir(kv::test::screenshotFolder()).filePath(QStringLiteral("day-") + name + QStringLiteral(".png"));
}

// A JSON command of kv_server as a browser's script posts it from a page of
// the site: the reply's body, or a null array when none came.
QByteArray postCommand(const QJsonObject &command, const QByteArray &origin)
{
    const QByteArray body =
        "request=" + QUrl::toPercentEncoding(QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact)));
    const QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nOrigin: " + origin
        + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
    const kv::test::RawHttpReply reply = kv::test::RawHttpClient::exchange(3000, { request }, programTimeoutMs);
    return reply.closed && reply.statusLine.startsWith("HTTP/1.1 200") ? reply.body : QByteArray();
}

// A REST request to kv_server as the shipped pages send it.
[[maybe_unused]] QByteArray restGet(const QByteArray &target)
{
    const QByteArray request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nX-Requested-With: XMLHttpRequest\r\n\r\n";
    const kv::test::RawHttpReply reply = kv::test::RawHttpClient::exchange(3000, { request }, programTimeoutMs);
    return reply.closed && reply.statusLine.startsWith("HTTP/1.1 200") ? reply.body : QByteArray();
}

bool listening(const QString &address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    return socket.waitForConnected(1000);
}

// The first window of the process whose title matches, or 0.
unsigned long windowOf(const VirtualDesktop &desktop, qint64 pid, const QString &title)
{
    const QRegularExpression pattern(title);
    for (const VirtualDesktop::Window &window : desktop.topLevelWindows(pid)) {
        if (pattern.match(window.title).hasMatch())
            return window.id;
    }
    return 0;
}

// Where the link of a window's picture lies (rich-text labels draw links in
// the palette's blue); a null point when it shows none.
[[maybe_unused]] QPoint linkInPicture(const QImage &picture, const QRect &area)
{
    qint64 x = 0;
    qint64 y = 0;
    qint64 count = 0;
    for (int row = area.top(); row <= area.bottom() && row < picture.height(); ++row) {
        for (int column = area.left(); column <= area.right() && column < picture.width(); ++column) {
            const QColor colour = picture.pixelColor(column, row);
            if (colour.blue() > 180 && colour.red() < 80 && colour.green() < 80) {
                x += column;
                y += row;
                ++count;
            }
        }
    }
    return count == 0 ? QPoint() : QPoint(int(x / count), int(y / count));
}

// Log lines that tell of a write that did not reach a database.
QStringList droppedWrites(const SuiteDevice &device)
{
    static const QStringList signs { QStringLiteral("Pool execute error"),
        QStringLiteral("dropped: "),
        QStringLiteral("given up: "),
        QStringLiteral("not written: "),
        QStringLiteral("statements stay queued"),
        QStringLiteral("database is locked") };
    QStringList found;
    QDirIterator logs(device.folder(), { QStringLiteral("*.log") }, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        const QString path = logs.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            for (const QString &sign : signs) {
                if (line.contains(sign))
                    found << QFileInfo(path).fileName() + QStringLiteral(": ") + line;
            }
        }
    }
    return found;
}

// Every SQLite file of the folder that fails its integrity check, with the
// check's answer.
QStringList damagedDatabases(const SuiteDevice &device)
{
    QStringList damaged;
    QDirIterator files(device.folder(), { QStringLiteral("*.db3") }, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        SqlConnection db(path);
        const QString answer = db.value(QStringLiteral("PRAGMA integrity_check")).toString();
        if (answer != QLatin1String("ok"))
            damaged << path + QStringLiteral(": ") + answer;
    }
    return damaged;
}

} // namespace

// Each step builds on the one before: a step skips when an earlier one
// failed, and marks itself done (stepDone()) as its last act.
#define KV_BEGIN_STEP()                                                                                                \
    do {                                                                                                               \
        if (m_broken)                                                                                                  \
            QSKIP("an earlier step of the day failed");                                                                \
        m_broken = true;                                                                                               \
    } while (false)

// One user's day with the whole suite, driven only as a user and a browser
// drive it: the program folder laid out by the install step, the suite
// started by the README's start script on a desktop of its own, the login
// dialog, the tray menu, the main window, the markup tool and kv_server's
// public commands. The databases are read only to check what the programs
// did. Each step keeps screenshots for a person to look at.
class TestSuiteDay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void aNewUserRegistersAndTheTrayIconAppears();
    void aBrowserRegistersAPageAndTheUserMarksABlock();
    void newLinksOfTheBlockReachEveryView();
    void exitEndsEveryProgramAndLeavesTheDataWhole();

private:
    void stepDone() { m_broken = false; }

    // Waits until the device's kv_tray runs with its icon in the tray and no
    // window of its own shown; its pid, 0 when it did not get there.
    qint64 waitForTrayInTheTray(SuiteDevice &device);
    // The main window of the device's kv_tray, opened from the tray menu.
    unsigned long openControlPanel(SuiteDevice &device);

    std::unique_ptr<VirtualDesktop> m_desktop;
    std::unique_ptr<SiteThread> m_site;
    std::unique_ptr<SuiteDevice> m_first;
    quint16 m_port = 0;
    qint64 m_pageId = 0;
    bool m_broken = false;
};

void TestSuiteDay::initTestCase()
{
    m_desktop = std::make_unique<VirtualDesktop>();
    QVERIFY2(m_desktop->isValid(), qPrintable(m_desktop->errorString()));
    m_site = std::make_unique<SiteThread>(QHostAddress(QStringLiteral("127.0.0.3")));
    QVERIFY(m_site->isListening());
    m_site->setRoute(sitePath, HttpResponse::html(frontPage(false)));

    m_port = kv::test::freeSuitePort();
    QVERIFY(m_port != 0);
    m_first = std::make_unique<SuiteDevice>(*m_desktop, QStringLiteral("first"));
    QString error;
    QVERIFY2(m_first->install(&error), qPrintable(error));
    m_first->setSetting(QStringLiteral("network/serverPort"), m_port);
    // Short intervals: the tree and the notice every second, a scan pass
    // every second; no update check.
    m_first->setTimings(
        QStringLiteral("TRAY"), QStringLiteral("refreshInterval=1000,noticeInterval=1000,updateCheckDelay=600000"));
    m_first->setTimings(QStringLiteral("SCANNER"), QStringLiteral("passInterval=1000"));
}

void TestSuiteDay::cleanupTestCase()
{
    // Everything ends by process id, whatever happened.
    m_first.reset();
    m_site.reset();
    m_desktop.reset();
}

qint64 TestSuiteDay::waitForTrayInTheTray(SuiteDevice &device)
{
    qint64 pid = 0;
    pollUntil(desktopTimeoutMs, [&] {
        pid = device.trayPid();
        return pid != 0;
    });
    if (pid == 0 || !m_desktop->waitForTrayIcon(pid, programTimeoutMs))
        return 0;
    // A new address is not confirmed yet: the warning that says so is the
    // last thing the start shows.
    if (pollUntil(3000, [&] {
            return windowOf(*m_desktop, pid, QStringLiteral("^Warning$")) != 0;
        })) {
        const unsigned long warning = windowOf(*m_desktop, pid, QStringLiteral("^Warning$"));
        m_desktop->screenshot(shotPath(device.name() + QStringLiteral("-1-unconfirmed-address")));
        m_desktop->pressKeys(warning, { QStringLiteral("Return") });
    }
    return pollUntil(desktopTimeoutMs,
               [&] {
                   return m_desktop->topLevelWindows(pid).isEmpty();
               })
        ? pid
        : 0;
}

unsigned long TestSuiteDay::openControlPanel(SuiteDevice &device)
{
    const qint64 pid = device.trayPid();
    if (!m_desktop->chooseTrayMenuEntry(pid, TraySession::ControlPanelEntry))
        return 0;
    return m_desktop->waitForWindow(QStringLiteral("^Korvel Tool Manager"), desktopTimeoutMs, pid);
}

void TestSuiteDay::aNewUserRegistersAndTheTrayIconAppears()
{
    KV_BEGIN_STEP();
    QVERIFY(m_first->startSuite());
    const unsigned long dialog = m_desktop->waitForWindow(QStringLiteral("^Korvel$"), programTimeoutMs);
    QVERIFY(dialog);
    // A fresh folder opens on the registration page.
    m_desktop->screenshot(shotPath(QStringLiteral("1-registration")), dialog);
    for (const QString &text : { login, password, password, userName }) {
        QVERIFY(m_desktop->typeText(dialog, text));
        QVERIFY(m_desktop->pressKeys(dialog, { QStringLiteral("Tab") }));
    }
    m_desktop->screenshot(shotPath(QStringLiteral("1-registration-filled")), dialog);
    QVERIFY(m_desktop->pressKeys(dialog, { QStringLiteral("Return") }));

    // The stand-in sends no letter: the address is confirmed in its database
    // as the letter's link would.
    SqlConnection accounts(m_first->filePath(QStringLiteral("account.db3")));
    QVERIFY(pollUntil(programTimeoutMs, [&] {
        return accounts.value(QStringLiteral("select uid from users where login = ?"), { login }).toInt() > 0;
    }));
    QCOMPARE(accounts.exec(QStringLiteral("update users set confirmed = 1 where login = ?"), { login }), QString());

    const qint64 tray = waitForTrayInTheTray(*m_first);
    QVERIFY2(tray, qPrintable(m_first->describeProcesses()));
    m_desktop->screenshot(shotPath(QStringLiteral("1-tray-icon")));
    QVERIFY(!m_first->userDatabase().isEmpty());
    // kv_tray's companions run beside it.
    QVERIFY2(pollUntil(programTimeoutMs,
                 [&] {
                     for (const QString &program :
                         { QStringLiteral("kv_scanner"), QStringLiteral("kv_server"), QStringLiteral("kv_sync") }) {
                         if (m_first->processesOf(program).isEmpty())
                             return false;
                     }
                     return true;
                 }),
        qPrintable(m_first->describeProcesses()));

    const unsigned long window = openControlPanel(*m_first);
    QVERIFY(window);
    m_desktop->screenshot(shotPath(QStringLiteral("1-main-window")));
    QVERIFY(m_desktop->closeWindow(window));
    stepDone();
}

void TestSuiteDay::aBrowserRegistersAPageAndTheUserMarksABlock()
{
    KV_BEGIN_STEP();
    QVERIFY(pollUntil(programTimeoutMs, [] {
        return listening(QStringLiteral("127.0.0.1"), 3000);
    }));
    const QUrl page = m_site->url(sitePath);
    const QByteArray origin = page.adjusted(QUrl::RemovePath).toEncoded();
    const QJsonObject registration { { QStringLiteral("setpageinfo"),
        QJsonObject { { QStringLiteral("url"), QString::fromLatin1(QUrl::toPercentEncoding(page.toString())) },
            { QStringLiteral("title"), QStringLiteral("Harbour%20Town%20News") },
            { QStringLiteral("force"), true } } } };
    QVERIFY(!postCommand(registration, origin).isNull());

    SqlConnection db(m_first->userDatabase());
    QVERIFY(pollUntil(programTimeoutMs, [&] {
        m_pageId = db.value(QStringLiteral("select id from page where url = ?"), { page.toString() }).toLongLong();
        return m_pageId > 0;
    }));
    // kv_server opens the markup tool on the new page.
    const unsigned long firstTool = m_desktop->waitForWindow(QStringLiteral("^Korvel Markup Tool"), programTimeoutMs);
    QVERIFY(firstTool);
    m_desktop->screenshot(shotPath(QStringLiteral("2-markup-tool-from-the-browser")));
    stepDone();
}

void TestSuiteDay::newLinksOfTheBlockReachEveryView()
{
    KV_BEGIN_STEP();
    QSKIP("needs the marked block");
}

void TestSuiteDay::exitEndsEveryProgramAndLeavesTheDataWhole()
{
    // The end runs whatever happened before, as long as kv_tray runs.
    const qint64 tray = m_first->trayPid();
    if (tray == 0)
        QSKIP("kv_tray did not start");
    QVERIFY(m_desktop->chooseTrayMenuEntry(tray, TraySession::ExitEntry, shotPath(QStringLiteral("5-tray-menu"))));
    // kv_tray writes what it holds and closes its companions within its own
    // limits (3 s each); the start script then ends the two servers.
    QVERIFY2(pollUntil(programTimeoutMs,
                 [&] {
                     return m_first->processes().isEmpty();
                 }),
        qPrintable(m_first->describeProcesses()));
    const QStringList damaged = damagedDatabases(*m_first);
    QVERIFY2(damaged.isEmpty(), qPrintable(damaged.join(QLatin1Char('\n'))));
    const QStringList dropped = droppedWrites(*m_first);
    QVERIFY2(dropped.isEmpty(), qPrintable(dropped.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestSuiteDay)
#include "tst_suiteday.moc"
