/*
 * Serves scripted HTTP/1.1 answers on loopback for tests. FakeServer accepts sockets and wraps
 * each in a FakeConnection, which parses one request at a time from its buffer, asks
 * FakeServer::take for the route's next queued answer, its default or a 404, and writes it,
 * possibly after a delay or by cutting the socket. A queued FakeStream instead takes over the
 * connection through attach and writes its body as the test calls write, finish or drop. Each
 * request that reaches take is appended to the server's log, and connections report back by log
 * index through markAnswered and markAborted; sync marker requests are answered directly and only
 * counted.
 */
#include "fake_server.h"

#include "waits.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

// The target of FakeServer::sync's own request.
constexpr char kSyncPath[] = "/__fake_server_sync";

// Gives the reason text for the status line; a code not listed, such as 418, gets the generic
// "Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Entity";
    case 425:
        return "Too Early";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

// Case-insensitive linear scan where the first matching header wins; an absent header gives an
// empty array, the same as one sent with an empty value.
QByteArray findHeader(const FakeHeaders &headers, const QByteArray &name)
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

bool hasHeaderIn(const FakeHeaders &headers, const QByteArray &name)
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Builds the status line and header lines but not the blank line that ends the head, so callers
// append "\r\n" themselves, followed by the body if any.
QByteArray statusBlock(int status, const FakeHeaders &headers)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &h : headers)
        out += h.first + ": " + h.second + "\r\n";
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------

FakeAnswer FakeAnswer::json(int status, const Json &value)
{
    // Goes through raw so the answer carries a Content-Type; Content-Length is only added when the
    // answer is sent.
    return raw(status, ::json::dump(value), "application/json");
}

FakeAnswer FakeAnswer::raw(int status, QByteArray body, QByteArray contentType)
{
    FakeAnswer a;
    a.status = status;
    a.body = std::move(body);
    // An empty content type adds no header, so a raw answer can be sent without any Content-Type.
    if (!contentType.isEmpty())
        a.headers.emplaceBack("Content-Type", contentType);
    return a;
}

FakeAnswer FakeAnswer::dropped(int delayMs)
{
    FakeAnswer a;
    a.drop = true;
    a.delayMs = delayMs;
    return a;
}

FakeAnswer FakeAnswer::delayed(int ms) const
{
    // Returns a changed copy, so a base answer can be reused with and without the delay.
    FakeAnswer a = *this;
    a.delayMs = ms;
    return a;
}

FakeAnswer FakeAnswer::withHeader(QByteArray name, QByteArray value) const
{
    FakeAnswer a = *this;
    // Appends rather than replaces: a name added twice is sent twice, and findHeader later sees
    // the earlier value.
    a.headers.emplaceBack(std::move(name), std::move(value));
    return a;
}

QByteArray FakeRequest::header(const QByteArray &name) const
{
    return findHeader(headers, name);
}

bool FakeRequest::hasHeader(const QByteArray &name) const
{
    return hasHeaderIn(headers, name);
}

QByteArray FakeRequest::path() const
{
    // Only the first '?' splits, so "/a?b?c" gives "/a"; a target without '?' is returned whole.
    const qsizetype q = rawPath.indexOf('?');
    return q < 0 ? rawPath : rawPath.left(q);
}

Json FakeRequest::json() const
{
    return ::json::parse(body);
}

// ---------------------------------------------------------------------------------------------

// One accepted socket. Requests on it are answered strictly in order (HTTP/1.1 without
// pipelining surprises): the next request is read only when the current answer is complete.
class FakeConnection : public QObject {
    Q_OBJECT
public:
    // The connection is a child of the server and the socket a child of the connection, so
    // deleting the connection also deletes its socket.
    FakeConnection(QTcpSocket *socket, FakeServer *server) : QObject(server), m_socket(socket), m_server(server)
    {
        socket->setParent(this);
        // Answers often go out in pieces (streamed chunks); Nagle would hold them back.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &FakeConnection::pump);
        connect(socket, &QTcpSocket::disconnected, this, &FakeConnection::onDisconnected);
    }

