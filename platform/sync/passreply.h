#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include "platform/sync/passrequest.h"

namespace kv::platform {

// The items of a reply as devices cut them out, each written once when it is
// stored. Texts (base64, hexadecimal keys, checked addresses) go out exactly
// as they came in; numbers are plain decimal integers.
namespace ReplyItem {

QByteArray channel(qint64 id, const QString &name); // [id,"name"]
QByteArray link(const LinkItem &item); // the item as a device sends it
QByteArray page(const QString &url); // ["0","url","bnVsbA==",0]
QByteArray block(const BlockItem &item); // ["channel","url","path",ban]
QByteArray favorite(const FavoriteItem &item);
QByteArray group(const GroupItem &item);
QByteArray text(const QString &text); // "text": read marks, removed favourites, addresses

// What a reply's page item carries in place of a path: base64 of "null".
inline QString pageMarker()
{
    return QStringLiteral("bnVsbA==");
}

} // namespace ReplyItem

// The reply to one request, written as devices cut it apart (they never parse
// it as JSON):
//
//   {"full":1,"chn":{"idnew":[..],"chn":[..]},"lnk":{"new":[..]},"blk":{"new":[..],"rm":[..]},
//    "fav":{"new":[..],"rm":[..]},"flt":{"new":[..]},"rdd":[..],"eml":[..],"get_me_more":1}
//
// Compact, with every key once: a device finds an outer key at its first
// quoted occurrence, an inner key only before the first "}" after it, and
// "full", "rdd", "eml" and "get_me_more" anywhere. Nothing before a key holds
// its quoted text ("full" goes first, since an address may read "full"), and
// no object holds another. Empty lists and objects are left out, and so are
// the flags that are not set; with nothing at all the reply is "[]".
struct PassReply
{
    QByteArrayList channelIds; // answers to the device's new channels
    QByteArrayList channels;
    QByteArrayList links;
    QByteArrayList blocks; // blocks and pages
    QByteArrayList removedBlocks; // bare keys
    QByteArrayList favorites;
    QByteArrayList removedFavorites;
    QByteArrayList groups;
    QByteArrayList readMarks;
    QByteArrayList emails;
    bool more = false; // deliverable items remain
    // The account has reached its storage quota: the items the request
    // added were not stored (see SyncStore::store()).
    bool full = false;

    QByteArray text() const;
    // The items delivered, answers aside.
    int itemCount() const;
};

} // namespace kv::platform
