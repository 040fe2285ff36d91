/*
 * Runs the login and sign-up window. A stacked layout holds a login page and a registration page;
 * each sends its request through serverProcessing and keeps the login, digest and remember choice
 * it sent in the m_sent fields. Replies reach onSocketReadyRead, which parses them by request
 * type, records the program id and prepares the user's data folder. It then finishes through
 * onAuthSucceeded or onRegistrationSucceeded. When a request cannot be delivered, onUndelivered
 * admits a known user offline if the digest matches the one remembered. finish sets m_decided;
 * from then on late replies and errors are ignored, and exec returns at once.
 */
#include "tray/login/authwindow.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStackedLayout>
#include <QToolButton>
#include <QUrl>

#include "common/clienttls.h"
#include "common/debugoutput.h"
#include "common/inisettings.h"
#include "common/log.h"
#include "common/programfolder.h"
#include "common/settingskeys.h"
#include "tray/account/serverprocessing.h"
#include "tray/data/userfolder.h"
#include "tray/data/userstore.h"
#include "tray/dialogs/proxytab.h"
#include "tray/login/customlineedit.h"
#include "tray/login/messageboxes.h"
#include "tray/login/syncadvice.h"

// The product's web site, linked from both pages. A build can set its own with
// -DKV_WEB_SITE=\"https://...\".
#ifndef KV_WEB_SITE
#define KV_WEB_SITE "https://korvel.example/"
#endif

namespace kv::tray {

namespace {

QString errorTitle()
{
    return QStringLiteral("Error");
}

QString unavailableText()
{
    return QStringLiteral("Sorry. Server is unavailable. Try again later");
}

// Width of every edit field and of the login combo; labelIndent lines each label's text up with
// the text inside the fields.
constexpr int fieldWidth = 190;
constexpr int labelIndent = 13;

// A label above a field: its text sits at the bottom, indented to the field's
// text. It is never made lower than its text.
QLabel *fieldLabel(const QString &text, int height)
{
    auto *label = new QLabel(text);
    label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    label->setContentsMargins(labelIndent, 0, 0, 0);
    // For example, height 10 with a 16-pixel font gives 18; height 0 keeps the label's natural
    // height.
    if (height > 0)
        label->setFixedHeight(qMax(height, label->fontMetrics().height() + 2));
    return label;
}

// A check box in line with the labels.
QLayout *indented(QWidget *widget)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(labelIndent, 0, 0, 0);
    row->addWidget(widget);
    row->addStretch();
    return row;
}

CustomLineEdit *field(const QString &name, bool password)
{
    auto *edit = new CustomLineEdit;
    edit->setObjectName(name);
    edit->setFixedWidth(fieldWidth);
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    return edit;
}

QGridLayout *pageGrid(QWidget *page)
{
    auto *grid = new QGridLayout(page);
    // SetFixedSize makes each page take its size hint, with columns of at least 210 and 190
    // pixels.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setColumnMinimumWidth(0, 210);
    grid->setColumnMinimumWidth(1, 190);
    // Tight margins and spacing: both pages fit 420 x 280 with the usual desktop fonts.
    grid->setContentsMargins(5, 4, 5, 4);
    grid->setVerticalSpacing(2);
    grid->setHorizontalSpacing(0);
    return grid;
}

} // namespace

