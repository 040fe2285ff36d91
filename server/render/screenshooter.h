#pragma once

#include <memory>

#include <QHash>
#include <QObject>
#include <QString>

#include "common/enginepage.h"
#include "common/settings.h"
#include "server/web/servertimings.h"

namespace kv {
class NetworkAccessManager;
}

namespace kv::server {

// Renders a web page into a 1280×1024 PNG thumbnail "html/thumbnails/<hash>.png"
// below the working directory, the hash being stringHash of the address.
// Nothing in kv_server makes one.
class ScreenShooter : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScreenShooter)

public:
    static constexpr int width = 1280;
    static constexpr int height = 1024;

    explicit ScreenShooter(QObject *parent = nullptr);
    ScreenShooter(const ServerTimings &timings, QObject *parent = nullptr);
    ~ScreenShooter() override;

    static ScreenShooter *instance();

    // The thumbnail of url relative to "html" ("thumbnails/<hash>.png"); empty
    // when url has not been rendered.
    QString path(const QString &url);

public slots:
    // Loads url (waiting at most for the document limit), renders it and
    // saves the thumbnail; finished() follows in every case.
    void createScreenShoot(const QString &url);

signals:
    void finished();

private:
    Settings settings;
    const int loadLimit;
    std::unique_ptr<NetworkAccessManager> pageManager;
    EnginePage page; // destroyed before the manager it uses
    QHash<QString, QString> shots;
};

} // namespace kv::server
