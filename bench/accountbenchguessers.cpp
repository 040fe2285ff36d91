// bench_accountserver's rows of password guessers:
//   - the many-address guesser: wrong passwords for 320 other users' logins
//     and for the trusted user's from 2,048 /64s of one /48 (a connection
//     each) and 256 IPv4 addresses (two each); after a 10 s head start the trusted
//     user's device that logged in before logs in with its credential from
//     a new address, and a new device of the user from another: how long
//     each took to be logged in and what each was told meanwhile (held back
//     is true; "fail" to the right password is not). Targets: the known
//     device logged in at its first try, within 1 s; no false "fail". The
//     trusted user's logins beside it are those of a user whose password is
//     guessed while they log in where they did before (see accountbenchfloods.cpp);
//   - users at new addresses while steady guessers (one for each user, ten
//     guesses a second, each from an address of its own) keep their logins
//     at their longest wait, on a server whose waits are a tenth of the
//     defaults (at most 6 s): how long each user, trying every 200 ms, takes
//     to be logged in. Target: within one wait, no false "fail".

#include <algorithm>
#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>

#include "bench/accountbench.h"

namespace kv::accountbench {

namespace {

constexpr int newAddressAfterMs = 15000; // the guessers' head start: their logins are at the longest wait then
constexpr int newAddressEveryMs = 200;
constexpr int newAddressLongestWaitMs = 6000;
constexpr int guesserHeadStartMs = 10000;
constexpr int guesserWindowMs = 20000;
constexpr int arrivalEveryMs = 1000;

// The addresses of the devices arriving beside the guesser.
const QHostAddress knownDeviceAddress(QStringLiteral("127.0.0.61"));
const QHostAddress newDeviceAddress(QStringLiteral("127.0.0.62"));

QString guess(qint64 n)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Md5).toHex());
}

ClientSet guessingNetworks()
{
    return { QStringLiteral("2,048 /64s of one /48"), 2048, 1, [](int client, bool) {
                return ipv6(0x2048, 1, quint16(1 + client), randomInterface());
            } };
}

ClientSet guessingAddresses()
{
    return { QStringLiteral("256 IPv4 addresses x 2"), 256, 2, [](int client, bool) {
                return ipv4(127, 0, 8, quint32(client));
            } };
}

// A device of the trusted user logging in from a new address during the
// guesser, every arrivalEveryMs until it is logged in.
struct Arrival
{
    QString what;
    QHostAddress from;
    std::function<QByteArray()> request;
    Probe told;
    qint64 loggedInAfterMs = -1;
    QTimer timer;
    QElapsedTimer clock;

    void start(quint16 port, const QString &caFile)
    {
        clock.start();
        const auto tryOnce = [this, port, caFile] {
            if (loggedInAfterMs >= 0 || clock.elapsed() >= guesserWindowMs) {
                timer.stop();
                return;
            }
            const qint64 sentAt = clock.elapsed();
            ++told.sent;
            new Exchange(
                from,
                port,
                caFile,
                request(),
                [this, sentAt](const QByteArray &reply, qint64 us, qint64 handshakeUs) {
                    const bool in = reply.contains("\"uid\"");
                    told.tell(reply, us, handshakeUs, in);
                    if (in && loggedInAfterMs < 0)
                        loggedInAfterMs = sentAt + us / 1000;
                },
                QCoreApplication::instance());
        };
        QObject::connect(&timer, &QTimer::timeout, tryOnce);
        timer.start(arrivalEveryMs);
        tryOnce();
    }
    QString text() const
    {
        return QStringLiteral("%1: %2 after %3 tries; told %4")
            .arg(what,
                loggedInAfterMs < 0 ? QStringLiteral("not logged in within %1 s").arg(guesserWindowMs / 1000)
                                    : QStringLiteral("logged in %1 ms after its first try").arg(loggedInAfterMs))
            .arg(told.sent)
            .arg(told.toldText());
    }
};

