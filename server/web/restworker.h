#pragma once

#include <map>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include "server/web/entity.h"
#include "server/web/httprequest.h"

namespace kv::server {

class DataBase;

// What a REST path names. The accepted paths are /name, /name/id,
// /parents/pid/name and /parents/pid/name/id: a name begins with an ASCII
// letter, an id is a whole decimal number that fits an int (a minus sign
// allowed), a pid a positive one. Any other path, an id that does not read
// as such a number, and the id 0 name no row at all (`valid` false).
struct RestUri
{
    bool valid = false;
    int id = 0; // the row the path names; 0 when none
    QString resource; // the last name of the path
    int parentId = 0; // of a nested path without an id of its own
    QByteArray parentKey; // the parent's name without its last letter, + "Id"
    // The query's keys and values as their bytes stand, the parent condition
    // first: the last value of each key, and all of them in order.
    Conditions conditions;
    ConditionLists conditionLists;
};

// The REST layer of one connection worker: requests marked with
// "X-Requested-With: XMLHttpRequest" reach it by method. Paths and query
// items are the request target's own bytes, never decoded.
//
// "links" and "favorites" are entities with SQL of their own; any other name
// is served as a table or view of the user database, and only when the
// database's schema lists it (not "sqlite_*", compared ignoring ASCII case).
// Names go into the SQL as quoted identifiers, values are always bound. A
// path that names nothing runs no SQL: GET gives an empty list.
//
// A POST, PUT or DELETE tells what became of it (RestOutcome): NotFound for a
// path that names no table or, with an id, no row; BadRequest for a body that
// is no JSON object, a POST without a column of the table, and conditions the
// resource cannot apply; Refused when the database refused the change;
// Busy when it stayed locked by another program. Nothing is changed then.
class RestWorker : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RestWorker)

public:
    // Installs kv_server's handler for invalid memory access again.
    RestWorker();
    ~RestWorker() override;

    static RestUri parseUri(const QByteArray &uri, const QueryItems &params);

    // The JSON text of the rows the path names.
    QByteArray get(QByteArray uri, QueryItems params);

    // A POST's outcome and, when Done, its reply text.
    struct Inserted
    {
        RestOutcome outcome = RestOutcome::Done;
        QByteArray reply;
    };

public slots:
    // The query items are written out in the slots' signatures, so queued
    // calls find them under their registered name.
    //
    // Updates the row of the path with the body's columns (the entities:
    // their own update); a column the body does not carry keeps its value.
    RestOutcome put(QByteArray uri, QList<QPair<QByteArray, QByteArray>> params, QByteArray content);
    // Inserts the body's columns into the table the path names; the reply is
    // {"id": N} with the row it stored ({"id": -1} for a row SQLite gave no
    // id, as through a view's trigger).
    Inserted post(QByteArray uri, QByteArray content);
    // Deletes the row of the path, the rows of its parent, or with a bare
    // /name and no query every row (the entities mark or take away instead).
    RestOutcome remove(QByteArray uri, QList<QPair<QByteArray, QByteArray>> params);

private:
    // The entity registered for the path's resource, or null.
    Entity *entity(const RestUri &uri) const;
    // The schema's name of a table or view the path may name; empty when
    // there is none.
    QString relation(const QString &resource);
    // The schema's name of a column of the relation; empty when it has none.
    QString column(const QString &relation, const QString &name);
    // Whether the relation stores a row of that id.
    bool hasRow(const QString &relation, int id);
    void readRelations();

    std::unique_ptr<DataBase> dataBase;
    std::map<QByteArray, std::unique_ptr<Entity>> entities;
    QStringList relations; // the tables and views of the schema, "sqlite_*" left out
};

} // namespace kv::server
