#pragma once

#include <QVariantMap>

class QDataStream;

namespace kv {

// Reads one QVariantMap as QDataStream (version 12) writes it, from bytes that
// may be anything: the suite's files that hold such maps (the page hand-off
// file, the synchronised-links file) come from other processes and may be cut
// short, damaged or made up.
//
// Only values of the plain types those files hold are read: bool, the integer
// types, double, QChar, QString, QByteArray, an invalid QVariant, and lists
// (QVariantList, QStringList) of plain values that are no lists. Any other type
// sets the stream's status to ReadCorruptData, and so does a list nested in a
// list. QDataStream's own reading of a QVariant would load any type the
// process has registered (a picture, a type named in the stream) and reserve
// room for whatever count a list announces before reading a single entry;
// here entries are read one by one, so a count no bytes back up ends the
// reading at the end of the bytes.
//
// Where a key occurs twice, the last value counts. On any fault `map` holds
// what was read before it and the stream's status tells the fault.
void readPlainVariantMap(QDataStream &in, QVariantMap *map);

} // namespace kv
