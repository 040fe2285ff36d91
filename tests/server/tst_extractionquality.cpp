#include <algorithm>
#include <numeric>

#include <QFile>
#include <QLoggingCategory>
#include <QTest>

#include "server/render/contentextractor.h"
#include "tests/server/articleorigin.h"
#include "tests/server/articlescore.h"
#include "tests/server/articleset.h"
#include "tests/support/testpaths.h"

using kv::test::ArticlePage;

namespace {

// The figures recorded in tests/data/articles/baseline.txt: "mean" and
// "median", each followed by a number; lines starting with "#" are comments.
QHash<QString, double> baseline()
{
    QHash<QString, double> figures;
    QFile file(kv::test::testDataPath(QStringLiteral("articles/baseline.txt")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return figures;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool ok = false;
        if (parts.size() == 2 && !line.startsWith(QLatin1Char('#')) && (parts.at(1).toDouble(&ok), ok))
            figures.insert(parts.at(0), parts.at(1).toDouble());
    }
    return figures;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n == 0 ? 0 : n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

} // namespace

// The article extraction's quality on the public test set: every page once
// through the extractor as the link-description command asks for it, scored
// against the set's reference. The mean and the median F1 may not fall more
// than 0.01 below the recorded figures.
class TestExtractionQuality : public QObject
{
    Q_OBJECT

private slots:
    void qualityHoldsOnTheTestSet();

private:
    kv::test::ArticleOrigin m_origin;
};

void TestExtractionQuality::qualityHoldsOnTheTestSet()
{
    // The extraction's debug lines would drown the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QVERIFY(m_origin.isValid());
    const QList<ArticlePage> pages = kv::test::loadArticleSet();
    QCOMPARE(pages.size(), 130);
    kv::test::serveArticleSet(m_origin.server(), pages);
    const QHash<QString, double> recorded = baseline();
    QVERIFY(recorded.contains(QStringLiteral("mean")) && recorded.contains(QStringLiteral("median")));
    QVERIFY(kv::server::ContentExtractor::instance());

    QVector<double> f1;
    QStringList unanswered;
    for (const ArticlePage &page : pages) {
        const kv::test::ExtractionRun run = kv::test::runThroughExtractor(page.url().toString(), page.title);
        if (!run.answered)
            unanswered.append(page.folder);
        const QString content = run.result.value(QStringLiteral("content")).toString();
        f1.append(kv::test::scoreArticle(content, page.reference).f1);
    }
    QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QLatin1Char(' '))));

    const double mean = std::accumulate(f1.cbegin(), f1.cend(), 0.0) / f1.size();
    const double middle = median(f1);
    qInfo("mean F1 %.4f, median F1 %.4f (recorded %.4f and %.4f)",
        mean,
        middle,
        recorded.value(QStringLiteral("mean")),
        recorded.value(QStringLiteral("median")));
    QVERIFY2(mean >= recorded.value(QStringLiteral("mean")) - 0.01, qPrintable(QString::number(mean)));
    QVERIFY2(middle >= recorded.value(QStringLiteral("median")) - 0.01, qPrintable(QString::number(middle)));
}

QTEST_MAIN(TestExtractionQuality)

#include "tst_extractionquality.moc"
