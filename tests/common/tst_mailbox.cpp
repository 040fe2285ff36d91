/*
 * Checks Mailbox, a per-user shared-memory segment that carries commands. A message is a 4-byte
 * big-endian length followed by its bytes, and it is acknowledged by a space written over the
 * first byte. The raw text form is read up to a zero byte or the segment's end. Tests use a helper
 * process that holds a segment until its standard input closes, kill it to leave a stale segment
 * behind, and run the kv_mailbox tool for its output and exit codes. Segment names carry this
 * process's id, so separate test runs do not meet.
 */
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSystemSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "common/mailbox.h"
#include "tests/support/skip.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"

using kv::Mailbox;

namespace {

// 18 bytes, 0x12, so the encoded message is 4 + 18 = 22 bytes, the segment size used throughout.
const QByteArray scannerClose("_KV_SCANNER_CLOSE_");
// 20 bytes, so 21 bytes hold it with a terminating zero.
const QByteArray selectionClose("_KV_SELECTION_CLOSE_");

QString segmentName(const char *name)
{
    return QStringLiteral("tst_%1_%2").arg(QCoreApplication::applicationPid()).arg(QLatin1String(name));
}

} // namespace

class TestMailbox : public QObject
{
    Q_OBJECT

private slots:
    void decodesMessage_data();
    void decodesMessage();
    void keysArePerUser();
    void writesAndAcknowledgesMessage();
    void writerCopiesAtMostSegmentSize();
    void senderFindingNoSegmentLeavesNone();
    void rawTextForm();
    void liveHolderRefusesCreate();
    void killedHolderDoesNotBlockCreate();
    void killedHolderUnderANewKeyFileDoesNotBlockCreate();
    void toolSendsCommands();
    void toolReportsMissingSegmentAndBadArguments();

private:
    static bool startHolder(QProcess &holder, const QString &name, const QByteArray &message = QByteArray());
    static int runTool(const QStringList &arguments, QByteArray *output = nullptr);
};

// Starts the helper with a 22-byte segment and an optional message. It succeeds only if standard
// output is exactly "ready\n" within about 10 seconds, and it gives up early if the helper exits.
bool TestMailbox::startHolder(QProcess &holder, const QString &name, const QByteArray &message)
{
    QStringList arguments { name, QStringLiteral("22") };
    if (!message.isEmpty())
        arguments << QString::fromLatin1(message);
    holder.start(kv::test::buildPath(QStringLiteral(KV_MAILBOX_HOLDER)), arguments);
    if (!holder.waitForStarted(5000))
        return false;
    QByteArray line;
    QElapsedTimer timer;
    timer.start();
    while (!line.endsWith('\n') && timer.elapsed() < 10000) {
        if (holder.waitForReadyRead(500))
            line += holder.readAllStandardOutput();
        if (holder.state() == QProcess::NotRunning)
            break;
    }
    return line == "ready\n";
}

// Returns -1 on a timeout or a crash, which cannot be confused with the tool's codes 0, 1 and 2.
int TestMailbox::runTool(const QStringList &arguments, QByteArray *output)
{
    QProcess tool;
    tool.start(kv::test::programPath(QStringLiteral("kv_mailbox")), arguments);
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output = tool.readAllStandardOutput();
    return tool.exitCode();
}

void TestMailbox::decodesMessage_data()
{
    QTest::addColumn<QByteArray>("segment");
    QTest::addColumn<QByteArray>("message");

    const QByteArray close = Mailbox::encodeMessage(scannerClose);
    QTest::addRow("fresh segment") << QByteArray(22, '\0') << QByteArray();
    QTest::addRow("close command") << close << scannerClose;
    QTest::addRow("close command in a larger segment") << close + QByteArray(100, '\0') << scannerClose;
    // A space over the first byte turns the length into 0x20000012, far past the segment, so
    // nothing decodes.
    QTest::addRow("acknowledged") << QByteArray(" ") + close.mid(1) << QByteArray();
    // 21 bytes leave 17 after the length field, one short of the 18 it claims.
    QTest::addRow("shorter than the length") << close.left(21) << QByteArray();
    QTest::addRow("shorter than a length field") << QByteArray::fromHex("000000") << QByteArray();
    // The row names a null array: a length of ffffffff decodes to empty even though bytes follow.
    QTest::addRow("null array") << QByteArray::fromHex("ffffffff41424344") << QByteArray();
    // Without a length field, the first four letters are read as a huge length, so nothing
    // decodes.
    QTest::addRow("raw text without length") << scannerClose + QByteArray(4, '\0') << QByteArray();
}

