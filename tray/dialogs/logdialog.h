#pragma once

#include <QDialog>
#include <QString>

class QPushButton;
class QTextEdit;

namespace kv::tray {

// When one page passed the stages of its scans: queued, load started, sent to
// rendering, parsing started, changes handled. It reads the stage log
// ("log.log" in the program folder, which kv_scanner writes) and shows, for
// each line of this page, its time and its stage; "Refresh" reads it again.
class logDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(logDialog)

public:
    logDialog(int pageId, QString pageAddress, QWidget *parent, QString title);
    ~logDialog() override;

    // The stage a line of the log shows for the page, as the view writes it
    // ("05.03.2013 10:11:12:   Insert for scan page"); empty when the line
    // is not about the page or marks no stage.
    static QString stageLine(const QString &line, int pageId, const QString &pageAddress);

public slots:
    void onRefreshButtonClick();

private:
    void loadLog();

    int m_pageId;
    QString m_pageAddress;
    QTextEdit *m_view;
    QPushButton *m_refreshButton;
};

} // namespace kv::tray
