// The link extraction's whole parse flow over one large front page, beside a
// bare htmlcxx parse of the same bytes. Target: each flow within 3.5x of the
// bare parse.
//
// Then the flow over hostile input, each beside the same input without its
// hostile feature, in the same round: a feed whose description nests 300,000
// elements (beside 300,000 elements side by side), a feed of 20,000 CDATA
// items (beside the same items escaped), the front page with 16,000 "br" in
// its text (beside the same text without them) and a list of 8,000 items whose
// "li" are never closed (beside the same list closed). Target: each within 3x.
//
// The page is shaped like a news portal as the page loader hands it over:
// 1 MB and more of HTML, the computed-style attributes on every element,
// scripts and comments, a navigation bar, six marked sections of teasers
// (headline, teaser, author, comment count, tags), an advertising block, a
// sidebar and a footer, several thousand anchors. The flow runs against a
// user database with the page's blocks, spam entries, keywords and a week of
// stored links.
//
// Times are processor times of the process (the machine may be busy with other
// work); each flow is set against the bare parse of the same round. The bare
// parse runs in a process of its own that only parses ("bench_parseflow
// --bare", one parse of the page per line on its input): in this process its
// time would depend on the state the flow leaves the heap in. Both processes
// keep the heap they freed (no trimming between pages, as a program that
// parses page after page does). The exit status is 2 when a target is missed.
//
//   bench_parseflow [rounds] [ordinary|hostile]   (default 10 rounds, both parts)
#include <algorithm>
#include <csignal>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTextStream>
#include <QUuid>

#include <htmlcxx/html/ParserDom.h>
#include <malloc.h>
#include <sched.h>

#include "bench/loadaverage.h"
#include "bench/median.h"
#include "bench/quietdebug.h"
#include "common/settings.h"
#include "scanner/htmlparser.h"
#include "tests/support/tempinstall.h"

using kv::scanner::HtmlParser;
using kv::scanner::ScannerData;

