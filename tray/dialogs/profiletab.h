#pragma once

#include <QWidget>

class QTableWidget;

namespace kv::tray {

class serverProcessing;

// The settings dialog's "Profile" pane: the user's programs as the account
// server lists them, one row each with its state ("Active" or "Passive") and
// version. The pane sends no request of its own; it fills the table whenever
// its client receives a program list, and stays empty until then.
class profileTab : public QWidget
{
    Q_OBJECT

public:
    // userId is the user whose programs a program-list request would name.
    profileTab(int userId, QWidget *parent = nullptr);

    QTableWidget *table;
    serverProcessing *client; // belongs to the pane

public slots:
    // Fills the table from the client's last reply; a reply that cannot be read
    // as a program list leaves it empty.
    void onReadUserDevices();
};

} // namespace kv::tray
