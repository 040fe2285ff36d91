// Article extraction on the public test set (tests/data/articles): its
// quality against the set's reference extractions and its speed against the
// page loads it follows.
//
// Every page is served by the fixture origin, kv_server's proxy here, under
// http://fakehost/test/<folder>.html (every other address gets 404 at once, so
// nothing leaves the machine), and goes through kv_server's one extractor as
// the link-description command asks for it: a ContentExtractorData in a worker
// thread, with the page's title. Before each load the engine's memory caches
// and the disk cache are emptied, so every load is cold.
//
// Per page: P, R and F1 of the extracted text against the reference, the load
// time (from the extractor's load() to the page's finished()) and the
// extraction time (from finished() to ready()), medians of the rounds. Then
// the means and medians overall and per language, the median of extraction
// time / load time over the pages, the summed times, the five slowest
// extractions and the pages below F1 0.5.
//
// Targets, in the same run: the median ratio is at most 0.5, and the summed
// extraction time is at most the summed load time. Exit code 1 on a miss.
//
//     bench_extraction [rounds]      (3 by default)

#include <algorithm>
#include <cstdio>
#include <numeric>

#include <QApplication>
#include <QLoggingCategory>
#include <QMap>
#include <QNetworkDiskCache>
#include <QWebSettings>

#include "bench/loadaverage.h"
#include "bench/median.h"
#include "common/network.h"
#include "common/processservices.h"
#include "server/render/contentextractor.h"
#include "tests/server/articleorigin.h"
#include "tests/server/articlescore.h"
#include "tests/server/articleset.h"

namespace {

constexpr double ratioTarget = 0.5;
constexpr double lowF1 = 0.5;

double mean(const QVector<double> &values)
{
    return values.isEmpty() ? 0 : std::accumulate(values.cbegin(), values.cend(), 0.0) / values.size();
}

struct PageFigures
{
    QString folder;
    QString language;
    kv::test::ArticleScore score; // of the first round; the extraction does not change between rounds
    double loadMs = 0; // medians of the rounds
    double extractionMs = 0;
    bool answered = true;
};

struct Group
{
    QVector<double> precision;
    QVector<double> recall;
    QVector<double> f1;

    void add(const kv::test::ArticleScore &score)
    {
        precision.append(score.precision);
        recall.append(score.recall);
        f1.append(score.f1);
    }
    void print(const QString &name) const
    {
        std::printf("%-10s %5d | %6.3f %6.3f %6.3f | %6.3f %6.3f %6.3f\n",
            qPrintable(name),
            int(f1.size()),
            mean(precision),
            mean(recall),
            mean(f1),
            median(precision),
            median(recall),
            median(f1));
    }
};

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kv::setCrashHandlerEnabled(false);
    // The extraction's debug lines stay out of the timed runs.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3;

    kv::test::ArticleOrigin origin; // the proxy setting and kv_server's build
    const QList<kv::test::ArticlePage> pages = kv::test::loadArticleSet();
    if (!origin.isValid() || pages.isEmpty()) {
        std::fprintf(stderr,
            "cannot start the fixture origin or read the test set in %s\n",
            qPrintable(kv::test::articleSetFolder()));
        return 1;
    }
    kv::test::serveArticleSet(origin.server(), pages);
    kv::server::ContentExtractor::instance();

    std::printf("Article extraction on %d pages of the test set, %d round(s), medians of the rounds\n",
        int(pages.size()),
        rounds);
    std::printf("load average at start %s\n\n", qPrintable(loadAverage()));

