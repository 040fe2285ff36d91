// The tray write queue under a burst of "mark as read" actions: 10,000 statements
// queued, then one run on the GUI thread. Target: the run under 200 ms.
//
//   bench_traypool [--trace]    --trace keeps the queue's per-statement debug lines
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSqlQuery>
#include <QTextStream>

#include "tests/support/tempinstall.h"
#include "tray/data/database.h"
#include "tray/data/databasepool.h"

using kv::tray::DataBase;
using kv::tray::dataBasePool;

namespace {

// Both the number of rows put in the table and the number of statements queued for each form; the
// final check expects exactly this many rows marked read.
constexpr int kStatements = 10000;

// Empties the link table and refills it with rows 1 to kStatements, all unread (showed = 0),
// inside one transaction; it returns false as soon as any statement fails.
bool resetLinks(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("DELETE FROM link")) || !query.exec(QStringLiteral("BEGIN")))
        return false;
    query.prepare(QStringLiteral("INSERT INTO link (id, pageId, url, title, showed, date) VALUES (?, ?, ?, ?, 0, ?)"));
    for (int id = 1; id <= kStatements; ++id) {
        query.addBindValue(id);
        // pageId cycles through 0 to 49: for example, id 120 gets page 20.
        query.addBindValue(id % 50);
        query.addBindValue(QStringLiteral("http://example.com/news/%1").arg(id));
        query.addBindValue(QStringLiteral("News item number %1").arg(id));
        query.addBindValue(1700000000 + id);
        if (!query.exec())
            return false;
    }
    return query.exec(QStringLiteral("COMMIT"));
}

// The number of rows marked read, or -1 when the query gives no row.
int countRead(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    query.exec(QStringLiteral("SELECT count(*) FROM link WHERE showed = 1"));
    return query.next() ? query.value(0).toInt() : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Without --trace, the pool's per-statement debug lines are silenced, so their output does not
    // weigh on the timed run.
    if (!app.arguments().contains(QStringLiteral("--trace")))
        QLoggingCategory::setFilterRules(QStringLiteral("kv.tray.pool.debug=false"));
    QTextStream out(stdout);

    kv::test::TempInstall install;
    if (!install.isValid())
        return 1;
    install.addUser(1);
    QDir::setCurrent(install.path());

    dataBasePool pool;
    // The connection that resetLinks and countRead use to fill and check the table.
    const QSqlDatabase db = DataBase::instance()->database();

    struct Form
    {
        const char *name;
        bool bound;
    };
    // Each form refills the table and queues kStatements updates. "complete texts" writes the id
    // into the SQL text, while the other form binds it as a value.
    for (const Form &form : { Form { "complete texts", false }, Form { "texts with bound values", true } }) {
        if (!resetLinks(db)) {
            out << "could not fill the database\n";
            return 1;
        }
        // Queueing happens before the timer starts, so only executeRequest is measured.
        for (int id = 1; id <= kStatements; ++id) {
            if (form.bound)
                pool.addRequest(QStringLiteral("update link set showed = 1 where id in (?)"), { id });
            else
                pool.addRequest(QStringLiteral("update link set showed = 1 where id in (") + QString::number(id)
                    + QLatin1Char(')'));
        }
        QElapsedTimer timer;
        timer.start();
        pool.executeRequest();
        const qint64 elapsed = timer.elapsed();
        const int read = countRead(db);
        out << form.name << ": " << kStatements << " \"mark read\" statements in one run: " << elapsed << " ms ("
            << read << " links read)\n";
        out.flush();
        // Any row left unread fails the benchmark with exit code 1, however good the time.
        if (read != kStatements)
            return 1;
    }
    return 0;
}
