/*
 * Checks the fake HTTP server against a real QNetworkAccessManager over loopback: routing by
 * method and target, the order in which queued answers, defaults and the 404 fallback are used,
 * the request log, delayed and dropped answers, streamed bodies, abort detection, connection reuse
 * and large uploads. init gives each test a freshly started server and client, get builds requests
 * on the server's base URL, and finishedIn waits for a reply under the shared time limit.
 * Streaming tests drive the server side step by step and wait for the stream to start before
 * writing to it.
 */
#include "fake_server.h"
#include "waits.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>

// The fake server is what every HTTP test stands on, so its own behaviour is checked against the
// real Qt client over loopback.
class TestFakeServer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void scriptedQueueThenDefaultThen404();
    void logsRawTargetHeadersAndBody();
    void exactTargetBeforePathRoute();
    void delayedAndDroppedAnswers();
    void chunkedStreamSplitsInsideCharacter();
    void closeDelimitedStream();
    void streamSeesClientAbort();
    void delayedAnswerSeesClientAbort();
    void keepAliveReusesConnection();
    void largeBodyReadByContentLength();

private:
    QNetworkReply *get(const QByteArray &target);
    static bool finishedIn(QNetworkReply *reply, int ms = waits::kLimitMs);

    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<QNetworkAccessManager> m_nam;
};

// Runs before each test, so no queued answer, default, log entry or open connection carries over
// from the previous test; the test stops here if the server cannot start.
void TestFakeServer::init()
{
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_nam = std::make_unique<QNetworkAccessManager>();
}

// Appends the target as given to the base URL; StrictMode makes a malformed target give an invalid
// URL instead of a corrected one.
QNetworkReply *TestFakeServer::get(const QByteArray &target)
{
    QNetworkRequest req(QUrl(m_server->baseUrl() + QString::fromLatin1(target), QUrl::StrictMode));
    return m_nam->get(req);
}

// True once the reply has finished within ms, false on timeout; callers turn false into a failed
// QVERIFY.
bool TestFakeServer::finishedIn(QNetworkReply *reply, int ms)
{
    return waits::until([reply] { return reply->isFinished(); }, ms);
}

