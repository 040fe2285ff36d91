#pragma once

#include <QDialog>
#include <QString>

namespace kv::tray {

// The scan log of one page. Its view is not built yet.
class logDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(logDialog)

public:
    logDialog(int pageId, QString pageAddress, QWidget *parent, QString title);
    ~logDialog() override;
};

} // namespace kv::tray
