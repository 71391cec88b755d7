#include "core/transport.h"

#include "core/api_session.h"
#include "core/async.h"
#include "core/errors.h"

#include <QCoroNetworkReply>
#include <QDeadlineTimer>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <chrono>

namespace {

constexpr int maxRedirects = 5;
// The most of a body that goes to a sink in one piece.
constexpr qint64 sinkPiece = 4 << 20;

struct DeleteLater {
    void operator()(QObject *o) const
    {
        if (o)
            o->deleteLater();
    }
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

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only http and https: Qt would also read file: and data: addresses, which no request of this
// client may reach.
bool isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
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

NetworkError notWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (scheme.compare(u"http", Qt::CaseInsensitive) == 0 || scheme.compare(u"https", Qt::CaseInsensitive) == 0)
        return NetworkError(QStringLiteral("Invalid URL: %1").arg(url.toDisplayString()));
    return NetworkError(QStringLiteral("Protocol \"%1\" is unknown").arg(scheme));
}

NetworkError failureOf(const QNetworkReply *reply)
{
    return NetworkError(QStringLiteral("%1 (%2)").arg(reply->errorString(), reply->url().toDisplayString()));
}

std::optional<QString> tokenFor(const ApiSession &session, const Transport::Options &options)
{
    if (!options.withToken)
        return std::nullopt;
    return options.token ? options.token : session.token();
}

// Everything a request carries besides its body: no cookie jar traffic (the bearer token is the
// only credential), the bearer token where it may go, and the content type of the body.
QNetworkRequest buildRequest(const QUrl &url, const Transport::Body &body, const std::optional<QString> &token,
                             QNetworkRequest::RedirectPolicy redirects)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirects);
    if (!body.contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, body.contentType);
    if (token)
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    return request;
}

QNetworkReply *issue(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &method,
                     const Transport::Body &body)
{
    QNetworkReply *reply = nullptr;
    if (body.form) {
        reply = method == "POST" ? network.post(request, body.form.get())
                                 : network.sendCustomRequest(request, method, body.form.get());
        // The form is read while it is sent: it lives as long as the reply.
        QObject::connect(reply, &QObject::destroyed, [form = body.form] { Q_UNUSED(form); });
    } else if (method == "GET") {
        reply = network.get(request);
    } else if (method == "DELETE" && body.bytes.isEmpty()) {
        reply = network.deleteResource(request);
    } else if (method == "POST") {
        reply = network.post(request, body.bytes);
    } else {
        reply = network.sendCustomRequest(request, method, body.bytes);
    }
    return reply;
}

// Whether the exchange follows a redirect answer to the next hop.
bool followsRedirects(const Transport::Request &request)
{
    const Transport::Redirects rule = request.options.redirects;
    return rule == Transport::Redirects::Fetch || (rule == Transport::Redirects::SameOrigin && request.method == "GET");
}

// What pump() read: whether it ran, whether the sink took the body, the body it did not take, and
// the sink's failure.
struct Pumped {
    bool ran = false;
    bool taken = false;
    QByteArray held;
    std::exception_ptr failure;
};

// Reads the reply as it comes until it finished or went away. Once the status is known the sink is
// asked whether it takes the body, and then gets each piece as it arrives: what is held meanwhile
// is what came while the sink wrote the last piece. The reply's read buffer is not limited to
// hold the network back: Qt 6.4 then loses the end of a connection cut mid-body (the reply never
// finishes, or finishes as if the body were complete). A failure of the sink aborts the reply.
QCoro::Task<Pumped> pump(QPointer<QNetworkReply> reply, std::shared_ptr<Transport::BodySink> sink,
                         bool followsRedirects)
{
    Pumped out;
    out.ran = true;
    bool decided = false;
    try {
        // Every signal only wakes the loop, which then looks at the reply as it is: what came while
        // the sink was busy is found here too.
        while (reply) {
            const bool finished = reply->isFinished();
            const qint64 ready = reply->bytesAvailable();
            if (!decided && (ready > 0 || finished)) {
                decided = true;
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                const bool redirect = followsRedirects && isRedirectStatus(status.toInt())
                                      && !reply->rawHeader("Location").isEmpty();
                if (status.isValid() && !isTransportError(reply->error()) && !redirect) {
                    auto starting = sink->begin(status.toInt());
                    out.taken = co_await std::move(starting);
                }
                continue;
            }
            if (ready > 0) {
                QByteArray piece = reply->read(sinkPiece);
                if (out.taken) {
                    auto writing = sink->write(std::move(piece));
                    co_await std::move(writing);
                } else {
                    out.held += piece;
                }
                continue;
            }
            if (finished)
                break;
            // A wake-up of its own for each wait: QCoro resumes a waiter through a queued call,
            // which a signal that fires twice must not leave behind for a waiter that is gone.
            Completion<bool> woke;
            QObject guard;
            const auto wakeUp = [woke]() mutable { woke.complete(true); };
            QObject::connect(reply, &QNetworkReply::readyRead, &guard, wakeUp);
            QObject::connect(reply, &QNetworkReply::finished, &guard, wakeUp);
            QObject::connect(reply, &QObject::destroyed, &guard, wakeUp);
            co_await woke.wait();
        }
    } catch (...) {
        out.failure = std::current_exception();
        if (reply)
            reply->abort();
    }
    co_return out;
}

