/*
 * Sends one message over TCP and returns the reply, deciding when the reply is complete. An
 * Exchange owns a socket and two timers: an idle timer that is restarted on every chunk, and a
 * deadline for the whole reply that starts once the message is written. Each chunk goes to take(),
 * which answers when the whole buffer parses as JSON, when FirstDocument sees a document followed
 * by the start of another, or when the reply passes the cap. The first call to decide() wins, and
 * netCommand awaits its answer through a queued completion.
 */
#include "services/executor/net_command.h"

#include "core/async.h"
#include "core/text_util.h"
#include "services/executor/executor.h"

#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace net_command {

namespace {
// Each Exchange copies the shared timing when it is constructed, so setTiming only affects
// exchanges built after it.
Timing s_timing;
} // namespace

Timing timing()
{
    return s_timing;
}

void setTiming(Timing timing)
{
    s_timing = timing;
}

// An empty buffer gives nullopt, which callers turn into "(no response)" or the silent-peer text;
// any other buffer is decoded as UTF-8.
std::optional<QString> raw(const QByteArray &received)
{
    if (received.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(received);
}

std::optional<QString> completeJson(const QByteArray &received)
{
    if (received.isEmpty() || !json::tryParse(received))
        return std::nullopt;
    return raw(received);
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether a JSON value can begin at `pos` (a literal or a number may be cut short by the end of
// what came so far).
bool beginsValue(const QByteArray &bytes, qsizetype pos)
{
    // Used after a complete first document, to tell a second document that is starting from
    // trailing junk.
    const char c = bytes.at(pos);
    if (c == '{' || c == '[' || c == '"' || (c >= '0' && c <= '9'))
        return true;
    // A lone "-" at the very end may still become a number; "-x" cannot.
    if (c == '-')
        return pos + 1 == bytes.size() || (bytes.at(pos + 1) >= '0' && bytes.at(pos + 1) <= '9');
    const QByteArrayView rest = QByteArrayView(bytes).sliced(pos);
    // A buffer that ends inside a literal counts ("tr" at the end matches "true"). A full literal
    // counts only when a blank or a structural character follows it, so "trueish" does not.
    for (const QByteArrayView word : {QByteArrayView("true"), QByteArrayView("false"), QByteArrayView("null")}) {
        const qsizetype n = qMin(word.size(), rest.size());
        if (rest.first(n) != word.first(n))
            continue;
        if (rest.size() <= word.size())
            return true;
        const char after = rest.at(word.size());
        if (isBlank(after) || after == '{' || after == '[' || after == '"' || after == ',' || after == ']'
            || after == '}')
            return true;
    }
    return false;
}

} // namespace

// Resumes at m_pos on every call, because `received` only grows between calls. Only an object or
// an array can start a document: any other first non-blank character sets None for good. Brackets
// are counted without matching their kinds, and a string is tracked with its escapes so that
// brackets inside it are ignored. For example, {"a":"}"} goes to depth 1, skips the quoted "}" and
// ends at depth 0 on the last brace.
void FirstDocument::scan(const QByteArray &received)
{
    while (m_pos < received.size() && (m_state == State::Before || m_state == State::Inside)) {
        const char c = received.at(m_pos++);
        if (m_state == State::Before) {
            if (isBlank(c))
                continue;
            if (c != '{' && c != '[') {
                m_state = State::None;
                return;
            }
            m_state = State::Inside;
            m_depth = 1;
        } else if (m_inString) {
            if (m_escaped)
                m_escaped = false;
            else if (c == '\\')
                m_escaped = true;
            else if (c == '"')
                m_inString = false;
        } else if (c == '"') {
            m_inString = true;
        } else if (c == '{' || c == '[') {
            ++m_depth;
        } else if ((c == '}' || c == ']') && --m_depth == 0) {
            // m_end is one past the closing bracket, so first(m_end) is the whole candidate
            // document.
            m_end = m_pos;
            // Parsed once: what the brackets close either is a document or never becomes one.
            m_state = json::tryParse(QByteArrayView(received).first(m_end)) ? State::Ended : State::None;
        }
    }
}

// Answers only for a peer that sends documents back to back. For {"a":1} {"b", m_end is 7, the
// blank is skipped and "{" begins a value, so {"a":1} is returned. If only blanks or nothing
// follow, or junk such as "x", it returns nullopt and leaves the whole-buffer parse to decide.
std::optional<QString> FirstDocument::feed(const QByteArray &received)
{
    scan(received);
    if (m_state != State::Ended)
        return std::nullopt;
    qsizetype next = m_end;
    while (next < received.size() && isBlank(received.at(next)))
        ++next;
    if (next == received.size() || !beginsValue(received, next))
        return std::nullopt;
    return raw(received.first(m_end));
}

} // namespace net_command

namespace {

// Frees the exchange from the event loop, not at once, so the deletion never happens inside one of
// its own socket's or timers' signals.
struct DeleteLater {
    void operator()(QObject *o) const { o->deleteLater(); }
};

// True when the last byte that is not blank could end a JSON document; parsing is skipped
// otherwise, so that a peer that trickles bytes is not parsed over and over.
bool mayEndDocument(const QByteArray &bytes)
{
    for (qsizetype i = bytes.size() - 1; i >= 0; --i) {
        const char c = bytes.at(i);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        return c == '}' || c == ']' || c == '"' || (c >= '0' && c <= '9') || c == 'e' || c == 'l';
    }
    return false;
}

// One connection from the connect to the answer. The first event that decides the answer wins;
// later ones find it decided.
class Exchange : public QObject {
public:
    // The deadline's interval is fixed here; the idle interval is passed each time that timer
    // starts.
    Exchange(QString host, quint16 port, QByteArray message)
        : m_host(std::move(host)), m_port(port), m_message(std::move(message))
    {
        const net_command::Timing timing = net_command::timing();
        m_idleMs = timing.idleMs;
        m_deadlineMs = timing.deadlineMs;
        m_idle.setSingleShot(true);
        m_deadline.setSingleShot(true);
        m_deadline.setInterval(timing.deadlineMs);
        connect(&m_idle, &QTimer::timeout, this, [this] { decide(silentAnswer()); });
        connect(&m_deadline, &QTimer::timeout, this, [this] { decide(deadlineAnswer()); });
        connect(&m_socket, &QTcpSocket::connected, this, [this] { onConnected(); });
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] { take(); });
        connect(&m_socket, &QTcpSocket::disconnected, this, [this] { onClosed(); });
        connect(&m_socket, &QTcpSocket::errorOccurred, this,
                [this](QAbstractSocket::SocketError error) { onError(error); });
    }

    void start() { m_socket.connectToHost(m_host, m_port); }
    QCoro::Task<QString> answer() const { return m_done.wait(); }

private:
    QString target() const { return m_host + QLatin1Char(':') + QString::number(m_port); }

    QString unreachable(const QString &why) const
    {
        return QStringLiteral("ERROR: cannot reach %1 (%2). Is the service running + listening?").arg(target(), why);
    }

    QString silentAnswer() const
    {
        if (m_received.isEmpty())
            return QStringLiteral("ERROR: no response from %1 (reachable but silent)").arg(target());
        return QStringLiteral("ERROR: incomplete/invalid response \u2014 the service (e.g. the Blender addon) may be "
                              "busy or need restarting. Got so far: ")
               + text::headUnits(*net_command::raw(m_received), 300);
    }

    // A peer still sending when the whole call's time is up: what it sent is answered whole (up to
    // the reply's cap), after a note that says it was cut short.
    QString deadlineAnswer() const
    {
        if (m_received.isEmpty())
            return silentAnswer();
        const QString seconds = m_deadlineMs % 1000 == 0 ? QString::number(m_deadlineMs / 1000)
                                                         : QString::number(m_deadlineMs / 1000.0, 'f', 1);
        return QStringLiteral("ERROR: the reply from %1 was still coming after %2 s and was cut there (the service "
                              "may be busy or stuck). Got so far: ")
                   .arg(target(), seconds)
               + *net_command::raw(m_received);
    }

    // Neither timer runs before the write. A short write is reported as unreachable, with the
    // socket's reason.
    void onConnected()
    {
        m_connected = true;
        if (m_socket.write(m_message) != m_message.size()) {
            decide(unreachable(m_socket.errorString()));
            return;
        }
        m_socket.flush();
        m_idle.start(m_idleMs);
        m_deadline.start();
    }

    // The checks run in order: the whole buffer as one document, then the first of several
    // documents, then the size cap. Only when all of them fail is the idle timer restarted, so a
    // peer that keeps trickling bytes is bounded by the deadline instead.
    void take()
    {
        if (m_decided)
            return;
        const QByteArray chunk = m_socket.readAll();
        if (chunk.isEmpty())
            return;
        m_received += chunk;
        // The decoder keeps state, so a character split across chunks is counted once its last
        // byte arrives; m_units is measured in UTF-16 units, the same as the cap.
        m_units += QString(m_decoder.decode(chunk)).size();
        if (mayEndDocument(chunk)) {
            if (const std::optional<QString> document = net_command::completeJson(m_received)) {
                decide(*document);
                return;
            }
        }
        if (const std::optional<QString> first = m_first.feed(m_received)) {
            decide(*first);
            return;
        }
        // A peer that never completes a document: what fits is the answer, cut there.
        if (m_units > executor::cap::netReply) {
            decide(*net_command::raw(m_received));
            return;
        }
        m_idle.start(m_idleMs);
    }

    // Reads any bytes still buffered before answering with everything received.
    void onClosed()
    {
        if (!m_connected)
            return; // the error says why
        take();
        decide(net_command::raw(m_received).value_or(QStringLiteral("(no response)")));
    }

    void onError(QAbstractSocket::SocketError error)
    {
        if (!m_connected) {
            decide(unreachable(m_socket.errorString()));
            return;
        }
        // A peer that closes after connecting ends the reply normally instead of failing it.
        if (error == QAbstractSocket::RemoteHostClosedError) {
            onClosed();
            return;
        }
        decide(QStringLiteral("ERROR: ") + m_socket.errorString());
    }

    // Stopping the timers, dropping every socket connection and aborting the socket keeps later
    // events from reaching this exchange once it has decided.
    void decide(const QString &answer)
    {
        if (m_decided)
            return;
        m_decided = true;
        m_idle.stop();
        m_deadline.stop();
        QObject::disconnect(&m_socket, nullptr, this, nullptr);
        m_socket.abort();
        // Answered from the event loop, so that the awaiter (which frees this exchange) never
        // resumes inside a signal of the socket or of a timer.
        QMetaObject::invokeMethod(
            this, [done = m_done, answer]() mutable { done.complete(answer); }, Qt::QueuedConnection);
    }

    QString m_host;
    quint16 m_port;
    QByteArray m_message;
    int m_idleMs = 0;
    int m_deadlineMs = 0;
    QTcpSocket m_socket;
    QTimer m_idle;
    QTimer m_deadline;
    QByteArray m_received;
    net_command::FirstDocument m_first;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    // UTF-16 units decoded so far, compared with executor::cap::netReply.
    qsizetype m_units = 0;
    bool m_connected = false;
    bool m_decided = false;
    Completion<QString> m_done;
};

} // namespace