AuthWindow::AuthWindow(QWidget *parent)
    : QDialog(parent)
    , m_settings(IniSettings::configs())
    , m_store(std::make_unique<UserStore>())
    , m_folder(std::make_unique<UserFolder>())
    , m_log(Log::instance())
{
    // Read before the pages are built, because fillLoginList selects the entry with this number.
    m_lastUserId = m_store->lastUserId();

    m_client = std::make_unique<serverProcessing>();
    connect(m_client.get(), &serverProcessing::readyRead, this, &AuthWindow::onSocketReadyRead);
    connect(m_client.get(), &serverProcessing::serverError, this, &AuthWindow::onServerError);
    connect(m_client.get(), &serverProcessing::undelivered, this, &AuthWindow::onUndelivered);
    // Applied before any page can send a request, including the auto login at the end of the
    // constructor.
    applyStoredProxy();

    setWindowTitle(QStringLiteral("Korvel"));
    setWindowIcon(QIcon(QStringLiteral(":/images/favicon.png")));
    setFixedSize(420, 280);
    // An ordinary top-level window: no context-help button.
    setWindowFlags(windowFlags() & Qt::WindowMaximizeButtonHint);

    m_proxyAction = new QAction(QIcon(QStringLiteral(":/images/settings.png")), QStringLiteral("Proxy settings"), this);
    m_proxyAction->setObjectName(QStringLiteral("proxyAction"));
    m_proxyAction->setToolTip(QStringLiteral("Proxy settings dialog"));
    connect(m_proxyAction, &QAction::triggered, this, &AuthWindow::onProxySetup);

    QWidget *loginPage = buildLoginPage();
    QWidget *registrationPage = buildRegistrationPage();
    m_pages = new QStackedLayout;
    m_pages->addWidget(loginPage);
    m_pages->addWidget(registrationPage);
    setLayout(m_pages);
    // The pages were laid out for the usual desktop fonts; with larger ones the
    // window grows rather than cut them off.
    setFixedSize(m_pages->sizeHint().expandedTo(size()));
    // The background is scaled only after the final window size is fixed, so it covers the whole
    // window even when larger fonts grew it.
    QPalette background = palette();
    background.setBrush(QPalette::All,
        QPalette::Window,
        QBrush(QPixmap(QStringLiteral(":/images/background.png"))
                   .scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    setPalette(background);
    // A program id of 0 opens the registration page; any other value opens the login page.
    m_pages->setCurrentIndex(m_store->readPid() != 0 ? LoginPage : RegistrationPage);

    // buildLoginPage sets m_usersFileMissing when the user list fails to load; the dialog then
    // stays rejected, and auto login is skipped.
    if (m_usersFileMissing) {
        setResult(QDialog::Rejected);
        return;
    }
    // With auto login the request leaves from the constructor. A reply handled before exec sets
    // m_decided through finish, and exec then returns that result instead of showing the window.
    if (m_store->autoLogin())
        m_loginButton->click();
}

AuthWindow::~AuthWindow() = default;

int AuthWindow::exec()
{
    // A failed user list, or a decision already made, returns at once instead of showing a window
    // whose outcome is already set.
    if (m_usersFileMissing)
        return QDialog::Rejected;
    if (m_decided)
        return result();
    return QDialog::exec();
}

int AuthWindow::currentPage() const
{
    return m_pages->currentIndex();
}

QString AuthWindow::passwordHash(const QString &password)
{
    return UserStore::passwordHash(password);
}

bool AuthWindow::isValidEmail(const QString &email)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
                                                R"(([a-z0-9_\.\-]{1,20})@([a-z0-9\.\-]{1,20})\.([a-z]{2,4}))")),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(email).hasMatch();
}

void AuthWindow::applyStoredProxy()
{
    if (!m_settings->value(ConfigKeys::useProxy()).toBool())
        return;
    // readProxyPort is unsigned and is clamped before the cast, so 70000 becomes 65535 rather than
    // wrapping to 4464.
    const auto port = static_cast<quint16>(qMin(m_settings->readProxyPort(), 65535u));
    m_client->setProxy(true,
        m_settings->value(ConfigKeys::proxyHost()).toString(),
        port,
        m_settings->value(ConfigKeys::proxyUser()).toString(),
        m_settings->value(ConfigKeys::proxyPassword()).toString());
}

QString AuthWindow::versionText()
{
    // The version number, a space, then the build text.
    return QString::number(m_settings->readVersion()) + QLatin1Char(' ') + m_settings->readBuild();
}

