#pragma once

#include <QDialog>
#include <QString>

class QTextEdit;

namespace kv::tray {

// Shows the cookies kept for a page, read-only. It has no parent window.
class CookiesWindow : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CookiesWindow)

public:
    // `parent` is not used.
    CookiesWindow(QWidget *parent, QString title);
    ~CookiesWindow() override;

    void setText(const QString &text);

private:
    QTextEdit *m_text;
};

} // namespace kv::tray
