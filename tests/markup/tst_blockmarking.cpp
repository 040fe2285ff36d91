/*
 * Tests block marking in the markup view end to end. A FakeHttpServer, acting as the view's proxy,
 * serves fixed pages. Each test gets a fresh MarkupViewFixture over a temporary installation, plus
 * a second SqlConnection on the same database that reads and alters tables behind the view's back.
 * Helpers find elements by data-mark or id, open the block dialog through handlingOnClickBlock,
 * and save by typing a channel and triggering a toolbar action by its text. Failures are forced
 * with SQLite triggers that abort an insert or update; each test then drops the trigger to check
 * the failed path and the successful one.
 */
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWebElement>

#include "common/stringhash.h"
#include "markup/blockpath.h"
#include "markup/settingsdialog.h"
#include "markup/widgetblock.h"
#include "tests/markup/markupviewfixture.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/windowtesting.h"

using kv::selection::SettingsDialog;
using kv::selection::WebView;
using kv::selection::WidgetBlock;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::MarkupViewFixture;
using kv::test::SqlConnection;

namespace {

// Two lists inside one block, and one more list beside it.
const QByteArray blocksPage = R"(<html><body style="margin:0">
<div id="outer" data-mark="outer" style="padding:10px">
  <div data-mark="inner1"><a href="/1">One</a> <a href="/2">Two</a></div>
  <div data-mark="inner2"><a href="/3">Three</a> <a href="/4">Four</a></div>
</div>
<div data-mark="free"><a href="/5">Five</a> <a href="/6">Six</a></div>
</body></html>)";

// Blocks in each state the dialog knows, each once with links in its first
// child and once without; the body's first child holds links or not.
QByteArray statesPage(bool linkedBody)
{
    // "linked" puts the links inside the block's first child. "plain" makes a paragraph the first
    // child and the links its later siblings. In dialogControls this difference is what turns
    // Collapse on or off for a free block.
    const QByteArray links = "<a href='/a'>A</a> <a href='/b'>B</a>";
    const QByteArray linked = "<div>" + links + "</div><p>text</p>";
    const QByteArray plain = "<p>text</p>" + links;
    return "<html><body style='margin:0'>" + (linkedBody ? "<div>" + links + "</div>" : QByteArray("<p>intro</p>"))
        + "<div id='host'><div data-mark='inside-linked'>" + linked + "</div><div data-mark='inside-plain'>" + plain
        + "</div></div>" + "<div id='scanned-linked'>" + linked + "</div><div id='scanned-plain'>" + plain + "</div>"
        + "<div id='banned-linked'>" + linked + "</div><div id='banned-plain'>" + plain + "</div>"
        + "<div data-mark='free-linked'>" + linked + "</div><div data-mark='free-plain'>" + plain + "</div>"
        + "</body></html>";
}

// #list holds two links and #mid holds only #list, so both hold the same links. #wrap adds a third
// link, which makes it the first ancestor with more links.
const QByteArray resizePage = R"(<html><body style="margin:0">
<div id="wrap"><div id="mid"><div id="list"><a href="/1">One</a> <a href="/2">Two</a></div></div>
<a href="/3">Three</a></div>
</body></html>)";

// Both paths serve blocksPage, so moving from pageUrl to otherUrl changes the address but not the
// content.
const QUrl pageUrl(QStringLiteral("http://www.example.com/x"));
const QUrl otherUrl(QStringLiteral("http://www.example.com/y"));

// Searches the actions of the dialog's first QToolBar for one whose text matches exactly, and
// returns nullptr when none does.
QAction *dialogAction(SettingsDialog *dialog, const QString &text)
{
    const auto actions = dialog->findChild<QToolBar *>()->actions();
    for (QAction *action : actions) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

// Marking blocks in the markup view: the block settings dialog, saving and
// removing blocks, channels, registering the page and ending a visit, on
// pages that come through a local proxy into a temporary installation.
class TestBlockMarking : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void savingRegistersThePage();
    // QtTest runs each slot once per row added by the _data slot of the same name.
    void savedBlockTakesThePlaceOfBlocksInside_data();
    void savedBlockTakesThePlaceOfBlocksInside();
    void takenOffPageKeepsBlocksOnlyForTheVisit();
    void pagePutBackTakesTheBlocksOfTheVisit_data();
    void pagePutBackTakesTheBlocksOfTheVisit();
    void removedBlockIsRevivedBySaving();
    void changedBlockGoesToTheOtherDevicesAgain();
    void failedRegistrationSavesNothing();
    void visitEndsWhenTheApplicationQuits();
    void dialogControls_data();
    void dialogControls();
    void expandAndCollapse();

private:
    // Opens the dialog for the element with that data-mark (or CSS selector).
    SettingsDialog *pick(const QString &selector);
    QWebElement element(const QString &selector) const;
    // Saves the element as a block to scan or to ban, typing the channel.
    void save(const QString &selector, bool ban, const QString &channel = QString());
    // exec returns the error text, empty on success, which is why tests compare it with QString().
    QVariant value(const QString &sql, const QVariantList &values = {}) const { return m_db->value(sql, values); }
    QString exec(const QString &sql, const QVariantList &values = {}) const { return m_db->exec(sql, values); }

    // One server serves every test; its routes are set once in initTestCase.
    FakeHttpServer m_server;
    std::unique_ptr<MarkupViewFixture> m_fixture;
    // A second connection on the fixture's database, rebuilt for each test.
    std::unique_ptr<SqlConnection> m_db;
};

