/*
 * Builds the modal filter panel: two masked date fields preset to today, and two fixed choice
 * boxes for the order column and direction, grouped above Cancel and Ok. The dialog keeps no state
 * of its own. Ok accepts and Cancel rejects, and the caller reads the four public widgets after
 * exec() returns.
 */
#include "tray/dialogs/filterdialog.h"

#include <QComboBox>
#include <QDate>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "tray/dialogs/fixeddialog.h"

namespace kv::tray {

namespace {

QLineEdit *dateEdit(const char *name)
{
    auto *edit = new QLineEdit;
    edit->setObjectName(QLatin1String(name));
    edit->setInputMask(QStringLiteral("00-00-0000"));
    // Today in the field's own layout, e.g. 5 March 2013 as "05-03-2013": two, two and four
    // digits, lining up with the mask's dashes.
    edit->setText(QDate::currentDate().toString(QStringLiteral("dd-MM-yyyy")));
    return edit;
}

// The texts go into the statement as SQL words: the box is never editable.
QComboBox *choiceBox(const char *name, const QStringList &items)
{
    auto *box = new QComboBox;
    box->setObjectName(QLatin1String(name));
    // Adding the first item makes it current, so a new dialog orders by date, descending.
    box->addItems(items);
    return box;
}

} // namespace

filterDialog::filterDialog(QWidget *parent)
    : QDialog(parent)
{
    // Fixed at 400 by 150 pixels, so both layouts below must fit in that.
    makeFixedDialog(this, tr("Filter panel"), QSize(400, 150));

    fromEdit = dateEdit("fromEdit");
    toEdit = dateEdit("toEdit");
    sortBox = choiceBox("sortBox", { QStringLiteral("date"), QStringLiteral("title"), QStringLiteral("url") });
    modeBox = choiceBox("modeBox", { QStringLiteral("desc"), QStringLiteral("asc") });

    auto *group = new QGroupBox(QStringLiteral("Filter dialog"));
    group->setObjectName(QStringLiteral("filterGroup"));
    // Close margins: the dialog's fixed height holds two rows of fields and
    // the buttons even with a large desktop font.
    auto *fields = new QGridLayout(group);
    fields->setContentsMargins(6, 2, 6, 2);
    fields->setVerticalSpacing(2);
    fields->addWidget(new QLabel(tr("From:")), 0, 0);
    fields->addWidget(fromEdit, 0, 1);
    fields->addWidget(new QLabel(tr("To:")), 0, 2);
    fields->addWidget(toEdit, 0, 3);
    fields->addWidget(new QLabel(tr("Sort by:")), 1, 0);
    fields->addWidget(sortBox, 1, 1);
    fields->addWidget(new QLabel(tr("Mode:")), 1, 2);
    fields->addWidget(modeBox, 1, 3);

    auto *ok = new QPushButton(tr("&Ok"));
    ok->setObjectName(QStringLiteral("okButton"));
    // Enter pressed in a date field triggers Ok.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto *cancel = new QPushButton(tr("&Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setVerticalSpacing(4);
    // The group spans both columns, with Cancel left of Ok beneath it.
    layout->addWidget(group, 0, 0, 1, 2);
    layout->addWidget(cancel, 1, 0);
    layout->addWidget(ok, 1, 1);
}

filterDialog::~filterDialog() = default;

} // namespace kv::tray
