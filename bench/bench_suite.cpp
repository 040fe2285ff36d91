// The whole suite under load: two devices of one account, each a program
// folder laid out by the build's install step, on a desktop of their own.
// The first runs the suite through scripts/start-suite.sh (the account server,
// the synchronisation server and kv_tray, which starts kv_scanner, kv_server
// and kv_sync); the second runs kv_tray alone against the first's servers, as
// the README's second device does. The user's pages, on the first device at
// the start, belong to a site served by a process of its own, whose pages gain
// links at random while the programs scan and synchronise them for a fixed
// number of the scanner's passes. Then both kv_trays end through their tray
// menu's "Exit", and whatever still runs is ended by process id.
//
// It prints pages scanned per minute (each device's scanner and the site's
// count of page loads), the time from a link appearing on the site to its row
// in the second device's database (median and p95), every program's resident
// memory at the start, at the end of the warm-up (the first half of the
// passes, while page caches, pools and the databases' caches fill), halfway
// through the rest and at the end, and the links lost and stored twice on
// either device. A link counts as lost only when it was due: the site served
// its page with it at least one pass before the end of the passes, so that the
// scanner had the time to read it. Targets: memory at the end within 10 % of
// the figure at the end of the warm-up; no due link lost, none stored twice.
//
//   bench_suite [passes (default 120)] [pages (default 200)] [pass-ms (default 5000)] [logs-folder]
//
// Run it from an optimised build (the release preset); it needs Xvfb and a
// tray host, as the windowed tests do.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <unistd.h>

#include "bench/loadaverage.h"
#include "bench/processmemory.h"
#include "common/programfolder.h"
#include "platform/account/accountstore.h"
#include "tests/support/desktop/traysession.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/system/suitedevice.h"
#include "tray/data/userfolder.h"
#include "tray/data/userstore.h"

namespace ProgramFolder = kv::ProgramFolder;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::pollUntil;
using kv::test::SqlConnection;
using kv::test::SuiteDevice;
using kv::test::TraySession;
using kv::test::VirtualDesktop;

namespace {

const QString login = QStringLiteral("soak@example.org");
const QString password = QStringLiteral("long-day-1");
constexpr int startTimeoutMs = 120000;
constexpr int links0 = 8; // links on each page at the start
constexpr int growMs = 500; // one new link on a random page this often
// The first passes fill the programs' caches and pools: memory grows there
// without a leak, and the growth target starts after them.
constexpr int warmUpPercent = 50;

void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The site, in a process of its own: "bench_suite --site PAGES". It prints
// "listening <port>", then "link <ms> <path>" for every link it serves (ms 0
// for the links of the start, else the time the link appeared, in ms since the
// epoch; the path is "/p<page>/s<serial>.html", serials counting up from 1)
// and "hit <page> <serial> <ms>" for every page load, with the newest serial
// at that moment: the page served holds each of its links up to that serial.
// A "stop" line on its input ends the growth; the end of its input ends the
// process.

class Site : public QObject
{
public:
    explicit Site(int pages)
        : m_server(QHostAddress(QStringLiteral("127.0.0.3")))
        , m_links(pages)
        , m_input(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&m_server, &FakeHttpServer::requestReceived, this, [this](const QByteArray &path) {
            m_server.clearRequests();
            if (path.count('/') == 1 && path.startsWith("/p") && path.endsWith(".html")) {
                std::printf("hit %s %d %lld\n",
                    path.mid(2, path.size() - 7).constData(),
                    m_count,
                    static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            }
            std::fflush(stdout);
        });
        connect(&m_input, &QSocketNotifier::activated, this, &Site::readInput);
        connect(&m_grow, &QTimer::timeout, this, [this] {
            const int page = int(m_random.bounded(quint32(m_links.size())));
            addLink(page, QDateTime::currentMSecsSinceEpoch());
            publish(page);
        });
    }

