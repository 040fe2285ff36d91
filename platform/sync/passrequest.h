#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "common/framedmessage.h"
#include "common/passlimits.h"

class QJsonObject;

namespace kv::platform {

// The items of one request, checked one by one. Free texts (names, URLs,
// titles, paths, keywords) stay in the base64 form they came in; they are
// sent on exactly as received.
struct ChannelItem
{
    qint64 id = 0; // the server's id of the channel
    QString name;
};

struct LinkItem
{
    QString hash; // syncHash, 32 hexadecimal digits
    qint64 value = 0; // the link's own hash
    qint64 date = 0;
    QString url;
    QString title;
    QString page;
    QString href;
    qint64 channel = 0; // the server's id of its channel, 0 for none
    // The item as a reply carries it, made before the store (see
    // makeLinkBodies()) for the channel above; empty when not made.
    QByteArray body;
};

struct BlockItem
{
    qint64 key = 0;
    qint64 channel = 0;
    QString url; // of its page
    QString path;
    qint64 ban = 0;
};

struct FavoriteItem
{
    QString key; // 32 hexadecimal digits
    qint64 date = 0;
    QString url;
    QString title;
    QString page; // base64 of "null" when it has no page
    QString href;
};

struct GroupItem
{
    qint64 key = 0;
    QString name;
    QString keywords;
};

// One request of a device:
//
//   {"uid":U,"pid":P,"key":K,"chn":{"new":[..],"chg":[..]},"blk":{"new":[..],"rm":[..]},
//    "flt":{"new":[..]},"fav":{"new":[..],"rm":[..]},"eml":[..],"lnk":{"new":[..],"rdd":[..]}}
//
// every list optional; K is the device's credential (DeviceKey). Reading happens in two stages, so that the device can
// be checked before anything but its ids is read: readEnvelope(), then readLists().
// kv_sync keeps its requests within what the server reads of one.
static_assert(PassLimits::requestBytes < qint64(FramedMessage::defaultMaxLength));

struct PassRequest
{
    // What a pass carries at most of each kind, and of each text: see
    // common/passlimits.h.
    static constexpr int maxLinks = PassLimits::links;
    static constexpr int maxReadMarks = PassLimits::readMarks;
    static constexpr int maxTextBytes = PassLimits::textBytes;

    int uid = 0;
    int pid = 0;
    QString key; // empty when the request carries none

    QStringList newChannels; // names
    QList<ChannelItem> renamedChannels;
    QList<BlockItem> blocks;
    QStringList pages; // URLs
    QList<qint64> removedBlocks; // keys
    QList<GroupItem> groups;
    QList<FavoriteItem> favorites;
    QStringList removedFavorites; // keys
    QStringList emails;
    QList<LinkItem> links;
    QStringList readMarks; // syncHashes
    int dropped = 0; // malformed items left out

    // The request as a JSON object, its ids and its credential. False, with
    // the reason, when the text is no JSON object, an id is not a positive
    // whole number or the credential is not one as issued.
    bool readEnvelope(const QByteArray &text, QJsonObject *object, QString *reason);
    // The lists. A list that is not where it belongs, or longer than a
    // device sends (PassLimits), fails the whole request; a malformed item
    // (a text longer than a device sends among them) is only dropped and
    // counted.
    bool readLists(const QJsonObject &object, QString *reason);
    // Whether the request names a list at all.
    static bool hasLists(const QJsonObject &object);
    // Makes each link's body, on a thread other than the one that stores
    // them: the store makes a body again only for a link whose channel is
    // not its user's.
    void makeLinkBodies();

    int itemCount() const;
};

} // namespace kv::platform
