#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace kv {

// Small helpers for comparing and cleaning texts: word shingles, tag stripping
// and the reduction of a text to its significant words (words of more than
// three letters that are not Russian function words).
class TextTools
{
public:
    TextTools();

    struct WordStatistics
    {
        int length = 0; // letters and digits of the kept words together
        int count = 0; // number of kept words
    };

    // Same value as kv::stringHash; kept here for callers that hold a TextTools.
    int stringHash(const char *data, int length) const;

    // Hashes of every run of n consecutive words (split at spaces, empty parts
    // skipped), the words of a run concatenated without separator and hashed
    // over their local 8-bit bytes. A text of fewer than n words gives one hash
    // of all its words; a text without words gives none.
    QList<int> shingleHashes(const QString &text, int n) const;
    // Percentage of the entries of a that also occur in b; 0 when a is empty.
    double shingleOverlap(const QList<int> &a, const QList<int> &b) const;

    // Finds each opening "<tag" (case-insensitive) and the next "</tag>" after it.
    // whole: removes the element with its content; otherwise leaves the empty
    // element "<tag></tag>". An opening without a closing is left as it is.
    QString stripTag(const QString &text, const QString &tag, bool whole) const;
    // The same as stripTag(text, tag, false) on bytes, with a case-sensitive search.
    QByteArray stripTag(const QByteArray &bytes, const QByteArray &tag) const;

    // Entities to spaces, lower case, letters and digits only; a null text when
    // the result is a function word or has three letters or fewer.
    QString cleanWord(const QString &word) const;
    WordStatistics wordStatistics(const QString &text) const;
    // The kept words of the text, cleaned and joined with single spaces.
    QString significantText(const QString &text) const;
    bool isInsignificant(const QString &text) const;

    // The function words, each between two "|"; the text starts and ends with "|".
    const QString &functionWords() const { return m_functionWords; }

private:
    QString m_functionWords;
};

} // namespace kv
