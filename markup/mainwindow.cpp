#include "markup/mainwindow.h"

#include <QGridLayout>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

namespace kv::selection {

void MainWindow::Form::setupUi(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(400, 300);
    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    gridLayout = new QGridLayout(centralWidget);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setSpacing(5);
    gridLayout->setContentsMargins(3, 3, 3, 3);
    window->setCentralWidget(centralWidget);
    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    menuBar->setGeometry(QRect(0, 0, 400, 21));
    window->setMenuBar(menuBar);
    mainToolBar = new QToolBar(window);
    mainToolBar->setObjectName(QStringLiteral("mainToolBar"));
    window->addToolBar(Qt::TopToolBarArea, mainToolBar);
    statusBar = new QStatusBar(window);
    statusBar->setObjectName(QStringLiteral("statusBar"));
    window->setStatusBar(statusBar);
    window->setWindowTitle(MainWindow::tr("MainWindow"));
}

MainWindow::MainWindow(int pageId, QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Form>())
    , m_pageId(pageId)
{
    ui->setupUi(this);
    setWindowState(Qt::WindowMaximized);
    setFocus(Qt::ActiveWindowFocusReason);
    raise();
}

MainWindow::~MainWindow() = default;

} // namespace kv::selection