namespace {

constexpr int pageId = 1;
constexpr quint32 scanTime = 1709622000;
constexpr int sections = 6;
constexpr int storiesPerSection = 160;

const char *const words[] = { "harbour",
    "council",
    "river",
    "bridge",
    "market",
    "ferry",
    "storm",
    "school",
    "library",
    "station",
    "museum",
    "festival",
    "street",
    "factory",
    "garden",
    "hospital",
    "mayor",
    "police",
    "rail",
    "budget",
    "flood",
    "housing",
    "tower",
    "square" };

class Lcg
{
public:
    unsigned next()
    {
        m_state = m_state * 1103515245u + 12345u;
        return (m_state >> 16) & 0x7fff;
    }
    QByteArray word() { return words[next() % (sizeof words / sizeof *words)]; }
    QByteArray sentence(int count)
    {
        QByteArray text = word();
        text[0] = char(text[0] - 32);
        for (int i = 1; i < count; ++i)
            text += ' ' + word();
        return text;
    }

private:
    unsigned m_state = 20240305;
};

QByteArray style(
    const char *size, const char *weight, const char *family = "arial", const char *colour = "rgb(0, 0, 0)")
{
    return QByteArray(" kv-fs=\"") + size + "\" kv-fw=\"" + weight + "\" kv-ff=\"" + family + "\" kv-cl=\"" + colour
        + "\"";
}

QByteArray anchor(const QByteArray &href, const QByteArray &text, const QByteArray &attributes)
{
    return "<a href=\"" + href + "\"" + attributes + ">" + text + "</a>";
}

// Where buildPage puts a block of text lines.
QByteArray noteLines(int lines, const QByteArray &lineEnd)
{
    QByteArray block = "<div class=\"notes\"" + style("14", "normal") + ">\n";
    for (int i = 0; i < lines; ++i)
        block += "Note " + QByteArray::number(i) + " of the harbour master" + lineEnd;
    return block + "</div>\n";
}

QByteArray buildPage(const QByteArray &notes = QByteArray())
{
    Lcg rng;
    QByteArray html;
    html.reserve(1 << 21);
    html += "<!DOCTYPE html>\n<html lang=\"en\"><head>\n<meta charset=\"utf-8\">\n<title>Harbour Gazette</title>\n";
    for (int i = 0; i < 20; ++i) {
        html += "<script type=\"text/javascript\">(function(){var s=document.createElement('script');s.src='/js/m"
            + QByteArray::number(i) + ".js';if(a<b&&c>d){document.head.appendChild(s);}})();</script>\n";
        html += "<link rel=\"stylesheet\" href=\"/css/site" + QByteArray::number(i) + ".css\">\n";
    }
    html += "</head>\n<body class=\"front\"" + style("16", "normal") + ">\n";

    // Navigation: two rows of short section links.
    html += "<div id=\"masthead\" class=\"masthead\"" + style("16", "normal") + ">\n<ul class=\"nav\""
        + style("14", "normal") + ">\n";
    for (int i = 0; i < 120; ++i) {
        html += "<li" + style("14", "normal") + ">"
            + anchor("/" + rng.word() + "/" + QByteArray::number(i) + "/",
                rng.sentence(1),
                style("14", "normal", "arial", "rgb(255, 255, 255)"))
            + "</li>\n";
    }
    html += "</ul>\n</div>\n<div class=\"content\"" + style("16", "normal") + ">\n";

    // The marked sections.
    int story = 0;
    for (int s = 0; s < sections; ++s) {
        html += "<!-- section " + QByteArray::number(s) + " -->\n<div id=\"section" + QByteArray::number(s)
            + "\" class=\"section\"" + style("16", "normal") + ">\n<h2" + style("20", "bold") + ">" + rng.sentence(2)
            + "</h2>\n<ul class=\"stories\"" + style("16", "normal") + ">\n";
        for (int i = 0; i < storiesPerSection; ++i, ++story) {
            const QByteArray path = "/news/2024/" + rng.word() + "-" + QByteArray::number(story) + ".html";
            html += "<li class=\"story\"" + style("16", "normal") + ">\n";
            html += "<h3" + style("18", "bold") + ">"
                + anchor(path,
                    "<span" + style("18", "bold", "georgia") + ">" + rng.sentence(7 + int(rng.next() % 5)) + "</span>",
                    style("18", "bold", "georgia"))
                + "</h3>\n";
            html += "<p class=\"teaser\"" + style("14", "normal") + ">"
                + anchor(
                    path, rng.sentence(14 + int(rng.next() % 8)), style("14", "normal", "arial", "rgb(85, 85, 85)"))
                + "</p>\n";
            html += "<div class=\"meta\"" + style("12", "normal") + ">By "
                + anchor("/authors/" + rng.word() + QByteArray::number(rng.next() % 40) + ".html",
                    rng.sentence(2),
                    style("12", "normal"))
                + " &middot; "
                + anchor(path + "#comments", QByteArray::number(rng.next() % 300) + " comments", style("12", "normal"))
                + " &middot; "
                + anchor("/tags/" + rng.word() + "/", rng.word(), style("12", "normal", "arial", "rgb(0, 0, 238)"))
                + "</div>\n";
            html += "<script>track('story-" + QByteArray::number(story) + "');</script>\n</li>\n";
        }
        html += "</ul>\n<div class=\"pages\"" + style("16", "normal") + ">";
        for (int p = 2; p < 12; ++p) {
            html += anchor("/news/section" + QByteArray::number(s) + "/?page=" + QByteArray::number(p),
                QByteArray::number(p),
                style("16", "normal"));
        }
        html += "</div>\n</div>\n";
    }

    // Advertising block (banned), sidebar of most-read lists.
    html += "<div id=\"promo\" class=\"promo\"" + style("16", "normal") + ">\n";
    for (int i = 0; i < 60; ++i) {
        html += anchor("http://ads.example.com/click?id=" + QByteArray::number(i),
                    rng.sentence(8),
                    style("16", "normal", "arial", "rgb(200, 0, 0)"))
            + "\n";
    }
    html += "</div>\n</div>\n<div id=\"sidebar\"" + style("15", "normal") + ">\n<ol" + style("15", "normal") + ">\n";
    for (int i = 0; i < 400; ++i) {
        html += "<li" + style("15", "normal") + ">"
            + anchor("/news/2024/" + rng.word() + "-" + QByteArray::number(rng.next() % 960) + ".html",
                rng.sentence(6),
                style("15", "normal"))
            + "</li>\n";
    }
    html += "</ol>\n</div>\n" + notes + "<div class=\"footer\"" + style("12", "normal") + ">\n";
    for (int i = 0; i < 300; ++i) {
        html += anchor("/about/" + rng.word() + QByteArray::number(i) + ".html",
                    rng.sentence(2),
                    style("12", "normal", "arial", "rgb(119, 119, 119)"))
            + "\n";
    }
    html +=
        "<p" + style("12", "normal") + ">&copy; Harbour Gazette. All rights reserved.</p>\n</div>\n</body></html>\n";
    return html;
}

// A page of one long list whose items do or do not close.
QByteArray listPage(int items, bool closed)
{
    Lcg rng;
    QByteArray html =
        "<html><head><title>List</title></head><body" + style("16", "normal") + "><ul" + style("16", "normal") + ">\n";
    for (int i = 0; i < items; ++i) {
        html += "<li" + style("16", "normal") + ">"
            + anchor("/list/" + QByteArray::number(i) + ".html", rng.sentence(6), style("16", "normal"))
            + (closed ? "</li>\n" : "\n");
    }
    return html + "</ul></body></html>\n";
}

QByteArray feedDocument(const QByteArray &items)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Harbour Gazette</title>"
           "<link>http://harbour.example.org/</link>\n"
        + items + "</channel></rss>\n";
}