    bool start()
    {
        if (!m_server.isListening())
            return false;
        std::printf("listening %d\n", m_server.port());
        for (int page = 0; page < m_links.size(); ++page) {
            for (int i = 0; i < links0; ++i)
                addLink(page, 0);
            publish(page);
        }
        std::fflush(stdout);
        m_grow.start(growMs);
        return true;
    }

private:
    // Six words of a small vocabulary: titles that differ, as headlines do.
    QByteArray headline()
    {
        static const char *const words[] = { "harbour",
            "council",
            "winter",
            "market",
            "bridge",
            "orchestra",
            "library",
            "festival",
            "railway",
            "garden",
            "weather",
            "school",
            "museum",
            "river",
            "football",
            "election",
            "theatre",
            "hospital",
            "airport",
            "village",
            "summer",
            "storm",
            "concert",
            "budget",
            "forest",
            "island",
            "factory",
            "street",
            "bakery",
            "ferry",
            "tower",
            "castle" };
        QByteArray title;
        for (int word = 0; word < 6; ++word) {
            if (word > 0)
                title += ' ';
            title += words[m_random.bounded(quint32(sizeof words / sizeof *words))];
        }
        return title;
    }

    void addLink(int page, qint64 appearedMs)
    {
        const QByteArray path = "/p" + QByteArray::number(page) + "/s" + QByteArray::number(++m_count) + ".html";
        m_links[page].prepend("<li><a href=\"" + path + "\">" + headline() + "</a></li>\n");
        std::printf("link %lld %s\n", static_cast<long long>(appearedMs), path.constData());
        std::fflush(stdout);
    }

    void publish(int page)
    {
        const QByteArray number = QByteArray::number(page);
        m_server.setRoute("/p" + number + ".html",
            HttpResponse::html("<html><head><title>Town news " + number + "</title></head><body><ul>\n"
                + m_links.at(page).join() + "</ul></body></html>\n"));
    }

    void readInput()
    {
        char buffer[256];
        const ssize_t read = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (read <= 0) {
            m_input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        if (QByteArray(buffer, int(read)).contains("stop"))
            m_grow.stop();
    }

    FakeHttpServer m_server;
    QVector<QByteArrayList> m_links;
    QSocketNotifier m_input;
    QTimer m_grow;
    QRandomGenerator m_random { 20261212 };
    int m_count = 0;
};

int runSite(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Site site(QByteArray(argv[2]).toInt());
    if (!site.start())
        return 1;
    return app.exec();
}

// ---------------------------------------------------------------------------
// The soak run.

// One program of a device, as the run sees it at its three marks.
struct Program
{
    QString device;
    QString name;
    qint64 pid = 0;
    bool restarted = false;
    long kiB[4] = { -1, -1, -1, -1 }; // start, end of the warm-up, halfway through the rest, end
};

// Page and serial of a link's path "/p<page>/s<serial>.html".
QPair<int, int> pageAndSerial(const QString &path)
{
    const int slash = path.indexOf(QLatin1String("/s"));
    if (!path.startsWith(QLatin1String("/p")) || slash < 0 || !path.endsWith(QLatin1String(".html")))
        return { -1, -1 };
    return { path.mid(2, slash - 2).toInt(), path.mid(slash + 2, path.size() - slash - 7).toInt() };
}

class Soak
{
public:
    Soak(int passes, int pages, int passMs, QString logs)
        : m_passes(passes)
        , m_pages(pages)
        , m_passMs(passMs)
        , m_logs(std::move(logs))
    { }

    int run();

private:
    bool startSite();
    void readSite();
    bool prepareAccount();
    bool prepareDevice(SuiteDevice &device, qint64 pid);
    bool addPages();
    bool waitForCompanions(SuiteDevice &device);
    void takeMemory(int mark);
    void pollSecondDevice();
    // Paths of the links the site served, before the deadline, on a page load.
    QSet<QString> dueLinks() const;
    // Whether every due link is on both devices.
    bool dueLinksStored() const;
    int scansOf(const SuiteDevice &device) const;
    bool exitThroughTray(SuiteDevice &device);
    // Links per path on the device's database.
    QHash<QString, int> storedLinks(const SuiteDevice &device) const;
    void report(qint64 runMs, int scansFirst, int scansSecond);
    // The due links the site added during the run (not there from the start).
    int addedDueLinks() const
    {
        const QSet<QString> due = dueLinks();
        return int(std::count_if(due.cbegin(), due.cend(), [this](const QString &path) {
            return m_served.value(path) > 0;
        }));
    }

    const int m_passes;
    const int m_pages;
    const int m_passMs;
    const QString m_logs;

