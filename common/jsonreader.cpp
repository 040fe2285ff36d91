#include "common/jsonreader.h"

#include <cstring>
#include <vector>

#include <QSet>
#include <QString>

namespace kv {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the code point of the UTF-8 sequence at `*at` as UTF-16 and moves
// past it. A byte that starts no well-formed sequence stands for itself; Qt
// refuses such a text anyway.
void appendUtf8(const char *&at, const char *end, QString *key)
{
    const auto lead = static_cast<unsigned char>(*at);
    int length = 0;
    uint code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
    }
    if (length == 0 || end - at < length) {
        key->append(QChar(static_cast<ushort>(lead)));
        ++at;
        return;
    }
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(at[i]);
        if ((next & 0xc0u) != 0x80u) {
            key->append(QChar(static_cast<ushort>(lead)));
            ++at;
            return;
        }
        code = (code << 6) | (next & 0x3fu);
    }
    at += length;
    if (QChar::requiresSurrogates(code)) {
        key->append(QChar(QChar::highSurrogate(code)));
        key->append(QChar(QChar::lowSurrogate(code)));
    } else {
        key->append(QChar(static_cast<ushort>(code)));
    }
}

// Moves `*at` from the opening quote of a string past its closing one (or to
// the end of the text). Where `key` is given, it receives the string's text
// as UTF-16 units, as Qt's parser makes them: every \uXXXX escape is one
// unit, so a pair of surrogate escapes equals the character they encode.
void scanString(const char *&at, const char *end, QString *key)
{
    ++at; // the opening quote
    while (at < end) {
        const char c = *at;
        if (c == '"') {
            ++at;
            return;
        }
        if (c != '\\') {
            if (!key)
                ++at;
            else if (static_cast<unsigned char>(c) < 0x80)
                key->append(QLatin1Char(*at++));
            else
                appendUtf8(at, end, key);
            continue;
        }
        ++at; // the backslash
        if (at == end)
            return;
        const char escaped = *at++;
        if (!key)
            continue;
        if (escaped != 'u') {
            // \b \f \n \r \t name control characters; any other escaped byte
            // (\" \\ \/ among them) stands for itself, as Qt reads it.
            static const char names[] = "bfnrt";
            static const char controls[] = "\b\f\n\r\t";
            const char *const name = escaped ? std::strchr(names, escaped) : nullptr;
            key->append(QLatin1Char(name ? controls[name - names] : escaped));
            continue;
        }
        ushort unit = 0;
        int digits = 0;
        for (; digits < 4 && at < end; ++digits) {
            const int value = hexValue(*at);
            if (value < 0)
                break;
            unit = static_cast<ushort>((unit << 4) | static_cast<ushort>(value));
            ++at;
        }
        if (digits == 4)
            key->append(QChar(unit));
        else
            key->append(QLatin1String("\\u")); // cut short: Qt refuses the text
    }
}

struct Level
{
    bool object = false;
    bool expectingKey = false; // after "{" or "," of an object
    QSet<QString> keys;
};

// The offset of the first key an object repeats, or -1.
int repeatedKey(const QByteArray &text)
{
    const char *const begin = text.constData();
    const char *const end = begin + text.size();
    std::vector<Level> open;
    QString key;
    for (const char *at = begin; at < end;) {
        switch (*at) {
        case '"': {
            Level *level = open.empty() ? nullptr : &open.back();
            if (!level || !level->object || !level->expectingKey) {
                scanString(at, end, nullptr);
                break;
            }
            const char *const start = at;
            key.clear();
            scanString(at, end, &key);
            level->expectingKey = false;
            const int before = level->keys.size();
            level->keys.insert(key);
            if (level->keys.size() == before)
                return static_cast<int>(start - begin);
            break;
        }
        case '{':
            open.push_back(Level { true, true, {} });
            ++at;
            break;
        case '[':
            open.push_back(Level { false, false, {} });
            ++at;
            break;
        case '}':
        case ']':
            if (!open.empty())
                open.pop_back();
            ++at;
            break;
        case ',':
            if (!open.empty() && open.back().object)
                open.back().expectingKey = true;
            ++at;
            break;
        default:
            ++at;
            break;
        }
    }
    return -1;
}

} // namespace

QJsonDocument readJson(const QByteArray &text, QJsonParseError *error)
{
    const int repeated = repeatedKey(text);
    if (repeated < 0)
        return QJsonDocument::fromJson(text, error);
    if (error) {
        error->error = QJsonParseError::IllegalValue;
        error->offset = repeated;
    }
    return QJsonDocument();
}

} // namespace kv
