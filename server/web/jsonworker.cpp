/*
 * JsonWorker parses a command text, finds its name in commandTable and calls that entry's handler.
 * The handler leaves its answer in m_reply through replyWith, and exec then emits it with ready.
 * Before each exec the connection worker stores the Origin header and the listening port with
 * setRequestOrigin, and senderOrigin later compares them with a page's address to decide whether
 * the sender may act. The timer's path emits ready with an empty text and false instead.
 */
#include "server/web/jsonworker.h"

#include <cmath>
#include <optional>

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "common/inisettings.h"
#include "common/jsonreader.h"
#include "common/logwriter.h"
#include "common/settingskeys.h"
#include "server/render/canonicalurl.h"
#include "server/render/contentextractordata.h"
#include "server/render/scannerconfig.h"
#include "server/render/wordtools.h"
#include "server/web/database.h"
#include "server/web/jsonserializer.h"
#include "server/web/markuptool.h"

namespace kv::server {

namespace {

// What a browser compares of two addresses to tell their origins apart.
struct Origin
{
    QString scheme;
    QString host;
    int port = -1;

    bool operator==(const Origin &other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }

    static std::optional<Origin> of(const QUrl &url)
    {
        if (!url.isValid() || url.host().isEmpty())
            return std::nullopt;
        const QString scheme = url.scheme().toLower();
        const int defaultPort = scheme == QLatin1String("http") ? 80 : scheme == QLatin1String("https") ? 443 : -1;
        return Origin { scheme, url.host().toLower(), url.port(defaultPort) };
    }
};

} // namespace

// Names are matched exactly against the lower-cased command name. An entry with no handler, such
// as "getchanges", still matches and so answers with an empty reply.
const JsonWorker::CommandEntry JsonWorker::commandTable[] = {
    { "setpageinfo", &JsonWorker::setPageInfo },
    { "selection", &JsonWorker::startSelection },
    { "getstatus", &JsonWorker::getStatus },
    { "getchanges", nullptr },
    { "getcss", &JsonWorker::getCss },
    { "getblocks", nullptr },
    { "getrules", &JsonWorker::getRules },
    { "getlinkdescription", &JsonWorker::getLinkDescription },
    { "getcurlocale", &JsonWorker::getCurLocale },
    { "getuserstatus", &JsonWorker::getUserStatus },
};

JsonWorker::JsonWorker()
    : m_database(std::make_unique<DataBase>(QString(), QStringLiteral("JsonWorker::JsonWorker()")))
    , m_wordTools(std::make_unique<WordTools>())
{
    connect(&m_timer, &QTimer::timeout, this, &JsonWorker::timeout);
}

JsonWorker::~JsonWorker() = default;

void JsonWorker::setRequestOrigin(const QByteArray &origin, quint16 listeningPort)
{
    m_origin = origin;
    m_listeningPort = listeningPort;
}

void JsonWorker::exec(QString data)
{
    // Cleared first, so an unknown command, a command without a handler, or a handler that returns
    // early answers empty instead of repeating the last reply.
    m_reply.clear();
    const Command command = parseCommand(data);
    for (const CommandEntry &entry : commandTable) {
        if (command.name != QLatin1String(entry.name))
            continue;
        if (entry.handler)
            (this->*entry.handler)(command.data);
        break;
    }
    // Emitted with true in every case, including an empty reply.
    emit ready(m_reply, true);
}

void JsonWorker::setRequest(JsonRequest request)
{
    m_request = std::move(request);
}

void JsonWorker::timeout()
{
    m_timer.stop();
    emit ready(QString(), false);
}

JsonWorker::Command JsonWorker::parseCommand(const QString &text)
{
    // Text that is not a JSON object gives an empty map, so the command has no name, matches no
    // entry and answers empty.
    const QJsonDocument document = kv::readJson(text.toUtf8());
    const QVariantMap map = document.object().toVariantMap();
    // For {"GetStatus": {}, "getcss": {}} the first key is "GetStatus", which is run as
    // "getstatus".
    if (map.isEmpty())
        return {};
    // A map's keys come in ascending order of their UTF-16 units, so a key in
    // capitals comes before any in small letters.
    return { map.firstKey().toLower(), map.first().toMap() };
}

QString JsonWorker::normalizeUrl(const QString &url, bool hostMode)
{
    QString text = url.toLower();
    if (hostMode) {
        QString host = QUrl(text).host();
        if (host.startsWith(QLatin1String("www.")))
            host.remove(0, 4);
        return host;
    }
    const auto cut = [&text](QLatin1String end) {
        if (text.endsWith(end))
            text.chop(end.size());
    };
    cut(QLatin1String("#tavikselection"));
    cut(QLatin1String("/?/"));
    cut(QLatin1String("/"));
    cut(QLatin1String("#"));
    if (text.startsWith(QLatin1String("http://localhost")) || text.startsWith(QLatin1String("http://127.0.0.1")))
        return QString();
    return text;
}

qint64 JsonWorker::wholeNumber(const QVariant &value)
{
    // A page id must be exact, so a fraction, a sign or too many digits yields 0 and never a
    // nearby id.
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::Double: {
        const double number = value.toDouble();
        const double limit = 9007199254740992.0; // 2^53: beyond it a double holds no exact id
        // 42.0 gives 42; 42.5, NaN and 1e300 give 0.
        return std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= limit ? qint64(number) : 0;
    }
    case QMetaType::QString: {
        const QString text = value.toString();
        if (text.isEmpty())
            return 0;
        // Only ASCII digits pass, so "-5", "+5" and " 5" give 0.
        for (const QChar c : text) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return 0;
        }
        bool ok = false;
        const qint64 number = text.toLongLong(&ok);
        // Digits beyond the range of qint64, such as "99999999999999999999", fail the conversion
        // and give 0.
        return ok ? number : 0;
    }
    default:
        return 0;
    }
}

