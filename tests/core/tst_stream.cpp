/*
 * Tests LoopRun, which posts an agent loop request and reads the server-sent event stream it
 * answers with, against a FakeServer on a local port. Each case gets a new server, a session
 * holding token "tok-1" with a renewer that counts its calls, and a parent object for its runs;
 * cleanup deletes the runs first and waits briefly so stop requests and deferred deletions finish
 * before the server goes. EventLog collects delivered events and outcome waits for the run's
 * completion with a time limit. Cases cover frame parsing across any chunking, meta data, final
 * answers, start failures, cancel, deletion, injection, attaching to an existing run and many
 * streams at once.
 */
#include "core/api.h"
#include "core/api_session.h"
#include "core/errors.h"
#include "core/stream.h"

#include "deep_json.h"
#include "fake_server.h"
#include "run_task.h"
#include "waits.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QSet>
#include <QTest>

#include <memory>

namespace {

// The session of the running test.
ApiSession *g_session = nullptr;
// Number of expired signals from the session in the current case.
int g_sessionExpired = 0;
// Renewals begun; g_renewalsDone counts those finished, which lag behind while a delayed renewal
// sleeps.
int g_renewals = 0;
int g_renewalsDone = 0;
std::optional<QString> g_renewTo; // a renewal replaces the token with this when set
// How long a renewal sleeps before finishing; zero finishes at once.
int g_renewDelayMs = 0;

// Counts the start, optionally sleeps, optionally replaces the session's token, then counts the
// finish, so a test can tell a renewal under way from one that is over.
QCoro::Task<> renewHook()
{
    ++g_renewals;
    if (g_renewDelayMs > 0)
        co_await async::sleepMs(g_renewDelayMs);
    if (g_renewTo)
        g_session->setToken(g_renewTo);
    ++g_renewalsDone;
    co_return;
}

// Routes the session's token renewal into renewHook.
struct HookRenewer : ApiSession::Renewer {
    QCoro::Task<> renewToken() override { return renewHook(); }
};

// Collects a run's events as they are delivered.
struct EventLog {
    // The connection's context object is the run, so events stop arriving once the run is deleted;
    // the completion handle is taken now so closed() can be asked later.
    explicit EventLog(LoopRun *run) : m_done(run->done())
    {
        m_connections[0] = QObject::connect(run, &LoopRun::events, run,
                                            [this](const LoopEvent &e) { events.push_back(e); });
    }
    // Disconnects so the handler, which captures this log, cannot run after the log is gone while
    // the run lives on.
    ~EventLog()
    {
        for (const QMetaObject::Connection &c : m_connections)
            QObject::disconnect(c);
    }
    // Not copyable, because the connected handler refers to this object.
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;
    QStringList kinds() const
    {
        QStringList out;
        for (const LoopEvent &e : events)
            out << models::loopKindName(e.kind);
        return out;
    }
    // Kind and payload of every event, one line each.
    QStringList lines() const
    {
        QStringList out;
        for (const LoopEvent &e : events)
            out << models::loopKindName(e.kind) + QLatin1Char(' ') + json::dumpText(e.payload);
        return out;
    }
    // The run has completed: its broadcast closed after the last event.
    bool closed() const { return m_done.isDone(); }
    QList<LoopEvent> events;

private:
    QMetaObject::Connection m_connections[1];
    Completion<std::optional<FinalPayload>> m_done;
};

// The run's outcome. A run that never completes fails the test case here instead of hanging the
// whole test program.
std::optional<FinalPayload> outcomeOf(const Completion<std::optional<FinalPayload>> &done)
{
    const Outcome<std::optional<FinalPayload>> out = ::run(done.wait(), waits::kLimitMs);
    if (!out.value) {
        QTest::qFail("the run did not complete", __FILE__, __LINE__);
        return std::nullopt;
    }
    return *out.value;
}

std::optional<FinalPayload> outcome(LoopRun *run)
{
    return outcomeOf(run->done());
}

// Also rebuilt in startRequest to give the exact body expected on the wire.
AgentLoopRequest sampleRequest()
{
    AgentLoopRequest r;
    r.message = QStringLiteral("hello");
    r.approvalMode = QStringLiteral("auto");
    r.clientMachineTools = {QStringLiteral("read_file")};
    r.clientTurnId = QStringLiteral("ct-0123");
    return r;
}

// An answer with every kind of frame the reader must handle, multi-byte characters included.
const QByteArray sampleAnswer = QByteArray(
    ": hello\n\n"
    "event: meta\ndata: {\"run_id\":\"run-7\",\"user_turn_id\":\"ut-1\",\"transcript\":\"complete\"}\n\n"
    "event: ping\ndata: {}\n\n"
    "event: say\ndata: {\"text\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}\n\n"
    "data:  two blanks\n\n"
    "event: think\ndata: line one\ndata: line two\n\n"
    "event: subagent:scout\ndata: {\"kind\":\"think\",\"text\":\"\xE4\xB8\xAD\"}\n\n"
    "event: final\ndata: {\"answer\":\"done \xE2\x82\xAC\",\"run_id\":\"run-7\"}\n\n"
    "event: say\ndata: \"never ended\"");

// Expected from sampleAnswer: the comment, ping and meta frames give no event; the untyped frame
// becomes "message" with only one leading blank removed; two data lines join with a line feed;
// text that is not JSON becomes a JSON string; "subagent:scout" becomes a subagent event with the
// name added; "final" becomes finalAnswer; the unterminated last frame is never delivered.
const QStringList sampleLines = {
    QStringLiteral("say {\"text\":\"caf\u00E9 \U0001F600\"}"),
    QStringLiteral("message \" two blanks\""),
    QStringLiteral("think \"line one\\nline two\""),
    QStringLiteral("subagent {\"kind\":\"think\",\"text\":\"\u4E2D\",\"name\":\"scout\"}"),
    QStringLiteral("finalAnswer {\"answer\":\"done \u20AC\",\"run_id\":\"run-7\"}"),
};

} // namespace