// Users at addresses their logins never failed at, while a steady guesser
// of each login (ten guesses a second, each from an address of its own) has
// kept it at its longest wait: how long each user, trying every
// newAddressEveryMs from newAddressAfterMs on, took from the first try to be
// logged in (-1: not within a minute), and what they were told meanwhile.
struct NewAddresses
{
    std::vector<qint64> took;
    Probe told;
};

NewAddresses usersAtNewAddresses(quint16 port, const QString &caFile, const Accounts &accounts)
{
    NewAddresses result;
    result.took.assign(newAddressUsers, -1);
    std::vector<qint64> firstTry(newAddressUsers, -1);
    QElapsedTimer clock;
    clock.start();
    bool over = false;
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < newAddressUsers; ++i) {
        const QByteArray login = accounts.newAddress.at(size_t(i));
        auto guesser = std::make_unique<QTimer>();
        QObject::connect(guesser.get(), &QTimer::timeout, [port, caFile, login, i] {
            new Exchange(
                ipv4(127, 0, 0, quint32(40 + i)),
                port,
                caFile,
                loginRequest(login, guess(i)),
                [](const QByteArray &, qint64, qint64) {},
                QCoreApplication::instance());
        });
        guesser->start(100);
        auto user = std::make_unique<QTimer>();
        QObject::connect(user.get(), &QTimer::timeout, [&, port, caFile, login, i, timer = user.get()] {
            if (over || result.took.at(size_t(i)) >= 0) {
                timer->stop();
                return;
            }
            if (firstTry.at(size_t(i)) < 0)
                firstTry.at(size_t(i)) = clock.elapsed();
            ++result.told.sent;
            new Exchange(
                ipv4(127, 0, 0, quint32(50 + i)),
                port,
                caFile,
                loginRequest(login, rightDigest),
                [&, i](const QByteArray &reply, qint64 us, qint64 handshakeUs) {
                    if (over)
                        return;
                    const bool in = reply.contains("\"uid\"");
                    result.told.tell(reply, us, handshakeUs, in);
                    if (in && result.took.at(size_t(i)) < 0)
                        result.took.at(size_t(i)) = clock.elapsed() - firstTry.at(size_t(i));
                    if (std::all_of(result.took.cbegin(), result.took.cend(), [](qint64 took) {
                            return took >= 0;
                        }))
                        QCoreApplication::exit(0);
                },
                QCoreApplication::instance());
        });
        QTimer::singleShot(newAddressAfterMs, Qt::PreciseTimer, user.get(), [timer = user.get()] {
            timer->start(newAddressEveryMs);
        });
        timers.push_back(std::move(guesser));
        timers.push_back(std::move(user));
    }
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] {
        QCoreApplication::exit(0);
    });
    deadline.start(newAddressAfterMs + 60000);
    QCoreApplication::exec();
    over = true;
    timers.clear();
    drainExchanges();
    return result;
}

} // namespace

// ---- the many-address guesser

