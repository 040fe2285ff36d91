/*
 * Appends stage lines to the shared page log with raw POSIX calls, so that O_APPEND puts each line
 * at the current end of the file even while another process appends too. line builds the text from
 * LogWriter's time stamp and the category and wording that stageText picks; write adds the file
 * handling.
 */
#include "scanner/pagestagelog.h"

#include <QDateTime>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/logwriter.h"
#include "common/programfolder.h"

namespace kv::scanner {

namespace {

struct StageText
{
    const char *category;
    const char *text;
};

StageText stageText(PageStageLog::Stage stage)
{
    switch (stage) {
    case PageStageLog::Queued:
        return { "analyzer", "insert for scan page" };
    case PageStageLog::LoadStarted:
        return { "updatescanner", "start page load" };
    case PageStageLog::SentToRender:
        return { "webloader", "send page to render" };
    case PageStageLog::ParseStarted:
        return { "updatescanner", "start page parser" };
    case PageStageLog::ChangesHandled:
        break;
    }
    // ChangesHandled breaks out to this return, which also serves any value outside the enum.
    return { "analyzer", "handle changes from page" };
}

} // namespace

QByteArray PageStageLog::line(Stage stage, int pageId, qint64 msecsSinceEpoch)
{
    const StageText text = stageText(stage);
    return LogWriter::timeStamp(msecsSinceEpoch) + "\t: " + text.category + ": " + text.text + ' '
        + QByteArray::number(pageId) + "\r\n";
}

void PageStageLog::write(Stage stage, int pageId)
{
    const QByteArray bytes = line(stage, pageId, QDateTime::currentMSecsSinceEpoch());
    const QByteArray path = QFile::encodeName(ProgramFolder::pageStageLog());
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    struct stat info;
    // A file above emptiedAbove bytes is truncated as it opens, so this line starts the new file.
    // A file that cannot be stat'ed is opened without truncating.
    if (::stat(path.constData(), &info) == 0 && info.st_size > emptiedAbove)
        flags |= O_TRUNC;
    // The process umask narrows mode 0666.
    const int descriptor = ::open(path.constData(), flags, 0666);
    if (descriptor < 0)
        return;
    // One write: the other process's lines go before or after it, never inside.
    const ssize_t written = ::write(descriptor, bytes.constData(), size_t(bytes.size()));
    Q_UNUSED(written)
    ::close(descriptor);
}

} // namespace kv::scanner