QUrl addressFor(const ApiSession &session, const Transport::Request &request)
{
    if (!request.address.isEmpty())
        return request.address;
    // Tolerant parsing keeps every valid percent-encoding as written, so an encoded "/" inside an
    // identifier stays encoded on the wire.
    return QUrl(session.base() + request.path, QUrl::TolerantMode);
}

} // namespace

CancelHandle::CancelHandle() : m_state(std::make_shared<detail::CancelSignal>())
{
}

void CancelHandle::cancel()
{
    if (m_state->cancelled)
        return;
    m_state->cancelled = true;
    Q_EMIT m_state->fired();
}

bool CancelHandle::isCancelled() const
{
    return m_state->cancelled;
}

Transport::Body Transport::Body::json(const Json &value)
{
    return Body{json::dump(value), QByteArrayLiteral("application/json"), nullptr};
}

Transport::Body Transport::Body::emptyJson()
{
    return Body{QByteArray(), QByteArrayLiteral("application/json"), nullptr};
}

Transport::Body Transport::Body::raw(QByteArray bytes, QByteArray contentType)
{
    return Body{std::move(bytes), std::move(contentType), nullptr};
}

Transport::Body Transport::Body::multipart(std::unique_ptr<QHttpMultiPart> form)
{
    // Qt sets the content type with the form's boundary itself.
    return Body{QByteArray(), QByteArray(), std::shared_ptr<QHttpMultiPart>(std::move(form))};
}

Transport::Transport(ApiSession *session) : m_session(session)
{
}

ApiSession *Transport::session() const
{
    return m_session;
}

QCoro::Task<Transport::Answer> Transport::send(Request request) const
{
    return exchange(m_session, std::move(request));
}

