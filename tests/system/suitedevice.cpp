/*
 * Sets up one simulated user device for system tests and tears it down again. A temporary root
 * holds private tmp, runtime and home folders next to a program folder, which install() fills with
 * cmake --install. Programs are launched with environment(), which points TMPDIR, XDG_RUNTIME_DIR,
 * HOME and the cache at that root and swaps inherited KV_*_TIMINGS variables for those given to
 * setTimings; the VirtualDesktop then adds its part. The process queries find programs by
 * executable path inside the folder and read /proc for parents and command lines. endAll, also run
 * by the destructor, ends the script, then the tray, then whatever still runs from the folder.
 */
#include "tests/system/suitedevice.h"

#include <csignal>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/types.h>

#include "tests/support/companions.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/testpaths.h"

namespace kv::test {

namespace {

bool makePrivateFolder(const QString &path)
{
    return QDir().mkpath(path) && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// All pids get SIGTERM first, so they shut down side by side. Then, one pid at a time, pollUntil
// waits with a 3000 limit for kill with signal 0 to fail, which means the pid is gone; any pid
// that outlasts the limit gets SIGKILL.
void endProcesses(const QList<qint64> &pids)
{
    for (qint64 pid : pids)
        ::kill(pid_t(pid), SIGTERM);
    for (qint64 pid : pids) {
        if (!pollUntil(3000, [pid] {
                return ::kill(pid_t(pid), 0) != 0;
            }))
            ::kill(pid_t(pid), SIGKILL);
    }
}

// A null or already finished process is skipped. Otherwise it gets SIGTERM and up to 5000 ms, then
// SIGKILL and another 5000 ms wait, so the QProcess has collected its exit before its owner moves
// on.
void endProcess(QProcess *process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(5000);
    }
}

} // namespace

SuiteDevice::SuiteDevice(const VirtualDesktop &desktop, const QString &name)
    : m_desktop(desktop)
    , m_name(name)
{
    // Each device has its own QTemporaryDir, so two devices never share TMPDIR, XDG_RUNTIME_DIR or
    // HOME. The program folder is only created when install runs.
    for (const char *folder : { "tmp", "runtime", "home" })
        makePrivateFolder(m_root.filePath(QString::fromLatin1(folder)));
}

SuiteDevice::~SuiteDevice()
{
    // Ending everything here stops processes from outliving the temporary root, which is removed
    // when m_root is destroyed after this body.
    endAll();
}

bool SuiteDevice::install(QString *error)
{
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral(KV_CMAKE_COMMAND),
        { QStringLiteral("--install"), kv::test::buildPath(), QStringLiteral("--prefix"), folder() });
    // A run longer than 60000 ms, a crash or a non-zero exit all count as failure; on this path
    // error must not be null. Merged channels put cmake's own messages into the text.
    if (!cmake.waitForFinished(60000) || cmake.exitStatus() != QProcess::NormalExit || cmake.exitCode() != 0) {
        *error = QStringLiteral("cmake --install failed: ") + QString::fromLocal8Bit(cmake.readAll());
        return false;
    }
    return true;
}

QString SuiteDevice::filePath(const QString &relative) const
{
    return QDir(folder()).filePath(relative);
}

void SuiteDevice::setSetting(const QString &key, const QVariant &value, const QString &file)
{
    // A key such as "about/dbPath" is group and key in the INI file. sync writes at once, so a
    // program started next reads the new value.
    QSettings settings(filePath(file), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

QVariant SuiteDevice::setting(const QString &key, const QString &file) const
{
    return QSettings(filePath(file), QSettings::IniFormat).value(key);
}

QString SuiteDevice::userDatabase() const
{
    const QString path = setting(QStringLiteral("about/dbPath")).toString();
    // dbPath is stored relative to the program folder. A missing or empty value means no login yet
    // and gives an empty string, not the folder path.
    return path.isEmpty() ? QString() : filePath(path);
}

QString SuiteDevice::readText(const QString &relative) const
{
    QFile file(filePath(relative));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void SuiteDevice::setTimings(const QString &program, const QString &timings)
{
    // For example, setTimings("TRAY", "poll=500") stores KV_TRAY_TIMINGS=poll=500; a later call
    // for the same program replaces it.
    m_timings.insert(QStringLiteral("KV_%1_TIMINGS").arg(program), timings);
}

QProcessEnvironment SuiteDevice::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), m_root.filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("HOME"), m_root.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_root.filePath(QStringLiteral("home/.cache")));
    // Timing variables inherited from the test runner are removed first, so only those set on this
    // device reach its programs.
    for (const QString &key : env.keys()) {
        if (key.startsWith(QLatin1String("KV_")) && key.endsWith(QLatin1String("_TIMINGS")))
            env.remove(key);
    }
    for (const QString &key : m_timings.keys())
        env.insert(key, m_timings.value(key));
    return m_desktop.environment(env);
}

