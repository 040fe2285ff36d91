#include "common/sequencealigner.h"

#include <algorithm>

#include <QStringList>

#include "common/stringhash.h"

namespace kv {

SequenceAligner::SequenceAligner(const QVector<int> &first, const QVector<int> &second)
    : m_first(first)
    , m_second(second)
{ }

SequenceAligner SequenceAligner::fromTexts(const QString &first, const QString &second)
{
    return SequenceAligner(lineHashes(first), lineHashes(second));
}

QVector<int> SequenceAligner::lineHashes(const QString &text)
{
    QVector<int> hashes;
    if (text.isEmpty())
        return hashes;
    // Only an empty text has no lines; "a\n" splits into "a" and an empty last line, so a trailing
    // newline counts as one more line.
    const QStringList lines = text.split(QLatin1Char('\n'));
    hashes.reserve(lines.size());
    for (const QString &line : lines)
        hashes.append(stringHash(line.toLocal8Bit()));
    return hashes;
}

QString SequenceAligner::align() const
{
    QString script;
    // Each step consumes at least one element of either side, so the script has between max(n, m)
    // and n + m letters.
    script.reserve(m_first.size() + m_second.size());
    alignRange(m_first.cbegin(), m_first.size(), m_second.cbegin(), m_second.size(), script);
    return script;
}

// Edit costs of the last row of the table for a against every prefix of b
// (reversed: for the reversed a against every suffix of b, read backwards).
void SequenceAligner::lastRow(Iterator a, int n, Iterator b, int m, bool reversed, QVector<int> &row)
{
    row.resize(m + 1);
    for (int j = 0; j <= m; ++j)
        row[j] = j;
    for (int i = 1; i <= n; ++i) {
        const int ai = reversed ? a[n - i] : a[i - 1];
        // diagonal keeps the previous row's value at j - 1 before it is overwritten, which lets
        // one row serve as both the old and the new row.
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= m; ++j) {
            const int bj = reversed ? b[m - j] : b[j - 1];
            const int substitution = diagonal + (ai == bj ? 0 : 1);
            diagonal = row[j];
            row[j] = qMin(qMin(row[j] + 1, row[j - 1] + 1), substitution);
        }
    }
}

// Full table with trace-back; used once one side has a single element, so
// the table stays linear in size.
void SequenceAligner::alignSmall(Iterator a, int n, Iterator b, int m, QString &script)
{
    QVector<int> table((n + 1) * (m + 1));
    const auto at = [&](int i, int j) -> int & {
        return table[i * (m + 1) + j];
    };
    for (int i = 0; i <= n; ++i)
        at(i, 0) = i;
    for (int j = 0; j <= m; ++j)
        at(0, j) = j;
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= m; ++j) {
            const int substitution = at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1);
            at(i, j) = qMin(qMin(at(i - 1, j) + 1, at(i, j - 1) + 1), substitution);
        }
    }
    QString steps;
    int i = n;
    int j = m;
    while (i > 0 || j > 0) {
        // Ties go to the diagonal, then M, then I. For example, with a = [5] and b = [5, 7],
        // at(1,2) = 1 matches neither the diagonal (2) nor M (3), so the step is I. At (1,1) the
        // step is N, and the reversed result is "NI".
        if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1)) {
            steps.append(a[i - 1] == b[j - 1] ? QLatin1Char('N') : QLatin1Char('S'));
            --i;
            --j;
        } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
            steps.append(QLatin1Char('M'));
            --i;
        } else {
            steps.append(QLatin1Char('I'));
            --j;
        }
    }
    std::reverse(steps.begin(), steps.end());
    script.append(steps);
}

void SequenceAligner::alignRange(Iterator a, int n, Iterator b, int m, QString &script) const
{
    if (n == 0) {
        script.append(QString(m, QLatin1Char('I')));
        return;
    }
    if (m == 0) {
        script.append(QString(n, QLatin1Char('M')));
        return;
    }
    if (n == 1 || m == 1) {
        alignSmall(a, n, b, m, script);
        return;
    }
    // Here n is at least 2, so both halves are nonempty and every recursive call is smaller.
    const int middle = n / 2;
    QVector<int> upper;
    QVector<int> lower;
    lastRow(a, middle, b, m, false, upper);
    lastRow(a + middle, n - middle, b, m, true, lower);
    int split = 0;
    // lower[m - k] is the second half's cost against b from k on. The strict < below keeps the
    // smallest k among equal costs.
    int best = upper[0] + lower[m];
    for (int k = 1; k <= m; ++k) {
        const int cost = upper[k] + lower[m - k];
        if (cost < best) {
            best = cost;
            split = k;
        }
    }
    // The first half's steps are appended before the second half's, so the script stays in
    // sequence order.
    alignRange(a, middle, b, split, script);
    alignRange(a + middle, n - middle, b + split, m - split, script);
}

} // namespace kv
