#pragma once

#include <QString>

namespace kv::sync {

// The request of a pass: one line of JSON, built by concatenation,
//
//   {"uid":U,"pid":P,"key":"K" <chn> <blk> <flt> <fav> <eml> <lnk>}
//
// with the ids unquoted, K the device's credential, and each fragment present
// only when it has items:
//
//   ,"chn":{"new":[..],"chg":[..]}   either list alone when the other is empty
//   ,"blk":{"new":[..],"rm":[..]}    "new": block items, then "," and page items
//   ,"flt":{"new":[..]}
//   ,"fav":{"new":[..],"rm":[..]}
//   ,"eml":[..]
//   ,"lnk":{"new":[..],"rdd":[..]}   read marks alone: ,"lnk":{"rdd":[ .. ]}
//
// No white space anywhere but the two blanks of the read-marks-only form. The
// items of every list come from the steps already joined by ",".
struct RequestItems
{
    QString newChannels; // SyncChannels::collectChannels
    QString renamedChannels; // SyncChannels::collectRenamed
    QString blocks; // SyncBlocks::collectBlocks
    QString pages; // SyncBlocks::collectPages
    QString removedBlocks; // SyncBlocks::collectRemoved
    QString filterGroups; // SyncFilters::collectFilters
    QString favorites; // SyncFav::collectFavorites
    QString removedFavorites; // SyncFav::collectRemoved
    QString emails; // SyncEmail::collectEmails
    QString links; // SyncNewLinks::collectLinks
    QString readMarks; // SyncReaded::collectReaded
};

namespace request {

// `{"uid":U,"pid":P,"key":"K"`: the ids and the device's credential (DeviceKey).
QString head(const QString &userId, const QString &deviceId, const QString &key);
QString channels(const QString &created, const QString &renamed);
QString blocks(const QString &blocks, const QString &pages, const QString &removed);
QString filters(const QString &groups);
QString favorites(const QString &created, const QString &removed);
QString emails(const QString &addresses);
QString links(const QString &created, const QString &readMarks);
QString closing();

// The whole request.
QString text(const QString &userId, const QString &deviceId, const QString &key, const RequestItems &items);

} // namespace request

} // namespace kv::sync