    std::unique_ptr<VirtualDesktop> m_desktop;
    std::unique_ptr<SuiteDevice> m_first;
    std::unique_ptr<SuiteDevice> m_second;
    QProcess m_site;
    quint16 m_sitePort = 0;
    quint16 m_port = 0;
    qint64 m_uid = 0;
    qint64 m_pids[2] = { 0, 0 };

    // Every link the site served: its appearance (0: there from the start).
    QHash<QString, qint64> m_served;
    qint64 m_hits = 0;
    // Per page, the newest serial a page load served before the deadline: one
    // pass before the end of the passes, in ms since the epoch.
    QHash<int, int> m_loadedUpTo;
    qint64 m_deadline = std::numeric_limits<qint64>::max();
    // When each added link reached the second device, in ms after it appeared.
    QHash<QString, qint64> m_arrived;
    qint64 m_lastSecondRow = 0;
    std::unique_ptr<SqlConnection> m_secondDb;
    QList<Program> m_programs;
    QStringList m_faults;
};

bool Soak::startSite()
{
    m_site.setProgram(QCoreApplication::applicationFilePath());
    m_site.setArguments({ QStringLiteral("--site"), QString::number(m_pages) });
    m_site.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_site.start();
    if (!m_site.waitForStarted(10000))
        return false;
    QElapsedTimer waited;
    waited.start();
    while (m_sitePort == 0 && !waited.hasExpired(10000) && m_site.waitForReadyRead(1000))
        readSite();
    return m_sitePort != 0;
}

void Soak::readSite()
{
    while (m_site.canReadLine()) {
        const QByteArray line = m_site.readLine().trimmed();
        if (line.startsWith("hit ")) {
            ++m_hits;
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 4 && fields.at(3).toLongLong() <= m_deadline) {
                int &upTo = m_loadedUpTo[fields.at(1).toInt()];
                upTo = qMax(upTo, fields.at(2).toInt());
            }
        } else if (line.startsWith("link ")) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 3)
                m_served.insert(QString::fromLatin1(fields.at(2)), fields.at(1).toLongLong());
        } else if (line.startsWith("listening ")) {
            m_sitePort = quint16(line.mid(10).toUInt());
        }
    }
}

bool Soak::prepareAccount()
{
    kv::platform::AccountStore store(m_first->filePath(QStringLiteral("account.db3")));
    QString error;
    if (!store.open(&error)) {
        say(QStringLiteral("account store: ") + error);
        return false;
    }
    const bool added = store.transaction([&] {
        m_uid =
            store
                .addUser(
                    login, kv::tray::UserStore::passwordHash(password), QStringLiteral("en"), QStringLiteral("Soak"))
                .value_or(0);
        if (m_uid <= 0)
            return false;
        for (qint64 &pid : m_pids)
            pid = store.addDevice(m_uid, 1, QStringLiteral("1.0.0"));
        return m_pids[0] > 0 && m_pids[1] > 0;
    });
    if (!added)
        return false;
    // The stand-in sends no letter: the address is confirmed as its link would.
    SqlConnection accounts(m_first->filePath(QStringLiteral("account.db3")));
    return accounts.exec(QStringLiteral("UPDATE users SET confirmed = 1 WHERE uid = ?"), { m_uid }).isEmpty();
}

// The user remembered with "Auto Login" on the device, as after a first
// login there: kv_tray logs in at its start without a window.
bool Soak::prepareDevice(SuiteDevice &device, qint64 pid)
{
    device.setSetting(QStringLiteral("network/serverPort"), m_port);
    device.setSetting(QStringLiteral("network/useSync"), true);
    kv::tray::UserStore store(device.folder());
    if (!store.load() || !store.acceptUser(login, int(m_uid), true, kv::tray::UserStore::passwordHash(password))
        || !store.writePid(int(pid)))
        return false;
    store.saveLastUserId(store.users().at(store.findUser(login)).number);
    store.setAutoLogin(true);
    if (!kv::tray::UserFolder(device.folder()).checkPersonalData(int(m_uid)))
        return false;
    // No balloons over the tray menu that ends the run.
    device.setSetting(QStringLiteral("desktop/trayPopup"),
        false,
        ProgramFolder::userFolder(m_uid) + QStringLiteral("/u_settings.ini"));
    // Short intervals: the scanner's pass, the imports of received links and
    // kv_sync's checks; kv_tray re-reads its views every few seconds.
    device.setTimings(QStringLiteral("SCANNER"),
        QStringLiteral("passInterval=%1,linkImport=1000,activeReply=100,pageRender=200").arg(m_passMs));
    device.setTimings(QStringLiteral("SYNC"), QStringLiteral("checkInterval=2000,followUpInterval=200"));
    device.setTimings(
        QStringLiteral("TRAY"), QStringLiteral("refreshInterval=5000,noticeInterval=5000,updateCheckDelay=6000000"));
    return true;
}

