/*
 * Checks the byte string hash and the text helpers built on it. The hash is tested through its
 * three entry points and for its range, and text is hashed in its local 8-bit encoding. The
 * function-word list, word shingles and their overlap, tag stripping and significant-word
 * extraction are tested as well. Expected values are either fixed numbers or are computed with
 * kv::stringHash from the local encoding of the expected text, so those rows check that each
 * helper gives the hash the right bytes.
 */
#include <QTest>

#include "common/stringhash.h"
#include "common/texttools.h"

class TestStringHash : public QObject
{
    Q_OBJECT

private slots:
    void hashesBytesAsSignedChars_data();
    void hashesBytesAsSignedChars();
    void staysBelowTwoPowerTwentyEight();
    void readsTextsInTheirLocalForm_data();
    void readsTextsInTheirLocalForm();
    void functionWordListHasDistinctWords();
    void shingles_data();
    void shingles();
    void shingleOverlap();
    void stripsTags_data();
    void stripsTags();
    void stripsTagsInBytesCaseSensitively();
    void keepsSignificantWords_data();
    void keepsSignificantWords();
};

void TestStringHash::hashesBytesAsSignedChars_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("expected");

    QTest::addRow("empty") << QByteArray() << 0;
    // Each step shifts the running value four bits left and then adds the byte, so abc gives
    // ((97·16)+98)·16+99 = 26499.
    QTest::addRow("abc") << QByteArray("abc") << 26499;
    QTest::addRow("byte e9 counts as -23") << QByteArray("\xE9") << 268435225;
    // 97 shifted four bits gives 1552, and the byte E9 read as a signed char adds -23, which gives
    // 1529.
    QTest::addRow("61 e9") << QByteArray("a\xE9") << 1529;
    // The zero byte is hashed like any other byte, so the pointer overload must go by the length
    // and not stop at the zero.
    QTest::addRow("embedded zero byte counts") << QByteArray("a\0b", 3) << (((97 << 4) << 4) + 98);
}

void TestStringHash::hashesBytesAsSignedChars()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, expected);
    // The QByteArray overload, the pointer-and-length overload and the TextTools member must all
    // give the same hash.
    QCOMPARE(kv::stringHash(bytes), expected);
    QCOMPARE(kv::stringHash(bytes.constData(), bytes.size()), expected);
    QCOMPARE(kv::TextTools().stringHash(bytes.constData(), bytes.size()), expected);
}

void TestStringHash::staysBelowTwoPowerTwentyEight()
{
    QByteArray text;
    for (int i = 0; i < 10240; ++i)
        text.append(static_cast<char>(i % 256)); // every byte value, high ones included
    // Lengths step by 97 from 0 to 10185, so prefixes of many sizes are checked, each against the
    // range 0 to 2^28 - 1.
    for (int length = 0; length <= text.size(); length += 97) {
        const int h = kv::stringHash(text.constData(), length);
        QVERIFY2(h >= 0 && h < 268435456, qPrintable(QString::number(h)));
    }
}

// ASCII text is read as it stands, any other through the local encoding.
void TestStringHash::readsTextsInTheirLocalForm_data()
{
    QTest::addColumn<QString>("text");

    QTest::addRow("empty") << QString();
    QTest::addRow("ascii") << QStringLiteral("Harbour Wall Repairs, 2024: the ~end_");
    QTest::addRow("control characters") << QStringLiteral("a\tb\x7f");
    QTest::addRow("latin-1") << QStringLiteral("caf\u00e9 cr\u00e8me");
    QTest::addRow("cyrillic after ascii") << QStringLiteral("news: \u043d\u043e\u0432\u043e\u0441\u0442\u0438");
    // Past the first eight characters, read eight at a time.
    QTest::addRow("latin-1 after a long ascii run") << QStringLiteral("Harbour news, page 12: \u00e9t\u00e9");
    // Each of these code units has a low byte in the ASCII range, so text judged ASCII by its low
    // bytes alone would hash different bytes from those of toLocal8Bit().
    QTest::addRow("code units whose low byte is ascii")
        << QStringLiteral("Harbour wall repairs \u0141\u0161d\u017a 2024");
}

void TestStringHash::readsTextsInTheirLocalForm()
{
    QFETCH(QString, text);
    QCOMPARE(kv::localStringHash(text), kv::stringHash(text.toLocal8Bit()));
    QByteArray out("kept:");
    // appendLocal8Bit adds to what out already holds and does not replace it, as the kept prefix
    // shows.
    kv::appendLocal8Bit(out, text);
    QCOMPARE(out, QByteArray("kept:") + text.toLocal8Bit());
}

void TestStringHash::functionWordListHasDistinctWords()
{
    const QString list = kv::TextTools().functionWords();
    // The list is one string with each word between bars, and all 164 words differ, so the set has
    // the same size as the list.
    QVERIFY(list.startsWith(QLatin1Char('|')) && list.endsWith(QLatin1Char('|')));
    const QStringList words = list.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QCOMPARE(words.size(), 164);
    QCOMPARE(QSet<QString>(words.cbegin(), words.cend()).size(), 164);
}

