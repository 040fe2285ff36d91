#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace kv::test {

// A QtSql connection of its own to one database file, as another program
// holding the same file would have: a connection name nobody else uses, a
// 5 s busy timeout, removed again when the object goes.
class SqlConnection
{
public:
    explicit SqlConnection(const QString &file);
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    QSqlDatabase db() const;
    bool isOpen() const { return db().isOpen(); }

    // Runs one statement with its positional values: the error text, or an
    // empty string when it ran.
    QString exec(const QString &text, const QVariantList &values = {}) const;
    // The first column of the first row; null when there is none or the
    // statement fails.
    QVariant value(const QString &text, const QVariantList &values = {}) const;
    // Every row, by column name; empty when the statement fails.
    QList<QVariantMap> rows(const QString &text, const QVariantList &values = {}) const;

private:
    QString m_name;
};

// The first column of the first row of a statement on any connection (for
// example a program's own); invalid when there is none or the statement fails.
QVariant firstValue(const QSqlDatabase &db, const QString &text, const QVariantList &values = {});

// The whole file as UTF-8 text; empty when it cannot be read.
QString readFile(const QString &path);

} // namespace kv::test