namespace executor {

// Built once, on the first call, as a function-local static.
const Json &netCommandSchema()
{
    static const Json schema = [] {
        const QString host = QString::fromLatin1(net_command::loopbackHost);
        const QString run = json::dumpText(
            Json{{"type", "execute_code"}, {"params", {{"code", "<Blender bpy python>"}}}});
        const QString scene = json::dumpText(Json{{"type", "get_scene_info"}, {"params", Json::object()}});
        const QString object = json::dumpText(Json{{"type", "get_object_info"}, {"params", {{"object_name", "Cube"}}}});
        const QString description =
            QStringLiteral("Open a TCP connection to host:port, send a raw text/JSON message, and return the "
                           "response. Use for apps that expose a command socket. For the BlenderMCP addon (default ")
            + host + QStringLiteral(":9876) send JSON: ") + run
            + QStringLiteral(" to run code (e.g. set bpy.data.objects['Cube'].dimensions=(10,10,10)); or ") + scene
            + QStringLiteral(" ; or ") + object + QLatin1Char('.');
        Json properties = Json::object();
        properties["host"] = Json{{"type", "string"}, {"description", json::toStd(QStringLiteral("e.g. ") + host)}};
        properties["port"] = Json{{"type", "integer"}, {"description", "e.g. 9876"}};
        properties["message"] = Json{{"type", "string"},
                                     {"description", "the exact bytes to send, usually a JSON command"}};
        Json parameters = Json::object();
        parameters["type"] = "object";
        parameters["properties"] = std::move(properties);
        parameters["required"] = Json::array({"host", "port", "message"});
        Json out = Json::object();
        out["name"] = "net_command";
        out["description"] = json::toStd(description);
        out["parameters"] = std::move(parameters);
        return out;
    }();
    return schema;
}

} // namespace executor

// A missing port reads as 0 and is refused together with an empty message. A port above 65535 gets
// the unreachable wording without any connection attempt.
QCoro::Task<ToolExecResult> LocalToolExecutor::netCommand(Json args)
{
    const QString host = executor::textArg(args, "host", QString::fromLatin1(net_command::loopbackHost));
    const qint64 port = executor::intArg(args, "port", 0);
    const QString message = executor::textArg(args, "message", QString());
    if (port <= 0 || message.isEmpty())
        co_return executor::failure(QStringLiteral("net_command needs host, port, and message"));
    if (port > 65535)
        co_return executor::failure(
            QStringLiteral("cannot reach %1:%2 (no such port). Is the service running + listening?")
                .arg(host, QString::number(port)));
    // Once the coroutine has its answer and returns, the exchange is handed to deleteLater. The
    // answer is then cut to the reply cap, and it counts as a success unless it begins with
    // "ERROR".
    std::unique_ptr<Exchange, DeleteLater> exchange(new Exchange(host, quint16(port), message.toUtf8()));
    exchange->start();
    const QString answer = co_await exchange->answer();
    co_return ToolExecResult{executor::headWithMarker(answer, executor::cap::netReply),
                             !answer.startsWith(QLatin1StringView("ERROR"))};
}
