/*
 * Runs the markup script inside a web view fixture and checks its JavaScript functions against the
 * C++ side. getCorrectElement climbs from a pointed element to the block that holds it;
 * positionSelectorOf and handlingOnClick must produce the same position selector as
 * selectorOfElement; handlingOnMouseOver must report the geometry Qt gives for that block. The
 * remaining tests cover the markup bridge object: which handlers the page can reach, how calls
 * with wrong argument types are dropped, that ordinary prompts still reach the user, and that a
 * right-button release or a page that replaced prompt and alert still reports a block.
 */
#include <QApplication>
#include <QInputDialog>
#include <QTest>
#include <QTimer>
#include <QWebElement>

#include "markup/blockpath.h"
#include "tests/markup/blockpathfixture.h"
#include "tests/markup/markupviewfixture.h"

using kv::selection::selectorOfElement;
using kv::test::MarkupViewFixture;

namespace {

// Anchors in several layouts for getCorrectElement: a list of one-anchor paragraphs, a zero-height
// container, a paragraph with a single anchor, and a side box where one anchor has only a name.
const QString anchorsPage = QStringLiteral(R"(<html><body>
<div id="outer">
  <div id="list"><p id="p1"><a id="a1" href="/1">One</a></p><p><a href="/2">Two</a></p></div>
  <div id="flat" style="height:0;overflow:hidden"><a id="a3" href="/3">x</a><a href="/4">y</a></div>
  <p id="single"><a id="a5" href="/5">z</a></p>
</div>
<div id="side"><a href="/6">s</a><a name="seven">t</a></div>
</body></html>)");

// Every anchor sits in one box, so no element below BODY holds fewer than all of them.
const QString oneBoxPage = QStringLiteral(R"(<html><body><div><div id="box">
<a id="b1" href="/1">1</a> <a href="/2">2</a></div></div></body></html>)");

// Nested offset parents with margins and padding, so the script must add several offsets to reach
// the element's page geometry.
const QString offsetsPage = QStringLiteral(R"(<html><body style="margin:12px">
<p id="two"><a href="/0">Elsewhere</a> <a href="/00">Here</a></p>
<div style="position:relative;left:30px;top:20px;padding:7px;margin:5px">
  <div id="abs" style="position:absolute;left:40px;top:50px;width:300px;padding:3px">
    <a href="/x">x</a>
    <ul id="nested" style="margin:9px;padding:11px"><li><a href="/1">1</a></li><li><a href="/2">2</a></li></ul>
  </div>
</div>
</body></html>)");

// A page that took prompt and alert for itself before the markup script came.
const QString ownPromptPage = QStringLiteral(R"(<html><head><script>
window.prompt = function () { window.stolen = (window.stolen || 0) + 1; return "x"; };
window.alert = function () { window.stolen = (window.stolen || 0) + 1; };
</script></head><body style="margin:0">
<ul id="news" style="margin:0;padding:20px"><li><a href="/1">One</a></li><li><a href="/2">Two</a></li></ul>
<p><a href="/3">Three</a></p>
</body></html>)");

} // namespace

class TestMarkupScript : public QObject
{
    Q_OBJECT

private slots:
    void blockUnderThePointer_data();
    void blockUnderThePointer();
    void allAnchorsInOneElementGiveBody();
    void positionSelectorMatchesTheBlockPath_data();
    void positionSelectorMatchesTheBlockPath();
    void mouseOverGivesTheBlockGeometry_data();
    void mouseOverGivesTheBlockGeometry();
    void bridgeOffersOnlyTheFiveHandlers();
    void bridgeChecksArgumentTypes();
    void unmarkedPromptsStayOrdinaryPrompts();
    void rightButtonReleaseReachesTheView();
    void pageWithItsOwnPromptStillReports();
};

void TestMarkupScript::blockUnderThePointer_data()
{
    QTest::addColumn<QString>("pointed");
    QTest::addColumn<QString>("block");

    // a1's paragraph holds only that one anchor, so the climb passes it and stops at the list,
    // which holds two.
    QTest::addRow("anchor, up past a one-anchor parent") << QStringLiteral("a1") << QStringLiteral("list");
    QTest::addRow("element with one anchor") << QStringLiteral("p1") << QStringLiteral("list");
    // a3's container has zero height, so it is passed over and the climb ends at outer.
    QTest::addRow("zero-height element skipped") << QStringLiteral("a3") << QStringLiteral("outer");
    QTest::addRow("ancestor with as many anchors as its parent") << QStringLiteral("a5") << QStringLiteral("outer");
    // side holds one anchor with href and one with only a name; getting side itself shows both are
    // counted.
    QTest::addRow("anchors without address count") << QStringLiteral("side") << QStringLiteral("side");
}

void TestMarkupScript::blockUnderThePointer()
{
    QFETCH(QString, pointed);
    QFETCH(QString, block);
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(anchorsPage));
    // The result is read as the returned element's id, so each expected block must carry one.
    QCOMPARE(fixture.js(QStringLiteral("getCorrectElement(document.getElementById('%1')).id").arg(pointed)).toString(),
        block);
}

