/*
 * Helpers for the site tree's items and queries: reading and writing the "local+server" unread
 * column, item fonts, the lock icon, and running a prepared statement.
 */
#include "tray/mainwindow/sitemodel.h"

#include <QFont>
#include <QIcon>
#include <QSqlQuery>
#include <QTreeWidgetItem>

namespace kv::tray::siteModel {

namespace {

QFont itemFont(int weight)
{
    return QFont(QStringLiteral("lucida"), 8, weight, false);
}

} // namespace

void readUnread(const QString &text, int *newLocal, int *newServer)
{
    // Example: "3+5" gives 3 and 5; "7" with no plus gives 7 for both; text that is not a number
    // gives 0.
    const int plus = text.indexOf(QLatin1Char('+'));
    *newLocal = (plus < 0 ? text : text.left(plus)).toInt();
    *newServer = (plus < 0 ? text : text.mid(plus + 1)).toInt();
}

void writeItem(
    QTreeWidgetItem *item, const QString &text, int newLocal, int newServer, int total, bool unread, Write write)
{
    item->setText(0, text);
    item->setText(2, unread ? QString::number(newLocal) + QLatin1Char('+') + QString::number(newServer) : QString());
    item->setText(3, QString::number(total));
    // A new item with nothing unread keeps its default font, while an existing item is set back to
    // normal weight.
    if (!unread && write == Write::NewItem)
        return;
    const QFont font = itemFont(unread ? QFont::Bold : QFont::Normal);
    for (int column : { 0, 2, 3 })
        item->setFont(column, font);
}

void showLock(QTreeWidgetItem *item, bool locked)
{
    item->setIcon(0, locked ? QIcon(QStringLiteral(":/images/lock.png")) : QIcon());
}

bool run(QSqlQuery &query, const QString &sql, const QVariantList &values)
{
    // Values are bound by position in list order; the result is false when prepare or exec fails.
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        return false;
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query.exec();
}

} // namespace kv::tray::siteModel
