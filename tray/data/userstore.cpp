/*
 * Keeps the list of users that have logged in on this installation, read from and written back to
 * users.xml in the program folder, together with the last user id and auto-login flag in
 * configs.ini and the device id in pid.dat. load() fills m_users from the XML. rememberUser(),
 * acceptUser() and replaceStoredDigest() change entries in memory and then call saveUsers(), which
 * serialises the whole list through toXml() and replaces the file via PrivateFile. Lookups by
 * login return the first matching entry.
 */
#include "tray/data/userstore.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "common/inisettings.h"
#include "common/log.h"
#include "common/programfolder.h"
#include "common/settingskeys.h"
#include "tray/data/privatefile.h"

namespace kv::tray {

namespace {

QString pidFile()
{
    return QStringLiteral("pid.dat");
}

QString uidFile()
{
    return QStringLiteral("uid.dat");
}

// Every failure is logged and, when the caller asked for it, also handed back as text.
void fail(QString *error, const QString &text)
{
    Log::instance()->write(text);
    if (error)
        *error = text;
}

} // namespace

UserStore::UserStore(const QString &programFolder)
    : m_folder(programFolder)
    , m_configs(IniSettings::configs(programFolder))
{ }

UserStore::~UserStore() = default;

QString UserStore::filePath(const QString &relative) const
{
    return m_folder.isEmpty() ? relative : QDir(m_folder).filePath(relative);
}

bool UserStore::load(QString *error)
{
    // The list is cleared first, so a file that cannot be opened or parsed leaves no stale
    // entries.
    m_users.clear();
    QFile file(filePath(ProgramFolder::usersFile()));
    if (!file.open(QIODevice::ReadOnly)) {
        fail(error, QStringLiteral("Can't open %1: %2").arg(ProgramFolder::usersFile(), file.errorString()));
        return false;
    }
    QDomDocument doc;
    QString message;
    int line = 0;
    // An unparsable file is no failure: it is logged and the store starts with no users, so the
    // next save replaces it.
    if (!doc.setContent(&file, &message, &line)) {
        Log::instance()->write(QStringLiteral("%1 is not readable (line %2: %3); no stored users")
                                   .arg(ProgramFolder::usersFile())
                                   .arg(line)
                                   .arg(message));
        return true;
    }
    readUser(doc.documentElement());
    return true;
}

void UserStore::readUser(const QDomNode &root)
{
    // Only direct user children of the root count; other elements are skipped.
    for (QDomElement node = root.firstChildElement(); !node.isNull(); node = node.nextSiblingElement()) {
        if (node.tagName() != QLatin1String("user"))
            continue;
        StoredUser user;
        // A missing or non-numeric attribute or field becomes 0 through toInt(); unknown field
        // tags are ignored and duplicate logins are kept as separate entries.
        user.number = node.attribute(QStringLiteral("number")).toInt();
        for (QDomElement field = node.firstChildElement(); !field.isNull(); field = field.nextSiblingElement()) {
            const QString tag = field.tagName();
            if (tag == QLatin1String("login"))
                user.login = field.text();
            else if (tag == QLatin1String("store"))
                user.store = field.text().toInt();
            else if (tag == QLatin1String("pass"))
                user.pass = field.text();
            else if (tag == QLatin1String("suid"))
                user.suid = field.text().toInt();
        }
        m_users.append(user);
    }
}

int UserStore::findUser(const QString &login) const
{
    // The first entry with this login wins; -1 when there is none.
    for (int i = 0; i < m_users.size(); ++i) {
        if (m_users.at(i).login == login)
            return i;
    }
    return -1;
}

StoredUser &UserStore::appendUser(const QString &login)
{
    // The highest number plus one, so that a number never names two entries.
    int highest = 0;
    // With numbers 1 and 4 stored, the new entry gets 5; with no entries, 1.
    for (const StoredUser &user : qAsConst(m_users))
        highest = std::max(highest, user.number);
    StoredUser user;
    user.number = highest + 1;
    user.login = login;
    m_users.append(user);
    // The reference points into m_users and holds only until the list is changed again.
    return m_users.last();
}

bool UserStore::rememberUser(const QString &login, bool remember, QString *error)
{
    const int index = findUser(login);
    StoredUser &user = index < 0 ? appendUser(login) : m_users[index];
    // Remembering keeps any stored digest as it is; forgetting clears it together with the store
    // flag.
    if (!remember) {
        user.store = 0;
        user.pass.clear();
    }
    return saveUsers(error);
}

bool UserStore::acceptUser(
    const QString &login, int userId, bool remember, const QString &passwordDigest, QString *error)
{
    if (userId <= 0) {
        fail(error, QStringLiteral("No user id for %1: nothing stored").arg(login));
        return false;
    }
    int index = findUser(login);
    if (index < 0) {
        // appendUser() puts the new entry last, so its index is the last one.
        appendUser(login);
        index = m_users.size() - 1;
    }
    // Every entry with this login gets the id, duplicates included, while only the first one gets
    // the password settings.
    for (StoredUser &user : m_users) {
        if (user.login == login)
            user.suid = userId;
    }
    StoredUser &user = m_users[index];
    if (!remember) {
        user.store = 0;
        user.pass.clear();
    } else if (!passwordDigest.isEmpty()) {
        user.store = 1;
        user.pass = passwordDigest;
    }
    return saveUsers(error);
}

bool UserStore::replaceStoredDigest(const QString &login, const QString &passwordDigest, QString *error)
{
    bool changed = false;
    for (StoredUser &user : m_users) {
        // Only entries that store a password and hold a different, non-empty digest are updated.
        if (user.login != login || user.store != 1 || user.pass.isEmpty() || user.pass == passwordDigest)
            continue;
        user.pass = passwordDigest;
        changed = true;
    }
    // Nothing is written when no entry changed, and the result is then true.
    return !changed || saveUsers(error);
}

QDomElement UserStore::createElement(
    QDomDocument &doc, const QString &tag, const QString &numberText, const QString &text)
{
    QDomElement element = doc.createElement(tag);
    // Empty values produce no attribute or text node, so an empty password is written as an empty
    // pass element.
    if (!numberText.isEmpty())
        element.setAttribute(QStringLiteral("number"), numberText);
    if (!text.isEmpty())
        element.appendChild(doc.createTextNode(text));
    return element;
}

QDomElement UserStore::createUserElement(QDomDocument &doc, const StoredUser &user)
{
    QDomElement element = createElement(doc, QStringLiteral("user"), QString::number(user.number), QString());
    element.appendChild(createElement(doc, QStringLiteral("login"), QString(), user.login));
    element.appendChild(createElement(doc, QStringLiteral("store"), QString(), QString::number(user.store)));
    element.appendChild(createElement(doc, QStringLiteral("pass"), QString(), user.pass));
    element.appendChild(createElement(doc, QStringLiteral("suid"), QString(), QString::number(user.suid)));
    return element;
}

QString UserStore::toXml() const
{
    QDomDocument doc(QStringLiteral("users"));
    QDomElement root = doc.createElement(QStringLiteral("users"));
    doc.appendChild(root);
    for (const StoredUser &user : m_users)
        root.appendChild(createUserElement(doc, user));
    // The file is indented by one space per level.
    return doc.toString(1);
}

bool UserStore::saveUsers(QString *error)
{
    // With no users nothing is written and the file keeps its earlier content.
    if (m_users.isEmpty())
        return true;
    QString reason;
    if (PrivateFile::write(filePath(ProgramFolder::usersFile()), toXml().toUtf8(), &reason))
        return true;
    fail(error, reason);
    return false;
}

QString UserStore::passwordHash(const QString &password)
{
    // MD5 of the password's Latin-1 bytes, given as 32 lowercase hex digits.
    return QString::fromLatin1(QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Md5).toHex());
}

