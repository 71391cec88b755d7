/*
 * Drives the sign-in form's two kinds of server work as detached coroutines. submit runs the
 * sign-in through the session store and records the outcome as an error kind, and loadDomains asks
 * the typed address for its domains. Each coroutine holds the form only through a QPointer and
 * writes to it again only if it still exists after the await. Domain requests are numbered. Only
 * the answer to the newest one, for the address the form still holds, replaces the list, while the
 * in-flight counter counts every answer that comes back.
 */
#include "chat/sign_in.h"

#include "core/api.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/json_util.h"
#include "core/state/auth.h"
#include "core/text_util.h"

#include <algorithm>

SignIn::SignIn(AuthStore *auth, QObject *parent)
    : QObject(parent), m_auth(auth), m_api(std::make_unique<ApiClient>(auth->session())), m_server(auth->backend()),
      m_domain(auth->domain()), m_sessionExpired(auth->sessionExpired())
{
    m_auth->clearSessionExpired();
}

SignIn::~SignIn() = default;

void SignIn::setServer(const QString &typed)
{
    if (typed == m_server)
        return;
    m_server = typed;
    // Typing alone never emits: statusChanged fires only when a visible error is removed.
    if (m_errorKind == ErrorKind::None)
        return;
    m_errorKind = ErrorKind::None;
    m_errorMessage.clear();
    Q_EMIT statusChanged();
}

QString SignIn::errorText() const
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
    // Reached only for a value outside the enumeration, since every case returns.
    return {};
}

void SignIn::submit(const QString &username, const QString &password)
{
    // A second submit while one runs is dropped rather than queued, so at most one login per form
    // is in flight.
    if (m_busy)
        return;
    m_busy = true;
    // The old message goes before the request starts, and the busy state is announced at once.
    m_errorKind = ErrorKind::None;
    m_errorMessage.clear();
    Q_EMIT statusChanged();
    std::optional<QString> domain;
    // An empty domain id means the local account, so it is sent as no domain rather than as an
    // empty text.
    if (!m_domain.isEmpty())
        domain = m_domain;
    // The address goes as typed: the session trims it.
    async::spawn(runSubmit(QPointer<SignIn>(this), m_auth, m_server, text::trimmed(username), password, domain));
}

QCoro::Task<> SignIn::runSubmit(QPointer<SignIn> self, AuthStore *auth, QString backend, QString username,
                                QString password, std::optional<QString> domain)
{
    ErrorKind kind = ErrorKind::None;
    QString message;
    try {
        co_await auth->login(backend, username, password, domain);
    } catch (const ApiException &e) {
        // A 401 means wrong credentials, any other API error keeps the server's own message, and
        // any other exception reads as an unreachable server.
        if (e.statusCode == 401) {
            kind = ErrorKind::InvalidCredentials;
        } else {
            kind = ErrorKind::Message;
            message = e.message;
        }
    } catch (...) {
        kind = ErrorKind::ServerUnreachable;
    }
    // On success the root has normally replaced the page, and this form with it, already.
    if (!self)
        co_return;
    // On success the kind stays None, so a form that survives becomes idle with no message.
    self->m_errorKind = kind;
    self->m_errorMessage = message;
    self->m_busy = false;
    Q_EMIT self->statusChanged();
}

void SignIn::loadDomains()
{
    const QString address = ApiSession::trimmedAddress(m_server);
    if (address.isEmpty())
        return;
    // The address is noted at sending time, so finishServerEdit does not ask the same address
    // again while this request is still out.
    m_domainsAddress = address;
    ++m_domainsInFlight;
    // The pre-incremented number is this request's id. A later call raises m_domainsRequest and
    // makes this answer stale.
    async::spawn(runLoadDomains(QPointer<SignIn>(this), address, ++m_domainsRequest));
}

void SignIn::finishServerEdit()
{
    if (ApiSession::trimmedAddress(m_server) != m_domainsAddress)
        loadDomains();
}

QCoro::Task<> SignIn::runLoadDomains(QPointer<SignIn> self, QString address, quint64 request)
{
    // The typed address is asked directly: the session keeps its server until a sign-in.
    auto asked = self->m_api->listDomainsAt(address);
    const QList<Json> answer = co_await std::move(asked);
    if (!self)
        co_return;
    // Counted down before the staleness check, so a stale answer still ends its part of
    // isListingDomains.
    --self->m_domainsInFlight;
    // Answers may arrive out of order: only the newest request's answer, and only while the
    // form still holds its address, describes the server the user means.
    if (request != self->m_domainsRequest || ApiSession::trimmedAddress(self->m_server) != address)
        co_return;
    QList<Domain> domains;
    for (const Json &entry : answer)
        domains.append(Domain{json::textOr(entry, "id"), json::textOr(entry, "name")});
    self->applyDomains(domains);
}

void SignIn::applyDomains(const QList<Domain> &domains)
{
    m_domains = domains;
    // A chosen domain the new list lacks falls back to the local account. For example, "corp"
    // chosen and a list holding only "lab" leaves the domain empty. The signal fires even when
    // nothing changed.
    if (!m_domain.isEmpty()
        && std::none_of(domains.begin(), domains.end(), [this](const Domain &d) { return d.id == m_domain; }))
        m_domain.clear();
    Q_EMIT domainsChanged();
}

#include "moc_sign_in.cpp"