QLabel *AuthWindow::siteLabel()
{
    const QString site = QStringLiteral(KV_WEB_SITE);
    // The link shows only the URL's host; a click opens the full address through
    // onAddressLabelClicked.
    auto *label = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>").arg(site, QUrl(site).host()));
    label->setObjectName(QStringLiteral("siteLabel"));
    label->setTextFormat(Qt::RichText);
    connect(label, &QLabel::linkActivated, this, &AuthWindow::onAddressLabelClicked);
    return label;
}

QToolButton *AuthWindow::menuButton(const QString &text)
{
    auto *button = new QToolButton;
    button->setText(text);
    // A click on the main part logs in or signs up; the arrow opens a menu holding the shared
    // proxy action; Return also clicks the button.
    button->setPopupMode(QToolButton::MenuButtonPopup);
    auto *menu = new QMenu(QStringLiteral("Menu"), button);
    menu->addAction(m_proxyAction);
    button->setMenu(menu);
    QFont font(QStringLiteral("Lucida"), 8, QFont::Bold);
    button->setFont(font);
    button->setFixedSize(100, 30);
    button->setShortcut(QKeySequence(Qt::Key_Return));
    return button;
}

QWidget *AuthWindow::buildLoginPage()
{
    QString error;
    // The user list loads here because the page's combo needs it. On failure the page is still
    // built, but the constructor stops after the layout and the dialog stays rejected.
    if (!m_store->load(&error)) {
        m_usersFileMissing = true;
        m_log->write(QStringLiteral("Can't open users.xml"));
        tellUser(QStringLiteral("kv_tray"), QStringLiteral("Can't open users.xml"));
        MessageBoxes::critical(nullptr, errorTitle(), QStringLiteral("Can't open users.xml"));
    }

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("loginPage"));
    QGridLayout *grid = pageGrid(page);

    grid->addItem(new QSpacerItem(fieldWidth, 10, QSizePolicy::Maximum, QSizePolicy::Minimum), 0, 0);
    grid->addWidget(siteLabel(), 0, 1, Qt::AlignRight);

    auto *header = new QLabel(QStringLiteral("Log in or <a href=\"register\">sign Up</a>"));
    header->setObjectName(QStringLiteral("loginHeader"));
    header->setTextFormat(Qt::RichText);
    header->setFont(QFont(QStringLiteral("Arial"), 12, QFont::Normal));
    connect(header, &QLabel::linkActivated, this, &AuthWindow::onRegisterClicked);
    grid->addWidget(header, 1, 0, Qt::AlignCenter);

    grid->addWidget(fieldLabel(QStringLiteral("Login:"), 30), 2, 0, Qt::AlignLeft);
    m_loginCombo = new QComboBox;
    m_loginCombo->setObjectName(QStringLiteral("loginCombo"));
    m_loginCombo->setEditable(true);
    // Return logs in; it does not add the typed login to the list.
    m_loginCombo->setInsertPolicy(QComboBox::NoInsert);
    m_loginCombo->setFixedWidth(fieldWidth);
    grid->addWidget(m_loginCombo, 3, 0, Qt::AlignCenter);

    grid->addWidget(fieldLabel(QStringLiteral("Password:"), 0), 4, 0, Qt::AlignLeft);
    m_passwordEdit = field(QStringLiteral("passwordEdit"), true);
    grid->addWidget(m_passwordEdit, 5, 0, Qt::AlignCenter);

    m_rememberBox = new QCheckBox(QStringLiteral("Remember me"));
    m_rememberBox->setObjectName(QStringLiteral("rememberBox"));
    m_rememberBox->setFixedHeight(30);
    grid->addLayout(indented(m_rememberBox), 6, 0);

    m_autoLoginBox = new QCheckBox(QStringLiteral("Auto Login"));
    m_autoLoginBox->setObjectName(QStringLiteral("autoLoginBox"));
    m_autoLoginBox->setFixedHeight(30);
    grid->addLayout(indented(m_autoLoginBox), 7, 0);

    m_loginButton = menuButton(QStringLiteral("Log in"));
    m_loginButton->setObjectName(QStringLiteral("loginButton"));
    grid->addWidget(m_loginButton, 8, 0, Qt::AlignCenter);
    grid->addItem(new QSpacerItem(fieldWidth, 0, QSizePolicy::Maximum, QSizePolicy::Minimum), 9, 0);

    // Connected before fillLoginList, so filling the combo already runs onLoginChanged and
    // onPasswordChanged, and the password flag depends on that order.
    connect(m_loginCombo, &QComboBox::editTextChanged, this, &AuthWindow::onLoginChanged);
    connect(m_passwordEdit, &QLineEdit::textChanged, this, &AuthWindow::onPasswordChanged);
    connect(m_autoLoginBox, &QCheckBox::stateChanged, this, &AuthWindow::onAutoLoginChanged);
    connect(m_loginButton, &QToolButton::clicked, this, &AuthWindow::onLoginButtonClick);

    fillLoginList();
    return page;
}