class TestStream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void startRequest_data();
    void startRequest();
    void sampleAnswerInOneChunk();
    void sampleAnswerSplitAnywhere();
    void sampleAnswerByteByByte();
    void meta_data();
    void meta();
    void noFinalFrameGivesNone();
    void laterFinalReplacesEarlier();
    void unreadableFinalEndsRun();
    void largeFramesKeepTheirOrder_data();
    void largeFramesKeepTheirOrder();
    void failedStart_data();
    void failedStart();
    void invalidUtf8GivesOneErrorEvent();
    void deepFinalFrameIsText();
    void droppedStreamKeepsPayloadSoFar();
    void unreachableServer();

    void cancelAfterMetaSendsOneStop();
    void cancelUsesStartTokenOnlyWithoutCurrent_data();
    void cancelUsesStartTokenOnlyWithoutCurrent();
    void cancelBeforeMetaSendsNoStop();
    void cancelFromEventHandler();
    void deletingRunCompletesOutcome();
    void cancelThenDropLikeAClosingPage();

    void injectNeedsRunIdAndText_data();
    void injectNeedsRunIdAndText();
    void injectRequest();
    void injectAnswers_data();
    void injectAnswers();

    void attachRequest();
    void attachFailuresAreSilent_data();
    void attachFailuresAreSilent();
    void attachCancelledWhileRenewing();
    void dotRunIdsEndQuietly_data();
    void dotRunIdsEndQuietly();

    void runsStreamSideBySide();

private:
    // Queues a streaming answer for the start request before creating the run, so the request
    // finds it; the run is a child of m_owner.
    LoopRun *startRun(FakeStream **stream, int status = 200, FakeHeaders headers = {});

    std::unique_ptr<FakeServer> m_server;
    HookRenewer m_renewer;
    std::unique_ptr<ApiSession> m_session;
    std::unique_ptr<QObject> m_owner; // parent of the runs of one test
};

void TestStream::init()
{
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_session = std::make_unique<ApiSession>();
    g_session = m_session.get();
    m_owner = std::make_unique<QObject>();
    m_session->setAddress(m_server->baseUrl());
    m_session->setToken(QStringLiteral("tok-1"));
    g_sessionExpired = 0;
    g_renewals = 0;
    g_renewalsDone = 0;
    g_renewTo.reset();
    g_renewDelayMs = 0;
    // No context object, so the counter runs as long as the session lives.
    QObject::connect(m_session.get(), &ApiSession::expired, [] { ++g_sessionExpired; });
    m_session->setRenewer(&m_renewer);
}

void TestStream::cleanup()
{
    // Clears the handler dotRunIdsEndQuietly installs, so it cannot fire with a pointer into a
    // finished case.
    async::setSpawnErrorHandler({});
    m_owner.reset();
    // Let stop requests and deferred deletions finish before the server goes.
    QTest::qWait(20);
    m_server.reset();
    g_session = nullptr;
    m_session.reset();
}

LoopRun *TestStream::startRun(FakeStream **stream, int status, FakeHeaders headers)
{
    *stream = m_server->enqueueStream("POST", "/agent/loop/stream", status, std::move(headers));
    return new LoopRun(m_session.get(), sampleRequest(), m_owner.get());
}

void TestStream::startRequest_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("hasToken");
    QTest::newRow("token") << "tok-9" << true;
    // An empty token still sends an Authorization header, while a signed-out session sends none.
    QTest::newRow("empty token") << "" << true;
    QTest::newRow("signed out") << "" << false;
}

void TestStream::startRequest()
{
    QFETCH(QString, token);
    QFETCH(bool, hasToken);
    m_session->setToken(hasToken ? std::optional<QString>(token) : std::nullopt);
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    QCOMPARE(m_server->requestCount(), 0); // nothing is sent before the constructor returned
    QVERIFY(waits::until([&] { return stream->isStarted(); }));
    const FakeRequest request = m_server->requests().at(0);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.rawPath, QByteArray("/agent/loop/stream"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.hasHeader("Authorization"), hasToken);
    if (hasToken)
        QCOMPARE(request.header("Authorization"), ("Bearer " + token.toUtf8()).trimmed()); // the server trims
    QCOMPARE(request.body, json::dump(sampleRequest().toJson()));
    QCOMPARE(g_renewals, 0); // the caller renews before a start
    stream->finish();
    // A stream that ends without any frame gives no outcome.
    QCOMPARE(outcome(run), std::nullopt);
}

void TestStream::sampleAnswerInOneChunk()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    stream->write(sampleAnswer);
    stream->finish();
    const std::optional<FinalPayload> final = outcome(run);
    QCOMPARE(log.lines(), sampleLines);
    QVERIFY(log.closed());
    QVERIFY(final);
    QCOMPARE(final->answer, QStringLiteral("done \u20AC"));
    QCOMPARE(run->runId(), std::optional<QString>(QStringLiteral("run-7")));
    QCOMPARE(run->userTurnId(), std::optional<QString>(QStringLiteral("ut-1")));
    QCOMPARE(run->transcript(), std::optional<QString>(QStringLiteral("complete")));
}

