#include <QRandomGenerator>
#include <QTest>

#include "common/sequencealigner.h"
#include "common/textcomparison.h"

class TestTextComparison : public QObject
{
    Q_OBJECT

private slots:
    void editDistance_data();
    void editDistance();
    void longestCommonSubstring_data();
    void longestCommonSubstring();
    void alignerScript_data();
    void alignerScript();
    void alignerAlignsLinesOfTexts();
    void alignerIsMinimalOnRandomSequences();
};

void TestTextComparison::editDistance_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<int>("distance");

    // Empty against n characters costs n insertions. The other rows are unit-cost cases, e.g.
    // kitten to kitchen is one replacement (t to c) plus one insertion (h), which gives 2.
    QTest::addRow("both empty") << QByteArray() << QByteArray() << 0;
    QTest::addRow("empty and five") << QByteArray() << QByteArray("abcde") << 5;
    QTest::addRow("kitten kitchen") << QByteArray("kitten") << QByteArray("kitchen") << 2;
    QTest::addRow("flaw lawn") << QByteArray("flaw") << QByteArray("lawn") << 2;
    QTest::addRow("equal") << QByteArray("abc") << QByteArray("abc") << 0;
    // Bytes are compared exactly with no case folding, so each of the three letters differs.
    QTest::addRow("case counts") << QByteArray("abc") << QByteArray("ABC") << 3;
    // One differing Cyrillic letter in an 8-bit encoding (Windows-1251: kot / kit).
    QTest::addRow("8-bit cyrillic") << QByteArray("\xEA\xEE\xF2") << QByteArray("\xEA\xE8\xF2") << 1;
    // Sizes are passed explicitly, so the embedded zero byte counts as a character, and deleting
    // it is the one edit.
    QTest::addRow("embedded zero") << QByteArray("a\0b", 3) << QByteArray("ab") << 1;
}

void TestTextComparison::editDistance()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(int, distance);
    // Both overloads are exercised, the pointer-and-length one and the QByteArray one, with the
    // arguments swapped between them to check symmetry.
    QCOMPARE(kv::editDistance(first.constData(), first.size(), second.constData(), second.size()), distance);
    QCOMPARE(kv::editDistance(second, first), distance); // symmetric
}

void TestTextComparison::longestCommonSubstring_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QByteArray>("common");

    QTest::addRow("empty") << QByteArray() << QByteArray("abc") << QByteArray();
    QTest::addRow("nothing shared") << QByteArray("abc") << QByteArray("xyz") << QByteArray();
    QTest::addRow("inner run") << QByteArray("xabcy") << QByteArray("zzabcw") << QByteArray("abc");
    QTest::addRow("equal") << QByteArray("hello") << QByteArray("hello") << QByteArray("hello");
    // ab and cd are both common with length 2. The one that starts later in the first argument
    // wins.
    QTest::addRow("tie goes to the later start") << QByteArray("abXcd") << QByteArray("cdYab") << QByteArray("cd");
    // Length beats position: abc (3) wins over the later de (2).
    QTest::addRow("longer beats later") << QByteArray("abcXde") << QByteArray("deabc") << QByteArray("abc");
    QTest::addRow("case counts") << QByteArray("ABCd") << QByteArray("abcd") << QByteArray("d");
}

void TestTextComparison::longestCommonSubstring()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QByteArray, common);
    QCOMPARE(kv::longestCommonSubstring(first, second), common);
}

