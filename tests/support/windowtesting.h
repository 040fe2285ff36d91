#pragma once

#include <functional>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

// Helpers for tests of windows; header-only, since only tests that link
// QtWidgets use them.
namespace kv::test {

// The child of that object name, asserted to exist.
template<class T> T *child(const QObject *parent, const QString &name)
{
    T *found = parent->findChild<T *>(name);
    Q_ASSERT_X(found, "child", qPrintable(name));
    return found;
}

// Whether an icon shows exactly the image of the resource (an icon made from
// a file carries no name to compare).
inline bool showsImage(const QIcon &icon, const QString &resource)
{
    const QImage expected = QImage(resource).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage shown = icon.pixmap(expected.size()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return !expected.isNull() && shown == expected;
}

inline bool showsImage(const QPixmap &pixmap, const QString &resource)
{
    return !pixmap.isNull() && showsImage(QIcon(pixmap), resource);
}

// The first item of a tree whose column 1 holds the id (the hidden id column
// of kv_tray's tree); null when there is none.
inline QTreeWidgetItem *treeItemById(QTreeWidget *tree, int id)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if ((*it)->text(1) == QString::number(id))
            return *it;
    }
    return nullptr;
}

// A left click on the item's cell in that column, as the user gives it: its
// parent is expanded and the item scrolled into view first.
inline void clickTreeItem(QTreeWidget *tree, QTreeWidgetItem *item, int column = 0)
{
    if (item->parent())
        item->parent()->setExpanded(true);
    tree->scrollToItem(item);
    const QRect row = tree->visualItemRect(item);
    const int x = tree->header()->sectionViewportPosition(column) + tree->header()->sectionSize(column) / 2;
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(x, row.center().y()));
}

// Runs `action` on the first visible modal dialog of type T once one shows
// up (and at least `afterMs` have passed): a way into a dialog that a command
// runs with exec(). Returns the watching timer, which deletes itself once it
// has acted; delete it to stop watching.
template<typename T> QTimer *whenModal(std::function<void(T *)> action, int afterMs = 0)
{
    auto *timer = new QTimer(qApp);
    QElapsedTimer since;
    since.start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto *dialog = qobject_cast<T *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || since.elapsed() < afterMs)
            return;
        timer->stop();
        timer->deleteLater();
        action(dialog);
    });
    timer->start(10);
    return timer;
}

// Where pictures of windows go: KV_SCREENSHOT_DIR, by default the test's
// temporary folder. The folder is made when missing.
inline QString screenshotFolder()
{
    QString folder = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    return folder;
}

// Saves a picture of the window as "<name>-<data tag>.png" in
// screenshotFolder(): its path, or an empty text when it could not be saved.
inline QString savePicture(QWidget *window, const QString &name)
{
    QString file = name;
    if (QTest::currentDataTag())
        file += QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag());
    const QString path = QDir(screenshotFolder()).filePath(file + QStringLiteral(".png"));
    if (!window->grab().save(path))
        return QString();
    qInfo("picture: %s", qPrintable(path));
    return path;
}

// What of a window is cut off: each visible widget that sticks out of it, and
// each label, button, editor, combo or spin box lower than its content needs
// (or, editors aside, narrower). The inner parts of spin and combo boxes are
// their owners' business. Empty when the window shows everything whole.
inline QStringList cutOffWidgets(const QWidget *window)
{
    QStringList found;
    const QRect area = window->rect();
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(window) || qobject_cast<QAbstractSpinBox *>(widget->parent())
            || qobject_cast<QComboBox *>(widget->parent()))
            continue;
        const QRect box(widget->mapTo(window, QPoint(0, 0)), widget->size());
        QString what = QString::fromLatin1(widget->metaObject()->className());
        if (!widget->objectName().isEmpty())
            what += QLatin1Char(' ') + widget->objectName();
        if (auto *label = qobject_cast<QLabel *>(widget))
            what += QStringLiteral(" \"") + label->text() + QLatin1Char('"');
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            what += QStringLiteral(" \"") + button->text() + QLatin1Char('"');
        if (!area.contains(box)) {
            found << what + QStringLiteral(" sticks out");
            continue;
        }
        const bool editor = qobject_cast<QLineEdit *>(widget);
        if (!editor && !qobject_cast<QLabel *>(widget) && !qobject_cast<QAbstractButton *>(widget)
            && !qobject_cast<QComboBox *>(widget) && !qobject_cast<QAbstractSpinBox *>(widget))
            continue;
        const QSize needed = widget->minimumSizeHint();
        if (widget->height() < needed.height() || (!editor && widget->width() < needed.width())) {
            found << what
                    + QStringLiteral(" is %1x%2 of %3x%4")
                          .arg(widget->width())
                          .arg(widget->height())
                          .arg(needed.width())
                          .arg(needed.height());
        }
    }
    return found;
}

// The application's font set to "DejaVu Sans" at a desktop's point size while
// the object lives; 0 keeps the platform's default.
class ScopedDesktopFont
{
public:
    explicit ScopedDesktopFont(int pointSize)
        : m_previous(QApplication::font())
    {
        if (pointSize > 0) {
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPointSize(pointSize);
            QApplication::setFont(font);
        }
    }
    ~ScopedDesktopFont() { QApplication::setFont(m_previous); }
    ScopedDesktopFont(const ScopedDesktopFont &) = delete;
    ScopedDesktopFont &operator=(const ScopedDesktopFont &) = delete;

private:
    QFont m_previous;
};

} // namespace kv::test
