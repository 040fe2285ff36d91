/*
 * Draws block and page pictures from the view's main frame. makeBlockScreenshots, or
 * makePageScreenshot in page mode, walks the rows and calls renderBlock once per row. renderBlock
 * finds the element, lays the whole page out at picture width and picks singleImage or doubleImage
 * by the block's height. Both read their measures afresh, paint each window through renderWindow,
 * and tear the cut edges with tornEdge and paintTornEdge where the page goes on. The viewport size
 * is shared state: renderBlock changes it, and the callers save it before each row and restore it
 * after.
 */
#include "markup/screenshotmaker.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include "common/processservices.h"
#include "common/stringhash.h"
#include "markup/blockpath.h"
#include "markup/logfile.h"
#include "markup/markupdatabase.h"

namespace kv::selection {

namespace {

const int toothSize = 15;

void log(const QString &text)
{
    LogFile::write(text);
}

QPen framePen(bool ban)
{
    return QPen(
        QBrush(ban ? QColor(100, 0, 0, 255) : QColor(0, 100, 0, 255)), 2.0, Qt::DotLine, Qt::SquareCap, Qt::BevelJoin);
}

} // namespace

// Keeps the view and database pointers as given; nothing in this class deletes them.
ScreenshotMaker::ScreenshotMaker(QWebView *view, MarkupDataBase *database, const Rows &rows, bool pageMode)
    : m_view(view)
    , m_database(database)
    , m_rows(rows)
    , m_pageMode(pageMode)
{ }

int ScreenshotMaker::windowWidth()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    // With no primary screen the width is 0, so the pictures come out null and renderBlock returns
    // false after logging "result image: null".
    return screen ? screen->geometry().width() : 0;
}

QString ScreenshotMaker::fileNameOf(const QString &text)
{
    // The cast to quint32 keeps the decimal name free of a minus sign.
    return QString::number(static_cast<quint32>(stringHash(text.toLatin1())));
}

QString ScreenshotMaker::blockImageName(const QString &requestedUrl, int blockId)
{
    return QStringLiteral("screenshoots/") + fileNameOf(requestedUrl + QString::number(blockId))
        + QStringLiteral(".png");
}

QString ScreenshotMaker::requestedUrl() const
{
    return m_view->page()->mainFrame()->requestedUrl().toString();
}

void ScreenshotMaker::makeBlockScreenshots()
{
    if (m_pageMode) {
        makePageScreenshot();
        return;
    }
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("html/screenshoots"));
    if (!QDir(folder).exists())
        QDir().mkdir(folder); // "html" ships with the program
    // The folder is made even when there are no rows to render.
    if (m_rows.isEmpty())
        return;
    log(QStringLiteral("start screenshot"));
    const QString url = requestedUrl();
    for (const QList<QVariant> &row : qAsConst(m_rows)) {
        const int id = row.value(0).toInt();
        const QString imageName = blockImageName(url, id);
        // renderBlock resizes the viewport to the page's full height, so the size is taken here
        // and put back after each row.
        const QSize viewport = m_view->page()->viewportSize();
        // chopped(4) drops ".png", and renderBlock adds it back, so "screenshoots/123.png" gives
        // the files "html/screenshoots/123.png" and "html/screenshoots/123_mini.png". The stored
        // name is therefore exactly the file's path under "html".
        const bool made =
            renderBlock(QStringLiteral("html/") + imageName.chopped(4), row.value(1).toString(), row.value(2).toBool());
        m_view->page()->setViewportSize(viewport);
        // block.image is written only when the full-size picture was saved and a database was
        // given.
        if (made && m_database) {
            m_database->exec(QStringLiteral("update block set image = :image where id = :id"),
                { { QStringLiteral(":image"), imageName }, { QStringLiteral(":id"), id } });
        }
    }
}

void ScreenshotMaker::makePageScreenshot()
{
    // Every missing folder is made: kv_scanner may never have run.
    const QString temp = tempPath();
    const QString folder = temp.isEmpty() ? QString() : temp + QStringLiteral("/Screenshots");
    if (!folder.isEmpty() && !QDir(folder).exists()) {
        log(QStringLiteral("create dir: ") + folder);
        QDir().mkpath(folder);
    }
    if (m_rows.isEmpty())
        return;
    log(QStringLiteral("start full screenshot"));
    const QString url = requestedUrl();
    for (const QList<QVariant> &row : qAsConst(m_rows)) {
        // When tempPath() is empty, no folder exists to write to, so every row only logs the
        // error.
        if (folder.isEmpty()) { // no private temporary folder: nothing is written
            log(QStringLiteral("render error"));
            continue;
        }
        const QSize viewport = m_view->page()->viewportSize();
        if (!renderBlock(folder + QLatin1Char('/') + fileNameOf(url), row.value(1).toString(), false))
            log(QStringLiteral("render error"));
        m_view->page()->setViewportSize(viewport);
    }
}

