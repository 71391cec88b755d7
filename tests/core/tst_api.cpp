/*
 * Tests the REST layer against a local server. It covers how a session trims and stores its
 * address, what each request puts on the wire, how answer bodies are decoded into JSON, and how
 * error answers become ApiException messages. It also checks which failures count as network
 * errors instead, and the raw downloads through fetchBytesStatus with their origin and scheme
 * rules. Each test gets a new server and a TestSession holding the token "tok" from init. Requests
 * start through the api:: helpers, ApiClient or Transport::send, and run() drives each to its end;
 * its result holds either a value or an error, which failure<T>() tests for a type.
 */
#include "api_test_support.h"

#include "core/async.h"
#include "waits.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

// URL-safe base64 without trailing padding, the form each part of a JWT is written in.
QByteArray b64url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Builds a three-part token around the given payload; the header and the "sig" part are fixed
// text.
QString jwtWith(const QByteArray &payload)
{
    return QString::fromLatin1(b64url(R"({"alg":"none"})") + '.' + b64url(payload) + ".sig");
}

} // namespace

// There is no cleanup slot: init replaces the previous test's server and session.
class TestApi : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();

    void backendBaseIsNormalised_data();
    void backendBaseIsNormalised();

    void frameSendsMethodHeadersAndBody_data();
    void frameSendsMethodHeadersAndBody();
    void bearerHeaderFollowsToken();
    void requestKeepsTokenItWasBuiltWith();

    void successBodies_data();
    void successBodies();

    void failureMessages_data();
    void failureMessages();
    void everyErrorStatusIsAnApiFailure_data();
    void everyErrorStatusIsAnApiFailure();
    void unauthorisedEndsSessionExceptAtSignIn_data();
    void unauthorisedEndsSessionExceptAtSignIn();
    void networkFailuresAreNotApiFailures();
    void crossOriginRedirectIsNotFollowed();

    void detailText_data();
    void detailText();
    void tokenExpMs_data();
    void tokenExpMs();
    void decodeBody_data();
    void decodeBody();

    void fetchBytesStatus();
    void fetchRefusesOtherSchemes_data();
    void fetchRefusesOtherSchemes();
    void fetchSendsTokenOnlyToServerOrigin();
    void fetchDropsTokenOnRedirectToAnotherOrigin();
    void fetchTimesOut();

    void requestsTimeOut_data();
    void requestsTimeOut();
    void answerMeetsTheLimit();
    void cancelEndsRequest();
    void sessionGoneEndsRequest();
    void tokenGoesOnlyWhereAsked_data();
    void tokenGoesOnlyWhereAsked();
    void onlyWebAddressesAreReached_data();
    void onlyWebAddressesAreReached();
    void expiryFollowsTheRequestsRule_data();
    void expiryFollowsTheRequestsRule();
    void renewalIsSharedByConcurrentCallers();
    void domainsForTypedAddressLeaveSessionAlone();

private:
    // A Transport over the current TestSession, built on each call, so it always uses that
    // session.
    Transport transport() { return m_session->transport(); }

    // Reset by some tests mid-test to leave nothing listening at the session's address.
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<TestSession> m_session;
};

// Each test starts with a running server and a session pointed at it, holding the token "tok".
void TestApi::init()
{
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_session = std::make_unique<TestSession>(*m_server);
}

void TestApi::backendBaseIsNormalised_data()
{
    // The address as kept and shown (trimmed once, by the session) and the base requests use.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("stored");
    QTest::newRow("blank and slashes") << " http://h:8000///"
                                       << "http://h:8000///"
                                       << "http://h:8000";
    QTest::newRow("path kept") << "https://h/brindlet//\n"
                               << "https://h/brindlet//"
                               << "https://h/brindlet";
    QTest::newRow("plain") << "http://h"
                           << "http://h"
                           << "http://h";
    // Slashes alone leave an empty base.
    QTest::newRow("only slashes") << "///"
                                  << "///"
                                  << "";
    QTest::newRow("inner slashes kept") << "http://h//x/"
                                        << "http://h//x/"
                                        << "http://h//x";
    // Byte order marks at either end are trimmed like blanks.
    QTest::newRow("byte order marks") << QStringLiteral("\uFEFF http://h:8000/\uFEFF") << "http://h:8000/"
                                      << "http://h:8000";
}

// The static baseFor gives the same base as a session would, without a session.
void TestApi::backendBaseIsNormalised()
{
    QFETCH(QString, typed);
    QFETCH(QString, address);
    QFETCH(QString, stored);
    m_session->session.setAddress(typed);
    QCOMPARE(m_session->session.address(), address);
    QCOMPARE(m_session->session.base(), stored);
    QCOMPARE(ApiSession::baseFor(typed), stored);
}

// Each method is tried with and without a body where it applies; GET and DELETE carry none.
void TestApi::frameSendsMethodHeadersAndBody_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("withBody");
    QTest::newRow("GET") << QByteArray("GET") << false;
    QTest::newRow("POST with body") << QByteArray("POST") << true;
    QTest::newRow("POST without body") << QByteArray("POST") << false;
    QTest::newRow("PATCH") << QByteArray("PATCH") << true;
    QTest::newRow("DELETE") << QByteArray("DELETE") << false;
}

