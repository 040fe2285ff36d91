/*
 * Routes every message box through one replaceable handler. setHandler swaps it under a mutex, and
 * show copies it under the same mutex and then either passes the box to it or builds a modal
 * QMessageBox. The named helpers only fill a Box with an icon and buttons.
 */
#include "tray/login/messageboxes.h"

#include <QMutex>

namespace kv::tray {

namespace {

QMutex handlerMutex;
MessageBoxes::Handler &handler()
{
    static MessageBoxes::Handler current;
    return current;
}

} // namespace

void MessageBoxes::setHandler(Handler newHandler)
{
    QMutexLocker locker(&handlerMutex);
    handler() = std::move(newHandler);
}

QMessageBox::StandardButton MessageBoxes::show(QWidget *parent, const Box &box)
{
    Handler current;
    {
        QMutexLocker locker(&handlerMutex);
        // The handler is copied so that it runs after the lock is released; otherwise a handler
        // that itself calls show or setHandler would deadlock on the non-recursive mutex.
        current = handler();
    }
    if (current)
        return current(box);
    if (box.about) {
        QMessageBox::about(parent, box.title, box.text);
        // The about box offers only Ok, so Ok is reported.
        return QMessageBox::Ok;
    }
    QMessageBox message(box.icon, box.title, box.text, box.buttons, parent);
    // exec() returns the clicked standard button as an int.
    return QMessageBox::StandardButton(message.exec());
}

QMessageBox::StandardButton MessageBoxes::information(QWidget *parent, const QString &title, const QString &text)
{
    return show(parent, { QMessageBox::Information, title, text, QMessageBox::Ok });
}

QMessageBox::StandardButton MessageBoxes::warning(QWidget *parent, const QString &title, const QString &text)
{
    return show(parent, { QMessageBox::Warning, title, text, QMessageBox::Ok });
}

QMessageBox::StandardButton MessageBoxes::critical(QWidget *parent, const QString &title, const QString &text)
{
    return show(parent, { QMessageBox::Critical, title, text, QMessageBox::Ok });
}

void MessageBoxes::about(QWidget *parent, const QString &title, const QString &text)
{
    Box box { QMessageBox::NoIcon, title, text, QMessageBox::Ok };
    box.about = true;
    show(parent, box);
}

QMessageBox::StandardButton MessageBoxes::question(
    QWidget *parent, const QString &title, const QString &text, QMessageBox::StandardButtons buttons)
{
    return show(parent, { QMessageBox::Question, title, text, buttons });
}

} // namespace kv::tray
