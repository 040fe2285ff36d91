#include "server/web/restworker.h"

namespace kv::server {

RestWorker::RestWorker() = default;

RestWorker::~RestWorker() = default;

QByteArray RestWorker::get(QByteArray uri, QueryItems params)
{
    Q_UNUSED(uri)
    Q_UNUSED(params)
    return QByteArray();
}

void RestWorker::put(QByteArray uri, QueryItems params, QByteArray content)
{
    Q_UNUSED(uri)
    Q_UNUSED(params)
    Q_UNUSED(content)
}

QString RestWorker::post(QByteArray uri, QByteArray content)
{
    Q_UNUSED(uri)
    Q_UNUSED(content)
    return QString();
}

void RestWorker::remove(QByteArray uri, QueryItems params)
{
    Q_UNUSED(uri)
    Q_UNUSED(params)
}

} // namespace kv::server
