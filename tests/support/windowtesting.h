#pragma once

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QObject>
#include <QString>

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
