#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include "common/log.h"

namespace kv::test {

// The lines kv_sync's log ("sync1.log" in the working directory, or the file
// given) received since the object was made, each without its time stamp:
// "category: text".
class SyncLogTail
{
public:
    explicit SyncLogTail(const QString &file = fileName())
        : m_file(file)
        , m_start(QFileInfo(file).size())
    { }

    static QString fileName() { return kv::Log::fileName(kv::Log::Variant::Sync); }

    QStringList lines() const
    {
        QFile file(m_file);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_start))
            return {};
        const QString text = QString::fromUtf8(file.readAll());
        QStringList result;
        for (const QString &line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            const int start = line.indexOf(QStringLiteral("\t: "));
            result.append(start < 0 ? line : line.mid(start + 3));
        }
        return result;
    }
    QString text() const { return lines().join(QLatin1Char('\n')); }
    int count(const QString &line) const { return lines().count(line); }
    // The position of the first line from `from` on that starts with `start`; -1 when none does.
    int indexOf(const QString &start, int from = 0) const
    {
        const QStringList all = lines();
        for (int i = from; i < all.size(); ++i) {
            if (all.at(i).startsWith(start))
                return i;
        }
        return -1;
    }

    // Whether `expected` stand among the lines in this order, others between them.
    bool holdsInOrder(const QStringList &expected) const
    {
        const QStringList all = lines();
        int next = 0;
        for (const QString &line : all) {
            if (next < expected.size() && line == expected.at(next))
                ++next;
        }
        return next == expected.size();
    }

private:
    QString m_file;
    qint64 m_start;
};

} // namespace kv::test