void TestBlockMarking::initTestCase()
{
    QVERIFY(m_server.isListening());
    m_server.setRoute("/x", HttpResponse::html(blocksPage));
    m_server.setRoute("/y", HttpResponse::html(blocksPage));
    m_server.setRoute("/states-plain", HttpResponse::html(statesPage(false)));
    m_server.setRoute("/states-linked", HttpResponse::html(statesPage(true)));
    m_server.setRoute("/resize", HttpResponse::html(resizePage));
}

void TestBlockMarking::init()
{
    // A fresh fixture gives each test a new installation with user 1 and an empty database.
    m_fixture = std::make_unique<MarkupViewFixture>();
    QVERIFY(m_fixture->isValid());
    m_fixture->useProxy(m_server.port());
    m_fixture->view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_fixture->view.get()));
    m_db = std::make_unique<SqlConnection>(m_fixture->install().databasePath());
}

void TestBlockMarking::cleanup()
{
    // The test's connection goes first, so no connection of the test is left open on the database
    // when the fixture removes its installation.
    m_db.reset();
    m_fixture.reset();
}

QWebElement TestBlockMarking::element(const QString &selector) const
{
    // "#id" and "body" are used as CSS selectors; anything else is taken as a data-mark value.
    if (selector.startsWith(QLatin1Char('#')) || selector == QLatin1String("body"))
        return m_fixture->find(selector);
    return m_fixture->find(QStringLiteral("[data-mark=\"%1\"]").arg(selector));
}

SettingsDialog *TestBlockMarking::pick(const QString &selector)
{
    const QWebElement picked = element(selector);
    if (picked.isNull())
        return nullptr;
    // Calls the view's click handler directly instead of clicking the page, then reads back
    // whatever dialog the view opened. Returns nullptr when no element matches.
    m_fixture->view->handlingOnClickBlock(picked);
    return m_fixture->view->blockDialog();
}

void TestBlockMarking::save(const QString &selector, bool ban, const QString &channel)
{
    SettingsDialog *dialog = pick(selector);
    QVERIFY2(dialog && dialog->isVisible(), qPrintable(selector));
    // An empty channel is typed when none is given, which clears whatever the box held.
    kv::test::child<QComboBox>(dialog, QStringLiteral("comboBoxChannels"))->lineEdit()->setText(channel);
    QAction *action = dialogAction(dialog, ban ? QStringLiteral("Ban this block") : QStringLiteral("Scan this block"));
    // Saving requires the action to be enabled, so a save from a dialog that disables it fails
    // here.
    QVERIFY(action->isEnabled());
    action->trigger();
    QVERIFY(!dialog->isVisible()); // every save closes the dialog
}

