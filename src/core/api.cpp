#include "core/api.h"

#include "core/async.h"
#include "core/text_util.h"
#include "platform/os_info.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

struct Session {
    QString base;
    std::optional<QString> token;
    std::function<void()> expiredHook;
    std::function<QCoro::Task<>()> renewHook;
};

Session &session()
{
    static Session s;
    return s;
}

using text::trimmed;

struct DeleteLater {
    void operator()(QObject *o) const
    {
        if (o)
            o->deleteLater();
    }
};

// One HTTP answer as it came off the wire.
struct RawAnswer {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QByteArray location;
};

bool isTransportError(QNetworkReply::NetworkError e)
{
    // Qt reports HTTP error statuses through error codes too (400 as an invalid operation, 407 as
    // proxy authentication, 4xx as content and 5xx as server errors); those are answers. The
    // connection, proxy and protocol failures below are not.
    const int code = int(e);
    if (code >= 1 && code <= 99)
        return true;
    if (code >= 101 && code <= 199 && e != QNetworkReply::ProxyAuthenticationRequiredError)
        return true;
    return e == QNetworkReply::ProtocolUnknownError || e == QNetworkReply::ProtocolFailure;
}

// Awaits a started reply (taking it over). Throws NetworkError when no complete HTTP answer came,
// within `timeoutMs` when that is positive.
QCoro::Task<RawAnswer> exchange(QNetworkReply *started, int timeoutMs)
{
    std::unique_ptr<QNetworkReply, DeleteLater> reply(started);
    if (!reply->isFinished()) {
        if (timeoutMs > 0) {
            const bool finished = co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(timeoutMs));
            if (!finished) {
                reply->abort();
                throw NetworkError(QStringLiteral("TimeoutException: no answer from %1 within %2 ms")
                                       .arg(reply->url().toDisplayString())
                                       .arg(timeoutMs));
            }
        } else {
            co_await qCoro(reply.get()).waitForFinished();
        }
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportError(reply->error()) || !status.isValid())
        throw NetworkError(QStringLiteral("ClientException: %1, uri=%2")
                               .arg(reply->errorString(), reply->url().toDisplayString()));
    RawAnswer out;
    out.status = status.toInt();
    out.body = reply->readAll();
    out.contentType = reply->rawHeader("Content-Type");
    out.location = reply->rawHeader("Location");
    co_return out;
}

// What every one-shot request shares: no cookie jar traffic (the server authenticates by bearer
// token only) and the given redirect policy.
void prepare(QNetworkRequest &request, QNetworkRequest::RedirectPolicy redirects)
{
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirects);
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

QString fieldPath(const Json *loc)
{
    if (!loc || !loc->is_array())
        return {};
    QStringList parts;
    for (const Json &el : *loc) {
        QString part;
        if (el.is_number())
            part = json::textForm(el);
        else if (el.is_string())
            part = trimmed(json::toQString(el.get<std::string>()));
        if (!part.isEmpty())
            parts << part;
    }
    static const QStringList sections = {QStringLiteral("body"), QStringLiteral("query"), QStringLiteral("path"),
                                         QStringLiteral("header"), QStringLiteral("cookie")};
    if (parts.size() >= 2 && sections.contains(parts.first()))
        parts.removeFirst();
    return parts.join(QLatin1Char('.'));
}

QString entryLine(const Json &entry)
{
    if (entry.is_string())
        return trimmed(json::toQString(entry.get<std::string>()));
    if (!entry.is_object())
        return {};
    const Json *msg = json::member(entry, "msg");
    if (!msg || !msg->is_string())
        return {};
    const QString text = trimmed(json::toQString(msg->get<std::string>()));
    if (text.isEmpty())
        return {};
    const QString path = fieldPath(json::member(entry, "loc"));
    return path.isEmpty() ? text : path + QStringLiteral(": ") + text;
}

struct Charset {
    QByteArray mime;    // lower case, without parameters
    QByteArray charset; // lower case, without quotes; empty when not given
};

Charset parseContentType(const QByteArray &contentType)
{
    Charset out;
    const QList<QByteArray> parts = contentType.split(';');
    out.mime = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts.at(i).trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = param.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        out.charset = value.trimmed().toLower();
    }
    return out;
}

} // namespace

