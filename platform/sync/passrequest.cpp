/*
 * Reads one device's JSON request into a PassRequest in two stages. readEnvelope() parses the
 * text, retrying it as Latin-1 turned into UTF-8, then checks uid, pid and the optional
 * credential. readLists() uses a ListReader to fetch each list by outer and inner key, and fails
 * the whole request on a misplaced list or one over its PassLimits count. It then passes every
 * item through small checkers (whole numbers, hexadecimal keys, canonical base64 UTF-8, plain
 * addresses), keeping good items and counting the rest in `dropped`. Texts are kept exactly as
 * received, still in base64, so makeLinkBodies() can write reply bodies from them unchanged.
 */
#include "platform/sync/passrequest.h"

#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextCodec>
#include <QVarLengthArray>

#include "common/devicekey.h"
#include "common/jsonreader.h"
#include "common/protocolid.h"
#include "platform/sync/passreply.h"

namespace kv::platform {

namespace {

// The lists a request may carry, by their keys in the request's object.
const QLatin1String channelList("chn");
const QLatin1String blockList("blk");
const QLatin1String groupList("flt");
const QLatin1String favoriteList("fav");
const QLatin1String addressList("eml");
const QLatin1String linkList("lnk");

constexpr qint64 maxHash = 4294967295LL; // hashes and keys are unsigned 32-bit numbers
constexpr qint64 maxId = 2147483647LL; // channel ids, flags
constexpr qint64 maxDate = 9007199254740991LL; // the largest whole number a JSON reader keeps exact

// The raw text a device writes in place of a page item's path.
const QString pageMarker = QStringLiteral("null");

// Accepts only a JSON number that is whole and within 0..max: with maxHash, 4294967295 passes,
// while 4294967296, -1 and 3.5 fail.
bool wholeNumber(const QJsonValue &value, qint64 max, qint64 *out)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The negated range test also rejects NaN, since every comparison with NaN is false.
    if (!(number >= 0 && number <= static_cast<double>(max)) || std::floor(number) != number)
        return false;
    *out = static_cast<qint64>(number);
    return true;
}

bool hexKey(const QJsonValue &value, QString *out)
{
    // Anchored, so the whole string must be exactly 32 hexadecimal digits; either case is accepted
    // and kept as sent.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    if (!value.isString() || !hex.match(value.toString()).hasMatch())
        return false;
    *out = value.toString();
    return true;
}

// The value of a base64 digit, or -1.
int base64Digit(ushort c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Base64 of a UTF-8 text as a device writes it: canonical (groups of four
// digits, the last one padded with '=', nothing in the padding's bits, so it
// reads back to the same characters), valid UTF-8 once decoded, and at most
// `most` bytes (PassLimits::textBytes unless said). Decoded on the way,
// without a copy of the text.
bool base64Text(const QJsonValue &value, QString *out, bool mayBeEmpty = true, int most = PassRequest::maxTextBytes)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (text.isEmpty()) {
        out->clear();
        return mayBeEmpty;
    }
    const int size = text.size();
    if (size % 4 != 0)
        return false;
    // Two '=' mean one byte less than a full group, one '=' two less: a 4-digit text ending in one
    // '=' decodes to 3 - 1 = 2 bytes.
    const int padding = text.endsWith(QLatin1String("==")) ? 2 : text.endsWith(QLatin1Char('=')) ? 1 : 0;
    const int bytes = size / 4 * 3 - padding;
    // The size is checked before decoding, so an oversized text never gets a buffer.
    if (bytes > most)
        return false;
    QVarLengthArray<char, 1024> decoded(bytes);
    const QChar *digits = text.constData();
    quint32 bits = 0;
    int pending = 0; // bits not yet written
    int written = 0;
    // Padding digits are skipped. An '=' anywhere else has no digit value and fails the text, as
    // does any character outside the alphabet.
    for (int i = 0; i < size - padding; ++i) {
        const int digit = base64Digit(digits[i].unicode());
        if (digit < 0)
            return false;
        bits = (bits << 6) | quint32(digit);
        pending += 6;
        // Each full 8 bits becomes a byte and only the leftover low bits are kept: four digits
        // give 24 bits and three bytes, with nothing left.
        if (pending >= 8) {
            pending -= 8;
            decoded[written++] = char(bits >> pending);
            bits &= (1u << pending) - 1;
        }
    }
    // Leftover bits must be zero. With one '=', three digits give 18 bits, 16 are written and the
    // last 2 must be zero; otherwise another text would decode the same.
    if (bits != 0)
        return false;
    // MIB 106 is UTF-8.
    static QTextCodec *const utf8 = QTextCodec::codecForMib(106); // looked up once: a search under a lock
    QTextCodec::ConverterState state;
    utf8->toUnicode(decoded.constData(), written, &state);
    // invalidChars catches bad sequences, and remainingChars catches a multi-byte character cut
    // off at the end.
    if (state.invalidChars > 0 || state.remainingChars > 0)
        return false;
    *out = text;
    return true;
}

// An address that a device's list reading can carry: printable ASCII without
// the characters that delimit items and lists.
bool address(const QJsonValue &value, QString *out)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    // After the check below every character is ASCII, so this character count equals the byte
    // count.
    if (text.isEmpty() || text.size() > PassRequest::maxTextBytes)
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Rules out control and non-ASCII characters, and the quote, backslash, comma, brackets
        // and braces that ReplyItem writes unescaped and that devices split replies on.
        if (u < 0x20 || u > 0x7e || QStringLiteral("\"\\,[]{}").contains(c))
            return false;
    }
    *out = text;
    return true;
}

