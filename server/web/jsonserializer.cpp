/*
 * serializeJson walks a QVariant recursively: writeValue looks at its type and hands it to the
 * writer for texts, reals, objects or lists, and each writer appends to the one output buffer.
 * writeText escapes every UTF-16 unit above 127, so the output stays ASCII. A text that holds a
 * surrogate goes through Qt's own JSON writer first. writeObject sorts the keys before it writes
 * them, so equal maps always give the same bytes.
 */
#include "server/web/jsonserializer.h"

#include <algorithm>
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

// Declared ahead because writeObject and writeList call back into it for their nested values.
void writeValue(const QVariant &value, QByteArray &out);

const char hexDigits[] = "0123456789abcdef";

void writeEscape(ushort unit, QByteArray &out)
{
    out += "\\u";
    out += hexDigits[(unit >> 12) & 0xf];
    out += hexDigits[(unit >> 8) & 0xf];
    out += hexDigits[(unit >> 4) & 0xf];
    out += hexDigits[unit & 0xf];
}

void writeText(const QString &text, QByteArray &out)
{
    // Every character above 127 as a \u escape, and below 32 as Qt's JSON
    // writer escapes it. A text with a surrogate goes through that writer,
    // which decides what a lone one becomes; a pair gives two escapes.
    const bool plain = std::none_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.isSurrogate();
    });
    if (!plain) {
        // Qt's writer wraps the text as ["…"]; chop(1) drops the "]" and remove(0, 1) the "[",
        // which leaves the text with its quotes and escapes.
        QByteArray written = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
        written.chop(1);
        written.remove(0, 1);
        const QString quoted = QString::fromUtf8(written);
        for (const QChar c : quoted) {
            if (c.unicode() < 128)
                out += char(c.unicode());
            else
                writeEscape(c.unicode(), out);
        }
        return;
    }
    out += '"';
    for (const QChar c : text) {
        const ushort unit = c.unicode();
        if (unit >= 128) {
            writeEscape(unit, out);
            continue;
        }
        switch (unit) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (unit < 0x20)
                writeEscape(unit, out);
            else
                out += char(unit);
        }
    }
    out += '"';
}

void writeReal(double value, QByteArray &out)
{
    // JSON has no form for NaN or for the infinities.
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
    // With no keys the loop writes nothing, so an empty object is "{  }".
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
    // An invalid QVariant reports UnknownType, so it is written as null.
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
        // Unsigned values are widened to unsigned long long, so a value above the largest qint64
        // keeps its digits.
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
        // A QStringList converts to a list of string variants, so it is written like any other
        // list.
        writeList(value.toList(), out);
        return;
    default:
        break;
    }
    // Any other type, a date for example, is written as its text when QVariant can convert it to
    // one.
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
