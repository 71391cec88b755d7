#include "core/stream.h"
#include "core/text_util.h"

#include "core/api.h"
#include "core/api_session.h"
#include "core/errors.h"
#include "core/transport.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

struct Utf8Scan {
    qsizetype complete; // bytes forming whole, valid characters from the start
    qsizetype bad;      // offset of the first malformed character, or -1
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). A character cut off by
// the end of the bytes is not an error here: the next chunk may complete it.
Utf8Scan scanUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const uchar b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        int need;
        uchar lo = 0x80;
        uchar hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3;
            hi = 0x8F;
        } else {
            return {i, i};
        }
        qsizetype j = i + 1;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n)
                return {i, -1};
            const uchar c = p[j];
            if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF))
                return {i, i};
        }
        i = j;
    }
    return {n, -1};
}

// The path of one action on a run; none for an id that cannot be one path component ("." and
// "..", which would address another resource).
std::optional<QString> runPath(const QString &runId, const char *action)
{
    try {
        return QStringLiteral("/agent/runs/") + api::pathComponent(runId) + QLatin1Char('/') + QLatin1String(action);
    } catch (const std::invalid_argument &) {
        return std::nullopt;
    }
}

NetworkError networkFailure(const QNetworkReply *reply)
{
    return NetworkError(QStringLiteral("%1 (%2)").arg(reply->errorString(), reply->url().toDisplayString()));
}

int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Frames this large are read off the UI thread: reading JSON costs tens of milliseconds a megabyte.
constexpr qsizetype kWorkerFrameBytes = 256 * 1024;

struct LaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Wakes the coroutine that reads a reply on the reply's next sign of life: its head, new data, its
// end, or its destruction, so that the reader never waits on a reply that is gone. A signal that
// comes while the reader is busy is remembered for its next wait.
class ReplyWaker : public QObject {
public:
    explicit ReplyWaker(QNetworkReply *reply)
    {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWaker::wake);
        connect(reply, &QIODevice::readyRead, this, &ReplyWaker::wake);
        connect(reply, &QNetworkReply::finished, this, &ReplyWaker::wake);
        connect(reply, &QObject::destroyed, this, &ReplyWaker::wake);
    }

    struct Wait {
        ReplyWaker *waker;
        bool await_ready() const noexcept { return waker->m_signalled; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { waker->m_waiter = waiter; }
        void await_resume() noexcept { waker->m_signalled = false; }
    };
    // Awaits the next signal (at once when one came since the last wait).
    Wait next() { return Wait{this}; }

private:
    void wake()
    {
        m_signalled = true;
        if (std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
            waiter.resume();
    }

    bool m_signalled = false;
    std::coroutine_handle<> m_waiter;
};

QCoro::Task<> sendStop(QPointer<ApiSession> session, QString path, std::optional<QString> token)
{
    Transport::Request request;
    request.method = QByteArrayLiteral("POST");
    request.path = std::move(path);
    request.options.token = std::move(token);
    request.options.endsSessionOn401 = false;
    try {
        const Transport transport(session);
        co_await transport.send(std::move(request));
    } catch (...) {
        // Best effort: the stream is closed either way.
    }
}

} // namespace

