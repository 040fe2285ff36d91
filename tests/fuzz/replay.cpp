// Replays every input kept for one fuzz target through it, as the fuzzer runs
// them: the seeds made from the test fixtures and every input that once found
// a fault. Built into each build of the suite (which builds no fuzzer), so
// that a mended fault stays mended; an input that crashes the target, trips a
// sanitizer or one of the target's own checks fails the test. Compiled once
// and linked into every target's test, tst_fuzzcorpus_<name>, which replays
// the corpus <name> of tests/fuzz/corpus.
#include <cstdint>
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QTest>

#include "tests/support/testpaths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

class FuzzCorpus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(!corpus().isEmpty(), "the program's name is not tst_fuzzcorpus_<target>");
        QVERIFY2(!inputs().isEmpty(), qPrintable(corpus() + QStringLiteral(" holds no input")));
        static char name[] = "replay";
        static char *arguments[] = { name, nullptr };
        int count = 1;
        char **values = arguments;
        LLVMFuzzerInitialize(&count, &values);
    }

    void replay_data()
    {
        QTest::addColumn<QString>("path");
        for (const QFileInfo &input : inputs())
            QTest::newRow(qPrintable(input.fileName())) << input.filePath();
    }

    void replay()
    {
        QFETCH(QString, path);
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
        const QByteArray bytes = file.readAll();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    }

private:
    // tests/fuzz/corpus/<target>, empty when the program's name names no target.
    static QString corpus()
    {
        static const QString prefix = QStringLiteral("tst_fuzzcorpus_");
        const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        if (!program.startsWith(prefix) || program.size() == prefix.size())
            return QString();
        return kv::test::sourcePath(QStringLiteral("tests/fuzz/corpus/") + program.mid(prefix.size()));
    }

    static QFileInfoList inputs() { return QDir(corpus()).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name); }
};

QTEST_GUILESS_MAIN(FuzzCorpus)
#include "replay.moc"