void TestBlockMarking::savingRegistersThePage()
{
    QVERIFY(m_fixture->load(pageUrl));
    QSignalSpy registered(m_fixture->view.get(), &WebView::signalAddPageScan);
    save(QStringLiteral("inner1"), false);

    const int pageId = value(QStringLiteral("select id from page where url = ?"), { pageUrl.toString() }).toInt();
    QVERIFY(pageId != 0);
    QCOMPARE(m_fixture->view->pageId(), pageId);
    QCOMPARE(registered.size(), 1);
    QCOMPARE(registered.first(), QVariantList({ pageId, pageUrl.toString() }));
    QCOMPARE(value(QStringLiteral("select group_concat(host) from host")).toString(), QStringLiteral("example.com"));
    QCOMPARE(m_db->rows(QStringLiteral("select timer, top, hostId = (select id from host) as site from config "
                                       "where pageId = ?"),
                 { pageId }),
        QList<QVariantMap>(
            { { { QStringLiteral("timer"), 1 }, { QStringLiteral("top"), 1 }, { QStringLiteral("site"), 1 } } }));

    // selectorOfElement gives the path the view stores, so the row can be matched without spelling
    // the path out.
    const QString path = kv::selection::selectorOfElement(element(QStringLiteral("inner1")));
    const QList<QVariantMap> blocks =
        m_db->rows(QStringLiteral("select id, pageId, channelId, path, ban, deleted, image from block"));
    QCOMPARE(blocks.size(), 1);
    const QVariantMap block = blocks.first();
    QCOMPARE(block.value(QStringLiteral("pageId")).toInt(), pageId);
    // No channel was typed, so the block gets channel 0.
    QCOMPARE(block.value(QStringLiteral("channelId")).toInt(), 0);
    QCOMPARE(block.value(QStringLiteral("path")).toString(), path);
    QCOMPARE(block.value(QStringLiteral("ban")).toInt(), 0);
    QCOMPARE(block.value(QStringLiteral("deleted")).toInt(), 0);

    const QStringList log = m_fixture->log();
    // Only the order relative to "start add page scan" is checked, not adjacency. The whole log is
    // printed on failure.
    const int start = log.indexOf(QStringLiteral("start add page scan"));
    QVERIFY2(start >= 0 && log.indexOf(QStringLiteral("add page scan successfully")) > start
            && log.indexOf(QStringLiteral("accept scan; selector: ") + path) > start,
        qPrintable(log.join(QLatin1Char('\n'))));

    const QList<WidgetBlock *> markers = m_fixture->view->blockMarkers();
    QCOMPARE(markers.size(), 1);
    QCOMPARE(markers.first()->blockId(), block.value(QStringLiteral("id")).toInt());
    // A scanned block's marker is drawn in green.
    QCOMPARE(markers.first()->palette().color(QPalette::WindowText), QColor(Qt::green));
    QVERIFY(markers.first()->isVisible());

    // The picture, named by the page's address and the block id.
    const QString name = QString::number(static_cast<quint32>(
        kv::stringHash((pageUrl.toString() + block.value(QStringLiteral("id")).toString()).toLatin1())));
    // The row stores the picture's path relative to html/, where the file is then looked for.
    QCOMPARE(block.value(QStringLiteral("image")).toString(),
        QStringLiteral("screenshoots/") + name + QStringLiteral(".png"));
    QVERIFY(QFile::exists(
        m_fixture->install().filePath(QStringLiteral("html/screenshoots/") + name + QStringLiteral(".png"))));
}

void TestBlockMarking::savedBlockTakesThePlaceOfBlocksInside_data()
{
    // Each save is "mark:scan" or "mark:ban", in order; the last one is saved
    // around the others.
    QTest::addColumn<QStringList>("saves");
    QTest::addColumn<QStringList>("deleted"); // the blocks whose rows are marked deleted
    QTest::addColumn<QStringList>("markers"); // the markers left, bottom to top

    // A ban around a scanned block marks the inner row deleted; only the outer marker stays.
    QTest::addRow("banned around scanned")
        << QStringList { QStringLiteral("inner1:scan"), QStringLiteral("outer:ban") }
        << QStringList { QStringLiteral("inner1") } << QStringList { QStringLiteral("outer") };
    // A banned block inside survives a scan around it, and its marker is stacked above the outer
    // one.
    QTest::addRow("scanned around banned")
        << QStringList { QStringLiteral("inner1:ban"), QStringLiteral("outer:scan") } << QStringList()
        << QStringList { QStringLiteral("outer"), QStringLiteral("inner1") };
    QTest::addRow("scanned around scanned")
        << QStringList { QStringLiteral("inner1:scan"), QStringLiteral("inner2:scan"), QStringLiteral("outer:scan") }
        << QStringList { QStringLiteral("inner1"), QStringLiteral("inner2") }
        << QStringList { QStringLiteral("outer") };
}

