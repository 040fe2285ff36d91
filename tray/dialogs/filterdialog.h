#pragma once

#include <QDialog>

class QComboBox;
class QLineEdit;

namespace kv::tray {

// The date range and order of the main window's link table: "From:" and "To:"
// as "dd-MM-yyyy" (today at first), the column and the direction to order by.
// It checks nothing and touches no data; the caller reads the four widgets
// after an accepted exec().
class filterDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(filterDialog)

public:
    explicit filterDialog(QWidget *parent = nullptr);
    ~filterDialog() override;

    QLineEdit *fromEdit = nullptr;
    QLineEdit *toEdit = nullptr;
    QComboBox *sortBox = nullptr; // "date", "title", "url": columns of table link
    QComboBox *modeBox = nullptr; // "desc", "asc"
};

} // namespace kv::tray
