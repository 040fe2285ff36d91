#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>
#include <QList>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>

#include "common/log.h"
#include "sync/sync.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

namespace kv::test {

// kv_sync's passes in this process: a Sync for "12 34" against the fake
// synchronisation server on 127.0.0.1, on a user database of its own, and a
// connection of the test's own to that database. One object per test.
//
// The process keeps one TempInstall as its working directory (kv_sync reads
// "configs.ini" and writes "sync1.log" there; see useInstall()); each
// SyncPasses adds a new user to it, so no test sees another's rows.
class SyncPasses
{
public:
    using Reply = FakeFramedServer::Reply;
    // How every request of user 12's device 34 begins: its ids and its
    // device credential.
    static QString head()
    {
        return QStringLiteral(R"({"uid":12,"pid":34,"key":"%1")").arg(TempInstall::testDeviceKey());
    }
    // The reply to request n (from 1, acknowledgements aside).
    using Answer = std::function<Reply(int n, const QByteArray &request)>;

    // For initTestCase(): `install` becomes the working directory and
    // receives kv_sync's log.
    static bool useInstall(const TempInstall &install)
    {
        return install.isValid() && QDir::setCurrent(install.path()) && Log::setVariant(Log::Variant::Sync)
            && Log::instance();
    }

    // Regular checks, and so passes, 100 ms apart.
    static sync::SyncTimings quickTimings(int busyWait = sync::DataBase::defaultBusyTimeout)
    {
        sync::SyncTimings timings;
        timings.checkInterval = 100;
        timings.followUpInterval = 50;
        timings.passLimit = 5000;
        timings.busyWait = busyWait;
        return timings;
    }

    explicit SyncPasses(TempInstall &install, TempInstall::Journal journal = TempInstall::Journal::Rollback)
        : databasePath(install.addUser(++lastUser(), journal))
        , db(databasePath)
    {
        install.setDeviceKey(lastUser());
        install.setSetting(QStringLiteral("network/useSync"), true);
        install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.1"));
        install.setSetting(QStringLiteral("network/serverPort"), server.serverPort());
        server.setHandler([this](const QByteArray &request) {
            m_requests.append(request);
            return m_answer(m_requests.size(), request);
        });
    }
    ~SyncPasses() { stop(); }
    SyncPasses(const SyncPasses &) = delete;
    SyncPasses &operator=(const SyncPasses &) = delete;

    // How the server answers; "[]" to every request unless set.
    void answer(Answer answer) { m_answer = std::move(answer); }
    // These texts to the first requests, "[]" to the later ones.
    void answerFirst(const QList<QByteArray> &replies)
    {
        answer([replies](int n, const QByteArray &) {
            return Reply::text(replies.value(n - 1, QByteArrayLiteral("[]")));
        });
    }

    // `reply` to every request, while another program holds the whole
    // database from the first request on, past kv_sync's wait (give start()
    // a short one), and lets it go when the second request comes.
    void answerWhileLockedAtFirst(const QByteArray &reply)
    {
        answer([this, reply](int n, const QByteArray &) {
            if (n == 1)
                m_lock = std::make_unique<LockHolder>(databasePath, LockHolder::Lock::Exclusive);
            if (n == 2 && m_lock) {
                m_lock->release();
                m_lock->wait();
            }
            return Reply::text(reply);
        });
    }
    // Whether that lock was taken and given back.
    bool lockWasHeld() { return m_lock && m_lock->isHolding() && m_lock->wait(0); }

    // Starts the cycle: the first pass comes timings.checkInterval later.
    void start(const sync::SyncTimings &timings = quickTimings())
    {
        m_sync = std::make_unique<sync::Sync>(QStringLiteral("12"), QStringLiteral("34"), timings);
    }
    void stop() { m_sync.reset(); }

    // The requests received so far, acknowledgements aside.
    QList<QByteArray> requests() const { return m_requests; }
    QString request(int n) const { return QString::fromLatin1(m_requests.value(n - 1)); }
    // Whether pass n is over: the client closed its connection, whatever
    // became of the reply.
    bool passEnded(int n) const { return server.closedByClient(n); }

    static bool isJson(const QString &text)
    {
        QJsonParseError error;
        QJsonDocument::fromJson(text.toUtf8(), &error);
        return error.error == QJsonParseError::NoError;
    }

    // The rows of a select on the test's own connection, each as its values
    // joined by "|" (NULL as "NULL").
    QStringList rows(const QString &select, const QVariantList &values = {}) const
    {
        QSqlQuery query(db.db());
        query.prepare(select);
        for (const QVariant &value : values)
            query.addBindValue(value);
        QStringList result;
        if (!query.exec())
            return { QStringLiteral("error: ") + query.lastQuery() };
        while (query.next()) {
            QStringList row;
            for (int i = 0; i < query.record().count(); ++i)
                row.append(query.isNull(i) ? QStringLiteral("NULL") : query.value(i).toString());
            result.append(row.join(QLatin1Char('|')));
        }
        return result;
    }

    // In this order: the server, then the user's database.
    FakeFramedServer server;
    const QString databasePath;
    SqlConnection db;

private:
    static qint64 &lastUser()
    {
        static qint64 user = 100;
        return user;
    }

    Answer m_answer = [](int, const QByteArray &) {
        return Reply::text(QByteArrayLiteral("[]"));
    };
    QList<QByteArray> m_requests;
    std::unique_ptr<LockHolder> m_lock;
    std::unique_ptr<sync::Sync> m_sync;
};

} // namespace kv::test
