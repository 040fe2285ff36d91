#include "tests/server/articleorigin.h"

#include <QSettings>
#include <QSignalSpy>

#include "common/processservices.h"
#include "common/settings.h"

namespace kv::test {

ArticleOrigin::ArticleOrigin()
{
    if (!m_settingsFolder.isValid() || !m_server.isListening())
        return;
    m_server.serveFolder("/", QStringLiteral(KV_TEST_DATA_DIR "/extraction"));
    const QString file = m_settingsFolder.filePath(QStringLiteral("configs.ini"));
    {
        QSettings configs(file, QSettings::IniFormat);
        configs.setValue(QStringLiteral("network/useProxy"), true);
        configs.setValue(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
        configs.setValue(QStringLiteral("network/proxyPort"), m_server.port());
        configs.sync();
        if (configs.status() != QSettings::NoError)
            return;
    }
    qRegisterMetaType<kv::server::WebPage::ContentType>();
    kv::setServiceBuild(kv::ServiceBuild::Server);
    kv::setSettingsFile(file);
    m_valid = true;
}

QUrl ArticleOrigin::url(const QString &path)
{
    return QUrl(QStringLiteral("http://article.test") + path);
}

bool loadPage(kv::server::WebPage &page, const QUrl &url, kv::server::WebPage::ContentType *type, int timeoutMs)
{
    QSignalSpy finished(&page, &kv::server::WebPage::finished);
    page.load(url);
    if (!finished.wait(timeoutMs) || finished.count() != 1)
        return false;
    *type = finished.first().first().value<kv::server::WebPage::ContentType>();
    return true;
}

} // namespace kv::test
