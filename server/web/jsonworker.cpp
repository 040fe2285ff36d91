#include "server/web/jsonworker.h"

namespace kv::server {

JsonWorker::JsonWorker()
{
    connect(&m_timer, &QTimer::timeout, this, &JsonWorker::timeout);
}

JsonWorker::~JsonWorker() = default;

void JsonWorker::setRequestOrigin(const QByteArray &origin, quint16 listeningPort)
{
    m_origin = origin;
    m_listeningPort = listeningPort;
}

void JsonWorker::exec(QString data)
{
    Q_UNUSED(data)
    m_reply.clear();
    emit ready(m_reply, true);
}

void JsonWorker::setRequest(JsonRequest request)
{
    m_request = std::move(request);
}

void JsonWorker::timeout()
{
    m_timer.stop();
    emit ready(QString(), false);
}

} // namespace kv::server