namespace stream {

QString Frame::text() const
{
    // Qt's decoder converts a leading byte order mark instead of dropping it, as the text has it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return utf8.decode(data);
}

std::optional<Frame> parseFrame(QByteArrayView utf8)
{
    QString event = QStringLiteral("message");
    QByteArray data;
    bool hasData = false;
    for (qsizetype from = 0; from <= utf8.size();) {
        qsizetype end = utf8.indexOf('\n', from);
        if (end < 0)
            end = utf8.size();
        const QByteArrayView line = utf8.sliced(from, end - from);
        from = end + 1;
        if (line.startsWith("event:")) {
            event = text::trimmed(QString::fromUtf8(line.sliced(6)));
        } else if (line.startsWith("data:")) {
            QByteArrayView rest = line.sliced(5);
            if (rest.startsWith(' '))
                rest = rest.sliced(1);
            if (hasData)
                data += '\n';
            data += rest;
            hasData = true;
        }
    }
    if (!hasData)
        return std::nullopt;
    return Frame{std::move(event), std::move(data)};
}

QList<Frame> FrameDecoder::feed(QByteArrayView bytes)
{
    QList<Frame> frames;
    if (m_error || bytes.isEmpty())
        return frames;
    m_pending.append(bytes);
    const Utf8Scan scan = scanUtf8(QByteArrayView(m_pending).sliced(m_checked));
    const qsizetype checkedEnd = m_checked + scan.complete;
    qsizetype start = 0;
    qsizetype from = m_scanFrom;
    const auto tooLarge = [this](qint64 offset) {
        fail(offset, QStringLiteral("Stream frame larger than %1 bytes").arg(m_maxFrameBytes));
    };
    for (;;) {
        const qsizetype at = m_pending.indexOf("\n\n", from);
        if (at < 0 || at >= checkedEnd) // nothing after a malformed byte counts
            break;
        if (at - start > m_maxFrameBytes) {
            tooLarge(m_base + start);
            return frames;
        }
        if (std::optional<Frame> frame = parseFrame(QByteArrayView(m_pending).sliced(start, at - start)))
            frames.push_back(std::move(*frame));
        start = at + 2;
        from = start;
    }
    if (scan.bad >= 0) {
        fail(m_base + checkedEnd, QStringLiteral("Invalid UTF-8 byte"));
        return frames;
    }
    // The frame still open, without a last line feed that may be half of its separator.
    if (m_pending.size() - start - (m_pending.endsWith('\n') ? 1 : 0) > m_maxFrameBytes) {
        tooLarge(m_base + start);
        return frames;
    }
    if (start > 0)
        m_pending.remove(0, start);
    m_base += start;
    m_checked = checkedEnd - start;
    // What is left holds no separator; its last line feed may pair with the next chunk's first.
    m_scanFrom = std::max<qsizetype>(0, m_checked - 1);
    return frames;
}

void FrameDecoder::finish()
{
    if (!m_error && m_checked < m_pending.size())
        fail(m_base + m_checked, QStringLiteral("Unfinished UTF-8 octet sequence"));
    m_pending.clear();
    m_checked = 0;
    m_scanFrom = 0;
}

void FrameDecoder::fail(qint64 offset, const QString &what)
{
    m_error = QStringLiteral("FormatException: %1 (at offset %2)").arg(what).arg(offset);
    m_pending.clear();
    m_checked = 0;
    m_scanFrom = 0;
}

QString streamFailure(const QString &body)
{
    const QString fallback = QStringLiteral("stream failed");
    if (text::trimmed(body).isEmpty())
        return fallback;
    const std::optional<Json> value = json::tryParse(body.toUtf8());
    if (!value || !value->is_object())
        return fallback;
    const Json *detail = json::member(*value, "detail");
    if (!detail || detail->is_null())
        return fallback;
    const QString text = text::trimmed(api::detailText(*detail));
    return text.isEmpty() ? fallback : text;
}

QCoro::Task<bool> injectToRunId(ApiSession *session, QString runId, QString text, QString clientTurnId)
{
    if (runId.isEmpty() || text::trimmed(text).isEmpty() || !session)
        co_return false;
    const QPointer<ApiSession> alive(session);
    try {
        co_await session->renew();
        Json body = Json::object();
        body["run_id"] = json::toStd(runId);
        body["message"] = json::toStd(text);
        body["client_turn_id"] = json::toStd(clientTurnId);
        Transport::Request request;
        request.method = QByteArrayLiteral("POST");
        request.path = QStringLiteral("/agent/inject");
        request.body = Transport::Body::json(body);
        request.options.endsSessionOn401 = false;
        const Transport transport(alive);
        const Transport::Answer reply = co_await transport.send(std::move(request));
        if (reply.status != 200)
            co_return false;
        const Json value = json::tryParse(reply.body).value_or(Json());
        co_return json::boolOr(value, "ok");
    } catch (...) {
        co_return false;
    }
}

} // namespace stream

// ---------------------------------------------------------------------------------------------
// LoopRun

LoopRun::LoopRun(ApiSession *session, AgentLoopRequest request, QObject *parent)
    : QObject(parent), m_session(session), m_net(new QNetworkAccessManager(this)),
      m_startToken(session ? session->token() : std::nullopt)
{
    async::spawn(runStart(std::move(request)));
}

LoopRun::LoopRun(AttachTag, ApiSession *session, const QString &runId, QObject *parent)
    : QObject(parent), m_session(session), m_net(new QNetworkAccessManager(this)), m_runId(runId),
      m_startToken(session ? session->token() : std::nullopt)
{
    async::spawn(runAttach());
}

LoopRun *LoopRun::attach(ApiSession *session, const QString &runId, QObject *parent)
{
    return new LoopRun(AttachTag{}, session, runId, parent);
}

