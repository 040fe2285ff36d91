/*
 * Tests ScreenshotMaker in a QWebView on pages built from HTML strings: the torn-edge tooth
 * polygons, the file names hashed from address and block id, and the pictures rendered for a block
 * selector. Every test gets a fresh temporary installation as working directory and a new view
 * from init, which cleanup tears down again. Most checks go through load, which waits for the
 * page, and render, which runs renderBlock into picture.png and reads it back, then probe pixels
 * against the window size read once in initTestCase. Others drive makeBlockScreenshots with a
 * database and read the block table and the selection log.
 */
#include <QDir>
#include <QFile>
#include <QImage>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include "common/processservices.h"
#include "markup/markupdatabase.h"
#include "markup/screenshotmaker.h"
#include "tests/markup/selectionlog.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"

using kv::selection::MarkupDataBase;
using kv::selection::ScreenshotMaker;

using Points = QVector<QPoint>;

namespace {

// Base URL of every loaded page; picture names and the requested URL are checked against it.
const QUrl pageUrl(QStringLiteral("http://example.com/news"));

// A page of the given height, white, with one block of two links at top
// (absolute position, full width), and optional coloured bands
// (top, height, colour).
struct Band
{
    int top;
    int height;
    // Any CSS colour, pasted verbatim into the style attribute.
    const char *colour;
};

// The first div only sets the page height; bands follow and the block comes last, so the block is
// BODY>DIV:nth-child(2 + number of bands): nth-child(2) with no bands, nth-child(4) with two.
// z-index 1 draws bands over the block where they overlap.
QString pageWith(int pageHeight, int blockTop, int blockHeight, const QList<Band> &bands = {})
{
    QString html = QStringLiteral("<html><head><style>body{margin:0;background:#fff}"
                                  "div{position:absolute;left:0;width:100%}</style></head><body>"
                                  "<div style=\"top:0;height:%1px\"></div>")
                       .arg(pageHeight);
    for (const Band &band : bands)
        html += QStringLiteral("<div style=\"top:%1px;height:%2px;background:%3;z-index:1\"></div>")
                    .arg(band.top)
                    .arg(band.height)
                    .arg(QLatin1String(band.colour));
    html += QStringLiteral("<div id=\"block\" style=\"top:%1px;height:%2px;background:#fc0\">"
                           "<a href=\"/1\">First</a> <a href=\"/2\">Second</a></div></body></html>")
                .arg(blockTop)
                .arg(blockHeight);
    return html;
}

// Exact white, as the maker paints teeth and gaps; in these tests the page around the block comes
// out darkened, so its own white never matches.
bool isWhite(const QImage &image, int x, int y)
{
    return image.pixel(x, y) == qRgb(255, 255, 255);
}

// Within 8 on each channel, so a colour matches without being exact.
bool near(QRgb actual, QRgb expected)
{
    return qAbs(qRed(actual) - qRed(expected)) <= 8 && qAbs(qGreen(actual) - qGreen(expected)) <= 8
        && qAbs(qBlue(actual) - qBlue(expected)) <= 8;
}

} // namespace

class TestScreenshotMaker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void tornEdge_data();
    void tornEdge();
    void namesHashTheAddressAndBlockId();
    void pictureSize_data();
    void pictureSize();
    void shortPageLeavesRowsTransparent();
    void topTeethFromWindowTopSixteen_data();
    void topTeethFromWindowTopSixteen();
    void blockNearTheBottomEndsAtThePageBottom();
    void doubleHalvesMeetTornAcrossAWhiteGap();
    void secondWindowStopsAtTheLimit();
    void blocksThatCannotBePictured();
    void unwritableFolderLeavesImageUnchanged();
    void makesBlockScreenshotsAndWritesImage();
    void pageModeWritesIntoTheTemporaryFolder();
    void picturesForPeople();

private:
    bool load(const QString &html);
    QImage render(const QString &path, bool ban = false, bool *made = nullptr);

    // Window width and height as the maker reports them, read once in initTestCase; m_half is
    // where the first half of a two-window picture ends.
    int m_width = 0; // W
    int m_height = 0; // H
    int m_half = 0; // H / 2
    // Both are recreated for each test by init and released by cleanup.
    std::unique_ptr<kv::test::TempInstall> m_install;
    std::unique_ptr<QWebView> m_view;
};

