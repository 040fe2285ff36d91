#pragma once

#include <functional>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include "common/sqlquery.h"
#include "common/threadconnections.h"
#include "scanner/write.h"

class QSqlQuery;

namespace kv::scanner {

// A component's access to the user database: selects on connections of its
// own (one per thread that uses it), writes through the process's one Write for
// the same file. The file is the one "about/dbPath" of "configs.ini" names when
// the object is made, else the default file name, relative to the working
// directory. Rows come back as maps keyed by the column names SQLite reports
// ("max(id)" for an unnamed aggregate).
class DataBase : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DataBase)

public:
    explicit DataBase(const QString &defaultFile = QStringLiteral("scan.db3"));
    ~DataBase() override;

    QString fileName() const { return m_connections.fileName(); }
    Write *writer() const { return m_writer; }

    // All rows, in the order SQLite returns them; empty when the select failed
    // (then `ok` is false and the error is logged).
    QList<QVariantMap> select(const QString &text);
    QList<QVariantMap> select(const SqlQuery &query, bool *ok = nullptr);
    // Hands each row to `row` as it is read, columns by position, without
    // keeping it: for selects of many rows. False when the select failed (the
    // error is logged).
    bool selectRows(const SqlQuery &query, const std::function<void(const QSqlQuery &)> &row);
    // The first row, or an empty map.
    QVariantMap selectOne(const SqlQuery &query);
    QVariantMap selectOne(const QString &text);

    // Through the shared writer: true when every statement was stored.
    bool write(const SqlQuery &query);
    bool write(const QList<SqlQuery> &queries);
    // Write::insert: one transaction, the row id of each insert in `ids`.
    bool insert(const QList<SqlQuery> &queries, QVector<qint64> *ids = nullptr);

    // The column names of a table or view of the schema; empty for any other
    // name.
    QStringList columns(const QString &table);

signals:
    void send(const kv::SqlQuery &query);
    void send(const QList<kv::SqlQuery> &queries);
    void error(const QString &function, const QString &error);

private:
    ThreadConnections m_connections;
    Write *m_writer = nullptr;
};

} // namespace kv::scanner