// Checks one request of each kind: its method and path, the JSON Content-Type and bearer header
// even when there is no body, and the body text.
void TestApi::frameSendsMethodHeadersAndBody()
{
    QFETCH(QByteArray, method);
    QFETCH(bool, withBody);
    m_server->enqueue(method, "/api/x", FakeAnswer::json(200, Json{{"ok", true}}));
    const Json body = {{"b", 2}, {"a", "é"}};
    // Picks the api:: helper for the row's method; only POST can go without a body.
    QCoro::Task<Json> task = method == "GET"      ? api::get(transport(), QStringLiteral("/api/x"))
                             : method == "DELETE" ? api::del(transport(), QStringLiteral("/api/x"))
                             : method == "PATCH"  ? api::patch(transport(), QStringLiteral("/api/x"), body)
                                                  : api::post(transport(), QStringLiteral("/api/x"),
                                                             withBody ? std::optional<Json>(body) : std::nullopt);
    const auto out = run(std::move(task));
    QVERIFY(!out.failed());
    QCOMPARE(json::dumpText(*out.value), QStringLiteral(R"({"ok":true})"));
    const auto reqs = m_server->requests(method, "/api/x");
    QCOMPARE(reqs.size(), 1);
    QCOMPARE(reqs[0].header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(reqs[0].header("Authorization"), QByteArray("Bearer tok"));
    if (withBody) {
        // The body keeps the insertion order b before a, and the non-ASCII letter goes out as
        // UTF-8.
        QCOMPARE(reqs[0].body, QByteArray(R"({"b":2,"a":"é"})"));
    } else {
        QVERIFY(reqs[0].body.isEmpty());
    }
}

// An empty token and no token at all give different headers; the answer also sets a cookie, to see
// whether it comes back.
void TestApi::bearerHeaderFollowsToken()
{
    // setDefault answers both GETs with the same cookie-setting body.
    m_server->setDefault("GET", "/api/x",
                         FakeAnswer::json(200, Json::object()).withHeader("Set-Cookie", "s=1; Path=/"));
    m_session->session.setToken(QString());
    QVERIFY(!run(api::get(transport(), QStringLiteral("/api/x"))).failed());
    m_session->session.setToken(std::nullopt);
    QVERIFY(!run(api::get(transport(), QStringLiteral("/api/x"))).failed());
    const auto reqs = m_server->requests();
    QCOMPARE(reqs.size(), 2);
    // An empty token still sends the header (its value "Bearer " loses the blank on the wire).
    QVERIFY(reqs[0].hasHeader("Authorization"));
    QCOMPARE(reqs[0].header("Authorization"), QByteArray("Bearer"));
    QVERIFY(!reqs[1].hasHeader("Authorization"));
    QCOMPARE(reqs[1].header("Content-Type"), QByteArray("application/json"));
    QVERIFY(!reqs[1].hasHeader("Cookie")); // the token is the only credential sent
}

// The token is changed while the request is on its way, and the server still sees the token the
// request was built with.
void TestApi::requestKeepsTokenItWasBuiltWith()
{
    // Delayed 200 ms so the request is still open when the token changes.
    m_server->enqueue("GET", "/api/slow", FakeAnswer::json(200, 1).delayed(200));
    auto task = api::get(transport(), QStringLiteral("/api/slow"));
    // Waits until the server has the request before changing the token.
    BX_TRY_COMPARE(m_server->requestCount(), 1);
    m_session->session.setToken(QStringLiteral("other"));
    const auto out = run(std::move(task));
    QCOMPARE(json::dumpText(*out.value), QStringLiteral("1"));
    QCOMPARE(m_server->requests().at(0).header("Authorization"), QByteArray("Bearer tok"));
}

// expected is compared with the dumped JSON of the result, or is the marker "FormatError".
void TestApi::successBodies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected"); // JSON text of the result, or "FormatError"
    QTest::newRow("empty body is null") << 200 << QByteArray("application/json") << QByteArray() << "null";
    // A 204 without a body or type reads as null, like an empty 200 body.
    QTest::newRow("204 empty") << 204 << QByteArray() << QByteArray() << "null";
    QTest::newRow("empty list") << 200 << QByteArray("application/json") << QByteArray("[]") << "[]";
    QTest::newRow("text") << 201 << QByteArray("application/json") << QByteArray("\"x\"") << "\"x\"";
    // The number keeps its form "3.0" through reading and dumping.
    QTest::newRow("number") << 200 << QByteArray("application/json") << QByteArray("3.0") << "3.0";
    QTest::newRow("JSON null") << 200 << QByteArray("application/json") << QByteArray("null") << "null";
    QTest::newRow("key order kept") << 200 << QByteArray("application/json") << QByteArray(R"({"z":1,"a":2})")
                                    << R"({"z":1,"a":2})";
    QTest::newRow("utf-8 without charset")
        << 200 << QByteArray("application/json") << QByteArray("\"\xc3\xa9\"") << "\"é\"";
    QTest::newRow("explicit latin-1") << 200 << QByteArray("application/json; charset=ISO-8859-1")
                                      << QByteArray("\"\xe9\"") << "\"é\"";
    // text/plain without a charset is read as Latin-1, so the two UTF-8 bytes of one letter become
    // two letters.
    QTest::newRow("text type is latin-1") << 200 << QByteArray("text/plain") << QByteArray("\"\xc3\xa9\"") << "\"Ã©\"";
    QTest::newRow("explicit utf-8 on text")
        << 200 << QByteArray("text/plain; charset=\"utf-8\"") << QByteArray("\"\xc3\xa9\"") << "\"é\"";
    QTest::newRow("not JSON") << 200 << QByteArray("text/html") << QByteArray("<html>") << "FormatError";
    // A body of only a blank is a format error, while an empty body is null.
    QTest::newRow("blank is not JSON") << 200 << QByteArray("application/json") << QByteArray(" ") << "FormatError";
    QTest::newRow("malformed utf-8") << 200 << QByteArray("application/json") << QByteArray("\"\xc3(\"")
                                     << "FormatError";
    // Valid JSON grammar that no UTF-8 text can hold: read, with U+FFFD in its place.
    QTest::newRow("lone surrogate") << 200 << QByteArray("application/json") << QByteArray(R"({"answer":"a\ud83db"})")
                                    << QStringLiteral("{\"answer\":\"a\uFFFDb\"}");
}

// Serves the row's raw body and checks either a FormatError or the JSON read from it.
void TestApi::successBodies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    m_server->enqueue("GET", "/api/b", FakeAnswer::raw(status, body, contentType));
    const auto out = run(api::get(transport(), QStringLiteral("/api/b")));
    // A FormatError row ends here, since there is no value to compare.
    if (expected == u"FormatError") {
        QVERIFY(out.failure<FormatError>());
        return;
    }
    QVERIFY2(!out.failed(), qPrintable(errorText(out.error)));
    QCOMPARE(json::dumpText(*out.value), expected);
}

