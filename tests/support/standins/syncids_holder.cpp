// syncids_holder <text>
// Stands in for kv_tray's hold of "_SYNC_IDS_": creates the segment in the
// temporary folder of its environment (TMPDIR) with the text serialised as
// kv_tray writes it, for example "12 34", prints "ready" and holds the segment
// until it is killed. SIGTERM (QProcess::terminate()) ends it cleanly, so the
// segment goes with it. Prints "refused" and ends with 3 when the segment
// cannot be created.
#include <csignal>
#include <cstdio>

#include <QString>

#include "common/mailbox.h"
#include "common/syncids.h"

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);

    const QByteArray bytes = kv::SyncIds::encodeText(QString::fromLocal8Bit(argv[1]));
    kv::Mailbox segment(kv::SyncIds::segmentName());
    if (!segment.create(bytes.size()) || !segment.write(bytes)) {
        std::printf("refused\n");
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&terminate, &signal);
    return 0;
}
