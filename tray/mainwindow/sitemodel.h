#pragma once

#include <QString>
#include <QVariantList>

class QSqlQuery;
class QTreeWidgetItem;

// What the site and page classes (domen, page) share: how their tree items
// look and how they run their queries (the window's tree and link table run
// theirs the same way).
namespace kv::tray::siteModel {

// An "Unread" text read back from the saved tree: newLocal before the first
// "+", newServer after it; without a "+" both read the whole text. What is not
// a number reads as 0.
void readUnread(const QString &text, int *newLocal, int *newServer);

// Writes columns 0 ("Domains (pages counted)"), 2 ("Unread") and 3 ("Total")
// of an item. An item with `unread` links shows newLocal "+" newServer and
// gets the bold font on those three columns. Without, column 2 is empty, a
// rewritten item gets the normal-weight font and a new item none of its own.
enum class Write
{
    NewItem,
    Rewrite,
};
void writeItem(
    QTreeWidgetItem *item, const QString &text, int newLocal, int newServer, int total, bool unread, Write write);

// Column 0 shows the lock image when `locked`; otherwise it carries no icon at
// all (the saved tree records whether an icon is there).
void showLock(QTreeWidgetItem *item, bool locked);

// Prepares the statement on the shared connection, binds the values in order
// and runs it. False when either step failed; lastError() then holds why.
bool run(QSqlQuery &query, const QString &sql, const QVariantList &values);

} // namespace kv::tray::siteModel