// message is the ApiException text expected for each status, content type and body.
void TestApi::failureMessages_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    const QByteArray js = "application/json";
    QTest::newRow("detail text trimmed") << 400 << js << QByteArray(R"({"detail":"  no such task \n"})")
                                         << "no such task";
    // Traced: the five entries give "schedule.0: bad cron", "query: q", "m3", "plain" and "fifth";
    // the first three are joined with "; " and the other two are counted as "(+2 more)".
    QTest::newRow("five validation entries")
        << 422 << js
        << QByteArray(R"({"detail":[{"loc":["body","schedule",0],"msg":"bad cron"},{"loc":["query"],"msg":"q"},)"
                      R"({"loc":[],"msg":" m3 "},"plain",{"msg":"fifth"}]})")
        << "schedule.0: bad cron; query: q; m3 (+2 more)";
    // Blank strings, an empty msg, a number and null are dropped, leaving one entry.
    QTest::newRow("blank entries dropped")
        << 422 << js << QByteArray(R"({"detail":[" ",{"msg":""},{"loc":["body","a"],"msg":"x"},7,null]})") << "a: x";
    // When no entry gives text, the message falls back to the raw body.
    QTest::newRow("list of nothing keeps body")
        << 422 << js << QByteArray(R"({"detail":[{"loc":["a"]}]})") << R"({"detail":[{"loc":["a"]}]})";
    QTest::newRow("detail map") << 409 << js << QByteArray(R"({"detail":{"error":"e","message":" busy "}})") << "busy";
    QTest::newRow("detail null keeps body") << 400 << js << QByteArray(R"({"detail":null})") << R"({"detail":null})";
    QTest::newRow("JSON without detail, uncut") << 500 << js << QByteArray(R"({"error": "x"})") << R"({"error": "x"})";
    QTest::newRow("JSON list") << 500 << js << QByteArray("[1,2]") << "[1,2]";
    // Non-JSON answers with 502, 503 or 504 get a fixed message naming the status.
    QTest::newRow("502 HTML") << 502 << QByteArray("text/html") << QByteArray("<html>bad gateway</html>")
                              << "the server was briefly unreachable (HTTP 502)";
    QTest::newRow("503 empty") << 503 << QByteArray() << QByteArray()
                               << "the server was briefly unreachable (HTTP 503)";
    QTest::newRow("504 plain") << 504 << QByteArray("text/plain") << QByteArray("timeout")
                               << "the server was briefly unreachable (HTTP 504)";
    // A JSON detail wins over the fixed gateway message.
    QTest::newRow("502 JSON detail") << 502 << js << QByteArray(R"({"detail":"upstream"})") << "upstream";
    // Text longer than 300 characters is cut to 300 plus an ellipsis; exactly 300 stays whole.
    QTest::newRow("500 long text cut") << 500 << QByteArray("text/plain") << QByteArray(1000, 'x')
                                       << QString(300, QLatin1Char('x')) + QChar(0x2026);
    QTest::newRow("300 chars not cut") << 500 << QByteArray("text/plain") << QByteArray(300, 'y')
                                       << QString(300, QLatin1Char('y'));
    // 299 letters are followed by characters that each take a surrogate pair, so the 300th unit
    // would split a pair; the cut falls at 299 instead.
    QTest::newRow("cut keeps pairs whole")
        << 500 << QByteArray("text/plain; charset=utf-8")
        << QByteArray(299, 'a') + QString(10, QChar(0x263A)).toUtf8().replace("\xe2\x98\xba", "\xf0\x9f\x98\x80")
        << QString(299, QLatin1Char('a')) + QChar(0x2026);
    // An empty 500 fails with an empty message.
    QTest::newRow("500 empty") << 500 << QByteArray() << QByteArray() << "";
    QTest::newRow("404 short text") << 404 << QByteArray("text/plain") << QByteArray("Not here") << "Not here";
    // Bytes that are not UTF-8 still give an ApiException by status, each bad byte read as U+FFFD.
    QTest::newRow("malformed bytes still fail by status")
        << 400 << js << QByteArray("\xff\xfe") << QString(2, QChar(0xFFFD));
}

// POSTs and checks the status, the message and the "ApiException(status): message" form of
// toString.
void TestApi::failureMessages()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    m_server->enqueue("POST", "/api/f", FakeAnswer::raw(status, body, contentType));
    const auto out = run(api::post(transport(), QStringLiteral("/api/f"), Json::object()));
    const auto e = out.failure<ApiException>();
    QVERIFY2(e, qPrintable(errorText(out.error)));
    QCOMPARE(e->statusCode, status);
    QCOMPARE(e->message, message);
    QCOMPARE(e->toString(), QStringLiteral("ApiException(%1): ").arg(status) + message);
}

void TestApi::everyErrorStatusIsAnApiFailure_data()
{
    // Qt files HTTP statuses under many error codes (400 as a protocol error, 407 as a proxy one);
    // each must still read as an answer.
    QTest::addColumn<int>("status");
    // Includes rarer codes and 599 as well as the common ones.
    for (int s : {400, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 413, 415, 416,
                  418, 422, 425, 429, 431, 451, 500, 501, 502, 503, 504, 505, 507, 599})
        QTest::addRow("%d", s) << s;
}

// Each status must arrive as an ApiException carrying the detail, not as a network error.
void TestApi::everyErrorStatusIsAnApiFailure()
{
    QFETCH(int, status);
    m_server->enqueue("GET", "/api/s", FakeAnswer::json(status, Json{{"detail", "d"}}));
    const auto out = run(api::get(transport(), QStringLiteral("/api/s")));
    const auto e = out.failure<ApiException>();
    QVERIFY2(e, qPrintable(errorText(out.error)));
    QCOMPARE(e->statusCode, status);
    QCOMPARE(e->message, QStringLiteral("d"));
}

// hookCalls is how many expiries the session must announce.
void TestApi::unauthorisedEndsSessionExceptAtSignIn_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("hookCalls");
    // Only the sign-in path itself is spared; a longer path starting the same way still ends the
    // session.
    QTest::newRow("sign-in") << "/api/auth/login" << 401 << 0;
    QTest::newRow("profile") << "/api/auth/me" << 401 << 1;
    QTest::newRow("login elsewhere in the path") << "/api/auth/login/extra" << 401 << 1;
    QTest::newRow("forbidden is not expiry") << "/api/auth/me" << 403 << 0;
}

// Checks that a 401 announces expiry before the exception reaches the caller, except at sign-in.
void TestApi::unauthorisedEndsSessionExceptAtSignIn()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(int, hookCalls);
    m_server->enqueue("POST", path.toUtf8(), FakeAnswer::json(status, Json{{"detail", "Invalid credentials"}}));
    int callsWhenThrown = -1;
    // A lambda with no captures takes all it needs as parameters, which the coroutine frame
    // copies, so nothing rests on the lambda object after its first suspension.
    auto task = [](Transport t, QString p, const int *calls, int *seen) -> QCoro::Task<> {
        try {
            co_await api::post(t, p, Json::object());
        } catch (const ApiException &) {
            *seen = *calls; // the session heard of it before the exception reached the caller
            throw;
        }
    };
    // runVoid returns the exception the task ended with, rethrown below to check its type.
    const auto error = runVoid(task(transport(), path, &m_session->expiries, &callsWhenThrown));
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        QCOMPARE(e.statusCode, status);
        QCOMPARE(e.message, QStringLiteral("Invalid credentials"));
    } catch (...) {
        QFAIL("not an ApiException");
    }
    QCOMPARE(callsWhenThrown, hookCalls);
    QCOMPARE(m_session->expiries, hookCalls);
}

