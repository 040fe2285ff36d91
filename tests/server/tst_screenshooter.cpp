/*
 * Tests ScreenShooter, which loads an address and saves a picture of the page, against pages
 * served by a local ArticleOrigin. initTestCase sets up three routes: a green page, a page that
 * never finishes sending, and a page whose script opens alert, confirm and prompt and then paints
 * the body blue. init gives every test a new temporary working folder containing html/thumbnails.
 * render expects createScreenShoot to have done its work by the time it returns, because it reads
 * the path only if finished was emitted exactly once during the call.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "server/render/screenshooter.h"
#include "tests/server/articleorigin.h"

using kv::server::ScreenShooter;
using kv::server::ServerTimings;
using kv::test::ArticleOrigin;
using kv::test::HttpResponse;

// Page thumbnails, written below the working directory's "html/thumbnails".
class TestScreenShooter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void writesThumbnailNamedByAddressHash();
    void pageThatNeverFinishesIsRenderedAtTheLimit();
    void scriptDialogsReturnAtOnce();
    void failedSaveIsNotListed();

private:
    static ServerTimings shortTimings();
    QString render(ScreenShooter &shooter, const QString &path, qint64 *elapsed = nullptr);

    ArticleOrigin m_origin;
    std::unique_ptr<QTemporaryDir> m_folder;
};

// Only documentLoading is shortened, to 2000 ms. This is the load limit that the stalled page is
// checked against.
ServerTimings TestScreenShooter::shortTimings()
{
    ServerTimings timings;
    timings.documentLoading = 2000;
    return timings;
}

void TestScreenShooter::initTestCase()
{
    QVERIFY(m_origin.isValid());
    m_origin.server().setRoute(
        "/thumb.html", HttpResponse::html("<html><body style='background: #00ff00'><h1>Thumb</h1></body></html>"));
    m_origin.server().setRoute("/stalls.html", HttpResponse::endless("text/html", "<html><body><h1>Stalls"));
    m_origin.server().setRoute("/alert.html",
        HttpResponse::html("<html><body><script>alert('hello'); confirm('sure?'); prompt('name?');"
                           "document.body.style.background = '#0000ff';</script></body></html>"));
}

void TestScreenShooter::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir, which removes its folder.
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
    QVERIFY(QDir::setCurrent(m_folder->path()));
    QVERIFY(QDir().mkpath(QStringLiteral("html/thumbnails")));
}

// Returns the listed path, or the text "no finished()" so that a missing signal shows up in the
// failing comparison. elapsed measures the single call.
QString TestScreenShooter::render(ScreenShooter &shooter, const QString &path, qint64 *elapsed)
{
    QSignalSpy finished(&shooter, &ScreenShooter::finished);
    QElapsedTimer clock;
    clock.start();
    const QString url = ArticleOrigin::url(path).toString();
    shooter.createScreenShoot(url);
    if (elapsed)
        *elapsed = clock.elapsed();
    // The spy is never waited on, so finished must have been emitted during createScreenShoot
    // itself.
    return finished.count() == 1 ? shooter.path(url) : QStringLiteral("no finished()");
}

void TestScreenShooter::writesThumbnailNamedByAddressHash()
{
    ScreenShooter shooter(shortTimings());
    // An address that has never been rendered has no path.
    QCOMPARE(shooter.path(ArticleOrigin::url(QStringLiteral("/never.html")).toString()), QString());

    // The file name the shooter derives from this page's address; it is the same on every render.
    const QString expected = QStringLiteral("thumbnails/197601116.png");
    QCOMPARE(render(shooter, QStringLiteral("/thumb.html")), expected);
    const QImage image(QStringLiteral("html/") + expected);
    // Pixel (640, 900) lies in the lower part of the 1280 x 1024 picture, where only the page
    // background shows.
    QCOMPARE(image.size(), QSize(1280, 1024));
    QCOMPARE(image.pixelColor(640, 900), QColor(0, 255, 0));

    // A second render writes the same file again.
    QVERIFY(QFile::remove(QStringLiteral("html/") + expected));
    QCOMPARE(render(shooter, QStringLiteral("/thumb.html")), expected);
    QVERIFY(QFile::exists(QStringLiteral("html/") + expected));
}

void TestScreenShooter::pageThatNeverFinishesIsRenderedAtTheLimit()
{
    ScreenShooter shooter(shortTimings());
    qint64 elapsed = 0;
    const QString path = render(shooter, QStringLiteral("/stalls.html"), &elapsed);
    // A 50 ms slack allows for timer granularity. The picture is still saved when the limit cuts
    // off a page that never finishes.
    QVERIFY2(elapsed >= shortTimings().documentLoading - 50, qPrintable(QString::number(elapsed)));
    QVERIFY(path.startsWith(QLatin1String("thumbnails/")));
    QVERIFY(QFile::exists(QStringLiteral("html/") + path));
}

void TestScreenShooter::scriptDialogsReturnAtOnce()
{
    // A dialog that waited for a click would hold the script until the load
    // limit cut the page off, unpainted. The limit here is long, so that a
    // slow load on a busy machine is not taken for one.
    ServerTimings timings = shortTimings();
    timings.documentLoading = 30000;
    ScreenShooter shooter(timings);
    qint64 elapsed = 0;
    const QString path = render(shooter, QStringLiteral("/alert.html"), &elapsed);
    QVERIFY2(elapsed < timings.documentLoading, qPrintable(QString::number(elapsed)));
    // The script went on after its dialogs.
    const QImage image(QStringLiteral("html/") + path);
    // Blue means the script ran past all three dialogs.
    QCOMPARE(image.pixelColor(640, 900), QColor(0, 0, 255));
}

void TestScreenShooter::failedSaveIsNotListed()
{
    // With the folder gone, saving fails. render gets an empty path rather than "no finished()",
    // so finished is still emitted but no path is listed.
    QVERIFY(QDir(QStringLiteral("html/thumbnails")).removeRecursively());
    ScreenShooter shooter(shortTimings());
    QCOMPARE(render(shooter, QStringLiteral("/thumb.html")), QString());
}

QTEST_MAIN(TestScreenShooter)
#include "tst_screenshooter.moc"
