// Feeds any bytes, cut into pieces as a connection delivers them, to
// kv_server's reading of one HTTP request: the head gathered up to its empty
// line, the body of a POST or PUT up to its length, then the request handed
// on (a static file of the "html" folder, or the JSON command reader). The
// reply is a whole HTTP reply or nothing, and never holds a file the server
// must not serve: a session cookie, or a file outside its folder.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <QDir>
#include <QFile>

#include "server/web/connectionworker.h"
#include "server/web/jsonworker.h"
#include "tests/fuzz/fuzzsupport.h"

using kv::server::ConnectionWorker;
using kv::server::JsonWorker;

namespace {

constexpr quint16 port = 3000;
const QByteArray cookieSecret = QByteArrayLiteral("session=cookie-secret");
const QByteArray outsideSecret = QByteArrayLiteral("outside-secret");

// Reads the command text as the JSON worker does and answers at once,
// without running the command.
class CommandReader : public JsonWorker
{
    Q_OBJECT

public slots:
    void exec(QString data)
    {
        const Command command = parseCommand(data);
        emit ready(command.name, true);
    }
};

struct Server
{
    std::unique_ptr<ConnectionWorker> worker;
    bool replied = false;
};

Server *server = nullptr;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kv::fuzz::initialize(argc, argv);
    const QDir folder(kv::fuzz::workFolder());
    writeFile(folder.filePath(QStringLiteral("html/index.html")), "<p>index</p>");
    writeFile(folder.filePath(QStringLiteral("html/app.js")), "var a = 1;");
    writeFile(folder.filePath(QStringLiteral("html/cookie/1.cookie")), cookieSecret);
    writeFile(folder.filePath(QStringLiteral("private.txt")), outsideSecret);
    QFile::link(folder.filePath(QStringLiteral("private.txt")), folder.filePath(QStringLiteral("html/outside.txt")));
    server = new Server;
    server->worker = std::make_unique<ConnectionWorker>(folder.filePath(QStringLiteral("html")), port);
    server->worker->setJsonWorker(new CommandReader);
    QObject::connect(server->worker.get(), &ConnectionWorker::ready, [] {
        server->replied = true;
    });
    std::atexit([] {
        delete server;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ConnectionWorker &worker = *server->worker;
    worker.dropRequest();
    server->replied = false;
    for (const QByteArray &piece : kv::fuzz::pieces(kv::fuzz::bytesOf(data, size))) {
        worker.readData(piece);
        if (server->replied)
            break; // the connection closes after its reply
    }
    const QByteArray reply = worker.takeOutput();
    if (!server->replied) {
        if (!reply.isEmpty())
            std::abort();
        return 0;
    }
    if ((!reply.isEmpty() && !reply.startsWith("HTTP/1.1 ")) || reply.contains(cookieSecret)
        || reply.contains(outsideSecret))
        std::abort();
    return 0;
}

#include "fuzz_serverrequest.moc"