void TestScreenshotMaker::initTestCase()
{
    // The offscreen screen is 800 wide: H 1066, H2 533.
    m_width = ScreenshotMaker::windowWidth();
    QVERIFY(m_width > 0);
    m_height = ScreenshotMaker::windowHeight();
    m_half = m_height / 2;
    // The window keeps a 3:4 width-to-height ratio under integer division: 800 * 4 / 3 = 1066.
    QCOMPARE(m_height, m_width * 4 / 3);
}

void TestScreenshotMaker::init()
{
    m_install = std::make_unique<kv::test::TempInstall>();
    QVERIFY(m_install->isValid());
    m_install->addUser(1);
    // The installation becomes the working directory; later checks look for written files under
    // its html folder.
    QVERIFY(QDir::setCurrent(m_install->path()));
    m_view = std::make_unique<QWebView>();
}

void TestScreenshotMaker::cleanup()
{
    // The view goes first, and the working directory leaves the installation before its folder is
    // deleted.
    m_view.reset();
    QDir::setCurrent(QDir::tempPath());
    m_install.reset();
}

bool TestScreenshotMaker::load(const QString &html)
{
    // The spy exists before setHtml, so a loadFinished emitted during the call is still caught;
    // the result is that signal's ok argument.
    QSignalSpy finished(m_view.get(), &QWebView::loadFinished);
    m_view->setHtml(html, pageUrl);
    return (!finished.isEmpty() || finished.wait(10000)) && finished.first().first().toBool();
}

QImage TestScreenshotMaker::render(const QString &path, bool ban, bool *made)
{
    // No database, no blocks and block mode: only renderBlock is used here.
    ScreenshotMaker maker(m_view.get(), nullptr, {}, false);
    const QString base = m_install->filePath(QStringLiteral("picture"));
    // Otherwise a picture.png left by an earlier call would be read back after a failed render.
    QFile::remove(base + QStringLiteral(".png"));
    const bool result = maker.renderBlock(base, path, ban);
    if (made)
        *made = result;
    const QImage thumbnail(base + QStringLiteral("_mini.png"));
    // A made picture whose thumbnail has the wrong width yields a null image, so the caller's size
    // check fails.
    if (result && thumbnail.width() != ScreenshotMaker::thumbnailWidth)
        return QImage();
    return QImage(base + QStringLiteral(".png"));
}

void TestScreenshotMaker::tornEdge_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("base");
    QTest::addColumn<int>("width");
    QTest::addColumn<Points>("points");

    // Points step every 15 pixels between the base and 15 rows off it, inward: down for Top, up
    // for Bottom.
    QTest::addRow("top, ends on the base")
        << int(ScreenshotMaker::Top) << 0 << 30 << Points { { 0, 0 }, { 15, 15 }, { 30, 0 } };
    // 45 is not a multiple of 30, so the last point ends off the base at (45, 15) and a closing
    // point (45, 0) follows.
    QTest::addRow("top, closing point") << int(ScreenshotMaker::Top) << 0 << 45
                                        << Points { { 0, 0 }, { 15, 15 }, { 30, 0 }, { 45, 15 }, { 45, 0 } };
    QTest::addRow("bottom") << int(ScreenshotMaker::Bottom) << 533 << 30
                            << Points { { 0, 533 }, { 15, 518 }, { 30, 533 } };
    QTest::addRow("bottom, closing point") << int(ScreenshotMaker::Bottom) << 100 << 45
                                           << Points { { 0, 100 }, { 15, 85 }, { 30, 100 }, { 45, 85 }, { 45, 100 } };
    Points wide;
    // x runs 0 to 795, since 810 passes 800; 795 is an odd step, so it sits at 15 and the closing
    // (800, 0) is needed.
    for (int x = 0; x <= 800; x += 15)
        wide << QPoint(x, x % 30 == 0 ? 0 : 15);
    wide << QPoint(800, 0);
    QTest::addRow("top, screen wide") << int(ScreenshotMaker::Top) << 0 << 800 << wide;
    // A side that is neither Top nor Bottom gives no points.
    QTest::addRow("other side") << 7 << 0 << 800 << Points();
}

void TestScreenshotMaker::tornEdge()
{
    QFETCH(int, side);
    QFETCH(int, base);
    QFETCH(int, width);
    QFETCH(Points, points);
    QCOMPARE(ScreenshotMaker::tornEdge(side, base, width), QPolygon(points));
}

