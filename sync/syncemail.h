#pragma once

#include "sync/syncstep.h"

namespace kv::sync {

// E-mail addresses: new ones go out under "eml"; the reply's "eml" list
// comes back here. An address is known by its text, which travels as it is;
// addresses are only ever added.
// (See SyncStep for how collects and applies work.)
class SyncEmail : public SyncStep
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncEmail)

public:
    using SyncStep::SyncStep;

    // Collect: the items of "eml".
    QString collectEmails();
    // Apply: "eml" of a reply.
    bool applyEmails(const QString &list);
};

} // namespace kv::sync