bool ScreenshotMaker::renderBlock(const QString &fileBase, const QString &path, bool ban)
{
    log(QStringLiteral("start render"));
    // An empty path returns before the viewport is touched, so the caller's restore is harmless.
    if (path.isEmpty()) {
        log(QStringLiteral("Empty selector. Screenshot will not be created."));
        return false;
    }
    QWebFrame *frame = m_view->page()->mainFrame();
    const QWebElement body = frame->documentElement().findFirst(QStringLiteral("body"));
    const QWebElement element = elementBySelector(body, path);
    if (element.isNull()) {
        log(QStringLiteral("Element not found. Selector: ") + path + QStringLiteral("Screenshot will not be created."));
        return false;
    }

    // The whole page laid out at the pictures' width; the windows are cut out
    // of it by clipping, never by scrolling.
    m_view->page()->setViewportSize(QSize(windowWidth(), frame->contentsSize().height()));

    const QRect block = element.geometry();
    // bottom() - top() of a QRect is its height minus 1. With W = 1080 and H = 1440, a block 1440
    // high gives 1439 and is pictured as a single window. A block 1441 high gives 1440 and is
    // split into two halves.
    const QImage picture =
        block.bottom() - block.top() < windowHeight() ? singleImage(element, ban) : doubleImage(element, ban);
    if (picture.isNull()) {
        log(QStringLiteral("result image: null"));
        return false;
    }
    const bool saved = picture.save(fileBase + QStringLiteral(".png"), "png");
    log(saved ? QStringLiteral("image was successfully saved") : QStringLiteral("when saving an image error occurred"));
    // The thumbnail keeps the aspect ratio: 1080 x 1440 becomes 165 x 220. Its save result is not
    // checked, so the return value reflects only the full-size file.
    picture.scaledToWidth(thumbnailWidth, Qt::SmoothTransformation).save(fileBase + QStringLiteral("_mini.png"), "png");
    return saved;
}

void ScreenshotMaker::renderWindow(QImage &image, int top, const QRect &block, bool ban) const
{
    QWebFrame *frame = m_view->page()->mainFrame();
    // Page coordinates: the translation puts page row top at image row 0, and the region clips the
    // render to the window.
    const QRect window(0, top, image.width(), image.height());
    {
        // The scope ends this painter before the second one opens, since an image takes only one
        // active painter at a time.
        QPainter painter(&image);
        painter.translate(0, -top);
        frame->render(&painter, QRegion(window));
    }

    // The block stays bright in the darkened page, inside its dotted frame.
    const QImage copy = image.copy(block.translated(0, -top));
    QPainter painter(&image);
    painter.translate(0, -top);
    painter.fillRect(frame->geometry(), QColor(0, 0, 0, 150));
    painter.drawImage(block.topLeft(), copy);
    painter.setPen(framePen(ban));
    painter.drawRect(block);
}

ScreenshotMaker::Measures ScreenshotMaker::measure(const QWebElement &element) const
{
    // Read afresh for every picture.
    Measures m;
    m.width = windowWidth();
    // Integer arithmetic: W = 1366 gives H = 5464 / 3 = 1821.
    m.height = m.width * 4 / 3;
    m.pageHeight = m_view->page()->mainFrame()->geometry().height();
    m.block = element.geometry();
    return m;
}

QImage ScreenshotMaker::singleImage(const QWebElement &element, bool ban)
{
    log(QStringLiteral("start getSingleImage"));
    const auto [width, height, pageHeight, block] = measure(element);
    const int half = height / 2;
    QWebFrame *frame = m_view->page()->mainFrame();

    int top = 0;
    // A block within half a window of the page's end gets a window flush with that end: with page
    // 2000, H 1440 and block top 1500, 1500 + 720 > 2000, so top = 560.
    if (block.top() + half > pageHeight) {
        top = pageHeight - height; // negative for a page shorter than the window
    } else {
        // Otherwise the window is centred on the block. With H 1440 and a block at 3000, 400 high,
        // top = 3000 - 520 = 2480; a block at 500, 200 high gives -120, clamped to 0.
        top = block.top() - (height - block.height()) / 2;
        if (top < 0)
            top = 0;
    }
    frame->setScrollPosition(QPoint(0, top));

    // Rows of the window beyond the page stay fully transparent.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    log(QStringLiteral("singleImage: render region"));
    log(QStringLiteral("singleImage: select block"));
    renderWindow(image, top, block, ban);

    log(QStringLiteral("singleImage: getting polygons"));
    // With top at most 15, including 0 and a negative top, the window starts at or near the page's
    // top, so that edge stays straight.
    const QPolygon topEdge = top > toothSize ? tornEdge(Top, 0, width) : QPolygon();
    // The window's top stands for the scroll position: the frame, as tall as
    // the page, cannot scroll.
    const QPolygon bottomEdge = top + height < pageHeight - toothSize ? tornEdge(Bottom, height, width) : QPolygon();
    if (!topEdge.isEmpty()) {
        log(QStringLiteral("singleImage: draw top"));
        paintTornEdge(image, topEdge);
    }
    if (!bottomEdge.isEmpty()) {
        log(QStringLiteral("singleImage: draw bottom"));
        paintTornEdge(image, bottomEdge);
    }
    return image;
}

