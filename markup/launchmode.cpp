/*
 * Turns the arguments after the program name into a LaunchMode. The argument count and a leading
 * "urlScr" pick the mode. pageIdOf reads a page id the way C's atoi does, and blockIdsOf splits
 * the block list on underscores. choose() calls these readers only for the modes that carry their
 * values.
 */
#include "markup/launchmode.h"

#include <limits>

namespace kv::selection {

namespace {

bool isCSpace(QChar c)
{
    // This is a plain space or one of tab, line feed, vertical tab, form feed and carriage return:
    // the set C's isspace accepts in the C locale.
    return c == QLatin1Char(' ') || (c >= QLatin1Char('\t') && c <= QLatin1Char('\r'));
}

} // namespace

int pageIdOf(const QString &argument)
{
    int at = 0;
    while (at < argument.size() && isCSpace(argument.at(at)))
        ++at;
    bool negative = false;
    if (at < argument.size() && (argument.at(at) == QLatin1Char('+') || argument.at(at) == QLatin1Char('-'))) {
        negative = argument.at(at) == QLatin1Char('-');
        ++at;
    }
    qint64 value = 0;
    for (; at < argument.size() && argument.at(at) >= QLatin1Char('0') && argument.at(at) <= QLatin1Char('9'); ++at) {
        value = value * 10 + (argument.at(at).unicode() - '0');
        // The bound is INT_MAX + 1 so that "-2147483648" still reads. Stopping as soon as it is
        // passed also keeps value from overflowing on a long run of digits.
        if (value > qint64(std::numeric_limits<int>::max()) + 1)
            return 0; // out of range: atoi has no defined result there
    }
    if (negative)
        value = -value;
    // This catches "2147483648" or "+2147483648": it passed the digit loop at INT_MAX + 1, but it
    // fits into an int only as a negative number.
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        return 0;
    return static_cast<int>(value);
}

QList<int> blockIdsOf(const QString &argument)
{
    QList<int> ids;
    const QStringList parts = argument.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    for (const QString &part : parts)
        ids << part.toInt(nullptr, 10); // 0 when the part is no number
    return ids;
}

LaunchMode LaunchMode::choose(const QStringList &arguments)
{
    LaunchMode launch;
    // One argument is always markup, even when it is no number; pageIdOf then gives 0.
    if (arguments.size() == 1) {
        launch.mode = Markup;
        launch.pageId = pageIdOf(arguments.at(0));
    } else if (arguments.size() == 2 && arguments.at(0) == QLatin1String("urlScr")) {
        launch.mode = PageScreenshot;
        launch.url = arguments.at(1);
    } else if (arguments.size() == 2) {
        launch.mode = BlockScreenshots;
        launch.pageId = pageIdOf(arguments.at(0));
        launch.blockIds = blockIdsOf(arguments.at(1));
    }
    return launch;
}

} // namespace kv::selection
