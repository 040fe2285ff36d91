/*
 * Finds where Chrome and Firefox keep their programs and extensions. It uses only the three fields
 * home, configHome and searchPath, so a value pointed at another tree answers for that tree.
 * Programs are looked up by name along the search path. Chrome's extension folder is chosen
 * between the google-chrome and chromium configuration folders. Firefox's profile folders come
 * from its "profiles.ini", resolved against "~/.mozilla/firefox" and filtered to those that exist.
 */
#include "tray/dialogs/browserlocations.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace kv::tray {

namespace {

// Tries the names in the given order and returns the full path of the first one found, or an empty
// string when none is.
QString firstProgram(const QStringList &names, const QStringList &searchPath)
{
    for (const QString &name : names) {
        const QString found = QStandardPaths::findExecutable(name, searchPath);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

} // namespace

BrowserLocations::BrowserLocations()
    : home(QDir::homePath())
    , configHome(qEnvironmentVariable("XDG_CONFIG_HOME"))
    , searchPath(qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
{
    if (configHome.isEmpty())
        configHome = home + QStringLiteral("/.config");
}

QString BrowserLocations::chromeProgram() const
{
    return firstProgram(
        { QStringLiteral("google-chrome"), QStringLiteral("google-chrome-stable"), QStringLiteral("chromium") },
        searchPath);
}

QString BrowserLocations::chromeExtensionsFolder() const
{
    const QString chrome = configHome + QStringLiteral("/google-chrome/Default/Extensions");
    const QString chromium = configHome + QStringLiteral("/chromium/Default/Extensions");
    // google-chrome wins unless its folder is missing and chromium's exists; when neither exists
    // the google-chrome path is still returned.
    return !QFileInfo(chrome).isDir() && QFileInfo(chromium).isDir() ? chromium : chrome;
}

QString BrowserLocations::firefoxProgram() const
{
    return firstProgram({ QStringLiteral("firefox"), QStringLiteral("firefox-esr") }, searchPath);
}

QStringList BrowserLocations::firefoxProfiles() const
{
    // The folder holds more than profiles ("Crash Reports", for one); only
    // those "profiles.ini" names count.
    const QDir firefox(home + QStringLiteral("/.mozilla/firefox"));
    const QString index = firefox.filePath(QStringLiteral("profiles.ini"));
    // Without "profiles.ini" no profile is reported, even if profile folders exist.
    if (!QFileInfo(index).isFile())
        return {};
    QSettings profiles(index, QSettings::IniFormat);
    QStringList folders;
    for (const QString &group : profiles.childGroups()) {
        // Only groups named "Profile…" describe a profile; every other group in the file is
        // skipped.
        if (!group.startsWith(QLatin1String("Profile")))
            continue;
        profiles.beginGroup(group);
        const QString path = profiles.value(QStringLiteral("Path")).toString();
        // A missing IsRelative counts as relative, so Path "ab.default" becomes
        // "<home>/.mozilla/firefox/ab.default".
        const bool relative = profiles.value(QStringLiteral("IsRelative"), 1).toInt() != 0;
        profiles.endGroup();
        const QString folder = relative ? firefox.filePath(path) : path;
        if (!path.isEmpty() && QFileInfo(folder).isDir())
            folders << QDir::cleanPath(folder);
    }
    // Sorts by the last path component only, ignoring case, so "b.dev" comes after "A.default"
    // whatever folders contain them.
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).fileName().compare(QFileInfo(b).fileName(), Qt::CaseInsensitive) < 0;
    });
    return folders;
}

} // namespace kv::tray
