#pragma once

#include <QString>

namespace kv {

class IniSettings;

// The installation settings as kv_scanner and kv_server read them: one object
// per process over "configs.ini" in the working directory (the program folder),
// made on first use and kept until the process ends. Nothing writes through it.
// Every read synchronises with the file first, so a value kv_tray has just
// written is seen; one synchronise-and-read never overlaps another, whatever
// the threads.
IniSettings &settings();

// Reads from another file from now on (tests, or a program folder that is not
// the working directory). References handed out earlier stay valid.
void setSettingsFile(const QString &fileName);

// "about/dbPath": the current user's database as kv_tray wrote it, empty when
// the key is missing.
QString databasePath();

// The user's display name: "device/userName" of the "u_settings.ini" in the
// folder of "about/dbPath" (the text before its last "/"; a path without "/" is
// taken whole as the folder). Empty when the key or the file is missing.
QString userName();

// Held by the parts of kv_server that read the settings; carries no state.
class Settings
{
public:
    Settings() = default;
};

} // namespace kv
