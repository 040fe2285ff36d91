/*
 * Checks, makes, locates, masks and reads device keys, where a key is eight random 32-bit words
 * written as 64 lower-case hexadecimal digits. generate and isWellFormed agree on that shape, and
 * read hands back a file's content only when it passes isWellFormed, so a damaged file reads as no
 * key.
 */
#include "common/devicekey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "common/programfolder.h"

namespace kv::DeviceKey {

namespace {
// Each 32-bit word becomes 8 hexadecimal digits, so keyDigits is 64.
constexpr int keyWords = 8; // 256 bits
constexpr int keyDigits = keyWords * 8;
} // namespace

bool isWellFormed(const QString &key)
{
    if (key.size() != keyDigits)
        return false;
    for (const QChar c : key) {
        // Upper-case digits fail: "A" is refused, matching toHex, which writes lower case.
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

QString generate()
{
    quint32 words[keyWords];
    QRandomGenerator::system()->fillRange(words);
    // toHex gives two digits for each of the 32 bytes, so every result has the 64 digits
    // isWellFormed wants.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

QString pathForDatabase(const QString &database)
{
    return QFileInfo(database).dir().filePath(fileName());
}

QString pathForUser(qint64 userId)
{
    return ProgramFolder::userFolder(userId) + QLatin1Char('/') + fileName();
}

QString maskedInText(const QString &text)
{
    // Escaped characters are consumed as pairs, so "key":"a\"b" is masked whole; a member whose
    // value is not a string is left alone.
    static const QRegularExpression member(QStringLiteral(R"("key"\s*:\s*"(?:[^"\\]|\\.)*")"));
    QString masked = text;
    masked.replace(member, QStringLiteral("\"key\":\"***\""));
    return masked;
}

QString read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Up to 66 bytes leave room for a line ending; a longer file is cut there and then fails the
    // check.
    const QString key = QString::fromLatin1(file.read(keyDigits + 2).trimmed());
    return isWellFormed(key) ? key : QString();
}

} // namespace kv::DeviceKey
