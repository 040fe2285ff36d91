#pragma once

#include <QString>

namespace kv::selection {

// kv_selection's log: "selection.log" in the working directory (the program
// folder). Every line is "[dd.MM.yyyy hh:mm:ss:zzz]   :   " and the text, in
// UTF-8, ended by LF. The file is opened and closed for every line, so each line
// is on disk when write() returns; a file that cannot be opened drops the line.
class LogFile
{
public:
    static void write(const QString &text);
    static QString fileName() { return QStringLiteral("selection.log"); }
};

} // namespace kv::selection
