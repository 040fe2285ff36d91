#pragma once

#include <memory>

#include <QDir>
#include <QList>

#include "common/log.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/tempinstall.h"
#include "tray/mainwindow/mainwindowenvironment.h"

namespace kv::test {

// kv_tray's main window as tests build it: no companion program is started,
// and ending the process only records the exit code, so the test process goes
// on. The intervals are the program's; a test may shorten them in `value`.
class MainWindowTestEnvironment
{
public:
    MainWindowTestEnvironment()
    {
        value.companionsFolder.clear();
        value.endProcess = [codes = m_exitCodes](int code) {
            codes->append(code);
        };
    }

    // The codes windows built with `value` (or a copy) ended the process with.
    QList<int> exitCodes() const { return *m_exitCodes; }

    kv::tray::MainWindowEnvironment value;

private:
    std::shared_ptr<QList<int>> m_exitCodes = std::make_shared<QList<int>>();
};

// A program folder for tests of the main window: the user with a copy of the
// template database and the device credential TempInstall::testDeviceKey(),
// the working directory there (kv_tray's log, opened here,
// is "sync.log" of that folder), and an account server address that refuses
// every connection. False when the folder cannot be used.
inline bool prepareMainWindowFolder(TempInstall &install, int userId)
{
    if (!install.isValid())
        return false;
    install.addUser(userId);
    if (!install.setDeviceKey(userId) || !QDir::setCurrent(install.path()))
        return false;
    install.setSetting(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    install.setSetting(QStringLiteral("network/serverPort"), FakeFramedServer::refusedPort());
    kv::Log::instance();
    return true;
}

// The start of an account server request for user `uid`'s device `pid`,
// carrying the credential prepareMainWindowFolder() stores.
inline QByteArray requestHead(int uid, int pid)
{
    return "{\"uid\":" + QByteArray::number(uid) + ",\"pid\":" + QByteArray::number(pid) + ",\"key\":\""
        + TempInstall::testDeviceKey().toLatin1() + '"';
}

} // namespace kv::test
