#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include "common/settings.h"
#include "server/web/jsonrequest.h"

namespace kv::server {

class DataBase;
class WordTools;

// Runs the JSON command of one POST and answers it through ready(). One
// exists per connection worker, in that worker's thread; it handles one
// command at a time.
//
// A command text is one JSON object: its first key in ascending order,
// lower-cased, names the command, and that key's value holds the arguments.
// Every command answers with one JSON object or with nothing; a failure shows
// as an empty reply or in the values. The page registration alone answers a
// refusal with {"error": why} and a success with nothing.
//
// The commands that start the markup tool or change the watched pages act
// only for a sender that may act on the page: one without an Origin header,
// the server's own pages, a browser extension, or a script of the page's own
// origin. Any other web site's request changes nothing.
class JsonWorker : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JsonWorker)

public:
    JsonWorker();
    ~JsonWorker() override;

    // Who sent the command in hand: the request's Origin header (null when it
    // had none) and the port kv_server listens on. The connection worker sets
    // both before each exec().
    void setRequestOrigin(const QByteArray &origin, quint16 listeningPort);
    QByteArray requestOrigin() const { return m_origin; }
    quint16 listeningPort() const { return m_listeningPort; }

    struct Command
    {
        QString name; // lower-cased; empty when the text names none
        QVariantMap data; // empty when the value is no object
    };
    // Reads a command text as UTF-8 JSON.
    static Command parseCommand(const QString &text);

    // The address in lower case without a trailing "#tavikselection", "/?/",
    // "/" and "#" (each cut once, in that order); empty for an address under
    // "http://localhost" or "http://127.0.0.1". In host mode: the host without
    // a leading "www.".
    static QString normalizeUrl(const QString &url, bool hostMode = false);

    // Stores a cookie and the user agent of the stored request with the
    // cached page of that address (normalizeUrl); the page's id, 0 when no
    // such page is cached.
    int updateCookie(const QString &url, const QString &cookie);

signals:
    void ready(QString data, bool ok);
    void renderPage(QString url);
    void startRequest();

public slots:
    // Runs the command in `data` and emits ready(reply, true) once before it
    // returns.
    void exec(QString data);
    void setRequest(JsonRequest request);

private slots:
    void timeout();

private:
    using Handler = void (JsonWorker::*)(const QVariantMap &data);
    struct CommandEntry
    {
        const char *name;
        Handler handler; // none: the command answers nothing
    };
    static const CommandEntry commandTable[];

    void setPageInfo(const QVariantMap &data);
    void startSelection(const QVariantMap &data);
    void getStatus(const QVariantMap &data);
    void getCss(const QVariantMap &data);
    void getRules(const QVariantMap &data);
    void getCurLocale(const QVariantMap &data);
    void getUserStatus(const QVariantMap &data);
    // The main content of the article at "url" (see ContentExtractor), for
    // the server's own pages and browser extensions only.
    void getLinkDescription(const QVariantMap &data);

    // The page id of "getrules": "id" when given, else the cached page of
    // the canonical "url"; 0 for none.
    qint64 pageIdOf(const QVariantMap &data);
    // The rows in reverse order.
    static QVariantList toVariantList(const QList<QVariantMap> &rows);
    // A page id as a client sends it: a whole JSON number, or a text of
    // decimal digits; 0 for anything else.
    static qint64 wholeNumber(const QVariant &value);

    void replyWith(const QVariantMap &map);
    // Whether the sender of the command in hand may act on the page at
    // `address` (see the class comment).
    bool senderMayActOn(const QString &address) const;
    // Whether the command in hand comes without an Origin, from the server's
    // own pages or from a browser extension.
    bool senderIsLocal() const;
    enum class SenderOrigin
    {
        Local, // no Origin, the server's own origin or a browser extension
        PageOwn, // the origin of the page at the address in question
    };
    // Who sent the command, as far as it may act on `address`; none for a
    // sender that may not (a null address: only local senders count).
    std::optional<SenderOrigin> senderOrigin(const QString &address) const;

    QTimer m_timer; // nothing starts it
    QString m_reply;
    std::unique_ptr<DataBase> m_database;
    Settings m_settings;
    std::unique_ptr<WordTools> m_wordTools; // no command uses it
    JsonRequest m_request;
    QByteArray m_origin;
    quint16 m_listeningPort = 0;
};

} // namespace kv::server