void TestScreenshotMaker::namesHashTheAddressAndBlockId()
{
    // The same name is expected again for block 5 in makesBlockScreenshotsAndWritesImage.
    QCOMPARE(ScreenshotMaker::blockImageName(QStringLiteral("http://example.com/news"), 5),
        QStringLiteral("screenshoots/31839141.png"));
    // Characters beyond Latin-1 count as "?".
    QCOMPARE(ScreenshotMaker::fileNameOf(QStringLiteral("http://example.com/пр")),
        ScreenshotMaker::fileNameOf(QStringLiteral("http://example.com/??")));
}

void TestScreenshotMaker::pictureSize_data()
{
    QTest::addColumn<int>("extraRows"); // the block's height beyond H
    QTest::addColumn<int>("pictureRows"); // the picture's height beyond H

    // A block exactly H high fits one window; one row more needs two half windows with a 10-row
    // gap, so H + 10.
    QTest::addRow("as high as the window") << 0 << 0;
    QTest::addRow("one row higher") << 1 << 10;
}

void TestScreenshotMaker::pictureSize()
{
    QFETCH(int, extraRows);
    QFETCH(int, pictureRows);
    QVERIFY(load(pageWith(4000, 1000, m_height + extraRows)));
    // No bands, so the block is the second div.
    const QImage picture = render(QStringLiteral("BODY>DIV:nth-child(2)"));
    QCOMPARE(picture.size(), QSize(m_width, m_height + pictureRows));
}

void TestScreenshotMaker::shortPageLeavesRowsTransparent()
{
    QVERIFY(load(pageWith(600, 100, 50)));
    const QImage picture = render(QStringLiteral("BODY>DIV:nth-child(2)"));
    QCOMPARE(picture.size(), QSize(m_width, m_height));
    // The window ends at the page's end: the rows above the page stay empty.
    const int pageStart = m_height - 600;
    // With H 1066 the page begins at row 466, the block's middle is row 466 + 125 = 591, and row
    // 466 + 300 is plain page.
    QCOMPARE(qAlpha(picture.pixel(m_width / 2, 0)), 0);
    QCOMPARE(qAlpha(picture.pixel(m_width / 2, pageStart - 1)), 0);
    QCOMPARE(qAlpha(picture.pixel(m_width / 2, pageStart)), 255);
    QCOMPARE(qAlpha(picture.pixel(m_width / 2, m_height - 1)), 255);
    QVERIFY(near(picture.pixel(m_width / 2, pageStart + 125), qRgb(255, 204, 0))); // the block, bright
    // #fc0 is (255, 204, 0); outside the block the white page drops to 105 on each channel.
    QVERIFY(near(picture.pixel(m_width / 2, pageStart + 300), qRgb(105, 105, 105))); // the page, darkened
}

void TestScreenshotMaker::topTeethFromWindowTopSixteen_data()
{
    QTest::addColumn<int>("windowTop");
    QTest::addRow("15: none") << 15;
    QTest::addRow("16: teeth") << 16;
}

void TestScreenshotMaker::topTeethFromWindowTopSixteen()
{
    QFETCH(int, windowTop);
    const int blockHeight = 66;
    // The block's top is windowTop + (H - 66) / 2, centring it in a window that starts at
    // windowTop: 16 + 500 = 516 for the second row.
    QVERIFY(load(pageWith(3000, windowTop + (m_height - blockHeight) / 2, blockHeight)));
    const QImage picture = render(QStringLiteral("BODY>DIV:nth-child(2)"));
    QCOMPARE(picture.size(), QSize(m_width, m_height));
    // Teeth appear only when at least 16 rows of page lie above the window.
    const bool teeth = windowTop > 15;
    QCOMPARE(isWhite(picture, 15, 0), teeth);
    QCOMPARE(isWhite(picture, 15, 14), teeth); // a tooth reaches 15 rows down
    // Row 16 lies below the deepest tooth, so it is darkened page.
    QVERIFY(!isWhite(picture, 15, 16));
    // At x 0 the edge sits on the base, so no tooth covers row 5.
    QVERIFY(!isWhite(picture, 0, 5)); // between two teeth
}

