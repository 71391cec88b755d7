#include "core/api.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>
#include <limits>
#include <memory>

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

// Trimmed as the house rule has it: QString::trimmed, and U+FEFF too.
QString trim(const QString &s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    while (begin < end && blank(s.at(begin)))
        ++begin;
    while (end > begin && blank(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

// Cuts at `n` UTF-16 units without splitting a surrogate pair.
QString cutAt(const QString &s, qsizetype n)
{
    if (s.size() <= n)
        return s;
    if (n > 0 && s.at(n - 1).isHighSurrogate())
        --n;
    return s.left(n);
}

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
            part = trim(json::toQString(el.get<std::string>()));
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
        return trim(json::toQString(entry.get<std::string>()));
    if (!entry.is_object())
        return {};
    const Json *msg = json::member(entry, "msg");
    if (!msg || !msg->is_string())
        return {};
    const QString text = trim(json::toQString(msg->get<std::string>()));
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
    QString s = base.trimmed();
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
        return trim(json::toQString(detail.get<std::string>()));
    if (detail.is_array()) {
        QStringList lines;
        for (const Json &entry : detail) {
            const QString line = entryLine(entry);
            if (!trim(line).isEmpty())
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
                const QString text = trim(json::toQString(v->get<std::string>()));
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
    return QString::fromLatin1(QUrl::toPercentEncoding(id, QByteArrayLiteral("!*'()")));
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
            const bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303
                || answer.status == 307 || answer.status == 308;
            if (redirect && !answer.location.isEmpty()) {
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
    QNetworkRequest request(api::addressFor(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (const auto token = api::authToken())
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    // The bearer token must not follow a redirect to another origin.
    prepare(request, QNetworkRequest::SameOriginRedirectPolicy);
    const QByteArray data = body ? json::dump(*body) : QByteArray();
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
    co_return readAnswer(answer.status, answer.body, answer.contentType, path);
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
        message = cutAt(text, 300) + QChar(0x2026);
    }
    throw ApiException(status, message);
}