// A dropped connection, a body cut short, a refused connection and an address with no scheme must
// each fail as NetworkError.
void TestApi::networkFailuresAreNotApiFailures()
{
    m_server->setDefault("GET", "/api/drop", FakeAnswer::dropped());
    const auto dropped = run(api::get(transport(), QStringLiteral("/api/drop")));
    QVERIFY2(dropped.failure<NetworkError>(), qPrintable(errorText(dropped.error)));

    // A body cut short is not an answer either.
    FakeStream *cut = m_server->enqueueStream("GET", "/api/cut", 200, {{"Content-Type", "application/json"}});
    // Half a JSON object is written before the drop, so some bytes did arrive.
    cut->write("{\"a\":");
    auto task = api::get(transport(), QStringLiteral("/api/cut"));
    BX_TRY_VERIFY(cut->isStarted());
    cut->drop();
    QVERIFY(run(std::move(task)).failure<NetworkError>());

    // The port is kept so the session can aim at it after the server is gone.
    const quint16 port = m_server->port();
    m_server.reset(); // nothing listens there any more
    m_session->session.setAddress(QStringLiteral("http://127.0.0.1:%1").arg(port));
    const auto refused = run(api::get(transport(), QStringLiteral("/api/x")));
    QVERIFY(refused.failure<NetworkError>());
    QVERIFY(!refused.failure<ApiException>());
    // A refused connection is no 401, so the session stays on.
    QCOMPARE(m_session->expiries, 0);

    m_session->session.setAddress(QStringLiteral("no scheme at all"));
    QVERIFY(run(api::get(transport(), QStringLiteral("/api/x"))).failure<NetworkError>());
}

// A GET redirect to another origin fails without reaching it; redirects within the origin are
// followed with the same headers.
void TestApi::crossOriginRedirectIsNotFollowed()
{
    FakeServer other;
    QVERIFY(other.start());
    other.setDefault("GET", "/steal", FakeAnswer::json(200, Json{{"got", "it"}}));
    m_server->enqueue("GET", "/api/r",
                      FakeAnswer::raw(302, {}, {}).withHeader("Location", (other.baseUrl() + "/steal").toUtf8()));
    const auto out = run(api::get(transport(), QStringLiteral("/api/r")));
    QVERIFY2(out.failure<NetworkError>(), qPrintable(errorText(out.error)));
    QCOMPARE(other.requestCount(), 0);

    // A redirect within the server's origin is followed with the same headers.
    m_server->enqueue("GET", "/api/r2", FakeAnswer::raw(307, {}, {}).withHeader("Location", "/api/r3"));
    m_server->enqueue("GET", "/api/r3", FakeAnswer::json(200, 5));
    const auto same = run(api::get(transport(), QStringLiteral("/api/r2")));
    QVERIFY2(!same.failed(), qPrintable(errorText(same.error)));
    QCOMPARE(json::dumpText(*same.value), QStringLiteral("5"));
    const FakeRequest followed = m_server->requests("GET", "/api/r3").at(0);
    QCOMPARE(followed.header("Authorization"), QByteArray("Bearer tok"));
    QCOMPARE(followed.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(m_server->requests("GET", "/api/r2").size(), 1);

    // Endless redirects end.
    m_server->setDefault("GET", "/api/loop", FakeAnswer::raw(302, {}, {}).withHeader("Location", "/api/loop"));
    QVERIFY(run(api::get(transport(), QStringLiteral("/api/loop"))).failure<NetworkError>());
    // The first request and five followed redirects reach the server before the loop ends in an
    // error.
    QCOMPARE(m_server->requests("GET", "/api/loop").size(), 6);

    // Other methods do not follow redirects: the answer is read as it is.
    m_server->enqueue("POST", "/api/p",
                      FakeAnswer::raw(307, {}, {}).withHeader("Location", (other.baseUrl() + "/steal").toUtf8()));
    // A 307 on POST is read as the answer itself; its empty body gives null.
    const auto posted = run(api::post(transport(), QStringLiteral("/api/p"), Json::object()));
    QVERIFY(!posted.failed());
    QVERIFY(posted.value->is_null());
    QCOMPARE(other.requestCount(), 0);
}

// detail is JSON text passed to api::detailText; text is the message it must make.
void TestApi::detailText_data()
{
    QTest::addColumn<QString>("detail"); // JSON text
    QTest::addColumn<QString>("text");
    QTest::newRow("text") << R"("  x  ")"
                          << "x";
    QTest::newRow("bom trimmed") << "\"\xef\xbb\xbfx\""
                                 << "x";
    QTest::newRow("three lines") << R"(["a","b","c"])"
                                 << "a; b; c";
    // At most three entries are shown; the rest are counted.
    QTest::newRow("four lines") << R"(["a","b","c","d"])"
                                << "a; b; c (+1 more)";
    QTest::newRow("blank entries do not count") << R"(["a"," ","b",{"msg":"  "},"c","d"])"
                                                << "a; b; c (+1 more)";
    QTest::newRow("empty list") << "[]"
                                << "";
    QTest::newRow("loc with section") << R"([{"loc":["body","schedule",0],"msg":"m"}])"
                                      << "schedule.0: m";
    QTest::newRow("section alone kept") << R"([{"loc":["body"],"msg":"m"}])"
                                        << "body: m";
    QTest::newRow("loc not a list") << R"([{"loc":"body","msg":"m"}])"
                                    << "m";
    // Traced: "query" is dropped as the leading section, null, the blank and true are skipped, and
    // "q" and 1.5 are joined with dots to give "q.1.5".
    QTest::newRow("loc odd elements") << R"([{"loc":["query",null," ",true,"q",1.5],"msg":"m"}])"
                                      << "q.1.5: m";
    QTest::newRow("loc non-section first") << R"([{"loc":["x","y"],"msg":"m"}])"
                                           << "x.y: m";
    // An entry whose msg is not text gives nothing, even with a loc.
    QTest::newRow("msg not text") << R"([{"loc":["a"],"msg":3}])"
                                  << "";
    QTest::newRow("map msg first") << R"({"error":"e","msg":"m"})"
                                   << "m";
    // The blank msg and the numeric message are skipped, and the error text is trimmed.
    QTest::newRow("map blank msg skipped") << R"({"msg":" ","message":3,"error":" e "})"
                                           << "e";
    QTest::newRow("map none") << R"({"detail":"x"})"
                              << "";
    QTest::newRow("number") << "42"
                            << "";
    QTest::newRow("null") << "null"
                          << "";
}

// Parses the row's JSON and compares the text detailText makes from it.
void TestApi::detailText()
{
    QFETCH(QString, detail);
    QFETCH(QString, text);
    QCOMPARE(api::detailText(json::parse(detail)), text);
}

// ms is the expiry in milliseconds from the token's "exp" seconds, or 0 when none can be read.
void TestApi::tokenExpMs_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("integer exp") << jwtWith(R"({"sub":"u","exp":1700000000})") << qint64(1700000000000);
    // Traced: 1700000000.9876 s is 1700000000987.6 ms, truncated to 1700000000987.
    QTest::newRow("real exp truncated") << jwtWith(R"({"exp":1700000000.9876})") << qint64(1700000000987);
    QTest::newRow("payload needing padding") << jwtWith(R"({"exp":1})") << qint64(1000);
    // A signature part is not needed; the payload is the second part.
    QTest::newRow("two parts are enough") << QString::fromLatin1("x." + b64url(R"({"exp":2})")) << qint64(2000);
    QTest::newRow("no dots") << "abc" << qint64(0);
    QTest::newRow("payload not JSON") << QString::fromLatin1("x." + b64url("not json") + ".y") << qint64(0);
    QTest::newRow("payload not base64") << "x.@@@.y" << qint64(0);
    QTest::newRow("exp as text") << jwtWith(R"({"exp":"1700000000"})") << qint64(0);
    QTest::newRow("payload a list") << jwtWith("[1]") << qint64(0);
    QTest::newRow("payload bad utf-8") << QString::fromLatin1("x." + b64url("\"\xff\"") + ".y") << qint64(0);
    QTest::newRow("exp too large") << jwtWith(R"({"exp":1e300})") << qint64(0);
    // Seconds are kept up to the last whole second whose milliseconds fit in 64 bits.
    QTest::newRow("largest exp kept") << jwtWith(R"({"exp":9223372036854775})") << qint64(9223372036854775000);
    QTest::newRow("exp one beyond") << jwtWith(R"({"exp":9223372036854776})") << qint64(0);
    QTest::newRow("negative exp beyond") << jwtWith(R"({"exp":-9223372036854776})") << qint64(0);
    QTest::newRow("exp beyond 64 bits") << jwtWith(R"({"exp":18446744073709551615})") << qint64(0);
    QTest::newRow("exp true") << jwtWith(R"({"exp":true})") << qint64(0);
    QTest::newRow("empty") << "" << qint64(0);
}

