#pragma once

#include <memory>

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTest>
#include <QWebFrame>
#include <QWebPage>

#include "markup/markupdatabase.h"
#include "markup/webview.h"
#include "tests/markup/selectionlog.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

namespace kv::test {

// A markup view on a temporary installation (its database, and
// "selection.log" in it as the working directory).
class MarkupViewFixture
{
public:
    explicit MarkupViewFixture(const kv::selection::SelectionTimings &timings = {})
    {
        m_install.addUser(1);
        QDir::setCurrent(m_install.path());
        m_db = std::make_unique<kv::selection::MarkupDataBase>(m_install.databasePath());
        m_db->open();
        view = std::make_unique<kv::selection::WebView>(m_db.get(), 0, nullptr, timings);
        view->resize(800, 600);
    }
    ~MarkupViewFixture()
    {
        view.reset();
        m_db.reset();
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
        QDir::setCurrent(QDir::tempPath());
    }

    bool isValid() const { return m_install.isValid(); }
    const TempInstall &install() const { return m_install; }
    TempInstall &install() { return m_install; }

    // Sets the HTML and waits until the view has injected its script.
    bool setHtml(const QString &html, const QUrl &url = QUrl(QStringLiteral("http://example.com/page")))
    {
        QSignalSpy loaded(view.get(), &kv::selection::WebView::signalLoaded);
        view->setHtml(html, url);
        return (!loaded.isEmpty() || loaded.wait(10000)) && loaded.first().first().toBool();
    }

    // Every page comes through this HTTP proxy: a FakeHttpServer stands in for
    // any site.
    void useProxy(quint16 port)
    {
        view->page()->networkAccessManager()->setProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
    }

    // Loads the address and waits until the view has injected its script.
    bool load(const QUrl &url)
    {
        QSignalSpy loaded(view.get(), &kv::selection::WebView::signalLoaded);
        view->load(url);
        return loaded.wait(10000) && loaded.first().first().toBool();
    }

    QVariant js(const QString &script) const { return view->page()->mainFrame()->evaluateJavaScript(script); }

    QWebElement find(const QString &selector) const
    {
        return view->page()->mainFrame()->documentElement().findFirst(selector);
    }

    // The texts of the view's "selection.log".
    QStringList log() const { return selectionLog(m_install.filePath(QStringLiteral("selection.log"))); }

    std::unique_ptr<kv::selection::WebView> view;

private:
    TempInstall m_install;
    std::unique_ptr<kv::selection::MarkupDataBase> m_db;
};

} // namespace kv::test