    void writeRaw(const QByteArray &bytes)
    {
        // Bytes for a socket that is no longer connected are discarded, so a stream may keep
        // writing after the client has left.
        if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
            m_socket->write(bytes);
            m_socket->flush();
        }
    }

    // The current answer is complete; keep the connection for the next request unless told not to.
    void answerDone(bool close)
    {
        // Clears the per-answer state; the next pump is queued on the event loop rather than
        // called here, so a request already buffered behind this one is handled after the caller
        // has returned.
        m_busy = false;
        m_currentIndex = -1;
        m_stream = nullptr;
        if (close || m_closeAfter) {
            closeGracefully();
            return;
        }
        QTimer::singleShot(0, this, &FakeConnection::pump);
    }

    void abortNow()
    {
        // Unlike a client disconnect, this sets m_gone, so the disconnected signal the abort
        // causes does not log the request as client-aborted.
        m_busy = false;
        m_currentIndex = -1;
        m_stream = nullptr;
        m_gone = true;
        if (m_socket)
            m_socket->abort();
        deleteLater();
    }

private:
    void closeGracefully()
    {
        // m_gone is set first so the disconnected signal this causes is ignored in onDisconnected.
        m_gone = true;
        if (m_socket)
            m_socket->disconnectFromHost(); // sends what is buffered first
        deleteLater();
    }

    void onDisconnected()
    {
        // Only a disconnect the server did not cause gets past here; the request in progress
        // (index >= 0) is then logged as aborted and an attached stream is told.
        if (m_gone)
            return;
        m_gone = true;
        if (m_currentIndex >= 0)
            m_server->markAborted(m_currentIndex);
        if (m_stream)
            m_stream->onClientGone();
        deleteLater();
    }

    void pump()
    {
        if (m_gone || !m_socket)
            return;
        // The socket is drained into the buffer even while busy, so bytes of a following request
        // wait there until answerDone pumps again.
        m_buffer += m_socket->readAll();
        if (m_busy)
            return;
        // Nothing is parsed until the whole head, up to the blank line, has arrived.
        const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
        FakeRequest request;
        // A request line of fewer than three space-separated parts, such as "GET /", gets a 400
        // and the connection closes.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() < 3) {
            writeRaw(statusBlock(400, {{"Content-Length", "0"}, {"Connection", "close"}}) + "\r\n");
            closeGracefully();
            return;
        }
        request.method = first.at(0);
        request.rawPath = first.at(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Lines were split on '\n', so each may still end in '\r'; lines without a colon, or
            // with one at the very start, are skipped.
            const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            request.headers.emplaceBack(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
        // A missing or non-numeric Content-Length reads as 0, so the body is empty. Example: the
        // head ends at offset 100, the body starts at 104, and with length 10 the pump waits until
        // the buffer holds 114 bytes.
        const qsizetype length = request.header("Content-Length").toLongLong();
        const qsizetype bodyStart = headEnd + 4;
        if (m_buffer.size() - bodyStart < length)
            return; // wait for the rest of the body
        request.body = m_buffer.mid(bodyStart, length);
        // Removes exactly this request, leaving any following request at the start of the buffer.
        m_buffer.remove(0, bodyStart + length);
        m_closeAfter = request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
        const bool headOnly = request.method == "HEAD";

        // The marker is matched on the exact target and never reaches take, so it is neither
        // logged nor counted in requests(); only m_syncsSeen grows.
        if (request.rawPath == kSyncPath) {
            ++m_server->m_syncsSeen;
            writeRaw(statusBlock(200, {{"Content-Length", "0"}}) + "\r\n");
            answerDone(m_closeAfter);
            return;
        }
        // While busy, further pumps only buffer incoming bytes until the answer is complete.
        m_busy = true;
        int index = -1;
        FakeServer::Scripted scripted = m_server->take(std::move(request), &index);
        m_currentIndex = index;
        // The stream now owns the answer; the connection stays busy until the stream finishes,
        // drops, or the client goes.
        if (scripted.stream) {
            m_stream = scripted.stream;
            scripted.stream->attach(this, index);
            return;
        }
        const FakeAnswer answer = scripted.answer;
        // The timer's context is this connection, so a delayed send never runs once the connection
        // is deleted; the m_gone check covers one that is closed but not yet deleted.
        auto send = [this, answer, headOnly, index]() {
            if (m_gone)
                return;
            if (answer.drop) {
                abortNow();
                return;
            }
            FakeHeaders headers = answer.headers;
            // Content-Length is computed from the body unless the script set one; for HEAD the
            // length is still announced but no body bytes are sent.
            if (!hasHeaderIn(headers, "Content-Length"))
                headers.emplaceBack("Content-Length", QByteArray::number(answer.body.size()));
            if (m_closeAfter && !hasHeaderIn(headers, "Connection"))
                headers.emplaceBack("Connection", "close");
            // The connection closes when the client asked for it or when the answer's own
            // Connection header says close.
            const bool close = m_closeAfter
                               || findHeader(headers, "Connection").compare("close", Qt::CaseInsensitive) == 0;
            writeRaw(statusBlock(answer.status, headers) + "\r\n" + (headOnly ? QByteArray() : answer.body));
            // The answer time is taken once the bytes are handed to the socket, before the
            // connection moves on.
            m_server->markAnswered(index);
            answerDone(close);
        };
        if (answer.delayMs > 0)
            QTimer::singleShot(answer.delayMs, this, send);
        else
            send();
    }

    // Guarded pointers, so a socket or stream deleted elsewhere reads as null here instead of
    // dangling.
    QPointer<QTcpSocket> m_socket;
    FakeServer *m_server;
    QByteArray m_buffer;
    bool m_busy = false;
    bool m_gone = false;
    bool m_closeAfter = false;
    int m_currentIndex = -1;
    QPointer<FakeStream> m_stream;
};

