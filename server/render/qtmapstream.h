#pragma once

#include <utility>

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace kv::server::QtMapStream {

// Binds one key of a row map to one field of a record.
class AbstractItem
{
public:
    explicit AbstractItem(const QString &key)
        : m_key(key)
    { }
    virtual ~AbstractItem() = default;

    virtual QString key() const = 0;
    // Stores the value into the field; a value that does not convert to the
    // field's type leaves the type's default (empty, false, 0).
    virtual void setValue(const QVariant &value) = 0;
    virtual QVariant value() const = 0;

protected:
    AbstractItem(const AbstractItem &) = default;
    AbstractItem &operator=(const AbstractItem &) = default;

    QString m_key;
};

// For QByteArray, QString, bool, int and unsigned int fields. A value of the
// field's own type is taken as it is; another is converted as QVariant converts
// (digits or a 64-bit integer to int, a non-zero number to true).
template<typename T> class Item : public AbstractItem
{
public:
    Item(const QString &key, T &field)
        : AbstractItem(key)
        , m_field(&field)
    { }

    QString key() const override { return m_key; }

    void setValue(const QVariant &value) override
    {
        if (value.userType() == qMetaTypeId<T>()) {
            *m_field = value.value<T>();
            return;
        }
        QVariant converted = value;
        *m_field = converted.convert(qMetaTypeId<T>()) ? converted.value<T>() : T();
    }

    QVariant value() const override { return QVariant::fromValue(*m_field); }

private:
    T *m_field;
};

// Reads the field from the map's value under the item's key; a map without
// that key leaves the field as it was.
inline const QVariantMap &operator>>(const QVariantMap &map, AbstractItem &&item)
{
    const auto found = map.constFind(item.key());
    if (found != map.constEnd())
        item.setValue(found.value());
    return map;
}

inline const QVariantMap &operator>>(const QVariantMap &map, AbstractItem &item)
{
    return map >> std::move(item);
}

// Stores the field's value under the item's key.
inline QVariantMap &operator<<(QVariantMap &map, const AbstractItem &item)
{
    map.insert(item.key(), item.value());
    return map;
}

} // namespace kv::server::QtMapStream