void TestBlockMarking::savedBlockTakesThePlaceOfBlocksInside()
{
    QFETCH(QStringList, saves);
    QFETCH(QStringList, deleted);
    QFETCH(QStringList, markers);
    QVERIFY(m_fixture->load(pageUrl));
    // The mark is the part before ":"; any entry not ending in ":ban" is saved as a scan.
    for (const QString &entry : qAsConst(saves))
        save(entry.section(QLatin1Char(':'), 0, 0), entry.endsWith(QLatin1String(":ban")));

    QStringList deletedNow;
    // Deleted rows are mapped back to marks by comparing each stored path with every element's
    // computed selector. Ordering by id keeps save order.
    for (const QVariantMap &row : m_db->rows(QStringLiteral("select path from block where deleted = 1 order by id"))) {
        for (const QString &mark : { QStringLiteral("outer"), QStringLiteral("inner1"), QStringLiteral("inner2") }) {
            if (kv::selection::selectorOfElement(element(mark)) == row.value(QStringLiteral("path")).toString())
                deletedNow << mark;
        }
    }
    QCOMPARE(deletedNow, deleted);
    // Rows of replaced blocks are only flagged, never removed, so there is one row per save.
    QCOMPARE(value(QStringLiteral("select count(*) from block")).toInt(), saves.size());

    // The markers in their stacking order among the view's children.
    QStringList stacked;
    // children() lists sibling widgets in stacking order, bottom first, since a raised widget
    // moves to the end of its parent's child list.
    for (QObject *child : m_fixture->view->children()) {
        auto *marker = qobject_cast<WidgetBlock *>(child);
        if (!marker)
            continue;
        for (const QString &mark : { QStringLiteral("outer"), QStringLiteral("inner1"), QStringLiteral("inner2") }) {
            if (marker->element() == element(mark))
                stacked << mark;
        }
    }
    QCOMPARE(stacked, markers);
    // blockMarkers() must agree with what was found among the children, so no marker exists for
    // any other element.
    QCOMPARE(m_fixture->view->blockMarkers().size(), markers.size());
}

void TestBlockMarking::takenOffPageKeepsBlocksOnlyForTheVisit()
{
    QVERIFY(m_fixture->load(pageUrl));
    // A channel typed into the save that registers the page stays.
    save(QStringLiteral("inner1"), false, QStringLiteral("Kept"));
    // The first save registered the page, so the view now holds its id.
    const int pageId = m_fixture->view->pageId();
    QVERIFY(pageId != 0);
    const int kept = value(QStringLiteral("select id from channel where name = 'Kept'")).toInt();
    QCOMPARE(value(QStringLiteral("select channelId from block where pageId = ?"), { pageId }).toInt(), kept);

    QSignalSpy cancelled(m_fixture->view.get(), &WebView::signalCancelPageScan);
    // A take-off that cannot be written leaves the page registered.
    QCOMPARE(
        exec(QStringLiteral("create trigger refuse before update on config begin select raise(abort, 'refused'); end")),
        QString());
    m_fixture->view->addPageScan(false);
    QCOMPARE(cancelled.size(), 0);
    QCOMPARE(m_fixture->view->pageId(), pageId);
    // top is the config flag that taking the page off clears: 1 while registered, 0 after.
    QCOMPARE(value(QStringLiteral("select top from config where pageId = ?"), { pageId }).toInt(), 1);

    QCOMPARE(exec(QStringLiteral("drop trigger refuse")), QString());
    m_fixture->view->addPageScan(false);
    QCOMPARE(cancelled.size(), 1);
    QCOMPARE(cancelled.first().first().toInt(), pageId);
    // With the view's page id back at 0, later saves belong to the visit rather than to the page.
    QCOMPARE(m_fixture->view->pageId(), 0);
    QCOMPARE(value(QStringLiteral("select top from config where pageId = ?"), { pageId }).toInt(), 0);

    // What an earlier run left with page id 0 is not this visit's.
    QCOMPARE(
        exec(QStringLiteral("insert into block (pageId, path, ban) values (0, 'DIV#stale;DIV#stale', 0)")), QString());
    // With the page off, this save goes to page id 0 and creates the channel Sport.
    save(QStringLiteral("inner2"), true, QStringLiteral("Sport"));
    const QString inner2 = kv::selection::selectorOfElement(element(QStringLiteral("inner2")));
    QCOMPARE(value(QStringLiteral("select pageId from block where path = ?"), { inner2 }).toInt(), 0);
    QVERIFY(value(QStringLiteral("select count(*) from channel where name = 'Sport'")).toInt() == 1);

    // Leaving the page ends the visit: its block and channel go, nothing else.
    QVERIFY(m_fixture->load(otherUrl));
    QCOMPARE(value(QStringLiteral("select count(*) from block where path = ?"), { inner2 }).toInt(), 0);
    QCOMPARE(value(QStringLiteral("select count(*) from block where path = 'DIV#stale;DIV#stale'")).toInt(), 1);
    QCOMPARE(value(QStringLiteral("select count(*) from channel where name = 'Sport'")).toInt(), 0);
    QCOMPARE(value(QStringLiteral("select count(*) from channel where name = 'Kept'")).toInt(), 1);
    // The block of the first save still belongs to the page.
    QCOMPARE(value(QStringLiteral("select count(*) from block where pageId = ?"), { pageId }).toInt(), 1);
    QVERIFY(m_fixture->view->blockMarkers().isEmpty());
}