LoopRun::~LoopRun()
{
    // Whoever awaits the outcome learns it even when the run is dropped first; later, because an
    // awaiting caller must not resume inside this destructor.
    if (!m_done.isDone())
        QTimer::singleShot(0, [done = m_done, final = m_final]() mutable { done.complete(final); });
}

QCoro::Task<bool> LoopRun::inject(QString text, QString clientTurnId)
{
    // An empty id counts as none: the injection needs a run to go to.
    return stream::injectToRunId(m_session, m_runId.value_or(QString()), std::move(text), std::move(clientTurnId));
}

void LoopRun::cancel()
{
    const std::optional<QString> runId = std::exchange(m_runId, std::nullopt);
    const std::optional<QString> path = runId && !runId->isEmpty() ? runPath(*runId, "stop") : std::nullopt;
    if (path && m_session) {
        // The current token: the start token may have been replaced by a renewal and expired since.
        // The start token serves only when no token is held any more (a sign-out under way).
        std::optional<QString> token = m_session->token();
        if (!token)
            token = m_startToken;
        async::spawn(sendStop(m_session, *path, token));
    }
    m_cancelled = true;
    finish(); // closes the run's client, which aborts the stream
}

QCoro::Task<> LoopRun::runStart(AgentLoopRequest request)
{
    QPointer<LoopRun> self(this);
    Transport::Request http;
    http.method = QByteArrayLiteral("POST");
    http.path = QStringLiteral("/agent/loop/stream");
    http.body = Transport::Body::json(request.toJson());
    http.options.token = m_startToken;
    http.options.withToken = m_startToken.has_value();
    QNetworkReply *reply = Transport(m_session).start(std::move(http), m_net);
    m_reply = reply;
    co_await drive(reply, true);
    if (self)
        finish();
}

QCoro::Task<> LoopRun::runAttach()
{
    QPointer<LoopRun> self(this);
    const std::optional<QString> path = runPath(m_runId.value_or(QString()), "attach");
    if (!path || !m_session) {
        finish(); // a re-attached run fails silently
        co_return;
    }
    bool renewed = true;
    try {
        co_await m_session->renew();
    } catch (...) {
        renewed = false; // a re-attached run fails silently
    }
    if (!self)
        co_return;
    if (!renewed || m_cancelled || m_closed || !m_net || !m_session) {
        finish();
        co_return;
    }
    Transport::Request http;
    http.path = *path;
    QNetworkReply *reply = Transport(m_session).start(std::move(http), m_net);
    m_reply = reply;
    co_await drive(reply, false);
    if (self)
        finish();
}

QCoro::Task<> LoopRun::drive(QNetworkReply *reply, bool reportFailures)
{
    QPointer<LoopRun> self(this);
    QPointer<QNetworkReply> alive(reply);
    std::unique_ptr<ReplyWaker, LaterDeleter> waker(new ReplyWaker(reply));
    std::exception_ptr failure;
    try {
        // After each wait: a run that went away, or was cancelled (and so finished), reads no further.
        while (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !reply->isFinished()) {
            co_await waker->next();
            if (!self || !alive || m_cancelled)
                co_return;
        }
        const int status = statusOf(reply);
        if (status == 0)
            throw networkFailure(reply);
        if (status == 401) {
            if (m_session)
                m_session->expire();
            if (!self || !alive || m_cancelled)
                co_return;
        }
        if (status != 200) {
            // The whole (short) body is read also when it is not used: cutting a failed answer
            // short races Qt's own report of the failure.
            QByteArray body;
            while (!reply->isFinished()) {
                body += reply->readAll();
                co_await waker->next();
                if (!self || !alive || m_cancelled)
                    co_return;
            }
            body += reply->readAll();
            if (!reportFailures)
                co_return;
            bool readable = true;
            const QString text = api::decodeBody(body, reply->rawHeader("Content-Type"), &readable);
            // An unreadable body counts as empty.
            throw ApiException(status, stream::streamFailure(readable ? text : QString()));
        }
        for (;;) {
            const QByteArray chunk = reply->readAll();
            if (!chunk.isEmpty()) {
                const QList<stream::Frame> frames = m_decoder.feed(chunk);
                for (const stream::Frame &frame : frames) {
                    if (frame.data.size() < kWorkerFrameBytes) {
                        handleFrame(frame, readFrame(frame, false));
                        continue;
                    }
                    // A large frame (a long final answer) is read on a worker; the frames after
                    // it wait for it, so they keep their order. The task is a named local: GCC 12
                    // destroys a lambda temporary inside a co_await expression twice.
                    auto reading = async::runOnWorker([frame] { return readFrame(frame, true); });
                    ReadFrame read = co_await std::move(reading);
                    if (!self || !alive || m_cancelled)
                        co_return;
                    handleFrame(frame, std::move(read));
                }
                if (m_decoder.error())
                    throw FormatError(*m_decoder.error());
            }
            if (reply->isFinished())
                break;
            co_await waker->next();
            if (!self || !alive || m_cancelled)
                co_return;
        }
        if (reply->error() != QNetworkReply::NoError)
            throw networkFailure(reply);
        m_decoder.finish();
        if (m_decoder.error())
            throw FormatError(*m_decoder.error());
    } catch (...) {
        failure = std::current_exception();
    }
    // A frame read on a worker may fail after the run went away meanwhile.
    if (!self)
        co_return;
    if (failure && reportFailures && !m_cancelled)
        broadcast(LoopEvent{LoopKind::error, Json{{"text", json::toStd(errorText(failure))}}});
}

