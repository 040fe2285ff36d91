#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace kv::selection {

// What a kv_selection process does, chosen from its command line:
//
//   kv_selection <pageId>                   markup: the window for the page
//   kv_selection urlScr <address>           a screenshot of the whole page
//   kv_selection <pageId> <id>_<id>_...     screenshots of the page's blocks
//
// No argument ends the process at once; three or more are refused.
struct LaunchMode
{
    enum Mode
    {
        Markup,
        PageScreenshot,
        BlockScreenshots,
        ParameterMismatch,
    };

    Mode mode = ParameterMismatch;
    int pageId = 0; // Markup and BlockScreenshots
    QList<int> blockIds; // BlockScreenshots
    QString url; // PageScreenshot

    // The mode of the arguments after the program name, once the application
    // object has taken out the options Qt reads itself ("-platform x", ...).
    // An empty list counts as ParameterMismatch here: main() has already ended
    // the process when the full command line held no argument at all.
    static LaunchMode choose(const QStringList &arguments);
};

// A page id as C's atoi reads it: white space, an optional sign, then the
// leading decimal digits; 0 when there are none, or when the number does not
// fit into an int.
int pageIdOf(const QString &argument);

// The parts of the text between "_" (empty parts dropped), each read as a whole
// decimal number; a part that is no number gives 0. Order and duplicates stay.
QList<int> blockIdsOf(const QString &argument);

} // namespace kv::selection
