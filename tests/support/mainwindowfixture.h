#pragma once

#include <memory>

#include <QString>
#include <QTest>
#include <QTreeWidget>
#include <QVariantList>

#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/mainwindow/mainwindow.h"

namespace kv::test {

// What tests of the main window's commands share: the program folder of one
// user (prepareMainWindowFolder), a connection of the test's own to the
// user's database, the window's environment, and the tray log from a mark on.
// Header-only: only tests that link kv_tray_core use it.
class MainWindowFixture
{
public:
    explicit MainWindowFixture(int userId)
        : m_userId(userId)
    { }

    // Once, before the first window: false when the folder cannot be used.
    bool prepare()
    {
        if (!prepareMainWindowFolder(install, m_userId))
            return false;
        db = std::make_unique<SqlConnection>(install.databasePath());
        return db->isOpen();
    }

    // A window shown on the environment as it stands.
    std::unique_ptr<tray::mainWindow> makeWindow() const
    {
        auto window = std::make_unique<tray::mainWindow>(m_userId, 7, false, nullptr, environment.value);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning("the window is not shown");
        return window;
    }

    // Runs one statement on the test's connection; a statement that fails
    // fails the test.
    void exec(const QString &sql, const QVariantList &values = {}) const
    {
        const QString error = db->exec(sql, values);
        QVERIFY2(error.isEmpty(), qPrintable(error + QStringLiteral(": ") + sql));
    }

    QString logSince() const { return readFile(logFile()).mid(m_logStart); }
    void markLog() { m_logStart = readFile(logFile()).size(); }
    // The write queue's first run, on its own thread, has ended since the mark.
    bool firstRunEnded() const
    {
        return logSince().contains(QLatin1String("void dataBasePool::executeRequest()\tend"));
    }

    // Selects a site or page with a left click on its item; a tree without
    // an item of that id fails the test.
    static void select(tray::mainWindow *window, int id)
    {
        auto *tree = child<QTreeWidget>(window, QStringLiteral("tree"));
        QTreeWidgetItem *item = treeItemById(tree, id);
        QVERIFY2(item, qPrintable(QString::number(id)));
        clickTreeItem(tree, item);
    }

    TempInstall install;
    std::unique_ptr<SqlConnection> db;
    MainWindowTestEnvironment environment;

private:
    QString logFile() const { return install.filePath(QStringLiteral("sync.log")); }

    int m_userId;
    int m_logStart = 0;
};

} // namespace kv::test