namespace api {

QString backendBase()
{
    return session().base;
}

void setBackendBase(const QString &base)
{
    static const QRegularExpression trailing(QStringLiteral("/+$"));
    QString s = text::trimmed(base);
    s.remove(trailing);
    session().base = s;
}

std::optional<QString> authToken()
{
    return session().token;
}

void setAuthToken(std::optional<QString> token)
{
    session().token = std::move(token);
}

void setOnSessionExpired(std::function<void()> hook)
{
    session().expiredHook = std::move(hook);
}

void setRenewHook(std::function<QCoro::Task<>()> hook)
{
    session().renewHook = std::move(hook);
}

void notifySessionExpired()
{
    // A copy, so that a hook which replaces the hooks does not destroy itself while running.
    const auto hook = session().expiredHook;
    if (hook)
        hook();
}

QCoro::Task<> renewForRun()
{
    const auto hook = session().renewHook;
    if (hook)
        co_await hook();
}

qint64 tokenExpMs(const QString &token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return 0;
    QByteArray segment = parts.at(1).toLatin1();
    if (parts.at(1).size() != segment.size() || segment.contains('?'))
        return 0; // not base64url text
    while (segment.size() % 4 != 0)
        segment += '=';
    const auto decoded = QByteArray::fromBase64Encoding(
        segment, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return 0;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(*decoded);
    if (utf8.hasError())
        return 0;
    try {
        const Json payload = json::parse(text);
        const Json *exp = json::member(payload, "exp");
        if (!exp || !exp->is_number())
            return 0;
        if (exp->is_number_unsigned()) {
            const quint64 v = exp->get<quint64>();
            return v > quint64(std::numeric_limits<qint64>::max() / 1000) ? 0 : qint64(v) * 1000;
        }
        if (exp->is_number_integer()) {
            const qint64 v = exp->get<qint64>();
            if (v > std::numeric_limits<qint64>::max() / 1000 || v < std::numeric_limits<qint64>::min() / 1000)
                return 0;
            return v * 1000;
        }
        const double ms = std::trunc(exp->get<double>() * 1000.0);
        if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18)
            return 0;
        return qint64(ms);
    } catch (...) {
        return 0;
    }
}

QString detailText(const Json &detail)
{
    if (detail.is_string())
        return trimmed(json::toQString(detail.get<std::string>()));
    if (detail.is_array()) {
        QStringList lines;
        for (const Json &entry : detail) {
            const QString line = entryLine(entry);
            if (!trimmed(line).isEmpty())
                lines << line;
        }
        if (lines.isEmpty())
            return {};
        QString out = lines.mid(0, 3).join(QStringLiteral("; "));
        if (lines.size() > 3)
            out += QStringLiteral(" (+%1 more)").arg(lines.size() - 3);
        return out;
    }
    if (detail.is_object()) {
        for (const char *key : {"msg", "message", "error"}) {
            const Json *v = json::member(detail, key);
            if (v && v->is_string()) {
                const QString text = trimmed(json::toQString(v->get<std::string>()));
                if (!text.isEmpty())
                    return text;
            }
        }
    }
    return {};
}

QString decodeBody(const QByteArray &body, const QByteArray &contentType, bool *ok)
{
    if (ok)
        *ok = true;
    const Charset ct = parseContentType(contentType);
    std::optional<QStringConverter::Encoding> encoding;
    if (!ct.charset.isEmpty())
        encoding = QStringConverter::encodingForName(ct.charset.constData());
    else if (ct.mime == "application/json")
        encoding = QStringConverter::Utf8;
    // No charset (or one this platform cannot decode): Latin-1, which every byte string is.
    if (!encoding || *encoding == QStringConverter::Latin1 || *encoding == QStringConverter::System)
        return QString::fromLatin1(body);
    QStringDecoder decoder(*encoding);
    const QString text = decoder(body);
    if (ok && decoder.hasError())
        *ok = false;
    return text;
}

QString pathComponent(const QString &id)
{
    // Qt leaves ALPHA, DIGIT and "-._~" alone; "!*'()" are excluded from encoding on top.
    const QByteArray encoded = QUrl::toPercentEncoding(id, QByteArrayLiteral("!*'()"));
    // "." and ".." as a whole component are dot segments, which Qt resolves even when
    // percent-encoded: "/api/conversations/.." would become "/api". No address can carry them as
    // one component, so they are refused rather than sent to another resource.
    if (encoded == "." || encoded == "..")
        throw std::invalid_argument("\".\" and \"..\" cannot be sent as an identifier");
    return QString::fromLatin1(encoded);
}

QUrl addressFor(const QString &path)
{
    // Tolerant parsing keeps every valid percent-encoding as written, so an encoded "/" inside an
    // identifier stays encoded on the wire.
    return QUrl(backendBase() + path, QUrl::TolerantMode);
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    if (!a.isValid() || !b.isValid() || a.host().isEmpty())
        return false;
    const QString scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower())
        return false;
    const int defaultPort = scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1;
    return a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort) == b.port(defaultPort);
}