void TestBlockMarking::pagePutBackTakesTheBlocksOfTheVisit_data()
{
    // "Cancel selection" on the saved block before the page goes off, or the
    // page left and opened again after it went off (no saved block is shown).
    QTest::addColumn<bool>("removedFirst");

    QTest::addRow("a removed block saved again") << true;
    QTest::addRow("a block of an earlier visit saved again") << false;
}

// Saved, taken off, saved again with another block, put back: the one
// statement that moved the visit's blocks to the page met the page's row of
// the same path, failed as a whole unseen, and left every block of the visit
// at page 0, never shown again.
void TestBlockMarking::pagePutBackTakesTheBlocksOfTheVisit()
{
    QFETCH(bool, removedFirst);
    QVERIFY(m_fixture->load(pageUrl));
    save(QStringLiteral("inner1"), false);
    const int pageId = m_fixture->view->pageId();
    const int first = value(QStringLiteral("select id from block")).toInt();
    // Removing the block flags its row deleted while the page is still on.
    if (removedFirst) {
        SettingsDialog *dialog = pick(QStringLiteral("inner1"));
        QVERIFY(dialog);
        dialogAction(dialog, QStringLiteral("Cancel selection"))->trigger();
    }
    m_fixture->view->addPageScan(false);
    // The reopened page is unregistered and shows no marker, though its earlier row still belongs
    // to the page.
    if (!removedFirst) {
        QVERIFY(m_fixture->load(otherUrl));
        QVERIFY(m_fixture->load(pageUrl));
        QVERIFY(m_fixture->view->blockMarkers().isEmpty());
    }
    // Both saves go to page 0. inner1 has the same path as the page's own row "first", so two
    // paths now exist twice.
    save(QStringLiteral("inner1"), true);
    save(QStringLiteral("free"), false);
    QCOMPARE(value(QStringLiteral("select count(*) from block where pageId = 0")).toInt(), 2);

    // A move that cannot be written leaves the page off and the blocks with
    // the visit, the page's own row included.
    QCOMPARE(exec(QStringLiteral("create trigger refuse before update of pageId on block "
                                 "begin select raise(abort, 'refused'); end")),
        QString());
    QSignalSpy registered(m_fixture->view.get(), &WebView::signalAddPageScan);
    // The aborted move leaves the page off with no signal; top is back to 0 and nothing moved.
    m_fixture->view->addPageScan(true);
    QVERIFY(m_fixture->log().contains(QStringLiteral("error add page scan")));
    QCOMPARE(registered.size(), 0);
    QCOMPARE(m_fixture->view->pageId(), 0);
    QCOMPARE(value(QStringLiteral("select top from config where pageId = ?"), { pageId }).toInt(), 0);
    QCOMPARE(value(QStringLiteral("select count(*) from block where pageId = 0")).toInt(), 2);
    // "first" keeps its page id through the failed attempt.
    QCOMPARE(value(QStringLiteral("select pageId from block where id = ?"), { first }).toInt(), pageId);

    // Put back: both blocks are the page's, the new one in the place of the old row.
    QCOMPARE(exec(QStringLiteral("drop trigger refuse")), QString());
    // Once the move is allowed, the page's old row "first" is gone and the visit's banned row of
    // the same path takes its place, so each path appears once for the page.
    m_fixture->view->addPageScan(true);
    QCOMPARE(registered.size(), 1);
    QCOMPARE(m_fixture->view->pageId(), pageId);
    QCOMPARE(value(QStringLiteral("select top from config where pageId = ?"), { pageId }).toInt(), 1);
    QCOMPARE(value(QStringLiteral("select count(*) from block where pageId = 0")).toInt(), 0);
    QCOMPARE(value(QStringLiteral("select count(*) from block where id = ?"), { first }).toInt(), 0);
    const QString inner1 = kv::selection::selectorOfElement(element(QStringLiteral("inner1")));
    const QString free = kv::selection::selectorOfElement(element(QStringLiteral("free")));
    // order by ban desc puts the banned inner1 ahead of the scanned free.
    QCOMPARE(m_db->rows(
                 QStringLiteral("select path, ban, deleted from block where pageId = ? order by ban desc"), { pageId }),
        QList<QVariantMap>({ { { QStringLiteral("path"), inner1 },
                                 { QStringLiteral("ban"), 1 },
                                 { QStringLiteral("deleted"), 0 } },
            { { QStringLiteral("path"), free }, { QStringLiteral("ban"), 0 }, { QStringLiteral("deleted"), 0 } } }));
    // Every marker left stands for a row of the page.
    const QList<WidgetBlock *> markers = m_fixture->view->blockMarkers();
    QCOMPARE(markers.size(), 2);
    // No marker points to a row that stayed at page 0 or was removed.
    for (const WidgetBlock *marker : markers)
        QCOMPARE(value(QStringLiteral("select pageId from block where id = ?"), { marker->blockId() }).toInt(), pageId);
}

