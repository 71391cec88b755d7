#pragma once

#include "core/async.h"
#include "core/models.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <optional>

class ApiSession;
class QNetworkAccessManager;
class QNetworkReply;

namespace stream {

// One frame of the streamed answer that carried data: its event name ("message" when it named
// none) and its data lines joined with "\n", as the UTF-8 bytes they came in (already checked, so
// that JSON data is parsed without a detour through UTF-16).
struct Frame {
    QString event;
    QByteArray data;
    // The data as text.
    QString text() const;
    bool operator==(const Frame &other) const = default;
};

// Parses one frame (valid UTF-8, without its separator); nullopt when it has no data line.
std::optional<Frame> parseFrame(QByteArrayView utf8);

// Incremental decoder of the streamed answer: strict UTF-8, split into frames at "\n\n". Work is
// linear in the input whatever the chunking: each byte is checked once and only bytes not searched
// before are searched for a separator. (A line feed never occurs inside a multi-byte character,
// so the bytes split where the text does.)
class FrameDecoder {
public:
    // A frame, or the bytes pending without a separator, larger than this ends the stream: an
    // endless frame would otherwise take all memory.
    static constexpr qsizetype defaultMaxFrameBytes = 64 * 1024 * 1024;

    explicit FrameDecoder(qsizetype maxFrameBytes = defaultMaxFrameBytes) : m_maxFrameBytes(maxFrameBytes) {}

    // Takes the next bytes and returns the frames they complete, in order. Malformed UTF-8 or a
    // frame over the size limit sets error(); the frames completed before it are still returned,
    // later input is ignored.
    QList<Frame> feed(QByteArrayView bytes);
    // The end of the input. The unterminated last frame is dropped; a character cut off by the
    // end is malformed UTF-8.
    void finish();

    const std::optional<QString> &error() const { return m_error; }
    // Bytes received after the last separator (kept for the next chunk).
    qsizetype pendingLength() const { return m_pending.size(); }

private:
    void fail(qint64 offset, const QString &what);

    qsizetype m_maxFrameBytes;
    QByteArray m_pending;     // after the last separator; ends with at most an incomplete character
    qsizetype m_checked = 0;  // m_pending's bytes known to be whole, valid characters
    qsizetype m_scanFrom = 0; // where the next search for a separator starts
    qint64 m_base = 0;        // stream offset of m_pending[0], for error messages
    std::optional<QString> m_error;
};

// The message of a failed start from the answer's body text: the server's "detail" made readable,
// else "stream failed".
QString streamFailure(const QString &body);

// Injects a user message into a run known only by its id, renewing the token first. False, without
// a request, when the run id is empty or the text blank; otherwise true only when the server
// answered 200 {"ok": true}. Never throws.
QCoro::Task<bool> injectToRunId(ApiSession *session, QString runId, QString text, QString clientTurnId);

} // namespace stream

// One streamed agent run on the server: started from a request, or re-attached by its run id. The
// run reads the answer as it comes, broadcasts its events and completes once with the final payload
// (or none). It never reconnects by itself.
class LoopRun : public QObject {
    Q_OBJECT
public:
    // Creates the run and starts its request on the session; nothing is sent before the
    // constructor returned. The caller renews the token first.
    LoopRun(ApiSession *session, AgentLoopRequest request, QObject *parent = nullptr);
    // Creates the run for an existing server run and starts the re-attach request.
    static LoopRun *attach(ApiSession *session, const QString &runId, QObject *parent = nullptr);
    ~LoopRun() override;

    // The outcome, completed once: the payload of the last "final" frame, or none when the answer
    // ended, failed or was cancelled without one. Completes after the last event was delivered.
    Completion<std::optional<FinalPayload>> done() const { return m_done; }

    const std::optional<QString> &runId() const { return m_runId; }
    const std::optional<QString> &userTurnId() const { return m_userTurnId; }
    const std::optional<QString> &transcript() const { return m_transcript; }
    bool isCancelled() const { return m_cancelled; }
    // True once the broadcast is closed: no event is broadcast after this.
    bool isClosed() const { return m_closed; }

    // Injects a user message into this run. False, without a request, before the run id is known
    // or for a blank text.
    QCoro::Task<bool> inject(QString text, QString clientTurnId);
    // Stops the run from this side: asks the server to stop it (in the background, once), aborts the
    // stream and finishes. Safe to call from an event handler and more than once.
    void cancel();

Q_SIGNALS:
    // One event of the run. Always delivered from the event loop, never from inside the run's own
    // code, in arrival order.
    void events(const LoopEvent &event);

private:
    struct AttachTag {};
    LoopRun(AttachTag, ApiSession *session, const QString &runId, QObject *parent);

    QCoro::Task<> runStart(AgentLoopRequest request);
    QCoro::Task<> runAttach();
    // Reads one answer to its end. A failure becomes one error event when reportFailures is set.
    QCoro::Task<> drive(QNetworkReply *reply, bool reportFailures);
    // A frame's data as read: its value (or, for a frame read on a worker, its event and final
    // payload already made from it) and where a lone surrogate escape was replaced.
    struct ReadFrame {
        Json value;
        json::Replaced replaced;
        std::optional<LoopEvent> event;
        std::optional<FinalPayload> final;
    };
    static ReadFrame readFrame(const stream::Frame &frame, bool makeEvent);
    // Handles one frame; throws TypeError for a final payload that cannot be read.
    void handleFrame(const stream::Frame &frame, ReadFrame read);
    void broadcast(LoopEvent event);
    void postDelivery();
    void deliver();
    void finish();

    QPointer<ApiSession> m_session;
    // The run's own client: a long stream never holds up other requests to the server.
    QPointer<QNetworkAccessManager> m_net;
    QPointer<QNetworkReply> m_reply;
    Completion<std::optional<FinalPayload>> m_done;
    bool m_cancelled = false;
    bool m_closed = false;
    std::optional<FinalPayload> m_final;
    std::optional<QString> m_runId;
    std::optional<QString> m_userTurnId;
    std::optional<QString> m_transcript;
    std::optional<QString> m_startToken;
    stream::FrameDecoder m_decoder;
    std::deque<LoopEvent> m_outbox; // broadcast, not yet delivered
    bool m_deliveryPosted = false;
};
