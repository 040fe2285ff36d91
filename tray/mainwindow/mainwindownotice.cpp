// The tray notice of new links: the check behind noticeTimer and its balloon.

#include <QSqlError>
#include <QSqlQuery>
#include <QSystemTrayIcon>
#include <QVariant>

#include "common/inisettings.h"
#include "common/log.h"
#include "common/settingskeys.h"
#include "tray/data/database.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/qballoontip.h"

namespace kv::tray {

int mainWindow::noticeIntervalFor(const QVariant &minutes)
{
    switch (minutes.toInt()) {
    case 1:
        return 60000;
    case 5:
        return 300000;
    case 10:
        return 600000;
    case 30:
        return 1800000;
    default:
        return 1000;
    }
}

void mainWindow::onUpdateLinksTimer()
{
    if (env.noticeCheckStarted)
        env.noticeCheckStarted();
    if (!trayIcon)
        return; // the balloon belongs beside the icon

    // Links stored while this check runs, or later in the second it starts
    // in, are counted by the next check: it counts from that second on. Of
    // the links dated in that second, the next check leaves out those this
    // one saw (ids up to the highest one now), so that a link is announced
    // once. Counting and the highest id are one statement: one view of the
    // table.
    const QDateTime started = env.clock();
    const qint64 since = lastTimeUpdate.toSecsSinceEpoch();
    QSqlQuery query(db->database());
    query.setForwardOnly(true);
    query.prepare(
        QStringLiteral("select count(*),page.[url],(select max(id) from link) from link,page where "
                       "showed = 0 and link.[pageId] = page.[id] and date > ? and (date > ? or link.[id] > ?) "
                       "group by pageId"));
    query.addBindValue(since);
    query.addBindValue(since + 1);
    query.addBindValue(lastNoticeLinkId);
    if (!query.exec()) {
        log->write(QStringLiteral("Mainwindow: updateLinks: table host error ") + query.lastError().text());
        return;
    }
    int pages = 0;
    qint64 highestId = 0;
    while (query.next()) {
        highestId = query.value(2).toLongLong();
        ++pages;
    }
    query.finish();
    if (pages == 0)
        return;

    // Only that there is something new: neither the links nor the pages are
    // counted out.
    const QRect icon = trayIcon->geometry();
    QBalloonTip::showBalloon(QStringLiteral("<font color = #4c87d3><b>Korvel</b></font>"),
        QStringLiteral("<font color = #FFFFFF size = 5>Hey, I've got few              <br> new articles <br> for "
                       "you!</font><br>"),
        QBalloonTip::trayAnchor(icon),
        QBalloonTip::trayArea(icon),
        0);

    lastTimeUpdate = QDateTime::fromSecsSinceEpoch(started.toSecsSinceEpoch() - 1, Qt::UTC);
    lastNoticeLinkId = highestId;
    userSettings->setValue(UserKeys::lastTimeUpdate(), lastTimeUpdate.toSecsSinceEpoch());
    userSettings->sync();

    // The start view lists what the balloon announces.
    if (currentDomenId == -1)
        reloadShownView();
}

} // namespace kv::tray