// The user's pages, on the first device only: the second learns them through
// the synchronisation server.
bool Soak::addPages()
{
    SqlConnection db(m_first->filePath(ProgramFolder::userDatabase(m_uid)));
    QStringList errors;
    errors << db.exec(QStringLiteral("BEGIN"));
    errors << db.exec(QStringLiteral("INSERT INTO host(host) VALUES ('127.0.0.3')"));
    for (int page = 0; page < m_pages; ++page) {
        const QString url = QStringLiteral("http://127.0.0.3:%1/p%2.html").arg(m_sitePort).arg(page);
        errors << db.exec(QStringLiteral("INSERT INTO page(url, title, local, sended) VALUES (?, ?, 1, 0)"),
            { url, QStringLiteral("Town news %1").arg(page) });
        errors << db.exec(QStringLiteral("INSERT INTO config(pageId, hostId, timer, top, browser) "
                                         "VALUES ((SELECT id FROM page WHERE url = ?), "
                                         "(SELECT max(id) FROM host), 1, 1, 'Chrome')"),
            { url });
    }
    errors << db.exec(QStringLiteral("COMMIT"));
    errors.removeAll(QString());
    if (!errors.isEmpty())
        say(QStringLiteral("pages not added: ") + errors.first());
    return errors.isEmpty();
}

bool Soak::waitForCompanions(SuiteDevice &device)
{
    const bool up = pollUntil(startTimeoutMs, [&] {
        if (device.trayPid() == 0)
            return false;
        for (const QString &program :
            { QStringLiteral("kv_scanner"), QStringLiteral("kv_server"), QStringLiteral("kv_sync") }) {
            if (device.processesOf(program).isEmpty())
                return false;
        }
        return true;
    });
    if (!up)
        say(QStringLiteral("%1 did not start its programs: %2").arg(device.name(), device.describeProcesses()));
    return up;
}

// The scheduler of kv_scanner, not the page-loading children it starts.
bool isScanChild(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').value(1) == "scn";
}

void Soak::takeMemory(int mark)
{
    const QList<QPair<SuiteDevice *, QStringList>> watched {
        { m_first.get(),
            { QStringLiteral("kv_account_server"),
                QStringLiteral("kv_sync_server"),
                QStringLiteral("kv_tray"),
                QStringLiteral("kv_scanner"),
                QStringLiteral("kv_server"),
                QStringLiteral("kv_sync") } },
        { m_second.get(),
            { QStringLiteral("kv_tray"),
                QStringLiteral("kv_scanner"),
                QStringLiteral("kv_server"),
                QStringLiteral("kv_sync") } },
    };
    for (const auto &[device, names] : watched) {
        for (const QString &name : names) {
            qint64 pid = 0;
            for (qint64 candidate : device->processesOf(name)) {
                if (!isScanChild(candidate))
                    pid = candidate;
            }
            const QString deviceName = device->name();
            auto found = std::find_if(m_programs.begin(), m_programs.end(), [&](const Program &program) {
                return program.device == deviceName && program.name == name;
            });
            if (found == m_programs.end()) {
                m_programs.append({ deviceName, name, pid });
                found = m_programs.end() - 1;
            }
            if (pid != found->pid) {
                found->restarted = true;
                found->pid = pid;
            }
            found->kiB[mark] = pid == 0 ? -1 : ProcessMemory::ofProcess(QString::number(pid)).residentKiB;
        }
    }
}

void Soak::pollSecondDevice()
{
    if (!m_secondDb) {
        const QString file = m_second->filePath(ProgramFolder::userDatabase(m_uid));
        if (!QFile::exists(file))
            return;
        m_secondDb = std::make_unique<SqlConnection>(file);
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QVariantMap &row :
        m_secondDb->rows(QStringLiteral("SELECT id, url FROM link WHERE id > ? ORDER BY id"), { m_lastSecondRow })) {
        m_lastSecondRow = row.value(QStringLiteral("id")).toLongLong();
        const QString path = QUrl(row.value(QStringLiteral("url")).toString()).path();
        const qint64 appeared = m_served.value(path, 0);
        if (appeared > 0 && !m_arrived.contains(path))
            m_arrived.insert(path, now - appeared);
    }
}

