/*
 * Holds at most one ZipReader over an archive file and gives each extraction its own FolderSink.
 * Every public method returns through finish(), which clears the error string on success and
 * stores the reason otherwise.
 */
#include "platform/unzip/unzip.h"

#include <utility>

#include "platform/unzip/zipreader.h"
#include "platform/unzip/zipsource.h"

namespace kv {

// By default, free space is taken from the real file system.
UnZip::UnZip()
    : m_freeSpace(&FolderSink::systemFreeSpace)
{ }

UnZip::~UnZip() = default;

void UnZip::setFreeSpaceFunction(FreeSpaceFunction freeSpace)
{
    m_freeSpace = std::move(freeSpace);
}

UnZip::Result UnZip::finish(Result result, const QString &error)
{
    m_error = result == Result::Done ? QString() : error;
    return result;
}

UnZip::Result UnZip::openArchive(const QString &fileName)
{
    // The old reader is dropped first, so a failed open leaves no archive open.
    m_reader.reset();
    auto source = std::make_unique<FileSource>(fileName);
    QString reason;
    if (!source->open(&reason))
        return finish(Result::CannotOpen, QStringLiteral("\"%1\": %2").arg(fileName, reason));
    auto reader = std::make_unique<ZipReader>(std::move(source));
    const Result result = reader->open();
    if (result != Result::Done)
        return finish(result, QStringLiteral("\"%1\": %2").arg(fileName, reader->errorString()));
    m_reader = std::move(reader);
    return finish(Result::Done, {});
}

UnZip::Result UnZip::extractAll(const QString &folder)
{
    if (!m_reader)
        return finish(Result::CannotOpen, QStringLiteral("no archive is open"));
    // The sink lives only for this call; its destructor removes any temporary that a failure left
    // behind.
    FolderSink sink(folder, m_freeSpace);
    const Result result = m_reader->extract(sink);
    return finish(result, m_reader->errorString());
}

UnZip::Result UnZip::closeArchive()
{
    m_reader.reset();
    return finish(Result::Done, {});
}

} // namespace kv
