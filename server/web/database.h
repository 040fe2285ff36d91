#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "common/sqlquery.h"
#include "common/threadconnections.h"
#include "server/web/write.h"

namespace kv::server {

using kv::SqlQuery;

// kv_server's access to the user database for one owner (a worker, an entity,
// the page-configuration cache): selects on a read connection of its own,
// used by the thread that made the object and closed when the object or that
// thread ends; changes through the process's one Write for the same file.
//
// The file is "about/dbPath" of "configs.ini" when the object is made, else
// the name the caller gives. A file that does not exist is reported and never
// created: selects then give nothing and writes fail. A failed select shows
// "read error" and the error on the debug output.
class DataBase : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DataBase)

public:
    // `owner` names the creating function, for nothing but reading the code.
    DataBase(const QString &name, const QString &owner);
    ~DataBase() override;

    QString fileName() const { return m_connections.fileName(); }
    QString connectionName();
    Write *writer() const { return m_writer; }

    // Every row as a map of column names to values; empty when the select
    // failed.
    QList<QVariantMap> select(const QString &sql);
    QList<QVariantMap> select(const SqlQuery &query);
    // The first row, or an empty map.
    QVariantMap selectOne(const QString &sql);
    QVariantMap selectOne(const SqlQuery &query);

    // Through the writer, in the caller's thread: true when every statement
    // was stored.
    bool write(const SqlQuery &query);
    bool write(const QList<SqlQuery> &queries);
    // Writes one statement and gives the row id SQLite assigned to it (0 when
    // it stored no row).
    bool insert(const SqlQuery &query, qint64 *id);
    // Through the writer: what became of the statements (see Write::store).
    Write::Result store(const QList<SqlQuery> &queries, QVector<qint64> *ids = nullptr);

    // The column names of a table or view of the schema that has an `id`
    // column; empty for any other name, which never reaches SQL.
    QStringList columns(const QString &table);

signals:
    void send(const kv::SqlQuery &query);
    void send(const QList<kv::SqlQuery> &queries);
    void error(const QString &function, const QString &error);

private:
    ThreadConnections m_connections;
    Write *m_writer = nullptr;
    const QString m_owner;
};

} // namespace kv::server
