/*
 * Builds the busy dialog. applyLook gives it the shared frameless look, and a layout stacks the
 * looping loader animation, the text label and a Cancel button. A single-shot timer ends it after
 * the given time. Cancel and the timer both end exec() with 1, so a caller cannot tell them apart
 * by the result.
 */
#include "tray/mainwindow/waitdialog.h"

#include <QFont>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kv::tray {

waitDialog::waitDialog(int timeout, QString text, QWidget *parent)
    : QDialog(parent)
    , m_textLabel(new QLabel(text))
    , m_timer(new QTimer)
{
    applyLook(this, QSize(140, 140));

    auto *layout = new QVBoxLayout(this);

    auto *animation = new QLabel;
    animation->setFixedWidth(120);
    animation->setAlignment(Qt::AlignHCenter);
    // The movie is a child of the animation label, so it goes with the label when the dialog's
    // widgets are deleted.
    auto *movie = new QMovie(QStringLiteral(":/images/loader.gif"), QByteArray(), animation);
    animation->setMovie(movie);
    movie->start();
    layout->addWidget(animation, 0, Qt::AlignHCenter);

    m_textLabel->setFont(QFont(QStringLiteral("Arial"), 8, QFont::Normal));
    m_textLabel->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_textLabel, 0, Qt::AlignHCenter);

    auto *cancel = new QPushButton(tr("&Cancel"));
    cancel->setFixedWidth(118);
    // accept() ends exec() with QDialog::Accepted, which is 1, the same result the timeout gives.
    connect(cancel, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(cancel);

    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &waitDialog::onTimeout);
    // A zero timeout leaves the timer stopped, so only Cancel ends the dialog.
    if (timeout != 0)
        m_timer->start(timeout);
}

waitDialog::~waitDialog()
{
    delete m_timer;
}

void waitDialog::applyLook(QDialog *dialog, QSize size)
{
    dialog->setModal(true);
    dialog->setFixedSize(size);
    dialog->setWindowFlags(Qt::FramelessWindowHint);
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    dialog->setStyleSheet(QStringLiteral("QDialog {border-style: solid;border-radius: 10px;border-width: 4px;"
                                         "border-color: gray;min-width: 10em;padding: 6px;}"));
}

void waitDialog::setText(QString text)
{
    m_textLabel->setText(text);
}

void waitDialog::onTimeout()
{
    // Ends exec() with the same value as Cancel.
    done(1);
}

void waitDialog::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    // The image is drawn first, and the base class then paints the style sheet's border over it;
    // without it the translucent background would show through.
    painter.drawImage(QRect(0, 0, 140, 140), QImage(QStringLiteral(":/images/bgloader.png")));
    QDialog::paintEvent(event);
}

} // namespace kv::tray