void TestStream::sampleAnswerSplitAnywhere()
{
    // Every cut of the answer into two chunks, each sent separately: inside frames, separators
    // and multi-byte characters alike.
    for (qsizetype cut = 1; cut < sampleAnswer.size(); cut += 3) {
        FakeStream *stream = nullptr;
        LoopRun *run = startRun(&stream);
        EventLog log(run);
        QVERIFY(waits::until([&] { return stream->isStarted(); }));
        stream->write(sampleAnswer.first(cut));
        // Gives the first chunk time to arrive and be read before the second is sent.
        QTest::qWait(2);
        stream->write(sampleAnswer.sliced(cut));
        stream->finish();
        const std::optional<FinalPayload> final = outcome(run);
        QVERIFY2(log.lines() == sampleLines,
                 qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(log.lines().join(" | "))));
        QVERIFY(final);
        // Deletes each run before the next cut so runs do not pile up under m_owner; the log is
        // destroyed after it at the end of the iteration.
        delete run;
    }
}

void TestStream::sampleAnswerByteByByte()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    QVERIFY(waits::until([&] { return stream->isStarted(); }));
    // Processing events after each byte lets each one reach the reader apart from the next.
    for (char c : sampleAnswer) {
        stream->write(QByteArray(1, c));
        QCoreApplication::processEvents();
    }
    stream->finish();
    QVERIFY(outcome(run));
    QCOMPARE(log.lines(), sampleLines);
}

void TestStream::meta_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("runId");
    QTest::addColumn<QString>("userTurnId");
    QTest::addColumn<QString>("transcript");
    const QString none = QStringLiteral("<none>");
    // A turn id of letters, digits, ':', '.', '_' and '-' is accepted along with the transcript.
    QTest::newRow("all three") << QByteArray(
        R"({"run_id":"r1","user_turn_id":"ct-ab:c.d_e-f","transcript":"complete"})")
                               << "r1"
                               << "ct-ab:c.d_e-f"
                               << "complete";
    // A rejected turn id also discards the transcript, while the run id is kept.
    QTest::newRow("bad turn id") << QByteArray(R"({"run_id":"r1","user_turn_id":"-bad","transcript":"complete"})")
                                 << "r1" << none << none;
    QTest::newRow("turn id with blank") << QByteArray(R"({"run_id":"r1","user_turn_id":"a b","transcript":"x"})")
                                        << "r1" << none << none;
    QTest::newRow("turn id with line feed")
        << QByteArray(R"({"user_turn_id":"abc\n","transcript":"x"})") << none << none << none;
    // 129 characters are rejected and 128 accepted, so 128 is the longest turn id.
    QTest::newRow("turn id too long") << QByteArray(R"({"user_turn_id":")" + QByteArray(129, 'a') + R"("})") << none
                                      << none << none;
    QTest::newRow("turn id longest") << QByteArray(R"({"user_turn_id":")" + QByteArray(128, 'a') + R"("})") << none
                                     << QString(128, QLatin1Char('a')) << none;
    QTest::newRow("transcript not text") << QByteArray(R"({"user_turn_id":"u1","transcript":5})") << none << "u1"
                                         << none;
    // A run id that is not text is not kept, and a turn id of 7 is rejected too.
    QTest::newRow("run id not text") << QByteArray(R"({"run_id":5,"user_turn_id":7})") << none << none << none;
    QTest::newRow("not a map") << QByteArray(R"(["run_id","r1"])") << none << none << none;
    QTest::newRow("not JSON") << QByteArray("run_id r1") << none << none << none;
}

void TestStream::meta()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, runId);
    QFETCH(QString, userTurnId);
    QFETCH(QString, transcript);
    const QString none = QStringLiteral("<none>");
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    // The say frame after the meta frame gives something to wait for; once it arrives the meta
    // frame has been read.
    stream->write("event: meta\ndata: " + data + "\n\nevent: say\ndata: after\n\n");
    QVERIFY(waits::until([&] { return !log.events.isEmpty(); }));
    QCOMPARE(log.kinds(), QStringList{"say"}); // the meta frame itself is no event
    QCOMPARE(run->runId().value_or(none), runId);
    QCOMPARE(run->userTurnId().value_or(none), userTurnId);
    QCOMPARE(run->transcript().value_or(none), transcript);
    stream->finish();
    // Lets the run complete before cleanup.
    outcome(run);
}

void TestStream::noFinalFrameGivesNone()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    // A final frame that is not a map is broadcast but is no outcome; an unterminated one is lost.
    stream->write("event: say\ndata: hi\n\nevent: final\ndata: \"text\"\n\nevent: final\ndata: {\"answer\":\"lost\"}");
    stream->finish();
    QCOMPARE(outcome(run), std::nullopt);
    // The final frame holding a string is still delivered as finalAnswer.
    QCOMPARE(log.kinds(), (QStringList{"say", "finalAnswer"}));
    QVERIFY(log.closed());
}

void TestStream::laterFinalReplacesEarlier()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    // Both finals are readable maps; the outcome is the last one received.
    stream->write("event: final\ndata: {\"answer\":\"one\"}\n\nevent: final\ndata: {\"answer\":\"two\"}\n\n");
    stream->finish();
    const std::optional<FinalPayload> final = outcome(run);
    QVERIFY(final);
    QCOMPARE(final->answer, QStringLiteral("two"));
}

void TestStream::unreadableFinalEndsRun()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    // An answer that is not text makes the final unreadable: an error event naming the member
    // follows, reading stops so "say after" never arrives, and the outcome keeps the earlier good
    // final.
    stream->write("event: final\ndata: {\"answer\":\"good\"}\n\n"
                  "event: final\ndata: {\"answer\":5}\n\n"
                  "event: say\ndata: after\n\n");
    const std::optional<FinalPayload> final = outcome(run);
    QCOMPARE(log.kinds(), (QStringList{"finalAnswer", "error"}));
    QVERIFY2(log.events[1].text().contains(QLatin1String("answer")), qPrintable(log.events[1].text()));
    QVERIFY(final);
    QCOMPARE(final->answer, QStringLiteral("good"));                // the payload received so far
    QVERIFY(waits::until([&] { return stream->clientAborted(); })); // the run stopped reading
}

