#pragma once

#include <climits>
#include <memory>

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSemaphore>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QVector>
#include <QWebElement>

#include <htmlcxx/html/ParserDom.h>

#include "server/render/layoutblock.h"
#include "server/render/webpage.h"

namespace kv::server {

// One step of the way from the body element down to an element: the step's
// tag name and how many element siblings come before it.
using ElementPath = QVector<QPair<QString, int>>;

// kv_server's content extractor: finds the main text of an article page loaded
// in its WebPage. It reads two views of the page at once: the htmlcxx tree of
// the rendered body (`dom`), which it walks, scores, prunes and writes out,
// and the live document of the web engine, which alone knows computed styles,
// sizes and positions. Everything runs on kv_server's main thread, where the
// page lives.
//
// As a service it serves one request at a time: load() starts one, the page's
// finished() brings analyze(), which answers the requester with the result map
// and emits ready(). The map holds
//     "type"      "html", "image", "video", "unsupported" or "error"
//     "baseUrl"   the loaded address as text (the requested one when no page
//                 was read)
//     "title"     the page's own title as it states it (the requested title
//                 when no page was read)
//     "content"   the article as HTML, or the short cut's player; only for "html"
//     "contents"  a list of QUrl: the article's further pages, in order
// A request that a newer one replaces before its answer gets an empty map.
// Workers of other threads ask through ContentExtractorData.
class ContentExtractor : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ContentExtractor)

signals:
    // At the end of every answer, after the result has been handed over.
    void ready();

public slots:
    // Starts a request for url (the requester's title with it). The sender,
    // when it is a ContentExtractorData, becomes the requester; an open
    // request of another requester is answered with an empty map first. A
    // watch address of the video site with a video id is answered at once
    // with the site's player, without a load.
    void load(QString url, QString title);
    // Completes the request: builds the result map for contentType, delivers
    // it to the requester and emits ready().
    void analyze(kv::server::WebPage::ContentType contentType);