QCoro::Task<Transport::Answer> Transport::exchange(QPointer<ApiSession> session, Request request)
{
    if (!session)
        throw NetworkError(QStringLiteral("no session to send the request with"));
    const Options &options = request.options;
    if (options.cancel && options.cancel->isCancelled())
        throw NetworkError(QStringLiteral("Operation canceled"));
    // The token and the address are read once: a request keeps what it was built with.
    const std::optional<QString> token = tokenFor(*session, options);
    const QUrl origin(session->base(), QUrl::TolerantMode);
    const int limit = options.timeoutMs == defaultLimit ? session->limits().requestMs : options.timeoutMs;
    const QDeadlineTimer deadline = limit > 0 ? QDeadlineTimer(limit) : QDeadlineTimer(QDeadlineTimer::Forever);
    QPointer<QNetworkAccessManager> network = session->network();
    QUrl url = addressFor(*session, request);
    // Once a fetch left the server's origin the token stays behind for the rest of the way.
    bool mayCarryToken = true;
    for (int hop = 0;; ++hop) {
        if (!isWebAddress(url))
            throw notWebAddress(url);
        if (!network)
            throw NetworkError(QStringLiteral("no session to send the request with"));
        mayCarryToken = mayCarryToken && sameOrigin(url, origin);
        // Redirects are followed here, not by Qt, so that the token never reaches another server.
        const QNetworkRequest http = buildRequest(url, request.body, mayCarryToken ? token : std::nullopt,
                                                  QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply, DeleteLater> reply(issue(*network, http, request.method, request.body));
        if (options.cancel)
            QObject::connect(options.cancel->m_state.get(), &detail::CancelSignal::fired, reply.get(),
                             &QNetworkReply::abort);
        // The manager owns the reply too: a session that goes away takes its replies with it.
        const QPointer<QNetworkReply> alive(reply.get());
        const bool follows = followsRedirects(request);
        Pumped pumped;
        if (!reply->isFinished()) {
            // The time limit aborts the reply, which then finishes like any other. QCoro's own
            // timed wait is not used: when its timer and the reply's end meet, the queued end
            // reaches a waiter that the timer already freed.
            bool timedOut = false;
            bool fellSilent = false;
            QNetworkReply *pending = reply.get();
            QTimer limitTimer;
            if (limit > 0) {
                limitTimer.setSingleShot(true);
                QObject::connect(&limitTimer, &QTimer::timeout, pending, [pending, &timedOut] {
                    timedOut = true;
                    pending->abort();
                });
                limitTimer.start(int(std::max<qint64>(1, deadline.remainingTime())));
            }
            // The silence limit starts again with every byte, headers included.
            QTimer idleTimer;
            if (options.idleMs > 0) {
                idleTimer.setSingleShot(true);
                idleTimer.setInterval(options.idleMs);
                QObject::connect(&idleTimer, &QTimer::timeout, pending, [pending, &fellSilent] {
                    fellSilent = true;
                    pending->abort();
                });
                const auto restart = [&idleTimer] { idleTimer.start(); };
                QObject::connect(pending, &QNetworkReply::metaDataChanged, &idleTimer, restart);
                QObject::connect(pending, &QNetworkReply::downloadProgress, &idleTimer, restart);
                QObject::connect(pending, &QNetworkReply::uploadProgress, &idleTimer, restart);
                idleTimer.start();
            }
            if (options.sink)
                pumped = co_await pump(alive, options.sink, follows);
            else
                co_await qCoro(reply.get()).waitForFinished();
            limitTimer.stop();
            idleTimer.stop();
            // The sink's own failure (a full disk) is what ended the exchange, not the abort.
            if (pumped.failure)
                std::rethrow_exception(pumped.failure);
            if (!alive) {
                // Gone with its manager: nothing is left to delete.
                static_cast<void>(reply.release());
                throw NetworkError(QStringLiteral("no session to send the request with"));
            }
            if (timedOut)
                throw NetworkError(
                    QStringLiteral("no answer from %1 within %2 ms").arg(url.toDisplayString()).arg(limit));
            if (fellSilent)
                throw NetworkError(QStringLiteral("nothing received from %1 for %2 ms")
                                       .arg(url.toDisplayString())
                                       .arg(options.idleMs));
        }
        if (options.cancel && options.cancel->isCancelled())
            throw NetworkError(QStringLiteral("Operation canceled"));
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (isTransportError(reply->error()) || !status.isValid())
            throw failureOf(reply.get());
        if (options.sink && !pumped.ran) {
            // Finished at once: the sink still gets what it takes. Nothing is left to abort.
            pumped = co_await pump(alive, options.sink, follows);
            if (pumped.failure)
                std::rethrow_exception(pumped.failure);
        }
        Answer answer;
        answer.status = status.toInt();
        answer.body = pumped.held + reply->readAll();
        answer.streamed = pumped.taken;
        answer.contentType = reply->rawHeader("Content-Type");
        answer.url = url;
        const QByteArray location = reply->rawHeader("Location");
        if (follows && isRedirectStatus(answer.status) && !location.isEmpty()) {
            const QUrl next = url.resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
            if (options.redirects == Redirects::SameOrigin && !sameOrigin(next, url))
                throw NetworkError(
                    QStringLiteral("redirect to another origin refused: %1").arg(next.toDisplayString()));
            if (hop >= maxRedirects)
                throw NetworkError(QStringLiteral("too many redirects at %1").arg(url.toDisplayString()));
            url = next;
            continue;
        }
        if (answer.status == 401 && options.endsSessionOn401 && session)
            session->expire();
        co_return answer;
    }
}

QNetworkReply *Transport::start(Request request, QNetworkAccessManager *network) const
{
    QUrl url = m_session ? addressFor(*m_session, request) : request.address;
    std::optional<QString> token;
    if (m_session) {
        token = tokenFor(*m_session, request.options);
        if (!sameOrigin(url, QUrl(m_session->base(), QUrl::TolerantMode)))
            token.reset();
    }
    if (!isWebAddress(url))
        url = QUrl(); // fails as an unknown protocol instead of reading a local file
    const auto redirects = request.options.redirects == Redirects::None ? QNetworkRequest::ManualRedirectPolicy
                                                                        : QNetworkRequest::SameOriginRedirectPolicy;
    const QNetworkRequest http = buildRequest(url, request.body, token, redirects);
    QNetworkReply *reply = issue(*network, http, request.method, request.body);
    if (request.options.cancel)
        QObject::connect(request.options.cancel->m_state.get(), &detail::CancelSignal::fired, reply,
                         &QNetworkReply::abort);
    return reply;
}

#include "moc_transport.cpp"
