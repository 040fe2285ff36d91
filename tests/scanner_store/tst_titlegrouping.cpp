/*
 * Checks TitleGrouping::group() against literalGrouping(), a reference that compares every pair of
 * titles with one Stemmer. A Result holds parentOf, one entry per batch title giving the index of
 * the alike earlier title or -1, and knownParents, pairs of a known title's index and a batch
 * index. The titles come from fixed tables, from seeded random batches and from repeated and
 * swapped calls on one TitleGrouping object, and the results must match the reference exactly,
 * order of knownParents included.
 */
#include <QRandomGenerator>
#include <QTest>

#include "scanner/titlegrouping.h"
#include "wordkit/stemmer.h"

using kv::scanner::TitleGrouping;

namespace {

// The grouping rule as plainly as it can be said: one Stemmer, each reference
// given to init() and compared with every candidate by executeAnalysis().
TitleGrouping::Result literalGrouping(const QStringList &batch, const QStringList &known)
{
    TitleGrouping::Result result;
    result.parentOf.fill(-1, batch.size());
    Stemmer stemmer;
    // The last title never serves as reference, since no later title follows it. Because i rises,
    // a title alike to several earlier ones ends with the largest such i. For example, row {-1, 0,
    // 1} gives title 2 parent 1 although it is also alike to title 0.
    for (int i = 0; i + 1 < batch.size(); ++i) {
        stemmer.init(batch.at(i));
        for (int j = i + 1; j < batch.size(); ++j) {
            if (stemmer.executeAnalysis(batch.at(j)))
                result.parentOf[j] = i;
        }
    }
    // The known loop runs after the batch loop, so parentOf is final here. A match records the
    // batch title's direct parent, or the title itself when it has none, and pairs are ordered by
    // k and then by j.
    for (int k = 0; k < known.size(); ++k) {
        stemmer.init(known.at(k));
        for (int j = 0; j < batch.size(); ++j) {
            if (stemmer.executeAnalysis(batch.at(j)))
                result.knownParents.append({ k, result.parentOf[j] >= 0 ? result.parentOf[j] : j });
        }
    }
    return result;
}

// One title in three uses the Russian words. Lengths run from 0 to 5 words, so empty titles occur,
// words may repeat, and one title in four is joined with ", ".
QStringList randomTitles(QRandomGenerator &random, int count)
{
    // Few words, so that many titles share stems and the 56 % boundary is met often.
    static const QStringList english { "Apple",
        "releases",
        "new",
        "iPhone",
        "market",
        "stocks",
        "fall",
        "rise",
        "markets",
        "election",
        "vote",
        "results",
        "the",
        "of",
        "sport",
        "football",
        "final",
        "cup" };
    static const QStringList russian { "Новости",
        "спорта",
        "выборы",
        "президента",
        "рынок",
        "акции",
        "падают",
        "растут",
        "футбол",
        "финал",
        "кубок",
        "и",
        "когда",
        "погода",
        "Москва" };
    QStringList titles;
    for (int i = 0; i < count; ++i) {
        const QStringList &words = random.bounded(3) == 0 ? russian : english;
        QStringList title;
        const int length = int(random.bounded(6));
        for (int w = 0; w < length; ++w)
            title.append(words.at(int(random.bounded(words.size()))));
        titles.append(title.join(random.bounded(4) == 0 ? QStringLiteral(", ") : QStringLiteral(" ")));
    }
    return titles;
}

} // namespace

Q_DECLARE_METATYPE(TitleGrouping::Result)

class TestTitleGrouping : public QObject
{
    Q_OBJECT

private slots:
    void sameParentsAsComparingEveryPair_data();
    void sameParentsAsComparingEveryPair();
    void sameParentsOnGeneratedBatches();
    void keptStemsDoNotChangeTheResult();
};

