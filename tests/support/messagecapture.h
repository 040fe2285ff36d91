#pragma once

#include <QString>
#include <QStringList>

namespace kv::test {

// Collects what every thread writes to Qt's message output (qDebug, qWarning,
// ...) while the object lives, and still passes it on. One at a time.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList messages() const;
    // The messages so far as one text, a line each.
    QString text() const;
    bool contains(const QString &part) const { return text().contains(part); }
    void clear();
};

} // namespace kv::test
