// Reads any bytes as the stored-users file "users.xml", as the login dialog
// loads it. The file can always be read (what is no XML reads as no users),
// and the list it gives survives being saved and loaded again.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <QFile>

#include "tests/fuzz/fuzzsupport.h"
#include "tray/data/userstore.h"

using kv::tray::StoredUser;
using kv::tray::UserStore;

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static UserStore store(kv::fuzz::workFolder());
    const QString path = store.filePath(QStringLiteral("users.xml"));
    writeFile(path, kv::fuzz::bytesOf(data, size));
    if (!store.load())
        std::abort();
    const QList<StoredUser> users = store.users();
    if (users.isEmpty())
        return 0;
    if (!store.saveUsers() || !store.load() || store.users() != users)
        std::abort();
    return 0;
}
