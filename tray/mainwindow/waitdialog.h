#pragma once

#include <QDialog>
#include <QSize>
#include <QString>

class QLabel;
class QPaintEvent;
class QTimer;

namespace kv::tray {

// The small frameless busy dialog of kv_tray: an animated loader, a line of
// text and a Cancel button. Callers run it with exec() as a modal pause while
// the event loop goes on delivering replies and timer events. It ends after
// `timeout` ms (never by itself when `timeout` is 0) or on Cancel; exec()
// returns 1 either way.
class waitDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(waitDialog)

public:
    waitDialog(int timeout, QString text, QWidget *parent);
    ~waitDialog() override;

    void setText(QString text);

    // The look it shares with myDialog: modal, of a fixed size, frameless, with
    // a translucent background that paintEvent fills with an image.
    static void applyLook(QDialog *dialog, QSize size);

public slots:
    void onTimeout();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_textLabel;
    QTimer *m_timer; // no parent: deleted by the destructor
};

} // namespace kv::tray
