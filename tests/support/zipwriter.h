#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QVector>

namespace kv::test {

// Writes ZIP archives for fixtures through minizip, sound or broken on
// purpose: any name, "version made by" host, Unix mode and flags; any method
// number; a CRC-32 or declared size other than the data's; bytes put in front
// of the archive without correcting its offsets. What minizip refuses to write
// (a name with a zero byte, a method other than 0 and 8) is put into both
// headers afterwards.
class ZipWriter
{
public:
    struct Entry
    {
        QByteArray name;
        QByteArray data; // the content; deflated when the method is 8
        quint16 method = 8; // any other value is written as it is, with the data stored
        quint8 host = 3; // 3 Unix, 0 MS-DOS and Windows
        quint32 unixMode = 0100644; // the high half of the external attributes
        quint8 dosAttributes = 0; // their low byte
        quint16 flags = 0; // written as given (bit 0 without encrypting, bit 3 without a data descriptor)
        std::optional<quint32> crc; // written in place of the data's own
        std::optional<quint32> size; // declared in place of the data's length
    };

    static Entry file(const QByteArray &name, const QByteArray &data, quint32 mode = 0644, quint16 method = 8);
    static Entry folder(const QByteArray &name, quint32 mode = 0755);
    static Entry symlink(const QByteArray &name, const QByteArray &target);

    ZipWriter &add(const Entry &entry);
    ZipWriter &addFile(const QByteArray &name, const QByteArray &data, quint32 mode = 0644, quint16 method = 8)
    {
        return add(file(name, data, mode, method));
    }
    ZipWriter &addFolder(const QByteArray &name, quint32 mode = 0755) { return add(folder(name, mode)); }
    void setPrefix(const QByteArray &prefix) { m_prefix = prefix; }

    QByteArray archive() const;
    bool save(const QString &fileName) const;

private:
    QVector<Entry> m_entries;
    QByteArray m_prefix;
};

// A browser-extension package's header: "Cr24", a version, the length of the
// header's body and the body.
QByteArray extensionPackageHeader();

} // namespace kv::test