void TestFakeServer::scriptedQueueThenDefaultThen404()
{
    // Two answers queued on the same route are served in order, one per request.
    m_server->enqueue("GET", "/a", FakeAnswer::json(200, Json{{"n", 1}}));
    m_server->enqueue("GET", "/a", FakeAnswer::raw(201, "two", "text/plain"));
    auto *r1 = get("/a");
    QVERIFY(finishedIn(r1));
    QCOMPARE(r1->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(r1->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("application/json"));
    QCOMPARE(r1->readAll(), QByteArray(R"({"n":1})"));
    auto *r2 = get("/a");
    QVERIFY(finishedIn(r2));
    QCOMPARE(r2->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    QCOMPARE(r2->readAll(), QByteArray("two"));
    // The last answer is not repeated.
    auto *r3 = get("/a");
    QVERIFY(finishedIn(r3));
    // With the queue used up and no default set, the server falls back to a 404 with a JSON detail
    // body.
    QCOMPARE(r3->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    QCOMPARE(r3->readAll(), QByteArray(R"({"detail":"not found"})"));
    // A default answers whenever the queue is empty.
    m_server->setDefault("GET", "/a", FakeAnswer::json(200, Json::array()));
    for (int i = 0; i < 2; ++i) {
        auto *r = get("/a");
        QVERIFY(finishedIn(r));
        QCOMPARE(r->readAll(), QByteArray("[]"));
    }
    // Five requests in all: the two queued ones, the 404, and the two served by the default; the
    // unmatched request is logged too.
    QCOMPARE(m_server->requests("GET", "/a").size(), 5);
}

void TestFakeServer::logsRawTargetHeadersAndBody()
{
    // The route is registered without the query, yet it still matches the target that carries one.
    m_server->enqueue("POST", "/x/a%2Fb%3F", FakeAnswer::json(200, Json::object()));
    QNetworkRequest req(QUrl(m_server->baseUrl() + QStringLiteral("/x/a%2Fb%3F?q=1"), QUrl::StrictMode));
    req.setRawHeader("Authorization", "Bearer t0k");
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const QByteArray body = QStringLiteral("{\"k\":\"é\"}").toUtf8();
    auto *reply = m_nam->post(req, body);
    QVERIFY(finishedIn(reply));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    const QList<FakeRequest> log = m_server->requests();
    QCOMPARE(log.size(), 1);
    QCOMPARE(log[0].method, QByteArray("POST"));
    // rawPath keeps the query and the percent escapes as sent; path() drops only the query.
    QCOMPARE(log[0].rawPath, QByteArray("/x/a%2Fb%3F?q=1"));
    QCOMPARE(log[0].path(), QByteArray("/x/a%2Fb%3F"));
    // Header lookup ignores case: the client sent Authorization.
    QCOMPARE(log[0].header("authorization"), QByteArray("Bearer t0k"));
    QVERIFY(!log[0].hasHeader("X-Absent"));
    QCOMPARE(log[0].body, body);
    // The body is logged as raw bytes and json() parses it, so the UTF-8 é survives the round
    // trip.
    QCOMPARE(log[0].json()["k"].get<std::string>(), std::string("é"));
}

void TestFakeServer::exactTargetBeforePathRoute()
{
    // Both defaults share a path; only the one whose target includes the query matches it exactly.
    m_server->setDefault("GET", "/r", FakeAnswer::raw(200, "path", "text/plain"));
    m_server->setDefault("GET", "/r?x=1", FakeAnswer::raw(200, "exact", "text/plain"));
    auto *a = get("/r?x=1");
    auto *b = get("/r?x=2");
    QVERIFY(finishedIn(a));
    QVERIFY(finishedIn(b));
    QCOMPARE(a->readAll(), QByteArray("exact"));
    // A query with no exact route falls back to the route for its path.
    QCOMPARE(b->readAll(), QByteArray("path"));
}

void TestFakeServer::delayedAndDroppedAnswers()
{
    // Held back 150 ms and sent with an extra header; the reply must still arrive whole.
    m_server->enqueue("GET", "/slow", FakeAnswer::json(200, 1).delayed(150).withHeader("X-A", "b"));
    // Qt resends a request once when the connection closes before any answer byte, so a drop that
    // must reach the caller is the route's default.
    m_server->setDefault("GET", "/gone", FakeAnswer::dropped());
    auto *slow = get("/slow");
    auto *gone = get("/gone");
    QVERIFY(finishedIn(slow));
    QVERIFY(finishedIn(gone));
    QCOMPARE(slow->error(), QNetworkReply::NoError);
    QCOMPARE(slow->rawHeader("X-A"), QByteArray("b"));
    QCOMPARE(slow->readAll(), QByteArray("1"));
    // A dropped answer leaves the client with an error and no status code at all.
    QVERIFY(gone->error() != QNetworkReply::NoError);
    QVERIFY(!gone->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    // At least one, since the client may have resent the request.
    QVERIFY(m_server->requests("GET", "/gone").size() >= 1);
}

void TestFakeServer::chunkedStreamSplitsInsideCharacter()
{
    FakeStream *stream = m_server->enqueueStream("POST", "/s", 200, {{"Content-Type", "text/event-stream"}});
    // In UTF-8 é takes two bytes and € three, so the byte cuts below can land inside a character.
    const QByteArray text = QStringLiteral("data: é€\n\n").toUtf8();
    stream->write(text.left(7)); // buffered until the request arrives; cuts "é" in half
    QNetworkRequest req(QUrl(m_server->baseUrl() + "/s"));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    auto *reply = m_nam->post(req, QByteArray("{}"));
    QByteArray got;
    connect(reply, &QIODevice::readyRead, this, [&] { got += reply->readAll(); });
    // The first chunk reaches the client once the request has started the stream, well before
    // finish.
    BX_TRY_VERIFY(stream->isStarted());
    BX_TRY_COMPARE(got, text.left(7));
    stream->write(text.mid(7, 2)); // cuts "€" after its first byte pair
    stream->write(text.mid(9));
    stream->finish();
    QVERIFY(finishedIn(reply));
    got += reply->readAll();
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // The split bytes arrive unchanged and in order, and decode correctly only once joined.
    QCOMPARE(got, text);
    QCOMPARE(QString::fromUtf8(got), QStringLiteral("data: é€\n\n"));
    QVERIFY(!stream->clientAborted());
}

void TestFakeServer::closeDelimitedStream()
{
    // No Content-Length and no chunking: the body ends when finish closes the connection.
    FakeStream *stream = m_server->enqueueStream("GET", "/c", 200, {}, FakeStream::CloseDelimited);
    auto *reply = get("/c");
    BX_TRY_VERIFY(stream->isStarted());
    stream->write("ab");
    stream->write("cd");
    stream->finish();
    QVERIFY(finishedIn(reply));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("abcd"));
}

void TestFakeServer::streamSeesClientAbort()
{
    FakeStream *stream = m_server->enqueueStream("GET", "/s");
    QSignalSpy aborted(stream, &FakeStream::aborted);
    auto *reply = get("/s");
    BX_TRY_VERIFY(stream->isStarted());
    stream->write("x");
    // Wait until the client holds data so the abort happens mid-stream, not before the answer
    // began.
    BX_TRY_VERIFY(reply->bytesAvailable() > 0);
    reply->abort();
    BX_TRY_VERIFY(stream->clientAborted());
    QCOMPARE(aborted.size(), 1);
    // The abort is also recorded on the logged request that started the stream.
    QVERIFY(m_server->requests().at(stream->requestIndex()).clientAborted());
    // A dropped stream is the server's doing, not the client's.
    FakeStream *cut = m_server->enqueueStream("GET", "/cut");
    auto *r2 = get("/cut");
    BX_TRY_VERIFY(cut->isStarted());
    // drop closes the connection from the server side while the stream is still open.
    cut->drop();
    QVERIFY(finishedIn(r2));
    QVERIFY(r2->error() != QNetworkReply::NoError);
    QVERIFY(!cut->clientAborted());
}

void TestFakeServer::delayedAnswerSeesClientAbort()
{
    // The 5 s delay outlasts the abort, so the server sees the client leave while it still holds
    // the answer.
    m_server->enqueue("GET", "/wait", FakeAnswer::json(200, 1).delayed(5000));
    QSignalSpy spy(m_server.get(), &FakeServer::clientAborted);
    auto *reply = get("/wait");
    // Abort only once the server has logged the request, otherwise there is no entry for it to
    // mark.
    BX_TRY_COMPARE(m_server->requestCount(), 1);
    reply->abort();
    BX_TRY_COMPARE(spy.size(), 1);
    const FakeRequest r = m_server->requests().at(0);
    QVERIFY(r.clientAborted());
    // The abort is stamped no earlier than the request's arrival.
    QVERIFY(r.abortedAtMs >= r.receivedAtMs);
}

void TestFakeServer::keepAliveReusesConnection()
{
    m_server->setDefault("GET", "/k", FakeAnswer::json(200, Json{{"ok", true}}));
    for (int i = 0; i < 3; ++i) {
        auto *r = get("/k");
        QVERIFY(finishedIn(r));
        QCOMPARE(r->error(), QNetworkReply::NoError);
        QCOMPARE(r->readAll(), QByteArray(R"({"ok":true})"));
    }
    // Three sequential requests share one connection, so the server must keep it open between
    // answers.
    QCOMPARE(m_server->connectionCount(), 1);
}

void TestFakeServer::largeBodyReadByContentLength()
{
    m_server->setDefault("PUT", "/big", FakeAnswer::json(200, 1));
    // 3 MiB, far more than one read, so the server must keep reading until Content-Length bytes
    // are in.
    const QByteArray body(3 * 1024 * 1024, 'z');
    auto *r = m_nam->put(QNetworkRequest(QUrl(m_server->baseUrl() + "/big")), body);
    // A longer limit than the default to give the upload time.
    QVERIFY(finishedIn(r, 20000));
    QCOMPARE(r->error(), QNetworkReply::NoError);
    QCOMPARE(m_server->requests().at(0).body.size(), body.size());
    // The connection stays usable after a big body.
    auto *again = get("/big");
    QVERIFY(finishedIn(again));
    // No GET route exists on /big, so a 404 here shows the next request was parsed on its own
    // after the big body.
    QCOMPARE(again->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
}

QTEST_GUILESS_MAIN(TestFakeServer)
#include "tst_fake_server.moc"
