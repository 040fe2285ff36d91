#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>

#include "sync/syncstep.h"

namespace kv::sync {

// Links the scanner found on this device go out under "lnk"/"new"; the
// links of the reply's "lnk"/"new" are handed to kv_scanner in a
// synchronised-links file (SyncLinksFile). kv_sync never writes a link into
// the user database itself: kv_scanner imports the file and stores the links
// as received ones.
//
// An item, in the request and in the reply, is
//   ["<syncHash>",<hash>,<date>,"<b64 url>","<b64 title>","<b64 page url>","<b64 href>",<channel>]
// with the texts in base64 of their UTF-8 bytes and <channel> the server's id
// of the link's channel (0 for none).
// (See SyncStep for how collects and applies work.)
class SyncNewLinks : public SyncStep
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncNewLinks)

public:
    using SyncStep::SyncStep;

    // Collect: the items of "lnk"/"new": links this device found (device 0)
    // and has not sent, of no channel or of a channel the server has numbered,
    // at most PassLimits::links.
    QString collectLinks();
    // Apply: "lnk"/"new" of a reply. Registers the pages the links belong
    // to, then writes the links into a new file of syncLogsDir(). False when
    // the pages' transaction failed or no file could be written: the reply is
    // then not acknowledged and the server sends the links again.
    bool applyLinks(const QString &list);

private:
    // The local id of the channel the server numbers `serverId`; "0" for none.
    QString localChannel(const QString &serverId, QHash<QString, QString> *cache);
    // The local id of the page at `url`; empty when there is none.
    QString localPage(const QString &url, QHash<QString, QString> *cache);
    bool writeFile(const QList<QVariantMap> &records, int newPages);
};

} // namespace kv::sync
