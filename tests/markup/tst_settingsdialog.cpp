/*
 * Tests SettingsDialog in three ways: which channel id it reports when a block is scanned or
 * banned, how its toolbar actions and enable setters behave, and whether its layout fits at
 * several desktop font sizes. The helpers find a toolbar action by its visible text and the
 * channel combo box by object name, so the tests rely on the dialog's exact English labels and
 * object names. The channel test connects a receiver to the add-channel signal that calls
 * addChannelDialog back before returning, as the view does. Only then does the dialog emit
 * signalAcceptScan with the final id. The screenshot test saves one PNG per data row and checks
 * the window against the dialog's design size.
 */
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>

#include "markup/settingsdialog.h"
#include "tests/support/windowtesting.h"

using kv::selection::SettingsDialog;

using ChannelMap = QMap<int, QString>;
// Needed so a QMap<int, QString> can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(ChannelMap)

namespace {

// Matches the whole text exactly, so separators, whose text is empty, are skipped for any nonempty
// label; gives nullptr when no action carries the text.
QAction *action(SettingsDialog &dialog, const QString &text)
{
    const auto actions = dialog.findChild<QToolBar *>()->actions();
    for (QAction *candidate : actions) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

// The combo box is found by its object name, not by type, so a renamed widget makes every channel
// check fail.
QComboBox *channelBox(SettingsDialog &dialog)
{
    return kv::test::child<QComboBox>(&dialog, QStringLiteral("comboBoxChannels"));
}

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    void choosesTheChannel_data();
    void choosesTheChannel();
    void toolBarActionsAndSetters();
    void screenshots_data();
    void screenshots();
};

// Each row traces one choice. With {3: "News"}, typing "news" matches regardless of case, so no
// add signal is sent and 3 is reported. With 3 "news" and 7 "NEWS", typing "News" matches both and
// 7 wins. An unknown name "Sport" emits one add signal and reports what the receiver created: 9,
// or 0 when it created nothing.
void TestSettingsDialog::choosesTheChannel_data()
{
    QTest::addColumn<ChannelMap>("channels");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("ban");
    QTest::addColumn<int>("createdId"); // what the receiver of the add signal creates; 0: nothing
    QTest::addColumn<QStringList>("added"); // the add signals
    QTest::addColumn<int>("channelId");

    // Every map holds id 0 with an empty name, the "no channel" entry the combo box shows first.
    const ChannelMap news { { 0, QString() }, { 3, QStringLiteral("News") } };
    const ChannelMap twoCases { { 0, QString() }, { 3, QStringLiteral("news") }, { 7, QStringLiteral("NEWS") } };
    const ChannelMap empty { { 0, QString() } };
    QTest::addRow("other case of a channel") << news << QStringLiteral("news") << false << 0 << QStringList() << 3;
    QTest::addRow("highest id of equal names")
        << twoCases << QStringLiteral("News") << false << 0 << QStringList() << 7;
    QTest::addRow("new channel created") << news << QStringLiteral("Sport") << false << 9
                                         << QStringList { QStringLiteral("Sport") } << 9;
    QTest::addRow("new channel refused") << news << QStringLiteral("Sport") << false << 0
                                         << QStringList { QStringLiteral("Sport") } << 0;
    QTest::addRow("no channel, banned") << empty << QString() << true << 0 << QStringList() << 0;
}

void TestSettingsDialog::choosesTheChannel()
{
    QFETCH(ChannelMap, channels);
    QFETCH(QString, typed);
    QFETCH(bool, ban);
    QFETCH(int, createdId);
    QFETCH(QStringList, added);
    QFETCH(int, channelId);

    // The dialog is declared after its parent, so it is destroyed first and the parent never
    // deletes a stack object.
    QWidget parent;
    SettingsDialog dialog(channels, &parent);
    QStringList addSignals;
    // As the view does: the channel exists before the add signal returns.
    connect(&dialog, &SettingsDialog::signalAddChannelDialog, this, [&](const QString &name) {
        addSignals << name;
        // A createdId of 0 plays a receiver that refuses the new channel, so the dialog must fall
        // back to id 0.
        if (createdId > 0)
            dialog.addChannelDialog(createdId, name);
    });
    QSignalSpy accepted(&dialog, &SettingsDialog::signalAcceptScan);
    // Sets only the edit text, as typing does, without choosing an item, so the dialog has to
    // resolve the name itself.
    channelBox(dialog)->setEditText(typed);

    action(dialog, ban ? QStringLiteral("Ban this block") : QStringLiteral("Scan this block"))->trigger();
    QCOMPARE(addSignals, added);
    QCOMPARE(accepted.count(), 1);
    // The accepted signal carries the channel id first and the ban flag second.
    QCOMPARE(accepted.first().at(0).toInt(), channelId);
    QCOMPARE(accepted.first().at(1).toBool(), ban);

    // A created channel is appended as the last item and reaches the completer, which finds it
    // from a lower-case prefix: "sp" completes to "Sport".
    if (createdId > 0) {
        QComboBox *box = channelBox(dialog);
        QCOMPARE(box->itemText(box->count() - 1), typed);
        QCompleter *completer = box->lineEdit()->completer();
        completer->setCompletionPrefix(typed.left(2).toLower());
        QCOMPARE(completer->currentCompletion(), typed);
    }
}

// Checks the dialog as built: a tool window with an editable, non-inserting channel box, the
// toolbar's order and icons, the signals of its actions, and the setters that enable them.
void TestSettingsDialog::toolBarActionsAndSetters()
{
    QWidget parent;
    SettingsDialog dialog({ { 0, QString() }, { 2, QStringLiteral("Sport") }, { 5, QStringLiteral("News") } }, &parent);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Block Settings"));
    QCOMPARE(dialog.windowType(), Qt::Tool);
    QComboBox *box = channelBox(dialog);
    QVERIFY(box->isEditable());
    QCOMPARE(box->insertPolicy(), QComboBox::NoInsert);
    QCOMPARE(box->count(), 3);
    // Index 0, the entry with the empty name, is current after construction.
    QCOMPARE(box->currentText(), QString()); // no channel first
    QCOMPARE(box->itemText(2), QStringLiteral("News"));

    // Empty entries mark where the two separators sit among the five actions.
    const QStringList texts { QStringLiteral("Expand"),
        QStringLiteral("Collapse"),
        QString(),
        QStringLiteral("Scan this block"),
        QStringLiteral("Ban this block"),
        QString(),
        QStringLiteral("Cancel selection") };
    QStringList shown;
    const auto actions = dialog.findChild<QToolBar *>()->actions();
    for (QAction *each : actions) {
        shown << (each->isSeparator() ? QString() : each->text());
        // Each real action needs an icon and a status tip equal to its text.
        QVERIFY(each->isSeparator() || (!each->icon().isNull() && each->statusTip() == each->text()));
    }
    QCOMPARE(shown, texts);
    QCOMPARE(dialog.findChild<QToolBar *>()->windowTitle(), QStringLiteral("Settings"));

    QSignalSpy resize(&dialog, &SettingsDialog::signalResize);
    QSignalSpy cancel(&dialog, &SettingsDialog::signalCancelSelect);
    action(dialog, QStringLiteral("Expand"))->trigger();
    action(dialog, QStringLiteral("Collapse"))->trigger();
    action(dialog, QStringLiteral("Cancel selection"))->trigger();
    // Expand emits signalResize(true) and Collapse emits signalResize(false), in that order.
    QCOMPARE(resize.count(), 2);
    QCOMPARE(resize.at(0).first().toBool(), true);
    QCOMPARE(resize.at(1).first().toBool(), false);
    QCOMPARE(cancel.count(), 1);

    // Each setter is given false once; the loop below then finds no action left enabled, and the
    // box disabled.
    dialog.setEnabledResizeIn(false);
    dialog.setEnabledResizeOut(false);
    dialog.setEnabledAcceptScan(false);
    dialog.setEnabledBlockScan(false);
    dialog.setEnabledCansel(false);
    dialog.setEnabledCombobox(false);
    for (QAction *each : actions)
        QVERIFY(each->isSeparator() || !each->isEnabled());
    QVERIFY(!box->isEnabled());
    // Re-enabling block scan turns the "Ban this block" action on again.
    dialog.setEnabledBlockScan(true);
    QVERIFY(action(dialog, QStringLiteral("Ban this block"))->isEnabled());
}

// At 9 pt and 10 pt the dialog must keep exactly its design size; at the platform's default font
// it may only grow.
void TestSettingsDialog::screenshots_data()
{
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font
    QTest::addColumn<bool>("designSize"); // the window keeps its size of 320 x 75

    QTest::addRow("9pt") << 9 << true;
    QTest::addRow("10pt") << 10 << true;
    QTest::addRow("default") << 0 << false;
}

void TestSettingsDialog::screenshots()
{
    QFETCH(int, pointSize);
    QFETCH(bool, designSize);

    // Kept alive to the end of the function, so the dialog is built, laid out and grabbed under
    // that font.
    const kv::test::ScopedDesktopFont font(pointSize);
    QWidget parent;
    // A shown, sized parent gives the tool window a visible owner before it is exposed.
    parent.resize(600, 400);
    parent.show();
    // A Cyrillic name and a long English one stress the width the combo box and label need.
    SettingsDialog dialog({ { 0, QString() },
                              { 2, QStringLiteral("Спорт") },
                              { 5, QStringLiteral("News of the harbour and the riverside") } },
        &parent);
    // Index 2 shows the long name, the widest text the box can hold.
    channelBox(dialog)->setCurrentIndex(2);
    dialog.show();
    // Geometry is only final once the window is exposed, so measuring waits for it.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    qInfo("dialog %dx%d with a %d pt font", dialog.width(), dialog.height(), QApplication::font().pointSize());

    const QRect area = dialog.rect();
    const QList<QWidget *> parts { dialog.findChild<QToolBar *>(),
        kv::test::child<QLabel>(&dialog, QStringLiteral("labelChannel")),
        channelBox(dialog) };
    for (QWidget *part : parts) {
        // Each part's rectangle is mapped into dialog coordinates; it must lie wholly inside the
        // dialog and be no shorter than its minimum size hint, or the message names its class and
        // geometry.
        const QRect box(part->mapTo(&dialog, QPoint(0, 0)), part->size());
        QVERIFY2(area.contains(box) && box.height() >= part->minimumSizeHint().height(),
            qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 is cut off")
                           .arg(QString::fromLatin1(part->metaObject()->className()))
                           .arg(box.x())
                           .arg(box.y())
                           .arg(box.width())
                           .arg(box.height())));
    }
    const QString folder = kv::test::screenshotFolder();
    // The file is named after the data tag, e.g. settingsdialog-9pt.png.
    QVERIFY(dialog.grab().save(folder + QStringLiteral("/settingsdialog-%1.png").arg(QTest::currentDataTag())));
    if (designSize)
        QCOMPARE(dialog.size(), QSize(SettingsDialog::designWidth, SettingsDialog::designHeight));
    else
        QVERIFY(dialog.width() >= SettingsDialog::designWidth && dialog.height() >= SettingsDialog::designHeight);
}

QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
