#include "platform/sync/devicecheck.h"

#include <memory>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include "common/framedmessage.h"
#include "common/jsonreader.h"

namespace kv::platform {

namespace {

// The account server's answer is a few bytes.
constexpr quint32 maxAnswerLength = 1024;

} // namespace

DeviceCheck::DeviceCheck(const QHostAddress &address, quint16 port, const Timings &timings, QObject *parent)
    : QObject(parent)
    , m_address(address)
    , m_port(port)
    , m_timings(timings)
{ }

void DeviceCheck::check(int uid, int pid, QObject *context, Answer answer)
{
    const QPair<int, int> device(uid, pid);
    const auto known = m_known.constFind(device);
    if (known != m_known.cend() && known->until > QDateTime::currentMSecsSinceEpoch()) {
        answer(known->allowed);
        return;
    }

    auto *socket = new QTcpSocket(this);
    auto *timer = new QTimer(socket);
    auto reader = std::make_shared<FrameReader>(maxAnswerLength);
    QPointer<QObject> guard(context);
    // Answers once: with the account server's word, or with a refusal that
    // is not kept.
    auto done = std::make_shared<bool>(false);
    auto abandoned = std::make_shared<bool>(false);
    const auto finish = [this, socket, guard, answer, done, abandoned, device](int verdict) {
        if (*done)
            return;
        *done = true;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        if (verdict >= 0) {
            const bool allowed = verdict == 1;
            m_known.insert(device,
                { allowed,
                    QDateTime::currentMSecsSinceEpoch()
                        + (allowed ? m_timings.allowedCacheMs : m_timings.refusedCacheMs) });
        }
        if (guard && !*abandoned)
            answer(verdict == 1);
    };
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [finish] {
        finish(-1);
    });
    connect(socket, &QTcpSocket::connected, this, [socket, uid, pid] {
        QJsonObject ids;
        ids.insert(QStringLiteral("uid"), uid);
        ids.insert(QStringLiteral("pid"), pid);
        QJsonObject request;
        request.insert(QStringLiteral("devcheck"), ids);
        socket->write(FramedMessage::encode(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    });
    connect(socket, &QTcpSocket::readyRead, this, [socket, reader, finish] {
        const FrameReader::Status status = reader->readFrom(socket);
        if (status == FrameReader::TooLong) {
            finish(-1);
        } else if (status == FrameReader::Complete) {
            const QJsonObject object = kv::readJson(reader->message()).object();
            const QJsonValue dev = object.value(QStringLiteral("dev"));
            finish(dev == QJsonValue(1) ? 1 : dev == QJsonValue(0) ? 0 : -1);
        }
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [finish] {
        finish(-1);
    });
    connect(socket, &QTcpSocket::disconnected, this, [finish] {
        finish(-1);
    });
    if (context)
        connect(context, &QObject::destroyed, socket, [finish, abandoned] {
            *abandoned = true;
            finish(-1);
        });
    timer->start(m_timings.waitMs);
    socket->connectToHost(m_address, m_port);
}

} // namespace kv::platform
