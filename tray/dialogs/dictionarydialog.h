#pragma once

#include <QDialog>

namespace kv::tray {

// The word dictionary that ranks new links. Its lists are not built yet.
class dictionaryDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(dictionaryDialog)

public:
    explicit dictionaryDialog(QWidget *parent);
    ~dictionaryDialog() override;
};

} // namespace kv::tray