namespace {

// A frame whose data is a map with one text member of `units` letters (read off the UI thread
// when large).
QByteArray bigFrame(const char *event, const char *key, int units, const QByteArray &more = {})
{
    return QByteArray("event: ") + event + "\ndata: {" + more + "\"" + key + "\":\"" + QByteArray(units, 'a')
           + "\"}\n\n";
}

} // namespace

void TestStream::largeFramesKeepTheirOrder_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("events"); // kind and the size of its text
    QTest::addColumn<QString>("answer");     // of the outcome; null for none
    // 3 << 20 is 3145728 characters. A finalAnswer's size shows as 0 because its text is not
    // compared, and an error event appears as just "error".
    const int big = 3 << 20;
    QTest::newRow("small after large") << QByteArray("event: token\ndata: {\"text\":\"a\"}\n\n")
                                              + bigFrame("token", "text", big)
                                              + "event: token\ndata: {\"text\":\"bb\"}\n\nevent: say\ndata: ccc\n\n"
                                       << QStringList{"token 1", "token 3145728", "token 2", "say 3"} << QString();
    // A small final arriving after a large one still ends as the outcome, so large frames do not
    // overtake later small ones.
    QTest::newRow("small final after a large one")
        << bigFrame("final", "answer", big) + "event: final\ndata: {\"answer\":\"two\"}\n\n"
        << QStringList{"finalAnswer 0", "finalAnswer 0"} << QStringLiteral("two");
    QTest::newRow("large final last") << QByteArray("event: final\ndata: {\"answer\":\"one\"}\n\n")
                                             + bigFrame("final", "answer", big)
                                      << QStringList{"finalAnswer 0", "finalAnswer 0"} << QString(big, u'a');
    // The large unreadable final ends the run after its error event: "say after" is never
    // delivered and the earlier good answer stays the outcome.
    QTest::newRow("unreadable large final ends the run")
        << QByteArray("event: final\ndata: {\"answer\":\"good\"}\n\n") + bigFrame("final", "pad", big, "\"answer\":5,")
               + "event: say\ndata: after\n\n"
        << QStringList{"finalAnswer 0", "error"} << QStringLiteral("good");
    QTest::newRow("large text that is not JSON")
        << QByteArray("event: say\ndata: ") + QByteArray(big, 'z') + "\n\nevent: say\ndata: z\n\n"
        << QStringList{"say 3145728", "say 1"} << QString();
}

void TestStream::largeFramesKeepTheirOrder()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, events);
    QFETCH(QString, answer);
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    // The meta frame sets run id "run-9", checked at the end.
    stream->write(QByteArray("event: meta\ndata: {\"run_id\":\"run-9\"}\n\n") + body);
    stream->finish();
    const std::optional<FinalPayload> final = outcome(run);
    QStringList got;
    for (const LoopEvent &e : log.events)
        got << (e.kind == LoopKind::error
                    ? QStringLiteral("error")
                    : models::loopKindName(e.kind) + QLatin1Char(' ')
                          + QString::number(e.kind == LoopKind::finalAnswer ? 0 : e.text().size()));
    QCOMPARE(got, events);
    // A null answer cell means the run must give no outcome.
    QCOMPARE(final.has_value(), !answer.isNull());
    if (final)
        QVERIFY(final->answer == answer);
    QCOMPARE(run->runId(), std::optional<QString>(QStringLiteral("run-9")));
}

void TestStream::failedStart_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expired");
    // The error text is "ApiException(status): " and then the server's detail when it is usable,
    // else "stream failed"; only a 401 makes the session report expiry.
    QTest::newRow("401 empty") << 401 << QByteArray() << QByteArray() << "ApiException(401): stream failed" << 1;
    // A detail string is trimmed before use.
    QTest::newRow("500 detail") << 500 << QByteArray(R"({"detail":"  model is down \n"})")
                                << QByteArray("application/json") << "ApiException(500): model is down" << 0;
    QTest::newRow("422 detail list") << 422
                                     << QByteArray(R"({"detail":[{"loc":["body","message"],"msg":"field required"}]})")
                                     << QByteArray("application/json") << "ApiException(422): message: field required"
                                     << 0;
    QTest::newRow("detail null") << 500 << QByteArray(R"({"detail":null,"error":"x"})")
                                 << QByteArray("application/json") << "ApiException(500): stream failed" << 0;
    QTest::newRow("detail blank") << 500 << QByteArray(R"({"detail":"   "})") << QByteArray("application/json")
                                  << "ApiException(500): stream failed" << 0;
    QTest::newRow("json list") << 400 << QByteArray(R"(["detail"])") << QByteArray("application/json")
                               << "ApiException(400): stream failed" << 0;
    QTest::newRow("html") << 502 << QByteArray("<html>bad gateway</html>") << QByteArray("text/html")
                          << "ApiException(502): stream failed" << 0;
    QTest::newRow("blank") << 503 << QByteArray(" \n ") << QByteArray("text/plain")
                           << "ApiException(503): stream failed" << 0;
    // Only 200 opens a stream, so 204 fails like any error status.
    QTest::newRow("204 is not 200") << 204 << QByteArray() << QByteArray() << "ApiException(204): stream failed" << 0;
    QTest::newRow("401 detail") << 401 << QByteArray(R"({"detail":"token expired"})") << QByteArray("application/json")
                                << "ApiException(401): token expired" << 1;
}

void TestStream::failedStart()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, text);
    QFETCH(int, expired);
    // A plain, non-streaming answer, so the start fails at once.
    m_server->enqueue("POST", "/agent/loop/stream", FakeAnswer::raw(status, body, contentType));
    auto *run = new LoopRun(m_session.get(), sampleRequest(), m_owner.get());
    EventLog log(run);
    QCOMPARE(outcome(run), std::nullopt);
    QCOMPARE(log.kinds(), QStringList{"error"});
    // The error payload is exactly a map with one member "text".
    QCOMPARE(json::dumpText(log.events[0].payload), json::dumpText(Json{{"text", json::toStd(text)}}));
    QCOMPARE(g_sessionExpired, expired);
    QVERIFY(log.closed());
}