// ---------------------------------------------------------------------------------------------

FakeStream::FakeStream(int status, FakeHeaders headers, Framing framing, QObject *parent)
    : QObject(parent), m_status(status), m_headers(std::move(headers)), m_framing(framing)
{
}

// Called by the connection once the request arrives. Chunked framing adds Transfer-Encoding unless
// scripted; close-delimited framing adds Connection: close, since only closing marks the end of
// such a body. Chunks written earlier are then sent, and a drop or finish requested before the
// request came is carried out, a drop taking precedence over a finish.
void FakeStream::attach(FakeConnection *connection, int requestIndex)
{
    m_connection = connection;
    m_requestIndex = requestIndex;
    m_started = true;
    FakeHeaders headers = m_headers;
    if (m_framing == Chunked) {
        if (!hasHeaderIn(headers, "Transfer-Encoding"))
            headers.emplaceBack("Transfer-Encoding", "chunked");
    } else if (!hasHeaderIn(headers, "Connection")) {
        headers.emplaceBack("Connection", "close");
    }
    connection->writeRaw(statusBlock(m_status, headers) + "\r\n");
    const QList<QByteArray> pending = std::exchange(m_pending, {});
    for (const QByteArray &chunk : pending)
        sendChunk(chunk);
    Q_EMIT started();
    if (m_pendingDrop)
        drop();
    else if (m_pendingFinish)
        finish();
}

void FakeStream::sendChunk(const QByteArray &chunk)
{
    if (!m_connection || chunk.isEmpty())
        return; // an empty chunk would end a chunked body
    // The chunk size goes out in hexadecimal, so a 26-byte chunk is framed as "1a\r\n", the bytes,
    // and "\r\n".
    if (m_framing == Chunked)
        m_connection->writeRaw(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
    else
        m_connection->writeRaw(chunk);
}

void FakeStream::write(const QByteArray &chunk)
{
    // After finish, drop, or the client leaving, further writes are ignored.
    if (m_ended)
        return;
    if (!m_started)
        m_pending.append(chunk);
    else
        sendChunk(chunk);
}

void FakeStream::finish()
{
    if (m_ended)
        return;
    if (!m_started) {
        m_pendingFinish = true;
        return;
    }
    // m_ended is set even when the connection has already vanished, so the stream still reports
    // finished.
    m_ended = true;
    if (!m_connection)
        return;
    // A chunked body ends with the zero-size chunk and the connection may serve another request; a
    // close-delimited body can only end by closing.
    if (m_framing == Chunked) {
        m_connection->writeRaw("0\r\n\r\n");
        m_connection->answerDone(false);
    } else {
        m_connection->answerDone(true);
    }
    // Cleared so later calls never touch a connection that has moved on to another request.
    m_connection = nullptr;
}

void FakeStream::drop()
{
    if (m_ended)
        return;
    if (!m_started) {
        m_pendingDrop = true;
        return;
    }
    m_ended = true;
    // abortNow resets the socket and deletes the connection, so the client sees the body cut
    // short.
    if (m_connection)
        m_connection->abortNow();
    m_connection = nullptr;
}

void FakeStream::onClientGone()
{
    // A stream already ended by finish or drop emits no aborted signal.
    if (m_ended)
        return;
    m_ended = true;
    m_aborted = true;
    m_connection = nullptr;
    Q_EMIT aborted();
}

// ---------------------------------------------------------------------------------------------

FakeServer::FakeServer(QObject *parent) : QObject(parent)
{
    // One newConnection signal may stand for several sockets, so all pending ones are taken; each
    // connection is parented to the server.
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++m_connectionCount;
            new FakeConnection(socket, this);
        }
    });
}