QSet<QString> Soak::dueLinks() const
{
    QSet<QString> due;
    for (auto it = m_served.cbegin(); it != m_served.cend(); ++it) {
        const auto [page, serial] = pageAndSerial(it.key());
        if (serial > 0 && serial <= m_loadedUpTo.value(page, 0))
            due.insert(it.key());
    }
    return due;
}

bool Soak::dueLinksStored() const
{
    const QSet<QString> due = dueLinks();
    for (const SuiteDevice *device : { m_first.get(), m_second.get() }) {
        const QHash<QString, int> stored = storedLinks(*device);
        for (const QString &path : due) {
            if (!stored.contains(path))
                return false;
        }
    }
    return true;
}

// Pages the device's scheduler has started to scan so far.
int Soak::scansOf(const SuiteDevice &device) const
{
    return device.readText(QStringLiteral("Logs/scanner.log")).count(QStringLiteral("insert for scan page"));
}

bool Soak::exitThroughTray(SuiteDevice &device)
{
    const qint64 tray = device.trayPid();
    // A notice the run left open (the second device's kv_server finds the
    // first one's port taken) holds the tray's menu back: each is answered.
    pollUntil(kv::test::desktopTimeoutMs, [&] {
        if (tray == 0)
            return true;
        const QList<VirtualDesktop::Window> open = m_desktop->topLevelWindows(tray);
        for (const VirtualDesktop::Window &window : open)
            m_desktop->pressKeys(window.id, { QStringLiteral("Return") });
        return open.isEmpty();
    });
    if (tray == 0 || !m_desktop->chooseTrayMenuEntry(tray, TraySession::ExitEntry)) {
        m_faults << QStringLiteral("%1: kv_tray's \"Exit\" could not be chosen").arg(device.name());
        return false;
    }
    if (pollUntil(60000, [&] {
            return device.processes().isEmpty();
        }))
        return true;
    m_faults << QStringLiteral("%1: still running a minute after \"Exit\": %2")
                    .arg(device.name(), device.describeProcesses());
    return false;
}

QHash<QString, int> Soak::storedLinks(const SuiteDevice &device) const
{
    QHash<QString, int> stored;
    SqlConnection db(device.filePath(ProgramFolder::userDatabase(m_uid)));
    for (const QVariantMap &row : db.rows(QStringLiteral("SELECT url FROM link")))
        ++stored[QUrl(row.value(QStringLiteral("url")).toString()).path()];
    return stored;
}

