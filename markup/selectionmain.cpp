#include "markup/selectionmain.h"

#include <memory>

#include <QApplication>
#include <QIcon>

#include "common/debugoutput.h"
#include "common/processservices.h"
#include "markup/executescreenshot.h"
#include "markup/launchmode.h"
#include "markup/logfile.h"
#include "markup/mainwindow.h"
#include "markup/sharedmemorymanager.h"

namespace kv::selection {

namespace {

const QString program = QStringLiteral("kv_selection");

QString usage()
{
    return QStringLiteral("usage: kv_selection PAGE_ID | kv_selection PAGE_ID BLOCK_ID_BLOCK_ID_ | "
                          "kv_selection urlScr ADDRESS");
}

} // namespace

int runSelection(int &argc, char **argv)
{
    if (argc < 2) {
        tellUser(program, usage());
        return 0;
    }

    // The debug output holds traces for developers, which the log does without;
    // what Qt and the web engine warn of goes to the log, marked.
    const DebugOutputToLog debugOutput(&LogFile::write, DebugOutputToLog::Route::WarningsToLog);
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/img/img/icon.png")));
    setFolderNoticeHandler([](const QString &notice) {
        LogFile::write(notice);
    });

    SharedMemoryManager mailbox;
    const bool created = mailbox.createMemory();
    QObject::connect(&mailbox, &SharedMemoryManager::close, &app, &QCoreApplication::quit);

    LogFile::write(QString(66, QLatin1Char('=')));

    // The mode counts the arguments Qt has left: its own options are gone.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const LaunchMode launch = LaunchMode::choose(arguments);
    // Both live until the event loop has returned, and go before the application.
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<ExecuteScreenshot> screenshot;
    switch (launch.mode) {
    case LaunchMode::Markup:
        if (!created)
            mailbox.setValue(QString::fromLatin1(SharedMemoryManager::closeText()));
        LogFile::write(QStringLiteral("start Selection; mode: selection; parameters: ") + arguments.at(0));
        window = std::make_unique<MainWindow>(launch.pageId);
        window->show();
        window->activateWindow();
        window->raise();
        break;
    case LaunchMode::PageScreenshot:
    case LaunchMode::BlockScreenshots:
        // A screenshot instance never sends the close text.
        LogFile::write(QStringLiteral("start Selection; mode: screenshot; parameters: ") + arguments.at(0)
            + QLatin1Char(' ') + arguments.at(1));
        if (launch.mode == LaunchMode::PageScreenshot)
            screenshot = std::make_unique<ExecuteScreenshot>(launch.url);
        else
            screenshot = std::make_unique<ExecuteScreenshot>(launch.pageId, launch.blockIds);
        screenshot->run();
        break;
    case LaunchMode::ParameterMismatch:
        LogFile::write(QStringLiteral("error start Selection: parameter mismatch"));
        tellUser(program, QStringLiteral("parameter mismatch; ") + usage());
        return 0;
    }

    return app.exec();
}

} // namespace kv::selection
