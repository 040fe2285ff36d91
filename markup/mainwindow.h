#pragma once

#include <memory>

#include <QMainWindow>
#include <QMap>
#include <QNetworkRequest>
#include <QString>

class QGridLayout;
class QLineEdit;
class QMenuBar;
class QNetworkAccessManager;
class QPushButton;
class QStatusBar;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace kv::selection {

class MarkupDataBase;
class WebView;

// The window of the markup mode: the watched pages in a tree on the left
// ("Urls", grouped by site), the markup view on the right, and above them the
// browser actions, the scan button ("Scan a page" / "Cancel scanning") and the
// address line, which fills with green as a page loads.
//
// The window keeps the tree and the scan button in step with what the view
// registers: the button shows the outcome of its own click, the tree gains a
// page the view registers when a block is saved. Pages load through the
// installation's proxy, a disk cache in the working directory and the cookies
// kv_scanner saved for the page.
//
// Until the page it is asked for can be shown (no database, or no such page),
// the window is bare: its form alone (title "MainWindow", an empty menu bar,
// tool bar and status bar), maximised; all the user can do is close it.
class MainWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    // pageId 0 stands for the page with the lowest id.
    explicit MainWindow(int pageId, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Null in the bare window.
    WebView *webView() const { return m_webView; }
    QTreeWidget *tree() const { return m_tree; }
    QPushButton *scanButton() const { return m_scanButton; }
    QLineEdit *urlLine() const { return m_urlLine; }

signals:
    void closeWindow();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void loadPage(const QString &url);
    void startLoadingPage();
    void addPageScan(int idPage, const QString &url);
    void cancelPageScan(int idPage);
    void clickTreeWidget(QTreeWidgetItem *item, int col);
    void pressEnter();
    void clickButtonAddPageScan();
    void setWaitCursor();
    void setDefaultCursor();
    void setEnabledButtonPageScan(bool val);
    void setLineProgress(int progress);
    void clearLineProgress();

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

    void buildTree(const QString &startUrl);
    void buildToolBar();
    void connectAll();
    void setScanButtonState(bool offer);
    static void setOverrideCursor(Qt::CursorShape shape);

    std::unique_ptr<MarkupDataBase> m_db;
    WebView *m_webView = nullptr;
    QTreeWidget *m_tree = nullptr;
    QNetworkRequest m_request;
    QNetworkAccessManager *m_manager = nullptr;
    QMap<int, QString> m_pageUrls;
    QMap<QString, QMap<int, QString>> m_sitePages;
    QMap<int, QTreeWidgetItem *> m_pageItems;
    QString m_loadedUrl;
    QPushButton *m_scanButton = nullptr;
    QLineEdit *m_urlLine = nullptr;
    bool m_offerScan = true;
    bool m_scanReported = false; // the view reported a registration or a take-off
    std::unique_ptr<Form> ui;
};

} // namespace kv::selection