void TestBlockMarking::removedBlockIsRevivedBySaving()
{
    // Channel 7 already exists as "News". Typing "news" later must reuse it, so the channel lookup
    // ignores case.
    QCOMPARE(exec(QStringLiteral("insert into channel (id, name) values (7, 'News')")), QString());
    QVERIFY(m_fixture->load(pageUrl));
    save(QStringLiteral("inner1"), true);
    const int id = value(QStringLiteral("select id from block")).toInt();

    // "Cancel selection" on the saved block removes it.
    SettingsDialog *dialog = pick(QStringLiteral("inner1"));
    QVERIFY(dialog);
    dialogAction(dialog, QStringLiteral("Cancel selection"))->trigger();
    QVERIFY(!dialog->isVisible());
    QCOMPARE(value(QStringLiteral("select deleted from block where id = ?"), { id }).toInt(), 1);
    QVERIFY(m_fixture->view->blockMarkers().isEmpty());

    // Saving the same element again revives the deleted row under its id, now scanned and in
    // channel 7, rather than adding a row.
    save(QStringLiteral("inner1"), false, QStringLiteral("news"));
    QCOMPARE(m_db->rows(QStringLiteral("select id, deleted, ban, channelId from block")),
        QList<QVariantMap>({ { { QStringLiteral("id"), id },
            { QStringLiteral("deleted"), 0 },
            { QStringLiteral("ban"), 0 },
            { QStringLiteral("channelId"), 7 } } }));
}

void TestBlockMarking::changedBlockGoesToTheOtherDevicesAgain()
{
    QVERIFY(m_fixture->load(pageUrl));
    save(QStringLiteral("inner1"), false);
    const int id = value(QStringLiteral("select id from block")).toInt();
    // A newly saved block starts unsent.
    QCOMPARE(value(QStringLiteral("select sended from block where id = ?"), { id }).toInt(), 0);
    // kv_sync has sent it.
    QCOMPARE(exec(QStringLiteral("update block set sended = 1 where id = ?"), { id }), QString());

    // Removed and saved again as banned before kv_sync's next pass: the
    // change is that pass's to send.
    SettingsDialog *dialog = pick(QStringLiteral("inner1"));
    QVERIFY(dialog);
    dialogAction(dialog, QStringLiteral("Cancel selection"))->trigger();
    save(QStringLiteral("inner1"), true);
    // The same row is reused: id unchanged, ban now 1 and sended back to 0.
    QCOMPARE(m_db->rows(QStringLiteral("select id, ban, sended from block")),
        QList<QVariantMap>(
            { { { QStringLiteral("id"), id }, { QStringLiteral("ban"), 1 }, { QStringLiteral("sended"), 0 } } }));
}

void TestBlockMarking::failedRegistrationSavesNothing()
{
    // The trigger aborts every config insert, which registration needs.
    QCOMPARE(
        exec(QStringLiteral("create trigger refuse before insert on config begin select raise(abort, 'refused'); end")),
        QString());
    QVERIFY(m_fixture->load(pageUrl));
    QSignalSpy registered(m_fixture->view.get(), &WebView::signalAddPageScan);
    m_fixture->view->addPageScan(true);
    QVERIFY(m_fixture->log().contains(QStringLiteral("error add page scan")));
    QCOMPARE(m_fixture->view->pageId(), 0);
    // None of the three tables keeps a row, so the failed config insert undoes the page and host
    // rows too.
    for (const QString &table : { QStringLiteral("page"), QStringLiteral("host"), QStringLiteral("config") })
        QCOMPARE(value(QStringLiteral("select count(*) from ") + table).toInt(), 0);

    // A save that had to register the page saves nothing.
    save(QStringLiteral("inner1"), false);
    QCOMPARE(value(QStringLiteral("select count(*) from block")).toInt(), 0);
    QVERIFY(m_fixture->view->blockMarkers().isEmpty());
    QCOMPARE(registered.size(), 0);

    // A page row without its configuration gets one when registered.
    QCOMPARE(exec(QStringLiteral("drop trigger refuse")), QString());
    // A page row with id 5 and no config. Registration reuses it instead of adding a page, then
    // adds its config and host.
    QCOMPARE(exec(QStringLiteral("insert into page (id, url) values (5, ?)"), { pageUrl.toString() }), QString());
    m_fixture->view->addPageScan(true);
    QCOMPARE(registered.size(), 1);
    QCOMPARE(registered.first(), QVariantList({ 5, pageUrl.toString() }));
    QCOMPARE(m_fixture->view->pageId(), 5);
    QCOMPARE(m_db->rows(QStringLiteral("select timer, top, (select host from host where id = hostId) as site "
                                       "from config where pageId = 5")),
        QList<QVariantMap>({ { { QStringLiteral("timer"), 1 },
            { QStringLiteral("top"), 1 },
            { QStringLiteral("site"), QStringLiteral("example.com") } } }));
}