void TestStream::invalidUtf8GivesOneErrorEvent()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    // A multi-byte character cut after its first byte C3; the pause makes the rest arrive as a
    // separate chunk.
    stream->write("event: final\ndata: {\"answer\":\"kept\"}\n\nevent: say\ndata: bad \xC3");
    QTest::qWait(5);
    // 0x28 cannot continue that character, so the frame is invalid UTF-8: one error event follows,
    // "after" is never delivered, and the final already received stays the outcome.
    stream->write("\x28\n\nevent: say\ndata: after\n\n");
    stream->finish();
    const std::optional<FinalPayload> final = outcome(run);
    QCOMPARE(log.kinds(), (QStringList{"finalAnswer", "error"}));
    QVERIFY2(log.events[1].text().startsWith(QLatin1String("FormatException: ")), qPrintable(log.events[1].text()));
    QVERIFY(final);
    QCOMPARE(final->answer, QStringLiteral("kept"));
}

// Tool arguments nested 100,000 deep would overflow the stack of every reader after the parser: the
// frame is no JSON to the run, so it counts as text and is no outcome.
void TestStream::deepFinalFrameIsText()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    const QByteArray deep =
        R"({"answer":"deep","pending_client_tools":{"request_id":"r","calls":[{"name":"t","arguments":{"a":)"
        + deepListText(100000) + "}}]}}";
    stream->write("event: final\ndata: {\"answer\":\"kept\"}\n\nevent: final\ndata: " + deep + "\n\n");
    stream->finish();
    const std::optional<FinalPayload> final = outcome(run);
    QCOMPARE(log.kinds(), (QStringList{"finalAnswer", "finalAnswer"}));
    // The payload is a JSON string holding the raw frame data, not a parsed map.
    QVERIFY(log.events[1].payload.is_string());
    QCOMPARE(log.events[1].text(), QString::fromUtf8(deep));
    QVERIFY(final);
    QCOMPARE(final->answer, QStringLiteral("kept"));
}

void TestStream::droppedStreamKeepsPayloadSoFar()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    stream->write("event: final\ndata: {\"answer\":\"so far\"}\n\nevent: say\ndata: half");
    QVERIFY(waits::until([&] { return !log.events.isEmpty(); }));
    // Dropping the connection in the middle of a frame gives one error event with some text; the
    // half frame is never delivered and the final so far stays the outcome.
    stream->drop();
    const std::optional<FinalPayload> final = outcome(run);
    QCOMPARE(log.kinds(), (QStringList{"finalAnswer", "error"}));
    QVERIFY(!log.events[1].text().isEmpty());
    QVERIFY(final);
    QCOMPARE(final->answer, QStringLiteral("so far"));
}

void TestStream::unreachableServer()
{
    // Port 0 picks a free port; closing it right away leaves nothing listening there, so the
    // connection fails.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    m_session->setAddress(QStringLiteral("http://127.0.0.1:%1").arg(port));
    auto *run = new LoopRun(m_session.get(), sampleRequest(), m_owner.get());
    EventLog log(run);
    QCOMPARE(outcome(run), std::nullopt);
    QCOMPARE(log.kinds(), QStringList{"error"});
    QVERIFY(!log.events[0].text().isEmpty());
}

void TestStream::cancelAfterMetaSendsOneStop()
{
    // The run id "run/7 x" is sent as one path segment, with "/" as %2F and the blank as %20; a
    // default answer serves any number of stops.
    m_server->setDefault("POST", "/agent/runs/run%2F7%20x/stop", FakeAnswer::json(200, Json{{"ok", true}}));
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    stream->write("event: meta\ndata: {\"run_id\":\"run/7 x\"}\n\nevent: say\ndata: hi\n\n");
    QVERIFY(waits::until([&] { return !log.events.isEmpty(); }));
    m_session->setToken(QStringLiteral("tok-renewed")); // a renewal after the start
    run->cancel();
    QVERIFY(!log.closed()); // listeners hear of it from the event loop, not inside cancel()
    QVERIFY(run->isCancelled());
    QVERIFY(run->isClosed());
    // Cancelling clears the run id.
    QCOMPARE(run->runId(), std::nullopt);
    run->cancel(); // a second cancel sends nothing
    QCOMPARE(outcome(run), std::nullopt);
    QVERIFY(waits::until([&] { return stream->clientAborted(); }));
    QVERIFY(waits::until([&] { return !m_server->requests("POST", "/agent/runs/run%2F7%20x/stop").isEmpty(); }));
    QVERIFY(m_server->sync(m_session->network())); // a second stop would have come before this
    const QList<FakeRequest> stops = m_server->requests("POST", "/agent/runs/run%2F7%20x/stop");
    QCOMPARE(stops.size(), 1);
    // The stop carries the session's token as it is at cancel time, not the one the start used.
    QCOMPARE(stops[0].header("Authorization"), QByteArray("Bearer tok-renewed"));
    // The stop is a POST without a body or content type.
    QVERIFY(!stops[0].hasHeader("Content-Type"));
    QVERIFY(stops[0].body.isEmpty());
    stream->write("event: say\ndata: late\n\n");
    QVERIFY(m_server->sync(m_session->network())); // answered after the late chunk was written
    QCOMPARE(log.kinds(), QStringList{"say"});     // no error event for the abort, nothing after it
    QVERIFY(log.closed());
}