void AuthWindow::fillLoginList()
{
    m_passwordFromStore = false;
    for (const StoredUser &user : m_store->users()) {
        // The first item becomes current and shows its own stored password.
        m_loginCombo->addItem(user.login, user.number);
        if (user.number != m_lastUserId)
            continue;
        // Selecting the entry runs onLoginChanged through editTextChanged when the text changes;
        // the block below then sets the fields from this exact entry and runs last.
        m_loginCombo->setCurrentIndex(m_loginCombo->count() - 1);
        if (user.store == 1) {
            m_rememberBox->setChecked(true);
            m_passwordEdit->setText(user.pass);
            m_passwordEdit->setCursorPosition(0);
            // Set after setText, whose textChanged ran onPasswordChanged and cleared the flag.
            m_passwordFromStore = true;
        } else {
            m_rememberBox->setChecked(false);
            m_passwordEdit->clear();
            m_passwordFromStore = false;
        }
    }
    // Long logins show their start.
    if (m_loginCombo->lineEdit())
        m_loginCombo->lineEdit()->setCursorPosition(0);
}

QWidget *AuthWindow::buildRegistrationPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("registrationPage"));
    QGridLayout *grid = pageGrid(page);

    grid->addItem(new QSpacerItem(fieldWidth, 5, QSizePolicy::Maximum, QSizePolicy::Minimum), 0, 0);
    grid->addWidget(siteLabel(), 0, 1, Qt::AlignRight);

    auto *header = new QLabel(QStringLiteral("<a href=\"login\">Log in</a> or sign Up"));
    header->setObjectName(QStringLiteral("registrationHeader"));
    header->setTextFormat(Qt::RichText);
    header->setFont(QFont(QStringLiteral("Arial"), 12, QFont::Normal));
    connect(header, &QLabel::linkActivated, this, &AuthWindow::onAuthClicked);
    grid->addWidget(header, 1, 0, Qt::AlignCenter);

    grid->addWidget(fieldLabel(QStringLiteral("Enter e-mail:"), 20), 2, 0, Qt::AlignLeft);
    m_emailEdit = field(QStringLiteral("emailEdit"), false);
    grid->addWidget(m_emailEdit, 3, 0, Qt::AlignCenter);
    grid->addWidget(fieldLabel(QStringLiteral("Enter password:"), 10), 4, 0, Qt::AlignLeft);
    m_regPasswordEdit = field(QStringLiteral("regPasswordEdit"), true);
    grid->addWidget(m_regPasswordEdit, 5, 0, Qt::AlignCenter);
    grid->addWidget(fieldLabel(QStringLiteral("Confirm password:"), 10), 6, 0, Qt::AlignLeft);
    m_confirmEdit = field(QStringLiteral("confirmEdit"), true);
    grid->addWidget(m_confirmEdit, 7, 0, Qt::AlignCenter);
    grid->addWidget(fieldLabel(QStringLiteral("Enter your name:"), 10), 8, 0, Qt::AlignLeft);
    m_nameEdit = field(QStringLiteral("nameEdit"), false);
    grid->addWidget(m_nameEdit, 9, 0, Qt::AlignCenter);

    m_signUpButton = menuButton(QStringLiteral("Sign up"));
    m_signUpButton->setObjectName(QStringLiteral("signUpButton"));
    grid->addWidget(m_signUpButton, 10, 0, Qt::AlignCenter);
    grid->addItem(new QSpacerItem(fieldWidth, 5, QSizePolicy::Minimum, QSizePolicy::Minimum), 11, 0);

    for (CustomLineEdit *edit : { m_emailEdit, m_regPasswordEdit, m_confirmEdit, m_nameEdit })
        connect(edit, &QLineEdit::textChanged, this, &AuthWindow::onChangeRegInformation);
    connect(m_signUpButton, &QToolButton::clicked, this, &AuthWindow::onRegBtnClicked);
    // Run once, so the Sign up button starts disabled while the fields are empty.
    onChangeRegInformation();
    return page;
}