void TestBlockMarking::visitEndsWhenTheApplicationQuits()
{
    QVERIFY(m_fixture->load(pageUrl));
    save(QStringLiteral("inner1"), false);
    // Taking the page off sends the next save to page 0, with the new channel Sport.
    m_fixture->view->addPageScan(false);
    save(QStringLiteral("inner2"), false, QStringLiteral("Sport"));
    QCOMPARE(value(QStringLiteral("select count(*) from block where pageId = 0")).toInt(), 1);

    // A quit through the mailbox leaves the event loop without closing any window.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    // exec() returns at the queued quit, and the visit ends with it: page-0 blocks and the visit's
    // channel go, and the page's own block stays.
    QCOMPARE(qApp->exec(), 0);
    QCOMPARE(value(QStringLiteral("select count(*) from block where pageId = 0")).toInt(), 0);
    QCOMPARE(value(QStringLiteral("select count(*) from channel where name = 'Sport'")).toInt(), 0);
    QCOMPARE(value(QStringLiteral("select count(*) from block")).toInt(), 1);

    // A second end of the visit deletes nothing more.
    QCOMPARE(
        exec(QStringLiteral("insert into block (pageId, path, ban) values (0, 'DIV#stale;DIV#stale', 0)")), QString());
    QCOMPARE(exec(QStringLiteral("insert into channel (name) values ('Other')")), QString());
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCOMPARE(qApp->exec(), 0);
    // Neither a second quit nor an explicit closeVisit touches them: 2 blocks (the page's and the
    // stale one) and 1 channel ("Other") remain.
    m_fixture->view->closeVisit();
    QCOMPARE(value(QStringLiteral("select count(*) from block")).toInt(), 2);
    QCOMPARE(value(QStringLiteral("select count(*) from channel")).toInt(), 1);
}

void TestBlockMarking::dialogControls_data()
{
    QTest::addColumn<bool>("linkedBody"); // the body's first child holds links
    QTest::addColumn<QString>("block");
    // Expand, Collapse, Scan this block, Ban this block, Cancel selection and
    // the channel box, 1 for enabled.
    QTest::addColumn<QString>("enabled");

    // Positions follow the column's order. "001101" means Expand and Collapse off, Scan and Ban
    // on, Cancel off, channel box on.
    QTest::addRow("free, BODY") << false << QStringLiteral("body") << QStringLiteral("001101");
    QTest::addRow("free, BODY, linked first child") << true << QStringLiteral("body") << QStringLiteral("011101");
    QTest::addRow("free, linked first child") << false << QStringLiteral("free-linked") << QStringLiteral("111101");
    QTest::addRow("free") << false << QStringLiteral("free-plain") << QStringLiteral("101101");
    // Inside a scanned block, Scan is off but Ban stays on.
    QTest::addRow("inside, linked first child") << false << QStringLiteral("inside-linked") << QStringLiteral("110101");
    QTest::addRow("inside") << false << QStringLiteral("inside-plain") << QStringLiteral("100101");
    // A saved block allows only Cancel selection, plus Expand and, with links in its first child,
    // Collapse. The channel box is off.
    QTest::addRow("scanned, linked first child")
        << false << QStringLiteral("#scanned-linked") << QStringLiteral("110010");
    QTest::addRow("scanned") << false << QStringLiteral("#scanned-plain") << QStringLiteral("100010");
    // A banned block keeps Collapse off even when its first child holds links.
    QTest::addRow("banned, linked first child")
        << false << QStringLiteral("#banned-linked") << QStringLiteral("100010");
    QTest::addRow("banned") << false << QStringLiteral("#banned-plain") << QStringLiteral("100010");
}

