/*
 * Tests kv::readJson, which rejects any object that repeats a key. Otherwise it must give exactly
 * what QJsonDocument::fromJson gives: the same document, error code and offset. Repeated keys are
 * spelled in many ways: through escapes, surrogates, raw UTF-8 and control characters. Other cases
 * cover keys that appear only inside string values, truncated or malformed text, nesting deeper
 * than Qt reads, and large inputs.
 */
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include "common/jsonreader.h"

class TestJsonReader : public QObject
{
    Q_OBJECT

private slots:
    void refusesRepeatedKeys_data();
    void refusesRepeatedKeys();
    void readsAsQtWhereNoKeyRepeats_data();
    void readsAsQtWhereNoKeyRepeats();
    void survivesDeepNesting();
    void readsLargeTexts();
};

void TestJsonReader::refusesRepeatedKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    // The offset is the byte index of that key's opening quote: in {"a":1,"a":2} it is 7, and in
    // the surrogate row the four raw UTF-8 bytes put it at 10.
    QTest::addColumn<int>("offset"); // of the second spelling of the key

    QTest::addRow("plain values") << QByteArray(R"({"a":1,"a":2})") << 7;
    QTest::addRow("first value an object") << QByteArray(R"({"a":{"b":1},"a":{"c":2}})") << 13;
    QTest::addRow("first value an array") << QByteArray(R"({"a":[[1],[2]],"a":1})") << 15;
    QTest::addRow("empty key") << QByteArray(R"({"":1,"":2})") << 6;
    QTest::addRow("deep inside") << QByteArray(R"([{"x":{"y":[{"k":1,"k":2}]}}])") << 19;
    QTest::addRow("after a nested object") << QByteArray(R"({"a":{"b":1},"b":2,"a":3})") << 19;
    QTest::addRow("escaped letter") << QByteArray(R"({"a":1,"\u0061":2})") << 7;
    QTest::addRow("escape in capitals and raw UTF-8")
        << QByteArray("{\"\\u00E9t\\u00c9\":1,\"\xc3\xa9t\xc3\x89\":2}") << 19;
    // A surrogate-pair escape equals the raw four-byte UTF-8 of the same character; lone
    // surrogates, by contrast, stay distinct keys.
    QTest::addRow("surrogate pair and raw UTF-8") << QByteArray("{\"\xf0\x9f\x98\x80\":1,\"\\ud83d\\ude00\":2}") << 10;
    QTest::addRow("escaped slash") << QByteArray(R"({"a/b":1,"a\/b":2})") << 9;
    QTest::addRow("escaped quote") << QByteArray(R"({"a\"":1,"a\u0022":2})") << 9;
    QTest::addRow("control escapes") << QByteArray(R"({"\t\n":1,"\u0009\u000a":2})") << 10;
    QTest::addRow("unknown escape, read as its letter") << QByteArray(R"({"\x":1,"x":2})") << 8;
    // The string value holds "a" and brackets; offset 18 is the real second key, so text inside
    // strings is never taken as keys.
    QTest::addRow("value that looks like JSON") << QByteArray(R"({"a":"}{,\"a\":[","a":1})") << 18;
}

void TestJsonReader::refusesRepeatedKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(int, offset);
    QJsonParseError error;
    const QJsonDocument document = kv::readJson(text, &error);
    QVERIFY(document.isNull());
    // A repeated key is reported as IllegalValue, the error code Qt uses for a bad value.
    QCOMPARE(error.error, QJsonParseError::IllegalValue);
    QCOMPARE(error.offset, offset);
    // Called again without an error pointer: the argument is optional and the result is still
    // null.
    QVERIFY(kv::readJson(text).isNull());
}

