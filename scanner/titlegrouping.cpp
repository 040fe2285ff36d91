#include "scanner/titlegrouping.h"

#include <algorithm>

#include "wordkit/stemmer.h"

namespace kv::scanner {

namespace {

// Kept titles and stem numbers beyond this many are dropped after a call.
const int kKeepLimit = 100000;

bool alike(const TitleGrouping::Key &a, const TitleGrouping::Key &b, int common)
{
    // Stemmer::compareStrings, counted in whole numbers as it does.
    return a.russian == b.russian && a.total > 0 && b.total > 0
        && qint64(common) * 100 >= qint64(std::min(a.total, b.total)) * 56;
}

// The titles of the batch by stem, and the count of stems one title shares
// with each of them.
class Index
{
public:
    Index(const std::vector<const TitleGrouping::Key *> &batch, int stemNumbers)
        : m_slot(stemNumbers, -1)
        , m_counts(batch.size(), 0)
    {
        for (int position = 0; position < int(batch.size()); ++position) {
            for (int stem : batch[position]->unique) {
                if (m_slot[stem] < 0) {
                    m_slot[stem] = int(m_postings.size());
                    m_postings.emplace_back();
                }
                m_postings[m_slot[stem]].push_back(position);
            }
        }
    }

    // Positions below `limit` that share a stem with `key`, in no order;
    // count() gives how many stems each shares.
    const std::vector<int> &shared(const TitleGrouping::Key &key, int limit)
    {
        for (int position : m_touched)
            m_counts[position] = 0;
        m_touched.clear();
        for (int stem : key.unique) {
            if (stem >= int(m_slot.size()) || m_slot[stem] < 0)
                continue;
            for (int position : m_postings[m_slot[stem]]) {
                if (position >= limit)
                    break;
                if (m_counts[position]++ == 0)
                    m_touched.push_back(position);
            }
        }
        return m_touched;
    }

    int count(int position) const { return m_counts[position]; }

private:
    std::vector<int> m_slot; // stem number -> posting list, or -1
    std::vector<std::vector<int>> m_postings;
    std::vector<int> m_counts;
    std::vector<int> m_touched;
};

} // namespace

void TitleGrouping::keyOf(const QString &title)
{
    auto found = m_keys.find(title);
    if (found != m_keys.end()) {
        found->used = m_call;
        return;
    }

    // The text constructor stems as init() does, without keeping the title.
    Stemmer stemmer(title);
    Key key;
    key.russian = stemmer.language == QLatin1String("rus");
    key.total = stemmer.stems.size();
    key.used = m_call;
    key.unique.reserve(stemmer.stems.size());
    for (const QString &stem : qAsConst(stemmer.stems)) {
        auto number = m_numbers.constFind(stem);
        if (number == m_numbers.constEnd())
            number = m_numbers.insert(stem, m_numbers.size());
        key.unique.push_back(*number);
    }
    std::sort(key.unique.begin(), key.unique.end());
    key.unique.erase(std::unique(key.unique.begin(), key.unique.end()), key.unique.end());
    m_keys.insert(title, std::move(key));
}

TitleGrouping::Result TitleGrouping::group(const QStringList &batch, const QStringList &known)
{
    ++m_call;
    const int size = batch.size();
    for (const QString &title : batch)
        keyOf(title);
    for (const QString &title : known)
        keyOf(title);
    // Every title is in now; nothing is inserted until the call ends, so the
    // keys stay where they are.
    std::vector<const Key *> batchKeys;
    batchKeys.reserve(size);
    for (const QString &title : batch)
        batchKeys.push_back(&*m_keys.constFind(title));
    std::vector<const Key *> knownKeys;
    knownKeys.reserve(known.size());
    for (const QString &title : known)
        knownKeys.push_back(&*m_keys.constFind(title));

    Index index(batchKeys, m_numbers.size());
    Result result;
    result.parentOf.fill(-1, size);

    // Within the batch: the last earlier alike title is the parent.
    for (int j = 0; j < size; ++j) {
        int parent = -1;
        for (int i : index.shared(*batchKeys[j], j)) {
            if (i > parent && alike(*batchKeys[i], *batchKeys[j], index.count(i)))
                parent = i;
        }
        result.parentOf[j] = parent;
    }

    // Known titles go under the group of each alike new title, in batch order.
    std::vector<int> alikeNew;
    for (int k = 0; k < known.size(); ++k) {
        const Key &key = *knownKeys[k];
        alikeNew.clear();
        for (int j : index.shared(key, size)) {
            if (alike(key, *batchKeys[j], index.count(j)))
                alikeNew.push_back(j);
        }
        std::sort(alikeNew.begin(), alikeNew.end());
        for (int j : alikeNew)
            result.knownParents.append({ k, result.parentOf[j] >= 0 ? result.parentOf[j] : j });
    }

    // Forget titles not seen in this call once too many are kept.
    if (m_keys.size() > kKeepLimit || m_numbers.size() > kKeepLimit) {
        for (auto it = m_keys.begin(); it != m_keys.end();) {
            if (it->used == m_call)
                ++it;
            else
                it = m_keys.erase(it);
        }
        if (m_keys.size() > kKeepLimit / 2 || m_numbers.size() > kKeepLimit) {
            m_keys.clear();
            m_numbers.clear();
        }
    }
    return result;
}

} // namespace kv::scanner