FakeServer::~FakeServer() = default;

bool FakeServer::start()
{
    // All request timestamps are milliseconds since this call.
    m_clock.start();
    // Port 0 lets the system pick a free port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 FakeServer::port() const
{
    return m_server.serverPort();
}

QString FakeServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QByteArray FakeServer::key(const QByteArray &method, const QByteArray &path)
{
    // The method is uppercased but the path kept as is: "get /a" and "GET /a" share a route, "/a"
    // and "/A" do not.
    return method.toUpper() + ' ' + path;
}

void FakeServer::enqueue(QByteArray method, QByteArray path, FakeAnswer answer)
{
    // Indexing creates the route on its first use.
    m_routes[key(method, path)].queue.push_back({std::move(answer), nullptr});
}

void FakeServer::setDefault(QByteArray method, QByteArray path, FakeAnswer answer)
{
    m_routes[key(method, path)].fallback = std::move(answer);
}

FakeStream *FakeServer::enqueueStream(QByteArray method, QByteArray path, int status, FakeHeaders headers,
                                      FakeStream::Framing framing)
{
    auto *stream = new FakeStream(status, std::move(headers), framing, this);
    // The stream is a child of the server, not the connection, so it stays readable after its
    // connection is gone.
    m_routes[key(method, path)].queue.push_back({FakeAnswer(), stream});
    return stream;
}

void FakeServer::reset()
{
    // Connection and sync counters are kept, and streams already created stay alive as children of
    // the server.
    m_routes.clear();
    m_requests.clear();
}

QList<FakeRequest> FakeServer::requests(const QByteArray &method, const QByteArray &path) const
{
    QList<FakeRequest> out;
    // A logged request matches by exact target or by path without query, so requests("GET", "/a")
    // also returns "GET /a?x=1".
    for (const FakeRequest &r : m_requests)
        if (r.method.compare(method, Qt::CaseInsensitive) == 0 && (r.rawPath == path || r.path() == path))
            out.append(r);
    return out;
}

bool FakeServer::sync(QNetworkAccessManager *network)
{
    if (!network)
        return false;
    waits::settle();
    // The marker count is taken before sending, so only a marker arriving after this point counts
    // as this call's.
    const int seen = m_syncsSeen;
    std::unique_ptr<QNetworkReply> reply(network->get(QNetworkRequest(QUrl(baseUrl() + kSyncPath))));
    const bool answered = waits::until([&] { return reply->isFinished(); });
    waits::settle();
    // Succeeds only when the reply finished without an error and the server saw a new marker.
    return answered && reply->error() == QNetworkReply::NoError && m_syncsSeen > seen;
}

FakeServer::Scripted FakeServer::take(FakeRequest request, int *index)
{
    request.receivedAtMs = nowMs();
    Route *route = nullptr;
    // The exact target is tried first, then the path without query; a route counts only if it
    // still has a queued answer or a default. Example: with the queue of "GET /a?x=1" used up and
    // no default, a second "GET /a?x=1" falls through to the "GET /a" route.
    for (const QByteArray &k : {key(request.method, request.rawPath), key(request.method, request.path())}) {
        auto it = m_routes.find(k);
        if (it != m_routes.end() && (!it->queue.empty() || it->fallback)) {
            route = &*it;
            break;
        }
    }
    // The request is logged before its answer is picked; its position in the log is the index
    // connections later use for markAnswered and markAborted.
    m_requests.append(std::move(request));
    *index = int(m_requests.size() - 1);
    Scripted out;
    // Queued answers come before the default, each used once.
    if (route && !route->queue.empty()) {
        out = route->queue.front();
        route->queue.pop_front();
    } else if (route && route->fallback) {
        out.answer = *route->fallback;
    } else {
        out.answer = FakeAnswer::json(404, Json{{"detail", "not found"}});
    }
    // Emitted before the answer is written, so a handler sees the request logged but not yet
    // answered.
    Q_EMIT requestReceived(*index);
    return out;
}

void FakeServer::markAborted(int index)
{
    // Out-of-range indices and requests already marked are ignored, so the signal fires at most
    // once per request.
    if (index < 0 || index >= m_requests.size() || m_requests[index].abortedAtMs >= 0)
        return;
    m_requests[index].abortedAtMs = nowMs();
    Q_EMIT clientAborted(index);
}

void FakeServer::markAnswered(int index)
{
    // An out-of-range index is ignored.
    if (index >= 0 && index < m_requests.size())
        m_requests[index].answeredAtMs = nowMs();
}

#include "fake_server.moc"