// Compares the result of tokenExpMs with the row's milliseconds.
void TestApi::tokenExpMs()
{
    QFETCH(QString, token);
    QFETCH(qint64, ms);
    QCOMPARE(api::tokenExpMs(token), ms);
}

// ok is whether the bytes were valid in the charset used.
void TestApi::decodeBody_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    const QByteArray e = "\xc3\xa9";
    // The type is matched regardless of letter case.
    QTest::newRow("json defaults to utf-8") << QByteArray("Application/JSON") << e << "é" << true;
    QTest::newRow("no type is latin-1") << QByteArray() << e << "Ã©" << true;
    QTest::newRow("html is latin-1") << QByteArray("text/html") << QByteArray("\xe9") << "é" << true;
    QTest::newRow("charset honoured") << QByteArray("text/plain;charset=UTF-8") << e << "é" << true;
    QTest::newRow("quoted charset after others")
        << QByteArray("text/plain; q=1; Charset=\"utf-8\"") << e << "é" << true;
    // An explicit charset wins over the JSON default of UTF-8.
    QTest::newRow("latin-1 beats json default") << QByteArray("application/json; charset=latin1") << e << "Ã©" << true;
    QTest::newRow("utf-16") << QByteArray("application/json; charset=utf-16le") << QByteArray("h\0i\0", 4) << "hi"
                            << true;
    // An unknown charset falls back to Latin-1 and still counts as decoded.
    QTest::newRow("unknown charset is latin-1") << QByteArray("text/plain; charset=x-unknown") << e << "Ã©" << true;
    // The expected text is written as UTF-8 bytes of U+FFFD, the replacement for the bad byte.
    QTest::newRow("malformed utf-8") << QByteArray("application/json") << QByteArray("a\xff") << "a\xef\xbf\xbd"
                                     << false;
}

void TestApi::decodeBody()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(bool, ok);
    // Starts as the opposite of the expected flag, so the check proves decodeBody wrote it.
    bool decodedOk = !ok;
    QCOMPARE(api::decodeBody(body, contentType, &decodedOk), text);
    QCOMPARE(decodedOk, ok);
}

