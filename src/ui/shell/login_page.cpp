#include "ui/shell/login_page.h"

#include "core/api.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/json_util.h"
#include "core/state/auth.h"
#include "core/text_util.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/card.h"
#include "ui/kit/field_label.h"
#include "ui/kit/scroll_focus.h"
#include "ui/kit/theme.h"
#include "ui/shell/brand.h"
#include "ui/shell/window_chrome.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Sets a widget's own style sheet only when it changes: setting one alters the palette, which
// comes back as a palette change.
void restyle(QWidget *w, const QString &sheet)
{
    if (w->styleSheet() != sheet)
        w->setStyleSheet(sheet);
}

// A domain's entry in the drop-down: its name, else its id. The REST client writes an absent
// value as the text "null", which is no name to show.
QString itemText(const LoginPage::Domain &d)
{
    const auto given = [](const QString &text) { return !text.isEmpty() && text != QLatin1String("null"); };
    if (given(d.name))
        return d.name;
    if (given(d.id))
        return d.id;
    return QString();
}

} // namespace

LoginPage::LoginPage(AuthStore *auth, QWidget *parent) : QWidget(parent), m_auth(auth)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new WindowTitleBar(nullptr, nullptr, this));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    scroll_focus::follow(scroll);
    auto *canvas = new QWidget;
    canvas->setAutoFillBackground(false);
    auto *canvasColumn = new QVBoxLayout(canvas);
    canvasColumn->setContentsMargins(24, 24, 24, 24);
    canvasColumn->addStretch(1);
    auto *canvasRow = new QHBoxLayout;
    canvasRow->addStretch(1);
    m_card = new Card(cardRadius, 0, canvas);
    m_card->setObjectName(QStringLiteral("loginCard"));
    m_card->setFixedWidth(cardWidth);
    canvasRow->addWidget(m_card);
    canvasRow->addStretch(1);
    canvasColumn->addLayout(canvasRow);
    canvasColumn->addStretch(1);
    scroll->setWidget(canvas);
    outer->addWidget(scroll, 1);

    // One row per item, 14 pixels apart; a hidden row (the notice, the domain, the error) takes
    // its gap with it.
    auto *form = new QVBoxLayout(m_card);
    form->setContentsMargins(28, 30, 28, 28);
    form->setSpacing(14);

    auto *header = new QWidget(m_card);
    auto *headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 8);
    headerColumn->setSpacing(10);
    auto *mark = new BrandWordmark(40, header); // 46 pixels high
    headerColumn->addWidget(mark, 0, Qt::AlignHCenter);
    m_tagline = new QLabel(header);
    m_tagline->setObjectName(QStringLiteral("tagline"));
    m_tagline->setAlignment(Qt::AlignCenter);
    m_tagline->setWordWrap(true);
    theme::setTone(m_tagline, TextTone::Muted);
    headerColumn->addWidget(m_tagline);
    form->addWidget(header);

    m_notice = new QLabel(m_card);
    m_notice->setObjectName(QStringLiteral("sessionExpiredNotice"));
    m_notice->setWordWrap(true);
    form->addWidget(m_notice);

    // A field under its label; the label keeps the gap between them.
    auto addField = [&](FieldLabel *&label, const QString &labelName, QWidget *field) {
        auto *group = new QWidget(m_card);
        auto *column = new QVBoxLayout(group);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        label = new FieldLabel(QString(), field, group);
        label->setObjectName(labelName);
        column->addWidget(label);
        field->setParent(group);
        column->addWidget(field);
        form->addWidget(group);
        return group;
    };

    m_server = new QLineEdit;
    m_server->setObjectName(QStringLiteral("serverField"));
    m_server->setPlaceholderText(AuthStore::defaultBackend());
    addField(m_serverLabel, QStringLiteral("serverLabel"), m_server);
    m_username = new QLineEdit;
    m_username->setObjectName(QStringLiteral("usernameField"));
    addField(m_usernameLabel, QStringLiteral("usernameLabel"), m_username);
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setEchoMode(QLineEdit::Password);
    addField(m_passwordLabel, QStringLiteral("passwordLabel"), m_password);
    m_domainBox = new QComboBox;
    m_domainBox->setObjectName(QStringLiteral("domainBox"));
    m_domainGroup = addField(m_domainLabel, QStringLiteral("domainLabel"), m_domainBox);

    m_error = new QLabel(m_card);
    m_error->setObjectName(QStringLiteral("errorBox"));
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addWidget(m_error);

    m_signIn = new QPushButton(m_card);
    m_signIn->setObjectName(QStringLiteral("signInButton"));
    m_signIn->setCursor(Qt::PointingHandCursor);
    theme::setVariant(m_signIn, ButtonVariant::Filled);
    auto *ringRow = new QHBoxLayout(m_signIn);
    ringRow->setContentsMargins(0, 0, 0, 0);
    m_ring = new BusyRing(m_signIn);
    ringRow->addWidget(m_ring, 0, Qt::AlignCenter);
    form->addWidget(m_signIn);

    connect(m_username, &QLineEdit::returnPressed, this, &LoginPage::submit);
    connect(m_password, &QLineEdit::returnPressed, this, &LoginPage::submit);
    connect(m_signIn, &QPushButton::clicked, this, &LoginPage::submit);
    connect(m_server, &QLineEdit::returnPressed, this, &LoginPage::loadDomains);
    connect(m_server, &QLineEdit::editingFinished, this, [this] {
        // Leaving the field also finishes the edit; ask again only for an address not yet asked.
        const QString address = ApiSession::trimmedAddress(m_server->text());
        if (address != m_domainsAddress)
            loadDomains();
    });
    // A message about the last sign-in speaks of the address it went to: a new address clears it.
    connect(m_server, &QLineEdit::textChanged, this, [this] {
        if (m_errorKind == ErrorKind::None)
            return;
        m_errorKind = ErrorKind::None;
        m_errorMessage.clear();
        refresh();
    });
    connect(m_domainBox, &QComboBox::activated, this, &LoginPage::chooseDomain);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &LoginPage::retranslate);

    // The store is read once: the address and domain of the last sign-in, and whether the last
    // session expired. The flag is cleared so no later page shows the notice again.
    m_server->setText(m_auth->backend());
    m_domain = m_auth->domain();
    m_sessionExpired = m_auth->sessionExpired();
    m_auth->clearSessionExpired();

    retranslate();
    applyLook();
    refresh();
    m_signIn->setMinimumHeight(m_signIn->sizeHint().height());
    loadDomains();
}