bool channelName(const QJsonValue &value, QString *out)
{
    // A channel name may not be empty, unlike most texts.
    return base64Text(value, out, false);
}

bool renamedChannel(const QJsonValue &value, ChannelItem *item)
{
    const QJsonArray a = value.toArray();
    // toArray() of a non-array is empty, but isArray() is tested too. The server id must be
    // positive, so 0 fails.
    return value.isArray() && a.size() == 2 && wholeNumber(a.at(0), maxId, &item->id) && item->id > 0
        && channelName(a.at(1), &item->name);
}

bool link(const QJsonValue &value, LinkItem *item)
{
    const QJsonArray a = value.toArray();
    // The fields are checked in order and stop at the first bad one. A partly filled item is then
    // thrown away by the caller.
    return value.isArray() && a.size() == 8 && hexKey(a.at(0), &item->hash)
        && wholeNumber(a.at(1), maxHash, &item->value) && wholeNumber(a.at(2), maxDate, &item->date)
        && base64Text(a.at(3), &item->url) && base64Text(a.at(4), &item->title) && base64Text(a.at(5), &item->page)
        && base64Text(a.at(6), &item->href) && wholeNumber(a.at(7), maxId, &item->channel);
}

bool favorite(const QJsonValue &value, FavoriteItem *item)
{
    const QJsonArray a = value.toArray();
    return value.isArray() && a.size() == 6 && hexKey(a.at(0), &item->key) && wholeNumber(a.at(1), maxDate, &item->date)
        && base64Text(a.at(2), &item->url) && base64Text(a.at(3), &item->title) && base64Text(a.at(4), &item->page)
        && base64Text(a.at(5), &item->href);
}

bool group(const QJsonValue &value, GroupItem *item)
{
    const QJsonArray a = value.toArray();
    // Keywords have their own byte limit instead of maxTextBytes.
    return value.isArray() && a.size() == 3 && wholeNumber(a.at(0), maxHash, &item->key)
        && base64Text(a.at(1), &item->name) && base64Text(a.at(2), &item->keywords, true, PassLimits::keywordBytes);
}

// The request's lists, by outer and inner key; a list present in any other
// form than an array fails the request.
class ListReader
{
public:
    explicit ListReader(const QJsonObject &object)
        : m_object(object)
    { }

    // The array of `outer` (no inner key) or of outer.inner; empty when missing.
    QJsonArray list(const QString &outer, const QString &inner = QString())
    {
        // After the first error every later call returns empty, so error() reports that first one.
        // A missing outer key is not an error.
        if (!m_error.isEmpty() || !m_object.contains(outer))
            return {};
        const QJsonValue value = m_object.value(outer);
        if (inner.isEmpty())
            return arrayOf(value, outer);
        // The outer key is present, but an inner list was asked for and the value is not an
        // object.
        if (!value.isObject()) {
            m_error = QStringLiteral("bad list ") + outer;
            return {};
        }
        const QJsonObject object = value.toObject();
        if (!object.contains(inner))
            return {};
        return arrayOf(object.value(inner), outer + QLatin1Char('.') + inner);
    }

    QString error() const { return m_error; }

private:
    QJsonArray arrayOf(const QJsonValue &value, const QString &name)
    {
        if (!value.isArray())
            m_error = QStringLiteral("bad list ") + name;
        // On a non-array this still returns an empty array. Callers check error() only after all
        // reads.
        return value.toArray();
    }

    QJsonObject m_object;
    QString m_error;
};

} // namespace

bool PassRequest::readEnvelope(const QByteArray &text, QJsonObject *object, QString *reason)
{
    QJsonParseError error;
    QJsonDocument document = kv::readJson(text, &error);
    // A parse failure in UTF-8 gets a second try with each byte read as one Latin-1 character.
    if (error.error != QJsonParseError::NoError) // kv_sync writes its request in Latin-1
        document = kv::readJson(QString::fromLatin1(text).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *reason = QStringLiteral("not a JSON object");
        return false;
    }
    *object = document.object();
    uid = protocolId(object->value(QStringLiteral("uid")));
    pid = protocolId(object->value(QStringLiteral("pid")));
    // A zero id from protocolId() is rejected.
    if (uid == 0) {
        *reason = QStringLiteral("bad uid");
        return false;
    }
    if (pid == 0) {
        *reason = QStringLiteral("bad pid");
        return false;
    }
    const QJsonValue credential = object->value(QStringLiteral("key"));
    // The credential is optional. When absent, `key` keeps its empty default; when malformed, it
    // is cleared so a bad value never stays set.
    if (!credential.isUndefined()) {
        key = credential.toString();
        if (!DeviceKey::isWellFormed(key)) {
            key.clear();
            *reason = QStringLiteral("bad device credential");
            return false;
        }
    }
    return true;
}

