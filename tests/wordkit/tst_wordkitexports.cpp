// libwordkit1.so is bound by kv_server at start: it must export class Stemmer,
// and nothing else that could clash with or stand in for other libraries.
#include <QProcess>
#include <QTest>

#include "tests/support/testpaths.h"

class TestWordkitExports : public QObject
{
    Q_OBJECT

private slots:
    void exportsOnlyStemmer();
};

void TestWordkitExports::exportsOnlyStemmer()
{
    // The checked file must carry the exact name libwordkit1.so, so the test inspects the same
    // file name that gets loaded.
    const QString library = kv::test::buildPath(QStringLiteral(WORDKIT_LIBRARY));
    QVERIFY2(QFileInfo(library).fileName() == QLatin1String("libwordkit1.so"), qPrintable(library));

    QProcess nm;
    // -D lists dynamic symbols, -C demangles them into signatures like those in required, and
    // --defined-only drops symbols the library imports, so only its own exports are listed.
    nm.start(QStringLiteral("nm"), { QStringLiteral("-DC"), QStringLiteral("--defined-only"), library });
    // Waits up to 30 seconds; on timeout or when nm cannot start, the process error string becomes
    // the message.
    QVERIFY2(nm.waitForFinished(30000), qPrintable(nm.errorString()));
    QCOMPARE(nm.exitStatus(), QProcess::NormalExit);
    QVERIFY2(nm.exitCode() == 0, nm.readAllStandardError().constData());

    // Lines look like "000000000000e996 T Stemmer::Stemmer()".
    QSet<QString> symbols;
    QStringList foreign;
    const QStringList lines = QString::fromLocal8Bit(nm.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // Takes the third space-separated field through the end of the line, so demangled
        // signatures keep their inner spaces; empty lines and lines with fewer fields give an
        // empty symbol.
        const QString symbol = line.section(QLatin1Char(' '), 2);
        if (symbol.isEmpty())
            continue;
        symbols.insert(symbol);
        // Any exported symbol outside Stemmer, whatever its type letter, is collected as foreign
        // with its full nm line.
        if (!symbol.startsWith(QLatin1String("Stemmer::")))
            foreign << line;
    }
    QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(QLatin1Char('\n'))));

    // Each name must match the demangled spelling from nm exactly, including parameter lists; the
    // two entries without a parameter list are data symbols.
    const QStringList required = {
        QStringLiteral("Stemmer::Stemmer()"),
        QStringLiteral("Stemmer::Stemmer(QString)"),
        QStringLiteral("Stemmer::stem(QString)"),
        QStringLiteral("Stemmer::init(QString)"),
        QStringLiteral("Stemmer::executeAnalysis(QString)"),
        QStringLiteral("Stemmer::compareStrings(QList<QString>, QList<QString>)"),
        QStringLiteral("Stemmer::lang(QString)"),
        QStringLiteral("Stemmer::chooseLang(QString)"),
        QStringLiteral("Stemmer::delStopAndStem(QString)"),
        QStringLiteral("Stemmer::findStopWord(QString)"),
        QStringLiteral("Stemmer::stemEng()"),
        QStringLiteral("Stemmer::stemRus()"),
        QStringLiteral("Stemmer::consonant(int)"),
        QStringLiteral("Stemmer::m()"),
        QStringLiteral("Stemmer::vowelinstem()"),
        QStringLiteral("Stemmer::doublec(int)"),
        QStringLiteral("Stemmer::cvc(int)"),
        QStringLiteral("Stemmer::ends(QString)"),
        QStringLiteral("Stemmer::setto(QString)"),
        QStringLiteral("Stemmer::r(QString)"),
        QStringLiteral("Stemmer::step1()"),
        QStringLiteral("Stemmer::step2()"),
        QStringLiteral("Stemmer::step3()"),
        QStringLiteral("Stemmer::step4()"),
        QStringLiteral("Stemmer::step5()"),
        QStringLiteral("Stemmer::step6()"),
        QStringLiteral("Stemmer::stopWordsArr"),
        QStringLiteral("Stemmer::hashTitles"),
    };
    for (const QString &name : required)
        QVERIFY2(symbols.contains(name), qPrintable(name + QStringLiteral(" is not exported")));
    // Users destroy objects with their own inline destructor.
    QVERIFY(!symbols.contains(QStringLiteral("Stemmer::~Stemmer()")));
}

QTEST_GUILESS_MAIN(TestWordkitExports)
#include "tst_wordkitexports.moc"
