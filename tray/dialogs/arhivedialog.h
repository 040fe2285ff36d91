#pragma once

#include <QDialog>
#include <QList>
#include <QPair>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSignalMapper;
class QTableWidget;

namespace kv::tray {

// "Arhivator": for each of a set of watched pages, which of its links go to
// the archive. One row per page id, in the order given, with three choices of
// which exactly one is checked at every moment: "Read" (at first), "For the
// last" N "days" and "All". It reads the pages' addresses and writes nothing;
// the caller walks the rows after an accepted exec() and acts on pageAction().
class arhiveDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(arhiveDialog)

public:
    // What rowAction() returns besides a number of days (1 to 999).
    enum Action
    {
        NoAction = 0,
        ReadAction = -1,
        AllAction = -2,
    };

    arhiveDialog(QList<int> pageIds, QWidget *parent = nullptr);
    ~arhiveDialog() override;

    int rowCount() const;
    // The row's page id and its rowAction().
    QPair<int, int> pageAction(int row) const;
    // ReadAction, AllAction, the days of "For the last" (NoAction when the
    // field is empty or 0), or NoAction when no choice is checked.
    int rowAction(int row) const;

public slots:
    // A check box was clicked: `value` is its row << 16 | its column. The
    // row's choice becomes that column's, whatever the click did to the box.
    void onReadedChange(int value);
    // A header click gives every row that column's choice ("Page title" none).
    void onHeaderClicked(int column);

private:
    QCheckBox *checkBox(int row, int column) const;
    QLineEdit *daysEdit(int row) const;

    QTableWidget *m_table;
    QSignalMapper *m_mapper;
    QPushButton *m_acceptButton;
    QPushButton *m_cancelButton;
};

} // namespace kv::tray