void TestJsonReader::readsAsQtWhereNoKeyRepeats_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    QTest::addRow("objects of an array share keys") << QByteArray(R"([{"a":1,"b":[2]},{"a":1,"b":[2]}])") << true;
    QTest::addRow("nested objects share a key") << QByteArray(R"({"a":{"a":{"a":1}},"b":{"a":2}})") << true;
    QTest::addRow("keys differ in case") << QByteArray(R"({"a":1,"A":2})") << true;
    QTest::addRow("escape spells another key") << QByteArray(R"({"\u0061b":1,"a":2,"b":3})") << true;
    QTest::addRow("lone surrogates") << QByteArray(R"({"\ud83d":1,"\ude00":2})") << true;
    QTest::addRow("key repeated only in a value") << QByteArray(R"({"a":"{\"a\":1,\"a\":2}","b":"a"})") << true;
    QTest::addRow("key text as a value") << QByteArray(R"({"a":"a","b":["a","a"]})") << true;
    QTest::addRow("empty object and array") << QByteArray(R"({"a":{},"b":[],"c":[{}]})") << true;
    QTest::addRow("empty") << QByteArray() << false;
    QTest::addRow("cut in a key") << QByteArray(R"({"a":{"b)") << false;
    QTest::addRow("cut in an escape") << QByteArray(R"({"a\u12)") << false;
    QTest::addRow("cut after a backslash") << QByteArray(R"({"a\)") << false;
    QTest::addRow("lone quote") << QByteArray("\"") << false;
    QTest::addRow("closing before opening") << QByteArray("}}]]{") << false;
    QTest::addRow("unknown escape, taken by Qt") << QByteArray(R"({"\x":1,"y":2})") << true;
    QTest::addRow("cut UTF-8 in a key") << QByteArray("{\"\xc3") << false;
    QTest::addRow("bad UTF-8 in a key") << QByteArray("{\"\xff\xfe\":1}") << false;
    // The explicit length 14 keeps the zero byte, so "a\0" and "a" are different keys.
    QTest::addRow("zero byte in a key") << QByteArray("{\"a\0\":1,\"a\":2}", 14) << true;
    QTest::addRow("mismatched brackets") << QByteArray(R"({"a":[1}, "b":2])") << false;
}

void TestJsonReader::readsAsQtWhereNoKeyRepeats()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QJsonParseError expectedError;
    const QJsonDocument expected = QJsonDocument::fromJson(text, &expectedError);
    QJsonParseError error;
    const QJsonDocument document = kv::readJson(text, &error);
    // With no repeated key, malformed text must fail at the same offset Qt reports.
    QCOMPARE(document, expected);
    QCOMPARE(error.error, expectedError.error);
    QCOMPARE(error.offset, expectedError.offset);
    QCOMPARE(error.error == QJsonParseError::NoError, valid);
}

void TestJsonReader::survivesDeepNesting()
{
    // Beyond the depth Qt reads, every kind of opening, cut short or closed.
    const int depth = 200000;
    const QByteArray objects = QByteArray(R"({"a":)").repeated(depth);
    const QByteArray closed = objects + QByteArray(depth, '}');
    // Four shapes: unclosed arrays, unclosed objects, closed objects, and alternating [{. Each
    // must come back null with an error set.
    for (const QByteArray &text : { QByteArray(depth, '['), objects, closed, QByteArray("[{").repeated(depth) }) {
        QJsonParseError error;
        QVERIFY(kv::readJson(text, &error).isNull());
        QVERIFY(error.error != QJsonParseError::NoError);
    }
    // Within it, a key may repeat at every depth, once per object.
    QByteArray nested = QByteArray(R"({"a":1,"b":)").repeated(500) + "0" + QByteArray(500, '}');
    QJsonParseError error;
    QVERIFY(!kv::readJson(nested, &error).isNull());
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Puts ,"a":2 before the final brace, into the outermost object that already has "a":1. Its
    // quote lands at size-6, because 6 bytes were inserted and the comma comes first.
    nested.insert(nested.size() - 1, R"(,"a":2)");
    QVERIFY(kv::readJson(nested, &error).isNull());
    QCOMPARE(error.offset, nested.size() - 6);
}

void TestJsonReader::readsLargeTexts()
{
    // One object of many keys, then the same with its first key repeated at
    // the end; an array of many objects with the same keys.
    QByteArrayList members;
    for (int i = 0; i < 100000; ++i)
        members.append("\"key" + QByteArray::number(i) + "\":[" + QByteArray::number(i) + "]");
    const QByteArray object = "{" + members.join(',') + ",\"last\":{}}";
    QJsonParseError error;
    QCOMPARE(kv::readJson(object, &error).object().size(), 100001);
    QCOMPARE(error.error, QJsonParseError::NoError);

    QByteArray repeated = object;
    // The 9 inserted bytes sit before the final brace, so the quote of the repeated key0 is at
    // size-9.
    repeated.insert(repeated.size() - 1, ",\"key0\":1");
    QVERIFY(kv::readJson(repeated, &error).isNull());
    QCOMPARE(error.offset, repeated.size() - 9);

    // 100000 identical objects plus {}: the same keys in sibling objects do not count as repeats.
    const QByteArray array = "[" + QByteArray(R"({"a":1,"b":{"c":2}},)").repeated(100000) + "{}]";
    QCOMPARE(kv::readJson(array, &error).array().size(), 100001);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

QTEST_GUILESS_MAIN(TestJsonReader)
#include "tst_jsonreader.moc"
