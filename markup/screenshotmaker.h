#pragma once

#include <QImage>
#include <QList>
#include <QPolygon>
#include <QString>
#include <QVariant>

class QWebElement;
class QWebView;

namespace kv::selection {

class MarkupDataBase;

// Renders the pictures of blocks (and of whole pages) from a loaded web view,
// for the markup view right after the user saves a block and for the
// screenshot mode that kv_scanner starts; both therefore write the same files
// and the same block.image values.
//
// A picture shows the block in its page: the page around it darkened, the
// block in its own colours with a dotted frame (green: scanned, red: banned),
// cut out in a window one screen wide (W) and H = W * 4 / 3 high; where the
// page goes on beyond the window the cut edge is torn (white teeth). A block
// taller than H gets two half windows, one around its top edge and one around
// its bottom edge, with a white gap of 10 rows between them. Beside each
// picture goes a thumbnail 165 pixels wide ("<base>_mini.png").
//
// Block pictures go into "html/screenshoots" of the working directory (the
// program folder, which kv_server serves), named by the hash of the page's
// requested address followed by the block id; page pictures go into
// tempPath() + "/Screenshots", named by the hash of the address alone.
class ScreenshotMaker
{
public:
    using Rows = QList<QList<QVariant>>;

    enum Side
    {
        Top,
        Bottom,
    };

    static constexpr int thumbnailWidth = 165;
    static constexpr int gap = 10; // white rows between the halves of a tall block
    static constexpr int pageLimit = 32766; // the second half window never reaches below

    // rows: one per block, [id, path, ban]; in page mode one row [0, "BODY", false]
    // and no database.
    ScreenshotMaker(QWebView *view, MarkupDataBase *database, const Rows &rows, bool pageMode);

    // Renders every row and writes block.image of each block pictured; in page
    // mode makePageScreenshot() instead. The viewport size is restored after
    // each block; the scroll position is left to the caller.
    void makeBlockScreenshots();
    void makePageScreenshot();

    // Writes fileBase + ".png" and fileBase + "_mini.png" of the block the path
    // names; true when both the picture was made and its file written.
    bool renderBlock(const QString &fileBase, const QString &path, bool ban);
    // The picture of a block at most H high: W x H.
    QImage singleImage(const QWebElement &element, bool ban);
    // The picture of a taller block: W x (H + 10).
    QImage doubleImage(const QWebElement &element, bool ban);

    // The teeth of a torn edge along the line y = base, width wide: a point
    // every 15 pixels, reaching 15 pixels into the picture (down from a top
    // edge, up from a bottom edge); empty for any other side.
    static QPolygon tornEdge(int side, int base, int width);

    // The name a picture's files get: the unsigned decimal hash of the text's
    // Latin-1 bytes (characters beyond U+00FF count as "?").
    static QString fileNameOf(const QString &text);
    // The block picture's name relative to "html": "screenshoots/<n>.png".
    static QString blockImageName(const QString &requestedUrl, int blockId);

    // The measures of the pictures: the primary screen's width and 4/3 of it.
    static int windowWidth();
    static int windowHeight() { return windowWidth() * 4 / 3; }

private:
    struct Measures
    {
        int width = 0; // W, the screen's width
        int height = 0; // H = W * 4 / 3
        int pageHeight = 0; // F, the frame laid out at the page's full height
        QRect block; // E, the block in the page
    };

    Measures measure(const QWebElement &element) const;
    QString requestedUrl() const;
    // Paints the page part of the window at top into image (the window's own
    // size), the page around the block darkened.
    void renderWindow(QImage &image, int top, const QRect &block, bool ban) const;
    static void paintTornEdge(QImage &image, const QPolygon &edge);

    QWebView *m_view;
    MarkupDataBase *m_database;
    Rows m_rows;
    bool m_pageMode;
};

} // namespace kv::selection