int Soak::run()
{
    say(QStringLiteral("bench_suite: 2 devices, %1 pages, %2 passes of %3 ms; load average %4 at the start")
            .arg(m_pages)
            .arg(m_passes)
            .arg(m_passMs)
            .arg(loadAverage()));
    m_desktop = std::make_unique<VirtualDesktop>();
    if (!m_desktop->isValid()) {
        say(QStringLiteral("no desktop: ") + m_desktop->errorString());
        return 1;
    }
    if (!startSite()) {
        say(QStringLiteral("the site did not start"));
        return 1;
    }
    m_port = kv::test::freeSuitePort();
    m_first = std::make_unique<SuiteDevice>(*m_desktop, QStringLiteral("first"));
    m_second = std::make_unique<SuiteDevice>(*m_desktop, QStringLiteral("second"));
    QString error;
    if (m_port == 0 || !m_first->install(&error) || !m_second->install(&error)) {
        say(QStringLiteral("the program folders were not laid out: ") + error);
        return 1;
    }
    if (!prepareAccount() || !prepareDevice(*m_first, m_pids[0]) || !prepareDevice(*m_second, m_pids[1])
        || !addPages()) {
        say(QStringLiteral("the account and its devices were not prepared"));
        return 1;
    }

    QElapsedTimer setUp;
    setUp.start();
    if (!m_first->startSuite() || !waitForCompanions(*m_first))
        return 1;
    if (!m_second->startTray() || !waitForCompanions(*m_second))
        return 1;
    say(QStringLiteral("both devices run (%1 s to start)").arg(setUp.elapsed() / 1000.0, 0, 'f', 1));

    // The run: growth until three quarters of the passes, then the scans and
    // the synchronisation catch up. Memory is taken at the start, at the end
    // of the warm-up, halfway through the rest and at the end.
    takeMemory(0);
    const int scansFirst0 = scansOf(*m_first);
    const int scansSecond0 = scansOf(*m_second);
    const qint64 hits0 = m_hits;
    const qint64 total = qint64(m_passes) * m_passMs;
    const qint64 marks[] = { total * warmUpPercent / 100, total * (100 + warmUpPercent) / 200 };
    m_deadline = QDateTime::currentMSecsSinceEpoch() + total - m_passMs;
    QElapsedTimer run;
    run.start();
    int marked = 0;
    bool grown = false;
    QElapsedTimer sincePoll;
    sincePoll.start();
    while (run.elapsed() < total) {
        m_site.waitForReadyRead(100);
        readSite();
        if (sincePoll.elapsed() >= 500) {
            pollSecondDevice();
            sincePoll.restart();
        }
        if (marked < 2 && run.elapsed() >= marks[marked]) {
            takeMemory(marked + 1);
            ++marked;
        }
        if (!grown && run.elapsed() >= total * 3 / 4) {
            m_site.write("stop\n");
            grown = true;
        }
    }
    takeMemory(3);
    const qint64 runMs = run.elapsed();
    const int scansFirst = scansOf(*m_first) - scansFirst0;
    const int scansSecond = scansOf(*m_second) - scansSecond0;
    m_hits -= hits0;
    readSite();

    // What is still on its way may arrive for another minute.
    QElapsedTimer sinceCheck;
    pollUntil(60000, [&] {
        pollSecondDevice();
        if (sinceCheck.isValid() && !sinceCheck.hasExpired(1000))
            return false;
        sinceCheck.start();
        return dueLinksStored();
    });

    exitThroughTray(*m_second);
    exitThroughTray(*m_first);
    m_second->endAll();
    m_first->endAll();
    m_site.closeWriteChannel();
    if (!m_site.waitForFinished(5000))
        m_site.kill();

    report(runMs, scansFirst, scansSecond);
    if (!m_logs.isEmpty()) {
        m_first->keepLogs(QDir(m_logs).filePath(QStringLiteral("first")));
        m_second->keepLogs(QDir(m_logs).filePath(QStringLiteral("second")));
        say(QStringLiteral("logs kept in ") + m_logs);
    }
    return m_faults.isEmpty() ? 0 : 3;
}

QString kiB(long value)
{
    return value < 0 ? QStringLiteral("-") : QString::number(value);
}