const QStringList &machineToolNames()
{
    static const QStringList names = {
        QStringLiteral("read_file"),   QStringLiteral("list_dir"),     QStringLiteral("search_files"),
        QStringLiteral("write_file"),  QStringLiteral("apply_patch"),  QStringLiteral("run_shell"),
        QStringLiteral("db_query"),    QStringLiteral("move_file"),    QStringLiteral("delete_file"),
        QStringLiteral("git_status"),  QStringLiteral("git_diff"),     QStringLiteral("git_commit"),
        QStringLiteral("git_log"),     QStringLiteral("git_branch"),   QStringLiteral("git_checkout"),
        QStringLiteral("run_tests"),   QStringLiteral("save_document"),
    };
    return names;
}

QCoro::Task<BytesStatus> fetchBytesStatus(QString pathOrAddress)
{
    constexpr int maxRedirects = 5;
    try {
        QUrl url = pathOrAddress.startsWith(QLatin1String("http")) ? QUrl(pathOrAddress, QUrl::TolerantMode)
                                                                    : addressFor(pathOrAddress);
        const QUrl base(backendBase(), QUrl::TolerantMode);
        const std::optional<QString> token = authToken();
        const QDeadlineTimer deadline(timeouts().fetchMs);
        // Once a redirect left the server's origin the token stays behind for the rest of the way.
        bool mayCarryToken = true;
        for (int hop = 0; hop <= maxRedirects; ++hop) {
            if (!isWebAddress(url))
                co_return BytesStatus{};
            QNetworkRequest request(url);
            prepare(request, QNetworkRequest::ManualRedirectPolicy);
            mayCarryToken = mayCarryToken && sameOrigin(url, base);
            if (token && mayCarryToken)
                request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
            const qint64 left = deadline.remainingTime();
            if (left <= 0)
                co_return BytesStatus{};
            const RawAnswer answer = co_await exchange(network().get(request), int(std::max<qint64>(1, left)));
            if (isRedirectStatus(answer.status) && !answer.location.isEmpty()) {
                url = url.resolved(QUrl::fromEncoded(answer.location, QUrl::TolerantMode));
                continue;
            }
            BytesStatus out;
            out.status = answer.status;
            if (answer.status == 200)
                out.bytes = answer.body;
            co_return out;
        }
    } catch (...) {
    }
    co_return BytesStatus{};
}

Timeouts &timeouts()
{
    static Timeouts t;
    return t;
}

QNetworkAccessManager &network()
{
    static QPointer<QNetworkAccessManager> manager;
    if (!manager)
        manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

ApiClient &api()
{
    static ApiClient client;
    return client;
}

} // namespace api

// ---- the frame ----

QCoro::Task<Json> ApiClient::get(QString path)
{
    return send(QByteArrayLiteral("GET"), std::move(path), std::nullopt);
}

QCoro::Task<Json> ApiClient::post(QString path, std::optional<Json> body)
{
    return send(QByteArrayLiteral("POST"), std::move(path), std::move(body));
}

QCoro::Task<Json> ApiClient::patch(QString path, Json body)
{
    return send(QByteArrayLiteral("PATCH"), std::move(path), std::move(body));
}

