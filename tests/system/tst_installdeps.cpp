#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "tests/support/filebytes.h"
#include "tests/support/skip.h"
#include "tests/support/testpaths.h"

using kv::test::readBytes;
using kv::test::writeBytes;

namespace {

const QString realPolicy = QStringLiteral("/usr/sbin/policy-rc.d");

// The calls that stop or disable a service.
const QStringList stopsWeb { QStringLiteral("service kvtest-web stop"),
    QStringLiteral("systemctl disable --quiet kvtest-web"),
    QStringLiteral("update-rc.d kvtest-web disable") };

// The start policy of an earlier run that was killed: it lets only a service
// start that the machine had then (kvtest-web came with that run).
const QByteArray leftoverList = R"(#!/bin/sh
# Written by Korvel's scripts/install-deps.sh for the time of its install, and
# removed after it: services new to the machine do not start.
while [ $# -gt 0 ] && [ "${1#--}" != "$1" ]; do shift; done
case "
kvtest-gone
kvtest-old
)";
const QByteArray leftoverPolicy = QByteArray(leftoverList).append(R"(" in
*"
${1%.service}
"*) exit 0 ;;
esac
exit 101
)");
const QByteArray ownersPolicy = "#!/bin/sh\n# the owner's: everything may start\nexit 0\n";
// The same of a run that named what it installs.
const QByteArray recordedPolicy =
    QByteArray(leftoverPolicy)
        .replace("services new to the machine do not start.\n",
            "services new to the machine do not start.\n# It installs: build-essential\n");

// Which package holds each service's unit, and which of the lists' packages
// brings it: build-essential (in every list) brings kvtest-web, postgresql
// (in the tests' list) kvtest-db.
const QByteArray owners = "kvtest-old kvtest-old-common\nkvtest-web kvtest-web-common\nkvtest-db kvtest-db-common\n";
const QByteArray dependencies = "build-essential kvtest-web-common\npostgresql kvtest-db-common\n";

QString mountNamespace()
{
    char target[256] = {};
    const ssize_t size = ::readlink("/proc/self/ns/mnt", target, sizeof target - 1);
    return size > 0 ? QString::fromLatin1(target, int(size)) : QString();
}

QStringList lines(const QByteArray &text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// scripts/install-deps.sh, run as root in a mount namespace of its own where
// stand-ins take the place of the package and service commands
// (tests/system/installdeps-sandbox.sh): however the run ends, the services
// its packages brought are stopped and disabled, it says what really
// happened, and it tells its own start policy from the owner's.
class TestInstallDeps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyEndStopsWhatThePackagesBrought_data();
    void everyEndStopsWhatThePackagesBrought();
};

void TestInstallDeps::initTestCase()
{
    if (::geteuid() != 0)
        KV_SKIP("needs root for a mount namespace of its own (unshare -m)");
    QProcess probe;
    probe.start(QStringLiteral("unshare"), { QStringLiteral("-m"), QStringLiteral("true") });
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        KV_SKIP("unshare -m is not allowed here");
}

void TestInstallDeps::everyEndStopsWhatThePackagesBrought_data()
{
    QTest::addColumn<QString>("installEnd"); // ok, fail, term or kill; none: nothing is missing
    QTest::addColumn<QString>("failing"); // the stand-ins that fail, comma-separated
    QTest::addColumn<QByteArray>("policyBefore"); // none when null
    QTest::addColumn<QString>("machine"); // the services before the run, comma-separated
    QTest::addColumn<QString>("brought"); // the services the packages bring
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("said"); // its output, "$0" for its name; "!" before a line of standard error
    QTest::addColumn<QString>("webAnswer"); // the policy's answer for kvtest-web during the install; none: not asked
    QTest::addColumn<bool>("webStopped"); // else nothing is stopped or disabled
    QTest::addColumn<bool>("policyKept"); // else none is left

    const QString old = QStringLiteral("kvtest-old");
    const QString web = QStringLiteral("kvtest-web");
    const QString done =
        QStringLiteral("$0: the service kvtest-web came with the packages; it is stopped and disabled");
    const QString replaced = QStringLiteral("$0: /usr/sbin/policy-rc.d was left by a run of this script that did not "
                                            "end; it is replaced, and removed at the end");
    QTest::addRow("install fails half-way") << QStringLiteral("fail") << QString() << QByteArray() << old << web << 100
                                            << QStringList { done } << QStringLiteral("101") << true << false;
    QTest::addRow("install succeeds") << QStringLiteral("ok") << QString() << QByteArray() << old << web << 0
                                      << QStringList { done } << QStringLiteral("101") << true << false;
    QTest::addRow("interrupted by SIGTERM") << QStringLiteral("term") << QString() << QByteArray() << old << web << 143
                                            << QStringList { done } << QStringLiteral("101") << true << false;
    // The service may be running: the run does not end well.
    QTest::addRow("stopping and disabling fail")
        << QStringLiteral("ok") << QStringLiteral("service,systemctl") << QByteArray() << old << web << 1
        << QStringList { QStringLiteral("!$0: the service kvtest-web came with the packages, but 'service kvtest-web "
                                        "stop' and 'systemctl disable kvtest-web' failed: it may be running, or start "
                                        "at boot") }
        << QStringLiteral("101") << true << false;
    QTest::addRow("the owner's policy") << QStringLiteral("ok") << QString() << ownersPolicy << old << web << 0
                                        << QStringList { done } << QStringLiteral("0") << true << true;
    // The service that run installed is not the machine's: it is kept from
    // starting, then stopped and disabled.
    QTest::addRow("a policy left by a killed run")
        << QStringLiteral("fail") << QString() << leftoverPolicy << old + QLatin1Char(',') + web << QString() << 100
        << QStringList { replaced, done } << QStringLiteral("101") << true << false;
    QTest::addRow("a policy left by a killed run, nothing missing")
        << QStringLiteral("none") << QString() << leftoverPolicy << old + QLatin1Char(',') + web << QString() << 0
        << QStringList { replaced, done } << QString() << true << false;
    // A service that came to the machine while the policy of a killed run
    // stood (the administrator installed PostgreSQL) came with no package
    // that run or this one installs: it was stopped and disabled.
    QTest::addRow("a policy left by a killed run, a service the machine gained since")
        << QStringLiteral("none") << QString() << recordedPolicy << QStringLiteral("kvtest-old,kvtest-web,kvtest-db")
        << QString() << 0
        << QStringList { replaced,
               QStringLiteral("$0: the service kvtest-db is new, but came with no package of this install (its unit "
                              "is of kvtest-db-common); it is left as it is"),
               done }
        << QString() << true << false;
    // Killed outright, the run leaves its policy, which names what it
    // installs for the next run.
    QTest::addRow("killed outright") << QStringLiteral("kill") << QString() << QByteArray() << old << web << 137
                                     << QStringList() << QStringLiteral("101") << false << true;
    // Which services that run installed is not known: none is stopped.
    QTest::addRow("a policy left cut short")
        << QStringLiteral("ok") << QString() << leftoverList << old + QLatin1Char(',') + web << QString() << 1
        << QStringList { replaced,
               QStringLiteral("!$0: /usr/sbin/policy-rc.d, left by a run of this script that did not end, is cut "
                              "short: the services that run installed cannot be told from the machine's own, and are "
                              "left as they are") }
        << QStringLiteral("0") << false << false;
}

void TestInstallDeps::everyEndStopsWhatThePackagesBrought()
{
    QFETCH(QString, installEnd);
    QFETCH(QString, failing);
    QFETCH(QByteArray, policyBefore);
    QFETCH(QString, machine);
    QFETCH(QString, brought);
    QFETCH(int, exitCode);
    QFETCH(QStringList, said);
    QFETCH(QString, webAnswer);
    QFETCH(bool, webStopped);
    QFETCH(bool, policyKept);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const auto put = [&work](const char *name, const QByteArray &bytes) {
        return writeBytes(QDir(work.path()).filePath(QLatin1String(name)), bytes);
    };
    const auto list = [](const QString &names) -> QByteArray {
        return names.toLatin1().replace(',', '\n') + '\n';
    };
    QVERIFY(put("machine-services", list(machine)));
    QVERIFY(put("new-services", list(brought)));
    QVERIFY(put("install-end", installEnd.toLatin1() + '\n'));
    if (installEnd == QLatin1String("none"))
        QVERIFY(put("installed", QByteArray()));
    QVERIFY(put("failing", failing.toLatin1().replace(',', '\n') + '\n'));
    QVERIFY(put("owners", owners));
    QVERIFY(put("depends", dependencies));
    if (!policyBefore.isNull())
        QVERIFY(put("policy", policyBefore));
    const bool realPolicyThere = QFile::exists(realPolicy);
    const QByteArray realPolicyBytes = readBytes(realPolicy);

    const QString script = kv::test::sourcePath(QStringLiteral("scripts/install-deps.sh"));
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KV_OUTER_MOUNT_NAMESPACE"), mountNamespace());
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral("unshare"),
        { QStringLiteral("-m"),
            QStringLiteral("--propagation"),
            QStringLiteral("private"),
            kv::test::sourcePath(QStringLiteral("tests/system/installdeps-sandbox.sh")),
            work.path(),
            script });
    QVERIFY(run.waitForFinished(60000));
    const QByteArray out = run.readAllStandardOutput();
    const QByteArray err = run.readAllStandardError();
    const QString shownOutput = QString::fromUtf8(out + "\n--- standard error:\n" + err);
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == exitCode, qPrintable(shownOutput));

    QStringList expectedOut;
    QStringList expectedErr;
    for (QString line : said) {
        line.replace(QStringLiteral("$0"), script);
        if (line.startsWith(QLatin1Char('!')))
            expectedErr << line.mid(1);
        else
            expectedOut << line;
    }
    QCOMPARE(lines(out), expectedOut);
    QCOMPARE(lines(err), expectedErr);

    // The packages' service was kept from starting (unless the owner's policy
    // lets it), then stopped and disabled; the machine's own was let be.
    const QStringList calls = lines(readBytes(QDir(work.path()).filePath(QStringLiteral("calls"))));
    QCOMPARE(calls.filter(QRegularExpression(QStringLiteral("^policy "))),
        webAnswer.isEmpty()
            ? QStringList()
            : QStringList({ QStringLiteral("policy kvtest-old 0"), QStringLiteral("policy kvtest-web ") + webAnswer }));
    QCOMPARE(calls.filter(QRegularExpression(QStringLiteral("^(service|systemctl|update-rc.d) "))),
        webStopped ? stopsWeb : QStringList());

    const QString policyAfter = QDir(work.path()).filePath(QStringLiteral("policy-after"));
    QCOMPARE(QFile::exists(policyAfter), policyKept);
    if (installEnd == QLatin1String("kill")) {
        const QByteArray left = readBytes(policyAfter);
        QVERIFY2(left.contains("\n# It installs: build-essential cmake ") && left.contains("\nkvtest-old\n")
                && !left.contains("\nkvtest-web\n"),
            left.constData());
    } else if (policyKept) {
        QCOMPARE(readBytes(policyAfter), policyBefore);
    }
    // Nothing of it reached the machine.
    QCOMPARE(QFile::exists(realPolicy), realPolicyThere);
    QCOMPARE(readBytes(realPolicy), realPolicyBytes);
}

QTEST_GUILESS_MAIN(TestInstallDeps)
#include "tst_installdeps.moc"