// ---- page and field reactions ---------------------------------------------

void AuthWindow::onAddressLabelClicked(const QString &link)
{
    QDesktopServices::openUrl(QUrl(link));
}

void AuthWindow::onLoginChanged(const QString &text)
{
    // The last entry of that login decides.
    const QList<StoredUser> &users = m_store->users();
    const StoredUser *stored = nullptr;
    // The loop keeps scanning: with two entries for the same login, the second one not remembered,
    // the password is cleared.
    for (const StoredUser &user : users) {
        if (user.login == text)
            stored = &user;
    }
    if (stored && stored->store == 1) {
        m_passwordEdit->setText(stored->pass);
        m_passwordEdit->setCursorPosition(0);
        m_rememberBox->setChecked(true);
        m_passwordFromStore = true; // after the text: setting it cleared the flag
    } else {
        m_passwordEdit->clear();
        m_rememberBox->setChecked(false);
        m_passwordFromStore = false;
    }
}

void AuthWindow::onPasswordChanged(const QString &)
{
    m_passwordFromStore = false;
}

void AuthWindow::onRegisterClicked(const QString &)
{
    m_pages->setCurrentIndex(RegistrationPage);
}

void AuthWindow::onAuthClicked(const QString &)
{
    m_pages->setCurrentIndex(LoginPage);
}

void AuthWindow::onChangeRegInformation()
{
    // Enabled only when all four fields hold text; content checks wait for onRegBtnClicked.
    m_signUpButton->setEnabled(!m_emailEdit->text().isEmpty() && !m_regPasswordEdit->text().isEmpty()
        && !m_confirmEdit->text().isEmpty() && !m_nameEdit->text().isEmpty());
}

void AuthWindow::onAutoLoginChanged(int state)
{
    // Written to the store at once, whether or not the login that follows succeeds.
    m_store->setAutoLogin(state == Qt::Checked);
}

// ---- requests -------------------------------------------------------------