    QVector<PageFigures> figures(pages.size());
    QVector<QVector<double>> loads(pages.size());
    QVector<QVector<double>> extractions(pages.size());
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < pages.size(); ++i) {
            const kv::test::ArticlePage &page = pages.at(i);
            QWebSettings::clearMemoryCaches();
            kv::Network::instance()->cache()->clear();
            const kv::test::ExtractionRun run = kv::test::runThroughExtractor(page.url().toString(), page.title);
            PageFigures &entry = figures[i];
            if (round == 0) {
                entry.folder = page.folder;
                entry.language = page.language;
                entry.score =
                    kv::test::scoreArticle(run.result.value(QStringLiteral("content")).toString(), page.reference);
            }
            entry.answered = entry.answered && run.answered;
            loads[i].append(run.loadMs);
            extractions[i].append(run.extractionMs);
        }
    }

    std::printf("%-52s %-8s %6s %6s %6s | %9s %9s\n", "page", "language", "P", "R", "F1", "load ms", "extract ms");
    Group overall;
    QMap<QString, Group> languages;
    QVector<double> ratios;
    double loadSum = 0;
    double extractionSum = 0;
    QStringList unanswered;
    for (int i = 0; i < figures.size(); ++i) {
        PageFigures &entry = figures[i];
        entry.loadMs = median(loads.at(i));
        entry.extractionMs = median(extractions.at(i));
        std::printf("%-52s %-8s %6.3f %6.3f %6.3f | %9.1f %9.1f\n",
            qPrintable(entry.folder.left(52)),
            qPrintable(entry.language),
            entry.score.precision,
            entry.score.recall,
            entry.score.f1,
            entry.loadMs,
            entry.extractionMs);
        if (!entry.answered)
            unanswered.append(entry.folder);
        overall.add(entry.score);
        languages[entry.language].add(entry.score);
        if (entry.loadMs > 0)
            ratios.append(entry.extractionMs / entry.loadMs);
        loadSum += entry.loadMs;
        extractionSum += entry.extractionMs;
    }

    std::printf("\n%-10s %5s | %6s %6s %6s | %6s %6s %6s\n", "", "pages", "mean P", "R", "F1", "median P", "R", "F1");
    overall.print(QStringLiteral("all"));
    for (auto it = languages.cbegin(); it != languages.cend(); ++it)
        it.value().print(it.key());

    const double medianRatio = median(ratios);
    std::printf("\nextraction / load time, median over pages: %.3f (target at most %.1f)\n", medianRatio, ratioTarget);
    std::printf("summed: load %.0f ms, extraction %.0f ms, ratio %.3f (target at most 1)\n",
        loadSum,
        extractionSum,
        loadSum > 0 ? extractionSum / loadSum : 0.0);

    QVector<PageFigures> slowest = figures;
    std::sort(slowest.begin(), slowest.end(), [](const PageFigures &a, const PageFigures &b) {
        return a.extractionMs > b.extractionMs;
    });
    std::printf("slowest extractions:");
    for (int i = 0; i < std::min(5, int(slowest.size())); ++i)
        std::printf(" %s (%.1f ms, load %.1f ms)",
            qPrintable(slowest.at(i).folder),
            slowest.at(i).extractionMs,
            slowest.at(i).loadMs);
    QStringList low;
    for (const PageFigures &entry : qAsConst(figures)) {
        if (entry.score.f1 < lowF1)
            low.append(QStringLiteral("%1 (%2)").arg(entry.folder).arg(entry.score.f1, 0, 'f', 3));
    }
    std::printf("\npages below F1 %.1f (%d): %s\n", lowF1, int(low.size()), qPrintable(low.join(QStringLiteral(", "))));
    std::printf("load average at the end %s\n", qPrintable(loadAverage()));

    bool missed = false;
    if (!unanswered.isEmpty()) {
        std::printf("MISSED: no answer for %s\n", qPrintable(unanswered.join(QLatin1Char(' '))));
        missed = true;
    }
    if (medianRatio > ratioTarget) {
        std::printf("MISSED: the median extraction / load ratio is %.3f\n", medianRatio);
        missed = true;
    }
    if (extractionSum > loadSum) {
        std::printf("MISSED: the summed extraction time exceeds the summed load time\n");
        missed = true;
    }
    return missed ? 1 : 0;
}