void TestScreenshotMaker::blockNearTheBottomEndsAtThePageBottom()
{
    // The band fills the page's last 20 rows; placed before the block, it makes the block the
    // third div.
    QVERIFY(load(pageWith(3000, 2800, 100, { { 2980, 20, "#00f" } })));
    const QImage picture = render(QStringLiteral("BODY>DIV:nth-child(3)"));
    // Centred on the block the window would pass the page end at 3000, so it ends there and still
    // spans H rows.
    QCOMPARE(picture.size(), QSize(m_width, m_height));
    QVERIFY(near(picture.pixel(m_width / 2, m_height - 1), qRgb(0, 0, 105))); // the page's last row, darkened
    QVERIFY(near(picture.pixel(m_width / 2, m_height - 20), qRgb(0, 0, 105)));
    QVERIFY(!near(picture.pixel(m_width / 2, m_height - 21), qRgb(0, 0, 105)));
    QVERIFY(!isWhite(picture, 15, m_height - 5)); // the page ends there: no teeth
    QVERIFY(isWhite(picture, 15, 5)); // it goes on above
}

void TestScreenshotMaker::doubleHalvesMeetTornAcrossAWhiteGap()
{
    // A block H + 200 high needs two windows.
    QVERIFY(load(pageWith(4000, 1000, m_height + 200)));
    const QImage picture = render(QStringLiteral("BODY>DIV:nth-child(2)"));
    QCOMPARE(picture.size(), QSize(m_width, m_height + 10));
    // Rows m_half to m_half + 9 form the gap, checked at the centre and near the left edge.
    for (int y = m_half; y < m_half + 10; ++y)
        QVERIFY2(isWhite(picture, 400, y) && isWhite(picture, 7, y), qPrintable(QString::number(y)));
    QVERIFY(isWhite(picture, 15, m_half - 8)); // the first half ends in teeth
    // Teeth reach 15 rows into each half from the gap, so at x 15 row 8 from the edge is white and
    // row 20 is not.
    QVERIFY(!isWhite(picture, 15, m_half - 20));
    QVERIFY(isWhite(picture, 15, m_half + 10 + 8)); // the second begins with them
    QVERIFY(!isWhite(picture, 15, m_half + 10 + 20));
    QVERIFY(isWhite(picture, 15, 8)); // the page goes on above the first half...
    QVERIFY(isWhite(picture, 15, picture.height() - 8)); // ...and below the second
}

void TestScreenshotMaker::secondWindowStopsAtTheLimit()
{
    // The block ends at 33000; its second half window would reach 33266.
    QVERIFY(load(pageWith(40000, 31000, 2000, { { 32746, 20, "#f0f" }, { 32766, 20, "#0f0" } })));
    // Two bands precede the block, making it the fourth div; both lie inside the block, so they
    // show undarkened, and column 30 is where a bottom tooth has no height.
    const QImage picture = render(QStringLiteral("BODY>DIV:nth-child(4)"));
    QCOMPARE(picture.size(), QSize(m_width, m_height + 10));
    const QStringList texts = kv::test::selectionLog();
    // The warning is followed directly by the clamped scroll position, pageLimit minus half a
    // window.
    const int warning = texts.indexOf(QStringLiteral("Warning: too large page"));
    QVERIFY2(warning > 0, qPrintable(texts.join(QLatin1Char('\n'))));
    QCOMPARE(
        texts.value(warning + 1), QStringLiteral("new scroll position = %1").arg(ScreenshotMaker::pageLimit - m_half));
    // The second half ends at 32766: its last rows show the band above that line.
    QVERIFY(near(picture.pixel(30, picture.height() - 6), qRgb(255, 0, 255)));
}

void TestScreenshotMaker::blocksThatCannotBePictured()
{
    // Neither failure may leave a file behind, since render removed picture.png first.
    QVERIFY(load(pageWith(1000, 100, 100)));
    bool made = true;
    // An empty selector fails before any lookup.
    render(QString(), false, &made);
    QVERIFY(!made);
    QCOMPARE(kv::test::selectionLog().last(), QStringLiteral("Empty selector. Screenshot will not be created."));
    // Only three divs exist, so nth-child(9) matches nothing.
    render(QStringLiteral("BODY>DIV:nth-child(9)"), false, &made);
    QVERIFY(!made);
    QCOMPARE(kv::test::selectionLog().last(),
        QStringLiteral("Element not found. Selector: BODY>DIV:nth-child(9)Screenshot will not be created."));
    QVERIFY(!QFile::exists(m_install->filePath(QStringLiteral("picture.png"))));
    QVERIFY(!QFile::exists(m_install->filePath(QStringLiteral("picture_mini.png"))));
}

