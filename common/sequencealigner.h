#pragma once

#include <QString>
#include <QVector>

namespace kv {

// Aligns two sequences of integers by Hirschberg's divide-and-conquer method
// (memory linear in the shorter sequence) at the least number of edits, and
// describes the alignment as an edit script, one letter per step:
//   "N" element kept, "S" element replaced, "I" element of the second sequence
//   inserted, "M" element of the first sequence missing from the second.
class SequenceAligner
{
public:
    SequenceAligner(const QVector<int> &first, const QVector<int> &second);

    // Sequences of the stringHash values of the lines of two texts (local 8-bit bytes).
    static SequenceAligner fromTexts(const QString &first, const QString &second);
    static QVector<int> lineHashes(const QString &text);

    const QVector<int> &first() const { return m_first; }
    const QVector<int> &second() const { return m_second; }

    QString align() const;

private:
    using Iterator = QVector<int>::const_iterator;

    void alignRange(Iterator a, int n, Iterator b, int m, QString &script) const;
    static void alignSmall(Iterator a, int n, Iterator b, int m, QString &script);
    static void lastRow(Iterator a, int n, Iterator b, int m, bool reversed, QVector<int> &row);

    QVector<int> m_first;
    QVector<int> m_second;
};

} // namespace kv
