#include <cmath>
#include <limits>

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPoint>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "server/web/jsonserializer.h"
#include "tests/support/sqlconnection.h"

using kv::server::serializeJson;

class TestJsonSerializer : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a value with the exact bytes expected for it.
    void writesRepliesByteForByte_data();
    void writesRepliesByteForByte();
    void writesColumnsAsTheDriverHandsThemOver();
    void writesEveryCharacterAsQtsWriterWithEscapesAbove127();
};

// The rows cover containers, string escapes, scalars, non-finite reals and types that are written
// through their text form.
void TestJsonSerializer::writesRepliesByteForByte_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("expected");

    const QVariantMap inner { { QStringLiteral("b"), 1 },
        { QStringLiteral("B"), QVariantList { 1, QStringLiteral("x") } } };
    // "B" sorts before "b" because uppercase letters have lower code units. The same inner map
    // appears inside a list and as a value, so ordering is checked at two depths.
    QTest::addRow("nested, keys ascending")
        << QVariant(QVariantMap { { QStringLiteral("z"), inner }, { QStringLiteral("a"), QVariantList { inner } } })
        << QByteArray(R"({ "a" : [ { "B" : [ 1, "x" ], "b" : 1 } ], "z" : { "B" : [ 1, "x" ], "b" : 1 } })");
    // A QVariantHash keeps no order of its own, so ascending output here shows that the serializer
    // sorts the keys itself.
    QTest::addRow("hash keys ascending") << QVariant(
        QVariantHash { { QStringLiteral("y"), 2 }, { QStringLiteral("x"), 1 }, { QStringLiteral("w"), 0 } })
                                         << QByteArray(R"({ "w" : 0, "x" : 1, "y" : 2 })");
    // An empty container still gets the spaced layout: "[ " and " ]" with nothing between them,
    // hence two spaces.
    QTest::addRow("empty list") << QVariant(QVariantList()) << QByteArray("[  ]");
    QTest::addRow("empty object") << QVariant(QVariantMap()) << QByteArray("{  }");
    QTest::addRow("text list") << QVariant(QStringList { QStringLiteral("a"), QStringLiteral("b") })
                               << QByteArray(R"([ "a", "b" ])");

    QTest::addRow("every escape") << QVariant(QStringLiteral("\"\\\b\f\n\r\t/\x01"))
                                  << QByteArray(R"("\"\\\b\f\n\r\t/\u0001")");
    QTest::addRow("e acute") << QVariant(QStringLiteral(u"caf\u00e9")) << QByteArray(R"("caf\u00e9")");
    QTest::addRow("Cyrillic") << QVariant(QStringLiteral(u"Привет"))
                              << QByteArray(R"("\u041f\u0440\u0438\u0432\u0435\u0442")");
    QTest::addRow("beyond U+FFFF") << QVariant(QString::fromUcs4(U"a\U0001F600")) << QByteArray(R"("a\ud83d\ude00")");
    QTest::addRow("key escaped") << QVariant(QVariantMap { { QStringLiteral(u"ключ\n"), true } })
                                 << QByteArray(R"({ "\u043a\u043b\u044e\u0447\n" : true })");
    // A null QString gives an empty string, while an invalid QVariant gives null.
    QTest::addRow("null text") << QVariant(QString()) << QByteArray(R"("")");

    QTest::addRow("invalid") << QVariant() << QByteArray("null");
    QTest::addRow("JSON null") << QVariant::fromValue(nullptr) << QByteArray("null");
    QTest::addRow("true") << QVariant(true) << QByteArray("true");
    QTest::addRow("false") << QVariant(false) << QByteArray("false");
    QTest::addRow("int") << QVariant(-42) << QByteArray("-42");
    // 9007199254740993 is 2^53 + 1, which no double can hold, so the integer must be written from
    // its integer value to come out exact.
    QTest::addRow("large integer") << QVariant(Q_INT64_C(9007199254740993)) << QByteArray("9007199254740993");
    // Whole reals keep ".0" so they still read as reals. Very large ones such as 1e21 take
    // exponent form.
    QTest::addRow("whole real") << QVariant(2.0) << QByteArray("2.0");
    QTest::addRow("quarter") << QVariant(0.25) << QByteArray("0.25");
    // The shortest text that reads back as the same double, not its full decimal expansion.
    QTest::addRow("shortest real") << QVariant(0.1) << QByteArray("0.1");
    QTest::addRow("huge real") << QVariant(1e21) << QByteArray("1e+21");
    // NaN and infinities have no JSON form, so both are written as null.
    QTest::addRow("NaN") << QVariant(std::nan("")) << QByteArray("null");
    QTest::addRow("infinity") << QVariant(-std::numeric_limits<double>::infinity()) << QByteArray("null");

    QTest::addRow("URL with Cyrillic path") << QVariant(QUrl(QStringLiteral(u"http://a.com/путь?q=1")))
                                            << QByteArray(R"("http://a.com/\u043f\u0443\u0442\u044c?q=1")");
    QTest::addRow("URLs in a list") << QVariant(QVariantList { QUrl(QStringLiteral("http://a.com/x")) })
                                    << QByteArray(R"([ "http://a.com/x" ])");
    QTest::addRow("bytes as UTF-8") << QVariant(QByteArray("\xd0\xaf")) << QByteArray(R"("\u042f")");
    QTest::addRow("date") << QVariant(QDate(2024, 3, 9)) << QByteArray(R"("2024-03-09")");
    // A QPoint has no string form, so it falls back to null.
    QTest::addRow("no text form") << QVariant(QPoint(1, 2)) << QByteArray("null");
}

void TestJsonSerializer::writesRepliesByteForByte()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, expected);
    const QByteArray written = serializeJson(value);
    QCOMPARE(written, expected);
    // Whatever it holds, a reply is valid JSON.
    QJsonParseError error;
    // QJsonDocument parses only an array or an object, so the reply is wrapped in brackets to let
    // bare scalars such as -42 or null be checked as well.
    QJsonDocument::fromJson("[" + written + "]", &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

// A row as a select hands it over: NULL arrives as a null text.
void TestJsonSerializer::writesColumnsAsTheDriverHandsThemOver()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const kv::test::SqlConnection db(dir.filePath(QStringLiteral("rows.db3")));
    QVERIFY(db.isOpen());
    QCOMPARE(db.exec(QStringLiteral("create table t(id integer, missing text, number integer, real real, blob blob)")),
        QString());
    // The blob is bound as a parameter so that its raw bytes are stored unchanged.
    QCOMPARE(db.exec(QStringLiteral("insert into t values(1, null, 7, 2.0, ?)"), { QByteArray("\xc3\xa9t\xc3\xa9") }),
        QString());
    const QList<QVariantMap> rows = db.rows(QStringLiteral("select * from t"));
    QCOMPARE(rows.size(), 1);
    // Columns come out in ascending key order, the real keeps its ".0", and the blob's bytes are
    // escaped as UTF-8 text.
    QCOMPARE(serializeJson(rows.first()),
        QByteArray(R"({ "blob" : "\u00e9t\u00e9", "id" : 1, "missing" : "", "number" : 7, "real" : 2.0 })"));
}