void TestBlockMarking::dialogControls()
{
    QFETCH(bool, linkedBody);
    QFETCH(QString, block);
    QFETCH(QString, enabled);

    // A registered page with saved blocks: the view shows them once loaded.
    const QUrl url(linkedBody ? QStringLiteral("http://www.example.com/states-linked")
                              : QStringLiteral("http://www.example.com/states-plain"));
    // Page 1 is registered before the load, with config top 1 and five saved blocks whose paths
    // have the form "DIV#id;DIV#id".
    QCOMPARE(exec(QStringLiteral("insert into page (id, url) values (1, ?)"), { url.toString() }), QString());
    QCOMPARE(exec(QStringLiteral("insert into config (pageId, top, timer) values (1, 1, 1)")), QString());
    QCOMPARE(exec(QStringLiteral(
                 "insert into block (pageId, path, ban) values "
                 "(1, 'DIV#host;DIV#host', 0), (1, 'DIV#scanned-linked;DIV#scanned-linked', 0), "
                 "(1, 'DIV#scanned-plain;DIV#scanned-plain', 0), "
                 "(1, 'DIV#banned-linked;DIV#banned-linked', 1), (1, 'DIV#banned-plain;DIV#banned-plain', 1)")),
        QString());
    // The id is set before loading so that the view shows the page's saved blocks once loaded.
    m_fixture->view->setPageId(1);
    QVERIFY(m_fixture->load(url));
    QCOMPARE(m_fixture->view->blockMarkers().size(), 5);

    SettingsDialog *dialog = pick(block);
    QVERIFY(dialog && dialog->isVisible());
    QString state;
    for (const QString &text : { QStringLiteral("Expand"),
             QStringLiteral("Collapse"),
             QStringLiteral("Scan this block"),
             QStringLiteral("Ban this block"),
             QStringLiteral("Cancel selection") })
        state += dialogAction(dialog, text)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
    state += kv::test::child<QComboBox>(dialog, QStringLiteral("comboBoxChannels"))->isEnabled() ? QLatin1Char('1')
                                                                                                 : QLatin1Char('0');
    QCOMPARE(state, enabled);

    // While it is open, the page and the markers open no other dialog.
    m_fixture->view->handlingOnClickBlock(element(QStringLiteral("free-plain")));
    QCOMPARE(m_fixture->view->blockDialog(), dialog);
    QCOMPARE(m_fixture->log().last(),
        QStringLiteral("element null; selector: ")
            + kv::selection::selectorOfElement(element(QStringLiteral("free-plain"))));
    // A marker's button emits no click while the dialog is open.
    QSignalSpy clicks(m_fixture->view->blockMarkers().first(), &WidgetBlock::signalClickBlock);
    m_fixture->view->blockMarkers().first()->findChild<QPushButton *>()->click();
    QCOMPARE(clicks.size(), 0);
}

void TestBlockMarking::expandAndCollapse()
{
    QVERIFY(m_fixture->load(QUrl(QStringLiteral("http://www.example.com/resize"))));
    WebView *view = m_fixture->view.get();

    // Expand goes up to the first ancestor with more links; Collapse comes back.
    SettingsDialog *dialog = pick(QStringLiteral("#list"));
    // signalResize(true) expands and signalResize(false) collapses.
    emit dialog->signalResize(true);
    QCOMPARE(view->currentElement(), element(QStringLiteral("#wrap")));
    // The frame drawn in the view follows the element's geometry.
    QCOMPARE(view->frameRect(), element(QStringLiteral("#wrap")).geometry());
    emit dialog->signalResize(false);
    QCOMPARE(view->currentElement(), element(QStringLiteral("#list")));

    // Right after opening, Collapse goes down by first children while they
    // hold the block's links, and to the first child with links.
    dialog->close();
    dialog = pick(QStringLiteral("#wrap"));
    // The first collapse goes from #wrap to #mid, whose only child is #list; the second reaches
    // #list.
    emit dialog->signalResize(false);
    QCOMPARE(view->currentElement(), element(QStringLiteral("#mid")));
    emit dialog->signalResize(false);
    QCOMPARE(view->currentElement(), element(QStringLiteral("#list")));

    // Above a block whose ancestors all hold its links there is nothing: the
    // whole view is dimmed, and saving only closes the dialog.
    dialog->close();
    dialog = pick(QStringLiteral("#wrap"));
    // The ancestors of #wrap hold only its three links, so expanding finds no element.
    emit dialog->signalResize(true);
    QVERIFY(view->currentElement().isNull());
    // Saving with no current element only closes the dialog: neither the page nor a block is
    // written.
    dialogAction(dialog, QStringLiteral("Scan this block"))->trigger();
    QVERIFY(!dialog->isVisible());
    QCOMPARE(value(QStringLiteral("select count(*) from block")).toInt(), 0);
    QCOMPARE(value(QStringLiteral("select count(*) from page")).toInt(), 0);
}

// QTEST_MAIN supplies main(), which runs every private slot of TestBlockMarking in declaration
// order.
QTEST_MAIN(TestBlockMarking)
#include "tst_blockmarking.moc"
