/*
 * Shows a frameless message dialog and tracks at most one dialog shown by showMessage through a
 * file-level pointer. showMessage deletes any earlier one, records the new one and runs it
 * modally. hideMessage deletes the recorded one, and the destructor clears the pointer so it never
 * names a deleted dialog.
 */
#include "tray/mainwindow/mydialog.h"

#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

#include "tray/mainwindow/waitdialog.h"

namespace kv::tray {

namespace {

// The dialog showMessage() shows; cleared by its destructor.
myDialog *s_shown = nullptr;

} // namespace

myDialog::myDialog(QString text, QWidget *parent)
    : QDialog(parent)
    , m_textLabel(new QLabel(text))
{
    waitDialog::applyLook(this, QSize(350, 180));

    auto *layout = new QGridLayout(this);

    auto *animation = new QLabel;
    auto *movie = new QMovie(QStringLiteral(":/images/error.png"), QByteArray(), animation);
    animation->setMovie(movie);
    movie->start();
    layout->addWidget(animation, 0, 0);

    m_textLabel->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Normal));
    m_textLabel->setWordWrap(true);
    layout->addWidget(m_textLabel, 0, 1);

    auto *cancel = new QPushButton(tr("&Cancel"));
    // Cancel calls accept, so exec() returns Accepted for it.
    connect(cancel, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(cancel, 1, 1, 1, 2, Qt::AlignHCenter);
}

myDialog::~myDialog()
{
    if (s_shown == this)
        s_shown = nullptr;
}

myDialog *myDialog::showMessage(QString text)
{
    hideMessage();
    // The QPointer turns null if the dialog is deleted during exec(), by hideMessage or a nested
    // showMessage, so nullptr is returned then.
    QPointer<myDialog> dialog = new myDialog(std::move(text), nullptr);
    s_shown = dialog;
    dialog->exec();
    // A later showMessage() or hideMessage() may have removed it while it ran.
    return dialog;
}

void myDialog::hideMessage()
{
    if (!s_shown)
        return;
    myDialog *shown = s_shown;
    s_shown = nullptr;
    shown->hide();
    delete shown;
}

void myDialog::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    // The background is stretched over the fixed 350 x 180 area before the base class paints.
    painter.drawImage(QRect(0, 0, 350, 180), QImage(QStringLiteral(":/images/messagebg.png")));
    QDialog::paintEvent(event);
}

} // namespace kv::tray
