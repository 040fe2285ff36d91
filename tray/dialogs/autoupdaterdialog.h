#pragma once

#include <functional>
#include <memory>

#include <QDialog>
#include <QUrl>

class Ui_AutoUpdaterDialog;

namespace kv::tray {

// "Updater": offers a new version, and once the user said "Yes" shows the
// progress of its download. It has no close button; "No" refuses the offer.
class AutoUpdaterDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AutoUpdaterDialog)

public:
    using UrlOpener = std::function<void(const QUrl &)>;

    explicit AutoUpdaterDialog(QWidget *parent);
    ~AutoUpdaterDialog() override;

    // How "History" opens "history.txt" of the program folder (the desktop's
    // program for the file by default; tests take the address). The button is
    // disabled while that file is missing or empty: the release notes that
    // an installed update left.
    void setHistoryOpener(UrlOpener opener);

signals:
    void download();
    void cancel();

public slots:
    // The bar shows curr / total in percent; a value outside 0..100 (a total of
    // 0 or less) leaves it as it is.
    void stepToDownloadedFile(qint64 curr, qint64 total);

private slots:
    void okClick();
    void noClick();
    void linkClick();

private:
    static QString historyFile();

    std::unique_ptr<Ui_AutoUpdaterDialog> ui;
    UrlOpener m_historyOpener;
};

} // namespace kv::tray
