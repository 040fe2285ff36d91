#include "common/settings.h"

#include <memory>
#include <vector>

#include <QMutex>
#include <QSettings>
#include <QTextCodec>

#include "common/inisettings.h"
#include "common/programfolder.h"
#include "common/settingskeys.h"

namespace kv {

namespace {

struct Source
{
    QMutex mutex;
    IniSettings *current = nullptr;
    // Replaced objects are kept, so that a reader holding one never dangles.
    std::vector<std::unique_ptr<IniSettings>> objects;
};

Source &source()
{
    static Source instance;
    return instance;
}

} // namespace

IniSettings &settings()
{
    Source &s = source();
    const QMutexLocker lock(&s.mutex);
    if (!s.current) {
        s.objects.push_back(std::make_unique<IniSettings>(ProgramFolder::configsFile()));
        s.current = s.objects.back().get();
    }
    return *s.current;
}

void setSettingsFile(const QString &fileName)
{
    Source &s = source();
    const QMutexLocker lock(&s.mutex);
    s.objects.push_back(std::make_unique<IniSettings>(fileName));
    s.current = s.objects.back().get();
}

QString databasePath()
{
    return settings().value(ConfigKeys::dbPath()).toString();
}

QString userName()
{
    QString folder = databasePath();
    const int slash = folder.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        folder.truncate(slash);
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    const QString file = folder + ProgramFolder::userSettingsFile();

    IniSettings user(file);
    const QVariant value = user.value(UserKeys::userName());
    // kv_tray stores the name as text: it comes back as written. A name stored
    // as raw bytes is read in the local 8-bit encoding, up to its first zero.
    if (value.userType() == QMetaType::QByteArray) {
        QByteArray bytes = value.toByteArray();
        const int zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        return QTextCodec::codecForLocale()->toUnicode(bytes);
    }
    QString name = value.toString();
    const int zero = name.indexOf(QChar(0));
    if (zero >= 0)
        name.truncate(zero);
    return name;
}

} // namespace kv