LoginPage::~LoginPage() = default;

QString LoginPage::errorText() const
{
    switch (m_errorKind) {
    case ErrorKind::None:
        return {};
    case ErrorKind::InvalidCredentials:
        return L10nX::tr(QStringLiteral("invalid_credentials"));
    case ErrorKind::ServerUnreachable:
        return L10nX::tr(QStringLiteral("server_unreachable"));
    case ErrorKind::Message:
        return m_errorMessage;
    }
    return {};
}

void LoginPage::submit()
{
    if (m_busy)
        return;
    m_busy = true;
    m_errorKind = ErrorKind::None;
    m_errorMessage.clear();
    refresh();
    std::optional<QString> domain;
    if (!m_domain.isEmpty())
        domain = m_domain;
    // The address goes as typed: the session trims it.
    async::spawn(runSubmit(QPointer<LoginPage>(this), m_auth, m_server->text(), text::trimmed(m_username->text()),
                           m_password->text(), domain));
}

QCoro::Task<> LoginPage::runSubmit(QPointer<LoginPage> self, AuthStore *auth, QString backend, QString username,
                                   QString password, std::optional<QString> domain)
{
    ErrorKind kind = ErrorKind::None;
    QString message;
    try {
        co_await auth->login(backend, username, password, domain);
    } catch (const ApiException &e) {
        if (e.statusCode == 401) {
            kind = ErrorKind::InvalidCredentials;
        } else {
            kind = ErrorKind::Message;
            message = e.message;
        }
    } catch (...) {
        kind = ErrorKind::ServerUnreachable;
    }
    // On success the root has normally replaced this page already.
    if (!self)
        co_return;
    self->m_errorKind = kind;
    self->m_errorMessage = message;
    self->m_busy = false;
    self->refresh();
    Q_EMIT self->submitSettled();
}

