#include "platform/sync/devicecheck.h"

#include <memory>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include "common/framedmessage.h"
#include "common/jsonreader.h"

namespace kv::platform {

namespace {

// The account server's answer is a few bytes.
constexpr quint32 maxAnswerLength = 1024;

} // namespace

DeviceCheck::DeviceCheck(
    const QString &host, quint16 port, const ClientTls &tls, const Timings &timings, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_port(port)
    , m_tls(tls)
    , m_timings(timings)
{ }

void DeviceCheck::check(int uid, int pid, const QString &key, QObject *context, Answer answer)
{
    const QPair<int, int> device(uid, pid);
    const QByteArray keyHash = QCryptographicHash::hash(key.toLatin1(), QCryptographicHash::Sha256);
    const auto known = m_known.constFind(device);
    if (known != m_known.cend() && known->keyHash == keyHash && known->until > QDateTime::currentMSecsSinceEpoch()) {
        answer(known->allowed, QString());
        return;
    }

    const bool secure = m_tls.isUsedFor(m_host);
    auto *socket = secure ? new QSslSocket(this) : new QTcpSocket(this);
    auto *timer = new QTimer(socket);
    auto reader = std::make_shared<FrameReader>(maxAnswerLength);
    QPointer<QObject> guard(context);
    // Answers once: with the account server's word, or with a refusal that
    // is not kept.
    auto done = std::make_shared<bool>(false);
    auto abandoned = std::make_shared<bool>(false);
    const auto finish = [this, socket, guard, answer, done, abandoned, device, keyHash](
                            int verdict, const QString &why) {
        if (*done)
            return;
        *done = true;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        if (verdict >= 0) {
            const bool allowed = verdict == 1;
            m_known.insert(device,
                { keyHash,
                    allowed,
                    QDateTime::currentMSecsSinceEpoch()
                        + (allowed ? m_timings.allowedCacheMs : m_timings.refusedCacheMs) });
        }
        if (guard && !*abandoned)
            answer(verdict == 1, why);
    };
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [finish] {
        finish(-1, QStringLiteral("the account server did not answer in time"));
    });
    const auto ask = [socket, uid, pid, key] {
        QJsonObject ids;
        ids.insert(QStringLiteral("uid"), uid);
        ids.insert(QStringLiteral("pid"), pid);
        ids.insert(QStringLiteral("key"), key);
        QJsonObject request;
        request.insert(QStringLiteral("devcheck"), ids);
        socket->write(FramedMessage::encode(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    };
    if (secure)
        connect(static_cast<QSslSocket *>(socket), &QSslSocket::encrypted, this, ask);
    else
        connect(socket, &QTcpSocket::connected, this, ask);
    connect(socket, &QTcpSocket::readyRead, this, [socket, reader, finish] {
        const FrameReader::Status status = reader->readFrom(socket);
        if (status == FrameReader::TooLong) {
            finish(-1, QStringLiteral("the account server's answer was too long"));
        } else if (status == FrameReader::Complete) {
            const QJsonObject object = kv::readJson(reader->message()).object();
            const QJsonValue dev = object.value(QStringLiteral("dev"));
            const int verdict = dev == QJsonValue(1) ? 1 : dev == QJsonValue(0) ? 0 : -1;
            finish(verdict, verdict < 0 ? QStringLiteral("the account server's answer could not be read") : QString());
        }
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [socket, finish] {
        finish(-1, QStringLiteral("the account server could not be asked: ") + socket->errorString());
    });
    connect(socket, &QTcpSocket::disconnected, this, [finish] {
        finish(-1, QStringLiteral("the account server closed the connection"));
    });
    if (context)
        connect(context, &QObject::destroyed, socket, [finish, abandoned] {
            *abandoned = true;
            finish(-1, QString());
        });
    timer->start(m_timings.waitMs);
    if (secure) {
        auto *tls = static_cast<QSslSocket *>(socket);
        QString error;
        if (!m_tls.prepare(tls, &error)) {
            QTimer::singleShot(0, socket, [finish, error] {
                finish(-1, QStringLiteral("the account server could not be asked: ") + error);
            });
            return;
        }
        tls->connectToHostEncrypted(m_host, m_port);
    } else {
        socket->connectToHost(m_host, m_port);
    }
}

} // namespace kv::platform
