/*
 * Builds the marker frame for one saved block and decides which pointer events stop at it. setupUi
 * creates the layout and the info button. The constructor then colours the frame line by the ban
 * flag and connects the button. The button always emits signalClickBlock with the stored element.
 * A banned block also emits it on a right-button release, and emits signalEnterEvent when the
 * pointer enters. Each other event goes on to the base class.
 */
#include "markup/widgetblock.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace kv::selection {

// An outer vertical layout with no spacing or margins holds one horizontal row. In that row an
// expanding spacer pushes the 24×24 button to the right. Below the row, an expanding vertical
// spacer keeps the row at the top of the frame.
void WidgetBlock::Form::setupUi(QFrame *frame)
{
    if (frame->objectName().isEmpty())
        frame->setObjectName(QStringLiteral("WidgetBlock"));
    frame->resize(127, 114);
    frame->setAutoFillBackground(false);
    frame->setFrameShape(QFrame::Box);
    frame->setFrameShadow(QFrame::Plain);
    // With a plain shadow the box is drawn in the palette's WindowText colour, which the
    // constructor sets to red or green.
    frame->setLineWidth(5);
    verticalLayout = new QVBoxLayout(frame);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton = new QPushButton(frame);
    pushButton->setObjectName(QStringLiteral("pushButton"));
    pushButton->setMaximumSize(24, 24);
    pushButton->setCursor(Qt::PointingHandCursor);
    QIcon icon;
    icon.addFile(QStringLiteral(":/img/img/info.png"), QSize(), QIcon::Normal, QIcon::Off);
    pushButton->setIcon(icon);
    pushButton->setIconSize(QSize(24, 24));
    pushButton->setFlat(true);
    pushButton->setCheckable(false);
    horizontalLayout->addWidget(pushButton);
    verticalLayout->addLayout(horizontalLayout);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    frame->setWindowTitle(WidgetBlock::tr("Frame"));
}

WidgetBlock::WidgetBlock(int id, const QWebElement &element, bool ban, QWidget *parent)
    : QFrame(parent)
    , m_id(id)
    , m_ban(ban)
    , m_element(element)
    , ui(std::make_unique<Form>())
{
    // Must run before the connect below, since pushButton only exists once setupUi has created it.
    ui->setupUi(this);
    // Without tracking, mouseMoveEvent would only arrive while a button is held.
    setMouseTracking(true);
    QPalette colours = palette();
    // Setting the brush for QPalette::All keeps the colour the same when the window is active,
    // inactive or disabled.
    colours.setBrush(QPalette::All, QPalette::WindowText, QBrush(ban ? Qt::red : Qt::green, Qt::SolidPattern));
    setPalette(colours);
    connect(ui->pushButton, &QPushButton::clicked, this, &WidgetBlock::clickPushButton);
}

WidgetBlock::~WidgetBlock() = default;

void WidgetBlock::clickPushButton()
{
    emit signalClickBlock(m_element);
}

// The base handler leaves a left press ignored, so it propagates to the parent. Every other
// button's press is accepted and stops here.
void WidgetBlock::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        QFrame::mousePressEvent(event);
    else
        event->accept();
}

void WidgetBlock::mouseReleaseEvent(QMouseEvent *event)
{
    // Any other release goes to the base handler and so propagates onward.
    if (m_ban && event->button() == Qt::RightButton) {
        event->accept();
        emit signalClickBlock(m_element);
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void WidgetBlock::mouseMoveEvent(QMouseEvent *event)
{
    if (m_ban)
        event->accept(); // the page does not track the pointer inside a banned block
    else
        QFrame::mouseMoveEvent(event);
}

void WidgetBlock::enterEvent(QEvent *event)
{
    // The signal is emitted before the base handler runs, and only for a banned block.
    if (m_ban)
        emit signalEnterEvent(m_element);
    QFrame::enterEvent(event);
}

} // namespace kv::selection