// A feed of one item whose description holds `count` b elements, nested or
// side by side.
QByteArray boldFeed(int count, bool nested)
{
    const QByteArray bold = nested
        ? QByteArray(QByteArray("<b>").repeated(count) + "deep words" + QByteArray("</b>").repeated(count))
        : QByteArray(QByteArray("<b></b>").repeated(count) + "deep words");
    return feedDocument("<item><title>A story with a heavy description</title>"
                        "<link>http://harbour.example.org/news/heavy.html</link><description>"
        + bold + "</description></item>\n");
}

// A feed of `count` items, their texts in CDATA sections or escaped.
QByteArray itemFeed(int count, bool cdata)
{
    Lcg rng;
    QByteArray items;
    for (int i = 0; i < count; ++i) {
        const QByteArray title = rng.sentence(7);
        const QByteArray text = "<p>" + rng.sentence(20) + " &amp; more</p>";
        items += "<item><title>" + (cdata ? "<![CDATA[" + title + "]]>" : title) + "</title><link>"
            + "http://harbour.example.org/feed/" + QByteArray::number(i) + ".html</link><description>"
            + (cdata ? "<![CDATA[" + text + "]]>" : QByteArray(text).replace("<", "&lt;").replace(">", "&gt;"))
            + "</description></item>\n";
    }
    return feedDocument(items);
}

bool prepareDatabase(const QString &file)
{
    const QString name = QUuid::createUuid().toString();
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (!db.open())
            return false;
        QSqlQuery q(db);
        ok = q.exec(QStringLiteral("insert into page(id, url, timeupdate) values(1, 'http://harbour.example.org/', 1)"))
            && q.exec(QStringLiteral("insert into config(pageId, hostId, timer, top) values(1, 1, 1, 1)"))
            && q.exec(QStringLiteral("begin"));
        for (int s = 0; ok && s < sections; ++s) {
            ok = q.exec(QStringLiteral("insert into block(pageId, channelId, path, ban, sample) values(1, %1, "
                                       "'DIV#section%2>UL:nth-child(2);DIV#section%2>UL.stories', 0, '11')")
                            .arg(s + 1)
                            .arg(s));
        }
        ok = ok
            && q.exec(QStringLiteral(
                "insert into block(pageId, channelId, path, ban, sample) values(1, 0, 'DIV#promo;DIV#promo', 1, '')"));
        for (int i = 0; ok && i < 20; ++i)
            ok = q.exec(QStringLiteral("insert into spam(url) values('tracker%1.example.net')").arg(i));
        ok = ok && q.exec(QStringLiteral("insert into keyword(pageId, keyword, ban) values(1, 'storms', 1)"))
            && q.exec(QStringLiteral("insert into keyword(pageId, keyword, ban) values(1, 'councils', 0)"))
            && q.exec(QStringLiteral("insert into keyword(pageId, keyword, ban) values(1, 'ferries', 0)"));
        // A week of stored links: a third of the page's stories and others.
        q.prepare(
            QStringLiteral("insert into link(pageId, url, title, hash, showed, date) values(?, ?, 'x', 1, 1, ?)"));
        for (int i = 0; ok && i < 3000; ++i) {
            q.addBindValue(i % 3 == 0 ? 1 : 2);
            q.addBindValue(QStringLiteral("http://harbour.example.org/news/2024/stored-%1.html").arg(i));
            q.addBindValue(scanTime - 200 * uint(i));
            ok = q.exec();
        }
        ok = ok && q.exec(QStringLiteral("commit"));
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Processor time of the whole process, in ms: the machine may be busy with
// other work, which wall-clock times would count.
double cpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Keeps this process, and the bare parse's process it starts, on the
// processor it runs on: the flow and its reference are then timed on one
// core, with its caches, rather than on whichever each is moved to. Left as
// it is when the caller pinned it already. The processor's number; -1 when
// it could not be read.
int keepToOneProcessor()
{
    const int cpu = sched_getcpu();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (cpu < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    if (CPU_COUNT(&allowed) > 1) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            return -1;
    }
    return cpu;
}

double least(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

// The bare parse of `bytes` and the same parse with the freeing of its tree
// (the flow frees its body tree at the end of every page), in ms.
double bareParse(const std::string &bytes, double *withFree)
{
    const double start = cpuMs();
    double parsed = 0;
    {
        htmlcxx::HTML::ParserDom dom;
        const tree<htmlcxx::HTML::Node> &domTree = dom.parseTree(bytes);
        parsed = cpuMs() - start;
        if (domTree.size() == 0)
            parsed = -1;
    }
    *withFree = cpuMs() - start;
    return parsed;
}

// The process of the bare parse: for each line on its input one parse of the
// page, answered by a line of the two times.
int runBare()
{
    const QByteArray page = buildPage();
    const std::string bytes(page.constData(), size_t(page.size()));
    std::string request;
    while (std::getline(std::cin, request)) {
        double withFree = 0;
        const double parsed = bareParse(bytes, &withFree);
        std::cout << parsed << ' ' << withFree << std::endl;
    }
    return 0;
}

// A parse in the process of the bare parse.
class BareProcess
{
public:
    bool start()
    {
        m_process.setProgram(QCoreApplication::applicationFilePath());
        m_process.setArguments({ QStringLiteral("--bare") });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        return m_process.waitForStarted(10000);
    }

    // The parse's time, and with the freeing of its tree; -1 when it failed.
    double parse(double *withFree)
    {
        m_process.write("parse\n");
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(60000))
                return -1;
        }
        const QList<QByteArray> times = m_process.readLine().trimmed().split(' ');
        *withFree = times.value(1).toDouble();
        return times.size() == 2 ? times.at(0).toDouble() : -1;
    }

    ~BareProcess()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }

private:
    QProcess m_process;
};

} // namespace

int main(int argc, char *argv[])
{
    // A freed tree stays with the process for the next page.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    if (argc > 1 && QByteArray(argv[1]) == "--bare")
        return runBare();
    QCoreApplication app(argc, argv);
    const int rounds = std::max(1, argc > 1 ? QByteArray(argv[1]).toInt() : 10);
    const QByteArray part = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    const bool ordinary = part.isEmpty() || part == "ordinary";
    const bool hostileInput = part.isEmpty() || part == "hostile";
    QTextStream out(stdout);
    // The scanner echoes every log line to the debug output; the terminal is
    // not what is measured.
    qInstallMessageHandler(dropDebugOutput);

    kv::test::TempInstall install;
    if (!install.isValid())
        return 1;
    install.addUser(1);
    install.setSetting(QStringLiteral("about/dbPath"), install.databasePath());
    kv::setSettingsFile(install.filePath(QStringLiteral("configs.ini")));
    QDir::setCurrent(install.path());
    if (!prepareDatabase(install.databasePath())) {
        out << "could not prepare the database\n";
        return 1;
    }

    const QByteArray page = buildPage();
    int anchors = 0;
    for (int at = page.indexOf("<a "); at >= 0; at = page.indexOf("<a ", at + 1))
        ++anchors;

    out << "load average at the start: " << loadAverage() << '\n';
    const int processor = keepToOneProcessor();
    if (processor >= 0)
        out << "timed on processor " << processor << ", with the bare parse\n";
    bool met = true;
    HtmlParser parser;
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGILL, SIG_DFL);

    auto runFlowOf = [&](int page, const QByteArray &content, const QByteArray &feed, bool firstScan, int *links) {
        ScannerData data;
        data.pageId = page;
        data.url = QUrl(QStringLiteral("http://harbour.example.org/"));
        data.baseUrl = data.url;
        data.title = QStringLiteral("Harbour Gazette");
        data.content = content;
        if (!feed.isEmpty())
            data.rss << feed;
        data.cookie = "session=1";
        data.timeupdate = scanTime;
        data.firstScan = firstScan;
        const double start = cpuMs();
        parser.parse(&data);
        const double ms = cpuMs() - start;
        *links = data.changes;
        return ms;
    };
    auto runFlow = [&](bool firstScan, int *links) {
        return runFlowOf(pageId, page, QByteArray(), firstScan, links);
    };
    BareProcess bareProcess;

    auto line = [&](const char *what, const std::vector<double> &times, const std::vector<double> &ratios, int links) {
        out << QStringLiteral("%1 %2 (%3)")
                   .arg(QLatin1String(what), -34)
                   .arg(median(times), 7, 'f', 2)
                   .arg(least(times), 7, 'f', 2);
        if (!ratios.empty())
            out << QStringLiteral("  %1x").arg(median(ratios), 5, 'f', 2);
        if (links >= 0)
            out << "  " << links << " links";
        out << '\n';
    };

    if (ordinary) {
        int blockLinks = 0;
        int bodyLinks = 0;
        double freed = 0;
        if (!bareProcess.start()) {
            out << "the process of the bare parse did not start\n";
            return 1;
        }
        runFlow(false, &blockLinks); // warm-up: caches, prepared statements
        if (bareProcess.parse(&freed) < 0) {
            out << "the bare parse failed\n";
            return 1;
        }
        // Other work on the machine slows whole rounds; the ratios are taken per
        // round, each flow against the bare parse of the same round.
        std::vector<double> bare, bareFreed, blocks, whole, blockRatio, wholeRatio;
        for (int i = 0; i < rounds; ++i) {
            bare.push_back(bareProcess.parse(&freed));
            bareFreed.push_back(freed);
            blocks.push_back(runFlow(false, &blockLinks));
            whole.push_back(runFlow(true, &bodyLinks));
            blockRatio.push_back(blocks.back() / bare.back());
            wholeRatio.push_back(whole.back() / bare.back());
        }

        out << "page: " << page.size() << " bytes, " << anchors << " anchors, " << sections
            << " marked sections + 1 ban block\n";
        out << "rounds: " << rounds
            << ", processor time in ms, median (least); ratio to the bare parse of the round, median\n";
        std::vector<double> freedRatio;
        for (size_t i = 0; i < bare.size(); ++i)
            freedRatio.push_back(bareFreed[i] / bare[i]);
        line("bare ParserDom parse (own process)", bare, {}, -1);
        line("bare parse and freeing its tree", bareFreed, freedRatio, -1);
        line("parse flow, marked blocks", blocks, blockRatio, blockLinks);
        line("parse flow, whole body (first scan)", whole, wholeRatio, bodyLinks);
        out << "target: each flow within 3.5x of the bare parse\n";
        met = met && median(blockRatio) <= 3.5 && median(wholeRatio) <= 3.5;
    }

    if (hostileInput) {
        // Hostile input, each beside the same input without its hostile feature.
        // Pages without blocks (page 2) are read over their whole body.
        struct Pair
        {
            const char *name;
            int page;
            QByteArray hostile, plain; // page content
            QByteArray hostileFeed, plainFeed;
        };
        const QByteArray smallPage = "<html><head><title>Feed</title></head><body><p>"
            + anchor("/news/heavy.html", "A story with a heavy description", style("16", "normal"))
            + "</p></body></html>";
        const std::vector<Pair> pairs = {
            { "feed nesting 300,000 b", 2, smallPage, smallPage, boldFeed(300000, true), boldFeed(300000, false) },
            { "feed of 20,000 CDATA items", 2, smallPage, smallPage, itemFeed(20000, true), itemFeed(20000, false) },
            { "front page with 16,000 br",
                pageId,
                buildPage(noteLines(16000, "<br>\n")),
                buildPage(noteLines(16000, "    \n")),
                QByteArray(),
                QByteArray() },
            { "list of 8,000 unclosed li", 2, listPage(8000, false), listPage(8000, true), QByteArray(), QByteArray() },
        };
        out << "\nhostile input: processor time in ms, median (least); ratio to the same input without the "
               "hostile feature, median of the rounds\n";
        for (const Pair &pair : pairs) {
            int hostileLinks = 0;
            int plainLinks = 0;
            runFlowOf(pair.page, pair.hostile, pair.hostileFeed, false, &hostileLinks); // warm-up
            std::vector<double> hostile, plain, ratio;
            for (int i = 0; i < rounds; ++i) {
                plain.push_back(runFlowOf(pair.page, pair.plain, pair.plainFeed, false, &plainLinks));
                hostile.push_back(runFlowOf(pair.page, pair.hostile, pair.hostileFeed, false, &hostileLinks));
                ratio.push_back(hostile.back() / plain.back());
            }
            const QByteArray plainName = QByteArray(pair.name) + ", without";
            line(plainName.constData(), plain, {}, plainLinks);
            line(pair.name, hostile, ratio, hostileLinks);
            met = met && median(ratio) <= 3;
        }
        out << "target: each within 3x of the same input without its hostile feature\n";
    }
    out << "load average at the end: " << loadAverage() << '\n';
    return met ? 0 : 2;
}