void AuthWindow::onLoginButtonClick()
{
    // Reset for each request; onServerError sets it again if this request is refused, and
    // onSocketReadyRead then drops the parsed reply.
    m_serverErrorShown = false;
    const QString login = m_loginCombo->currentText();
    const QString typed = m_passwordEdit->text();
    if (login.isEmpty() || typed.isEmpty()) {
        MessageBoxes::warning(nullptr, errorTitle(), QStringLiteral("Enter login and password"));
        return;
    }
    // A password filled in from the store is the digest already.
    const QString password = m_passwordFromStore ? typed : passwordHash(typed);
    // With pid <= 0 a first-device login goes out with program id 0. Otherwise only a login at
    // store index 0 carries that entry's suid, and any other index, including -1 for an unknown
    // login, is sent with -1.
    const int pid = m_store->readPid();
    const int index = m_store->findUser(login);

    // Kept for the reply handlers: onAuthSucceeded stores them, and onUndelivered compares the
    // digest with the remembered one.
    m_sentLogin = login;
    m_sentDigest = password;
    m_sentRemember = m_rememberBox->isChecked();

    // The list is saved before the request leaves, so that an answer that comes
    // at once finds the login in it.
    const int current = m_loginCombo->currentIndex();
    // Item data is the stored user number; no current item gives 0, and so does an item added
    // without data, as onRegistrationSucceeded adds.
    m_lastUserId = current < 0 ? 0 : m_loginCombo->itemData(current, Qt::UserRole).toInt();
    m_store->rememberUser(login, m_sentRemember);
    m_store->saveLastUserId(m_lastUserId);

    // The known-device login goes with the credential the device keeps for
    // the login's user, if any: the server then spares it the waits that
    // others' failed attempts put on the account.
    if (pid <= 0)
        m_client->sendAuthProgram(login, password, 0, versionText());
    else if (index == 0)
        m_client->sendAuth(login, password, pid, m_store->users().at(0).suid);
    else
        m_client->sendAuth(login, password, -1);
}

void AuthWindow::onRegBtnClicked()
{
    m_serverErrorShown = false;
    const QString email = m_emailEdit->text();
    if (!isValidEmail(email)) {
        MessageBoxes::critical(nullptr, errorTitle(), QStringLiteral("Email is not correct"));
        return;
    }
    // Compared as typed text; only the password is digested, after this check.
    if (m_regPasswordEdit->text() != m_confirmEdit->text()) {
        MessageBoxes::critical(nullptr, errorTitle(), QStringLiteral("Password doesn't match!"));
        return;
    }
    m_sentLogin = email;
    m_sentDigest = passwordHash(m_regPasswordEdit->text());
    // A registered login is always stored with its password remembered.
    m_sentRemember = true;
    // With no program id yet, -1 is sent.
    const int pid = m_store->readPid();
    m_client->sendRegistration(email,
        m_sentDigest,
        m_settings->value(ConfigKeys::language()).toString(),
        m_nameEdit->text(),
        0,
        versionText(),
        pid > 0 ? pid : -1);
}

// ---- replies --------------------------------------------------------------

void AuthWindow::onSocketReadyRead()
{
    // Once finish has run, nothing more is parsed, so a second reply cannot accept the dialog
    // twice.
    if (m_decided)
        return;
    const int type = m_client->requestType();
    AuthAnswer answer;
    switch (type) {
    case serverProcessing::Login:
        answer = m_client->parseLoginAnswer();
        break;
    case serverProcessing::LoginNewDevice:
        answer = m_client->parseAuthAnswer();
        break;
    case serverProcessing::Registration:
        answer = m_client->parseRegAnswer();
        break;
    // Replies to any other request type are ignored.
    default:
        return;
    }
    if (m_serverErrorShown)
        return; // the parser reported the refusal
    // Only a new-device login or a registration sets the program id, and only while none is
    // stored; a plain login keeps the stored id.
    if (type != serverProcessing::Login && m_store->readPid() == 0)
        m_store->writePid(answer.pid);
    // If the folder cannot be prepared, the dialog stays open; prepareUser has already shown the
    // reason.
    if (!prepareUser(answer.uid))
        return;
    // A login that names no device gets no credential: the one kept from the
    // device's last login stays.
    if (!answer.key.isEmpty())
        m_folder->writeDeviceKey(answer.uid, answer.key);
    // The server named in the answer is written to the settings before the dialog closes.
    m_settings->writeSyncServer(answer.srv);
    m_userId = answer.uid;
    m_programId = m_store->readPid();
    m_syncOn = true;
    if (type == serverProcessing::Registration)
        onRegistrationSucceeded();
    else
        onAuthSucceeded();
}

