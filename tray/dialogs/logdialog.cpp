#include "tray/dialogs/logdialog.h"

#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtDebug>

#include "common/programfolder.h"
#include "tray/dialogs/fixeddialog.h"

namespace kv::tray {

namespace {

// Where a line names its page: after "[dd.MM.yyyy hh:mm:ss:zzz]\t: ".
const int pageNamedFrom = 30;
// "dd.MM.yyyy hh:mm:ss" after the line's first character.
const int timeLength = 19;
// Room for the group box's title inside the dialog's fixed width.
const int titleWidth = 370;

struct Stage
{
    const char *marker;
    const char *shown;
};

// In the order they are tested: with two in one line the last one wins.
const Stage stages[] = {
    { "analyzer: insert for scan page", ":   Insert for scan page" },
    { "updatescanner: start page load", ":   Start page load" },
    { "webloader: send page to render", ":   Send page to render" },
    { "updatescanner: start page parser", ":   Start page parser" },
    { "analyzer: handle changes from page", ":   Handle changes from page" },
};

// The page id as a whole number at or after `from`: page 7 is not page 17 or 70.
bool namesId(const QString &line, const QString &id, int from)
{
    for (int at = line.indexOf(id, from); at >= 0; at = line.indexOf(id, at + 1)) {
        const int end = at + id.size();
        const bool digitBefore = at > 0 && line.at(at - 1).isDigit();
        const bool digitAfter = end < line.size() && line.at(end).isDigit();
        if (!digitBefore && !digitAfter)
            return true;
    }
    return false;
}

} // namespace

logDialog::logDialog(int pageId, QString pageAddress, QWidget *parent, QString title)
    : QDialog(parent)
    , m_pageId(pageId)
    , m_pageAddress(std::move(pageAddress))
    , m_view(new QTextEdit)
    , m_refreshButton(new QPushButton(tr("Refresh")))
{
    makeFixedDialog(this, title, QSize(400, 300));

    m_view->setObjectName(QStringLiteral("logView"));
    // One stage a line, scrolled sideways where the font is large.
    m_view->setLineWrapMode(QTextEdit::NoWrap);
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    connect(m_refreshButton, &QPushButton::clicked, this, &logDialog::onRefreshButtonClick);
    auto *group = new QGroupBox;
    group->setObjectName(QStringLiteral("logGroup"));
    // An address wider than the dialog is shortened in its middle; the tool
    // tip has it whole.
    const QString label = tr("Log for page: ");
    const QFontMetrics metrics = group->fontMetrics();
    group->setTitle(
        label + metrics.elidedText(m_pageAddress, Qt::ElideMiddle, titleWidth - metrics.horizontalAdvance(label)));
    group->setToolTip(m_pageAddress);
    auto *groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(4, 4, 4, 4);
    groupLayout->addWidget(m_view);
    auto *ok = new QPushButton(tr("&Ok"));
    ok->setObjectName(QStringLiteral("okButton"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->addWidget(m_refreshButton, 0, 0);
    grid->addWidget(group, 1, 0);
    grid->addWidget(ok, 2, 0);

    loadLog();
}

logDialog::~logDialog() = default;

void logDialog::onRefreshButtonClick()
{
    loadLog();
}

QString logDialog::stageLine(const QString &line, int pageId, const QString &pageAddress)
{
    if (line.size() <= pageNamedFrom)
        return QString();
    const bool named = namesId(line, QString::number(pageId), pageNamedFrom)
        || (!pageAddress.isEmpty() && line.indexOf(pageAddress, pageNamedFrom) >= 0);
    if (!named)
        return QString();
    QString shown;
    for (const Stage &stage : stages) {
        if (line.contains(QLatin1String(stage.marker)))
            shown = line.mid(1, timeLength) + QLatin1String(stage.shown);
    }
    return shown;
}

void logDialog::loadLog()
{
    m_view->clear();
    QFile file(ProgramFolder::pageStageLog());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "don't open file";
        return;
    }
    while (!file.atEnd()) {
        QByteArray bytes = file.readLine();
        // A line ends at its first zero byte.
        const int zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        while (bytes.endsWith('\n') || bytes.endsWith('\r'))
            bytes.chop(1);
        const QString shown = stageLine(QString::fromLocal8Bit(bytes), m_pageId, m_pageAddress);
        if (shown.isEmpty())
            continue;
        m_view->moveCursor(QTextCursor::End);
        m_view->insertPlainText(shown + QLatin1Char('\n'));
    }
    m_view->verticalScrollBar()->setValue(m_view->verticalScrollBar()->maximum());
    file.close();
}

} // namespace kv::tray
