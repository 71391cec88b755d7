#pragma once

#include "core/json_util.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>

#include <deque>

class QNetworkAccessManager;
class QTcpSocket;

using FakeHeaders = QList<QPair<QByteArray, QByteArray>>;

// One scripted answer. `drop` closes the connection without answering (after `delayMs`). Qt's
// client resends a request once when its connection closes before any answer byte, so a drop the
// caller must see is best scripted as the route's default (or queued twice).
struct FakeAnswer {
    int status = 200;
    FakeHeaders headers;
    QByteArray body;
    int delayMs = 0;
    bool drop = false;

    static FakeAnswer json(int status, const Json &value);
    static FakeAnswer raw(int status, QByteArray body, QByteArray contentType);
    static FakeAnswer dropped(int delayMs = 0);
    // Chainable tweaks: FakeAnswer::json(200, x).delayed(300).withHeader("X-A", "1").
    FakeAnswer delayed(int ms) const;
    FakeAnswer withHeader(QByteArray name, QByteArray value) const;
};

// One request as the server read it off the wire.
struct FakeRequest {
    QByteArray method;
    QByteArray rawPath; // the request target exactly as sent, query included
    FakeHeaders headers;
    QByteArray body;
    qint64 receivedAtMs = 0;  // since the server started
    qint64 abortedAtMs = -1;  // when the client closed the connection before the answer was complete
    qint64 answeredAtMs = -1; // when the whole scripted answer was written (not for streams)

    bool clientAborted() const { return abortedAtMs >= 0; }
    bool answered() const { return answeredAtMs >= 0; }
    // Case-insensitive; empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    // The path without the query.
    QByteArray path() const;
    // The body parsed as JSON (throws FormatError when it is not).
    Json json() const;
};

class FakeConnection;

// An answer whose body the test writes later, chunk by chunk.
class FakeStream : public QObject {
    Q_OBJECT
public:
    enum Framing { Chunked, CloseDelimited };

    // Chunks written before the request arrives are sent as soon as it does.
    void write(const QByteArray &chunk);
    // Ends the body properly (last chunk, or closing the connection for close-delimited bodies).
    void finish();
    // Cuts the connection without ending the body.
    void drop();

    bool isStarted() const { return m_started; }
    bool isFinished() const { return m_ended; }
    bool clientAborted() const { return m_aborted; }
    // The request this stream answers (valid once started).
    int requestIndex() const { return m_requestIndex; }

Q_SIGNALS:
    void started();
    void aborted();

private:
    friend class FakeServer;
    friend class FakeConnection;
    explicit FakeStream(int status, FakeHeaders headers, Framing framing, QObject *parent);
    void attach(FakeConnection *connection, int requestIndex);
    void sendChunk(const QByteArray &chunk);
    void onClientGone();

    int m_status;
    FakeHeaders m_headers;
    Framing m_framing;
    QPointer<FakeConnection> m_connection;
    QList<QByteArray> m_pending;
    bool m_pendingFinish = false;
    bool m_pendingDrop = false;
    bool m_started = false;
    bool m_ended = false;
    bool m_aborted = false;
    int m_requestIndex = -1;
};

// An HTTP/1.1 server on 127.0.0.1 with scripted answers per route (method + request target).
// A route is looked up by the exact target first, then by the path without its query.
class FakeServer : public QObject {
    Q_OBJECT
public:
    explicit FakeServer(QObject *parent = nullptr);
    ~FakeServer() override;

    bool start();
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    // Answers are used once each, in order; an empty queue falls back to the default, then to
    // 404 {"detail":"not found"}.
    void enqueue(QByteArray method, QByteArray path, FakeAnswer answer);
    void setDefault(QByteArray method, QByteArray path, FakeAnswer answer);
    FakeStream *enqueueStream(QByteArray method, QByteArray path, int status = 200, FakeHeaders headers = {},
                              FakeStream::Framing framing = FakeStream::Chunked);
    // Forgets queued answers, defaults and the request log.
    void reset();

    QList<FakeRequest> requests() const { return m_requests; }
    QList<FakeRequest> requests(const QByteArray &method, const QByteArray &path) const;
    int requestCount() const { return int(m_requests.size()); }
    // Connections accepted so far (tells keep-alive reuse from new connections).
    int connectionCount() const { return m_connectionCount; }

    // Sends a request of the test's own through the client's `network` after the events already
    // queued have run, and waits until its answer is back (then lets the events that answer
    // queued run). A request the client issued before it reaches the server first, so a check
    // that something was NOT sent waits on this instead of a fixed time. The marker request is
    // neither logged nor counted in requests().
    [[nodiscard]] bool sync(QNetworkAccessManager *network);

Q_SIGNALS:
    void requestReceived(int index);
    void clientAborted(int index);

private:
    friend class FakeConnection;
    struct Scripted {
        FakeAnswer answer;
        FakeStream *stream = nullptr;
    };
    struct Route {
        std::deque<Scripted> queue;
        std::optional<FakeAnswer> fallback;
    };
    static QByteArray key(const QByteArray &method, const QByteArray &path);
    // Records the request and picks its answer.
    Scripted take(FakeRequest request, int *index);
    void markAborted(int index);
    void markAnswered(int index);
    qint64 nowMs() const { return m_clock.elapsed(); }

    QTcpServer m_server;
    QHash<QByteArray, Route> m_routes;
    QList<FakeRequest> m_requests;
    QElapsedTimer m_clock;
    int m_connectionCount = 0;
    int m_syncsSeen = 0;
};
