#include "tests/support/desktop/traysession.h"

#include <csignal>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <unistd.h>

#include "common/framedmessage.h"
#include "common/processservices.h"
#include "common/programfolder.h"
#include "tests/support/accountstandin.h"
#include "tests/support/companions.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/sqlconnection.h"
#include "tray/account/serverprocessing.h"
#include "tray/data/userfolder.h"
#include "tray/data/userstore.h"

namespace kv::test {

namespace {

// Sends one request to the account server and returns its reply text (empty
// when there is none within the time).
QByteArray askAccountServer(quint16 port, const QString &request)
{
    // Blocking calls throughout, so this works without a running event loop.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(FramedMessage::encode(request.toUtf8()));
    FrameReader reader;
    // The reader is fed until a whole frame has arrived. Each wait for more bytes gets its own 5
    // s, so a reply that trickles in may take longer than 5 s in all.
    while (reader.readFrom(&socket) == FrameReader::Incomplete) {
        if (!socket.waitForReadyRead(5000))
            return QByteArray();
    }
    // Any reader state other than Complete gives an empty reply, the same as a timeout, and
    // prepareUser then finds no uid in it.
    return reader.status() == FrameReader::Complete ? reader.message() : QByteArray();
}

} // namespace

TraySession::TraySession(const VirtualDesktop &desktop, Layout layout)
    : m_desktop(desktop)
    , m_layout(layout)
{
    // The chain stops at the first step that fails, so kv_tray is only placed once the bin folder
    // exists. The runtime folder is owner-only (0700), which the XDG base directory rules ask of
    // XDG_RUNTIME_DIR.
    m_valid = m_install.isValid() && m_work.isValid() && QDir().mkpath(binFolder())
        && QDir().mkpath(m_install.tempPath() + QStringLiteral("/runtime"))
        && QFile::setPermissions(
            m_install.tempPath() + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        && addProgram(programPath(QStringLiteral("kv_tray")));
}

TraySession::~TraySession()
{
    // Each kv_tray the session started gets SIGTERM, a grace period, then SIGKILL.
    for (const auto &process : m_processes)
        end(process.get());
    // The programs kv_tray started, left running when a test failed or
    // killed kv_tray, go too: nothing of the session outlives it.
    QList<qint64> left = m_adopted;
    // A pid listed twice gets a second kill that fails, so it is simply skipped.
    left += processesIn(binFolder());
    for (qint64 pid : qAsConst(left)) {
        // A failing kill means the process is already gone or not ours to signal; either way there
        // is nothing to wait for.
        if (::kill(pid_t(pid), SIGTERM) != 0)
            continue;
        // Signal 0 only tests whether the pid still exists. It gets 3 s to go before SIGKILL.
        if (!pollUntil(3000, [pid] {
                return ::kill(pid_t(pid), 0) != 0;
            }))
            ::kill(pid_t(pid), SIGKILL);
    }
    // The account server is ended only after every kv_tray and companion.
    end(&m_accountServer);
}

QString TraySession::binFolder() const
{
    // Installed: the programs sit in the program folder itself, as in an installation.
    if (m_layout == Installed)
        return programFolder();
    return m_work.filePath(QStringLiteral("bin"));
}

bool TraySession::addProgram(const QString &sourcePath, const QString &name)
{
    // An empty name keeps the source's file name; for example, "/build/kv_sync" is placed as
    // "kv_sync".
    return placeProgram(sourcePath, binFolder(), name.isEmpty() ? QFileInfo(sourcePath).fileName() : name);
}

bool TraySession::startAccountServer()
{
    m_accountPort = startAccountStandIn(m_accountServer, m_work.filePath(QStringLiteral("account.db3")));
    if (m_accountPort == 0)
        return false;
    m_install.setSetting(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    m_install.setSetting(QStringLiteral("network/serverPort"), m_accountPort);
    return true;
}

int TraySession::prepareUser(const QString &login, const QString &password, const QString &name)
{
    using kv::tray::serverProcessing;
    using kv::tray::UserStore;

    // The account server is started on demand; if it cannot start, no user is made.
    if (m_accountPort == 0 && !startAccountServer())
        return 0;
    // The same digest is sent to the server and stored in users.xml, so the remembered digest
    // matches the registered one.
    const QString digest = UserStore::passwordHash(password);
    const QByteArray reply = askAccountServer(m_accountPort,
        serverProcessing::registrationText(
            login, digest, QStringLiteral("en"), name, 0, QStringLiteral("1 1.0.0"), -1));
    // An empty or non-JSON reply parses to an empty object, giving uid 0 and the refusal below.
    const QJsonObject identity = QJsonDocument::fromJson(reply).object();
    const int uid = identity.value(QStringLiteral("uid")).toInt();
    const int pid = identity.value(QStringLiteral("pid")).toInt();
    if (uid <= 0 || pid <= 0) {
        qWarning("registration refused: %s", reply.constData());
        return 0;
    }
    // A confirmed address: no warning interrupts the start.
    {
        // The braces close the database connection before UserStore and kv_tray touch the files.
        SqlConnection accounts(m_work.filePath(QStringLiteral("account.db3")));
        const QString error = accounts.exec(QStringLiteral("UPDATE users SET confirmed = 1 WHERE uid = ?"), { uid });
        if (!error.isEmpty()) {
            qWarning("cannot confirm the address: %s", qPrintable(error));
            return 0;
        }
    }

    UserStore store(programFolder());
    // acceptUser, then writePid; the chain stops at the first failure.
    if (!store.load() || !store.acceptUser(login, uid, true, digest) || !store.writePid(pid))
        return 0;
    // findUser cannot miss here, since acceptUser has just added the login.
    store.saveLastUserId(store.users().at(store.findUser(login)).number);
    store.setAutoLogin(true);
    if (!kv::tray::UserFolder(programFolder()).checkPersonalData(uid))
        return 0;
    // m_userId is set only once every step has succeeded, so a failed attempt is retried by the
    // next startIdleTray.
    m_userId = uid;
    return uid;
}

void TraySession::setUserSetting(const QString &key, const QVariant &value)
{
    // The file lives in the prepared user's folder, so prepareUser must have run first.
    m_install.setSetting(key, value, ProgramFolder::userFolder(m_userId) + QStringLiteral("/u_settings.ini"));
}

QProcessEnvironment TraySession::environment() const
{
    // The desktop's entries (DISPLAY and the rest) are laid over the installation's environment.
    QProcessEnvironment env = m_desktop.environment(m_install.environment());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_install.tempPath() + QStringLiteral("/runtime"));
    // Removing the variable keeps a KV_TRAY_TIMINGS in the test's own environment from reaching
    // kv_tray.
    if (m_timings.isEmpty())
        env.remove(QStringLiteral("KV_TRAY_TIMINGS"));
    else
        env.insert(QStringLiteral("KV_TRAY_TIMINGS"), m_timings);
    // Extra entries come last and so override anything set above, DISPLAY included.
    for (const QString &name : m_extraEnvironment.keys())
        env.insert(name, m_extraEnvironment.value(name));
    return env;
}

QProcess *TraySession::startTray(const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(QDir(binFolder()).filePath(QStringLiteral("kv_tray")));
    process->setArguments(arguments);
    process->setWorkingDirectory(programFolder());
    process->setProcessEnvironment(environment());
    // Without a terminal file, output goes to the test's output; with one, stdout and stderr are
    // merged and appended to that file.
    if (m_terminalFile.isEmpty()) {
        process->setProcessChannelMode(QProcess::ForwardedChannels);
    } else {
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(filePath(m_terminalFile), QIODevice::Append);
    }
    process->start();
    // A process that failed to start is not kept; the unique_ptr deletes it here.
    if (!process->waitForStarted(desktopTimeoutMs))
        return nullptr;
    // Kept so the destructor ends it. The returned pointer stays valid for the session's lifetime.
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

QProcess *TraySession::startIdleTray(const QString &timings)
{
    // A user is prepared only on the first call; an invalid session never starts anything.
    if (!m_valid || (m_userId == 0 && prepareUser() <= 0))
        return nullptr;
    setUserSetting(QStringLiteral("desktop/trayPopup"), false);
    // Nothing periodic may write to the log while a test looks at it.
    QString all = QStringLiteral("refreshInterval=600000,updateCheckDelay=600000");
    if (!timings.isEmpty())
        all += QLatin1Char(',') + timings;
    setTimings(all);
    QProcess *tray = startTray();
    // A tray that started but never settled yields null, yet it stays in m_processes and is still
    // ended by the destructor.
    return tray && waitUntilSettled(tray->processId()) ? tray : nullptr;
}

int TraySession::waitForExit(QProcess *process, int timeoutMs)
{
    // A process that has already ended is read without waiting.
    if (process->state() != QProcess::NotRunning && !process->waitForFinished(timeoutMs))
        return -1;
    // A crash yields -1 whatever exit code Qt reports.
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

void TraySession::end(QProcess *process, int graceMs)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    // Once killed, the process gets up to 5 s more to be reaped.
    if (!process->waitForFinished(graceMs)) {
        process->kill();
        process->waitForFinished(5000);
    }
}

qint64 TraySession::lockHolder() const
{
    // The lock file is derived from the KorvelTemp folder inside the session's own temporary path.
    return kv::lockHolder(trayLockFile(m_install.tempPath() + QStringLiteral("/KorvelTemp")));
}

QString TraySession::syncLog() const
{
    return readFile(filePath(QStringLiteral("sync.log")));
}

bool TraySession::waitUntilSettled(qint64 pid, int quietMs, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    // The icon wait uses part of timeoutMs, and the quiet wait gets only what is left.
    if (!m_desktop.waitForTrayIcon(pid, timeoutMs))
        return false;
    QString log = syncLog();
    QElapsedTimer quiet;
    quiet.start();
    // The remaining time is clamped at 0. For example, 30000 with the icon found after 4000 ms
    // leaves 26000; at 0, pollUntil still checks once.
    return pollUntil(int(qMax<qint64>(0, timeoutMs - timer.elapsed())), [&] {
        const QString now = syncLog();
        // A change to the log, or any shown top-level window of the process, restarts the quiet
        // period, so an open login or notice window keeps this from settling.
        if (now != log || !m_desktop.topLevelWindows(pid).isEmpty()) {
            log = now;
            quiet.restart();
        }
        // With quietMs 1000, this holds after a full second with the log unchanged and no window
        // shown.
        return quiet.hasExpired(quietMs);
    });
}

bool TraySession::chooseTrayMenuEntry(qint64 pid, int position, const QString &menuShot)
{
    return m_desktop.chooseTrayMenuEntry(pid, position, menuShot);
}

} // namespace kv::test