void LoginPage::loadDomains()
{
    const QString address = ApiSession::trimmedAddress(m_server->text());
    if (address.isEmpty())
        return;
    m_domainsAddress = address;
    async::spawn(runLoadDomains(QPointer<LoginPage>(this), m_auth->session(), address, ++m_domainsRequest));
}

QCoro::Task<> LoginPage::runLoadDomains(QPointer<LoginPage> self, ApiSession *session, QString address, quint64 request)
{
    // The typed address is asked directly: the session keeps its server until a sign-in.
    ApiClient client(session);
    const auto answer = co_await client.listDomainsAt(address);
    if (!self)
        co_return;
    // Answers may arrive out of order: only the newest request's answer, and only while the
    // field still holds its address, describes the server the user means.
    if (request == self->m_domainsRequest && ApiSession::trimmedAddress(self->m_server->text()) == address) {
        QList<Domain> domains;
        for (const Json &entry : answer)
            domains.append(Domain{json::textOr(entry, "id"), json::textOr(entry, "name")});
        self->applyDomains(domains);
    }
    Q_EMIT self->domainsSettled();
}

void LoginPage::applyDomains(const QList<Domain> &domains)
{
    m_domains = domains;
    if (!m_domain.isEmpty()
        && std::none_of(domains.begin(), domains.end(), [this](const Domain &d) { return d.id == m_domain; }))
        m_domain.clear();
    const QSignalBlocker block(m_domainBox);
    m_domainBox->clear();
    m_domainBox->addItem(L10nX::tr(QStringLiteral("local_account")), QString());
    for (const Domain &d : m_domains)
        m_domainBox->addItem(itemText(d), d.id);
    m_domainBox->setCurrentIndex(qMax(0, m_domainBox->findData(m_domain)));
    refresh();
}

void LoginPage::chooseDomain(int index)
{
    m_domain = index < 0 ? QString() : m_domainBox->itemData(index).toString();
}

void LoginPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyLook();
    QWidget::changeEvent(event);
}

void LoginPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_focusedOnce) {
        m_focusedOnce = true;
        m_username->setFocus(Qt::OtherFocusReason);
    }
}

void LoginPage::retranslate()
{
    m_tagline->setText(L10nX::tr(QStringLiteral("login_tagline")));
    m_notice->setText(L10nX::tr(QStringLiteral("session_expired")));
    m_card->setAccessibleName(L10nX::tr(QStringLiteral("login")));
    m_ring->retranslate();
    m_serverLabel->setLabelText(L10nX::tr(QStringLiteral("brindlet_server")));
    m_usernameLabel->setLabelText(L10nX::tr(QStringLiteral("username")));
    m_passwordLabel->setLabelText(L10nX::tr(QStringLiteral("password")));
    m_domainLabel->setLabelText(L10nX::tr(QStringLiteral("sign_in_with")));
    if (m_domainBox->count() > 0)
        m_domainBox->setItemText(0, L10nX::tr(QStringLiteral("local_account")));
    // The button keeps its name while the ring stands in for its text.
    m_signIn->setAccessibleName(L10nX::tr(QStringLiteral("login")));
    refresh();
}

void LoginPage::refresh()
{
    m_notice->setVisible(m_sessionExpired);
    const bool anyDomain = !m_domains.isEmpty();
    m_domainGroup->setVisible(anyDomain);
    const QString error = errorText();
    m_error->setText(error);
    m_error->setVisible(!error.isEmpty());
    m_signIn->setEnabled(!m_busy);
    m_signIn->setText(m_busy ? QString() : L10nX::tr(QStringLiteral("login")));
    m_ring->setVisible(m_busy);
}

void LoginPage::applyLook()
{
    // The notice and the error box keep their fixed amber and red in both themes.
    restyle(m_notice, QStringLiteral("background: rgba(245, 158, 11, 20); color: #B45309; border-radius: 8px;"
                                     " padding: 10px 12px;"));
    restyle(m_error, QStringLiteral("background: rgba(229, 57, 53, 20); color: #D32F2F; border-radius: 8px;"
                                    " padding: 10px 12px;"));
    // While busy the button is disabled but keeps its colour, so the white ring shows on it.
    const QColor primary = theme::current().scheme.primary;
    restyle(m_signIn, QStringLiteral("QPushButton:disabled { background: %1; }").arg(theme::cssColor(primary)));
    m_card->update();
}

#include "moc_login_page.cpp"