LoopRun::ReadFrame LoopRun::readFrame(const stream::Frame &frame, bool makeEvent)
{
    ReadFrame read;
    if (frame.event == QLatin1String("ping"))
        return read;
    // Data that is not JSON, or nests too deeply to be read safely, is the text itself.
    std::optional<Json> parsed = json::tryParse(frame.data, &read.replaced);
    read.value = parsed ? std::move(*parsed) : Json(std::string(frame.data.constData(), size_t(frame.data.size())));
    if (makeEvent && frame.event != QLatin1String("meta")) {
        read.event = models::loopEventFrom(frame.event, std::move(read.value));
        if (read.event->kind == LoopKind::finalAnswer && read.event->payload.is_object())
            read.final = FinalPayload::fromJson(read.event->payload, read.replaced);
    }
    return read;
}

void LoopRun::handleFrame(const stream::Frame &frame, ReadFrame read)
{
    if (frame.event == QLatin1String("ping"))
        return;
    Json value = std::move(read.value);
    const json::Replaced &replaced = read.replaced;
    if (frame.event == QLatin1String("meta")) {
        if (!value.is_object())
            return;
        if (std::optional<QString> runId = json::optText(value, "run_id"))
            m_runId = std::move(runId);
        std::optional<QString> userTurnId = json::optText(value, "user_turn_id");
        if (models::isTurnId(userTurnId)) {
            m_userTurnId = std::move(userTurnId);
            m_transcript = json::optText(value, "transcript");
        }
        return;
    }
    LoopEvent event = read.event ? std::move(*read.event) : models::loopEventFrom(frame.event, std::move(value));
    if (event.kind == LoopKind::finalAnswer && event.payload.is_object())
        m_final = read.final ? std::move(*read.final) : FinalPayload::fromJson(event.payload, replaced);
    broadcast(std::move(event));
}

void LoopRun::broadcast(LoopEvent event)
{
    if (m_closed)
        return;
    m_outbox.push_back(std::move(event));
    postDelivery();
}

void LoopRun::postDelivery()
{
    if (m_deliveryPosted)
        return;
    m_deliveryPosted = true;
    QMetaObject::invokeMethod(this, &LoopRun::deliver, Qt::QueuedConnection);
}

void LoopRun::deliver()
{
    // Events that arrive while a listener runs (even one that waits on the event loop) join this
    // same delivery, so their order holds, and the close always comes after the last of them. A
    // listener may cancel or drop the run meanwhile.
    QPointer<LoopRun> self(this);
    while (!m_outbox.empty()) {
        const LoopEvent event = std::move(m_outbox.front());
        m_outbox.pop_front();
        Q_EMIT events(event);
        if (!self)
            return;
    }
    m_deliveryPosted = false;
    if (m_closed && !m_done.isDone()) {
        // A waiter may drop the run once it completes, so the completion works from copies.
        Completion<std::optional<FinalPayload>> done = m_done;
        std::optional<FinalPayload> final = m_final;
        done.complete(std::move(final));
    }
}

void LoopRun::finish()
{
    if (m_closed)
        return;
    m_closed = true;
    // Ending the run closes its client and so its stream, also when a bad frame ended the run
    // before the answer did.
    if (m_reply && !m_reply->isFinished())
        m_reply->abort();
    if (m_net)
        m_net->deleteLater();
    postDelivery(); // the close and the outcome follow the events already broadcast
}

#include "moc_stream.cpp"
