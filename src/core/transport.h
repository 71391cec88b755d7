#pragma once

#include "core/json_util.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class ApiSession;
class QHttpMultiPart;
class QNetworkAccessManager;
class QNetworkReply;

namespace detail {
class CancelSignal : public QObject {
    Q_OBJECT
public:
    bool cancelled = false;
Q_SIGNALS:
    void fired();
};
} // namespace detail

// Cancels the requests it was given to. Copies share one state; cancelling is for good.
class CancelHandle {
public:
    CancelHandle();
    void cancel();
    bool isCancelled() const;

private:
    friend class Transport;
    std::shared_ptr<detail::CancelSignal> m_state;
};

// Builds and sends every HTTP request of the client. It alone decides what a request carries
// besides its body: the bearer token (only to the session's own origin, and only when asked), no
// cookies (the token is the only credential), how redirects are followed, the time limit and the
// 401 rule. A copy is cheap and a request outlives the transport that sent it.
class Transport {
public:
    enum class Redirects {
        None, // the answer is read as it comes
        SameOrigin, // GET follows redirects within the origin and refuses any other; other methods read the answer as it comes
        Fetch, // follows redirects to any web address; once the way left the origin the token stays behind
    };
    static constexpr int defaultLimit = -1; // the session's request limit
    static constexpr int noLimit = 0;

    // Takes an answer's body as it arrives, for bodies too large to hold whole (a document). Called
    // on the UI thread, one call at a time and in order; each piece is handed over as it arrives,
    // so only what came while the last one was written is held.
    class BodySink {
    public:
        virtual ~BodySink() = default;
        // The status of the answer that ends the exchange (a redirect that is followed never gets
        // here), once known. True: its body goes to write() and Answer::body stays empty; false:
        // it is read into Answer::body as usual (an error page).
        virtual QCoro::Task<bool> begin(int status) = 0;
        // The next piece of the body. A throw ends the exchange: the reply is aborted and send()
        // rethrows that very exception.
        virtual QCoro::Task<> write(QByteArray piece) = 0;
    };

    struct Options {
        int timeoutMs = defaultLimit; // for the whole exchange, redirects included
        // Ends the exchange when no byte has arrived for that long; noLimit: no such end.
        int idleMs = noLimit;
        Redirects redirects = Redirects::SameOrigin;
        bool withToken = true;
        // Sent instead of the session's token (a run stopped after a sign-out uses its start token).
        std::optional<QString> token = std::nullopt;
        // A 401 answer tells the session that the server rejected the token.
        bool endsSessionOn401 = true;
        std::optional<CancelHandle> cancel = std::nullopt;
        // Where the body goes instead of Answer::body; none: read whole.
        std::shared_ptr<BodySink> sink = nullptr;
    };

    // JSON text, raw bytes or a multipart form.
    struct Body {
        QByteArray bytes;
        QByteArray contentType; // no Content-Type header when empty
        std::shared_ptr<QHttpMultiPart> form;

        static Body none() { return {}; }
        static Body json(const Json &value);
        // A JSON request without a body (the REST frame sends the content type on every call).
        static Body emptyJson();
        static Body raw(QByteArray bytes, QByteArray contentType);
        static Body multipart(std::unique_ptr<QHttpMultiPart> form);
    };

    struct Request {
        QByteArray method = "GET";
        // A path below the session's address ("/api/x", percent-encodings kept as written), or a
        // whole address, which wins when given.
        QString path;
        QUrl address;
        Body body;
        Options options;
    };

    // A complete HTTP answer.
    struct Answer {
        int status = 0;
        QByteArray body;
        QByteArray contentType;
        QUrl url; // where it came from, after redirects
        // The body went to the request's sink, all of it: the reply ended without a failure.
        bool streamed = false;
    };

    explicit Transport(ApiSession *session);

    ApiSession *session() const;

    // Sends the request and reads the whole answer. Throws NetworkError when no complete HTTP
    // answer came: refused, dropped, cancelled, out of time, a redirect refused, an address that is
    // no web address, or no session any more.
    QCoro::Task<Answer> send(Request request) const;

    // Starts a request whose answer the caller reads as it comes (a stream), on the caller's own
    // manager. No time limit applies; same-origin redirects are left to Qt. The caller owns the reply.
    QNetworkReply *start(Request request, QNetworkAccessManager *network) const;

private:
    static QCoro::Task<Answer> exchange(QPointer<ApiSession> session, Request request);

    QPointer<ApiSession> m_session;
};