// Each UTF-16 unit alone and between letters, lone surrogates among them:
// the quotes and escapes of Qt's JSON writer, with every character above 127
// as a \u escape.
void TestJsonSerializer::writesEveryCharacterAsQtsWriterWithEscapesAbove127()
{
    const auto reference = [](const QString &text) {
        QByteArray written = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
        written.chop(1);
        written.remove(0, 1);
        QByteArray out;
        for (const QChar c : QString::fromUtf8(written)) {
            if (c.unicode() < 128)
                out += char(c.unicode());
            else
                out += "\\u" + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
        }
        return out;
    };
    QStringList wrong;
    // All 65536 units are tried, alone and between "a" and "b", so each escape is checked at the
    // edges of a string and in its middle.
    for (int unit = 0; unit < 0x10000; ++unit) {
        const QChar c { ushort(unit) };
        for (const QString &text : { QString(c), QString(QStringLiteral("a") + c + QStringLiteral("b")) }) {
            // Only the first ten failing units are kept, as hex, so the failure message stays
            // short.
            if (serializeJson(text) != reference(text) && wrong.size() < 10)
                wrong.append(QString::number(unit, 16));
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char(' '))));
}

QTEST_GUILESS_MAIN(TestJsonSerializer)
#include "tst_jsonserializer.moc"