QCoro::Task<Json> ApiClient::del(QString path)
{
    return send(QByteArrayLiteral("DELETE"), std::move(path), std::nullopt);
}

QCoro::Task<Json> ApiClient::send(QByteArray method, QString path, std::optional<Json> body)
{
    Answer answer = co_await exchangeAnswer(std::move(method), std::move(path), std::move(body));
    co_return std::move(answer.body);
}

QCoro::Task<ApiClient::Answer> ApiClient::exchangeAnswer(QByteArray method, QString path, std::optional<Json> body)
{
    constexpr int maxRedirects = 5;
    // The token is read once: a request keeps the token it was built with.
    const std::optional<QString> token = api::authToken();
    const QByteArray data = body ? json::dump(*body) : QByteArray();
    QUrl url = api::addressFor(path);
    for (int hop = 0;; ++hop) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        if (token)
            request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
        // Redirects are followed here, not by Qt: only for GET, and only within the origin, so the
        // bearer token never reaches another server.
        prepare(request, QNetworkRequest::ManualRedirectPolicy);
        QNetworkAccessManager &nam = api::network();
        QNetworkReply *reply = nullptr;
        if (method == "GET")
            reply = nam.get(request);
        else if (method == "DELETE")
            reply = nam.deleteResource(request);
        else if (method == "POST")
            reply = nam.post(request, data);
        else
            reply = nam.sendCustomRequest(request, method, data);
        const RawAnswer answer = co_await exchange(reply, 0);
        if (method == "GET" && isRedirectStatus(answer.status) && !answer.location.isEmpty()) {
            const QUrl next = url.resolved(QUrl::fromEncoded(answer.location, QUrl::TolerantMode));
            if (!api::sameOrigin(next, url))
                throw NetworkError(QStringLiteral("RedirectException: redirect to another origin refused: %1")
                                       .arg(next.toDisplayString()));
            if (hop >= maxRedirects)
                throw NetworkError(QStringLiteral("RedirectException: too many redirects at %1").arg(url.toDisplayString()));
            url = next;
            continue;
        }
        co_return Answer{answer.status, readAnswer(answer.status, answer.body, answer.contentType, path)};
    }
}

Json ApiClient::readAnswer(int status, const QByteArray &body, const QByteArray &contentType, const QString &path)
{
    if (status > 399)
        fail(status, body, contentType, path);
    bool ok = true;
    const QString text = api::decodeBody(body, contentType, &ok);
    if (!ok)
        throw FormatError(QStringLiteral("FormatException: the answer is not valid text in its charset"));
    if (text.isEmpty())
        return nullptr;
    return json::parse(text);
}

void ApiClient::fail(int status, const QByteArray &body, const QByteArray &contentType, const QString &path)
{
    // A failed sign-in never signs anybody out.
    if (status == 401 && !path.endsWith(QLatin1String("/api/auth/login")))
        api::notifySessionExpired();
    // The message is built from whatever the body holds; malformed bytes must not hide the status.
    const QString text = api::decodeBody(body, contentType);
    QString message = text;
    Json parsed;
    bool isJson = false;
    try {
        parsed = json::parse(text);
        isJson = true;
    } catch (const FormatError &) {
    }
    if (isJson) {
        const Json *detail = json::member(parsed, "detail");
        if (detail && !detail->is_null()) {
            const QString readable = api::detailText(*detail);
            if (!readable.isEmpty())
                message = readable;
        }
    } else if (status >= 502 && status <= 504) {
        message = QStringLiteral("the server was briefly unreachable (HTTP %1)").arg(status);
    } else if (text.size() > 300) {
        message = text::headUnits(text, 300) + QChar(0x2026);
    }
    throw ApiException(status, message);
}

// ---- endpoints ----

