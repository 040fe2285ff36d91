// The block marking of the markup view: the block settings dialog, saving and
// removing blocks, channels, registering the page for scanning, the markers of
// the saved blocks and the end of a visit.

#include <QMessageBox>
#include <QUrl>
#include <QWebFrame>

#include "common/watchedaddress.h"
#include "markup/blockpath.h"
#include "markup/logfile.h"
#include "markup/markupdatabase.h"
#include "markup/screenshotmaker.h"
#include "markup/settingsdialog.h"
#include "markup/sitename.h"
#include "markup/webview.h"
#include "markup/widgetblock.h"

namespace kv::selection {

namespace {

using Params = MarkupDataBase::Params;

void log(const QString &text)
{
    LogFile::write(text);
}

int linkCount(const QWebElement &element)
{
    return element.isNull() ? 0 : element.findAll(QStringLiteral("a[href]")).count();
}

bool holds(const QWebElement &ancestor, const QWebElement &element)
{
    for (QWebElement at = element.parent(); !at.isNull(); at = at.parent()) {
        if (at == ancestor)
            return true;
    }
    return false;
}

} // namespace

int WebView::elementRelation(const QWebElement &a, const QWebElement &b)
{
    if (a.isNull() || b.isNull())
        return 3; // no element is related to anything, not even to another null
    if (a == b)
        return 0;
    if (holds(a, b))
        return 1;
    if (holds(b, a))
        return 2;
    return 3;
}

SettingsDialog *WebView::blockDialog() const
{
    return m_blockDialog;
}

void WebView::setMarkerSignalsBlocked(bool blocked)
{
    m_borderTimer.blockSignals(blocked);
    for (WidgetBlock *marker : qAsConst(m_blockMarkers))
        marker->blockSignals(blocked);
}

void WebView::setUnblockSignalTimer()
{
    setMarkerSignalsBlocked(false);
}

void WebView::closeSettingsDialog()
{
    if (m_blockDialog)
        m_blockDialog->close();
}

void WebView::handlingOnClickBlock(const QWebElement &element)
{
    const QString path = selectorOfElement(element);
    if (m_borderTimer.signalsBlocked()) { // a dialog is open
        log(QStringLiteral("element null; selector: ") + path);
        return;
    }
    log(QStringLiteral("handling event onclick block"));
    m_currentElement = element;
    if (element.isNull())
        return;
    log(QStringLiteral("element not null; selector: ") + path);

    setMarkerSignalsBlocked(true);
    m_elementHistory = { m_currentElement };
    auto *marker = qobject_cast<WidgetBlock *>(sender());
    if (marker && m_blockMarkers.contains(marker) && !marker->isBan())
        frameElement(m_currentElement);

    QMap<int, QString> channels { { 0, QString() } };
    const MarkupDataBase::Rows rows = m_db->select(QStringLiteral("SELECT * FROM channel"), 2);
    for (const QList<QVariant> &row : rows)
        channels.insert(row.value(0).toInt(), row.value(1).toString());

    // Only one dialog is open at a time: the one before is closed by now.
    delete m_blockDialog.data();
    m_blockDialog = new SettingsDialog(channels, this);
    updateSettingsActions();
    connect(m_blockDialog, &SettingsDialog::signalResize, this, &WebView::resizeArea);
    connect(m_blockDialog, &SettingsDialog::signalAcceptScan, this, &WebView::acceptScan);
    connect(m_blockDialog, &SettingsDialog::signalCancelSelect, this, &WebView::cancelSelect);
    connect(m_blockDialog, &SettingsDialog::signalAddChannelDialog, this, &WebView::addChannel);
    connect(m_blockDialog, &QDialog::finished, this, &WebView::setUnblockSignalTimer);
    m_blockDialog->show();
}

void WebView::updateSettingsActions()
{
    if (!m_blockDialog)
        return;
    enum State
    {
        Free,
        Inside,
        Scanned,
        Banned,
    };
    State state = Free;
    for (WidgetBlock *marker : qAsConst(m_blockMarkers)) {
        const int relation = elementRelation(m_currentElement, marker->element());
        if (relation == 2) {
            state = Inside;
        } else if (relation == 0) {
            state = marker->isBan() ? Banned : Scanned;
            break;
        }
    }
    const bool notBody = m_currentElement.tagName().toLower() != QLatin1String("body");
    const QWebElement firstChild = m_currentElement.firstChild();
    const bool linkedFirstChild = !firstChild.isNull() && linkCount(firstChild) >= 1;
    const bool saved = state == Scanned || state == Banned;

    m_blockDialog->setEnabledResizeIn(notBody);
    m_blockDialog->setEnabledResizeOut(state != Banned && linkedFirstChild);
    m_blockDialog->setEnabledAcceptScan(state == Free);
    m_blockDialog->setEnabledBlockScan(!saved);
    m_blockDialog->setEnabledCansel(saved);
    m_blockDialog->setEnabledCombobox(!saved);
}

void WebView::resizeArea(bool isIn)
{
    if (m_elementHistory.isEmpty())
        m_elementHistory = { m_currentElement };
    if (isIn) {
        // Up to the first ancestor that holds more links; none above the
        // document's root.
        QWebElement element = m_elementHistory.last();
        const int links = linkCount(element);
        while (!element.parent().isNull() && linkCount(element.parent()) == links)
            element = element.parent();
        m_currentElement = element.parent();
        m_elementHistory << m_currentElement;
    } else if (m_elementHistory.size() > 1) {
        m_elementHistory.removeLast(); // Collapse undoes the last Expand
        m_currentElement = m_elementHistory.last();
    } else {
        // Down by first children while they hold the block's links.
        m_currentElement = m_elementHistory.first();
        m_elementHistory.clear();
        for (;;) {
            const QWebElement child = m_currentElement.firstChild();
            const int links = linkCount(m_currentElement);
            const int childLinks = linkCount(child);
            if (links == childLinks) {
                if (links == 0)
                    break;
                m_currentElement = child;
                continue;
            }
            if (childLinks >= 1)
                m_currentElement = child;
            break;
        }
        m_elementHistory = { m_currentElement };
    }
    updateSettingsActions();
    frameElement(m_currentElement);
}

void WebView::acceptScan(int channelId, bool isBlock)
{
    if (!m_currentElement.isNull())
        saveBlock(channelId, isBlock);
    closeSettingsDialog();
}

bool WebView::saveBlock(int channelId, bool isBlock)
{
    // A block of a page without a row registers the page; when that fails,
    // nothing is saved, so the user never sees a block marked that is gone
    // once the page is left.
    if (currentPageId() == 0 && !registerPage())
        return false;

    const QString path = selectorOfElement(m_currentElement);
    log(QStringLiteral("accept scan; selector: ") + path);
    const Params block { { QStringLiteral(":pageId"), m_pageId }, { QStringLiteral(":path"), path } };
    const MarkupDataBase::Rows existing =
        m_db->select(QStringLiteral("SELECT id FROM block WHERE pageId = :pageId AND path = :path"), 1, block);
    bool saved = false;
    if (existing.isEmpty()) {
        Params insert = block;
        insert.insert(QStringLiteral(":channelId"), channelId);
        insert.insert(QStringLiteral(":ban"), isBlock ? 1 : 0);
        saved = m_db->exec(QStringLiteral("INSERT INTO block (pageId, channelId, path, ban) ")
                + QStringLiteral("VALUES (:pageId, :channelId, :path, :ban)"),
            insert);
    } else {
        saved = m_db->exec(
            // A block changed here goes to the other devices again.
            QStringLiteral(
                "UPDATE block SET deleted = 0, ban = :ban, channelId = :channelId, sended = 0 WHERE id = :id"),
            { { QStringLiteral(":ban"), isBlock ? 1 : 0 },
                { QStringLiteral(":channelId"), channelId },
                { QStringLiteral(":id"), existing.first().value(0) } });
    }
    if (!saved)
        return false;

    const MarkupDataBase::Rows rows = m_db->select(
        QStringLiteral("SELECT id, path, ban FROM block WHERE path = :path AND pageId = :pageId"), 3, block);
    if (rows.isEmpty()) {
        log(QStringLiteral("error accept scan: the saved block is not found; selector: ") + path);
        return false;
    }
    const int id = rows.first().value(0).toInt();
    if (m_pageId == 0 && !m_unregisteredBlockIds.contains(id))
        m_unregisteredBlockIds << id;
    addMarker(id, m_currentElement, isBlock);
    absorbBlocksInside(isBlock);
    makeScreenshot(rows);
    return true;
}

WidgetBlock *WebView::addMarker(int id, const QWebElement &element, bool ban)
{
    auto *marker = new WidgetBlock(id, element, ban, this);
    connect(marker, &WidgetBlock::signalClickBlock, this, &WebView::handlingOnClickBlock);
    connect(marker, &WidgetBlock::signalEnterEvent, this, &WebView::handlingEnterEvent);
    m_blockMarkers << marker;
    placeBlockMarker(marker);
    return marker;
}

void WebView::absorbBlocksInside(bool isBlock)
{
    // A scanned block keeps the banned blocks inside it, above its own
    // marker; a banned block swallows everything inside it.
    QList<int> absorbed;
    for (int i = 0; i < m_blockMarkers.size();) {
        WidgetBlock *marker = m_blockMarkers.at(i);
        if (elementRelation(m_currentElement, marker->element()) != 1) {
            ++i;
            continue;
        }
        marker->raise();
        if (isBlock || !marker->isBan()) {
            absorbed << marker->blockId();
            m_blockMarkers.removeAt(i);
            delete marker;
        } else {
            ++i;
        }
    }
    if (absorbed.isEmpty())
        return;
    Params params;
    const QString ids = MarkupDataBase::idPlaceholders(absorbed, &params);
    m_db->exec(QStringLiteral("UPDATE block SET deleted=1 WHERE id in (") + ids + QLatin1Char(')'), params);
}

void WebView::makeScreenshot(const QList<QList<QVariant>> &rows)
{
    QWebFrame *frame = page()->mainFrame();
    const QPoint scroll = frame->scrollPosition();
    ScreenshotMaker(this, m_db, rows, false).makeBlockScreenshots();
    frame->setScrollPosition(scroll);
}

void WebView::cancelSelect()
{
    log(QStringLiteral("cancel select"));
    int id = 0;
    for (int i = 0; i < m_blockMarkers.size() && !m_currentElement.isNull(); ++i) {
        WidgetBlock *marker = m_blockMarkers.at(i);
        if (marker->element() == m_currentElement) {
            id = marker->blockId();
            m_blockMarkers.removeAt(i);
            delete marker;
            break;
        }
    }
    m_db->exec(QStringLiteral("UPDATE block SET deleted = 1 WHERE id = :id"), { { QStringLiteral(":id"), id } });
    closeSettingsDialog();
}

void WebView::addChannel(const QString &channel)
{
    if (channel.isEmpty())
        return;
    log(QStringLiteral("add channel ") + channel);
    const Params name { { QStringLiteral(":name"), channel } };
    if (!m_db->exec(QStringLiteral("INSERT INTO channel (name)") + QStringLiteral("VALUES (:name)"), name))
        return;
    const MarkupDataBase::Rows rows =
        m_db->select(QStringLiteral("SELECT id FROM channel WHERE name = :name"), 1, name);
    if (rows.isEmpty()) {
        log(QStringLiteral("error add channel: the channel is not found"));
        return;
    }
    const int id = rows.first().value(0).toInt();
    m_addedChannelIds << id;
    if (m_blockDialog)
        m_blockDialog->addChannelDialog(id, channel);
}

int WebView::currentPageId()
{
    const MarkupDataBase::Rows urls = m_db->select(QStringLiteral("SELECT url FROM page"), 1);
    for (const QList<QVariant> &row : urls) {
        const QString url = row.value(0).toString();
        if (url != m_currentUrl)
            continue;
        const MarkupDataBase::Rows ids =
            m_db->select(QStringLiteral("SELECT id FROM page WHERE url=:url"), 1, { { QStringLiteral(":url"), url } });
        return ids.isEmpty() ? 0 : ids.first().value(0).toInt();
    }
    return 0;
}

bool WebView::hostExists(const QString &host)
{
    return !m_db->select(
                    QStringLiteral("SELECT id FROM host WHERE host=:host"), 1, { { QStringLiteral(":host"), host } })
                .isEmpty();
}

void WebView::addPageScan(bool add)
{
    if (add)
        registerPage();
    else
        takePageOff();
}

bool WebView::registerPage()
{
    log(QStringLiteral("start add page scan"));
    // Only web pages off this machine are watched, as kv_server registers
    // them; the user is told why this one is not.
    const QUrl url(m_currentUrl);
    const QString why = whyNotWatched(url);
    if (!why.isEmpty()) {
        const QString refused = refusedRegistration(url, why);
        log(refused);
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Warning"), refused, QMessageBox::Ok, window());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return false;
    }
    int id = currentPageId();
    const bool known = id != 0;
    // The page, its site and its configuration, and the blocks this visit
    // saved while the page had no id, are stored together or not at all: when
    // the blocks cannot move, the page stays off and the visit keeps them.
    const bool ok = m_db->inTransaction([&] {
        return (known ? storeKnownPage(id) : storeNewPage(&id)) && moveVisitBlocks(id);
    });
    if (!reportRegistration(ok, id))
        return false;
    if (!known)
        log(QStringLiteral("add page scan successfully"));
    // The visit's channels are kept from now on.
    forgetVisit();
    return true;
}

bool WebView::storeKnownPage(int id)
{
    log(QStringLiteral("current page exist"));
    const Params page { { QStringLiteral(":pageid"), id } };
    if (!m_db->select(QStringLiteral("SELECT id FROM config WHERE pageId = :pageid"), 1, page).isEmpty())
        return m_db->exec(QStringLiteral("UPDATE config SET top = 1 where pageid = :pageid"), page);
    // A page row without its configuration (another program's, or a
    // registration cut short) would never be scanned.
    return insertSiteAndConfig(id);
}

bool WebView::storeNewPage(int *id)
{
    const Params url { { QStringLiteral(":url"), m_currentUrl } };
    if (!m_db->exec(QStringLiteral("INSERT INTO page(url) VALUES (:url)"), url))
        return false;
    const MarkupDataBase::Rows rows = m_db->select(QStringLiteral("SELECT id FROM page WHERE url=:url"), 1, url);
    if (rows.isEmpty())
        return false;
    *id = rows.first().value(0).toInt();
    return insertSiteAndConfig(*id);
}

bool WebView::moveVisitBlocks(int pageId)
{
    if (m_unregisteredBlockIds.isEmpty())
        return true;
    Params params { { QStringLiteral(":pageid"), pageId } };
    const QString ids = MarkupDataBase::idPlaceholders(m_unregisteredBlockIds, &params);
    // A block of the visit whose path the page has already (one removed
    // before the page was taken off, or saved in an earlier visit) takes the
    // place of that row. No marker stands for that row: a removed block has
    // none, and a page taken off shows no saved blocks.
    return m_db->exec(QStringLiteral("DELETE FROM block WHERE pageId = :pageid AND path IN (SELECT path FROM block "
                                     "WHERE pageId = 0 AND id IN (")
                   + ids + QStringLiteral("))"),
               params)
        && m_db->exec(
            QStringLiteral("UPDATE block SET pageid = :pageid where pageid = 0 AND id in (") + ids + QLatin1Char(')'),
            params);
}

bool WebView::reportRegistration(bool ok, int id)
{
    if (!ok) {
        log(QStringLiteral("error add page scan"));
        return false;
    }
    m_pageId = id;
    emit signalAddPageScan(id, m_currentUrl);
    return true;
}

bool WebView::insertSiteAndConfig(int pageId)
{
    const QString site = siteName(page()->mainFrame()->requestedUrl());
    const Params host { { QStringLiteral(":host"), site } };
    if (!hostExists(site) && !m_db->exec(QStringLiteral("INSERT INTO host(host) VALUES (:host)"), host))
        return false;
    Params config = host;
    config.insert(QStringLiteral(":id"), pageId);
    return m_db->exec(QStringLiteral("INSERT INTO config(pageId,hostId,timer,top) ")
            + QStringLiteral("VALUES (:id,(SELECT id FROM host WHERE host=:host),1,1)"),
        config);
}

bool WebView::takePageOff()
{
    // The page stays registered, with its blocks, until the update has run.
    if (!m_db->exec(QStringLiteral("UPDATE config SET top = 0 where pageid = :pageid"),
            { { QStringLiteral(":pageid"), m_pageId } }))
        return false;
    emit signalCancelPageScan(m_pageId);
    m_pageId = 0;
    forgetVisit();
    return true;
}

void WebView::forgetVisit()
{
    m_addedChannelIds.clear();
    m_unregisteredBlockIds.clear();
}

void WebView::closeVisit()
{
    if (m_pageId == 0 && !m_addedChannelIds.isEmpty()) {
        Params params;
        const QString ids = MarkupDataBase::idPlaceholders(m_addedChannelIds, &params);
        m_db->exec(QStringLiteral("DELETE FROM channel WHERE id in (") + ids + QLatin1Char(')'), params);
    }
    if (!m_unregisteredBlockIds.isEmpty()) {
        Params params;
        const QString ids = MarkupDataBase::idPlaceholders(m_unregisteredBlockIds, &params);
        m_db->exec(QStringLiteral("DELETE FROM block WHERE pageid = 0 AND id in (") + ids + QLatin1Char(')'), params);
    }
    forgetVisit();
    qDeleteAll(m_blockMarkers);
    m_blockMarkers.clear();
}

void WebView::showSavedBlocks()
{
    // A page without an id has no saved blocks: rows with page id 0 that are
    // not this visit's were left by another page.
    if (m_pageId == 0)
        return;
    log(QStringLiteral("get blocks"));
    const MarkupDataBase::Rows rows = m_db->select(
        QStringLiteral("SELECT id, path, ban FROM block WHERE broken = 0 AND pageId = :pageId AND deleted = 0"),
        3,
        { { QStringLiteral(":pageId"), m_pageId } });
    const QWebElement body = page()->mainFrame()->documentElement().findFirst(QStringLiteral("body"));
    for (const QList<QVariant> &row : rows)
        addMarker(row.value(0).toInt(), elementBySelector(body, row.value(1).toString()), row.value(2).toBool());
    // Banned blocks lie above the scanned blocks that hold them.
    for (WidgetBlock *marker : qAsConst(m_blockMarkers)) {
        if (marker->isBan())
            marker->raise();
    }
}

} // namespace kv::selection
