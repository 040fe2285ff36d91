#pragma once

#include <QString>

#include "scanner/scannerrecords.h"

namespace kv::scanner {

// The new links of scanned pages that the link store could not write yet,
// kept in a file until they are stored, so that a stop, a kill or a crash of
// kv_scanner between a failed write and the next good one loses none of them
// (the page's scan time is stored already, so its next scan would not find
// again the links that have left the page).
//
// The file is "unstored-links.dat" in the folder of the user database (the
// user's own folder), owner-only. It is laid out as a synchronised-links file
// (SyncLinksFile): a count, then one map per link, with the keys below. It is
// replaced as a whole, so a reader never sees half a file.
class LinkSpool
{
public:
    enum class LoadStatus
    {
        Missing, // no file: nothing was waiting
        Loaded,
        SetAside, // the file could not be read whole; renamed to "<name>.failed", "<name>.failed_1", …
    };

    explicit LinkSpool(const QString &path);
    // The spool of the user database `databaseFile`.
    static QString pathFor(const QString &databaseFile);
    QString path() const { return m_path; }

    // Replaces the file by the links, or removes it when there are none.
    bool save(const LinkList &links, QString *error = nullptr) const;
    // The links of the file. A file that cannot be read whole, or holds a
    // record that is no link, is set aside under another name and gives no
    // links; `detail` then says why and where it went.
    LoadStatus load(LinkList *links, QString *detail = nullptr) const;

private:
    QString m_path;
};

} // namespace kv::scanner
