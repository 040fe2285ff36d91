#pragma once

#include <vector>

#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

namespace kv::scanner {

// Groups alike link titles, as the link store needs it.
//
// Two titles are alike when Stemmer's likeness test says so: the same
// language and at least 56 % of the shorter stem list in common. The rule:
// - each title of a batch goes under the last earlier title of the batch that
//   is alike (that one may itself be grouped);
// - each known title, for every alike title j of the batch in batch order,
//   goes under j's parent, or under j when j has none.
//
// Comparing every pair stems each candidate once per reference. Here each
// title is stemmed once and only titles that share a stem are compared; the
// result is the same. The stems of titles are kept for the next call (the
// known titles of a week change little between batches).
class TitleGrouping
{
public:
    struct Result
    {
        // Per title of the batch: the position of its parent in the batch, or -1.
        QVector<int> parentOf;
        // Per alike pair, in the order of the rule: (position of the known
        // title, position in the batch of its new parent). A known title may
        // appear several times; the last entry is its final parent.
        QVector<QPair<int, int>> knownParents;
    };

    Result group(const QStringList &batch, const QStringList &known);

    // One title, reduced to what the likeness test reads.
    struct Key
    {
        bool russian = false;
        int total = 0; // stems, repeats counted
        std::vector<int> unique; // distinct stem numbers, ascending
        int used = 0; // the call that used the title last
    };

private:
    // Makes sure `title` has its key, marked as used by this call.
    void keyOf(const QString &title);

    // Titles seen lately and the numbers of their stems; both are emptied
    // when they have grown far beyond what one call uses.
    QHash<QString, Key> m_keys;
    QHash<QString, int> m_numbers;
    int m_call = 0;
};

} // namespace kv::scanner