bool PassRequest::hasLists(const QJsonObject &object)
{
    // Presence alone counts, even of an empty or malformed list.
    for (const QLatin1String list : { channelList, blockList, groupList, favoriteList, addressList, linkList }) {
        if (object.contains(list))
            return true;
    }
    return false;
}

void PassRequest::makeLinkBodies()
{
    // Each body is made for the channel as the device sent it.
    for (LinkItem &link : links)
        link.body = ReplyItem::link(link);
}

bool PassRequest::readLists(const QJsonObject &object, QString *reason)
{
    ListReader reader(object);
    const QJsonArray channelsNew = reader.list(channelList, QStringLiteral("new"));
    const QJsonArray channelsChanged = reader.list(channelList, QStringLiteral("chg"));
    const QJsonArray blocksNew = reader.list(blockList, QStringLiteral("new"));
    const QJsonArray blocksRemoved = reader.list(blockList, QStringLiteral("rm"));
    const QJsonArray groupsNew = reader.list(groupList, QStringLiteral("new"));
    const QJsonArray favoritesNew = reader.list(favoriteList, QStringLiteral("new"));
    const QJsonArray favoritesRemoved = reader.list(favoriteList, QStringLiteral("rm"));
    const QJsonArray addresses = reader.list(addressList);
    const QJsonArray linksNew = reader.list(linkList, QStringLiteral("new"));
    const QJsonArray marks = reader.list(linkList, QStringLiteral("rdd"));
    // All lists are read before the error is checked, relying on ListReader keeping the first
    // failure.
    if (!reader.error().isEmpty()) {
        *reason = reader.error();
        return false;
    }
    const std::pair<const QJsonArray &, int> limited[] = {
        { linksNew, PassLimits::links },
        { marks, PassLimits::readMarks },
        { channelsNew, PassLimits::newChannels },
        { channelsChanged, PassLimits::renamedChannels },
        { blocksNew, PassLimits::blocks },
        { blocksRemoved, PassLimits::removedBlocks },
        { groupsNew, PassLimits::groups },
        { favoritesNew, PassLimits::favorites },
        { favoritesRemoved, PassLimits::removedFavorites },
        { addresses, PassLimits::emails },
    };
    // Counts are checked before any item is read, so an oversized list fails the request at once
    // instead of having its items dropped.
    for (const auto &[list, most] : limited) {
        if (list.size() > most) {
            *reason = QStringLiteral("request too large");
            return false;
        }
    }

    // Each list through its item reader: good items are kept, the others counted.
    const auto take = [this](const QJsonArray &list, auto read, auto &into) {
        for (const QJsonValue &value : list) {
            // A fresh, value-initialised item of the target list's element type for each value, so
            // fields of a rejected item never carry over.
            typename std::decay_t<decltype(into)>::value_type item {};
            if (read(value, &item))
                into.append(item);
            else
                ++dropped;
        }
    };
    take(channelsNew, channelName, newChannels);
    take(channelsChanged, renamedChannel, renamedChannels);
    for (const QJsonValue &value : blocksNew) {
        const QJsonArray a = value.toArray();
        BlockItem item;
        // The path (index 3) is checked below, since it decides between a block and a page.
        const bool shaped = value.isArray() && a.size() == 5 && wholeNumber(a.at(0), maxHash, &item.key)
            && wholeNumber(a.at(1), maxId, &item.channel) && base64Text(a.at(2), &item.url, false)
            && wholeNumber(a.at(4), maxId, &item.ban);
        // A path equal to the raw "null" marker, not base64, makes this a page: only its URL is
        // kept, while its key, channel and ban are discarded.
        if (shaped && a.at(3).toString() == pageMarker)
            pages.append(item.url);
        else if (shaped && base64Text(a.at(3), &item.path, false))
            blocks.append(item);
        else
            ++dropped;
    }
    take(
        blocksRemoved,
        [](const QJsonValue &value, qint64 *key) {
            return wholeNumber(value, maxHash, key);
        },
        removedBlocks);
    take(groupsNew, group, groups);
    take(favoritesNew, favorite, favorites);
    // Removed favourites and read marks must each be exactly 32 hexadecimal digits.
    take(favoritesRemoved, hexKey, removedFavorites);
    take(addresses, address, emails);
    take(linksNew, link, links);
    take(marks, hexKey, readMarks);
    return true;
}

int PassRequest::itemCount() const
{
    // Pages count as items here, and dropped items do not.
    return newChannels.size() + renamedChannels.size() + blocks.size() + pages.size() + removedBlocks.size()
        + groups.size() + favorites.size() + removedFavorites.size() + emails.size() + links.size() + readMarks.size();
}

} // namespace kv::platform