void AuthWindow::onServerError(const QString &error)
{
    // Set even after the decision, since it is set before the early return.
    m_serverErrorShown = true;
    if (m_decided)
        return;
    // An unverified server may be another one: for its administrator to
    // explain; a certificate that does not name the address, for the
    // address or the server's certificate.
    QString text = error;
    if (error == ClientTls::identityNotVerified())
        text += QLatin1Char('\n') + SyncAdvice::identityAdvice();
    else if (error == ClientTls::nameNotInCertificate())
        text += QLatin1Char('\n') + SyncAdvice::serverName();
    MessageBoxes::critical(nullptr, errorTitle(), text);
}

void AuthWindow::onUndelivered()
{
    if (m_decided)
        return;
    // Cleared first, so every refusal below leaves sync off.
    m_syncOn = false;
    const int index = m_store->findUser(m_sentLogin);
    // A login never seen here, or one whose entry has no positive suid, cannot work offline.
    if (index < 0 || m_store->users().at(index).suid <= 0) {
        // Nobody with this login has been admitted here before.
        MessageBoxes::critical(nullptr, errorTitle(), unavailableText());
        return;
    }
    const StoredUser user = m_store->users().at(index);
    // Working offline opens the user's data: only with the password that was
    // remembered for this login.
    if (user.store != 1 || user.pass.isEmpty()) {
        MessageBoxes::critical(nullptr,
            errorTitle(),
            unavailableText()
                + QStringLiteral(
                    ".\nThe password of this login is not remembered on this computer, so you cannot work offline."));
        return;
    }
    // m_sentDigest is always a digest, whether typed or taken from the store, so it compares
    // directly with the stored pass; a mistyped password gives a different digest and lands here.
    if (user.pass != m_sentDigest) {
        MessageBoxes::critical(nullptr,
            errorTitle(),
            QStringLiteral(
                "The server is unavailable, and the password does not match the one remembered for this login."));
        return;
    }
    MessageBoxes::warning(nullptr,
        QStringLiteral("Warning"),
        QStringLiteral("Currently synchronization server is unavailable. You can work locally, however, your data "
                       "will not be synchronized."));
    if (!prepareUser(user.suid))
        return;
    // Stands in for the answer's server address, which only the online path writes.
    m_settings->setValue(ConfigKeys::syncServer(), ConfigDefaults::syncServerOffline());
    m_userId = user.suid;
    m_programId = m_store->readPid();
    m_syncOn = false;
    onAuthSucceeded();
}

bool AuthWindow::prepareUser(int userId)
{
    QString reason;
    // True when the folder check passes; reason is filled only on failure and is appended to the
    // message.
    if (m_folder->checkPersonalData(userId, &reason))
        return true;
    MessageBoxes::critical(nullptr,
        errorTitle(),
        QStringLiteral("Your data folder could not be prepared, so you cannot log in now.\n") + reason);
    return false;
}

void AuthWindow::onAuthSucceeded()
{
    m_settings->setValue(ConfigKeys::dbPath(), ProgramFolder::userDatabase(m_userId));
    // The entry's number is looked up after acceptUser has stored the login; if no entry is found,
    // the previous m_lastUserId is saved.
    m_store->acceptUser(m_sentLogin, m_userId, m_sentRemember, m_sentDigest);
    // The next start offers the user who logged in now.
    const int index = m_store->findUser(m_sentLogin);
    if (index >= 0)
        m_lastUserId = m_store->users().at(index).number;
    m_store->saveLastUserId(m_lastUserId);
    finish(QDialog::Accepted);
}

void AuthWindow::onRegistrationSucceeded()
{
    // The combo and password fields show the new login, though finish closes the dialog right
    // after.
    m_loginCombo->addItem(m_sentLogin);
    m_loginCombo->setCurrentIndex(m_loginCombo->count() - 1);
    m_rememberBox->setChecked(true);
    m_passwordEdit->setText(m_regPasswordEdit->text());
    // A new entry; the entry offered at the next start stays the one used last.
    m_store->acceptUser(m_sentLogin, m_userId, true, m_sentDigest);
    m_store->saveLastUserId(m_lastUserId);
    m_settings->setValue(ConfigKeys::dbPath(), ProgramFolder::userDatabase(m_userId));
    finish(QDialog::Accepted);
}

