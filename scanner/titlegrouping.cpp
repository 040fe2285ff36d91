#include "scanner/titlegrouping.h"

#include <algorithm>
#include <vector>

#include "wordkit/stemmer.h"

namespace kv::scanner {

namespace {

// One title, reduced to what the likeness test reads.
struct Key
{
    bool russian = false;
    int total = 0; // stems, repeats counted
    std::vector<int> unique; // distinct stem numbers, ascending
};

bool alike(const Key &a, const Key &b, int common)
{
    // Stemmer::compareStrings, counted in whole numbers as it does.
    return a.russian == b.russian && a.total > 0 && b.total > 0
        && qint64(common) * 100 >= qint64(std::min(a.total, b.total)) * 56;
}

// Counts, for one title, the stems it shares with each title of the batch.
class Counter
{
public:
    explicit Counter(int size)
        : m_counts(size, 0)
    { }

    // Positions of the batch (below `limit`) that share a stem with `key`,
    // ascending, with their counts in count().
    const std::vector<int> &shared(const Key &key, const std::vector<std::vector<int>> &postings, int limit)
    {
        for (int position : m_touched)
            m_counts[position] = 0;
        m_touched.clear();
        for (int stem : key.unique) {
            if (stem >= int(postings.size()))
                continue;
            for (int position : postings[stem]) {
                if (position >= limit)
                    break;
                if (m_counts[position]++ == 0)
                    m_touched.push_back(position);
            }
        }
        std::sort(m_touched.begin(), m_touched.end());
        return m_touched;
    }

    int count(int position) const { return m_counts[position]; }

private:
    std::vector<int> m_counts;
    std::vector<int> m_touched;
};

} // namespace

const TitleGrouping::Stems &TitleGrouping::stemsOf(const QString &title)
{
    auto next = m_next.constFind(title);
    if (next != m_next.constEnd())
        return *next;
    auto cached = m_cache.constFind(title);
    if (cached != m_cache.constEnd())
        return *m_next.insert(title, *cached);

    // The text constructor stems as init() does, without keeping the title.
    Stemmer stemmer(title);
    Stems stems;
    stems.russian = stemmer.language == QLatin1String("rus");
    stems.stems = stemmer.stems;
    return *m_next.insert(title, stems);
}

TitleGrouping::Result TitleGrouping::group(const QStringList &batch, const QStringList &known)
{
    QHash<QString, int> numbers; // stem -> number
    auto keyOf = [&](const QString &title) {
        const Stems &stems = stemsOf(title);
        Key key;
        key.russian = stems.russian;
        key.total = stems.stems.size();
        key.unique.reserve(stems.stems.size());
        for (const QString &stem : stems.stems)
            key.unique.push_back(*numbers.insert(stem, numbers.value(stem, numbers.size())));
        std::sort(key.unique.begin(), key.unique.end());
        key.unique.erase(std::unique(key.unique.begin(), key.unique.end()), key.unique.end());
        return key;
    };

    const int size = batch.size();
    std::vector<Key> batchKeys;
    batchKeys.reserve(size);
    for (const QString &title : batch)
        batchKeys.push_back(keyOf(title));

    // Positions of the batch by stem, ascending.
    std::vector<std::vector<int>> postings(numbers.size());
    for (int position = 0; position < size; ++position) {
        for (int stem : batchKeys[position].unique)
            postings[stem].push_back(position);
    }

    Result result;
    result.parentOf.fill(-1, size);
    Counter counter(size);

    // Within the batch: the last earlier alike title is the parent.
    for (int j = 0; j < size; ++j) {
        const std::vector<int> &shared = counter.shared(batchKeys[j], postings, j);
        for (auto it = shared.rbegin(); it != shared.rend(); ++it) {
            if (alike(batchKeys[*it], batchKeys[j], counter.count(*it))) {
                result.parentOf[j] = *it;
                break;
            }
        }
    }

    // Known titles go under the group of each alike new title, in batch order.
    for (int k = 0; k < known.size(); ++k) {
        const Key key = keyOf(known.at(k));
        const std::vector<int> &shared = counter.shared(key, postings, size);
        for (int j : shared) {
            if (alike(key, batchKeys[j], counter.count(j)))
                result.knownParents.append({ k, result.parentOf[j] >= 0 ? result.parentOf[j] : j });
        }
    }

    m_cache = std::move(m_next);
    m_next.clear();
    return result;
}

} // namespace kv::scanner
