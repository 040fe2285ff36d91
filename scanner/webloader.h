#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

namespace kv {
struct PageHandoff;
} // namespace kv

namespace kv::scanner {

class DataBase;
class WebPage;

// The page-loading child's driver: reads the URL and the stored cookies of one
// page from the user database, loads the page with WebPage and, once the page
// is finished, writes the page hand-off file (PageHandoffFile) that kv_scanner
// reads after the child has ended: with the page, or, when the page's own
// document could not be loaded (WebPage::documentFailure), with the reason
// alone.
class WebLoader : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebLoader)

public:
    explicit WebLoader(QObject *parent = nullptr);
    ~WebLoader() override;

    // arguments: the page id in decimal, then anything (ignored).
    void load(const QStringList &arguments);

    QString pageUrlText() const { return pageUrl; }

signals:
    // The child's work is done (with or without a hand-off file).
    void finished();

public slots:
    void finishDocument();

private:
    void write(const QString &message);
    void writeHandoff(const PageHandoff &handoff);

    WebPage *webPage;
    std::unique_ptr<DataBase> db;
    QString pageUrl;
};

} // namespace kv::scanner