void TestTextComparison::alignerScript_data()
{
    QTest::addColumn<QVector<int>>("first");
    QTest::addColumn<QVector<int>>("second");
    QTest::addColumn<QString>("script");

    // A script has one step per aligned position. With nothing to match, the first sequence's
    // elements become M and the second's become I.
    QTest::addRow("both empty") << QVector<int>() << QVector<int>() << QString();
    QTest::addRow("all inserted") << QVector<int>() << QVector<int> { 1, 2 } << QStringLiteral("II");
    QTest::addRow("all missing") << QVector<int> { 1, 2 } << QVector<int>() << QStringLiteral("MM");
    QTest::addRow("equal") << QVector<int> { 1, 2, 3 } << QVector<int> { 1, 2, 3 } << QStringLiteral("NNN");
    // A differing element in place is one S rather than an M plus an I, since that costs one edit
    // instead of two.
    QTest::addRow("replaced") << QVector<int> { 1, 2, 3 } << QVector<int> { 1, 9, 3 } << QStringLiteral("NSN");
    QTest::addRow("missing") << QVector<int> { 1, 2, 3, 4 } << QVector<int> { 1, 3, 4 } << QStringLiteral("NMNN");
    QTest::addRow("inserted") << QVector<int> { 1, 3, 4 } << QVector<int> { 1, 2, 3, 4 } << QStringLiteral("NINN");
    // 5 against 1,5,2 matches the 5 and inserts the elements around it, which gives INI.
    QTest::addRow("one element against many")
        << QVector<int> { 5 } << QVector<int> { 1, 5, 2 } << QStringLiteral("INI");
    // Inserting 0 at the front and dropping 6 keeps nine elements equal: one I, one M and nine N,
    // cost 2. Replacing positions one by one up to 6 would cost 6.
    QTest::addRow("insert at front, drop in middle")
        << QVector<int> { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 } << QVector<int> { 0, 1, 2, 3, 4, 5, 7, 8, 9, 10 }
        << QStringLiteral("INNNNNMNNNN");
}

void TestTextComparison::alignerScript()
{
    QFETCH(QVector<int>, first);
    QFETCH(QVector<int>, second);
    QFETCH(QString, script);
    QCOMPARE(kv::SequenceAligner(first, second).align(), script);
}

void TestTextComparison::alignerAlignsLinesOfTexts()
{
    // fromTexts makes each line one element, so the first text gives four elements.
    const auto aligner = kv::SequenceAligner::fromTexts(
        QStringLiteral("title\nfirst line\nbody\nend"), QStringLiteral("title\nbody\nend\nfooter"));
    QCOMPARE(aligner.first().size(), 4);
    // title matches, "first line" is missing, body and end match, and footer is inserted.
    QCOMPARE(aligner.align(), QStringLiteral("NMNNI"));
}

// Walks the script over both sequences: it must use every element once, keep
// only equal elements, replace only different ones, and cost no more than the
// edit distance.
void TestTextComparison::alignerIsMinimalOnRandomSequences()
{
    // A fixed seed makes the 300 rounds the same on every run, so a failure can be reproduced.
    QRandomGenerator random(20240611);
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 39 and values from 0 to 3. The small alphabet forces many equal
        // elements and ties between alignments.
        QVector<int> a(random.bounded(0, 40));
        QVector<int> b(random.bounded(0, 40));
        for (int &v : a)
            v = random.bounded(4);
        for (int &v : b)
            v = random.bounded(4);
        const QString script = kv::SequenceAligner(a, b).align();
        int i = 0;
        int j = 0;
        int cost = 0;
        for (const QChar step : script) {
            switch (step.toLatin1()) {
            case 'N':
                QVERIFY(i < a.size() && j < b.size() && a[i] == b[j]);
                ++i, ++j;
                break;
            case 'S':
                QVERIFY(i < a.size() && j < b.size() && a[i] != b[j]);
                ++i, ++j, ++cost;
                break;
            case 'M':
                ++i, ++cost;
                break;
            case 'I':
                ++j, ++cost;
                break;
            default:
                QFAIL("unknown step");
            }
        }
        // Both indices at their ends means the script used every element exactly once.
        QCOMPARE(i, a.size());
        QCOMPARE(j, b.size());
        // Each value 0 to 3 becomes a letter a to d, so that editDistance, which works on bytes,
        // can measure the two sequences.
        QByteArray ab;
        QByteArray bb;
        for (int v : a)
            ab.append(static_cast<char>('a' + v));
        for (int v : b)
            bb.append(static_cast<char>('a' + v));
        // editDistance is the minimum cost, so equality shows the script is minimal and not just
        // valid.
        QCOMPARE(cost, kv::editDistance(ab, bb));
    }
}

QTEST_APPLESS_MAIN(TestTextComparison)
#include "tst_textcomparison.moc"
