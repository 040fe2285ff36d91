#pragma once

#include <functional>

#include <QMessageBox>
#include <QString>

class QWidget;

namespace kv::tray {

// Every message box of kv_tray goes through here. Offscreen tests install a
// handler that records the box and answers it; without one, a modal QMessageBox
// is shown.
class MessageBoxes
{
public:
    struct Box
    {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons = QMessageBox::Ok;
        bool about = false; // an "about" box: the program's icon and one Ok button
    };
    using Handler = std::function<QMessageBox::StandardButton(const Box &)>;

    static QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text);
    static QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text);
    static QMessageBox::StandardButton critical(QWidget *parent, const QString &title, const QString &text);
    static QMessageBox::StandardButton question(QWidget *parent,
        const QString &title,
        const QString &text,
        QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No);
    static void about(QWidget *parent, const QString &title, const QString &text);
    static QMessageBox::StandardButton show(QWidget *parent, const Box &box);

    // Replaces the boxes for the whole process (tests); an empty handler restores them.
    static void setHandler(Handler handler);
};

} // namespace kv::tray
