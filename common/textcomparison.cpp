#include "common/textcomparison.h"

#include <vector>

#include <QtGlobal>

namespace kv {

int editDistance(const char *first, int firstLength, const char *second, int secondLength)
{
    const int n = qMax(0, firstLength);
    const int m = qMax(0, secondLength);
    // Two rows of the (n + 1) x (m + 1) table are enough for the distance.
    std::vector<int> previous(static_cast<size_t>(m) + 1);
    std::vector<int> current(static_cast<size_t>(m) + 1);
    for (int j = 0; j <= m; ++j)
        previous[j] = j;
    for (int i = 1; i <= n; ++i) {
        current[0] = i;
        for (int j = 1; j <= m; ++j) {
            const int substitution = previous[j - 1] + (first[i - 1] == second[j - 1] ? 0 : 1);
            current[j] = qMin(qMin(previous[j] + 1, current[j - 1] + 1), substitution);
        }
        previous.swap(current);
    }
    return previous[m];
}

int editDistance(const QByteArray &first, const QByteArray &second)
{
    return editDistance(first.constData(), first.size(), second.constData(), second.size());
}

QByteArray longestCommonSubstring(const QByteArray &first, const QByteArray &second)
{
    const int n = first.size();
    const int m = second.size();
    // run[j]: length of the common run ending at first[i - 1] and second[j - 1].
    std::vector<int> previous(static_cast<size_t>(m) + 1, 0);
    std::vector<int> current(static_cast<size_t>(m) + 1, 0);
    int bestLength = 0;
    int bestEnd = 0; // end (exclusive) of the best run in first
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= m; ++j) {
            current[j] = first.at(i - 1) == second.at(j - 1) ? previous[j - 1] + 1 : 0;
            // ">=": a later run of the same length wins, being the one that starts last.
            if (current[j] > 0 && current[j] >= bestLength) {
                bestLength = current[j];
                bestEnd = i;
            }
        }
        previous.swap(current);
    }
    return first.mid(bestEnd - bestLength, bestLength);
}

} // namespace kv