void Soak::report(qint64 runMs, int scansFirst, int scansSecond)
{
    const double minutes = runMs / 60000.0;
    say(QStringLiteral("ran %1 s; load average %2 at the end").arg(runMs / 1000.0, 0, 'f', 1).arg(loadAverage()));
    say(QStringLiteral("pages scanned per minute: first device %1, second %2 (%3 and %4 scans); "
                       "the site served %5 page loads (%6 per minute)")
            .arg(scansFirst / minutes, 0, 'f', 1)
            .arg(scansSecond / minutes, 0, 'f', 1)
            .arg(scansFirst)
            .arg(scansSecond)
            .arg(m_hits)
            .arg(m_hits / minutes, 0, 'f', 1));

    const QSet<QString> due = dueLinks();
    QVector<qint64> latencies;
    for (auto it = m_arrived.cbegin(); it != m_arrived.cend(); ++it) {
        if (due.contains(it.key()))
            latencies.append(it.value());
    }
    std::sort(latencies.begin(), latencies.end());
    const auto quantile = [&](double q) {
        return latencies.isEmpty() ? -1.0
                                   : latencies.at(qMin(latencies.size() - 1, int(q * latencies.size()))) / 1000.0;
    };
    say(QStringLiteral("link on the site to its row on the second device: median %1 s, p95 %2 s, max %3 s "
                       "(%4 of the %5 due links added during the run arrived)")
            .arg(quantile(0.5), 0, 'f', 1)
            .arg(quantile(0.95), 0, 'f', 1)
            .arg(latencies.isEmpty() ? -1.0 : latencies.last() / 1000.0, 0, 'f', 1)
            .arg(latencies.size())
            .arg(addedDueLinks()));

    say(QStringLiteral("resident memory, KiB, after a warm-up of %1 passes:").arg(m_passes * warmUpPercent / 100));
    say(QStringLiteral("                                start   warmed-up   halfway       end   end/warmed-up"));
    for (const Program &program : qAsConst(m_programs)) {
        const double ratio = program.kiB[1] > 0 && program.kiB[3] > 0 ? double(program.kiB[3]) / program.kiB[1] : 0;
        const bool over = ratio > 1.10;
        say(QStringLiteral("  %1 %2 %3 %4 %5 %6   %7%8%9")
                .arg(program.device, -6)
                .arg(program.name, -17)
                .arg(kiB(program.kiB[0]), 8)
                .arg(kiB(program.kiB[1]), 11)
                .arg(kiB(program.kiB[2]), 9)
                .arg(kiB(program.kiB[3]), 9)
                .arg(ratio, 0, 'f', 3)
                .arg(over ? QStringLiteral("  over the 10 % target") : QString())
                .arg(program.restarted ? QStringLiteral("  (restarted during the run)") : QString()));
        if (over)
            m_faults << program.device + QLatin1Char(' ') + program.name + QStringLiteral(" grew");
        if (program.restarted)
            m_faults << program.device + QLatin1Char(' ') + program.name + QStringLiteral(" restarted");
    }

    say(QStringLiteral("the site served %1 links, %2 of them due (on a page load at least one pass before the "
                       "end of the passes)")
            .arg(m_served.size())
            .arg(due.size()));
    for (const SuiteDevice *device : { m_first.get(), m_second.get() }) {
        const QHash<QString, int> stored = storedLinks(*device);
        int lost = 0;
        int twice = 0;
        int foreign = 0;
        int early = 0;
        for (const QString &path : due)
            lost += stored.contains(path) ? 0 : 1;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            twice += it.value() > 1 ? it.value() - 1 : 0;
            foreign += m_served.contains(it.key()) ? 0 : it.value();
            early += m_served.contains(it.key()) && !due.contains(it.key()) ? 1 : 0;
        }
        say(QStringLiteral("%1 device: %2 due links lost, %3 stored twice, %4 rows the site never served, "
                           "%5 links stored that were not yet due")
                .arg(device->name())
                .arg(lost)
                .arg(twice)
                .arg(foreign)
                .arg(early));
        if (lost > 0 || twice > 0)
            m_faults
                << QStringLiteral("%1: %2 due links lost, %3 stored twice").arg(device->name()).arg(lost).arg(twice);
    }
    // What the programs wrote stays whole after the day.
    for (const QString &file : { m_first->filePath(ProgramFolder::userDatabase(m_uid)),
             m_second->filePath(ProgramFolder::userDatabase(m_uid)),
             m_first->filePath(QStringLiteral("account.db3")),
             m_first->filePath(QStringLiteral("syncserver.db3")) }) {
        const QString answer = SqlConnection(file).value(QStringLiteral("PRAGMA integrity_check")).toString();
        if (answer != QLatin1String("ok"))
            m_faults << file + QStringLiteral(" fails its integrity check: ") + answer;
    }
    for (const QString &fault : qAsConst(m_faults))
        say(QStringLiteral("FAULT: ") + fault);
    say(m_faults.isEmpty() ? QStringLiteral("every target met") : QStringLiteral("targets missed"));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && QByteArray(argv[1]) == "--site")
        return runSite(argc, argv);
    const int passes = argc > 1 ? QByteArray(argv[1]).toInt() : 120;
    const int pages = argc > 2 ? QByteArray(argv[2]).toInt() : 200;
    const int passMs = argc > 3 ? QByteArray(argv[3]).toInt() : 5000;
    if (passes < 5 || pages < 1 || passMs < 500) {
        std::fprintf(stderr, "usage: bench_suite [passes >= 5] [pages] [pass-ms >= 500] [logs-folder]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString logs = argc > 4 ? QDir(QString::fromLocal8Bit(argv[4])).absolutePath() : QString();
    // The account preparation logs as kv_tray does, into the working
    // directory: a folder of the run's own.
    QTemporaryDir work;
    if (!work.isValid() || !QDir::setCurrent(work.path()))
        return 1;
    Soak soak(passes, pages, passMs, logs);
    return soak.run();
}
