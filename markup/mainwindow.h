#pragma once

#include <memory>

#include <QMainWindow>

class QGridLayout;
class QMenuBar;
class QStatusBar;
class QToolBar;

namespace kv::selection {

// The window of the markup mode: the watched pages in a tree on the left, the
// markup view on the right, the browser actions, the scan button and the
// address line above them.
//
// Until the page it is asked for can be shown, the window is bare: its form
// alone (title "MainWindow", an empty menu bar, tool bar and status bar),
// maximised; all the user can do is close it.
class MainWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    // pageId 0 stands for the page with the lowest id.
    explicit MainWindow(int pageId, QWidget *parent = nullptr);
    ~MainWindow() override;

    int requestedPageId() const { return m_pageId; }

private:
    struct Form
    {
        QWidget *centralWidget = nullptr;
        QGridLayout *gridLayout = nullptr;
        QMenuBar *menuBar = nullptr;
        QToolBar *mainToolBar = nullptr;
        QStatusBar *statusBar = nullptr;

        void setupUi(QMainWindow *window);
    };

    std::unique_ptr<Form> ui;
    int m_pageId = 0;
};

} // namespace kv::selection