// fetchBytesStatus gives a status and bytes instead of throwing; 0 stands for no answer at all.
void TestApi::fetchBytesStatus()
{
    // The answers are queued in the order the fetches below ask for them.
    m_server->enqueue("GET", "/files/a.bin",
                      FakeAnswer::raw(200, QByteArray("\x00\x01\xff", 3), "application/octet-stream"));
    m_server->enqueue("GET", "/files/none", FakeAnswer::json(404, Json{{"detail", "gone"}}));
    m_server->enqueue("GET", "/files/locked", FakeAnswer::json(401, Json{{"detail", "no"}}));
    m_server->enqueue("GET", "/files/empty", FakeAnswer::raw(204, {}, {}));

    const auto ok = run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/files/a.bin")));
    QCOMPARE(ok.value->status, 200);
    QCOMPARE(ok.value->bytes, std::optional<QByteArray>(QByteArray("\x00\x01\xff", 3)));
    const FakeRequest sent = m_server->requests().at(0);
    QCOMPARE(sent.header("Authorization"), QByteArray("Bearer tok"));
    // A download sends no JSON Content-Type.
    QVERIFY(!sent.hasHeader("Content-Type"));

    const auto missing = run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/files/none")));
    QCOMPARE(missing.value->status, 404);
    // An error status comes without bytes.
    QVERIFY(!missing.value->bytes);
    const auto locked = run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/files/locked")));
    QCOMPARE(locked.value->status, 401);
    QCOMPARE(m_session->expiries, 0); // a raw download never ends the session
    const auto empty = run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/files/empty")));
    QCOMPARE(empty.value->status, 204);
    QVERIFY(!empty.value->bytes);

    // A whole address of the server itself.
    m_server->enqueue("GET", "/files/b", FakeAnswer::raw(200, "b", "text/plain"));
    // A full URL on the session's own server is accepted like a path.
    const auto whole = run(api::fetchBytesStatus(m_session->get(), m_server->baseUrl() + "/files/b"));
    QCOMPARE(whole.value->bytes, std::optional<QByteArray>("b"));

    // Redirects within the origin are followed.
    m_server->enqueue("GET", "/files/old", FakeAnswer::raw(301, {}, {}).withHeader("Location", "/files/new"));
    m_server->enqueue("GET", "/files/new", FakeAnswer::raw(200, "new", "text/plain"));
    const auto moved = run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/files/old")));
    QCOMPARE(moved.value->status, 200);
    QCOMPARE(moved.value->bytes, std::optional<QByteArray>("new"));
    // The followed redirect still carries the token, as it stays in the origin.
    QCOMPARE(m_server->requests("GET", "/files/new").at(0).header("Authorization"), QByteArray("Bearer tok"));

    // Endless redirects give up.
    m_server->setDefault("GET", "/files/loop", FakeAnswer::raw(302, {}, {}).withHeader("Location", "/files/loop"));
    const auto loop = run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/files/loop")));
    // A redirect loop ends with status 0 and no bytes.
    QCOMPARE(loop.value->status, 0);
    QVERIFY(!loop.value->bytes);

    // The connection dropped, and nothing listening.
    m_server->setDefault("GET", "/files/drop", FakeAnswer::dropped());
    QCOMPARE(run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/files/drop"))).value->status, 0);
    const QString base = m_server->baseUrl();
    m_server.reset();
    const auto unreachable = run(api::fetchBytesStatus(m_session->get(), base + "/files/a.bin"));
    QCOMPARE(unreachable.value->status, 0);
    QVERIFY(!unreachable.value->bytes);
}

// asRedirect says whether the same address is also tried as a redirect target.
void TestApi::fetchRefusesOtherSchemes_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("asRedirect"); // also refused as a redirect target
    QTest::newRow("file") << "file:///etc/hostname" << true;
    QTest::newRow("data") << "data:text/plain,hello" << true;
    QTest::newRow("ftp") << "ftp://127.0.0.1/x" << true;
    // As a Location it would be a relative path on the server, so only the direct fetch is
    // checked.
    QTest::newRow("http-like word") << "httpfoo" << false; // a relative target elsewhere
    QTest::newRow("no host") << "http:///x" << false;
}

// Fetches the address directly, then, where the row says so, through a redirect to it; both must
// give status 0 and no bytes.
void TestApi::fetchRefusesOtherSchemes()
{
    QFETCH(QString, address);
    QFETCH(bool, asRedirect);
    const auto out = run(api::fetchBytesStatus(m_session->get(), address));
    QCOMPARE(out.value->status, 0);
    QVERIFY(!out.value->bytes);
    if (!asRedirect)
        return;
    // A redirect to such an address is refused as well.
    m_server->enqueue("GET", "/r", FakeAnswer::raw(302, {}, {}).withHeader("Location", address.toUtf8()));
    const auto redirected = run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/r")));
    QCOMPARE(redirected.value->status, 0);
    QVERIFY(!redirected.value->bytes);
}

// The token goes only to the server's exact origin: another port or another host name gets the
// request without it.
void TestApi::fetchSendsTokenOnlyToServerOrigin()
{
    FakeServer other;
    QVERIFY(other.start());
    other.setDefault("GET", "/installer", FakeAnswer::raw(200, "bin", "application/octet-stream"));
    m_server->setDefault("GET", "/installer", FakeAnswer::raw(200, "bin", "application/octet-stream"));

    QCOMPARE(run(api::fetchBytesStatus(m_session->get(), other.baseUrl() + "/installer")).value->status, 200);
    QVERIFY(!other.requests().at(0).hasHeader("Authorization")); // another port
    // The same port under another host name counts as another origin.
    const QString byName = QStringLiteral("http://localhost:%1/installer").arg(m_server->port());
    QCOMPARE(run(api::fetchBytesStatus(m_session->get(), byName)).value->status, 200);
    QVERIFY(!m_server->requests().at(0).hasHeader("Authorization")); // another host name
    QCOMPARE(run(api::fetchBytesStatus(m_session->get(), m_server->baseUrl() + "/installer")).value->status, 200);
    QCOMPARE(m_server->requests().at(1).header("Authorization"), QByteArray("Bearer tok"));

    // A token-looking address that puts the host after user info is still another origin.
    QCOMPARE(run(api::fetchBytesStatus(m_session->get(), QStringLiteral("@localhost:%1/installer").arg(other.port())))
                 .value->status,
             200);
    // The address with user info reached the other server as its second request.
    QCOMPARE(other.requestCount(), 2);
    QVERIFY(!other.requests().at(1).hasHeader("Authorization"));
}

// The chain goes from the server to another origin and back; the token goes only with the first
// request.
void TestApi::fetchDropsTokenOnRedirectToAnotherOrigin()
{
    FakeServer other;
    QVERIFY(other.start());
    other.enqueue("GET", "/cdn/file",
                  FakeAnswer::raw(302, {}, {}).withHeader("Location", (m_server->baseUrl() + "/back").toUtf8()));
    m_server->enqueue("GET", "/dl",
                      FakeAnswer::raw(302, {}, {}).withHeader("Location", (other.baseUrl() + "/cdn/file").toUtf8()));
    m_server->enqueue("GET", "/back", FakeAnswer::raw(200, "payload", "application/octet-stream"));
    const auto out = run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/dl")));
    QCOMPARE(out.value->status, 200);
    QCOMPARE(out.value->bytes, std::optional<QByteArray>("payload"));
    QCOMPARE(m_server->requests("GET", "/dl").at(0).header("Authorization"), QByteArray("Bearer tok"));
    QVERIFY(!other.requests().at(0).hasHeader("Authorization"));
    // Once the chain left the origin, the token does not come back for it.
    QVERIFY(!m_server->requests("GET", "/back").at(0).hasHeader("Authorization"));
}