void TestMarkupScript::allAnchorsInOneElementGiveBody()
{
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(oneBoxPage));
    // Both an anchor and its box climb to BODY.
    for (const QString &id : { QStringLiteral("b1"), QStringLiteral("box") })
        QCOMPARE(
            fixture.js(QStringLiteral("getCorrectElement(document.getElementById('%1')).tagName").arg(id)).toString(),
            QStringLiteral("BODY"));
}

void TestMarkupScript::positionSelectorMatchesTheBlockPath_data()
{
    kv::test::addBlockPathRows();
}

// The script and selectorOfElement are two writers of the same position
// selector: they must agree on every element.
void TestMarkupScript::positionSelectorMatchesTheBlockPath()
{
    QFETCH(QString, mark);
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(kv::test::readFile(kv::test::blockPathPage())));
    const QString element = QStringLiteral("document.querySelector('[data-mark=\"%1\"]')").arg(mark);
    // Only the part before ';' of selectorOfElement is compared; the full value holds a second
    // selector after it, as in "DIV#sport;DIV#sport".
    QCOMPARE(fixture.js(QStringLiteral("positionSelectorOf(%1)").arg(element)).toString(),
        selectorOfElement(kv::test::markedElement(*fixture.view->page(), mark)).section(QLatin1Char(';'), 0, 0));

    // What a click on the element reports: the path of the block it belongs to.
    const QString clicked = fixture.js(QStringLiteral("handlingOnClick({ target: %1 })").arg(element)).toString();
    // The block getCorrectElement picks is marked with an attribute so the C++ side can find that
    // same element and compute its selector.
    fixture.js(QStringLiteral("getCorrectElement(%1).setAttribute('data-picked', '1')").arg(element));
    const QWebElement picked = fixture.find(QStringLiteral("[data-picked]"));
    QVERIFY(!picked.isNull());
    QCOMPARE(clicked, selectorOfElement(picked).section(QLatin1Char(';'), 0, 0));
}

void TestMarkupScript::mouseOverGivesTheBlockGeometry_data()
{
    QTest::addColumn<QString>("pointed");
    QTest::addRow("under two offset parents") << QStringLiteral("#nested li");
    QTest::addRow("under one") << QStringLiteral("#abs a");
    QTest::addRow("in the body") << QStringLiteral("#two a");
}

void TestMarkupScript::mouseOverGivesTheBlockGeometry()
{
    QFETCH(QString, pointed);
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(offsetsPage));
    const QString element = QStringLiteral("document.querySelector('%1')").arg(pointed);
    // handlingOnMouseOver returns x, y, width and height of the block, compared below with
    // QWebElement's geometry of the same element.
    const QVariantList coords = fixture.js(QStringLiteral("handlingOnMouseOver({ target: %1 })").arg(element)).toList();
    fixture.js(QStringLiteral("getCorrectElement(%1).setAttribute('data-picked', '1')").arg(element));
    const QRect geometry = fixture.find(QStringLiteral("[data-picked]")).geometry();
    QCOMPARE(coords.size(), 4);
    QCOMPARE(QRect(coords.at(0).toInt(), coords.at(1).toInt(), coords.at(2).toInt(), coords.at(3).toInt()), geometry);
}

void TestMarkupScript::bridgeOffersOnlyTheFiveHandlers()
{
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(kv::test::readFile(kv::test::blockPathPage())));
    // Object.keys lists exactly these five handlers in this order.
    QCOMPARE(fixture.js(QStringLiteral("Object.keys(markup).join(',')")).toString(),
        QStringLiteral("handlingOnMouseOver,handlingOnScroll,handlingOnMouseWheel,handlingOnResize,handlingOnClick"));
    // QObject members such as deleteLater, destroyed and objectName, and the window's slots, must
    // all be undefined on markup.
    for (const QString &name : { QStringLiteral("close"),
             QStringLiteral("deleteLater"),
             QStringLiteral("reload"),
             QStringLiteral("objectName"),
             QStringLiteral("destroyed"),
             QStringLiteral("clearPrevUrl") })
        QCOMPARE(fixture.js(QStringLiteral("typeof markup.%1").arg(name)).toString(), QStringLiteral("undefined"));
    // The helper frame is no child of BODY: every path stays as it was.
    for (const auto &[mark, path] : kv::test::blockPathMarks())
        QCOMPARE(selectorOfElement(kv::test::markedElement(*fixture.view->page(), mark)), path);
}

