#include "scanner/scannertimings.h"

#include <QStringList>

namespace kv::scanner {

ScannerTimings ScannerTimings::parse(const QString &overrides)
{
    ScannerTimings timings;
    const QStringList pairs = overrides.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &pair : pairs) {
        const int equals = pair.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString name = pair.left(equals).trimmed();
        bool ok = false;
        const int value = pair.mid(equals + 1).trimmed().toInt(&ok);
        if (!ok || value <= 0)
            continue;
        if (name == QLatin1String("documentLoading"))
            timings.documentLoading = value;
        else if (name == QLatin1String("activeReply"))
            timings.activeReply = value;
        else if (name == QLatin1String("pageRender"))
            timings.pageRender = value;
        else if (name == QLatin1String("frameWait"))
            timings.frameWait = value;
        else if (name == QLatin1String("renderLimit"))
            timings.renderLimit = value;
        else if (name == QLatin1String("childKill"))
            timings.childKill = value;
        else if (name == QLatin1String("mailboxPoll"))
            timings.mailboxPoll = value;
        else if (name == QLatin1String("passInterval"))
            timings.passInterval = value;
    }
    return timings;
}

const ScannerTimings &ScannerTimings::current()
{
    static const ScannerTimings timings = parse(QString::fromLocal8Bit(qgetenv(environmentName())));
    return timings;
}

} // namespace kv::scanner