void TestMailbox::decodesMessage()
{
    QFETCH(QByteArray, segment);
    QFETCH(QByteArray, message);
    QCOMPARE(Mailbox::decodeMessage(segment), message);
}

void TestMailbox::keysArePerUser()
{
    const QString uid = QString::number(::getuid());
    // The key is the name, a hyphen and the user id, whether it comes from the static keyFor or
    // from an instance.
    QCOMPARE(Mailbox::keyFor(QStringLiteral("_KV_SCANNER_PROCESS_")), QStringLiteral("_KV_SCANNER_PROCESS_-") + uid);
    Mailbox mailbox(QStringLiteral("_KV_SERVER_PROCESS_"));
    QCOMPARE(mailbox.key(), QStringLiteral("_KV_SERVER_PROCESS_-") + uid);
}

void TestMailbox::writesAndAcknowledgesMessage()
{
    const QString name = segmentName("message");
    Mailbox reader(name);
    QVERIFY2(reader.create(22), qPrintable(reader.errorString()));
    // A new segment is zero-filled, and a length of 0 reads as no message.
    QCOMPARE(reader.peek(), QByteArray(22, '\0'));
    QCOMPARE(reader.readMessage(), QByteArray());

    // sendMessage attaches by name from outside and writes the encoded message.
    QCOMPARE(Mailbox::sendMessage(name, scannerClose), QSharedMemory::NoError);
    QCOMPARE(reader.peek(), QByteArray::fromHex("00000012") + scannerClose);
    QCOMPARE(reader.readMessage(), scannerClose);
    // Reading does not consume the message; it stays until it is acknowledged.
    QCOMPARE(reader.readMessage(), scannerClose); // a close command stays

    // Overwriting byte 0 turns the length 00000012 into 20000012, which no longer fits, so
    // readMessage returns empty.
    QVERIFY(reader.write(" ")); // acknowledgement over the first byte
    QCOMPARE(reader.copy().left(4), QByteArray::fromHex("20000012"));
    QCOMPARE(reader.readMessage(), QByteArray());
}

void TestMailbox::writerCopiesAtMostSegmentSize()
{
    const QString name = segmentName("small");
    Mailbox owner(name);
    QVERIFY(owner.create(10));
    Mailbox writer(name);
    QVERIFY(writer.attach());
    // The 22-byte message is cut to the 10-byte segment and writeMessage still reports success.
    // The length 18 does not fit in the 6 bytes left, so nothing decodes.
    QVERIFY(writer.writeMessage(scannerClose));
    QCOMPARE(owner.size(), 10);
    QCOMPARE(owner.copy(), Mailbox::encodeMessage(scannerClose).left(10));
    QCOMPARE(owner.readMessage(), QByteArray());
}

void TestMailbox::senderFindingNoSegmentLeavesNone()
{
    const QString name = segmentName("absent");
    // Neither send form creates the segment when none exists.
    QCOMPARE(Mailbox::sendMessage(name, scannerClose), QSharedMemory::NotFound);
    QCOMPARE(Mailbox::sendText(name, selectionClose), QSharedMemory::NotFound);
    Mailbox probe(name);
    QVERIFY(!probe.attach());
    QCOMPARE(probe.error(), QSharedMemory::NotFound);
}

