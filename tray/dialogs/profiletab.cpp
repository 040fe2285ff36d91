/*
 * Builds the Profile pane's two-column table inside a group box and owns the server client. Each
 * readyRead of the client runs onReadUserDevices(), which replaces the table's rows with the
 * parsed program list.
 */
#include "tray/dialogs/profiletab.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include "tray/account/serverprocessing.h"

namespace kv::tray {

profileTab::profileTab(int userId, QWidget *parent)
    : QWidget(parent)
    , table(new QTableWidget)
    , client(new serverProcessing(this))
{
    // Not used by the pane itself.
    Q_UNUSED(userId)
    table->setObjectName(QStringLiteral("table"));
    table->setColumnCount(2);
    table->setHorizontalHeaderLabels({ tr("Active"), tr("Version") });
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->setMinimumSectionSize(20);
    table->verticalHeader()->setDefaultSectionSize(20);
    table->verticalHeader()->setFixedWidth(40);
    table->horizontalHeader()->resizeSection(0, 150);
    table->horizontalHeader()->setStretchLastSection(true);

    auto *group = new QGroupBox(tr("Profile"));
    auto *inner = new QVBoxLayout(group);
    inner->addWidget(table);
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(4, 4, 4, 4);
    box->addWidget(group);

    connect(client, &serverProcessing::readyRead, this, &profileTab::onReadUserDevices);
}

void profileTab::onReadUserDevices()
{
    const QList<ProgramEntry> programs = client->parseProgramList();
    // Resizing to the list's length first drops the rows of an earlier, longer reply; an empty
    // list empties the table.
    table->setRowCount(programs.size());
    for (int row = 0; row < programs.size(); ++row) {
        const ProgramEntry &program = programs.at(row);
        // Any non-zero passive value shows as Passive.
        table->setItem(row, 0, new QTableWidgetItem(program.passive != 0 ? tr("Passive") : tr("Active")));
        // The table takes ownership of each item.
        table->setItem(row, 1, new QTableWidgetItem(program.version));
    }
}

} // namespace kv::tray