void TestTitleGrouping::sameParentsAsComparingEveryPair_data()
{
    QTest::addColumn<QStringList>("batch");
    QTest::addColumn<QStringList>("known");
    QTest::addColumn<QVector<int>>("parentOf");

    // An empty batch yields an empty parentOf and no pairs, even with a known title present.
    QTest::addRow("empty") << QStringList() << QStringList { "Apple iPhone" } << QVector<int>();
    QTest::addRow("a later alike title overwrites")
        << QStringList { "Apple releases new iPhone", "Apple iPhone released", "iPhone released by Apple" }
        << QStringList() << QVector<int> { -1, 0, 1 };
    // Titles 0 and 2 are equal. Title 1 matches neither because of its Russian word, so title 2's
    // parent is 0 and not 1.
    QTest::addRow("other language is never alike")
        << QStringList { "Apple iPhone", "Apple iPhone новости", "Apple iPhone" } << QStringList()
        << QVector<int> { -1, -1, 0 };
    QTest::addRow("stop words only") << QStringList { "The of and", "the of and", "Apple" } << QStringList()
                                     << QVector<int> { -1, -1, -1 };
    // All three titles have 25 words. Title 1 shares 14 with title 0, exactly 56 %, and counts as
    // alike. Title 2 shares only 13 with title 0 (52 %) but 24 with title 1, so its parent is 1.
    QTest::addRow("boundary of 56 percent")
        << QStringList { "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
                         "oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee",
               "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
               "zulu1 zulu2 zulu3 zulu4 zulu5 zulu6 zulu7 zulu8 zulu9 zuluA zuluB",
               "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
               "zulu1 zulu2 zulu3 zulu4 zulu5 zulu6 zulu7 zulu8 zulu9 zuluA zuluB zuluC" }
        << QStringList() << QVector<int> { -1, 0, 1 };
    // Two stems in common: half of four, though all of the first title's two distinct stems.
    QTest::addRow("repeated stems count in the size") << QStringList { "market market market market stocks",
        "market stocks rise fall" } << QStringList() << QVector<int> { -1, -1 };
    QTest::addRow("russian titles and known links")
        << QStringList { "Новости спорта сегодня", "Спорт: новости дня", "Погода в Москве", "Москва, погода" }
        << QStringList { "Последние новости спорта", "Погода", "Apple iPhone", "Новости спорта" }
        << QVector<int> { -1, 0, -1, 2 };
}

void TestTitleGrouping::sameParentsAsComparingEveryPair()
{
    QFETCH(QStringList, batch);
    QFETCH(QStringList, known);
    QFETCH(QVector<int>, parentOf);

    TitleGrouping grouping;
    const TitleGrouping::Result fast = grouping.group(batch, known);
    const TitleGrouping::Result literal = literalGrouping(batch, known);
    // The expected table is checked against the reference first, so a wrong row shows up as a
    // reference failure and is not blamed on group().
    QCOMPARE(literal.parentOf, parentOf); // the table itself is right
    QCOMPARE(fast.parentOf, literal.parentOf);
    QCOMPARE(fast.knownParents, literal.knownParents);
}

void TestTitleGrouping::sameParentsOnGeneratedBatches()
{
    // A fixed seed makes the 60 rounds identical on every run, with batches of up to 39 titles and
    // known lists of up to 79.
    QRandomGenerator random(20240611);
    TitleGrouping grouping;
    int groupedLinks = 0;
    for (int round = 0; round < 60; ++round) {
        const QStringList batch = randomTitles(random, int(random.bounded(40)));
        const QStringList known = randomTitles(random, int(random.bounded(80)));
        const TitleGrouping::Result fast = grouping.group(batch, known);
        const TitleGrouping::Result literal = literalGrouping(batch, known);
        // The failure message prints the batch, or the known list on the next line, so a failing
        // round can be rebuilt as a data row.
        QVERIFY2(fast.parentOf == literal.parentOf, qPrintable(batch.join(QStringLiteral(" | "))));
        QVERIFY2(fast.knownParents == literal.knownParents, qPrintable(known.join(QStringLiteral(" | "))));
        groupedLinks += int(std::count_if(fast.parentOf.cbegin(), fast.parentOf.cend(), [](int p) {
            return p >= 0;
        }));
        groupedLinks += fast.knownParents.size();
    }
    // The generated titles do exercise the grouping.
    QVERIFY(groupedLinks > 200);
}

void TestTitleGrouping::keptStemsDoNotChangeTheResult()
{
    const QStringList batch { "Apple releases new iPhone", "Новости спорта", "Apple iPhone released" };
    const QStringList known { "Новости спорта сегодня", "iPhone by Apple" };
    TitleGrouping grouping;
    // group() is called three times on the same object. Equal results show that nothing from an
    // earlier call changes a later one, even when batch and known swap roles.
    const TitleGrouping::Result first = grouping.group(batch, known);
    const TitleGrouping::Result second = grouping.group(batch, known);
    const TitleGrouping::Result swapped = grouping.group(known, batch);
    QCOMPARE(second.parentOf, first.parentOf);
    QCOMPARE(second.knownParents, first.knownParents);
    QCOMPARE(swapped.parentOf, literalGrouping(known, batch).parentOf);
    QCOMPARE(swapped.knownParents, literalGrouping(known, batch).knownParents);
}

// Runs with no application object at all, so grouping and stemming must work without one.
QTEST_APPLESS_MAIN(TestTitleGrouping)
#include "tst_titlegrouping.moc"
