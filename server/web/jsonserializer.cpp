#include "server/web/jsonserializer.h"

#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStringList>
#include <QUrl>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

namespace kv::server {

namespace {

void writeValue(const QVariant &value, QByteArray &out);

void writeText(const QString &text, QByteArray &out)
{
    // Qt's writer gives the quotes and the escapes; only the characters above
    // 127, which it leaves as UTF-8, are ours.
    QByteArray written = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    written.chop(1);
    written.remove(0, 1);
    const QString quoted = QString::fromUtf8(written);
    static const char hex[] = "0123456789abcdef";
    for (const QChar c : quoted) {
        const ushort unit = c.unicode();
        if (unit < 128) {
            out += char(unit);
            continue;
        }
        out += "\\u";
        out += hex[(unit >> 12) & 0xf];
        out += hex[(unit >> 8) & 0xf];
        out += hex[(unit >> 4) & 0xf];
        out += hex[unit & 0xf];
    }
}

void writeReal(double value, QByteArray &out)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    const QByteArray number = QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
    out += number;
    if (!number.contains('.') && !number.contains('e'))
        out += ".0";
}

template<typename Map> void writeObject(const Map &map, QByteArray &out)
{
    QStringList keys = map.keys();
    keys.sort(); // a hash has no order of its own; a map's stays as it is
    out += "{ ";
    bool first = true;
    for (const QString &key : qAsConst(keys)) {
        if (!first)
            out += ", ";
        first = false;
        writeText(key, out);
        out += " : ";
        writeValue(map.value(key), out);
    }
    out += " }";
}

void writeList(const QVariantList &list, QByteArray &out)
{
    out += "[ ";
    bool first = true;
    for (const QVariant &item : list) {
        if (!first)
            out += ", ";
        first = false;
        writeValue(item, out);
    }
    out += " ]";
}

void writeValue(const QVariant &value, QByteArray &out)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        out += "null";
        return;
    case QMetaType::Bool:
        out += value.toBool() ? "true" : "false";
        return;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
        out += QByteArray::number(value.toLongLong());
        return;
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        out += QByteArray::number(value.toULongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        writeReal(value.toDouble(), out);
        return;
    case QMetaType::QString:
        writeText(value.toString(), out);
        return;
    case QMetaType::QByteArray:
        writeText(QString::fromUtf8(value.toByteArray()), out);
        return;
    case QMetaType::QUrl:
        writeText(value.toUrl().toString(), out);
        return;
    case QMetaType::QVariantMap:
        writeObject(value.toMap(), out);
        return;
    case QMetaType::QVariantHash:
        writeObject(value.toHash(), out);
        return;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        writeList(value.toList(), out);
        return;
    default:
        break;
    }
    if (value.canConvert(QMetaType::QString))
        writeText(value.toString(), out);
    else
        out += "null";
}

} // namespace

QByteArray serializeJson(const QVariant &value)
{
    QByteArray out;
    writeValue(value, out);
    return out;
}

} // namespace kv::server
