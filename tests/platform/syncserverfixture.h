#pragma once

#include <functional>
#include <memory>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include "common/stringhash.h"
#include "platform/sync/syncserver.h"
#include "platform/sync/syncstore.h"
#include "sync/jsonextractor.h"
#include "tests/platform/synchash.h"
#include "tests/platform/syncservertesting.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpostgres.h"

// The items and the server of the tests that run kv_sync_server in their own
// process, on both back ends.
namespace kv::test::syncpass {

using kv::platform::SyncServerTimings;
using kv::sync::JsonExtractor;
using kv::test::hex;

// The credential every device of these tests sends, and the fake account server accepts.
inline const QByteArray credential = ",\"key\":\"" + kv::test::TempInstall::testDeviceKey().toLatin1() + '"';

struct Device
{
    int uid;
    int pid;
};
// A and B are devices of user 7, C one of user 8; the account server knows
// no other device.
inline const Device deviceA { 7, 1 };
inline const Device deviceB { 7, 2 };
inline const Device deviceC { 8, 3 };

// What pass() returns for a close without any byte of a reply (a refusal),
// and for a reply that began and broke off (a pass to try again).
inline const QByteArray closed = QByteArrayLiteral("<closed>");
inline const QByteArray brokenOff = QByteArrayLiteral("<broken off>");

// A request of the device with the lists, framed.
inline QByteArray framedRequest(const Device &device, const QByteArray &lists = {})
{
    return kv::FramedMessage::encode("{\"uid\":" + QByteArray::number(device.uid)
        + ",\"pid\":" + QByteArray::number(device.pid) + credential + lists + '}');
}

inline QString b64(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

inline QByteArray quoted(const QString &text)
{
    return '"' + text.toUtf8() + '"';
}

inline QByteArray join(const QByteArrayList &items)
{
    return '[' + items.join(',') + ']';
}

// ,"outer":{"inner":[..],...} with the given inner lists.
inline QByteArray object(const char *outer, std::initializer_list<std::pair<const char *, QByteArrayList>> lists)
{
    QByteArrayList members;
    for (const auto &list : lists)
        members.append('"' + QByteArray(list.first) + "\":" + join(list.second));
    return ",\"" + QByteArray(outer) + "\":{" + members.join(',') + '}';
}

// A link item as devices send and receive it.
inline QByteArray link(int i, qint64 channel = 0, qint64 value = 123, qint64 date = 1700000000)
{
    return join({ quoted(hex(i)),
        QByteArray::number(value),
        QByteArray::number(date),
        quoted(b64(QStringLiteral("http://example.com/a%1").arg(i))),
        quoted(b64(QStringLiteral("Title %1").arg(i))),
        quoted(b64(QStringLiteral("http://example.com/news"))),
        quoted(b64(QStringLiteral("/a%1").arg(i))),
        QByteArray::number(channel) });
}

inline qint64 blockKey(const QString &url, const QString &path)
{
    return quint32(kv::stringHash((b64(url) + b64(path)).toLatin1()));
}

// A block item as a device sends it, and as a reply carries it.
inline QByteArray block(const QString &path, qint64 channel = 0, int ban = 0)
{
    const QString url = QStringLiteral("http://example.com/news");
    return join({ QByteArray::number(blockKey(url, path)),
        QByteArray::number(channel),
        quoted(b64(url)),
        quoted(b64(path)),
        QByteArray::number(ban) });
}
inline QByteArray deliveredBlock(const QString &path, qint64 channel = 0, int ban = 0)
{
    return join({ quoted(QString::number(channel)),
        quoted(b64(QStringLiteral("http://example.com/news"))),
        quoted(b64(path)),
        QByteArray::number(ban) });
}

inline QByteArray page(const QString &url)
{
    return join(
        { QByteArray::number(quint32(kv::stringHash(b64(url).toLatin1()))), "0", quoted(b64(url)), "\"null\"", "0" });
}

inline QByteArray favorite(int i)
{
    return join({ quoted(hex(1000 + i)),
        "1700000000",
        quoted(b64(QStringLiteral("http://example.com/f%1").arg(i))),
        quoted(b64(QStringLiteral("Favourite %1").arg(i))),
        quoted(QStringLiteral("bnVsbA==")),
        quoted(b64(QStringLiteral("/f%1").arg(i))) });
}

inline QByteArray group(const QString &name, const QString &keywords)
{
    return join({ QByteArray::number(quint32(kv::stringHash(b64(name).toLatin1()))),
        quoted(b64(name)),
        quoted(b64(keywords)) });
}

inline QString list(const QByteArray &reply, const QString &outer, const QString &inner = QString())
{
    return JsonExtractor::arrayOf(QString::fromLatin1(reply), outer, inner);
}

inline QString text(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

// The count of items of a reply list.
inline int countOf(const QByteArray &reply, const QString &outer, const QString &inner = QString())
{
    const QJsonDocument document = QJsonDocument::fromJson(reply);
    QJsonValue value = document.object().value(outer);
    if (!inner.isEmpty())
        value = value.toObject().value(inner);
    return value.toArray().size();
}

inline SyncServerTimings quickTimings()
{
    SyncServerTimings timings;
    timings.requestWait = 500;
    timings.acknowledgementWait = 2000;
    timings.accountWait = 2000;
    // The tests pass far more from this machine than a client may, and read
    // every line of the log; the rows about a limit set their own.
    for (GateBudget &budget : timings.budgets) {
        for (Limit &limit : budget.limits)
            limit = Limit { 1000000, 1 };
    }
    timings.logInterval = 1;
    return timings;
}

} // namespace kv::test::syncpass

namespace kv::test {

// The server in this process with its store (each test runs on both back
// ends: an SQLite file in a temporary folder, and a fresh database of the
// tests' own PostgreSQL server), an account server fake that vouches for A, B
// and C, and devices speaking over real connections on 127.0.0.1. A test
// class derives from it and calls its steps from its own slots.
class SyncServerFixture
{
public:
    using SyncServerTimings = kv::platform::SyncServerTimings;
    using Device = syncpass::Device;

    // The table of back ends, for a test's initTestCase_data().
    static void addBackends();
    void startPostgres(); // from initTestCase()
    void setUp(); // from init()
    void tearDown(); // from cleanup()

    void startServer(const kv::platform::DeliveryRules &rules = {},
        const SyncServerTimings &timings = syncpass::quickTimings(),
        const std::function<void(kv::platform::SyncServer::Options &)> &adjust = {});
    void stopServer();
    // One pass of the device with the request's lists; answered with
    // `answer` (none: the client just closes). The reply, or `closed` or
    // `brokenOff`.
    QByteArray pass(const Device &device,
        const QByteArray &lists = {},
        const QByteArray &answer = SyncTestClient::acknowledgement(),
        int replyWaitMs = 10000);
    // Sends the bytes as they stand, answers a reply as pass() does.
    QByteArray exchange(
        const QByteArray &bytes, const QByteArray &answer = SyncTestClient::acknowledgement(), int replyWaitMs = 10000);
    QString logText() const { return m_log.join(QLatin1Char('\n')); }
    // The device checks the account server fake was asked.
    int deviceChecksAsked() const;
    // The server's tables as rows of text, to compare states.
    QStringList tables() const;
    // A connection of the test's own to the store.
    std::unique_ptr<SqlConnection> storeConnection() const;
    bool onPostgres() const { return kv::platform::SyncStore::isPostgresAddress(m_database); }

protected:
    std::unique_ptr<TestPostgres> m_postgres;
    int m_databases = 0;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_database; // the file, or the PostgreSQL address
    std::unique_ptr<FakeFramedServer> m_accounts;
    bool m_accountsDown = false;
    bool m_accountsStalled = false; // the account server reads the checks and never answers
    QByteArray m_accountsReply; // when not empty, the account server's answer to every check
    std::unique_ptr<kv::platform::SyncStore> m_store;
    std::unique_ptr<kv::platform::SyncServer> m_server;
    QStringList m_log;
};

} // namespace kv::test