void TestMarkupScript::bridgeChecksArgumentTypes()
{
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(kv::test::readFile(kv::test::blockPathPage())));
    // Each call has a wrong type or count: a string for a number, three arguments, objects and
    // null, a number for the selector, an object whose toString gives "BODY". None may reach the
    // view, so the frame stays empty and no click is logged.
    fixture.js(QStringLiteral("markup.handlingOnMouseOver('10', 20, 30, 40)"));
    fixture.js(QStringLiteral("markup.handlingOnMouseOver(10, 20, 30)"));
    fixture.js(QStringLiteral("markup.handlingOnMouseOver({}, [], null, undefined)"));
    fixture.js(QStringLiteral("markup.handlingOnClick(5)"));
    fixture.js(QStringLiteral("markup.handlingOnClick({ toString: function () { return 'BODY'; } })"));
    QCOMPARE(fixture.view->frameRect(), QRect());
    QVERIFY(!fixture.log().contains(QStringLiteral("handling event onclick")));

    // The same calls with the right types arrive.
    fixture.js(QStringLiteral("markup.handlingOnMouseOver(10, 20, 30, 40)"));
    // With four numbers the frame takes exactly that rectangle.
    QCOMPARE(fixture.view->frameRect(), QRect(10, 20, 30, 40));
    fixture.js(QStringLiteral("markup.handlingOnClick('DIV#x')"));
    // The three lines from the last "handling event onclick" on; the selector line joins the given
    // path and a second selector with ';'.
    QCOMPARE(fixture.log().mid(fixture.log().lastIndexOf(QStringLiteral("handling event onclick")), 3),
        QStringList({ QStringLiteral("handling event onclick"),
            QStringLiteral("handling event onclick block"),
            QStringLiteral("element not null; selector: DIV#x;DIV#x.big") }));
}

void TestMarkupScript::unmarkedPromptsStayOrdinaryPrompts()
{
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(kv::test::readFile(kv::test::blockPathPage())));
    // prompt blocks until its dialog closes, so a 20 ms timer rejects each input dialog that
    // becomes the active modal widget and counts it.
    int dialogs = 0;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        if (auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget())) {
            ++dialogs;
            dialog->reject();
        }
    });
    closer.start(20);
    // Without the marker, or from a frame the script did not make, a prompt is
    // the page's own: the user gets the ordinary dialog.
    fixture.js(QStringLiteral("prompt('handlingOnClick\\nDIV#x', '')"));
    // An arbitrary prefix before the handler name is not taken for the marker either.
    fixture.js(QStringLiteral("prompt('0123456789abcdef\\nhandlingOnClick\\nDIV#x', '')"));
    // A prompt from an iframe the test created is the page's own, even with a handler name in its
    // text.
    fixture.js(QStringLiteral("var f = document.createElement('iframe'); document.body.appendChild(f);"
                              "f.contentWindow.prompt('handlingOnScroll\\n', '')"));
    // All three prompts reached the user as dialogs and none was read as a click.
    QCOMPARE(dialogs, 3);
    QVERIFY(!fixture.log().contains(QStringLiteral("handling event onclick")));
}

void TestMarkupScript::rightButtonReleaseReachesTheView()
{
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(kv::test::readFile(kv::test::blockPathPage())));
    fixture.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.view.get()));
    const QWebElement anchor = fixture.find(QStringLiteral("[data-mark=\"second-item\"] a"));
    // Page coordinates minus the scroll position give the point in the view.
    const QPoint at = anchor.geometry().center() - fixture.view->page()->mainFrame()->scrollPosition();

    // A left-button release reports nothing; only the right button marks a block.
    QTest::mouseRelease(fixture.view.get(), Qt::LeftButton, Qt::NoModifier, at);
    QVERIFY(!fixture.log().contains(QStringLiteral("handling event onclick")));

    QTest::mouseRelease(fixture.view.get(), Qt::RightButton, Qt::NoModifier, at);
    // The link's item holds one anchor, its list as many as the news block.
    QCOMPARE(fixture.log().mid(fixture.log().lastIndexOf(QStringLiteral("handling event onclick")), 3),
        QStringList({ QStringLiteral("handling event onclick"),
            QStringLiteral("handling event onclick block"),
            QStringLiteral("element not null; selector: BODY>DIV:nth-child(3);DIV.news.list") }));
    // The view's current element is the whole news block, not the link or its list item.
    QCOMPARE(fixture.view->currentElement(), kv::test::markedElement(*fixture.view->page(), QStringLiteral("news")));
}

void TestMarkupScript::pageWithItsOwnPromptStillReports()
{
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(ownPromptPage));
    fixture.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.view.get()));
    const QPoint at = fixture.find(QStringLiteral("#news a")).geometry().center();
    QTest::mouseRelease(fixture.view.get(), Qt::RightButton, Qt::NoModifier, at);
    // The report arrives although the page replaced window.prompt before the script loaded.
    QVERIFY2(fixture.log().contains(QStringLiteral("element not null; selector: UL#news;UL#news")),
        qPrintable(fixture.log().join(QLatin1Char('\n'))));
    // stolen stays unset, so neither the page's prompt nor its alert carried the report.
    QVERIFY(fixture.js(QStringLiteral("window.stolen")).isNull());
}

QTEST_MAIN(TestMarkupScript)
#include "tst_markupscript.moc"
