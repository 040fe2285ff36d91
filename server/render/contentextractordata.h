#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace kv::server {

// One content request of a worker thread to kv_server's extractor, which
// lives in the main thread. The object belongs to the thread that makes it:
// extract() reaches ContentExtractor::load through a queued signal, and the
// extractor's answer comes back as a queued call of finishExtractContent in
// this object's thread, which merges it into the map and emits ready().
class ContentExtractorData : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ContentExtractorData)

signals:
    void ready();
    void startExtractContent(QString url, QString title);

public slots:
    // Copies every key of result into the map, replacing what it holds.
    void finishExtractContent(QVariantMap result);

public:
    explicit ContentExtractorData(QObject *parent = nullptr);
    ~ContentExtractorData() override;

    // Stores url and title under "url" and "title" and sends the request.
    // Once per object.
    void extract(const QString &url, const QString &title);
    QVariantMap result() const { return m_result; }

    // A whole request as a worker makes it: the object, a local event loop
    // that ready() ends, extract(), the map. The calling thread does nothing
    // else meanwhile. The wait also ends when the thread is told to quit; the
    // map then holds what it held ("url" and "title").
    static QVariantMap request(const QString &url, const QString &title);

private:
    QVariantMap m_result;
};

} // namespace kv::server
