#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

namespace kv::tray {

// The small form behind the dictionary's "Add new...": a wordform and its
// rating of up to four digits. exec() returns 1 after "&Ok"; the caller then
// reads the two editors.
class addWordformDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(addWordformDialog)

public:
    addWordformDialog(QString word, int rating, QWidget *parent);

    QLineEdit *wordEdit;
    QLineEdit *ratingEdit; // input mask "0000": up to four digits, none required
};

} // namespace kv::tray
