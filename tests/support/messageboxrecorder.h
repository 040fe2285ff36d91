#pragma once

#include <functional>

#include <QList>

#include "tray/login/messageboxes.h"

namespace kv::test {

// Records every message box of kv_tray while it lives and answers each with
// `answer` (Ok by default), so dialogs run offscreen without a modal loop.
class MessageBoxRecorder
{
public:
    explicit MessageBoxRecorder(QMessageBox::StandardButton answer = QMessageBox::Ok)
    {
        kv::tray::MessageBoxes::setHandler([this, answer](const kv::tray::MessageBoxes::Box &box) {
            boxes.append(box);
            if (whileShown)
                whileShown(box);
            return answer;
        });
    }
    ~MessageBoxRecorder() { kv::tray::MessageBoxes::setHandler({}); }

    QList<kv::tray::MessageBoxes::Box> boxes;
    // Runs while a box would be on screen, before it is answered.
    std::function<void(const kv::tray::MessageBoxes::Box &)> whileShown;
};

} // namespace kv::test
