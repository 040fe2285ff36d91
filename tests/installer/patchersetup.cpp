/*
 * Builds and drives a temporary program folder for tests of the patcher. The constructor places
 * the real patcher in the folder and makes "updates/tray", and isValid reports whether all of that
 * worked. A test then adds update files and a description, runs or starts the patcher, and reads
 * "update.log". Every path goes through install.filePath, and start builds the patcher's
 * environment from the install's own, adding the timings and any extra variables.
 */
#include "tests/installer/patchersetup.h"

#include <QDir>
#include <QFile>

#include "tests/support/companions.h"
#include "tests/support/filebytes.h"

namespace kv::test {

PatcherSetup::PatcherSetup()
{
    // The && chain stops at the first failing step, so no later step runs on a broken install, and
    // m_valid stays false.
    m_valid = install.isValid() && placeProgram(programPath(QStringLiteral("patcher")), path(QStringLiteral("patcher")))
        && QDir().mkpath(path(QStringLiteral("updates/tray")));
}

bool PatcherSetup::addFile(const QString &relative, const QByteArray &content, mode_t mode)
{
    return writeBytes(path(QStringLiteral("updates/tray/") + relative), content, mode);
}

bool PatcherSetup::describe(const QByteArray &text)
{
    const QString file = path(QStringLiteral("updates/config.ini"));
    // An empty text means "no description", and a file that is already absent counts as success.
    if (text.isEmpty())
        return !QFile::exists(file) || QFile::remove(file);
    return writeBytes(file, text);
}

bool PatcherSetup::start(QProcess &patcher, const QString &timings, const QProcessEnvironment &extra)
{
    QProcessEnvironment env = install.environment();
    env.insert(QStringLiteral("KV_PATCHER_TIMINGS"), timings);
    // The extra variables are inserted after the timings, so an extra KV_PATCHER_TIMINGS replaces
    // the given one.
    for (const QString &name : extra.keys())
        env.insert(name, extra.value(name));
    return install.startProgram(patcher, path(QStringLiteral("patcher")), env);
}

int PatcherSetup::run(const QString &timings, int timeoutMs)
{
    QProcess patcher;
    // A process that failed to start or ran past the timeout is killed and waited for before the
    // QProcess goes out of scope.
    if (!start(patcher, timings) || !patcher.waitForFinished(timeoutMs)) {
        patcher.kill();
        patcher.waitForFinished();
        return -1;
    }
    // A crash also gives -1, so -1 does not tell a crash from a timeout.
    return patcher.exitStatus() == QProcess::NormalExit ? patcher.exitCode() : -1;
}

QStringList PatcherSetup::logLines() const
{
    // The log's lines end in CR LF, so the last line end leaves an empty final element:
    // "a\r\nb\r\n" splits into "a", "b", "", and the removal below leaves "a", "b".
    QStringList lines = QString::fromUtf8(readBytes(path(QStringLiteral("update.log")))).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString PatcherSetup::trayFolder() const
{
    const QString folder = install.tempPath() + QStringLiteral("/KorvelTemp");
    QDir().mkpath(folder);
    // The folder is set to owner-only access on every call, even when it already existed.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

QString PatcherSetup::standIn(const QString &name) const
{
    const QString bin = path(QStringLiteral("bin"));
    return placeProgram(companionStandIn(), bin, name) ? QDir(bin).filePath(name) : QString();
}

} // namespace kv::test
