#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include "common/framedmessage.h"
#include "common/inisettings.h"
#include "common/passlimits.h"
#include "common/syncstate.h"
#include "sync/database.h"

namespace kv {
class Log;
class TlsSocket;
} // namespace kv

namespace kv::sync {

// The base of kv_sync's orchestrator and of its exchange steps.
//
// Transport (used by the orchestrator only): one framed request goes to the
// synchronisation server at "network/syncSrv":"network/serverPort" of
// "configs.ini", one framed reply comes back and is handed to processReply(),
// the acknowledgement goes out on the same connection, and the connection is
// closed. The socket is made on first use and reused by every pass. A frame is
// a 4-byte big-endian length followed by that many bytes of ASCII text. The
// connection is TLS to any host that is not a loopback address (and to every
// host with "network/tls" = "on"), the server's certificate verified
// (ClientTls); the request is written only once the handshake is done, and a
// failed one fails the exchange (a close during it is a busy server, not an
// unverified one). The device's credential is masked in the log.
// A close after the whole request and before any byte of the reply is the
// server's refusal of the device (SyncState::Cause::Credential); a reply that
// began and broke off is a pass that failed, whose items go again.
//
// Queue (used by every step): the mark-as-sent statements that a step prepares
// while it collects its items for a request; they run, in one transaction,
// only when the reply to that request is applied. Statements that only record
// the key an item went out under stand apart (keyQueue): they run first, and
// also alone when the server stored none of the pass's items, so that the same
// item delivered from another device is known as this one.
//
// What a pass carries is bounded (common/passlimits.h): each kind of item at
// most its cap a pass, each text of an item at most a length. A step collects
// at most its cap (selectForRequest()); the rest stays unmarked and goes with
// the next passes, and leftItemsWaiting() tells Sync to pass again soon. An
// item with a longer text (fitsAPass()) would only be dropped by the server:
// it is marked as sent without being sent, and counted in the log.
//
// Each object has its own database connection and its own settings reader.
class SyncParent : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncParent)

public:
    // The categories of kv_sync's log lines.
    static const QString logCategory; // "SyncParent"
    static const QString passCategory; // "SyncAll"

    // Opens the user database of "about/dbPath", relative to the working
    // directory, waiting up to busyTimeout ms on a locked database.
    explicit SyncParent(int busyTimeout = DataBase::defaultBusyTimeout);
    ~SyncParent() override;

    // Frames `text` and sends it: connects first unless the connection of
    // the pass is open, in which case it is written at once. Logged under
    // `label` once written.
    void sendData(const QString &label, const QString &text);
    // Closes the connection unless it is closed; what is still waiting to be
    // written goes out first.
    void closeConnection();

    // The queue of mark-as-sent statements, with its key statements.
    void clearQueue();
    // What the step collected does not go with this pass (the request would
    // hold too much): nothing of it is marked, and it waits for the next.
    void leaveForNextPass();
    // Runs the key statements, then the queue, in one transaction (nothing
    // for an empty queue). True unless the transaction could not begin or
    // commit; a single statement that fails is logged and skipped.
    virtual bool commitQueue();
    // Runs only the key statements, the same way, and drops the queue: for a
    // reply whose server stored none of what the request carried.
    bool commitKeys();
    // Whether the collects since clearQueue() left items of their kind for a
    // later pass: more were waiting than one pass carries.
    bool leftItemsWaiting() const { return m_itemsLeft; }

    // Whether a text fits an item of a pass as the server counts it: at most
    // `bytes` bytes of UTF-8.
    static bool fitsAPass(const QString &text, int bytes = PassLimits::textBytes);
    // Whether every one of an item's texts fits (PassLimits::textBytes).
    static bool allFitAPass(const QStringList &texts);

    // A text as base64 of its UTF-8 bytes, and back (up to a zero byte).
    static QString toBase64(const QString &text);
    static QString fromBase64(const QString &base64);

    // The device's credential, kept by kv_tray beside the user database
    // (DeviceKey); empty when there is none.
    QString deviceKey();

    // The folder where received links are left for kv_scanner: the one of
    // this user database (SyncLinksFile::folder()), created owner-only when
    // missing; empty when no private folder can be had.
    QString syncLogsDir();

    // Registration of a page received from the server. The inserts come back
    // prepared and bound, not run: the caller runs what it gathered in one
    // transaction. The page is stored as not local and already sent, its
    // configuration as not scanned here (top 0) with timer 1 and browser
    // "Chrome", under the site urlDomain() of its address.
    QSqlQuery insertHost(const QString &host) const;
    QSqlQuery insertPage(const QString &url) const;
    QSqlQuery insertConfig(const QString &url) const;
    bool hostExists(const QString &host);
    bool pageExists(const QString &url);

signals:
    void finished();

protected slots:
    virtual void checkSync() = 0;
    // Gathers the reply frame of the pass; runs while awaitReply() holds.
    void readyReadSyncData();

protected:
    // Takes a complete reply; the empty text for an empty frame.
    virtual void processReply(const QString &reply) = 0;

    // Makes the reply of the pass in flight reach readyReadSyncData(), until
    // it is complete or the exchange fails.
    void awaitReply();
    // Ends the pass in flight as failed: logs "error: " + reason, clears the
    // busy flag, stops waiting and closes the connection, then calls
    // exchangeFailed().
    void failExchange(const QString &reason);
    // The rows of `select` (a select without LIMIT, bound to `values`) that
    // one request carries: at most `most`. One more row is asked for, only to
    // know that items are left for a later pass (leftItemsWaiting()).
    QList<QVariantList> selectForRequest(const QString &select, int most, const QVariantList &values = {});
    // Logs, under `category`, how many rows were marked as sent without
    // being sent because a text of theirs is longer than a pass carries;
    // nothing for none.
    static void noteTooLong(const QString &category, int count);

    // Runs after every failure of the exchange, whatever its cause.
    virtual void exchangeFailed() { }
    // Leaves why synchronisation stopped (or that it goes on) in the user's
    // folder for kv_tray, which tells the user; written only when it changes.
    void reportState(SyncState::Cause cause);

    QString userId;
    QString deviceId;
    DataBase database;
    IniSettings settings;
    int checkInterval = 35000; // ms
    int followUpInterval = 10000; // ms
    bool isBusy = false;
    QList<QSqlQuery> queue;
    QList<QSqlQuery> keyQueue;

private slots:
    void error();
    void disconnected();
    void write();

private:
    void openSocket();
    void stopAwaiting();
    QString databasePath();

    Log *m_log;
    TlsSocket *m_socket = nullptr;
    QMetaObject::Connection m_awaiting; // readyRead -> readyReadSyncData
    QMetaObject::Connection m_connecting; // connected -> write
    FrameReader m_reader;
    bool m_replyStarted = false;
    bool m_usingTls = false; // the connection of the pass
    bool m_handshaking = false; // connected over TLS, not yet encrypted
    bool m_frameWritten = false; // the frame of the last sendData() went to the socket
    bool m_stateReported = false;
    bool m_itemsLeft = false;
    SyncState::Cause m_state = SyncState::Cause::None;
    QString m_requestText;
    QString m_label;
    QByteArray m_frame;
};

} // namespace kv::sync