QImage ScreenshotMaker::doubleImage(const QWebElement &element, bool ban)
{
    log(QStringLiteral("start getDoubleImage"));
    const auto [width, height, pageHeight, block] = measure(element);
    const int half = height / 2;
    QWebFrame *frame = m_view->page()->mainFrame();

    // The first half window is centred on the block's top edge, the second on
    // its bottom edge.
    int firstTop = block.top() - half / 2;
    if (firstTop < 0)
        firstTop = 0;
    frame->setScrollPosition(QPoint(0, firstTop));
    log(QStringLiteral("defaultSizeImage: height = ") + QString::number(pageHeight));

    QImage first(width, half, QImage::Format_RGB32);
    first.fill(Qt::white);
    log(QStringLiteral("doubleImage: render first image"));
    int secondTop = block.top() + block.height() - half / 2;
    if (secondTop + half > pageHeight)
        secondTop = pageHeight - half;
    // This clamp comes after the clamp to the page's end, so it wins when both apply.
    if (secondTop + half > pageLimit) {
        log(QStringLiteral("Warning: too large page"));
        secondTop = pageLimit - half;
        log(QStringLiteral("new scroll position = ") + QString::number(secondTop));
    }
    frame->setScrollPosition(QPoint(0, secondTop));
    QImage second(width, half, QImage::Format_RGB32);
    second.fill(Qt::white);
    log(QStringLiteral("doubleImage: render second image"));
    log(QStringLiteral("doubleImage: select block"));
    renderWindow(first, firstTop, block, ban);
    renderWindow(second, secondTop, block, ban);

    // With H 1821, half is 910. The rows run: first half 0-909, gap 910-919, second half 920-1829.
    // That leaves row 1830 in a result of 1831 rows.
    QImage result(width, height + gap, QImage::Format_RGB16);
    result.fill(Qt::white); // an odd H leaves the last row to nothing else

    log(QStringLiteral("doubleImage: getting polygons. first image"));
    if (firstTop > toothSize) {
        const QPolygon edge = tornEdge(Top, 0, width);
        if (!edge.isEmpty()) {
            log(QStringLiteral("doubleImage: draw top for first image"));
            paintTornEdge(first, edge);
        }
    }
    // The block goes on below the first half and above the second half. So the first half's bottom
    // edge and the second half's top edge are always torn.
    const QPolygon firstBottom = tornEdge(Bottom, half, width);
    if (!firstBottom.isEmpty()) {
        log(QStringLiteral("doubleImage: draw bottom for first image"));
        paintTornEdge(first, firstBottom);
    }
    log(QStringLiteral("doubleImage: add first image to result"));
    QPainter painter(&result);
    painter.drawImage(0, 0, first);

    log(QStringLiteral("doubleImage: getting polygons. second image"));
    // The second half's bottom edge is torn only when more than one tooth of page lies below the
    // window.
    if (secondTop + half < pageHeight - toothSize) {
        const QPolygon edge = tornEdge(Bottom, half, width);
        if (!edge.isEmpty()) {
            log(QStringLiteral("doubleImage: draw bottom for second"));
            paintTornEdge(second, edge);
        }
    }
    const QPolygon secondTopEdge = tornEdge(Top, 0, width);
    if (!secondTopEdge.isEmpty()) {
        log(QStringLiteral("doubleImage: draw top for second"));
        paintTornEdge(second, secondTopEdge);
    }
    log(QStringLiteral("doubleImage: add second to result"));
    painter.drawImage(0, half + gap, second);
    log(QStringLiteral("doubleImage: draw clear space in result"));
    painter.fillRect(QRect(0, half, width, gap), Qt::white);
    return result;
}

QPolygon ScreenshotMaker::tornEdge(int side, int base, int width)
{
    // Any other side value gives an empty polygon, which the callers test for before painting.
    if (side != Top && side != Bottom)
        return QPolygon();
    const int depth = side == Top ? toothSize : -toothSize;
    QPolygon edge;
    bool atBase = true;
    // Points alternate between the base and the tooth tip. With width 40 the points are x = 0, 15
    // and 30, ending on the base. With width 50 the last point, x = 45, is a tip, so (50, base) is
    // added. A negative width gives no points.
    for (int x = 0; x <= width; x += toothSize) {
        edge << QPoint(x, atBase ? base : base + depth);
        atBase = !atBase;
    }
    if (!edge.isEmpty() && edge.last().y() != base)
        edge << QPoint(width, base);
    return edge;
}

void ScreenshotMaker::paintTornEdge(QImage &image, const QPolygon &edge)
{
    QPainter painter(&image);
    QPainterPath path;
    path.addPolygon(edge); // one open subpath; filling closes it along the base
    // The fill covers the triangles between the teeth and the base. The cosmetic one-pixel pen
    // outlines only the zigzag, not the closing base line.
    painter.fillPath(path, Qt::white);
    painter.strokePath(path, QPen(Qt::black, 0));
}

} // namespace kv::selection
