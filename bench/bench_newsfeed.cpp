// The news feed's listing by groups, as the local pages ask kv_server for it
// (REST over HTTP to kv_server's LocalServer and RestWorker in this process),
// on user databases of 1,000,000 links on 10,000 pages of 2,000 sites, half of
// them unread:
//   flat          every link on its own: the reference;
//   chain         4,000 links in one chain, each under the link 250 ids newer
//                 (known links moved under newer ones, as kv_sync stores them
//                 in any order);
//   moved heads   the same chain, each link of it with a newer link under it
//                 (a group's head moved under a newer one, with its group);
//   groups        100,000 groups of a head, a link under it and a link under
//                 that one; a quarter of the heads moved under a newer link.
// Each listing: the first page, a deep page (groups 300,000 to 300,030), a
// page's view, "Unread only", a page's unread count (its badge), a site's view
// and a site's badge; the median of 5 runs.
// Target: every listing under 0.5 s; the ratio to the flat database's time is
// printed beside it.
//
//   cmake --preset release && cmake --build --preset release -j4 --target bench_newsfeed
//   build/release/bench/bench_newsfeed [shape ...]
//
// Names of shapes ("moved heads") run only those, beside the flat one.

#include <cstdio>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QVector>

#include "bench/loadaverage.h"
#include "bench/median.h"
#include "bench/quietdebug.h"
#include "common/log.h"
#include "common/processservices.h"
#include "common/settings.h"
#include "server/web/localserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/testpaths.h"

namespace {

constexpr int pageCount = 10000;
constexpr int siteCount = 2000;
constexpr int linkCount = 1000000;
constexpr int rounds = 5;
constexpr double target = 0.5;

struct Shape
{
    const char *name;
    QStringList statements; // after the flat links are stored
    int page; // one whose links are grouped, and its site
    int site;
};

struct Listing
{
    const char *name;
    QByteArray target;
};

bool run(const kv::test::SqlConnection &db, const QString &text)
{
    const QString error = db.exec(text);
    if (!error.isEmpty())
        std::fprintf(stderr, "%s\n  in: %s\n", qPrintable(error), qPrintable(text));
    return error.isEmpty();
}

bool fill(const QString &file, const Shape &shape)
{
    const kv::test::SqlConnection db(file);
    bool done = run(db, QStringLiteral("pragma journal_mode = wal")) && run(db, QStringLiteral("begin immediate"))
        && run(db,
            QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                           "insert into host(id, host) select i, 'site' || i || '.example' from n")
                .arg(siteCount))
        && run(db,
            QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                           "insert into page(id, url, mask, image) "
                           "select i, 'http://www.site' || (i % %2 + 1) || '.example/section' || i || '/', "
                           "'', '' from n")
                .arg(pageCount)
                .arg(siteCount))
        && run(db,
            QStringLiteral("insert into config(pageId, hostId, top, timer, cookie, changesCount) "
                           "select id, id % %1 + 1, 1, 8, '', 0 from page")
                .arg(siteCount))
        && run(db,
            QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                           "insert into link(id, pageId, url, title, hash, showed, date, parentId) "
                           "select i, i % %2 + 1, 'http://www.site' || (i % %3 + 1) || '.example/story/' || i, "
                           "'Story number ' || i, i, (i * 7919) % 13 % 2, 1700000000 + i, 0 from n")
                .arg(linkCount)
                .arg(pageCount)
                .arg(siteCount));
    for (const QString &statement : shape.statements)
        done = done && run(db, statement);
    // As in a database in use, the log's pages are in the file.
    return done && run(db, QStringLiteral("commit")) && run(db, QStringLiteral("pragma wal_checkpoint(truncate)"));
}

