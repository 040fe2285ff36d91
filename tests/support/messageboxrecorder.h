#pragma once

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
            return answer;
        });
    }
    ~MessageBoxRecorder() { kv::tray::MessageBoxes::setHandler({}); }

    QList<kv::tray::MessageBoxes::Box> boxes;
};

} // namespace kv::test