RowSetup guesserRow(const Context &context)
{
    RowSetup setup;
    setup.title = QStringLiteral("the many-address guesser");
    setup.from = QStringLiteral("wrong passwords for %1 other users' logins and the trusted user's, from %2 and %3, "
                                "one request a connection")
                     .arg(otherUsers)
                     .arg(guessingNetworks().name, guessingAddresses().name);
    setup.serverArguments = context.tls + syncServersArgument();
    setup.warmUp = guesserHeadStartMs;
    const Accounts *accounts = &context.accounts;
    const RequestMaker guesses = [accounts](Slot &slot) -> QByteArray {
        // Every eighth guess for the trusted user.
        const qint64 n = qint64(slot.client) * 1000003 + slot.n;
        const QByteArray &login = n % 8 == 0 ? accounts->trusted.login : accounts->others.at(size_t(n % otherUsers));
        return loginRequest(login, guess(n));
    };
    for (const ClientSet &clients : { guessingNetworks(), guessingAddresses() }) {
        FloodPlan plan;
        plan.clients = clients;
        plan.make = guesses;
        setup.floods.push_back(plan);
    }
    auto known = std::make_shared<Arrival>();
    known->what = QStringLiteral("its device that logged in before, with its credential, at a new address");
    known->from = knownDeviceAddress;
    known->request = [accounts, known] {
        const Device &device = accounts->trusted.devices.at(1);
        return loginRequest(accounts->trusted.login,
            rightDigest,
            R"(,"pid":)" + QByteArray::number(device.pid) + R"(,"key":)" + quoted(device.key));
    };
    auto newDevice = std::make_shared<Arrival>();
    newDevice->what = QStringLiteral("a new device at a new address");
    newDevice->from = newDeviceAddress;
    newDevice->request = [accounts] {
        return loginRequest(accounts->trusted.login, rightDigest, R"(,"type":0,"ver":)" + quoted(version));
    };
    const QString caFile = context.caFile;
    setup.startExtra = [known, newDevice, caFile](quint16 port) {
        known->start(port, caFile);
        newDevice->start(port, caFile);
    };
    setup.endExtra = [known, newDevice](RowResult *result) {
        // Both have had their window, and their last tries their replies.
        if (known->clock.elapsed() < guesserWindowMs) {
            QTimer::singleShot(guesserWindowMs - known->clock.elapsed() + 100, [] {
                QCoreApplication::exit(0);
            });
            QCoreApplication::exec();
        }
        drainExchanges();
        result->extra << known->text() << newDevice->text();
        if (known->loggedInAfterMs < 0 || known->loggedInAfterMs >= 1000 || known->told.sent != 1)
            result->missed << QStringLiteral("the known device was not logged in at its first try within 1 s");
        if (known->told.falseFail + newDevice->told.falseFail > 0)
            result->missed << QStringLiteral("%1 false \"fail\" to the arriving devices")
                                  .arg(known->told.falseFail + newDevice->told.falseFail);
    };
    return setup;
}

// ---- users at new addresses beside steady guessers

// On a server of its own with a tenth of the default waits; prints what it
// found as it ends.
RowResult usersAtNewAddressesRow(const Context &context)
{
    RowResult result;
    result.title = QStringLiteral("users at new addresses");
    result.from = QStringLiteral("%1 users, each beside a steady guesser of its login (waits at most %2 s)")
                      .arg(newAddressUsers)
                      .arg(newAddressLongestWaitMs / 1000);
    ServerRun server(context.database,
        context.tls + syncServersArgument(),
        QStringLiteral("loginDelay=100,loginDelayLimit=%1,addressRefill=600").arg(newAddressLongestWaitMs));
    std::printf("\n%s, %s\n", qPrintable(result.title), qPrintable(result.from));
    if (server.port() == 0) {
        std::printf("    did not run: the server did not start\n");
        result.missed << QStringLiteral("the server did not start");
    } else {
        const NewAddresses users = usersAtNewAddresses(server.port(), context.caFile, context.accounts);
        std::vector<qint64> took = users.took;
        std::sort(took.begin(), took.end());
        QStringList times;
        for (const qint64 t : took)
            times << (t < 0 ? QStringLiteral("not within a minute") : QString::number(t) + QStringLiteral(" ms"));
        std::printf("    logged in after %s (with the default waits, two rounds before: median 192 s, up to 30 "
                    "min); their tries told %s\n",
            qPrintable(times.join(QStringLiteral(", "))),
            qPrintable(users.told.toldText()));
        if (took.empty() || took.front() < 0 || took.back() > newAddressLongestWaitMs + newAddressEveryMs)
            result.missed << QStringLiteral("users at new addresses not logged in within one wait");
        if (users.told.falseFail > 0)
            result.missed << QStringLiteral("%1 false \"fail\"").arg(users.told.falseFail);
        std::printf("    targets: %s\n",
            result.missed.isEmpty()
                ? "met"
                : qPrintable(QStringLiteral("MISSED: ") + result.missed.join(QStringLiteral("; "))));
    }
    std::fflush(stdout);
    return result;
}

} // namespace kv::accountbench