void TestStream::cancelUsesStartTokenOnlyWithoutCurrent_data()
{
    QTest::addColumn<bool>("startToken");
    QTest::addColumn<QByteArray>("header");
    // The token the run started with is used only when the session has none at cancel time; with
    // no token at either time no header is sent.
    QTest::newRow("signed out during the run") << true << QByteArray("Bearer tok-1");
    QTest::newRow("no token at all") << false << QByteArray();
}

void TestStream::cancelUsesStartTokenOnlyWithoutCurrent()
{
    QFETCH(bool, startToken);
    QFETCH(QByteArray, header);
    if (!startToken)
        m_session->setToken(std::nullopt);
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    stream->write("event: meta\ndata: {\"run_id\":\"r9\"}\n\ndata: x\n\n");
    QVERIFY(waits::until([&] { return !log.events.isEmpty(); }));
    m_session->setToken(std::nullopt);
    run->cancel();
    QVERIFY(waits::until([&] { return !m_server->requests("POST", "/agent/runs/r9/stop").isEmpty(); }));
    const FakeRequest stop = m_server->requests("POST", "/agent/runs/r9/stop").at(0);
    QCOMPARE(stop.hasHeader("Authorization"), startToken);
    QCOMPARE(stop.header("Authorization"), header);
}

void TestStream::cancelBeforeMetaSendsNoStop()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    QVERIFY(waits::until([&] { return stream->isStarted(); }));
    // No meta frame has arrived, so no run id is known: the stream is aborted and no stop is sent,
    // leaving the start as the only request.
    run->cancel();
    QCOMPARE(outcome(run), std::nullopt);
    QVERIFY(waits::until([&] { return stream->clientAborted(); }));
    QVERIFY(m_server->sync(m_session->network())); // a stop would have come before this
    QCOMPARE(m_server->requestCount(), 1);
    QVERIFY(log.events.isEmpty());
}

void TestStream::cancelFromEventHandler()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    QStringList seen;
    // Cancels twice from inside the handler of the first event.
    connect(run, &LoopRun::events, run, [&](const LoopEvent &e) {
        seen << e.text();
        run->cancel();
        run->cancel();
    });
    stream->write("event: meta\ndata: {\"run_id\":\"r1\"}\n\ndata: one\n\ndata: two\n\n");
    QCOMPARE(outcome(run), std::nullopt);
    QVERIFY(waits::until([&] { return !m_server->requests("POST", "/agent/runs/r1/stop").isEmpty(); }));
    stream->write("data: three\n\n");
    QVERIFY(m_server->sync(m_session->network())); // after "three" and after a second stop
    QVERIFY(!seen.isEmpty());
    // The meta frame gives no event, so the first event is "one".
    QCOMPARE(seen.first(), QStringLiteral("one"));
    QVERIFY(!seen.contains(QStringLiteral("three")));
    QCOMPARE(m_server->requests("POST", "/agent/runs/r1/stop").size(), 1);
}

void TestStream::deletingRunCompletesOutcome()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    // The completion handle is taken while the run exists, so the outcome can be awaited after the
    // handler deletes it.
    const Completion<std::optional<FinalPayload>> done = run->done();
    bool deleted = false;
    connect(run, &LoopRun::events, run, [&](const LoopEvent &) {
        if (!deleted) {
            deleted = true;
            delete run; // a listener may drop the run from inside its handler
        }
    });
    // Deleting the run from the first event completes its outcome with the final received so far
    // and aborts the stream.
    stream->write("event: final\ndata: {\"answer\":\"a\"}\n\ndata: more\n\n");
    const std::optional<FinalPayload> final = outcomeOf(done);
    QVERIFY(deleted);
    QVERIFY(final);
    QCOMPARE(final->answer, QStringLiteral("a"));
    QVERIFY(waits::until([&] { return stream->clientAborted(); }));
}

void TestStream::cancelThenDropLikeAClosingPage()
{
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    stream->write("event: meta\ndata: {\"run_id\":\"r5\"}\n\ndata: x\n\n");
    QVERIFY(waits::until([&] { return !log.events.isEmpty(); }));
    // Taken before the delete so the outcome can still be awaited once the run is gone.
    const Completion<std::optional<FinalPayload>> done = run->done();
    run->cancel();
    // A cancel directly followed by deletion still sends the stop for "r5".
    delete run;
    QCOMPARE(outcomeOf(done), std::nullopt);
    QVERIFY(waits::until([&] { return !m_server->requests("POST", "/agent/runs/r5/stop").isEmpty(); }));
    QVERIFY(waits::until([&] { return stream->clientAborted(); }));
}

void TestStream::injectNeedsRunIdAndText_data()
{
    QTest::addColumn<QString>("runId");
    QTest::addColumn<QString>("text");
    // An injection needs a run id and text that is not blank after trimming; otherwise nothing is
    // sent and no renewal starts.
    QTest::newRow("no run id") << ""
                               << "more please";
    QTest::newRow("blank text") << "r1"
                                << " \t\n ";
    QTest::newRow("empty text") << "r1"
                                << "";
}

void TestStream::injectNeedsRunIdAndText()
{
    QFETCH(QString, runId);
    QFETCH(QString, text);
    m_server->setDefault("POST", "/agent/inject", FakeAnswer::json(200, Json{{"ok", true}}));
    // waitTask yields the injection's success; here it must be false.
    QVERIFY(!waitTask(stream::injectToRunId(m_session.get(), runId, text, QStringLiteral("ct-1"))));

    // The same through a run: before "meta" there is no run id.
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    // An empty run id row sends no meta frame, so the run has no run id; the log is dropped again
    // at the end of the block.
    if (!runId.isEmpty()) {
        EventLog log(run);
        stream->write("event: meta\ndata: {\"run_id\":\"" + runId.toUtf8() + "\"}\n\ndata: x\n\n");
        QVERIFY(waits::until([&] { return !log.events.isEmpty(); }));
    }
    QVERIFY(!waitTask(run->inject(text, QStringLiteral("ct-1"))));
    QVERIFY(m_server->sync(m_session->network())); // an injection sent anyway would have come first
    QVERIFY(m_server->requests("POST", "/agent/inject").isEmpty());
    QCOMPARE(g_renewals, 0);
    stream->finish();
    outcome(run);
}

