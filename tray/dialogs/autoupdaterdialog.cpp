/*
 * A modal-less offer dialog for a new version. Until "Yes" it shows a running loader animation and
 * its text. "Yes" swaps the text for a progress bar, locks both buttons and emits download(). The
 * owner then feeds the bar through stepToDownloadedFile(). "No" closes the dialog and emits
 * cancel(). "History" hands the local address of "history.txt" to a replaceable opener.
 */
#include "tray/dialogs/autoupdaterdialog.h"

#include <utility>

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMovie>

#include "ui_autoupdaterdialog.h"

namespace kv::tray {

AutoUpdaterDialog::AutoUpdaterDialog(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui_AutoUpdaterDialog>())
    , m_historyOpener([](const QUrl &url) {
        QDesktopServices::openUrl(url);
    })
{
    ui->setupUi(this);
    // Listing only the title, system-menu and minimize hints together with CustomizeWindowHint
    // leaves out the close button, so "No" is the one way to refuse.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
        | Qt::CustomizeWindowHint);
    // Fixes the dialog at the size setupUi gave it.
    setFixedSize(size());
    // Parented to the dialog, so the animation is deleted with it.
    auto *movie = new QMovie(QStringLiteral(":/images/loader.gif"), QByteArray(), this);
    ui->pictureLabel->setMovie(movie);
    movie->start();
    ui->progressBar->hide();
    connect(ui->yesPushButton, &QPushButton::clicked, this, &AutoUpdaterDialog::okClick);
    connect(ui->noPushButton, &QPushButton::clicked, this, &AutoUpdaterDialog::noClick);
    connect(ui->historyButton, &QPushButton::clicked, this, &AutoUpdaterDialog::linkClick);
    // The release notes come with an installed update; before the first one
    // there are none to show.
    ui->historyButton->setEnabled(QFileInfo(historyFile()).size() > 0);
    // Return accepts the offer, as the auto-default "Yes" intends.
    ui->yesPushButton->setFocus();
}

AutoUpdaterDialog::~AutoUpdaterDialog() = default;

void AutoUpdaterDialog::setHistoryOpener(UrlOpener opener)
{
    m_historyOpener = std::move(opener);
}

void AutoUpdaterDialog::stepToDownloadedFile(qint64 curr, qint64 total)
{
    // For example, 512 of 2048 bytes gives 25.0, and the bar shows 25.
    const double percent = static_cast<double>(curr) / static_cast<double>(total) * 100.0;
    if (percent >= 0.0 && percent <= 100.0) // false for the NaN and infinities of a total of 0
        ui->progressBar->setValue(static_cast<int>(percent));
}

void AutoUpdaterDialog::okClick()
{
    ui->progressBar->show();
    // Both buttons are disabled before download() is emitted, so a second click cannot start a
    // second download or cancel the running one.
    ui->yesPushButton->setEnabled(false);
    ui->noPushButton->setEnabled(false);
    ui->textLabel->hide();
    emit download();
}

void AutoUpdaterDialog::noClick()
{
    close();
    emit cancel();
}

QString AutoUpdaterDialog::historyFile()
{
    // Resolved against the working directory at each call, not once at construction.
    return QDir::current().absoluteFilePath(QStringLiteral("history.txt"));
}

void AutoUpdaterDialog::linkClick()
{
    // A null opener makes the button do nothing.
    if (m_historyOpener)
        m_historyOpener(QUrl::fromLocalFile(historyFile()));
}

} // namespace kv::tray
