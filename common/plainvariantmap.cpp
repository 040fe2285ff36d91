/*
 * Reads a QVariantMap from a version 12 QDataStream by hand and admits only plain value types.
 * readPlainVariantMap reads the entry count and each key, then passes each value to
 * readPlainValue, which switches on the stored type id. Lists go through readList or
 * readStringList, and the inList flag stops a list from holding another list. Every reader stops
 * once the stream status leaves Ok.
 */
#include "common/plainvariantmap.h"

#include <QDataStream>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

namespace kv {

namespace {

// Declared ahead because readList and readPlainValue call each other.
bool readPlainValue(QDataStream &in, QVariant *value, bool inList);

template<typename T> bool readAs(QDataStream &in, QVariant *value)
{
    // Value-initialised, so a failed read stores zero rather than an indeterminate value.
    T field {};
    in >> field;
    *value = QVariant::fromValue(field);
    return in.status() == QDataStream::Ok;
}

// The entries one by one: the count comes from outside.
bool readList(QDataStream &in, QVariantList *list)
{
    quint32 count = 0;
    in >> count;
    // The status is checked each round, so a count far larger than the bytes ends at the first
    // read past the end; nothing is reserved from the count.
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QVariant entry;
        if (!readPlainValue(in, &entry, true))
            return false;
        list->append(entry);
    }
    return in.status() == QDataStream::Ok;
}

bool readStringList(QDataStream &in, QStringList *list)
{
    quint32 count = 0;
    in >> count;
    // As in readList, an oversized count costs only reads up to the end of the bytes.
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString entry;
        in >> entry;
        if (in.status() == QDataStream::Ok)
            list->append(entry);
    }
    return in.status() == QDataStream::Ok;
}

// One QVariant as QVariant::load() reads it from a version 12 stream: its
// type id, its null flag, then the value.
bool readPlainValue(QDataStream &in, QVariant *value, bool inList)
{
    quint32 type = 0;
    // The null flag is one byte in version 12; it is read to keep the stream aligned and is
    // otherwise ignored.
    qint8 isNull = 0;
    in >> type >> isNull;
    if (in.status() != QDataStream::Ok)
        return false;
    switch (type) {
    case QMetaType::UnknownType: {
        // An invalid QVariant is written with an empty text after it.
        QString nothing;
        in >> nothing;
        *value = QVariant();
        return in.status() == QDataStream::Ok;
    }
    case QMetaType::Bool:
        return readAs<bool>(in, value);
    case QMetaType::Int:
        return readAs<qint32>(in, value);
    case QMetaType::UInt:
        return readAs<quint32>(in, value);
    case QMetaType::LongLong:
        return readAs<qint64>(in, value);
    case QMetaType::ULongLong:
        return readAs<quint64>(in, value);
    case QMetaType::Double:
        return readAs<double>(in, value);
    case QMetaType::QChar:
        return readAs<QChar>(in, value);
    case QMetaType::QString:
        return readAs<QString>(in, value);
    case QMetaType::QByteArray:
        return readAs<QByteArray>(in, value);
    case QMetaType::QVariantList:
        // inList is true only for a list's entries, so a list inside a list falls through to
        // ReadCorruptData.
        if (!inList) {
            QVariantList list;
            const bool ok = readList(in, &list);
            *value = list;
            return ok;
        }
        break;
    case QMetaType::QStringList:
        if (!inList) {
            QStringList list;
            const bool ok = readStringList(in, &list);
            *value = list;
            return ok;
        }
        break;
    default:
        break;
    }
    // Reached for every refused type id and for nested lists; the status set here makes each
    // enclosing loop stop.
    in.setStatus(QDataStream::ReadCorruptData);
    return false;
}

} // namespace

void readPlainVariantMap(QDataStream &in, QVariantMap *map)
{
    quint32 count = 0;
    in >> count;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        in >> key;
        QVariant value;
        if (in.status() != QDataStream::Ok || !readPlainValue(in, &value, false))
            return;
        // insert replaces an earlier value under the same key, so the last duplicate wins.
        map->insert(key, value);
    }
}

} // namespace kv
