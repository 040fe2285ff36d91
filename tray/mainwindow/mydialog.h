#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPaintEvent;

namespace kv::tray {

// A message in the style of the busy dialog: frameless, 350 x 180, an
// animated error sign beside the text and a Cancel button. showMessage()
// keeps at most one of them on screen.
class myDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(myDialog)

public:
    myDialog(QString text, QWidget *parent);
    ~myDialog() override;

    // Removes the dialog an earlier call showed, then shows a new one without
    // parent and runs it modally. Returns it while it still exists afterwards
    // (until hideMessage() or the next showMessage()), else nullptr.
    static myDialog *showMessage(QString text);
    // Hides and deletes the dialog showMessage() showed, if any.
    static void hideMessage();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_textLabel;
};

} // namespace kv::tray
