/*
 * Copies one file over another through a copy written beside the target, flushed, synced to disk
 * and then renamed into place. failed and systemError turn each failing step into the text
 * `reason` receives, and each failure path removes the copy before returning.
 */
#include "common/filereplace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <unistd.h>

namespace kv {

namespace {

// Returns false so that callers can return its result in one statement.
bool failed(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
    return false;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool copyOver(const QString &source, const QString &target, QString *reason, const QString &temporary)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return failed(reason, in.errorString());

    std::unique_ptr<QFile> out;
    if (temporary.isEmpty()) {
        auto unique =
            std::make_unique<QTemporaryFile>(QFileInfo(target).absolutePath() + QStringLiteral("/.kv-copy-XXXXXX"));
        if (!unique->open())
            return failed(reason, unique->errorString());
        out = std::move(unique);
    } else {
        // A leftover of that name must go first, since NewOnly refuses a file that exists.
        QFile::remove(temporary);
        out = std::make_unique<QFile>(temporary);
        if (!out->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return failed(reason, out->errorString());
    }
    const auto discard = [&out] {
        out->close();
        QFile::remove(out->fileName());
    };

    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1024 * 1024);
        // An empty chunk before atEnd means the read failed; a short write means the disk refused
        // the rest.
        if (chunk.isEmpty() || out->write(chunk) != chunk.size()) {
            const QString why = chunk.isEmpty() ? in.errorString() : out->errorString();
            discard();
            return failed(reason, why);
        }
    }
    // The data must reach the disk before the rename makes it the target, or a crash could leave a
    // target that is named but empty.
    if (!out->flush() || ::fsync(out->handle()) != 0 || !out->setPermissions(in.permissions())) {
        const QString why = out->error() != QFileDevice::NoError ? out->errorString() : systemError();
        discard();
        return failed(reason, why);
    }
    out->close();
    if (std::rename(QFile::encodeName(out->fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        // The error text is taken before the removal, which could change errno.
        const QString why = systemError();
        QFile::remove(out->fileName());
        return failed(reason, why);
    }
    // The copy now bears the target's name; turning auto-removal off keeps the destructor from
    // removing anything under its former name.
    if (auto *unique = qobject_cast<QTemporaryFile *>(out.get()))
        unique->setAutoRemove(false);
    return true;
}

} // namespace kv