namespace {

using api::pathComponent;

QString seg(const QString &id)
{
    return pathComponent(id);
}

// The map entries of a list member (a list or absent; another type fails the answer).
QList<Json> mapEntries(const Json &answer, const char *key)
{
    QList<Json> out;
    if (const Json *list = json::strictList(answer, key))
        for (const Json &entry : *list)
            if (entry.is_object())
                out.append(entry);
    return out;
}

bool isKeptModel(const Json &entry)
{
    if (!entry.is_object())
        return false;
    const Json *source = json::member(entry, "source");
    if (!source || !source->is_string())
        return false;
    const std::string &s = source->get_ref<const std::string &>();
    if (s == "cloud" || s == "network" || s == "router")
        return true;
    if (s != "local")
        return false;
    const Json *status = json::member(entry, "status");
    const Json *fmt = json::member(entry, "fmt");
    const bool missing = status && status->is_string() && status->get_ref<const std::string &>() == "missing";
    return !missing && fmt && fmt->is_string() && fmt->get_ref<const std::string &>() == "gguf";
}

// The file name as one quoted parameter of a Content-Disposition header: a double quote, CR or LF
// would end the parameter or the header, so they are percent-escaped as browsers do.
QByteArray dispositionFileName(const QString &name)
{
    QByteArray out;
    for (const char c : name.toUtf8()) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

qint64 monotonicNow()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

qint64 retryNow()
{
    const auto &now = api::retryTimings().now;
    return now ? now() : monotonicNow();
}

QCoro::Task<> retryWait(int ms)
{
    const auto wait = api::retryTimings().wait;
    if (wait)
        co_await wait(ms);
    else
        co_await async::sleepMs(ms);
}

Json arrayOf(const QList<Json> &items)
{
    Json out = Json::array();
    for (const Json &item : items)
        out.push_back(item);
    return out;
}

} // namespace

namespace api {
RetryTimings &retryTimings()
{
    static RetryTimings t;
    return t;
}
} // namespace api

QCoro::Task<TokenResponse> ApiClient::login(QString username, QString password, std::optional<QString> domain)
{
    Json body = {{"username", json::toStd(username)}, {"password", json::toStd(password)}};
    if (domain && !domain->isEmpty())
        body["domain"] = json::toStd(*domain);
    const Answer answer = co_await exchangeAnswer(QByteArrayLiteral("POST"), QStringLiteral("/api/auth/login"), std::move(body));
    TokenResponse response = TokenResponse::fromJson(json::requireMap(answer.body, "login"));
    // A sign-in without a token is none: kept, it would be sent as "Bearer " alone.
    if (text::trimmed(response.accessToken).isEmpty())
        throw ApiException(answer.status, QStringLiteral("login: no access_token"));
    co_return response;
}

QCoro::Task<QString> ApiClient::refresh(QString token)
{
    QNetworkRequest request(api::addressFor(QStringLiteral("/api/auth/refresh")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    prepare(request, QNetworkRequest::ManualRedirectPolicy); // a POST does not follow redirects
    const Json body = {{"token", json::toStd(token)}};
    const RawAnswer answer = co_await exchange(api::network().post(request, json::dump(body)), api::timeouts().refreshMs);
    if (answer.status != 200)
        throw ApiException(answer.status, QStringLiteral("refresh refused"));
    try {
        bool ok = true;
        const QString text = api::decodeBody(answer.body, answer.contentType, &ok);
        const Json parsed = ok ? json::parse(text) : Json();
        const Json *access = json::member(parsed, "access_token");
        if (access && access->is_string() && !access->get_ref<const std::string &>().empty())
            co_return json::toQString(access->get<std::string>());
    } catch (const FormatError &) {
    }
    throw ApiException(answer.status, QStringLiteral("refresh: no access_token"));
}

QCoro::Task<Json> ApiClient::me()
{
    const Json answer = co_await get(QStringLiteral("/api/auth/me"));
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
    const Json answer = co_await patch(QStringLiteral("/api/auth/me"), std::move(body));
    co_return json::requireMap(answer, "me");
}

QCoro::Task<QList<Json>> ApiClient::listDomains()
{
    QList<Json> out;
    try {
        const Json answer = co_await get(QStringLiteral("/api/auth/domains"));
        const Json *domains = json::member(answer, "domains");
        if (domains && domains->is_array()) {
            for (const Json &entry : *domains) {
                if (!entry.is_object())
                    continue;
                const Json *id = json::member(entry, "id");
                const Json *name = json::member(entry, "name");
                out.append(Json{{"id", json::toStd(json::textForm(id ? *id : Json()))},
                                {"name", json::toStd(json::textForm(name ? *name : Json()))}});
            }
        }
    } catch (...) {
        out.clear();
    }
    co_return out;
}

QCoro::Task<> ApiClient::stopRun(QString runId)
{
    if (runId.isEmpty())
        co_return;
    try {
        co_await post(QStringLiteral("/agent/runs/%1/stop").arg(seg(runId)));
    } catch (...) {
    }
}

QCoro::Task<std::optional<QList<Json>>> ApiClient::listRuns()
{
    try {
        const Json answer = co_await get(QStringLiteral("/agent/runs"));
        QList<Json> runs;
        const Json *list = json::member(answer, "runs");
        if (list && list->is_array())
            for (const Json &run : *list)
                runs.append(run);
        co_return runs;
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<FinalPayload> ApiClient::toolResult(QString requestId, Json results, QString approvalMode,
                                                QList<Json> toolSchemas, Json context,
                                                std::optional<QString> model, bool supervisorMode)
{
    // The deadline counts from the call, the renewal included.
    const qint64 deadline = retryNow() + api::retryTimings().deadlineMs;
    Json body = {{"request_id", json::toStd(requestId)},
                 {"results", std::move(results)},
                 {"approval_mode", json::toStd(approvalMode)},
                 {"client_machine_tools", json::of(api::machineToolNames())}};
    if (model)
        body["model"] = json::toStd(*model);
    body["context"] = std::move(context);
    if (!toolSchemas.isEmpty())
        body["client_tool_schemas"] = arrayOf(toolSchemas);
    body["supervisor_mode"] = supervisorMode;
    co_await api::renewForRun();
    co_return co_await postWithRetry(QStringLiteral("/agent/tool_result"), std::move(body), deadline);
}

QCoro::Task<FinalPayload> ApiClient::approve(QString approvalId, Json approvals, QString approvalMode,
                                             QList<Json> toolSchemas, std::optional<QString> model,
                                             bool supervisorMode)
{
    const qint64 deadline = retryNow() + api::retryTimings().deadlineMs;
    Json body = {{"approval_id", json::toStd(approvalId)},
                 {"approvals", std::move(approvals)},
                 {"approval_mode", json::toStd(approvalMode)},
                 {"client_tools", true},
                 {"client_machine_tools", json::of(api::machineToolNames())},
                 {"client_os", json::toStd(platform::clientOs())},
                 {"client_tool_schemas", arrayOf(toolSchemas)}};
    if (model)
        body["model"] = json::toStd(*model);
    body["supervisor_mode"] = supervisorMode;
    co_return co_await postWithRetry(QStringLiteral("/agent/approve"), std::move(body), deadline);
}

QCoro::Task<FinalPayload> ApiClient::postWithRetry(QString path, Json body, qint64 deadline)
{
    const api::RetryTimings timings = api::retryTimings();
    int backoffs = 0; // back-off retries made so far, at most three
    for (;;) {
        std::exception_ptr failure;
        bool conflict = false;
        bool backoff = false;
        try {
            const Json answer = co_await post(path, body);
            co_return FinalPayload::fromJson(json::requireMap(answer, "answer"));
        } catch (const ApiException &e) {
            failure = std::current_exception();
            conflict = e.statusCode == 409 || e.statusCode == 425;
            backoff = e.statusCode >= 502 && e.statusCode <= 504;
        } catch (...) {
            // Network failures and answers that cannot be read as a payload alike.
            failure = std::current_exception();
            backoff = true;
        }
        if (conflict && retryNow() < deadline) {
            co_await retryWait(timings.conflictWaitMs);
            continue;
        }
        if (backoff && backoffs < 3 && retryNow() < deadline) {
            co_await retryWait(timings.backoffMs << backoffs);
            ++backoffs;
            continue;
        }
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> ApiClient::ackTurn(QString conversationId, QString assistantTurnId)
{
    try {
        // Bodies are built before the co_await: GCC 12 mishandles braced JSON temporaries there.
        const Json body = {{"conversation_id", json::toStd(conversationId)},
                           {"assistant_turn_id", json::toStd(assistantTurnId)}};
        co_await post(QStringLiteral("/agent/turns/ack"), body);
    } catch (...) {
    }
}

QCoro::Task<Json> ApiClient::boxPubkey()
{
    const Json answer = co_await get(QStringLiteral("/agent/box_pubkey"));
    co_return json::requireMap(answer, "box_pubkey");
}

QCoro::Task<QList<Json>> ApiClient::listModels()
{
    const Json answer = co_await get(QStringLiteral("/models"));
    json::requireMap(answer, "models");
    QList<Json> out;
    if (const Json *models = json::strictList(answer, "models"))
        for (const Json &entry : *models)
            if (isKeptModel(entry))
                out.append(entry);
    co_return out;
}

QCoro::Task<Json> ApiClient::modelActivity()
{
    try {
        const Json answer = co_await get(QStringLiteral("/models/activity"));
        co_return json::requireMap(answer, "activity");
    } catch (...) {
    }
    co_return Json::object();
}

QCoro::Task<Json> ApiClient::myFeatures()
{
    try {
        const Json answer = co_await get(QStringLiteral("/api/governance/my-features"));
        co_return json::requireMap(answer, "features");
    } catch (...) {
    }
    co_return Json::object();
}

QCoro::Task<QList<Json>> ApiClient::myResources()
{
    try {
        const Json answer = co_await get(QStringLiteral("/api/resources/mine"));
        json::requireMap(answer, "resources");
        QList<Json> out;
        const Json *list = json::member(answer, "resources");
        if (list && list->is_array())
            for (const Json &entry : *list)
                if (entry.is_object())
                    out.append(entry);
        co_return out;
    } catch (...) {
    }
    co_return QList<Json>();
}

QCoro::Task<Json> ApiClient::mentorStatus()
{
    try {
        const Json answer = co_await get(QStringLiteral("/api/mentor/status"));
        co_return json::requireMap(answer, "mentor");
    } catch (...) {
    }
    co_return Json::object();
}

QCoro::Task<Json> ApiClient::health()
{
    const Json answer = co_await get(QStringLiteral("/health"));
    co_return json::requireMap(answer, "health");
}

QCoro::Task<> ApiClient::reportUsb(Json payload)
{
    try {
        co_await post(QStringLiteral("/api/governance/usb-event"), std::move(payload));
    } catch (...) {
    }
}

QCoro::Task<> ApiClient::reportEndpoint(Json payload)
{
    try {
        co_await post(QStringLiteral("/api/governance/endpoint-report"), std::move(payload));
    } catch (...) {
    }
}

QCoro::Task<> ApiClient::deleteConversation(QString conversationId)
{
    try {
        co_await del(QStringLiteral("/api/conversations/") + seg(conversationId));
    } catch (...) {
    }
}

QCoro::Task<Json> ApiClient::uploadFile(QString filePath, QString conversationId)
{
    const QString path = QStringLiteral("/api/uploads");
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Cannot open file, path = '%1' (%2)")
                                     .arg(filePath, file->errorString())
                                     .toStdString());
    auto multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    QHttpPart field;
    field.setRawHeader("Content-Disposition", "form-data; name=\"conversation_id\"");
    field.setBody(conversationId.toUtf8());
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition", "form-data; name=\"file\"; filename=\""
                                                     + dispositionFileName(QFileInfo(filePath).fileName()) + '"');
    filePart.setRawHeader("Content-Type", "application/octet-stream");
    filePart.setBodyDevice(file.get());
    file.release()->setParent(multipart.get()); // read while sending, freed with the form
    multipart->append(field);
    multipart->append(filePart);

    QNetworkRequest request(api::addressFor(path));
    prepare(request, QNetworkRequest::ManualRedirectPolicy); // a POST does not follow redirects
    if (const auto token = api::authToken())
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    QNetworkReply *reply = api::network().post(request, multipart.get());
    multipart.release()->setParent(reply); // the form lives as long as the reply that sends it
    const RawAnswer answer = co_await exchange(reply, 0);
    const Json parsed = readAnswer(answer.status, answer.body, answer.contentType, path);
    co_return json::requireMap(parsed, "upload");
}

QCoro::Task<> ApiClient::deleteArtifact(QString session, QString fileName)
{
    co_await del(QStringLiteral("/api/artifacts/%1/%2").arg(seg(session), seg(fileName)));
}

QCoro::Task<Json> ApiClient::listScheduled()
{
    const Json answer = co_await get(QStringLiteral("/api/scheduled"));
    co_return json::requireMap(answer, "scheduled");
}

QCoro::Task<ApiClient::ScheduledResult> ApiClient::createScheduled(Json task)
{
    ScheduledResult out;
    try {
        const Json answer = co_await post(QStringLiteral("/api/scheduled"), std::move(task));
        out.task = json::requireMap(answer, "task");
    } catch (const ApiException &e) {
        if (e.statusCode != 409 && e.statusCode != 413)
            throw;
        out.refused = e.message;
    }
    co_return out;
}

QCoro::Task<ApiClient::ScheduledResult> ApiClient::updateScheduled(QString taskId, Json task)
{
    ScheduledResult out;
    try {
        const Json answer = co_await patch(QStringLiteral("/api/scheduled/") + seg(taskId), std::move(task));
        out.task = json::requireMap(answer, "task");
    } catch (const ApiException &e) {
        if (e.statusCode != 409)
            throw;
        out.refused = e.message;
    }
    co_return out;
}

QCoro::Task<std::optional<QString>> ApiClient::runScheduledNow(QString taskId)
{
    try {
        co_await post(QStringLiteral("/api/scheduled/%1/run").arg(seg(taskId)));
    } catch (const ApiException &e) {
        if (e.statusCode != 409)
            throw;
        co_return e.message;
    }
    co_return std::nullopt;
}

QCoro::Task<> ApiClient::deleteScheduled(QString taskId)
{
    co_await del(QStringLiteral("/api/scheduled/") + seg(taskId));
}

QCoro::Task<QList<Json>> ApiClient::listEvents()
{
    const Json answer = co_await get(QStringLiteral("/api/calendar/events"));
    co_return mapEntries(json::requireMap(answer, "events"), "events");
}

QCoro::Task<Json> ApiClient::createEvent(Json event)
{
    const Json answer = co_await post(QStringLiteral("/api/calendar/events"), std::move(event));
    co_return json::requireMap(answer, "event");
}

QCoro::Task<Json> ApiClient::updateEvent(QString eventId, Json event)
{
    const Json answer = co_await patch(QStringLiteral("/api/calendar/events/") + seg(eventId), std::move(event));
    co_return json::requireMap(answer, "event");
}

QCoro::Task<> ApiClient::deleteEvent(QString eventId)
{
    co_await del(QStringLiteral("/api/calendar/events/") + seg(eventId));
}

QCoro::Task<QList<AdminUser>> ApiClient::listUsers()
{
    const Json answer = co_await get(QStringLiteral("/api/admin/users"));
    json::requireMap(answer, "users");
    QList<AdminUser> out;
    if (const Json *users = json::strictList(answer, "users"))
        for (const Json &entry : *users)
            out.append(AdminUser::fromJson(json::requireMap(entry, "user")));
    co_return out;
}

QCoro::Task<> ApiClient::createUser(QString username, QString email, QString password, QString role)
{
    const Json body = {{"username", json::toStd(username)},
                       {"email", json::toStd(email)},
                       {"password", json::toStd(password)},
                       {"role", json::toStd(role)}};
    co_await post(QStringLiteral("/api/admin/users"), body);
}

QCoro::Task<> ApiClient::deleteUser(QString userId)
{
    co_await del(QStringLiteral("/api/admin/users/") + seg(userId));
}

QCoro::Task<> ApiClient::resetUserPassword(QString userId, QString newPassword)
{
    const Json body = {{"new_password", json::toStd(newPassword)}};
    co_await post(QStringLiteral("/api/admin/users/%1/password").arg(seg(userId)), body);
}

QCoro::Task<> ApiClient::setUserLock(QString userId, bool locked)
{
    const Json body = {{"locked", locked}};
    co_await patch(QStringLiteral("/api/admin/users/%1/lock").arg(seg(userId)), body);
}

QCoro::Task<> ApiClient::setUserRole(QString userId, QString role)
{
    const Json body = {{"role", json::toStd(role)}};
    co_await patch(QStringLiteral("/api/admin/users/%1/role").arg(seg(userId)), body);
}
