#pragma once

#include <QLineEdit>

namespace kv::tray {

// A line edit that selects its whole text on every click, so that a click and a
// keystroke replace what was there.
class CustomLineEdit : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};

} // namespace kv::tray
