#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace kv::test {

// The stand-in for kv_tray's companion programs (tests/support/standins): a
// test that uses it names kv_companion_standin among its DEPENDS.
QString companionStandIn();

// Puts a program into `folder` under `name`: a hard link where possible (a
// file of the folder in its own right, so that the program finds the folder
// as its own), else a copy.
bool placeProgram(const QString &sourcePath, const QString &folder, const QString &name);

// The live processes of this user whose executable lies in `folder`.
QList<qint64> processesIn(const QString &folder);
// The same for one executable.
QList<qint64> processesOf(const QString &executable);
// The process's parent, 0 when it is gone.
qint64 parentOf(qint64 pid);

// Whether the process is attached to a shared-memory segment: a program that
// holds its mailbox has made it. Telling this from outside keeps a test from
// attaching to a segment itself while the program is still making it.
bool attachedToSharedMemory(qint64 pid);

// One line the stand-in recorded (see the stand-in's description).
struct StandInRecord
{
    QByteArray what;
    qint64 pid = 0;
    qint64 time = 0; // ms since 1970
    QByteArray data;
};

// What the stand-in recorded under `name` in the working directory `folder`,
// in order; with `what`, only those lines.
QList<StandInRecord> standInRecords(const QString &folder, const QString &name, const QByteArray &what = QByteArray());

} // namespace kv::test
