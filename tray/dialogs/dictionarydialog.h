#pragma once

#include <functional>
#include <memory>

#include <QDialog>
#include <QVariant>

class QPushButton;
class QSqlQuery;
class QTableView;

namespace kv {
class Log;
}

namespace kv::tray {

class DataBase;
class dictionaryModel;

// "Dictionary of Interests": table `words` of the user database, the word
// dictionary by which kv_scanner ranks the titles of new links. The upper list
// holds the interests (frequency above 0, coloured by strength), the lower one
// the blocked wordforms (frequency below 0). "Up" and "Down" change an
// interest's frequency by one, "Block" and "Unblock" move a wordform between
// the lists, "Add new..." inserts one, "Delete" removes an interest. Every
// change goes straight to the database, in a transaction that is retried while
// another program holds the database; a warning is shown only once the
// transaction has ended, so kv_tray's database lock is free while it is open.
class dictionaryDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(dictionaryDialog)

public:
    explicit dictionaryDialog(QWidget *parent);
    ~dictionaryDialog() override;

protected:
    // The colour squares of the legend.
    void paintEvent(QPaintEvent *event) override;

private slots:
    void onUpButtonClick();
    void onDownButtonClick();
    void onDeleteButtonClick(); // "Block"
    void onAddButtonClick();
    void onRestoreButtonClick(); // "Unblock"
    void onDeleteDBButtonClick(); // "Delete"

private:
    void loadFrequent();
    void loadBlocked();
    // Adds `step` to the frequency of the current interest and follows it.
    void changeFrequency(int step);
    // Selects the first row from `start` on whose column holds `value`.
    static void selectMatch(QTableView *view, dictionaryModel *model, int column, const QVariant &value, int start);
    // Prepares, binds and executes one statement in a transaction of kv_tray's
    // database, preparing and executing up to ten times each with a pause and a
    // log line after each failure; after the last failed execution logs
    // errorLine + the error. Whether it ran. The transaction has ended on return.
    bool write(const QString &sql, const std::function<void(QSqlQuery &)> &bind, const QString &errorLine);

    DataBase *m_db;
    Log *m_log;
    QTableView *m_frequentView;
    QTableView *m_blockedView;
    std::unique_ptr<dictionaryModel> m_frequentModel;
    std::unique_ptr<dictionaryModel> m_blockedModel;
    QPushButton *m_upButton;
    QPushButton *m_downButton;
    QPushButton *m_blockButton;
    QPushButton *m_addButton;
    QPushButton *m_unblockButton;
    QPushButton *m_deleteButton;
};

} // namespace kv::tray