int UserStore::lastUserId()
{
    const QVariant number = m_configs->value(ConfigKeys::lastUserId());
    // A missing key falls back to ConfigDefaults::lastUserId; a stored non-numeric value becomes
    // 0.
    return number.isNull() ? ConfigDefaults::lastUserId : number.toInt();
}

void UserStore::saveLastUserId(int number)
{
    m_configs->setValue(ConfigKeys::lastUserId(), number);
}

bool UserStore::autoLogin()
{
    return m_configs->value(ConfigKeys::autoLogin()).toBool();
}

void UserStore::setAutoLogin(bool on)
{
    m_configs->setValue(ConfigKeys::autoLogin(), on);
}

int UserStore::readPid() const
{
    return PrivateFile::readId(filePath(pidFile()));
}

bool UserStore::writePid(int id, QString *error)
{
    // Zero and negative ids are refused because readPid() returns 0 for a missing or unreadable
    // file, so such a value could not be told apart from no file.
    if (id <= 0) {
        fail(error, QStringLiteral("Device id %1 not stored: not a device id").arg(id));
        return false;
    }
    QString reason;
    if (PrivateFile::write(filePath(pidFile()), PrivateFile::encodeId(id), &reason))
        return true;
    fail(error, reason);
    return false;
}

int UserStore::readUid(int userId) const
{
    // This gives 0 when the user's uid.dat is missing or shorter than 4 bytes.
    return PrivateFile::readId(filePath(ProgramFolder::userFolder(userId) + QLatin1Char('/') + uidFile()));
}

} // namespace kv::tray
