#pragma once

#include <QString>
#include <QStringList>

class QProcess;

namespace kv::test {

// Starts the stand-in account server kv_account_server in `process` on a free
// port of 127.0.0.1, with its users and devices in `database`, and waits until
// it listens. Returns the port; 0 when it did not come up (what it printed is
// passed on as a warning).
quint16 startAccountStandIn(QProcess &process, const QString &database, const QStringList &moreArguments = {});

} // namespace kv::test
