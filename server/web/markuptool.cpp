/*
 * Keeps the folder kv_selection is run from in one mutex-guarded static, falling back to
 * ProgramFolder::programPath when it is unset, and starts the program detached with the page id as
 * its only argument.
 */
#include "server/web/markuptool.h"

#include <QDir>
#include <QMutex>
#include <QProcess>

#include "common/programfolder.h"

namespace kv::server::MarkupTool {

namespace {

const QString kProgram = QStringLiteral("kv_selection");

struct Folder
{
    QMutex mutex;
    QString path; // empty: the executable's folder
};

Folder &folder()
{
    // Built on first use, so the mutex exists before any caller locks it.
    static Folder instance;
    return instance;
}

} // namespace

void setProgramFolder(const QString &path)
{
    Folder &f = folder();
    const QMutexLocker lock(&f.mutex);
    f.path = path;
}

QString programPath()
{
    Folder &f = folder();
    const QMutexLocker lock(&f.mutex);
    return f.path.isEmpty() ? ProgramFolder::programPath(kProgram) : QDir(f.path).filePath(kProgram);
}

bool start(qint64 pageId)
{
    return QProcess::startDetached(programPath(), { QString::number(pageId) }, QDir::currentPath());
}

} // namespace kv::server::MarkupTool
