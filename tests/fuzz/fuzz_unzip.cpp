// Feeds any bytes to the archive reader as an archive in memory and checks what
// it hands on: every path stays inside the target, and every file it reports
// whole has its declared length and CRC-32.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include <QByteArray>
#include <QStringList>

#include <zlib.h>

#include "platform/unzip/zipreader.h"
#include "platform/unzip/zipsource.h"

namespace {

// Aborts the process at any breach, so the fuzzer keeps the input as a finding. Every call returns
// Done, so extraction goes as far as the reader itself allows.
class CheckingSink : public kv::EntrySink
{
public:
    kv::UnZipResult prepare(const QVector<kv::ZipEntry> &entries, QString *) override
    {
        for (const kv::ZipEntry &entry : entries)
            checkPath(entry.path);
        return kv::UnZipResult::Done;
    }
    kv::UnZipResult makeFolder(const kv::ZipEntry &entry, QString *) override
    {
        checkPath(entry.path);
        return kv::UnZipResult::Done;
    }
    kv::UnZipResult beginFile(const kv::ZipEntry &entry, QString *) override
    {
        checkPath(entry.path);
        if (m_entry)
            std::abort(); // a file begun before the last one ended
        // finishFile reads the declared size and CRC through this pointer, so the check relies on
        // the reader keeping the entry alive until the file ends.
        m_entry = &entry;
        m_length = 0;
        // This is zlib's starting value for a running CRC-32; each writeData call folds its chunk
        // into it.
        m_crc = crc32(0, nullptr, 0);
        return kv::UnZipResult::Done;
    }
    kv::UnZipResult writeData(const char *data, qint64 size, QString *) override
    {
        // A chunk that arrives outside a file is a breach. So is an empty or negative chunk, or
        // one longer than the reader's chunkSize.
        if (!m_entry || size <= 0 || size > kv::ZipReader::chunkSize)
            std::abort();
        m_length += static_cast<quint64>(size);
        m_crc = crc32(m_crc, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(size));
        return kv::UnZipResult::Done;
    }
    kv::UnZipResult finishFile(QString *) override
    {
        // A file reported whole must have received exactly its declared length and CRC-32. A file
        // the reader gives up on goes through abandonFile instead, which checks nothing.
        if (!m_entry || m_length != m_entry->size || m_crc != m_entry->crc)
            std::abort();
        m_entry = nullptr;
        return kv::UnZipResult::Done;
    }
    void abandonFile() override { m_entry = nullptr; }

private:
    static void checkPath(const QString &path)
    {
        // Splitting catches ".." as a component and any empty component: "a/../b" gives "a", "..",
        // "b", and both "a//b" and "a/" give an empty part.
        const QStringList parts = path.split(QLatin1Char('/'));
        if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))
            || path.contains(QChar(0)) || parts.contains(QStringLiteral("..")) || parts.contains(QString()))
            std::abort();
    }

    const kv::ZipEntry *m_entry = nullptr;
    quint64 m_length = 0;
    uLong m_crc = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Inputs over 1 MiB are skipped, which also keeps the int cast below in range.
    if (size > 1024 * 1024)
        return 0;
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    kv::ZipReader reader(std::make_unique<kv::MemorySource>(std::move(bytes)));
    // An archive that cannot be opened is no finding; only what extract hands to the sink is
    // checked.
    if (reader.open() != kv::UnZipResult::Done)
        return 0;
    CheckingSink sink;
    reader.extract(sink);
    return 0;
}
