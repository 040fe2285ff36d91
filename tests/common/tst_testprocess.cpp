// What every test program gets from kv_testprocess before its first test:
// a crash that ends it as a crash, and a private runtime folder in its
// readable TMPDIR.
#include <csignal>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/processservices.h"
#include "tests/support/messagecapture.h"
#include "tests/support/skip.h"

class TestTestProcess : public QObject
{
    Q_OBJECT

private slots:
    void aCrashEndsTheTestProgramBySignal();
    void runtimeFolderIsPrivateInsideReadableTempFolder();
};

// The programs install the crash handler, which ends a crashed program with
// exit code 0; a test program that runs their code must still die of the
// signal, or ctest would count its crash as a pass.
void TestTestProcess::aCrashEndsTheTestProgramBySignal()
{
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // QtTest's own handler, which reports the crash, out of the way.
        std::signal(SIGSEGV, SIG_DFL);
        kv::installCrashHandler(SIGSEGV);
        std::raise(SIGSEGV);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("ended with exit code %1").arg(WEXITSTATUS(status))));
    QCOMPARE(WTERMSIG(status), SIGSEGV);
}

void TestTestProcess::runtimeFolderIsPrivateInsideReadableTempFolder()
{
    const QString temp = QFile::decodeName(qgetenv("TMPDIR"));
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (temp.isEmpty() || runtime.isEmpty())
        KV_SKIP("runs under ctest, which gives the test its folders");
    QCOMPARE(QFileInfo(runtime).absolutePath(), QDir(temp).absolutePath());

    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(runtime).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QCOMPARE(::stat(QFile::encodeName(temp).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0005, mode_t(0005));

    kv::test::MessageCapture messages;
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), runtime);
    QVERIFY2(!messages.contains(QStringLiteral("runtime directory")), qPrintable(messages.text()));
}

QTEST_GUILESS_MAIN(TestTestProcess)
#include "tst_testprocess.moc"