public:
    // The process's one extractor, made on the first call, which must come
    // from the main thread (kv_server's start makes it there); never
    // destroyed. Later calls from any thread only read the pointer.
    static ContentExtractor *instance();

    // The result's word for a content type.
    static QString typeName(WebPage::ContentType contentType);
    // The video site's embedded player for a video id. Letters, digits, "-"
    // and "_" of the id stand as they are, everything else is
    // percent-encoded, so no id can leave the src attribute.
    static QString videoPlayer(const QString &videoId);

    // What one request is about; replaced as a whole by each request.
    struct RequestRecord
    {
        QString pageTitle; // the page's own title, normalised; empty until loaded
        QString requestedTitle; // the title the requester knows, normalised
        QString givenTitle; // that title as it was given
        QUrl requestedUrl;
        QUrl baseUrl; // relative addresses of the page resolve against it
        DomNode *bestHeading = nullptr; // the heading closest to pageTitle
        int bestHeadingDistance = INT_MAX;
        QVariantMap result;
    };

    // The working state of one extraction, emptied at its start.
    struct WorkingState
    {
        QString content;
        QList<QUrl> pageLinks; // further pages of the article, in the order found
        QList<DomNode *> mediaNodes;
        QList<DomNode *> titleHeadings; // headings that repeat the requested title
        QList<DomNode *> removedNodes; // elements to drop (only membership counts)
        QHash<DomNode *, QWebElement> elementCache; // successful lookups only
        QHash<DomNode *, LayoutBlock> blocksByNode;
        QMap<QString, QList<DomNode *>> similarStructures; // groupSimilarStructure's table
        // The last run of chooseMainBlock: the candidates for the article and
        // the blocks of probable page furniture, each list with its own copies.
        QList<LayoutBlock> candidates;
        QList<LayoutBlock> unlikelyBlocks;
        // The style signature with the most characters in the article, its
        // count, and how many of those are still to be written out. Without
        // style counts the signature is empty and both counts are INT_MIN.
        QString dominantStyle;
        int dominantStyleCount = INT_MIN;
        int dominantStyleRemaining = INT_MIN;
    };

    // Installs kv_server's SIGSEGV handler and wires the page's finished()
    // to analyze().
    explicit ContentExtractor(QObject *parent = nullptr);
    ~ContentExtractor() override;

    WebPage *page() const { return webPage.get(); }
    const RequestRecord &request() const { return record; }
    const WorkingState &working() const { return state; }
    DomTree &document() { return dom; }

    // A new request record for url and title; nothing is loaded.
    void startRequest(const QString &url, const QString &title);
    // Takes the loaded page's base address and title into the request record.
    void takeLoadedPage();
    // Empties the working lists and parses the loaded page's body into `dom`.
    void prepareDocument();
    // Parses markup into `dom` (the body's outer markup, as prepareDocument
    // gives it).
    void parseMarkup(const QByteArray &markup);

    // Extraction utilities.
    static QString tagName(const DomNode *node);
    static QString attributeValue(DomNode *node, const QString &name);
    static QString normalizeText(const QString &text);
    static ElementPath elementPath(const DomNode *node);
    QWebElement elementFor(DomNode *node);
    QString styleSignature(DomNode *node);
    static QString commonPrefix(const QString &a, const QString &b);
    static bool isInSubtree(const DomNode *a, const DomNode *b);
    static int levenshteinDistance(const QString &a, const QString &b);
    // Helpers no stage of the extraction calls.
    static float blockScore(const LayoutBlock &block);
    static float wilsonLowerBound(float a, float b);
    static float roundedDeviation(const QList<int> &values);
    static QString longestCommonSubstring(const QString &a, const QString &b);
    QString groupSimilarStructure(DomNode *node);

    // Block classification.
    LayoutBlock makeBlock(DomNode *node);
    bool isTitleHeading(DomNode *node);
    bool isMediaAccepted(DomNode *node);
    bool isNextPageLink(DomNode *node);
    bool isLeadImage(DomNode *node);

    // The block of the element that holds the article, chosen from the block
    // tree of `dom`'s body; an empty block (null node, counts 0) when there is
    // none. Fills blocksByNode, candidates and unlikelyBlocks, and through
    // makeBlock the request lists; the article's heading joins removedNodes.
    LayoutBlock chooseMainBlock();

    // The extraction of the loaded page: prepares the document, chooses the
    // article's block, prunes and writes it out as simplified HTML, adds the
    // video players found elsewhere on the page and fills the result's
    // "content" and "contents". Only web addresses off the local server are
    // written, every attribute value is escaped, and media keep a short list
    // of attributes: the local pages show the content in kv_server's origin.
    void extractMainContent();
    QString serializeSubtree(DomNode *node);
    QString openingMarkup(DomNode *node);
    QString closingMarkup(DomNode *node);
    QString tableMarkup(DomNode *node);
    QString imageMarkup(DomNode *node);

private:
    LayoutBlock buildBlockTree(DomNode *body);
    void mergeIntoParent(DomNode *node, LayoutBlock child, LayoutBlock &parent);
    void takeOutUnlikelyBlocks(const LayoutBlock &root);
    float scoreCandidates();
    void addMediaBonus(float bonus);
    DomNode *articleHeading() const;
    void addHeadingBonus(DomNode *heading, float bonus);
    int candidateOf(const DomNode *node) const;
    bool pruneArticle(DomNode *article);
    void eraseSubtree(DomNode *node);
    void findDominantStyle(const LayoutBlock &article);
    QString mediaMarkup(DomNode *node);
    QString mediaAttributes(DomNode *node, bool isParam);
    QString webAddress(const QString &value) const;

    void clearWorkingState();
    void countOwnText(DomNode *node, LayoutBlock &block);

    // The video id of a watch address of the video site; empty for any
    // other address.
    static QString videoIdOf(const QString &url);
    // Hands result to the requester, if any, and forgets it.
    void deliver(const QVariantMap &result);

    QSemaphore lock; // one permit: guards requester and the request record
    QPointer<QObject> requester; // the ContentExtractorData being served
    std::unique_ptr<WebPage> webPage;
    htmlcxx::HTML::ParserDom parser;
    DomTree dom;
    RequestRecord record;
    WorkingState state;
};

} // namespace kv::server
