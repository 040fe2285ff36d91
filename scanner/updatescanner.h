#pragma once

#include <memory>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include "scanner/scandriver.h"
#include "scanner/scannertimings.h"

class QThread;

namespace kv::scanner {

class AnalysisModule;
class DataBase;
class HtmlParser;

// The page-scan driver. For one page at a time it starts the page-loading
// child ("kv_scanner scn <pageId>") and kills it when it runs longer than
// ScannerTimings::childKill. When the child has ended it reads the page's
// hand-off file, writes the page's cookie file for the markup tool, has the
// link extraction parse the page, hands the new links to the link store and
// reports the end of the scan. With every scan it asks the markup tool
// ("kv_selection <pageId> <id>_<id>_") for screenshots of the page's blocks
// whose screenshot is missing or more than a day old.
//
// A page whose own document could not be loaded (the hand-off file says so)
// is a failed scan: it is logged ("page N failed to load: <reason>"), nothing
// of it is stored, and completeLoad reports failedScan.
//
// A hand-off file left by an earlier scan is removed before the child starts,
// so a child that writes nothing (killed, crashed, closed) ends the scan with
// the page's previous count and nothing is parsed twice. A child that cannot
// be started ends its scan the same way.
//
// The driver owns the link store and runs it in a thread of its own; at
// construction it ranks the 1000 newest links with the word dictionary.
class UpdateScanner : public ScanDriver
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateScanner)

public:
    // The programs the driver starts; by default the siblings of the running
    // executable. Tests put fakes in their place.
    struct Programs
    {
        QString loader; // started with "scn" and the page id
        QString markup; // started with the page id and the block ids

        static Programs siblings();
    };

    explicit UpdateScanner(
        const Programs &programs = Programs::siblings(), const ScannerTimings &timings = ScannerTimings::current());
    ~UpdateScanner() override;

    void scan(ScannerData *page) override;
    // Stops for good: no scan reports its end after this.
    void killProcesses() override;

    // The cookie file of a page, relative to the program folder:
    // "html/cookie/<pageId>.cookie". It holds exactly the cookie bytes of the
    // page's hand-off file.
    static QString cookieFolder();
    static QString cookieFile(int pageId);
    // Writes the cookie file, the folder owner-only (0700) and the file 0600.
    static bool writeCookieFile(int pageId, const QByteArray &cookie);

    // The ids, each followed by "_", of the blocks (rows with "id" and
    // "image") whose screenshot is missing or was modified more than 86399 s
    // before `now` (or lies in the future). Image paths are relative to the
    // folder "html" of the working directory.
    static QString staleBlockList(const QList<QVariantMap> &blocks, const QDateTime &now);

    // The page-loading child and the markup tool of the last scan (tests,
    // benchmarks).
    const QProcess &loaderProcess() const { return m_loaderProcess; }
    const QProcess &markupProcess() const { return m_markupProcess; }

private slots:
    void parseContent();

private:
    void updateBlockImages(int pageId);
    void updateLinkRanks();
    void onLoaderError(QProcess::ProcessError error);
    void endScan(ScannerData *page);
    void endScan(ScannerData *page, int state);

    std::unique_ptr<DataBase> m_database;
    std::unique_ptr<HtmlParser> m_parser;
    ScannerData *m_current = nullptr;
    bool m_scanning = false; // between scan() and the scan's completeLoad
    bool m_stopped = false; // after killProcesses()
    quint32 m_previousTime = 0; // the record's scan time before this scan's stamp
    bool m_previousFirstScan = false;
    AnalysisModule *m_linkStore = nullptr; // lives in m_linkStoreThread, deleted at its end
    std::unique_ptr<QThread> m_linkStoreThread;
    QProcess m_markupProcess;
    QProcess m_loaderProcess;
    QTimer m_killTimer;
    Programs m_programs;
};

} // namespace kv::scanner
