/*
 * Numbers each credential a login replaced, keeps its SHA-256 for a bounded time and count, and
 * tells a synchronisation server which were replaced after the number it last saw; numbers rise
 * from the deque's front to its back.
 */
#include "platform/account/replacedcredentials.h"

#include <QJsonArray>
#include <QRandomGenerator>

namespace kv::platform {

ReplacedCredentials::ReplacedCredentials()
{
    quint32 words[4];
    // Sixteen random bytes, written as 32 hex characters, new for each object.
    QRandomGenerator::system()->fillRange(words);
    m_run = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

void ReplacedCredentials::add(const QByteArray &keyHash, qint64 now)
{
    m_kept.push_back({ ++m_count, now, keyHash });
    while (!m_kept.empty() && (m_kept.size() > size_t(mostKept) || now - m_kept.front().at > keptMs))
        m_kept.pop_front();
}

void ReplacedCredentials::stamp(QJsonObject *answer) const
{
    answer->insert(QStringLiteral("run"), m_run);
    answer->insert(QStringLiteral("at"), m_count);
}

QJsonObject ReplacedCredentials::since(const QJsonObject &asked) const
{
    QJsonObject answer;
    stamp(&answer);
    const QJsonValue sinceValue = asked.value(QStringLiteral("since"));
    const double since = sinceValue.toDouble(-1);
    // What was replaced after `since` is all still here, or it is not known.
    const qint64 oldestKept = m_kept.empty() ? m_count + 1 : m_kept.front().number;
    // Example: kept numbers 5 to 9 and count 9: since 4 gets keys 9 down to 5, newest first; since
    // 9 gets an empty list; since 3 gets all, as number 4 is gone.
    if (asked.value(QStringLiteral("run")).toString() != m_run || !sinceValue.isDouble() || since < oldestKept - 1
        || since > m_count || since != qint64(since)) {
        answer.insert(QStringLiteral("all"), true);
        return answer;
    }
    QJsonArray keys;
    for (auto it = m_kept.crbegin(); it != m_kept.crend() && it->number > qint64(since); ++it)
        keys.append(QString::fromLatin1(it->keyHash.toHex()));
    answer.insert(QStringLiteral("keys"), keys);
    return answer;
}

} // namespace kv::platform