void AuthWindow::finish(int result)
{
    // Set before done, so replies, errors or undelivered notices that arrive later are ignored and
    // exec returns result().
    m_decided = true;
    done(result);
}

// ---- proxy ----------------------------------------------------------------

void AuthWindow::onProxySetup()
{
    // The dialog is modal through exec below; m_proxyDialog and m_proxyPane are valid only while
    // it runs, and onOkClicked and onCancelClicked use them during that time.
    m_proxyDialog = new QDialog(this);
    m_proxyDialog->setObjectName(QStringLiteral("proxyDialog"));
    m_proxyDialog->setWindowTitle(QStringLiteral("Proxy settings"));
    auto *grid = new QGridLayout;

    const bool useProxy = m_settings->value(ConfigKeys::useProxy()).toBool();
    const QString host = m_settings->value(ConfigKeys::proxyHost()).toString();
    const unsigned int port = m_settings->readProxyPort();
    const QString user = m_settings->value(ConfigKeys::proxyUser()).toString();
    const QString password = m_settings->value(ConfigKeys::proxyPassword()).toString();
    m_proxyPane = new proxyTab(useProxy, host, int(qMin(port, 65536u)), user, password, nullptr);

    auto *ok = new QPushButton(QStringLiteral("&Ok"));
    auto *cancel = new QPushButton(QStringLiteral("&Cancel"));
    connect(ok, &QPushButton::clicked, this, &AuthWindow::onOkClicked);
    connect(cancel, &QPushButton::clicked, this, &AuthWindow::onCancelClicked);
    grid->addWidget(m_proxyPane, 0, 0, 1, 2);
    grid->addWidget(ok, 1, 0);
    grid->addWidget(cancel, 1, 1);
    m_proxyDialog->setLayout(grid);

    // On acceptance the client gets the new proxy, or none when it is turned off, at once, and
    // every field is saved, including the host and credentials of a turned-off proxy.
    if (m_proxyDialog->exec() == QDialog::Accepted) {
        const bool use = m_proxyPane->chbox->isChecked();
        const QString newHost = m_proxyPane->hostEdit->text();
        const int newPort = m_proxyPane->portBox->value();
        const QString newUser = m_proxyPane->userEdit->text();
        const QString newPassword = m_proxyPane->passwordEdit->text();
        if (use)
            m_client->setProxy(true, newHost, static_cast<quint16>(newPort), newUser, newPassword);
        else
            m_client->setProxy(false, QString(), 0, QString(), QString());
        m_settings->setValue(ConfigKeys::useProxy(), use);
        m_settings->setValue(ConfigKeys::proxyHost(), newHost);
        m_settings->setValue(ConfigKeys::proxyPort(), newPort);
        m_settings->setValue(ConfigKeys::proxyUser(), newUser);
        m_settings->setValue(ConfigKeys::proxyPassword(), newPassword);
    }
    // The pointers are cleared along with the deferred delete, so no later slot reaches the
    // deleted dialog.
    m_proxyDialog->deleteLater();
    m_proxyDialog = nullptr;
    m_proxyPane = nullptr;
}

void AuthWindow::onOkClicked()
{
    // A turned-on proxy needs a host; a blank or white-space-only host keeps the dialog open with
    // a warning.
    if (m_proxyPane->chbox->isChecked() && m_proxyPane->hostEdit->text().trimmed().isEmpty()) {
        MessageBoxes::warning(m_proxyDialog, errorTitle(), QStringLiteral("Enter the address of the proxy server"));
        return;
    }
    m_proxyDialog->accept();
}

void AuthWindow::onCancelClicked()
{
    m_proxyDialog->reject();
}

} // namespace kv::tray