void TestScreenshotMaker::unwritableFolderLeavesImageUnchanged()
{
    kv::test::SqlConnection other(m_install->databasePath());
    // The row already holds an image name that a failed save must keep.
    QCOMPARE(other.exec(QStringLiteral("INSERT INTO block (id, pageId, path, ban, image) "
                                       "VALUES (5, 1, 'BODY>DIV:nth-child(2)', 0, 'screenshoots/old.png')")),
        QString());
    // A plain file where the folder should be (permissions would not stop root).
    const QString folder = m_install->filePath(QStringLiteral("html/screenshoots"));
    // A file of the same name replaces the folder, so saving into it fails.
    QVERIFY(QDir(folder).removeRecursively());
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QVERIFY(load(pageWith(1000, 100, 100)));
    MarkupDataBase db(m_install->databasePath());
    QVERIFY(db.open());
    // Block 5 of page 1 with its selector, not banned.
    ScreenshotMaker maker(m_view.get(), &db, { { 5, QStringLiteral("BODY>DIV:nth-child(2)"), false } }, false);
    maker.makeBlockScreenshots();
    QVERIFY(kv::test::selectionLog().contains(QStringLiteral("when saving an image error occurred")));
    QCOMPARE(other.value(QStringLiteral("SELECT image FROM block WHERE id = 5")).toString(),
        QStringLiteral("screenshoots/old.png"));
}

void TestScreenshotMaker::makesBlockScreenshotsAndWritesImage()
{
    kv::test::SqlConnection other(m_install->databasePath());
    // Block 6 is banned and its path is just BODY, yet both blocks must get pictures.
    QCOMPARE(other.exec(QStringLiteral("INSERT INTO block (id, pageId, path, ban) VALUES "
                                       "(5, 1, 'BODY>DIV:nth-child(2);DIV(2)', 0), (6, 1, 'BODY;', 1)")),
        QString());
    QVERIFY(load(pageWith(2500, 100, 300)));
    QCOMPARE(m_view->page()->mainFrame()->requestedUrl(), pageUrl);
    const QSize viewport = m_view->page()->viewportSize();

    MarkupDataBase db(m_install->databasePath());
    QVERIFY(db.open());
    // The three selected columns id, path and ban become the maker's block list; :id0 and :id1
    // bind to 5 and 6.
    ScreenshotMaker maker(m_view.get(),
        &db,
        db.select(QStringLiteral("SELECT id, path, ban FROM block WHERE id in (:id0,:id1)"),
            3,
            { { QStringLiteral(":id0"), 5 }, { QStringLiteral(":id1"), 6 } }),
        false);
    maker.makeBlockScreenshots();
    // The maker must put the viewport back as it found it.
    QCOMPARE(m_view->page()->viewportSize(), viewport);

    for (int id : { 5, 6 }) {
        // Each row's image column holds the relative name; the picture lives under html/ and its
        // thumbnail beside it, with _mini before .png.
        const QString image = ScreenshotMaker::blockImageName(pageUrl.toString(), id);
        QCOMPARE(other.value(QStringLiteral("SELECT image FROM block WHERE id = ?"), { id }).toString(), image);
        QVERIFY(!QImage(m_install->filePath(QStringLiteral("html/") + image)).isNull());
        QString mini = m_install->filePath(QStringLiteral("html/") + image);
        mini.replace(QStringLiteral(".png"), QStringLiteral("_mini.png"));
        QCOMPARE(QImage(mini).width(), ScreenshotMaker::thumbnailWidth);
    }
    QCOMPARE(ScreenshotMaker::blockImageName(pageUrl.toString(), 5), QStringLiteral("screenshoots/31839141.png"));
    QVERIFY(kv::test::selectionLog().contains(QStringLiteral("start screenshot")));
}

