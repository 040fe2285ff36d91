#pragma once

#include <deque>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace kv::platform {

// The credentials that new logins replaced, for the synchronisation servers
// that keep the account server's yes for a while: they ask for those replaced
// since they last asked and drop the yes of each. Every replacement is
// numbered within this run of the server (a random name); a server that asks
// of another run, or since a number no longer kept, is told to drop all.
// Only the SHA-256 of a credential that no longer serves leaves the server.
class ReplacedCredentials
{
public:
    ReplacedCredentials();

    void add(const QByteArray &keyHash, qint64 now);
    // {"run":R,"at":N} of now, for answers that hold as of now.
    void stamp(QJsonObject *answer) const;
    // The answer to {"replaced":{"run":R,"since":N}}: {"run":R,"at":N,
    // "keys":[hex,...]} or, when the asker must drop every yes it keeps,
    // {"run":R,"at":N,"all":true}.
    QJsonObject since(const QJsonObject &asked) const;

    // Replacements kept at most, and for how long.
    static constexpr int mostKept = 100000;
    static constexpr qint64 keptMs = 15 * 60 * 1000;

private:
    struct Replaced
    {
        qint64 number;
        qint64 at;
        QByteArray keyHash;
    };
    QString m_run;
    qint64 m_count = 0;
    std::deque<Replaced> m_kept;
};

} // namespace kv::platform
