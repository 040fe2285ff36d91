#pragma once

#include <QString>
#include <QStringList>

namespace kv::test {

// How close an extracted article comes to a reference text, word by word.
struct ArticleScore
{
    double precision = 0; // words in common / words extracted
    double recall = 0; // words in common / words of the reference
    double f1 = 0; // their harmonic mean
};

// The text a reader sees of an HTML fragment: the tags go (block elements and
// line breaks part words, inline elements do not), the contents of script and
// style elements are dropped, and character references are decoded.
QString visibleText(const QString &html);

// The words of a text: maximal runs of letters and digits, lower-cased. In the
// scripts written without spaces (Han, Hiragana, Katakana) each letter is a
// word of its own.
QStringList textTokens(const QString &text);

// Words in common are counted as multisets. An empty side against a non-empty
// one scores 0; two empty sides score 1.
ArticleScore scoreTokens(const QStringList &extracted, const QStringList &reference);
ArticleScore scoreArticle(const QString &extractedHtml, const QString &referenceHtml);

} // namespace kv::test
