/*
 * Drives the synchronisation passes. Single-shot timers run checkSync(), which may start a pass;
 * startSync() builds one request from each step's fragment, keeping a fragment only while the
 * request stays within PassLimits::requestBytes, and sends it. processReply() stores the reply
 * through applyServerData(), acknowledges it, and plans the next check from what the reply and the
 * request showed. isBusy marks a pass in flight, m_passLimit bounds its wait, and m_plannedChecks
 * counts the timers still pending so that the chain of checks never ends.
 */
#include "sync/sync.h"

#include <algorithm>

#include <QRegularExpression>

#include "common/log.h"
#include "common/passlimits.h"
#include "common/settingskeys.h"
#include "sync/jsonextractor.h"
#include "sync/syncrequest.h"

namespace kv::sync {

namespace {

const QString syncCategory = QStringLiteral("Sync");

// Keeps a step passed in SyncSteps and makes one with the given busy wait otherwise. Every m_steps
// member is therefore set once the constructor has run, and later code dereferences them without
// checking.
template<typename Step> void makeMissing(std::unique_ptr<Step> &step, int busyWait)
{
    if (!step)
        step = std::make_unique<Step>(busyWait);
}

// The postponement a reply asks for, in ms: whole seconds from 1 to 86400,
// written in plain digits. Anything else asks for none.
int delayOf(const QString &value)
{
    // Up to five digits pass the pattern, so the range check still applies: "90" gives 90000,
    // while "86401" and "0" give 0. "-5" and "1.5" fail the pattern.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (!digits.match(value).hasMatch())
        return 0;
    const int seconds = value.toInt();
    return seconds >= 1 && seconds <= 86400 ? seconds * 1000 : 0;
}

} // namespace

Sync::Sync(const QString &userId, const QString &deviceId, const SyncTimings &timings, SyncSteps steps)
    : SyncParent(timings.busyWait)
    , m_log(Log::instance())
    , m_steps(std::move(steps))
{
    makeMissing(m_steps.blocks, timings.busyWait);
    makeMissing(m_steps.newLinks, timings.busyWait);
    makeMissing(m_steps.readed, timings.busyWait);
    makeMissing(m_steps.channels, timings.busyWait);
    makeMissing(m_steps.favorites, timings.busyWait);
    makeMissing(m_steps.emails, timings.busyWait);
    makeMissing(m_steps.filters, timings.busyWait);

    this->userId = userId;
    this->deviceId = deviceId;
    checkInterval = timings.checkInterval;
    followUpInterval = timings.followUpInterval;
    m_passLimit.setSingleShot(true);
    m_passLimit.setInterval(timings.passLimit);
    // Fails the pass only while it is still in flight.
    connect(&m_passLimit, &QTimer::timeout, this, [this] {
        if (isBusy)
            failExchange(QStringLiteral("timed out"));
    });

    note(syncCategory, QStringLiteral("User id: ") + userId);
    note(syncCategory, QStringLiteral("Device id: ") + deviceId);
    planCheck(checkInterval);
}

Sync::~Sync() = default;

void Sync::note(const QString &category, const QString &message)
{
    m_log->write(category, message);
}

void Sync::planCheck(int ms)
{
    // Counts each pending single-shot. The count drops before checkSync() runs, so a check fired
    // by the only pending timer sees zero and keepACheckPlanned() plans another.
    ++m_plannedChecks;
    QTimer::singleShot(ms, this, [this] {
        --m_plannedChecks;
        checkSync();
    });
}

void Sync::keepACheckPlanned()
{
    // Plans only when no timer is pending, so calls from a check, a reply and a failure of the
    // same pass do not start parallel chains.
    if (m_plannedChecks == 0)
        planCheck(checkInterval);
}

void Sync::checkSync()
{
    m_log->separator();
    // A delay from the last reply is used once: it is cleared here. The check it plans keeps the
    // chain going, so the return needs no keepACheckPlanned().
    if (delay != 0) {
        // This check only postpones the next one.
        const int postponed = delay;
        delay = 0;
        planCheck(postponed);
        note(passCategory, QStringLiteral("Delay: ") + QString::number(postponed));
        return;
    }
    if (needToPlanNextSync) {
        note(passCategory, QStringLiteral("needToPlanNextSync: yes"));
        planCheck(checkInterval);
    } else {
        note(passCategory, QStringLiteral("needToPlanNextSync: no"));
    }
    note(syncCategory, QStringLiteral("check sync"));
    // The setting is read at each check, so switching sync on or off takes effect from the next
    // check. While it is off, checks keep running but send nothing.
    if (settings.value(ConfigKeys::useSync(), false).toBool()) {
        note(syncCategory, QStringLiteral("Start sync"));
        // A pass still in flight makes this check do nothing but keep the chain planned.
        if (isBusy)
            note(passCategory, QStringLiteral("Is busy!"));
        else
            startSync();
    } else {
        note(syncCategory, QStringLiteral("Stop sync"));
    }
    keepACheckPlanned();
}

void Sync::startSync()
{
    // Each pass reads the credential anew: kv_tray replaces it at every login.
    const QString key = deviceKey();
    // Without a credential no pass starts and isBusy stays false, so the next check tries again.
    if (key.isEmpty()) {
        note(logCategory,
            QStringLiteral("error: no device credential: log in again in kv_tray (a device that logged in before "
                           "credentials were issued gets its own at its next login); nothing sent"));
        reportState(SyncState::Cause::Credential);
        keepACheckPlanned();
        return;
    }
    isBusy = true;
    note(passCategory, QStringLiteral("Is busy: true"));
    // Read before the fragments are built. processReply() uses it to plan a follow-up for the
    // channel ids the server returns.
    dependsOnChannels = m_steps.channels->hasUnsyncedChannels();
    note(passCategory,
        dependsOnChannels ? QStringLiteral("Depend on channels") : QStringLiteral("Independent channels"));

    QString text = request::head(userId, deviceId, key);
    appendChannels(text);
    appendBlocks(text);
    appendFilters(text);
    appendFavorites(text);
    appendEmails(text);
    appendLinks(text);
    // Each append may leave out its fragment. The closing is added last, and appendWithin()
    // reserves room for it.
    text += request::closing();
    const std::initializer_list<const SyncParent *> steps = { m_steps.channels.get(),
        m_steps.blocks.get(),
        m_steps.filters.get(),
        m_steps.favorites.get(),
        m_steps.emails.get(),
        m_steps.newLinks.get(),
        m_steps.readed.get() };
    // Taken once every fragment is built. processReply() plans a follow-up from it unless the
    // server's storage is full.
    itemsLeft = std::any_of(steps.begin(), steps.end(), [](const SyncParent *step) {
        return step->leftItemsWaiting();
    });
    if (itemsLeft)
        note(passCategory, QStringLiteral("More items wait than a pass carries"));

    m_passLimit.start();
    sendData(passCategory, text);
    // Unless the pass has failed already (no server host).
    if (isBusy)
        awaitReply();
}

void Sync::appendChannels(QString &request)
{
    SyncChannels &step = *m_steps.channels;
    // Cleared first, because the queue would otherwise still hold the mark statements of the last
    // pass.
    step.clearQueue();
    // Held in a local so that collectChannels() runs before collectRenamed(), since C++ leaves the
    // order of evaluating function arguments unspecified.
    const QString created = step.collectChannels();
    appendWithin(request, request::channels(created, step.collectRenamed()), { &step });
}

void Sync::appendBlocks(QString &request)
{
    SyncBlocks &step = *m_steps.blocks;
    step.clearQueue();
    // collectPages() must run before collectBlocks(), which takes its room from the pages counted
    // in m_pagesTaken.
    const QString pages = step.collectPages();
    const QString blocks = step.collectBlocks();
    appendWithin(request, request::blocks(blocks, pages, step.collectRemoved()), { &step });
}

void Sync::appendFilters(QString &request)
{
    SyncFilters &step = *m_steps.filters;
    step.clearQueue();
    appendWithin(request, request::filters(step.collectFilters()), { &step });
}

void Sync::appendFavorites(QString &request)
{
    SyncFav &step = *m_steps.favorites;
    step.clearQueue();
    const QString created = step.collectFavorites();
    appendWithin(request, request::favorites(created, step.collectRemoved()), { &step });
}

void Sync::appendEmails(QString &request)
{
    SyncEmail &step = *m_steps.emails;
    step.clearQueue();
    appendWithin(request, request::emails(step.collectEmails()), { &step });
}

void Sync::appendLinks(QString &request)
{
    m_steps.newLinks->clearQueue();
    // The created links are collected before the read marks, each into its own step's queue. The
    // fragment covers both steps, so both wait together when it does not fit.
    const QString created = m_steps.newLinks->collectLinks();
    m_steps.readed->clearQueue();
    appendWithin(request,
        request::links(created, m_steps.readed->collectReaded()),
        { m_steps.newLinks.get(), m_steps.readed.get() });
}

void Sync::appendWithin(QString &request, const QString &part, std::initializer_list<SyncParent *> steps)
{
    // The closing is counted because it is added after every part. With a limit of 1000, a request
    // of 900 characters, a part of 150 and a closing of 2 make 1052, so the part is dropped.
    if (request.size() + part.size() + request::closing().size() <= PassLimits::requestBytes) {
        request += part;
        return;
    }
    // The whole fragment waits, not a share of it. Every step it was built from is told, so its
    // items stay unsent for the next pass.
    for (SyncParent *step : steps)
        step->leaveForNextPass();
    note(passCategory,
        QStringLiteral("left for the next pass: with them the request would hold more than %1 bytes")
            .arg(PassLimits::requestBytes));
}

void Sync::processReply(const QString &reply)
{
    // Stopped first, so the pass limit cannot fail a pass whose reply has come.
    m_passLimit.stop();
    // The server stored what the pass removed and marked read, but nothing it
    // added. A text followed by a colon is a key: items are followed by ","
    // or "]".
    const bool full = reply.contains(QStringLiteral("\"full\":"));
    // Reported at every reply, so a reply without "full" clears a StorageFull cause left by an
    // earlier one.
    reportState(full ? SyncState::Cause::StorageFull : SyncState::Cause::None);
    note(passCategory,
        (dependsOnChannels ? QStringLiteral("Depends on channels data from server: ")
                           : QStringLiteral("Independent channels data from server: "))
            + reply);
    if (full)
        note(passCategory,
            QStringLiteral("the account's storage on the server is full: what this device added is kept here and "
                           "sent again at each pass until there is room"));
    // Stored first: the server takes the acknowledgement as delivery.
    if (applyServerData(reply, full))
        sendData(passCategory, QStringLiteral("{\"ok\":null}"));
    else
        note(passCategory, QStringLiteral("not acknowledged"));
    closeConnection();

    const bool moreWaiting = reply.contains(QStringLiteral("\"get_me_more\""));
    // No id comes for a new channel while the account is full, and what is
    // left of this device's items would not be stored either.
    const bool awaitsIds = dependsOnChannels && !full;
    const bool moreToSend = itemsLeft && !full;
    isBusy = false;
    note(passCategory, QStringLiteral("Is busy: false"));
    // None of the three reasons for a follow-up holds, so the regular check comes back, and the
    // reply's stime_delay may postpone it.
    if (!awaitsIds && !moreWaiting && !moreToSend) {
        needToPlanNextSync = true;
        note(passCategory, QStringLiteral("needToPlanNextSync: yes"));
        // valueOf() takes the text up to the next "}", so the delay must stand last in its object.
        // A value that delayOf() refuses sets delay to 0, though the raw text is still logged.
        const QString value = JsonExtractor::valueOf(reply, QStringLiteral("stime_delay"));
        if (!value.isEmpty()) {
            delay = delayOf(value);
            note(passCategory, QStringLiteral("Delay: ") + value);
        }
    } else {
        if (moreWaiting)
            note(passCategory, QStringLiteral("Get me more"));
        if (moreToSend)
            note(passCategory, QStringLiteral("Send more"));
        needToPlanNextSync = false;
        note(passCategory, QStringLiteral("needToPlanNextSync: no"));
        // The follow-up comes in addition to any regular check still pending, and
        // keepACheckPlanned() then adds nothing.
        planCheck(followUpInterval);
    }
    keepACheckPlanned();
}

void Sync::exchangeFailed()
{
    m_passLimit.stop();
    keepACheckPlanned();
}

bool Sync::applyServerData(const QString &reply, bool keepUnmarked)
{
    // Stays true only while every apply and commit succeeds. Each call runs before the &&, so a
    // failure does not skip the steps after it.
    bool stored = true;
    // A list of the reply to the apply operation of its step.
    const auto list = [&](const QString &outer, const QString &inner, const QString &logText, auto &step, auto apply) {
        const QString items = JsonExtractor::arrayOf(reply, outer, inner);
        // arrayOf() gives "[]" for a missing key as for an empty list; both store nothing and log
        // nothing.
        if (items == QLatin1String("[]"))
            return;
        note(passCategory, logText + items);
        stored = (step.*apply)(items) && stored;
    };
    // The mark-as-sent statements a step queued for this pass; only its keys
    // when the server did not store the pass's items, which then go again.
    const auto commit = [&](SyncParent &step) {
        stored = (keepUnmarked ? step.commitKeys() : step.commitQueue()) && stored;
    };
    SyncChannels &channels = *m_steps.channels;
    SyncNewLinks &newLinks = *m_steps.newLinks;
    SyncReaded &readed = *m_steps.readed;
    SyncBlocks &blocks = *m_steps.blocks;
    SyncFav &favorites = *m_steps.favorites;
    SyncFilters &filters = *m_steps.filters;
    SyncEmail &emails = *m_steps.emails;
    // An empty inner key makes arrayOf() take the list right after the outer key.
    const QString none;

    // Channels come before blocks, because applyBlocks() looks up a block's channel by syncId and
    // stores 0 for one this device does not know yet.
    list(QStringLiteral("chn"),
        QStringLiteral("idnew"),
        QStringLiteral("new id of channels from server: "),
        channels,
        &SyncChannels::applyIds);
    commit(channels);
    // Both lists sit under "chn"; each inner key is looked for only up to the first "}" after the
    // outer key.
    list(QStringLiteral("chn"),
        QStringLiteral("chn"),
        QStringLiteral("new channels from server: "),
        channels,
        &SyncChannels::applyChannels);
    // Every other step's own queue runs before the reply's lists for it are stored; the channels'
    // queue runs after the new ids are applied.
    commit(newLinks);
    list(QStringLiteral("lnk"),
        QStringLiteral("new"),
        QStringLiteral("new links from server: "),
        newLinks,
        &SyncNewLinks::applyLinks);
    list(QStringLiteral("rnew"),
        none,
        QStringLiteral("readed from new links from server: "),
        readed,
        &SyncReaded::applyReaded);
    commit(readed);
    list(QStringLiteral("rdd"), none, QStringLiteral("readed from server: "), readed, &SyncReaded::applyReaded);
    commit(blocks);
    list(QStringLiteral("blk"),
        QStringLiteral("new"),
        QStringLiteral("new blocks from server: "),
        blocks,
        &SyncBlocks::applyBlocks);
    list(QStringLiteral("blk"),
        QStringLiteral("rm"),
        QStringLiteral("rm blocks from server: "),
        blocks,
        &SyncBlocks::applyRemoved);
    commit(favorites);
    list(QStringLiteral("fav"),
        QStringLiteral("new"),
        QStringLiteral("new fav from server: "),
        favorites,
        &SyncFav::applyFavorites);
    list(QStringLiteral("fav"),
        QStringLiteral("rm"),
        QStringLiteral("rm fav from server: "),
        favorites,
        &SyncFav::applyRemoved);
    commit(filters);
    list(QStringLiteral("flt"),
        QStringLiteral("new"),
        QStringLiteral("new filters from server: "),
        filters,
        &SyncFilters::applyFilters);
    commit(emails);
    list(QStringLiteral("eml"), none, QStringLiteral("new email from server: "), emails, &SyncEmail::applyEmails);
    return stored;
}

} // namespace kv::sync
