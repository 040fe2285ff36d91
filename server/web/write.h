#pragma once

#include <atomic>

#include <QList>
#include <QObject>
#include <QString>

#include "common/sqlquery.h"
#include "common/writecore.h"

namespace kv::server {

using kv::SqlQuery;

// kv_server's writer of one database file: every change the process makes to
// that file goes through it, one call at a time behind one lock, each call in
// one immediate transaction. Each writing thread has a connection of its own.
//
// A statement that fails is skipped; the others of the call are committed and
// the call returns false. A call that meets a database locked by another
// program waits in the call: after the driver's busy wait it is tried again up
// to DataBaseTimings::serverRetryLimit more times, serverRetryInterval apart,
// the lock released during the pauses. A call still locked then is given up.
// Every statement that failed or was given up is shown on the debug output,
// and its text, without its values, goes to "serverlog.log" with the error
// ("error database write: ...").
class Write : public QObject, private WriteCore::Owner
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Write)

public:
    // The writer of a file, made on first request; writers live until the
    // process ends or removeWrite().
    static Write *getWrite(const QString &name);
    // Deletes the writer of a file. Nothing may use it any more.
    static void removeWrite(const QString &name);

    ~Write() override;

    QString fileName() const { return m_core.fileName(); }

    // What became of a call.
    enum class Result
    {
        Stored, // every statement
        Failed, // a statement failed (a constraint, say) or the transaction did
        Locked, // given up on a database locked by another program
    };

    // Writes the statements in one transaction, as write() does, and tells
    // what became of them. `ids` receives the row id of each insert.
    Result store(const QList<SqlQuery> &queries, QVector<qint64> *ids = nullptr);

    // Writes one statement in one transaction and gives in `id` the row id
    // SQLite assigned to it (0 when it stored no row). True when it was stored.
    bool insert(const SqlQuery &query, qint64 *id);

    // The statement with its values filled in, for the debug output.
    static QString renderQuery(const SqlQuery &query);

public slots:
    // True when every statement was stored.
    bool write(const kv::SqlQuery &query);
    bool write(const QList<kv::SqlQuery> &queries);

signals:
    void error(const QString &function, const QString &error);

private:
    explicit Write(const QString &name);

    using Unit = WriteCore::Unit;

    Result run(const QString &function, const QList<SqlQuery> &queries, QVector<qint64> *ids);
    int locked(Unit &unit);
    void statementFailed(const Unit &unit, int index, const QString &error) override;
    // The debug output's lines for a statement that failed.
    void showFailure(const Unit &unit, int index, const QString &error);
    void transactionFailed(const Unit &unit, WriteCore::Step step, const QString &error) override;
    void reportOpening(const QString &error);

    std::atomic<bool> m_openReported { false };
    WriteCore m_core;
};

} // namespace kv::server