// With a 200 ms download limit, an answer delayed 3 s gives status 0, and the server sees the
// client abort.
void TestApi::fetchTimesOut()
{
    m_session->session.limits().fetchMs = 200;
    m_server->enqueue("GET", "/slow", FakeAnswer::raw(200, "late", "text/plain").delayed(3000));
    const auto out = run(api::fetchBytesStatus(m_session->get(), QStringLiteral("/slow")));
    QCOMPARE(out.value->status, 0);
    QVERIFY(!out.value->bytes);
    BX_TRY_VERIFY(m_server->requests().at(0).clientAborted());
}

// Sends a raw Transport request and returns its status, so error statuses come back as numbers.
QCoro::Task<int> statusOf(Transport transport, Transport::Request request)
{
    const Transport::Answer answer = co_await transport.send(std::move(request));
    co_return answer.status;
}

// Each row sets the request's limit, the session's limit, and whether a timeout is expected.
void TestApi::requestsTimeOut_data()
{
    QTest::addColumn<int>("limitMs");   // the request's own limit; -1: the session's
    QTest::addColumn<int>("sessionMs"); // the session's request limit
    QTest::addColumn<bool>("timesOut");
    // -1 takes the session's 200 ms.
    QTest::newRow("the session's limit") << -1 << 200 << true;
    QTest::newRow("the request's own limit") << 200 << 60'000 << true;
    // A limit of 0 turns the limit off, so an 800 ms delay longer than the session's 200 ms still
    // ends with 200.
    QTest::newRow("no limit outlasts the delay") << 0 << 200 << false;
}