void TestStringHash::shingles_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QStringList>("runs");

    // A run of spaces counts as one separator, and each shingle is its n words joined with no
    // space between them.
    QTest::addRow("pairs") << QStringLiteral("one two  three") << 2
                           << QStringList { QStringLiteral("onetwo"), QStringLiteral("twothree") };
    // With fewer words than n, the words that are present form the single shingle.
    QTest::addRow("fewer words than n") << QStringLiteral(" one two ") << 3 << QStringList { QStringLiteral("onetwo") };
    QTest::addRow("no words") << QStringLiteral("   ") << 2 << QStringList();
    // Every byte of a non-ASCII run is hashed, not as many bytes as it has characters.
    QTest::addRow("cyrillic") << QStringLiteral("новый день") << 2 << QStringList { QStringLiteral("новыйдень") };
}

void TestStringHash::shingles()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QStringList, runs);
    QList<int> expected;
    for (const QString &run : runs)
        expected.append(kv::stringHash(run.toLocal8Bit()));
    QCOMPARE(kv::TextTools().shingleHashes(text, n), expected);
}

void TestStringHash::shingleOverlap()
{
    const kv::TextTools tools;
    // The lists share 2 and 4, and two shared hashes out of four give 50.
    QCOMPARE(tools.shingleOverlap({ 1, 2, 3, 4 }, { 4, 2, 9 }), 50.0);
    QCOMPARE(tools.shingleOverlap({ 1, 2, 3 }, {}), 0.0);
    QCOMPARE(tools.shingleOverlap({}, { 1 }), 0.0); // no division by zero
}

void TestStringHash::stripsTags_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("expected");

    // For QString input the tag name matches regardless of case; with whole set, the element and
    // its content go.
    QTest::addRow("whole element") << QStringLiteral("a<script src=x>code()</script>b<SCRIPT>x</Script>c")
                                   << QStringLiteral("script") << true << QStringLiteral("abc");
    // With whole cleared, the tags stay in place but are emptied, and the opening tag loses its
    // attributes.
    QTest::addRow("empty element stays") << QStringLiteral("a<div class=x>text</div>b<DIV>more</div>")
                                         << QStringLiteral("div") << false
                                         << QStringLiteral("a<div></div>b<DIV></div>");
    // Only a complete element is removed; the last <p> has no closing tag and is left as it
    // stands.
    QTest::addRow("opening without closing")
        << QStringLiteral("<p>a</p>b<p>c") << QStringLiteral("p") << true << QStringLiteral("b<p>c");
    QTest::addRow("no closing at all") << QStringLiteral("x<b>y") << QStringLiteral("b") << false
                                       << QStringLiteral("x<b>y");
}

void TestStringHash::stripsTags()
{
    QFETCH(QString, text);
    QFETCH(QString, tag);
    QFETCH(bool, whole);
    QFETCH(QString, expected);
    QCOMPARE(kv::TextTools().stripTag(text, tag, whole), expected);
}

void TestStringHash::stripsTagsInBytesCaseSensitively()
{
    // The byte overload matches case exactly: only <a href=1>x</a> is emptied, while <A>y</A> and
    // <a>z</A>, whose closing tag differs in case, are left alone.
    QCOMPARE(kv::TextTools().stripTag(QByteArray("<a href=1>x</a><A>y</A><a>z</A>"), QByteArray("a")),
        QByteArray("<a></a><A>y</A><a>z</A>"));
}

void TestStringHash::keepsSignificantWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("significant");
    QTest::addColumn<int>("length");

    // Kept words come out lower-cased and joined by single spaces, and length counts their
    // characters without spaces, 5 + 5 + 7 = 17 here.
    QTest::addRow("short and function words go")
        << QStringLiteral("The Quick, brown fox только когда Прыгает!") << QStringLiteral("quick brown прыгает") << 17;
    // Entities split words and are not kept themselves; and is dropped, which leaves 4 + 5 + 4 =
    // 13 characters.
    QTest::addRow("entities separate") << QStringLiteral("news&nbsp;today  and&amp;more")
                                       << QStringLiteral("news today more") << 13;
    QTest::addRow("nothing kept") << QStringLiteral("a to и для &quot;") << QString() << 0;
}

void TestStringHash::keepsSignificantWords()
{
    QFETCH(QString, text);
    QFETCH(QString, significant);
    QFETCH(int, length);
    const kv::TextTools tools;
    QCOMPARE(tools.significantText(text), significant);
    QCOMPARE(tools.isInsignificant(text), significant.isEmpty());
    const auto statistics = tools.wordStatistics(text);
    // The expected word count is the number of spaces in the expected text plus one, or zero when
    // nothing is kept.
    QCOMPARE(statistics.count, significant.isEmpty() ? 0 : significant.count(QLatin1Char(' ')) + 1);
    QCOMPARE(statistics.length, length);
}

QTEST_APPLESS_MAIN(TestStringHash)
#include "tst_stringhash.moc"