void TestStream::injectRequest()
{
    m_server->enqueue("POST", "/agent/inject", FakeAnswer::json(200, Json{{"ok", true}}));
    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    stream->write("event: meta\ndata: {\"run_id\":\"r1\"}\n\ndata: x\n\n");
    QVERIFY(waits::until([&] { return !log.events.isEmpty(); }));
    // Injection renews the token first, and the renewal switches it to "tok-2".
    g_renewTo = QStringLiteral("tok-2");
    QVERIFY(waitTask(run->inject(QStringLiteral("  also this  "), QStringLiteral("ct-9"))));
    QCOMPARE(g_renewals, 1);
    const FakeRequest inject = m_server->requests("POST", "/agent/inject").at(0);
    QCOMPARE(inject.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(inject.header("Authorization"), QByteArray("Bearer tok-2")); // the token after renewal
    // The message is sent as given, blanks included, even though the blank check trims it.
    QCOMPARE(inject.body, QByteArray(R"({"run_id":"r1","message":"  also this  ","client_turn_id":"ct-9"})"));
    // The stream went on meanwhile: an injection is a request of its own.
    stream->write("data: y\n\n");
    QVERIFY(waits::until([&] { return log.events.size() == 2; }));
    stream->finish();
    outcome(run);
}

void TestStream::injectAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    // Only a 200 answer whose body is a map with "ok" set to JSON true counts as success.
    QTest::newRow("ok true") << 200 << QByteArray(R"({"ok":true})") << true;
    QTest::newRow("ok false") << 200 << QByteArray(R"({"ok":false})") << false;
    QTest::newRow("ok text") << 200 << QByteArray(R"({"ok":"true"})") << false;
    QTest::newRow("ok one") << 200 << QByteArray(R"({"ok":1})") << false;
    QTest::newRow("no ok") << 200 << QByteArray(R"({})") << false;
    QTest::newRow("list") << 200 << QByteArray(R"([{"ok":true}])") << false;
    QTest::newRow("not JSON") << 200 << QByteArray("ok") << false;
    QTest::newRow("empty") << 200 << QByteArray() << false;
    QTest::newRow("201") << 201 << QByteArray(R"({"ok":true})") << false;
    QTest::newRow("401") << 401 << QByteArray(R"({"detail":"expired"})") << false;
    QTest::newRow("500") << 500 << QByteArray(R"({"ok":true})") << false;
}

void TestStream::injectAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    m_server->enqueue("POST", "/agent/inject", FakeAnswer::raw(status, body, "application/json"));
    QCOMPARE(waitTask(stream::injectToRunId(m_session.get(), QStringLiteral("r1"), QStringLiteral("hi"),
                                            QStringLiteral("ct-1"))),
             ok);
    QCOMPARE(g_sessionExpired, 0); // an injection ignores a 401
}

void TestStream::attachRequest()
{
    // Attaching renews the token before its request, unlike a start, so one renewal is expected
    // and the fresh token is sent.
    g_renewTo = QStringLiteral("tok-fresh");
    FakeStream *stream = m_server->enqueueStream("GET", "/agent/runs/a%2Fb%20%C3%BC/attach");
    LoopRun *run = LoopRun::attach(m_session.get(), QStringLiteral("a/b \u00FC"), m_owner.get());
    QCOMPARE(run->runId(), std::optional<QString>(QStringLiteral("a/b \u00FC"))); // known from the start
    EventLog log(run);
    stream->write("event: say\ndata: {\"text\":\"again\"}\n\nevent: final\ndata: {\"answer\":\"ok\"}\n\n");
    stream->finish();
    const std::optional<FinalPayload> final = outcome(run);
    QVERIFY(final);
    QCOMPARE(final->answer, QStringLiteral("ok"));
    QCOMPARE(log.kinds(), (QStringList{"say", "finalAnswer"}));
    QCOMPARE(g_renewals, 1);
    const FakeRequest request = m_server->requests().at(0);
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.rawPath, QByteArray("/agent/runs/a%2Fb%20%C3%BC/attach"));
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-fresh"));
    // The attach is a GET without a content type.
    QVERIFY(!request.hasHeader("Content-Type"));
}

void TestStream::attachFailuresAreSilent_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<int>("expired");
    QTest::addColumn<QStringList>("kinds");
    // Attach failures add no error event; a 401 still reports expiry, and events received before
    // the failure remain.
    QTest::newRow("404") << 404 << QByteArray(R"({"detail":"no such run"})") << false << 0 << QStringList();
    QTest::newRow("401") << 401 << QByteArray() << false << 1 << QStringList();
    QTest::newRow("500") << 500 << QByteArray("oops") << false << 0 << QStringList();
    QTest::newRow("bad UTF-8") << 200 << QByteArray("data: one\n\ndata: \xFF\n\n") << false << 0
                               << QStringList{"message"};
    QTest::newRow("bad final") << 200
                               << QByteArray("data: one\n\nevent: final\ndata: {\"trace_cursor\":1,\"answer\":[]}\n\n")
                               << false << 0 << QStringList{"message"};
    QTest::newRow("dropped") << 200 << QByteArray("data: one\n\n") << true << 0 << QStringList{"message"};
}

