#pragma once

#include <QString>
#include <QStringList>

namespace kv::tray {

// Where the user's Chrome and Firefox keep their programs and extensions on
// this system. A default-made value follows the process's HOME,
// XDG_CONFIG_HOME and PATH; tests point the three at trees of their own.
struct BrowserLocations
{
    BrowserLocations();

    QString home;
    QString configHome; // XDG_CONFIG_HOME, or home + "/.config"
    QStringList searchPath; // the folders of PATH

    // The first of "google-chrome", "google-chrome-stable" and "chromium"
    // found on the search path; empty when none is.
    QString chromeProgram() const;
    // Chrome's extension folder of the default profile: "google-chrome", or
    // "chromium" when only that one exists.
    QString chromeExtensionsFolder() const;
    // The first of "firefox" and "firefox-esr" found on the search path.
    QString firefoxProgram() const;
    // The profile folders Firefox's "profiles.ini" names that exist, by name
    // without regard to case.
    QStringList firefoxProfiles() const;

    // The identifier of the suite's Firefox extension, the name of its folder
    // under a profile's "extensions".
    static QString firefoxExtensionId() { return QStringLiteral("korvel@korvel.example"); }
};

} // namespace kv::tray
