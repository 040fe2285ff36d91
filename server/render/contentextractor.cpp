#include "server/render/contentextractor.h"

#include <string>

#include "server/render/analyzer.h"

namespace kv::server {

ContentExtractor::ContentExtractor(QObject *parent)
    : QObject(parent)
{
    // A crash must not look like a clean end: the server's own handler writes
    // its line and ends with code 3, and kv_tray starts the server again.
    installSigsegvHandler();
    qRegisterMetaType<WebPage::ContentType>();
    lock.release(1);
    webPage = std::make_unique<WebPage>();
    connect(webPage.get(), &WebPage::finished, this, &ContentExtractor::analyze);
}

ContentExtractor::~ContentExtractor() = default;

void ContentExtractor::startRequest(const QString &url, const QString &title)
{
    state.content.clear();
    record = RequestRecord();
    record.requestedTitle = normalizeText(title);
    record.givenTitle = title;
    record.requestedUrl = QUrl(url);
}

void ContentExtractor::takeLoadedPage()
{
    record.baseUrl = webPage->baseUrl();
    record.pageTitle = normalizeText(webPage->title());
    record.bestHeadingDistance = INT_MAX;
}

void ContentExtractor::prepareDocument()
{
    clearWorkingState();
    const QWebElement body = webPage->documentElement().findFirst(QStringLiteral("body"));
    parseMarkup(body.toOuterXml().toLocal8Bit());
}

void ContentExtractor::parseMarkup(const QByteArray &markup)
{
    // Nodes of the previous tree mean nothing in the new one.
    clearWorkingState();
    record.bestHeading = nullptr;
    record.bestHeadingDistance = INT_MAX;
    dom = parser.parseTree(std::string(markup.constData(), size_t(markup.size())));
}

void ContentExtractor::clearWorkingState()
{
    state.titleHeadings.clear();
    state.mediaNodes.clear();
    state.removedNodes.clear();
    state.content.clear();
    state.pageLinks.clear();
    state.blocksByNode.clear();
    state.elementCache.clear();
    state.similarStructures.clear();
    state.candidates.clear();
    state.unlikelyBlocks.clear();
    state.dominantStyle.clear();
    state.dominantStyleCount = INT_MIN;
    state.dominantStyleRemaining = INT_MIN;
}

} // namespace kv::server
