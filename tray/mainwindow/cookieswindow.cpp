/*
 * Builds a fixed-size, read-only text dialog with an Ok button that accepts it, and setText()
 * replaces the whole text. The text edit is created without a parent. The layouts reparent every
 * widget into the dialog, so the dialog owns them all.
 */
#include "tray/mainwindow/cookieswindow.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "tray/dialogs/fixeddialog.h"

namespace kv::tray {

CookiesWindow::CookiesWindow(QWidget *parent, QString title)
    : QDialog(nullptr)
    , m_text(new QTextEdit)
{
    Q_UNUSED(parent)
    makeFixedDialog(this, title, QSize(300, 400));

    m_text->setObjectName(QStringLiteral("cookieText"));
    m_text->setReadOnly(true);
    auto *group = new QGroupBox(tr("Cookies"));
    group->setObjectName(QStringLiteral("cookiesGroup"));
    auto *groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(m_text);

    auto *ok = new QPushButton(tr("&Ok"));
    ok->setObjectName(QStringLiteral("okButton"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto *layout = new QGridLayout(this);
    layout->addWidget(group, 0, 0);
    // Grid row 1 stays empty, so the button sits below the group.
    layout->addWidget(ok, 2, 0);
}

CookiesWindow::~CookiesWindow() = default;

void CookiesWindow::setText(const QString &text)
{
    m_text->setPlainText(text);
}

} // namespace kv::tray
