/*
 * Builds the scan settings dialog of one page: a check box for scanning, a spin box for the
 * interval in minutes with buttons for its two limits, and Cancel and Ok. The slots keep
 * m_scanning and m_minutes in step with the widgets and enable Ok on the first change. The
 * interval widgets are enabled only while scanning is checked.
 */
#include "tray/mainwindow/scandialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "tray/dialogs/fixeddialog.h"

namespace kv::tray {

namespace {

// The spin box's range; the limit buttons jump to these ends.
const int shortestInterval = 1;
const int longestInterval = 512;

// Icon-only buttons of one fixed width, used for the interval row.
QPushButton *limitButton(const char *name, const QString &image, const QString &toolTip)
{
    auto *button = new QPushButton(QIcon(image), QString());
    button->setObjectName(QLatin1String(name));
    button->setFixedWidth(50);
    button->setToolTip(toolTip);
    return button;
}

} // namespace

scanDialog::scanDialog(QWidget *parent, QString title, int minutes, bool scanning)
    : QDialog(nullptr)
    , m_scanning(scanning)
    , m_minutes(minutes)
    , m_checkBox(new QCheckBox(tr("Scanning")))
    , m_label(new QLabel(tr("Scan frequence (in minutes):")))
    , m_spinBox(new QSpinBox)
    , m_minButton(limitButton("minButton", QStringLiteral(":/images/min.png"), tr("Set minimum period")))
    , m_maxButton(limitButton("maxButton", QStringLiteral(":/images/max.png"), tr("Set maximum period")))
    , m_okButton(new QPushButton(tr("&Ok")))
{
    Q_UNUSED(parent)
    makeFixedDialog(this, title, QSize(300, 150));

    m_checkBox->setObjectName(QStringLiteral("scanningBox"));
    // These values are set before the signals are connected at the end of the constructor, so the
    // initial values neither run the slots nor enable Ok.
    m_checkBox->setChecked(scanning);
    m_label->setObjectName(QStringLiteral("intervalLabel"));
    m_spinBox->setObjectName(QStringLiteral("intervalBox"));
    m_spinBox->setRange(shortestInterval, longestInterval);
    m_spinBox->setValue(minutes);
    // The interval widgets start disabled when the page is not scanned.
    enableInterval(scanning);

    auto *group = new QGroupBox(QStringLiteral("Scan params"));
    group->setObjectName(QStringLiteral("scanGroup"));
    // Close margins: the fixed height holds three rows and the buttons.
    auto *fields = new QGridLayout(group);
    fields->setContentsMargins(6, 0, 6, 0);
    fields->setVerticalSpacing(1);
    fields->addWidget(m_checkBox, 0, 0, 1, 3);
    fields->addWidget(m_label, 1, 0, 1, 3);
    fields->addWidget(m_spinBox, 2, 0);
    fields->addWidget(m_minButton, 2, 1);
    fields->addWidget(m_maxButton, 2, 2);

    auto *cancel = new QPushButton(tr("&Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_okButton->setObjectName(QStringLiteral("okButton"));
    // Ok stays disabled until a slot sees a change, so accepting needs at least one edit.
    m_okButton->setEnabled(false);
    connect(m_okButton, &QPushButton::clicked, this, &QDialog::accept);

    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setVerticalSpacing(2);
    layout->addWidget(group, 0, 0, 1, 2);
    layout->addWidget(cancel, 1, 0);
    layout->addWidget(m_okButton, 1, 1);

    connect(m_checkBox, &QCheckBox::stateChanged, this, &scanDialog::on_chbox_stateChanged);
    // qOverload selects the int overload of valueChanged.
    connect(m_spinBox, qOverload<int>(&QSpinBox::valueChanged), this, &scanDialog::on_spinEdit_Changed);
    connect(m_minButton, &QPushButton::clicked, this, &scanDialog::on_setMin_clicked);
    connect(m_maxButton, &QPushButton::clicked, this, &scanDialog::on_setMax_clicked);
}

scanDialog::~scanDialog() = default;

void scanDialog::enableInterval(bool enabled)
{
    for (QWidget *widget : { static_cast<QWidget *>(m_spinBox),
             static_cast<QWidget *>(m_label),
             static_cast<QWidget *>(m_minButton),
             static_cast<QWidget *>(m_maxButton) })
        widget->setEnabled(enabled);
}

void scanDialog::on_chbox_stateChanged(int state)
{
    // Any state other than unchecked (0), including partially checked, counts as scanning.
    enableInterval(state != 0);
    m_scanning = state != 0;
    m_okButton->setEnabled(true);
}

void scanDialog::on_spinEdit_Changed(int value)
{
    // This slot also runs when a limit button moves the value, which is how those buttons enable
    // Ok.
    m_minutes = value;
    m_okButton->setEnabled(true);
}

void scanDialog::on_setMin_clicked()
{
    // When the value is already the minimum, setValue() emits nothing and Ok keeps its state;
    // m_minutes is set here either way.
    m_spinBox->setValue(m_spinBox->minimum());
    m_minutes = m_spinBox->minimum();
}

void scanDialog::on_setMax_clicked()
{
    m_spinBox->setValue(m_spinBox->maximum());
    m_minutes = m_spinBox->maximum();
}

} // namespace kv::tray