void TestMailbox::rawTextForm()
{
    const QString name = segmentName("selection");
    Mailbox first(name);
    QVERIFY(first.create(21));
    QCOMPARE(first.readText(), QByteArray());
    QVERIFY(first.writeText(" "));
    QCOMPARE(first.readText(), QByteArray(" "));

    Mailbox second(name);
    // create fails while another Mailbox holds the segment; attach still works.
    QVERIFY(!second.create(21)); // first holds it
    QCOMPARE(second.error(), QSharedMemory::AlreadyExists);
    QVERIFY(second.attach());
    QVERIFY(second.writeText(selectionClose));
    QCOMPARE(first.readText(), selectionClose);

    // Consuming the close text replaces its first byte only.
    QVERIFY(first.replaceText(selectionClose, " "));
    QCOMPARE(first.readText(), QByteArray(" KV_SELECTION_CLOSE_"));
    QVERIFY(!first.replaceText(selectionClose, " "));

    // A text that fills the segment without a zero byte reads to the segment's end.
    QVERIFY(first.writeText(QByteArray(30, 'x')));
    QCOMPARE(second.readText(), QByteArray(21, 'x'));
}

void TestMailbox::liveHolderRefusesCreate()
{
    const QString name = segmentName("live");
    QProcess holder;
    QVERIFY(startHolder(holder, name, scannerClose));

    Mailbox second(name);
    QVERIFY(!second.create(22));
    QCOMPARE(second.error(), QSharedMemory::AlreadyExists);
    QVERIFY(second.attach());
    QCOMPARE(second.readMessage(), scannerClose); // the holder's segment is untouched

    // A second holder process is refused too.
    QProcess other;
    other.start(kv::test::buildPath(QStringLiteral(KV_MAILBOX_HOLDER)), { name, QStringLiteral("22") });
    QVERIFY(other.waitForFinished(10000));
    // The helper exits with 3 when it cannot create the segment.
    QCOMPARE(other.exitCode(), 3);

    // Closing the helper's standard input lets it exit normally and detach.
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(holder.exitCode(), 0);
    // The last detach removes the segment, so the next create starts from zeros.
    QVERIFY(second.detach()); // the last holder: the segment goes

    Mailbox next(name);
    QVERIFY2(next.create(22), qPrintable(next.errorString()));
    QCOMPARE(next.readMessage(), QByteArray());
}

void TestMailbox::killedHolderDoesNotBlockCreate()
{
    const QString name = segmentName("killed");
    QProcess holder;
    QVERIFY(startHolder(holder, name, scannerClose));
    holder.kill(); // SIGKILL: the process cannot detach
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(holder.exitStatus(), QProcess::CrashExit);

    {
        // Without the clean-up the dead holder's segment still blocks a create.
        QSharedMemory bare(Mailbox::keyFor(name));
        QVERIFY(!bare.create(22));
        QCOMPARE(bare.error(), QSharedMemory::AlreadyExists);
    }

    Mailbox next(name);
    QVERIFY2(next.create(22), qPrintable(next.errorString()));
    QCOMPARE(next.peek(), QByteArray(22, '\0')); // no command survives from the earlier run

    // While this process holds it, another holder is still refused.
    QProcess other;
    other.start(kv::test::buildPath(QStringLiteral(KV_MAILBOX_HOLDER)), { name, QStringLiteral("22") });
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(other.exitCode(), 3);
    QVERIFY(next.detach());

    // The killed holder also left its lock semaphore; remove it with this test.
    QSystemSemaphore leftover(Mailbox::keyFor(name), 1, QSystemSemaphore::Create);
}

