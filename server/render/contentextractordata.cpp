#include "server/render/contentextractordata.h"

#include <QEventLoop>

#include "server/render/contentextractor.h"

namespace kv::server {

ContentExtractorData::ContentExtractorData(QObject *parent)
    : QObject(parent)
{ }

ContentExtractorData::~ContentExtractorData() = default;

void ContentExtractorData::extract(const QString &url, const QString &title)
{
    m_result.insert(QStringLiteral("url"), url);
    m_result.insert(QStringLiteral("title"), title);
    connect(this, &ContentExtractorData::startExtractContent, ContentExtractor::instance(), &ContentExtractor::load);
    emit startExtractContent(url, title);
}

void ContentExtractorData::finishExtractContent(QVariantMap result)
{
    for (auto it = result.constBegin(); it != result.constEnd(); ++it)
        m_result.insert(it.key(), it.value());
    emit ready();
}

QVariantMap ContentExtractorData::request(const QString &url, const QString &title)
{
    ContentExtractorData data;
    QEventLoop loop;
    bool answered = false;
    connect(&data, &ContentExtractorData::ready, &loop, [&answered, &loop] {
        answered = true;
        loop.quit();
    });
    data.extract(url, title);
    // From a worker's thread the answer is queued to it and comes only while
    // the loop runs; in the extractor's own thread it may come at once.
    if (!answered)
        loop.exec();
    return data.result();
}

} // namespace kv::server