void JsonWorker::replyWith(const QVariantMap &map)
{
    // serializeJson writes ASCII only, so reading it as Latin-1 loses nothing.
    m_reply = QString::fromLatin1(serializeJson(map));
}

std::optional<JsonWorker::SenderOrigin> JsonWorker::senderOrigin(const QString &address) const
{
    // No Origin header means no browser page sent the command, so it counts as local.
    if (m_origin.isEmpty())
        return SenderOrigin::Local;
    // An origin is a scheme and a host, perhaps with a port, and nothing more:
    // "null" and anything with a path or a user are no origin of ours.
    const QUrl url(QString::fromLatin1(m_origin), QUrl::StrictMode);
    if (!url.isValid() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return std::nullopt;
    const std::optional<Origin> sender = Origin::of(url);
    if (!sender)
        return std::nullopt;
    // An extension counts as local whatever its host.
    if (sender->scheme == QLatin1String("chrome-extension") || sender->scheme == QLatin1String("moz-extension"))
        return SenderOrigin::Local;
    if (sender->scheme == QLatin1String("http")
        && (sender->host == QLatin1String("127.0.0.1") || sender->host == QLatin1String("localhost"))
        && sender->port == m_listeningPort)
        return SenderOrigin::Local;
    if (!address.isNull() && sender == Origin::of(QUrl(address)))
        return SenderOrigin::PageOwn;
    return std::nullopt;
}

bool JsonWorker::senderMayActOn(const QString &address) const
{
    // Local senders and the page's own origin both may act.
    return senderOrigin(address).has_value();
}

bool JsonWorker::senderIsLocal() const
{
    // A null address never yields PageOwn, so only local senders pass.
    return senderOrigin(QString()) == SenderOrigin::Local;
}

void JsonWorker::startSelection(const QVariantMap &data)
{
    // The id must be a positive whole number of an existing page, and the sender must be allowed
    // to act on that page's stored address, before the markup tool starts.
    const qint64 pageId = wholeNumber(data.value(QStringLiteral("id")));
    if (pageId <= 0)
        return;
    SqlQuery query(QStringLiteral("select url from page where id = :id"));
    query.bindValue(QStringLiteral(":id"), pageId);
    const QVariantMap page = m_database->selectOne(query);
    if (page.isEmpty() || !senderMayActOn(page.value(QStringLiteral("url")).toString()))
        return;
    MarkupTool::start(pageId);
}

void JsonWorker::getLinkDescription(const QVariantMap &data)
{
    // Each request loads a page with the server's cookies and replaces the
    // description in progress: web sites may not ask.
    if (!senderIsLocal())
        return;
    // Clients may send the address encoded twice: it is decoded twice, so
    // an address's own escapes are decoded as well.
    const QString once = QUrl::fromPercentEncoding(data.value(QStringLiteral("url")).toString().toUtf8());
    const QString url = QUrl::fromPercentEncoding(once.toLocal8Bit()).trimmed();
    const QString title = QUrl::fromPercentEncoding(data.value(QStringLiteral("title")).toString().toUtf8()).trimmed();
    // An address that canonicalUrl rejects gets an empty reply and starts no extraction.
    if (canonicalUrl(url).isEmpty())
        return;
    LogWriter::instance()->write(
        QStringLiteral("server"), QStringLiteral("start content extractor for ") + url, QStringLiteral("server.log"));
    replyWith(ContentExtractorData::request(url, title));
}

void JsonWorker::getStatus(const QVariantMap &)
{
    replyWith({ { QStringLiteral("havenew"), ScannerConfig::instance().haveNew() } });
}

void JsonWorker::getCurLocale(const QVariantMap &)
{
    const QString language = settings().value(ConfigKeys::language()).toString();
    // The first two letters, lower-cased: "de_DE" gives "de", and an unset language gives "".
    replyWith({ { QStringLiteral("locale"), language.left(2).toLower() } });
}

void JsonWorker::getUserStatus(const QVariantMap &)
{
    // Percent-encoded, so the name is ASCII and reading it as Latin-1 loses nothing.
    const QByteArray name = QUrl::toPercentEncoding(userName());
    replyWith({ { QStringLiteral("user"), QString::fromLatin1(name) } });
}

} // namespace kv::server