void TestMailbox::killedHolderUnderANewKeyFileDoesNotBlockCreate()
{
    // The segment's system key is made from the inode of its key file in the
    // temporary folder. When that file goes (a cleaned folder) and is made
    // again, a disk file system often gives it the same inode, and so it meets
    // the dead holder's segment before anything could attach to it. The
    // tests' own folders are on a tmpfs, which never gives an inode twice:
    // this one takes a temporary folder on the build's disk.
    QTemporaryDir disk(kv::test::buildPath(QStringLiteral("mailbox-XXXXXX")));
    QVERIFY(disk.isValid());
    const QByteArray previousTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(disk.path())); // for the holder too
    auto restore = qScopeGuard([&] {
        qputenv("TMPDIR", previousTemp);
    });
    const QString name = segmentName("newkeyfile");
    QProcess holder;
    QVERIFY(startHolder(holder, name, scannerClose));
    holder.kill();
    QVERIFY(holder.waitForFinished(10000));
    // Finds the key file by the letters of the key, since the digits of the process id and user id
    // are stripped out.
    const auto keyFile = [&] {
        const QStringList files = QDir::temp().entryList({ QStringLiteral("qipc_sharedmemory_*") }, QDir::Files);
        for (const QString &file : files) {
            // Qt keeps the key's letters in the file name.
            if (file.contains(Mailbox::keyFor(name).remove(QRegularExpression(QStringLiteral("[^A-Za-z]")))))
                return QDir::temp().filePath(file);
        }
        return QString();
    };
    const auto inode = [](const QString &path) {
        struct stat info
        {
        };
        // Returns 0 when the file cannot be examined.
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    const QString file = keyFile();
    QVERIFY2(!file.isEmpty(), qPrintable(QDir::temp().entryList().join(QLatin1Char(' '))));
    const ino_t before = inode(file);
    // Removing the key file acts like a cleaned temporary folder; create makes a new one.
    QVERIFY(QFile::remove(file));

    Mailbox next(name);
    QVERIFY2(next.create(22), qPrintable(next.errorString()));
    // Read after create, because the new key file exists only from then on. An equal inode means
    // create met the dead segment and still gave a zeroed one.
    const bool sameKey = inode(keyFile()) == before;
    QCOMPARE(next.peek(), QByteArray(22, '\0'));
    QVERIFY(next.detach());
    QSystemSemaphore leftover(Mailbox::keyFor(name), 1, QSystemSemaphore::Create);
    // The checks above still ran, but without the same inode the stale case was not exercised.
    if (!sameKey)
        KV_SKIP("the new key file got another inode: the dead holder's segment was never met");
}

void TestMailbox::toolSendsCommands()
{
    const QString scanner = segmentName("tool_scanner");
    Mailbox mailbox(scanner);
    QVERIFY(mailbox.create(22));
    QCOMPARE(runTool({ QStringLiteral("send"), scanner, QString::fromLatin1(scannerClose) }), 0);
    // The tool writes the same length-prefixed form as sendMessage.
    QCOMPARE(mailbox.peek(), QByteArray::fromHex("00000012") + scannerClose);

    QByteArray output;
    QCOMPARE(runTool({ QStringLiteral("read"), scanner }, &output), 0);
    QCOMPARE(output, scannerClose + '\n');
    QCOMPARE(runTool({ QStringLiteral("dump"), scanner }, &output), 0);
    // The dump lists bytes in hex: the length 00 00 00 12, then "_KV".
    QVERIFY2(output.startsWith("00 00 00 12 5f 4b 56"), output.constData());

    const QString selection = segmentName("tool_selection");
    Mailbox raw(selection);
    QVERIFY(raw.create(21));
    // send-text writes the raw text form, read back here up to its zero byte.
    QCOMPARE(runTool({ QStringLiteral("send-text"), selection, QString::fromLatin1(selectionClose) }), 0);
    QCOMPARE(raw.readText(), selectionClose);
    QCOMPARE(runTool({ QStringLiteral("read-text"), selection }, &output), 0);
    QCOMPARE(output, selectionClose + '\n');
}

void TestMailbox::toolReportsMissingSegmentAndBadArguments()
{
    const QString name = segmentName("tool_absent");
    // Exit code 1 means the segment was not found; code 2 below means bad arguments: missing text,
    // an unknown command or no arguments at all.
    QCOMPARE(runTool({ QStringLiteral("send"), name, QString::fromLatin1(scannerClose) }), 1);
    QCOMPARE(runTool({ QStringLiteral("read"), name }), 1);
    Mailbox probe(name);
    QVERIFY(!probe.attach()); // the tool left no segment behind

    QCOMPARE(runTool({ QStringLiteral("send"), name }), 2);
    QCOMPARE(runTool({ QStringLiteral("shout"), name, QStringLiteral("x") }), 2);
    QCOMPARE(runTool({}), 2);
}

QTEST_GUILESS_MAIN(TestMailbox)
#include "tst_mailbox.moc"
