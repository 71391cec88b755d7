/*
 * Implements sign-in, token refresh, the account and the sign-in domain lists. login and updateMe
 * go through api::exchange so that they can adjust the 401 rule. refresh and listDomainsAt build
 * their Transport requests by hand, to leave out the bearer token and the frame's session
 * handling. listDomains and listDomainsAt both read their answers with domainsOf and turn every
 * failure into an empty list.
 */
#include "core/api.h"

#include "core/api_session.h"
#include "core/text_util.h"

// The REST client: authentication and the account.

namespace {

// The sign-in domains of an answer, as maps of the text forms of "id" and "name".
QList<Json> domainsOf(const Json &answer)
{
    QList<Json> out;
    if (const Json *domains = json::optList(answer, "domains")) {
        for (const Json &entry : *domains) {
            // Entries that are not maps are skipped. A missing "id" or "name" is read as the text
            // form of JSON null, so the entry is still listed.
            if (!entry.is_object())
                continue;
            const Json *id = json::member(entry, "id");
            const Json *name = json::member(entry, "name");
            out.append(Json{{"id", json::toStd(json::textForm(id ? *id : Json()))},
                            {"name", json::toStd(json::textForm(name ? *name : Json()))}});
        }
    }
    return out;
}

} // namespace

QCoro::Task<TokenResponse> ApiClient::login(QString username, QString password, std::optional<QString> domain)
{
    Json body = {{"username", json::toStd(username)}, {"password", json::toStd(password)}};
    // An empty domain is treated like no domain: the key is left out rather than sent as "".
    if (domain && !domain->isEmpty())
        body["domain"] = json::toStd(*domain);
    const Transport::Options options;
    const api::Answer answer = co_await api::exchange(m_transport, QByteArrayLiteral("POST"),
                                                      QStringLiteral("/api/auth/login"), std::move(body), options);
    // The body must be a map before the token is read from it.
    TokenResponse response = TokenResponse::fromJson(json::requireMap(answer.body, "login"));
    // A sign-in without a token is none: kept, it would be sent as "Bearer " alone.
    if (text::trimmed(response.accessToken).isEmpty())
        throw ApiException(answer.status, QStringLiteral("login: no access_token"));
    co_return response;
}

QCoro::Task<QString> ApiClient::refresh(QString token)
{
    Transport::Request request;
    request.method = QByteArrayLiteral("POST");
    request.path = QStringLiteral("/api/auth/refresh");
    request.body = Transport::Body::json(Json{{"token", json::toStd(token)}});
    request.options.withToken = false; // the old token goes in the body
    // Redirects are not followed, so the old token in the body is never posted anywhere else.
    request.options.redirects = Transport::Redirects::None;
    request.options.endsSessionOn401 = false;
    ApiSession *session = m_transport.session();
    request.options.timeoutMs = session ? session->limits().refreshMs : Transport::defaultLimit;
    const Transport::Answer answer = co_await m_transport.send(std::move(request));
    // Any status other than 200 is refused, including other 2xx answers.
    if (answer.status != 200)
        throw ApiException(answer.status, QStringLiteral("refresh refused"));
    try {
        bool ok = true;
        const QString text = api::decodeBody(answer.body, answer.contentType, &ok);
        // Undecodable bytes give a null Json. A null has no "access_token", so the call falls
        // through to the throw below rather than returning a garbled token.
        const Json parsed = ok ? json::parse(text) : Json();
        if (const std::optional<QString> access = json::nonEmptyText(parsed, "access_token"))
            co_return *access;
    } catch (const FormatError &) {
    }
    throw ApiException(answer.status, QStringLiteral("refresh: no access_token"));
}

QCoro::Task<Json> ApiClient::me()
{
    const Json answer = co_await api::get(m_transport, QStringLiteral("/api/auth/me"));
    co_return json::requireMap(answer, "me");
}

QCoro::Task<Json> ApiClient::updateMe(MeChanges changes)
{
    Json body = Json::object();
    if (changes.email)
        body["email"] = json::toStd(*changes.email);
    if (changes.newPassword)
        body["new_password"] = json::toStd(*changes.newPassword);
    if (changes.currentPassword)
        body["current_password"] = json::toStd(*changes.currentPassword);
    // A wrong current password is answered 401: like a failed sign-in, it must not sign out.
    Transport::Options options;
    // Without a current password, the ordinary rule applies and a 401 ends the session.
    options.endsSessionOn401 = !changes.currentPassword;
    const api::Answer answer = co_await api::exchange(m_transport, QByteArrayLiteral("PATCH"),
                                                      QStringLiteral("/api/auth/me"), std::move(body), options);
    co_return json::requireMap(answer.body, "me");
}

QCoro::Task<QList<Json>> ApiClient::listDomains()
{
    try {
        const Json answer = co_await api::get(m_transport, QStringLiteral("/api/auth/domains"));
        co_return domainsOf(answer);
    } catch (...) {
    }
    co_return QList<Json>();
}

QCoro::Task<QList<Json>> ApiClient::listDomainsAt(QString address)
{
    try {
        Transport::Request request;
        // baseFor turns the address as typed into the server's base, and the domains path is
        // appended to it.
        request.address = QUrl(ApiSession::baseFor(address) + QStringLiteral("/api/auth/domains"), QUrl::TolerantMode);
        request.body = Transport::Body::emptyJson();
        request.options.withToken = false; // a server the user only typed: no session of ours yet
        request.options.endsSessionOn401 = false;
        const Transport::Answer answer = co_await m_transport.send(std::move(request));
        // readAnswer throws for an error status or an unreadable body; the catch below turns that
        // into an empty list.
        co_return domainsOf(api::readAnswer(answer.status, answer.body, answer.contentType));
    } catch (...) {
    }
    co_return QList<Json>();
}
