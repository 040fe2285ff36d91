/*
 * Prepares, for each parse-flow test, a temporary program install that has user 1, a settings file
 * pointing at that install's own database, and the working directory moved into the install. It
 * also opens a direct SQL connection and uses it to seed page 5 and its config row. Tests then add
 * blocks, links, spam entries and keywords through exec, addBlock and addLink, build a ScannerData
 * with page() and hand it to a TestParser. Results are read back through row and scannerLog.
 * isValid must be checked before use; the destructor flushes the log and leaves the folder before
 * it closes the connection.
 */
#pragma once

// A program folder with a user database prepared for one watched page, and an
// HtmlParser working on it, for the parse-flow tests.

#include <memory>

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include "common/logwriter.h"
#include "common/settings.h"
#include "scanner/htmlparser.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"

namespace kv::test {

// The page id shared by every seeded row and by the ScannerData that page() builds.
constexpr int watchedPage = 5;
// The timestamp of the scan, in the same seconds that addLink subtracts ages from.
constexpr quint32 scanTime = 1709622000;
const QString pageAddress = QStringLiteral("http://harbour.example.org/index.html");

inline QByteArray htmlFixture(const QString &name)
{
    // Fixtures are looked up under the html/ folder of the test data.
    QFile file(kv::test::testDataPath(QStringLiteral("html/") + name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

using TestParser = scanner::HtmlParser;

class ParseFixture
{
public:
    ParseFixture()
    {
        m_install.addUser(1);
        // The process keeps one writer per database file name for its whole
        // life: every fixture names its own file.
        m_install.setSetting(QStringLiteral("about/dbPath"), m_install.databasePath());
        // The settings are switched to this install before the connection and any parser are made.
        setSettingsFile(m_install.filePath(QStringLiteral("configs.ini")));
        QDir::setCurrent(m_install.path()); // the log folder and the advertising lists
        m_db = std::make_unique<SqlConnection>(m_install.databasePath());
        // The && chain stops at the first failed step; when one of the inserts fails, lastError
        // holds its SQL error. The seeded page has the title 'old title' and timeupdate 0, and its
        // config row has the cookie 'old'.
        m_ok = m_install.isValid() && m_db->isOpen()
            && exec(QStringLiteral("insert into page(id, url, title, timeupdate) values(%1, '%2', 'old title', 0)")
                        .arg(watchedPage)
                        .arg(pageAddress))
            && exec(QStringLiteral("insert into config(pageId, hostId, timer, top, cookie, changesCount) "
                                   "values(%1, 1, 1, 1, 'old', 0)")
                        .arg(watchedPage));
    }

    ~ParseFixture()
    {
        // Flushing before leaving the folder makes buffered lines land in this install's Logs.
        LogWriter::instance()->flushAll();
        QDir::setCurrent(QDir::tempPath());
        // The connection is closed explicitly here, before m_install, which was declared first, is
        // destroyed.
        m_db.reset();
    }

    bool isValid() const { return m_ok; }
    TempInstall &install() { return m_install; }

    // Returns true when the SQL error text is empty. An error is recorded only on failure, so it
    // stays until another failure replaces it.
    bool exec(const QString &sql, const QVariantList &values = {})
    {
        const QString error = m_db->exec(sql, values);
        if (!error.isEmpty())
            m_lastError = error;
        return error.isEmpty();
    }

    // Returns the columns of the first result row, or an empty list when the query fails or yields
    // no row.
    QVariantList row(const QString &sql)
    {
        QSqlQuery query(m_db->db());
        QVariantList values;
        if (query.exec(sql) && query.next()) {
            for (int i = 0; i < query.record().count(); ++i)
                values << query.value(i);
        }
        return values;
    }

    QString lastError() const { return m_lastError; }

    // ban and deleted are stored as 0 or 1, and broken is always 0.
    bool addBlock(int id, const QString &path, bool ban, int channelId, const QString &sample, bool deleted = false)
    {
        return exec(QStringLiteral("insert into block(id, pageId, channelId, path, ban, deleted, broken, sample) "
                                   "values(?, ?, ?, ?, ?, ?, 0, ?)"),
            { id, watchedPage, channelId, path, ban ? 1 : 0, deleted ? 1 : 0, sample });
    }

    // A link stored for a page `age` seconds before the scan.
    bool addLink(const QString &url, quint32 age, int showed = 0, int pageId = watchedPage)
    {
        // The date is scanTime minus age: an age of 604800 stores 1709017200.
        return exec(
            QStringLiteral("insert into link(pageId, url, title, hash, showed, date) values(?, ?, 'x', 1, ?, ?)"),
            { pageId, url, showed, uint(scanTime - age) });
    }

    // The lines written to "scanner.log" so far.
    QString scannerLog()
    {
        // Flushes first so that lines still buffered by LogWriter are included.
        LogWriter::instance()->flushAll();
        QFile file(m_install.filePath(QStringLiteral("Logs/scanner.log")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll());
    }

    // url and baseUrl are both pageAddress, and timeupdate defaults to scanTime, so the records
    // the parser builds are dated scanTime.
    static scanner::ScannerData page(const QByteArray &content, bool firstScan = false, quint32 time = scanTime)
    {
        scanner::ScannerData data;
        data.pageId = watchedPage;
        data.configId = 1;
        data.url = QUrl(pageAddress);
        data.baseUrl = QUrl(pageAddress);
        data.title = QStringLiteral("Harbour Gazette - Front page");
        data.content = content;
        data.cookie = QByteArray("session=abc; lang=en");
        data.timeupdate = time;
        data.firstScan = firstScan;
        return data;
    }

private:
    TempInstall m_install;
    std::unique_ptr<SqlConnection> m_db;
    QString m_lastError;
    // Stays false unless every setup step in the constructor succeeded.
    bool m_ok = false;
};

} // namespace kv::test