QProcess *SuiteDevice::startSuite()
{
    m_script = std::make_unique<QProcess>();
    m_script->setProgram(QStringLiteral("bash"));
    m_script->setArguments({ kv::test::sourcePath(QStringLiteral("scripts/start-suite.sh")), folder() });
    m_script->setProcessEnvironment(environment());
    m_script->setProcessChannelMode(QProcess::MergedChannels);
    // Appending lets the script and kv_tray share one output.txt across starts. The file lies in
    // the root, outside the program folder, so keepLogs' search for *.log does not find it.
    m_script->setStandardOutputFile(m_root.filePath(QStringLiteral("output.txt")), QIODevice::Append);
    m_script->start();
    // Null when the process did not start within desktopTimeoutMs.
    return m_script->waitForStarted(desktopTimeoutMs) ? m_script.get() : nullptr;
}

QProcess *SuiteDevice::startTray()
{
    m_tray = std::make_unique<QProcess>();
    m_tray->setProgram(filePath(QStringLiteral("kv_tray")));
    m_tray->setWorkingDirectory(folder());
    m_tray->setProcessEnvironment(environment());
    m_tray->setProcessChannelMode(QProcess::MergedChannels);
    m_tray->setStandardOutputFile(m_root.filePath(QStringLiteral("output.txt")), QIODevice::Append);
    m_tray->start();
    return m_tray->waitForStarted(desktopTimeoutMs) ? m_tray.get() : nullptr;
}

QList<qint64> SuiteDevice::processes() const
{
    return processesIn(folder());
}

QList<qint64> SuiteDevice::processesOf(const QString &program) const
{
    return kv::test::processesOf(filePath(program));
}

QList<qint64> SuiteDevice::startedOf(const QString &program) const
{
    // A child a program forks looks like the program until it starts its own:
    // kv_tray starts its companions so, the markup tool's web engine a media
    // plug-in scanner.
    const QList<qint64> running = processesOf(program);
    // Example: kv_tray 100 forked 101, which has not yet started its own program, so both show as
    // kv_tray; 101's parent 100 is in the list, so only 100 is kept.
    QList<qint64> started;
    for (const qint64 pid : running) {
        if (!running.contains(kv::test::parentOf(pid)))
            started.append(pid);
    }
    return started;
}

qint64 SuiteDevice::trayPid() const
{
    const QList<qint64> trays = startedOf(QStringLiteral("kv_tray"));
    // Two trays started separately give 0, just as none does.
    return trays.size() == 1 ? trays.first() : 0;
}

QList<qint64> SuiteDevice::markupToolsOn(qint64 pageId) const
{
    QList<qint64> tools;
    for (const qint64 pid : startedOf(QStringLiteral("kv_selection"))) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // A process that exited between the listing and this read is skipped.
        if (!commandLine.open(QIODevice::ReadOnly))
            continue;
        const QByteArrayList arguments = commandLine.readAll().split('\0');
        // The program, its one argument, and the empty piece after the last zero.
        if (arguments.size() == 3 && arguments.at(1) == QByteArray::number(pageId))
            tools.append(pid);
    }
    return tools;
}

QString SuiteDevice::describeProcesses() const
{
    QStringList list;
    for (qint64 pid : processes()) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        const QByteArrayList arguments =
            commandLine.open(QIODevice::ReadOnly) ? commandLine.readAll().split('\0').mid(1) : QByteArrayList();
        // An entry looks like kv_tray:1234, or kv_selection:1240(42) when it has arguments; the
        // first cmdline piece, the program, is dropped.
        list << QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName() + QLatin1Char(':')
                + QString::number(pid)
                + (arguments.join(' ').trimmed().isEmpty() ? QString()
                                                           : QStringLiteral("(")
                            + QString::fromLocal8Bit(arguments.join(' ').trimmed()) + QLatin1Char(')'));
    }
    return list.join(QLatin1Char(' '));
}

void SuiteDevice::keepLogs(const QString &target) const
{
    QDir().mkpath(target);
    // QFile::copy does not overwrite, so each copy is removed first. Logs with the same file name
    // in different subfolders end up as one file: the one copied last.
    QFile::remove(QDir(target).filePath(QStringLiteral("output.txt")));
    QFile::copy(output(), QDir(target).filePath(QStringLiteral("output.txt")));
    QDirIterator logs(folder(), { QStringLiteral("*.log") }, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        const QString path = logs.next();
        const QString copy = QDir(target).filePath(QFileInfo(path).fileName());
        QFile::remove(copy);
        QFile::copy(path, copy);
    }
}

void SuiteDevice::endAll()
{
    // The script and the tray are ended through their QProcess objects so that their exit is
    // collected. Whatever remains, such as programs the script started, is then found by folder
    // and signalled by pid.
    endProcess(m_script.get());
    endProcess(m_tray.get());
    endProcesses(processes());
}

} // namespace kv::test
