// The update archive's way into "updates": a 256 MiB archive served over
// loopback, downloaded, verified and extracted by kv_tray's updater in a
// process of its own, against a reference client (another process) that
// writes every readyRead to a file with an unbounded read buffer. Each process
// reports how far its peak resident size grew. Target: the updater grows by
// at most 16 MiB.
//
//   bench_update_download [MiB]     the archive's size, 256 by default
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include "bench/processmemory.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/updatesigner.h"
#include "tests/support/zipwriter.h"
#include "tray/dialogs/autoupdater.h"
#include "tray/dialogs/autoupdaterdialog.h"

namespace {

constexpr int entrySize = 32 * 1024 * 1024;

// Bytes that do not compress, so the archive is as large as its files.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), static_cast<qsizetype>(size / 4));
    return bytes;
}

void report(long startKiB)
{
    QTextStream(stdout) << "peakGrowthKiB=" << (ProcessMemory::now().peakResidentKiB - startKiB) << '\n';
}

// The updater in the program folder that is the working directory: it checks,
// accepts the offer and runs until it hands over to the installer.
int runUpdater(QApplication &app)
{
    kv::tray::AutoUpdater updater(nullptr);
    updater.setLeaveEventLoop([] {
        QApplication::exit(0);
    });
    // Measured from the offer on: what the archive's way adds.
    long start = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&updater, &start, &poll] {
        if (updater.dialog() && updater.dialog()->isVisible()) {
            poll.stop();
            start = ProcessMemory::now().peakResidentKiB;
            updater.dialog()->findChild<QPushButton *>(QStringLiteral("yesPushButton"))->click();
        }
    });
    poll.start(10);
    updater.checkUpdate(false);
    QTimer::singleShot(600000, [] {
        QApplication::exit(2);
    });
    const int code = app.exec();
    report(start);
    return code;
}

int runReference(QApplication &app, const QString &url, const QString &fileName)
{
    QNetworkAccessManager manager;
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    const long start = ProcessMemory::now().peakResidentKiB;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(url)));
    QObject::connect(reply, &QNetworkReply::readyRead, [reply, &file] {
        file.write(reply->readAll());
    });
    QObject::connect(reply, &QNetworkReply::finished, [reply] {
        QApplication::exit(reply->error() == QNetworkReply::NoError ? 0 : 1);
    });
    const int code = app.exec();
    report(start);
    return code;
}

// Runs this program again in `mode`; the peak growth it reports, or -1.
long runChild(const QStringList &arguments, const QString &folder, QTextStream &out)
{
    QProcess child;
    child.setWorkingDirectory(folder);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    while (child.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const QByteArray output = child.readAllStandardOutput();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        out << arguments.first() << " failed (" << child.exitCode() << "): " << output << '\n';
        return -1;
    }
    const int at = output.indexOf("peakGrowthKiB=");
    return at < 0 ? -1 : output.mid(at + 14).trimmed().toLong();
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen"); // the update dialog shows nowhere
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.value(1) == QLatin1String("--updater"))
        return runUpdater(app);
    if (arguments.value(1) == QLatin1String("--reference"))
        return runReference(app, arguments.value(2), arguments.value(3));

    QTextStream out(stdout);
    const int mebibytes = arguments.size() > 1 ? arguments.at(1).toInt() : 256;
    const int entries = qMax(1, mebibytes * 1024 * 1024 / entrySize);

    QByteArray archive;
    {
        kv::test::ZipWriter zip;
        zip.addFile("tray/patcher", "#!/bin/sh\nexit 0\n", 0755);
        for (int i = 0; i < entries; ++i)
            zip.addFile("tray/data/part" + QByteArray::number(i), noise(entrySize, static_cast<quint32>(i)), 0644, 0);
        archive = zip.archive();
    }
    out << "archive: " << archive.size() / (1024 * 1024) << " MiB in " << entries + 1 << " entries\n";
    out.flush();

    kv::test::FakeHttpServer site;
    kv::test::UpdateSigner signer;
    const QByteArray description = kv::test::updateDescription(13, archive);
    kv::test::publishUpdate(site, signer, description, archive);

    QTemporaryDir program;
    {
        QSettings configs(QDir(program.path()).filePath(QStringLiteral("configs.ini")), QSettings::IniFormat);
        configs.setValue(QStringLiteral("about/version"), 12);
        configs.setValue(QStringLiteral("autoupdater/update"), true);
        configs.setValue(QStringLiteral("autoupdater/site"), site.url("/").toString());
        configs.setValue(QStringLiteral("autoupdater/publicKey"), signer.publicKey());
    }
    const long updater = runChild({ QStringLiteral("--updater") }, program.path(), out);
    const bool extracted =
        QFileInfo(QDir(program.path()).filePath(QStringLiteral("updates/tray/data/part0"))).size() == entrySize;
    QTemporaryDir reference;
    const long client = runChild({ QStringLiteral("--reference"),
                                     site.url("/updates/all.zip").toString(),
                                     QDir(reference.path()).filePath(QStringLiteral("all.zip")) },
        reference.path(),
        out);
    if (updater < 0 || client < 0 || !extracted) {
        out << "a run failed\n";
        return 1;
    }
    out << "updater (download, verification, extraction): peak resident size grew by " << updater / 1024.0
        << " MiB (target: at most 16 MiB)\n";
    out << "reference client, unbounded read buffer: peak resident size grew by " << client / 1024.0 << " MiB\n";
    out << "ratio updater / reference: " << static_cast<double>(updater) / qMax(1L, client) << '\n';
    return updater <= 16 * 1024 ? 0 : 1;
}
