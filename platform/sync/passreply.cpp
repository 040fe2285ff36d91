#include "platform/sync/passreply.h"

#include <charconv>
#include <utility>

namespace kv::platform {

namespace ReplyItem {

namespace {

constexpr int numberRoom = 20; // digits and sign of a qint64

// A text in quotes and a number, written at the end of `text`.
void appendQuoted(QByteArray *text, const QString &value)
{
    // Base64, hexadecimal or a checked ASCII address: nothing to escape.
    const int at = text->size();
    text->resize(at + value.size() + 2);
    char *out = text->data() + at;
    *out++ = '"';
    for (const QChar c : value)
        *out++ = c.unicode() > 0xff ? '?' : char(c.unicode()); // as toLatin1()
    *out = '"';
}

void appendNumber(QByteArray *text, qint64 value)
{
    char digits[numberRoom + 1];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    text->append(digits, int(written.ptr - digits));
}

QByteArray quoted(const QString &text)
{
    QByteArray out;
    appendQuoted(&out, text);
    return out;
}

QByteArray number(qint64 value)
{
    QByteArray out;
    appendNumber(&out, value);
    return out;
}

QByteArray list(std::initializer_list<QByteArray> values)
{
    QByteArray text = "[";
    bool first = true;
    for (const QByteArray &value : values) {
        if (!first)
            text += ',';
        first = false;
        text += value;
    }
    return text + ']';
}

} // namespace

QByteArray channel(qint64 id, const QString &name)
{
    return list({ number(id), quoted(name) });
}

QByteArray link(const LinkItem &item)
{
    // Every link of a pass goes through here: written into one text of its
    // size, the same bytes as list() gives.
    QByteArray text;
    text.reserve(item.hash.size() + item.url.size() + item.title.size() + item.page.size() + item.href.size() + 5 * 2
        + 3 * numberRoom + 9);
    text += '[';
    appendQuoted(&text, item.hash);
    text += ',';
    appendNumber(&text, item.value);
    text += ',';
    appendNumber(&text, item.date);
    text += ',';
    appendQuoted(&text, item.url);
    text += ',';
    appendQuoted(&text, item.title);
    text += ',';
    appendQuoted(&text, item.page);
    text += ',';
    appendQuoted(&text, item.href);
    text += ',';
    appendNumber(&text, item.channel);
    text += ']';
    return text;
}

QByteArray page(const QString &url)
{
    return list({ quoted(QStringLiteral("0")), quoted(url), quoted(pageMarker()), number(0) });
}

QByteArray block(const BlockItem &item)
{
    return list({ quoted(QString::number(item.channel)), quoted(item.url), quoted(item.path), number(item.ban) });
}

QByteArray favorite(const FavoriteItem &item)
{
    return list({ quoted(item.key),
        number(item.date),
        quoted(item.url),
        quoted(item.title),
        quoted(item.page),
        quoted(item.href) });
}

QByteArray group(const GroupItem &item)
{
    return list({ number(item.key), quoted(item.name), quoted(item.keywords) });
}

QByteArray text(const QString &text)
{
    return quoted(text);
}

} // namespace ReplyItem

namespace {

// Writes "key":[a,b,..] members and "key":{..} objects, with commas between,
// into one text of the room it was given.
class Writer
{
public:
    explicit Writer(int room)
    {
        m_text.reserve(room);
        m_text += '{';
    }

    void list(const char *key, const QByteArrayList &items)
    {
        if (items.isEmpty())
            return;
        separate();
        m_text += '"';
        m_text += key;
        m_text += "\":[";
        for (int i = 0; i < items.size(); ++i) {
            if (i > 0)
                m_text += ',';
            m_text += items.at(i);
        }
        m_text += ']';
    }

    // An object of lists, left out when all of them are empty.
    void object(const char *key, std::initializer_list<std::pair<const char *, const QByteArrayList *>> members)
    {
        bool empty = true;
        for (const auto &member : members)
            empty = empty && member.second->isEmpty();
        if (empty)
            return;
        separate();
        m_text += '"';
        m_text += key;
        m_text += "\":{";
        m_fresh = true;
        for (const auto &member : members)
            list(member.first, *member.second);
        m_text += '}';
        m_fresh = false;
    }

    void raw(const char *member)
    {
        separate();
        m_text += member;
    }

    QByteArray take()
    {
        m_text += '}';
        return std::move(m_text);
    }

private:
    void separate()
    {
        if (!m_fresh)
            m_text += ',';
        m_fresh = false;
    }

    QByteArray m_text;
    bool m_fresh = true;
};

} // namespace

int PassReply::itemCount() const
{
    return channels.size() + links.size() + blocks.size() + removedBlocks.size() + favorites.size()
        + removedFavorites.size() + groups.size() + readMarks.size() + emails.size();
}

QByteArray PassReply::text() const
{
    if (channelIds.isEmpty() && itemCount() == 0 && !more && !full)
        return QByteArrayLiteral("[]");
    // Room for every item and a comma after each, and the keys around them.
    int room = 256;
    for (const QByteArrayList *items : { &channelIds,
             &channels,
             &links,
             &blocks,
             &removedBlocks,
             &favorites,
             &removedFavorites,
             &groups,
             &readMarks,
             &emails }) {
        for (const QByteArray &item : *items)
            room += item.size() + 1;
    }
    Writer w(room);
    if (full)
        w.raw("\"full\":1");
    // The outer "chn" stands before its inner "chn"; "idnew" first, so that a
    // device numbers its own channels before it meets the others.
    w.object("chn", { { "idnew", &channelIds }, { "chn", &channels } });
    w.object("lnk", { { "new", &links } });
    w.object("blk", { { "new", &blocks }, { "rm", &removedBlocks } });
    w.object("fav", { { "new", &favorites }, { "rm", &removedFavorites } });
    w.object("flt", { { "new", &groups } });
    w.list("rdd", readMarks);
    w.list("eml", emails);
    if (more)
        w.raw("\"get_me_more\":1");
    return w.take();
}

} // namespace kv::platform