// Checks that the timeout fails within seconds, names the limit in its message and aborts the
// request on the server.
void TestApi::requestsTimeOut()
{
    QFETCH(int, limitMs);
    QFETCH(int, sessionMs);
    QFETCH(bool, timesOut);
    m_session->session.limits().requestMs = sessionMs;
    // Answers long after any limit of the test, or never when no limit is set.
    m_server->enqueue("GET", "/api/hang", FakeAnswer::json(200, 1).delayed(timesOut ? 60'000 : 800));
    Transport::Request request;
    request.path = QStringLiteral("/api/hang");
    request.options.timeoutMs = limitMs;
    QElapsedTimer clock;
    clock.start();
    // The second argument to run is a bound on how long the test waits, 10 s.
    const auto out = run(statusOf(transport(), request), 10'000);
    if (!timesOut) {
        QCOMPARE(*out.value, 200);
        return;
    }
    const auto e = out.failure<NetworkError>();
    QVERIFY2(e, qPrintable(errorText(out.error)));
    QVERIFY(clock.elapsed() < 5'000);
    QVERIFY(e->message().contains(QStringLiteral("within 200 ms")));
    BX_TRY_VERIFY(m_server->requests().at(0).clientAborted());

    // The REST frame and the endpoints go by the session's limit too.
    m_session->session.limits().requestMs = 200;
    m_server->enqueue("GET", "/api/auth/me", FakeAnswer::json(200, Json::object()).delayed(60'000));
    QVERIFY(run(ApiClient(m_session->get()).me(), 10'000).failure<NetworkError>());
}

// Tries twelve times so an answer and the timer meet at least once or more; the last request shows
// the transport still works after.
void TestApi::answerMeetsTheLimit()
{
    // An answer that lands as the time limit runs out: either outcome is fair, but each request
    // ends exactly once (a timer and a finished reply meeting once freed the waiter twice).
    for (int i = 0; i < 12; ++i) {
        m_server->enqueue("GET", "/api/edge", FakeAnswer::json(200, 1).delayed(40));
        Transport::Request request;
        request.path = QStringLiteral("/api/edge");
        request.options.timeoutMs = 40;
        const auto out = run(statusOf(transport(), request), 10'000);
        QVERIFY(out.value ? *out.value == 200 : bool(out.failure<NetworkError>()));
    }
    m_server->enqueue("GET", "/api/after", FakeAnswer::json(200, 1));
    Transport::Request after;
    after.path = QStringLiteral("/api/after");
    QCOMPARE(*run(statusOf(transport(), after), 10'000).value, 200);
}

// Cancels a request the server is holding open, then tries the same cancelled handle again.
void TestApi::cancelEndsRequest()
{
    FakeStream *never = m_server->enqueueStream("GET", "/api/long", 200, {{"Content-Type", "application/json"}});
    CancelHandle cancel;
    Transport::Request request;
    request.path = QStringLiteral("/api/long");
    // No time limit, so only the cancel can end the request.
    request.options.timeoutMs = Transport::noLimit;
    request.options.cancel = cancel;
    auto task = statusOf(transport(), request);
    // Cancels only once the server has the request, so the cancel ends a live request.
    BX_TRY_VERIFY(never->isStarted());
    cancel.cancel();
    const auto out = run(std::move(task), 10'000);
    QVERIFY2(out.failure<NetworkError>(), qPrintable(errorText(out.error)));
    BX_TRY_VERIFY(never->clientAborted());
    // A request given a cancelled handle is not sent at all.
    QVERIFY(run(statusOf(transport(), request)).failure<NetworkError>());
    // The second try left the count at 1: nothing was sent.
    QCOMPARE(m_server->requestCount(), 1);
}

// Destroying the session while its request waits must fail that request, and a Transport without a
// session fails at once.
void TestApi::sessionGoneEndsRequest()
{
    m_server->enqueue("GET", "/api/slow", FakeAnswer::json(200, 1).delayed(60'000));
    auto session = std::make_unique<ApiSession>();
    session->setAddress(m_server->baseUrl());
    session->limits().requestMs = 300;
    auto task = api::get(Transport(session.get()), QStringLiteral("/api/slow"));
    BX_TRY_COMPARE(m_server->requestCount(), 1);
    session.reset(); // its manager and the reply go with it
    QVERIFY(run(std::move(task), 10'000).failure<NetworkError>());
    QVERIFY(run(api::get(Transport(nullptr), QStringLiteral("/api/x"))).failure<NetworkError>());
}

// header is the Authorization value expected, or empty for none.
void TestApi::tokenGoesOnlyWhereAsked_data()
{
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<QString>("givenToken"); // sent instead of the session's when not empty
    QTest::addColumn<bool>("otherOrigin");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("the session's token") << true << QString() << false << QByteArray("Bearer tok");
    QTest::newRow("a token of the request") << true << "start" << false << QByteArray("Bearer start");
    QTest::newRow("no token asked") << false << QString() << false << QByteArray();
    // Another origin gets no token, even when the request carries its own.
    QTest::newRow("another origin") << true << QString() << true << QByteArray();
    QTest::newRow("another origin, given token") << true << "start" << true << QByteArray();
}

// Sends to the server or, with a full address, to the other one, then checks the header and that
// no cookie went along.
void TestApi::tokenGoesOnlyWhereAsked()
{
    QFETCH(bool, withToken);
    QFETCH(QString, givenToken);
    QFETCH(bool, otherOrigin);
    QFETCH(QByteArray, header);
    FakeServer other;
    QVERIFY(other.start());
    FakeServer &target = otherOrigin ? other : *m_server;
    target.setDefault("GET", "/api/x", FakeAnswer::json(200, Json::object()));
    Transport::Request request;
    if (otherOrigin)
        request.address = QUrl(other.baseUrl() + QStringLiteral("/api/x"));
    else
        request.path = QStringLiteral("/api/x");
    request.options.withToken = withToken;
    if (!givenToken.isEmpty())
        request.options.token = givenToken;
    QCOMPARE(*run(statusOf(transport(), request)).value, 200);
    const FakeRequest sent = target.requests().at(0);
    QCOMPARE(sent.hasHeader("Authorization"), !header.isEmpty());
    QCOMPARE(sent.header("Authorization"), header);
    QVERIFY(!sent.hasHeader("Cookie"));
}

// Addresses with other schemes or with no host.
void TestApi::onlyWebAddressesAreReached_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("file") << "file:///etc/hostname";
    QTest::newRow("data") << "data:text/plain,hello";
    QTest::newRow("no host") << "http:///x";
}

// Checks both a request's own address and a session address set to a file URL.
void TestApi::onlyWebAddressesAreReached()
{
    QFETCH(QString, address);
    Transport::Request request;
    request.address = QUrl(address);
    QVERIFY(run(statusOf(transport(), request)).failure<NetworkError>());
    // A session whose address is no web address reaches nothing either.
    m_session->session.setAddress(QStringLiteral("file:///etc"));
    QVERIFY(run(api::get(transport(), QStringLiteral("/hostname"))).failure<NetworkError>());
}

// endsSession sets the request's endsSessionOn401 option; expiries is how many expiries the
// session must announce.
void TestApi::expiryFollowsTheRequestsRule_data()
{
    QTest::addColumn<bool>("endsSession");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("expiries");
    QTest::newRow("401") << true << 401 << 1;
    QTest::newRow("401 where it ends nothing") << false << 401 << 0;
    // A 403 never ends the session, even where a 401 would.
    QTest::newRow("403") << true << 403 << 0;
}

// statusOf returns the status, so each row can check the status and the expiry count alone.
void TestApi::expiryFollowsTheRequestsRule()
{
    QFETCH(bool, endsSession);
    QFETCH(int, status);
    QFETCH(int, expiries);
    m_server->enqueue("GET", "/api/x", FakeAnswer::json(status, Json::object()));
    Transport::Request request;
    request.path = QStringLiteral("/api/x");
    request.options.endsSessionOn401 = endsSession;
    QCOMPARE(*run(statusOf(transport(), request)).value, status);
    QCOMPARE(m_session->expiries, expiries);
}

// Three concurrent renew calls share one renewal, a failing renewal fails none of them, and a call
// after it ends renews again.
void TestApi::renewalIsSharedByConcurrentCallers()
{
    ApiSession &session = m_session->session;
    // No renewer: nothing to wait for.
    session.setRenewer(nullptr);
    // A null exception pointer means the call ended without an error.
    QVERIFY(!runVoid(session.renew()));

    // Statics, since the renewal lambdas have no captures; gate lets the test hold the renewal
    // until released.
    static int renewals = 0;
    static Completion<bool> *gate = nullptr;
    renewals = 0;
    Completion<bool> release;
    gate = &release;
    session.setRenewer(m_session.get());
    m_session->renewal = []() -> QCoro::Task<> {
        ++renewals;
        co_await gate->wait();
        throw std::runtime_error("refresh refused"); // a failed renewal fails no caller
    };
    int done = 0;
    auto renewOnce = [](ApiSession *s, int *done) -> QCoro::Task<> {
        co_await s->renew();
        ++*done;
    };
    async::spawn(renewOnce(&session, &done));
    async::spawn(renewOnce(&session, &done));
    async::spawn(renewOnce(&session, &done));
    // Lets pending events run so the three callers reach the renewal before the checks.
    waits::settle(); // the renewal holds them all until it is released
    QCOMPARE(renewals, 1);
    QCOMPARE(done, 0);
    release.complete(true);
    BX_TRY_COMPARE(done, 3);
    QCOMPARE(renewals, 1);
    // The next call after it finished renews again.
    gate = nullptr;
    m_session->renewal = []() -> QCoro::Task<> {
        ++renewals;
        co_return;
    };
    QVERIFY(!runVoid(session.renew()));
    QCOMPARE(renewals, 2);
}

// Domains listed for a typed address go to that address, after trimming and dropping trailing
// slashes, without the session's token or its server.
void TestApi::domainsForTypedAddressLeaveSessionAlone()
{
    FakeServer typed;
    QVERIFY(typed.start());
    typed.enqueue("GET", "/api/auth/domains",
                  FakeAnswer::json(200, Json{{"domains", Json::array({{{"id", "corp"}}})}}));
    const auto out = run(
        ApiClient(m_session->get()).listDomainsAt(QStringLiteral("  ") + typed.baseUrl() + QStringLiteral("//")));
    QCOMPARE(out.value->size(), 1);
    QCOMPARE(json::dumpText(out.value->at(0)), QStringLiteral(R"({"id":"corp","name":"null"})"));
    const FakeRequest sent = typed.requests().at(0);
    // The typed address's trailing slashes do not double the path.
    QCOMPARE(sent.rawPath, QByteArray("/api/auth/domains"));
    QVERIFY(!sent.hasHeader("Authorization")); // no session's token goes to a typed address
    // The session's base is unchanged, and its own server got no request.
    QCOMPARE(m_session->session.base(), m_server->baseUrl());
    QCOMPARE(m_server->requestCount(), 0);
    // A 401 there ends no session.
    typed.enqueue("GET", "/api/auth/domains", FakeAnswer::json(401, Json::object()));
    // The 401 there gives an empty list rather than an error.
    QVERIFY(run(ApiClient(m_session->get()).listDomainsAt(typed.baseUrl())).value->isEmpty());
    QCOMPARE(m_session->expiries, 0);
}

QTEST_GUILESS_MAIN(TestApi)
#include "tst_api.moc"
