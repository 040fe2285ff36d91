#pragma once

#include <QByteArray>
#include <QString>

namespace kv::scanner {

// The stage log of page scans: "log.log" in the program folder (the working
// directory), one line for each stage a page passes, which kv_tray's page log
// view reads. Lines have the shared log format,
// "[dd.MM.yyyy hh:mm:ss:zzz]\t: <category>: <stage> <page id>" and CR LF.
//
// The scheduler and the scan driver write to it from kv_scanner, the page
// loader from its child process: each line goes to the file in one write to
// a file opened for appending, so lines of the two processes never mix. The
// file is emptied when it has grown beyond 10485759 bytes. Nothing else is
// written there: no address, no content of a page.
class PageStageLog
{
public:
    enum Stage
    {
        Queued, // the scheduler starts the page's scan
        LoadStarted, // the driver starts the page-loading child
        SentToRender, // the child hands the page to its web page
        ParseStarted, // the driver starts parsing what the child handed back
        ChangesHandled, // the scheduler handles the scan's result
    };

    // Appends the stage's line, stamped with the present time. A file that
    // cannot be opened loses the line.
    static void write(Stage stage, int pageId);

    // The line of a stage at that time.
    static QByteArray line(Stage stage, int pageId, qint64 msecsSinceEpoch);

    static constexpr qint64 emptiedAbove = 10485759;
};

} // namespace kv::scanner