void TestStream::attachFailuresAreSilent()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, drop);
    QFETCH(int, expired);
    QFETCH(QStringList, kinds);
    // Served as an event stream, so the 200 rows are read frame by frame before failing.
    FakeStream *stream = m_server->enqueueStream("GET", "/agent/runs/r1/attach", status,
                                                 {{"Content-Type", "text/event-stream"}});
    LoopRun *run = LoopRun::attach(m_session.get(), QStringLiteral("r1"), m_owner.get());
    EventLog log(run);
    stream->write(body);
    if (drop) {
        QVERIFY(waits::until([&] { return !log.events.isEmpty(); }));
        stream->drop();
    } else {
        stream->finish();
    }
    QCOMPARE(outcome(run), std::nullopt);
    QCOMPARE(log.kinds(), kinds);
    QCOMPARE(g_sessionExpired, expired);
    QVERIFY(log.closed());
}

void TestStream::attachCancelledWhileRenewing()
{
    // A cancel while the renewal is still under way: the stop goes out, the attach never does.
    g_renewDelayMs = 50;
    // The renewal sleeps 50 ms, so the cancel right after the attach lands while it is still under
    // way.
    LoopRun *run = LoopRun::attach(m_session.get(), QStringLiteral("r1"), m_owner.get());
    run->cancel();
    QCOMPARE(outcome(run), std::nullopt);
    // The attach would go out once the renewal is over, before the sync.
    QVERIFY(waits::until([] { return g_renewalsDone == 1; }));
    QVERIFY(m_server->sync(m_session->network()));
    const QList<FakeRequest> requests = m_server->requests();
    // Only the stop reached the server; the attach was dropped once the renewal finished.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].rawPath, QByteArray("/agent/runs/r1/stop"));
}

void TestStream::dotRunIdsEndQuietly_data()
{
    QTest::addColumn<QString>("runId");
    QTest::newRow("dot") << ".";
    QTest::newRow("two dots") << "..";
}

void TestStream::dotRunIdsEndQuietly()
{
    // "." and ".." cannot be sent as one path component (they would address another resource):
    // re-attaching such a run ends it at once, without an event, and cancelling it sends no stop.
    QFETCH(QString, runId);
    // Counts errors reaching the spawn error handler; the handler cannot capture, so it reaches
    // this counter through a static pointer that cleanup stops using by clearing the handler.
    int reported = 0;
    static int *reports = nullptr;
    reports = &reported;
    async::setSpawnErrorHandler([](std::exception_ptr) { ++*reports; });

    LoopRun *attached = LoopRun::attach(m_session.get(), runId, m_owner.get());
    EventLog attachedLog(attached);
    // The attached run completes without any request reaching the server.
    QVERIFY(waits::until([&] { return attached->done().isDone(); }));
    QCOMPARE(outcome(attached), std::nullopt);
    QVERIFY(attachedLog.events.isEmpty());
    QVERIFY(attachedLog.closed());

    FakeStream *stream = nullptr;
    LoopRun *run = startRun(&stream);
    EventLog log(run);
    stream->write("event: meta\ndata: {\"run_id\":\"" + runId.toUtf8() + "\"}\n\ndata: x\n\n");
    QVERIFY(waits::until([&] { return !log.events.isEmpty(); }));
    run->cancel();
    QCOMPARE(outcome(run), std::nullopt);
    QVERIFY(waits::until([&] { return stream->clientAborted(); }));
    QVERIFY(m_server->sync(m_session->network())); // a stop would have come before this
    QCOMPARE(m_server->requestCount(), 1);         // the start alone
    // Ending either run must leave nothing for the spawn error handler.
    QCOMPARE(reported, 0);
}

void TestStream::runsStreamSideBySide()
{
    // More open streams than one client keeps connections per host: none waits behind another,
    // and a plain request still goes through meanwhile.
    const int count = 8;
    QList<FakeStream *> streams;
    QList<LoopRun *> runs;
    QList<std::shared_ptr<EventLog>> logs;
    for (int i = 0; i < count; ++i) {
        FakeStream *s = nullptr;
        runs << startRun(&s);
        streams << s;
        // EventLog cannot be copied, so the list holds shared pointers to it.
        logs << std::make_shared<EventLog>(runs.last());
    }
    for (int i = 0; i < count; ++i)
        streams[i]->write("event: meta\ndata: {\"run_id\":\"r" + QByteArray::number(i) + "\"}\n\ndata: open\n\n");
    // Waits until every run has its first event, so all eight streams are open together.
    QVERIFY(waits::until([&] {
        for (const auto &log : logs)
            if (log->events.isEmpty())
                return false;
        return true;
    }));
    m_server->enqueue("POST", "/agent/inject", FakeAnswer::json(200, Json{{"ok", true}}));
    // A plain request sent while all eight streams are still open must still be answered.
    QVERIFY(waitTask(runs[0]->inject(QStringLiteral("hi"), QStringLiteral("ct-1"))));
    // Streams are taken in the order the requests arrived, which need not be the order of the runs.
    for (int i = 0; i < count; ++i) {
        // Each stream's final answer repeats the run id that same stream announced, so every run's
        // outcome must match its own run id, whichever stream served it.
        streams[i]->write("event: final\ndata: {\"answer\":\"r" + QByteArray::number(i) + "\"}\n\n");
        streams[i]->finish();
    }
    QSet<QString> ids;
    for (LoopRun *run : runs) {
        const std::optional<QString> runId = run->runId();
        QVERIFY(runId);
        const std::optional<FinalPayload> final = outcome(run);
        QVERIFY(final);
        QCOMPARE(final->answer, *runId);
        ids.insert(*runId);
    }
    // All eight run ids are distinct, so no stream was read by two runs.
    QCOMPARE(ids.size(), count);
}

// Runs the cases under a core application with no GUI.
QTEST_GUILESS_MAIN(TestStream)
#include "tst_stream.moc"