// The time of one listing from the request to the end of its reply, or -1
// when the reply is not a listing. The client waits in a thread of its own,
// so that the time holds no polling of its own; this thread's event loop
// serves the listener meanwhile.
double timed(quint16 port, const QByteArray &target, int *rows)
{
    const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nX-Requested-With: XMLHttpRequest\r\n\r\n";
    QByteArray reply;
    double seconds = -1;
    QEventLoop loop;
    std::thread client([&] {
        QTcpSocket socket;
        QElapsedTimer timer;
        timer.start();
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(60000) && socket.write(request) == request.size()
            && socket.waitForBytesWritten(60000)) {
            while (socket.waitForReadyRead(60000))
                reply += socket.readAll();
            reply += socket.readAll();
            if (socket.state() == QAbstractSocket::UnconnectedState)
                seconds = double(timer.nsecsElapsed()) / 1e9;
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    client.join();
    const int end = reply.indexOf("\r\n\r\n");
    const QJsonObject listing = QJsonDocument::fromJson(reply.mid(end + 4)).object();
    if (!reply.startsWith("HTTP/1.1 200 OK\r\n") || end < 0 || !listing.contains(QStringLiteral("count")))
        return -1;
    *rows = listing.value(QStringLiteral("entity")).toArray().size();
    return seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kv::setCrashHandlerEnabled(false);
    kv::setServiceBuild(kv::ServiceBuild::Server);
    kv::Log::setVariant(kv::Log::Variant::Server);
    qInstallMessageHandler(dropDebugOutput); // the listing's debug lines
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;

    // Page p holds the links whose id is p - 1 modulo 10,000, and is on site
    // p modulo 2,000, plus 1. The chain: every 250th link under the one 250
    // ids newer, up to the newest link, which heads it; page 251 holds 100
    // links of it, and so does its site 252. The groups: the link of every
    // id ending in 1 heads the next ids ending in 4 and 7 (the one of 7 under
    // that of 4), and every fourth of them is under the link 5 ids newer;
    // page 2 and its site 3 hold such heads.
    const QString chain =
        QStringLiteral("update link set parentId = id + 250 where id % 250 = 0 and id < %1").arg(linkCount);
    const QList<Shape> shapes {
        { "flat", {}, 251, 252 },
        { "chain", { chain }, 251, 252 },
        { "moved heads",
            { chain, QStringLiteral("update link set parentId = id - 1 where id % 250 = 1 and id > 1") },
            251,
            252 },
        { "groups",
            { QStringLiteral("update link set parentId = case when id % 10 in (4, 7) then id - 3 else id + 5 end "
                             "where id % 10 in (4, 7) or id % 40 = 1") },
            2,
            3 },
    };
    const QList<Listing> listings {
        { "first page", "/links?sort=date&range=0,30" },
        { "deep page", "/links?sort=date&range=300000,300030" },
        { "a page's view", "/pages/%1/links?sort=date&range=0,30" },
        { "Unread only", "/links?sort=date&showed=0&range=0,30" },
        { "a page's badge", "/pages/%1/links?sort=date&showed=0&range=0,0" },
        { "a site's view", "/hosts/%2/links?sort=date&range=0,30" },
        { "a site's badge", "/hosts/%2/links?sort=date&showed=0&range=0,0" },
    };

    std::printf("%d links on %d pages of %d sites, half unread; median of %d runs; load %s\n",
        linkCount,
        pageCount,
        siteCount,
        rounds,
        qPrintable(loadAverage()));
    QVector<double> reference;
    bool met = true;
    const QStringList chosen = app.arguments().mid(1);
    for (const Shape &shape : shapes) {
        if (!chosen.isEmpty() && shape.name != shapes.first().name && !chosen.contains(QString::fromLatin1(shape.name)))
            continue;
        const QString folder =
            dir.filePath(QString::fromLatin1(shape.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        const QString file = folder + QStringLiteral("/scan.db3");
        if (!QDir().mkpath(folder) || !QFile::copy(kv::test::templatePath(QStringLiteral("scan.db3")), file)
            || !QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner) || !fill(file, shape)) {
            std::fprintf(stderr, "cannot prepare the database\n");
            return 1;
        }
        QFile configs(folder + QStringLiteral("/configs.ini"));
        if (!configs.open(QIODevice::WriteOnly) || configs.write("[about]\ndbPath=" + file.toUtf8() + "\n") < 0)
            return 1;
        configs.close();
        kv::setSettingsFile(configs.fileName());

        std::printf("\n%s\n", shape.name);
        kv::server::LocalServer server(0, dir.filePath(QStringLiteral("html")));
        for (int i = 0; i < listings.size(); ++i) {
            QVector<double> times;
            int rows = 0;
            for (int round = 0; round < rounds; ++round)
                times.append(timed(server.serverPort(),
                    QByteArray(listings.at(i).target)
                        .replace("%1", QByteArray::number(shape.page))
                        .replace("%2", QByteArray::number(shape.site)),
                    &rows));
            const double time = median(times);
            if (reference.size() <= i)
                reference.append(time);
            const bool ok = time >= 0 && time < target;
            met = met && ok;
            std::printf("  %-16s %8.3f s  %5d rows  %5.1f × flat  %s\n",
                listings.at(i).name,
                time,
                rows,
                reference.at(i) > 0 ? time / reference.at(i) : 0.0,
                ok ? "" : "MISSED");
        }
        QFile::remove(file);
    }
    std::printf("\ntarget: every listing under %.1f s\n", target);
    return met ? 0 : 3;
}
