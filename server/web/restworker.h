#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "server/web/httprequest.h"

namespace kv::server {

// The REST layer of one connection worker: requests marked with
// "X-Requested-With: XMLHttpRequest" reach it by method. Paths and query
// items are the request target's own bytes, never decoded.
class RestWorker : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RestWorker)

public:
    RestWorker();
    ~RestWorker() override;

    // The JSON text of the rows the path names.
    QByteArray get(QByteArray uri, QueryItems params);

public slots:
    // The query items are written out in the slots' signatures, so queued
    // calls find them under their registered name.
    void put(QByteArray uri, QList<QPair<QByteArray, QByteArray>> params, QByteArray content);
    // Inserts a row; the reply text.
    QString post(QByteArray uri, QByteArray content);
    void remove(QByteArray uri, QList<QPair<QByteArray, QByteArray>> params);
};

} // namespace kv::server
