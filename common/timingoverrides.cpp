/*
 * Sets integer fields from a text of comma-separated "name=ms" pairs. The initializer_list form
 * turns its Latin-1 names into QStrings and passes them to the vector form, which does the
 * parsing: "pageLoad=2000, x=abc,=5" sets only pageLoad.
 */
#include "common/timingoverrides.h"

#include <QStringList>

namespace kv {

void applyTimingOverrides(const QString &overrides, std::initializer_list<TimingField> fields)
{
    std::vector<NamedTimingField> named;
    named.reserve(fields.size());
    for (const TimingField &field : fields)
        named.emplace_back(QString::fromLatin1(field.first), field.second);
    applyTimingOverrides(overrides, named);
}

void applyTimingOverrides(const QString &overrides, const std::vector<NamedTimingField> &fields)
{
    // Empty parts are skipped, so ",," or a trailing comma adds nothing.
    const QStringList pairs = overrides.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &pair : pairs) {
        const int equals = pair.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString name = pair.left(equals).trimmed();
        bool ok = false;
        const int value = pair.mid(equals + 1).trimmed().toInt(&ok);
        // Text that is no number, zero and negative values leave the field as it was.
        if (!ok || value <= 0)
            continue;
        for (const NamedTimingField &field : fields) {
            // Only the first field with the name is set.
            if (name == field.first) {
                *field.second = value;
                break;
            }
        }
    }
}

QString timingOverridesFromEnvironment(const char *name)
{
    // An unset variable gives an empty array and so an empty text, which sets nothing.
    return QString::fromLocal8Bit(qgetenv(name));
}

} // namespace kv
