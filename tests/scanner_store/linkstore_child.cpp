// Stores links through kv_scanner's link store as kv_scanner stores the links
// of a page it scanned, in the program folder it is started in (the user
// database of its "configs.ini"). Each argument is one batch: a JSON array of
// links, each {"pageId", "url", "title", "date"}. Exits with 0 once every link
// of every batch was written, else with 1.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/stringhash.h"
#include "scanner/analysismodule.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    kv::scanner::AnalysisModule store;
    for (const QString &argument : app.arguments().mid(1)) {
        kv::scanner::LinkList batch;
        for (const QJsonValue &value : QJsonDocument::fromJson(argument.toUtf8()).array()) {
            const QJsonObject object = value.toObject();
            kv::scanner::LinkRecord link;
            link.pageId = object.value(QLatin1String("pageId")).toInt();
            link.url = QUrl(object.value(QLatin1String("url")).toString());
            link.href = link.url.toString();
            link.title = object.value(QLatin1String("title")).toString();
            link.hash = quint32(kv::stringHash(link.title.toLower().toLocal8Bit()));
            link.date = quint32(object.value(QLatin1String("date")).toDouble());
            batch.append(link);
        }
        store.insertLinks(batch);
        if (batch.isEmpty() || store.lastBatch().size() != batch.size())
            return 1;
    }
    return 0;
}