void TestScreenshotMaker::pageModeWritesIntoTheTemporaryFolder()
{
    // A temporary folder in which kv_scanner never made "KorvelTemp".
    const QByteArray oldTemp = qgetenv("TMPDIR");
    // Page mode writes under kv::tempPath(), which follows TMPDIR here.
    const QString temp = m_install->filePath(QStringLiteral("fresh-tmp"));
    QVERIFY(QDir().mkpath(temp));
    qputenv("TMPDIR", temp.toLocal8Bit());
    // TMPDIR is put back even when a check fails.
    const auto restore = qScopeGuard([&] {
        qputenv("TMPDIR", oldTemp);
    });

    QVERIFY(load(pageWith(900, 200, 300)));
    const QByteArray database = kv::test::readFile(m_install->databasePath()).toLatin1();
    // The true flag selects page mode, with block id 0 and selector BODY.
    ScreenshotMaker maker(m_view.get(), nullptr, { { 0, QStringLiteral("BODY"), false } }, true);
    maker.makeBlockScreenshots();

    const QString base =
        kv::tempPath() + QStringLiteral("/Screenshots/") + ScreenshotMaker::fileNameOf(pageUrl.toString());
    QVERIFY2(base.startsWith(temp), qPrintable(base));
    // The picture still spans one window although the page is only 900 high.
    QCOMPARE(QImage(base + QStringLiteral(".png")).size(), QSize(m_width, m_height));
    QCOMPARE(QImage(base + QStringLiteral("_mini.png")).width(), ScreenshotMaker::thumbnailWidth);
    QVERIFY(kv::test::selectionLog().contains(
        QStringLiteral("create dir: ") + temp + QStringLiteral("/KorvelTemp/Screenshots")));
    QVERIFY(kv::test::selectionLog().contains(QStringLiteral("start full screenshot")));
    // Nothing may go into the block pictures folder in this mode.
    QCOMPARE(QDir(m_install->filePath(QStringLiteral("html/screenshoots"))).entryList(QDir::Files), QStringList());
}

void TestScreenshotMaker::picturesForPeople()
{
    // Saves realistic pictures to the screenshot folder for people to inspect, checking only that
    // each was made and how high it is.
    const QString folder = kv::test::screenshotFolder();
    // A news site: a header, the list of stories (the block), a side column
    // and more page below.
    const auto site = [](int stories) {
        QString list;
        for (int i = 1; i <= stories; ++i) {
            list += QStringLiteral("<li><a href=\"/story/%1\">Story %1: the river ferry runs again</a>"
                                   "<p>Boats leave the harbour every hour from Monday.</p></li>")
                        .arg(i);
        }
        return QStringLiteral("<html><head><style>"
                              "body{margin:0;font-family:'DejaVu Sans';background:#f4f4f0}"
                              "#top{background:#234;color:#fff;padding:20px;font-size:28px}"
                              "#side{float:right;width:220px;padding:10px;background:#dde}"
                              "#news{margin:20px 260px 20px 20px;padding:10px;background:#fff}"
                              "li{margin:6px 0} p{margin:2px 0;color:#555} #more{height:1400px;clear:both}"
                              "</style></head><body><div id=\"top\">Riverside Daily</div>"
                              "<div id=\"side\"><a href=\"/weather\">Weather</a><br><a href=\"/sport\">Sport</a></div>"
                              "<ul id=\"news\">%1</ul><div id=\"more\">More news further down.</div></body></html>")
            .arg(list);
    };
    for (bool tall : { false, true }) {
        // 6 stories fit one window; 40 exceed it, giving the two-half picture H + 10 high.
        QVERIFY(load(site(tall ? 40 : 6)));
        for (bool ban : { false, true }) {
            bool made = false;
            // The same selector is pictured scanned and banned, four files in all.
            const QImage picture = render(QStringLiteral("UL#news;UL#news"), ban, &made);
            QVERIFY2(made, qPrintable(kv::test::selectionLog().join(QLatin1Char('\n'))));
            QCOMPARE(picture.height(), tall ? m_height + 10 : m_height);
            const QString name = QStringLiteral("%1/block-%2-%3.png")
                                     .arg(folder,
                                         tall ? QStringLiteral("double") : QStringLiteral("single"),
                                         ban ? QStringLiteral("banned") : QStringLiteral("scanned"));
            QVERIFY(picture.save(name));
        }
    }
}

// QTEST_MAIN, not the GUI-less form, because QWebView needs a widget application.
QTEST_MAIN(TestScreenshotMaker)
#include "tst_screenshotmaker.moc"
