#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "tests/support/filebytes.h"
#include "tests/support/tempinstall.h"

namespace kv::test {

// A program folder into which kv_tray has just unpacked an update: the real
// patcher placed in it, "updates/tray" and "updates/dbsync" to fill, and the
// patcher's waits shortened.
class PatcherSetup
{
public:
    // closeWait, poll, a give-up time far beyond any test's waits, and the
    // database busy time.
    static QString defaultTimings() { return QStringLiteral("closeWait=200,poll=50,giveUp=30000,busyTimeout=500"); }

    PatcherSetup();

    bool isValid() const { return m_valid; }
    TempInstall install;
    QString path(const QString &relative) const { return install.filePath(relative); }

    // A file of the update ("updates/tray/" + relative) with its mode.
    bool addFile(const QString &relative, const QByteArray &content, mode_t mode = 0644);
    // The update description "updates/config.ini"; an empty text removes it.
    bool describe(const QByteArray &text);

    // Starts the patcher in the folder, as kv_tray does: no arguments, the
    // folder as working directory.
    bool start(QProcess &patcher, const QString &timings = defaultTimings(), const QProcessEnvironment &extra = {});
    // Runs it to its end: its exit code, -1 when it crashed or did not end.
    int run(const QString &timings = defaultTimings(), int timeoutMs = 60000);

    // The lines of "update.log".
    QStringList logLines() const;
    // The log's lines joined, for failure messages and searches.
    QString log() const { return logLines().join(QLatin1Char('\n')); }

    // kv_tray's private temporary folder, made as kv_tray makes it.
    QString trayFolder() const;

    // A stand-in program placed in the test's "bin" folder under `name`.
    QString standIn(const QString &name) const;

private:
    bool m_valid = false;
};

} // namespace kv::test
