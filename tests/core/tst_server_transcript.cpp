/*
 * Tests the rules that decide how a chat turn is sent: which turn ids are valid, how client turn
 * ids are minted, what capability the server's feature flags grant, and whether the history may be
 * left out of the next message. The `user` and `answer` helpers build `ChatMessage` rows where any
 * piece left as `nullopt` stays absent, so each data row can change one field of a confirmed
 * exchange. `loadFeatures` runs the chat page's flag load against a `FakeServer`. It writes the
 * capability into a shared optional that a reader lambda returns, then completes a `Completion`
 * that `capabilityForSend` waits on. Body building, the document budget, the history-not-sent
 * notice and the ack are checked through their pure functions.
 */
#include "core/api.h"
#include "core/api_session.h"
#include "core/history_compose.h"
#include "core/server_transcript.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include "fake_server.h"

#include "run_task.h"
#include "waits.h"
#include <stdexcept>

using namespace server_transcript;

namespace {

// Builds a user message with fixed content "question". Every id, the transcript state and the
// echoing server come from the caller, so a row can leave out exactly the piece it tests.
ChatMessage user(std::optional<QString> userTurnId, std::optional<QString> transcript, std::optional<QString> server,
                 std::optional<QString> clientTurnId = std::nullopt)
{
    ChatMessage m;
    m.role = QStringLiteral("user");
    m.content = QStringLiteral("question");
    m.userTurnId = std::move(userTurnId);
    m.transcript = std::move(transcript);
    m.server = std::move(server);
    m.clientTurnId = std::move(clientTurnId);
    return m;
}

// Builds an assistant message whose only variable parts are its turn id and transcript state.
// `userTurnId`, `server` and `clientTurnId` are never set, and the role may be overridden.
ChatMessage answer(std::optional<QString> assistantTurnId, std::optional<QString> transcript,
                   const QString &role = QStringLiteral("assistant"))
{
    ChatMessage m;
    m.role = role;
    m.content = QStringLiteral("answer");
    m.assistantTurnId = std::move(assistantTurnId);
    m.transcript = std::move(transcript);
    return m;
}

// `server` is the address the rules are asked about; rows use `other` to mark a user message whose
// echo came from a different server.
const QString server = QStringLiteral("http://10.0.0.5:8000");
const QString other = QStringLiteral("http://10.0.0.6:8000");

// The chat page's feature-flag load: the flags of the server, then the capability read from them.
QCoro::Task<> loadFeatures(ApiSession *session, Completion<Json> done, std::shared_ptr<std::optional<int>> capability)
{
    // The client borrows the session pointer, so the session must outlive this coroutine;
    // `capabilityFromTheServer` keeps it on its stack until the load is done.
    ApiClient client(session);
    const Json features = co_await client.myFeatures();
    *capability = capabilityFrom(features);
    // The capability is stored before the completion fires, so a waiter resumed by `done` already
    // sees the new value through its reader.
    done.complete(features);
}

} // namespace

using History = QList<ChatMessage>;
// Registering these types lets `History` and `FakeAnswer` serve as QTest data columns.
Q_DECLARE_METATYPE(History)
Q_DECLARE_METATYPE(FakeAnswer)

class TestServerTranscript : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void isTurnIdRule_data();
    void isTurnIdRule();
    void clientTurnIds();
    void capabilityFromFeatures_data();
    void capabilityFromFeatures();
    void capabilityForSendWaits();
    void mayOmit_data();
    void mayOmit();
    void parentTurnId_data();
    void parentTurnId();
    void emptyHistoryBody();
    void bodyLeavesHistoryOutWhenAllowed();
    void documentsBudget_data();
    void documentsBudget();
    void documentTexts();
    void historyNotSentRule_data();
    void historyNotSentRule();
    void ackForRule_data();
    void ackForRule();
    void capabilityFromTheServer_data();
    void capabilityFromTheServer();
};

// The rows bound the turn-id rule from both sides. 128 characters pass and 129 fail. Colon, dot,
// underscore and hyphen pass inside an id, while a leading hyphen or dot, a blank, a slash, a line
// ending, a non-ASCII letter and the empty string all fail.
void TestServerTranscript::isTurnIdRule_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("one letter") << "a" << true;
    QTest::newRow("one digit") << "7" << true;
    QTest::newRow("128") << QString(128, QLatin1Char('x')) << true;
    QTest::newRow("129") << QString(129, QLatin1Char('x')) << false;
    QTest::newRow("leading hyphen") << "-abc" << false;
    QTest::newRow("leading dot") << ".abc" << false;
    QTest::newRow("blank inside") << "a b" << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("marks") << "a:b.c_d-e" << true;
    // A trailing line feed must fail, since a pattern anchored with `$` would still match before a
    // final newline.
    QTest::newRow("trailing line feed") << "a:b.c_d-e\n" << false;
    QTest::newRow("trailing carriage return") << "abc\r" << false;
    QTest::newRow("leading line feed") << "\nabc" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("non-ascii letter") << QStringLiteral("abcé") << false;
    QTest::newRow("client turn id") << "ct-0123456789abcdef0123456789abcdef" << true;
}

// The same value is checked through the `QString`, optional and `Json` overloads. An absent
// optional, a null `Json`, a number and an array are rejected whatever the row.
void TestServerTranscript::isTurnIdRule()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(isTurnId(value), valid);
    QCOMPARE(isTurnId(std::optional<QString>(value)), valid);
    QCOMPARE(isTurnId(json::of(value)), valid);
    QVERIFY(!isTurnId(std::optional<QString>()));
    QVERIFY(!isTurnId(Json()));
    QVERIFY(!isTurnId(Json(12)));
    QVERIFY(!isTurnId(Json::array({"a"})));
}

// Minted ids are "ct-" plus 32 lowercase hex digits, 35 characters in all, and two mints differ.
void TestServerTranscript::clientTurnIds()
{
    const QString a = mintClientTurnId();
    const QString b = mintClientTurnId();
    QCOMPARE(a.size(), 35);
    QVERIFY(a.startsWith(QStringLiteral("ct-")));
    // The `\A` and `\z` anchors cover the whole string, so a trailing newline cannot pass as it
    // could with `$`.
    QVERIFY(QRegularExpression(QStringLiteral("\\Act-[0-9a-f]{32}\\z")).match(a).hasMatch());
    QVERIFY(isTurnId(a));
    QVERIFY(a != b);
    // Sixteen bytes map to two hex digits each: 0x0a gives "0a", 0xff gives "ff", the thirteen
    // zero bytes give 26 zeros and 0xab gives "ab". The two string literals join into that
    // 32-digit text.
    QByteArray bytes(16, 0);
    bytes[0] = 10;
    bytes[1] = char(0xff);
    bytes[15] = char(0xab);
    QCOMPARE(clientTurnIdFrom(bytes), QStringLiteral("ct-0aff0000000000000000000000000"
                                                     "0ab"));
}

// Anything that is not a JSON object gives `nullopt`, meaning nothing is known. An object gives 1
// only when `server_transcript` is the number 1, written as 1 or 1.0. Every other case, including
// `true`, the text "1", 2, 0 and an absent key, gives 0.
void TestServerTranscript::capabilityFromFeatures_data()
{
    QTest::addColumn<QByteArray>("features");
    QTest::addColumn<std::optional<int>>("expected");
    QTest::newRow("empty map") << QByteArray("{}") << std::optional<int>();
    QTest::newRow("not a map") << QByteArray("[1]") << std::optional<int>();
    QTest::newRow("integer 1") << QByteArray("{\"server_transcript\":1}") << std::optional<int>(1);
    QTest::newRow("real 1.0") << QByteArray("{\"server_transcript\":1.0}") << std::optional<int>(1);
    QTest::newRow("true") << QByteArray("{\"server_transcript\":true}") << std::optional<int>(0);
    QTest::newRow("text 1") << QByteArray("{\"server_transcript\":\"1\"}") << std::optional<int>(0);
    QTest::newRow("2") << QByteArray("{\"server_transcript\":2}") << std::optional<int>(0);
    QTest::newRow("0") << QByteArray("{\"server_transcript\":0}") << std::optional<int>(0);
    QTest::newRow("key absent") << QByteArray("{\"sovereignty_mode\":\"strict\"}") << std::optional<int>(0);
}

void TestServerTranscript::capabilityFromFeatures()
{
    QFETCH(QByteArray, features);
    QFETCH(std::optional<int>, expected);
    QCOMPARE(capabilityFrom(json::parse(features)), expected);
}

void TestServerTranscript::capabilityForSendWaits()
{
    // The reader stands for the chat page's "flags of the current server" value.
    auto loaded = std::make_shared<std::optional<int>>();
    auto reader = [loaded] { return *loaded; };

    // With no load to wait for, the answer is whatever the reader returns at that moment:
    // `nullopt` first, then 0.
    QCOMPARE(waitTask(capabilityForSend(std::nullopt, reader)), std::nullopt);
    *loaded = 0;
    QCOMPARE(waitTask(capabilityForSend(std::nullopt, reader)), std::optional<int>(0));

    // A load that finishes within the wait decides the answer.
    *loaded = std::nullopt;
    Completion<Json> load;
    // At 30 ms the timer stores capability 1 and only then completes the load. The expected 1
    // shows that the reader is consulted after the completion, not before the wait.
    QTimer::singleShot(30, [load, loaded]() mutable {
        *loaded = capabilityFrom(Json{{"server_transcript", 1}});
        load.complete(Json::object());
    });
    QCOMPARE(waitTask(capabilityForSend(load, reader, 10'000)), std::optional<int>(1));

    // A failed load leaves the answer to the reader.
    *loaded = 0;
    Completion<Json> failing;
    // The failure is absorbed and the result falls back to the reader's current 0, rather than the
    // exception escaping the task.
    QTimer::singleShot(10, [failing]() mutable { failing.fail(std::make_exception_ptr(std::runtime_error("x"))); });
    QCOMPARE(waitTask(capabilityForSend(failing, reader, 10'000)), std::optional<int>(0));

    // A load that does not finish in time is not waited for longer.
    *loaded = std::nullopt;
    Completion<Json> slow;
    QElapsedTimer clock;
    clock.start();
    // The 50 ms wait expires with the load still pending, so the reader's `nullopt` is returned.
    // The 5000 ms bound only checks that the call did not block on the load.
    QCOMPARE(waitTask(capabilityForSend(slow, reader, 50)), std::nullopt);
    QVERIFY(clock.elapsed() < 5000);
    slow.complete(Json::object()); // completing later harms nothing
    // Pending events get to run here, so anything the late completion triggers happens inside this
    // test.
    waits::settle();

    // A load already done is not waited for.
    Completion<Json> done;
    done.complete(Json::object());
    *loaded = 1;
    // A finished load with a zero wait returns the reader's value at once.
    QCOMPARE(waitTask(capabilityForSend(done, reader, 0)), std::optional<int>(1));
    // A null reader yields `nullopt` even though the load is done.
    QCOMPARE(waitTask(capabilityForSend(done, nullptr)), std::nullopt);
}

// The history may be left out only with capability 1. The last user message also needs a valid
// `userTurnId`, a "complete" transcript and an echo from the same server. Finally, the first later
// answer with a valid id must be "persisted".
void TestServerTranscript::mayOmit_data()
{
    QTest::addColumn<std::optional<int>>("capability");
    QTest::addColumn<History>("history");
    QTest::addColumn<bool>("omit");
    // `confirmed` and `persisted` form the base exchange that passes; each row below breaks one
    // condition of it.
    const ChatMessage confirmed = user(QStringLiteral("u-1"), QStringLiteral("complete"), server);
    const ChatMessage persisted = answer(QStringLiteral("a-1"), QStringLiteral("persisted"));
    QTest::newRow("confirmed and persisted") << std::optional<int>(1) << History{confirmed, persisted} << true;
    QTest::newRow("capability 0") << std::optional<int>(0) << History{confirmed, persisted} << false;
    QTest::newRow("capability none") << std::optional<int>() << History{confirmed, persisted} << false;
    QTest::newRow("empty history") << std::optional<int>(1) << History{} << false;
    QTest::newRow("no user message") << std::optional<int>(1) << History{persisted} << false;
    QTest::newRow("echo from another server")
        << std::optional<int>(1) << History{user(QStringLiteral("u-1"), QStringLiteral("complete"), other), persisted}
        << false;
    QTest::newRow("not complete") << std::optional<int>(1)
                                  << History{user(QStringLiteral("u-1"), QStringLiteral("partial"), server), persisted}
                                  << false;
    QTest::newRow("invalid user turn id")
        << std::optional<int>(1)
        << History{user(QStringLiteral("u-1\n"), QStringLiteral("complete"), server), persisted} << false;
    QTest::newRow("no answer yet") << std::optional<int>(1) << History{confirmed} << false;
    QTest::newRow("answer not persisted")
        << std::optional<int>(1) << History{confirmed, answer(QStringLiteral("a-1"), QStringLiteral("complete"))}
        << false;
    // The `nullopt` id and "bad id", which holds a blank, are both invalid, so the walk passes
    // over them and reaches `persisted`.
    QTest::newRow("answers without ids are skipped")
        << std::optional<int>(1)
        << History{confirmed, answer(std::nullopt, QStringLiteral("complete")),
                   answer(QStringLiteral("bad id"), QStringLiteral("complete")), persisted}
        << true;
    QTest::newRow("the first answer with an id decides")
        << std::optional<int>(1)
        << History{confirmed, persisted, answer(QStringLiteral("a-2"), QStringLiteral("other"))} << true;
    // Here "a-0" is the first valid id and is not "persisted", so the later persisted answer never
    // gets looked at.
    QTest::newRow("first answer with an id not persisted")
        << std::optional<int>(1)
        << History{confirmed, answer(QStringLiteral("a-0"), QStringLiteral("other")), persisted} << false;
    // A newer user message with no ids replaces `confirmed` as the turn that counts, so the
    // omission is refused.
    QTest::newRow("only the last user turn counts")
        << std::optional<int>(1) << History{confirmed, persisted, user(std::nullopt, std::nullopt, std::nullopt)}
        << false;
}

void TestServerTranscript::mayOmit()
{
    QFETCH(std::optional<int>, capability);
    QFETCH(History, history);
    QFETCH(bool, omit);
    QCOMPARE(mayOmitHistory(capability, history, server), omit);
}

// The parent is the newest valid id found walking back from the end. An answer supplies its
// `assistantTurnId` and a user message its `clientTurnId`.
void TestServerTranscript::parentTurnId_data()
{
    QTest::addColumn<History>("history");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::newRow("empty") << History{} << std::optional<QString>();
    QTest::newRow("newest answer") << History{user({}, {}, {}, QStringLiteral("ct-1")),
                                              answer(QStringLiteral("a-1"), {})}
                                   << std::optional<QString>("a-1");
    QTest::newRow("answer without id, then user")
        << History{user({}, {}, {}, QStringLiteral("ct-1")), answer(std::nullopt, {})}
        << std::optional<QString>("ct-1");
    // Walking back: the answer with "" fails, the user's "bad id" fails, and "a-0" is returned.
    QTest::newRow("invalid ids skipped") << History{answer(QStringLiteral("a-0"), {}),
                                                    user({}, {}, {}, QStringLiteral("bad id")),
                                                    answer(QStringLiteral(""), {})}
                                         << std::optional<QString>("a-0");
    // A user message offers neither its `assistantTurnId` "a-9" nor its `userTurnId` "u-5", so the
    // walk continues to "a-0".
    QTest::newRow("user's assistant id ignored") << History{answer(QStringLiteral("a-0"), {}),
                                                            [] {
                                                                ChatMessage m = user(QStringLiteral("u-5"), {}, {});
                                                                m.assistantTurnId = QStringLiteral("a-9");
                                                                return m;
                                                            }()}
                                                 << std::optional<QString>("a-0");
    QTest::newRow("none valid") << History{user({}, {}, {}), answer({}, {})} << std::optional<QString>();
}

void TestServerTranscript::parentTurnId()
{
    QFETCH(History, history);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(parentTurnIdFor(history), expected);
}

void TestServerTranscript::emptyHistoryBody()
{
    // The 44,001 units are one over the 44,000 cap, so the message is the capped text followed by
    // the document after a blank line.
    const QString text = QString(44001, QLatin1Char('t'));
    const TurnBody body = buildTurnBody(1, QStringLiteral("ct-1"), {Json{{"text", "doc"}}}, {}, server, text);
    QVERIFY(body.conversationStart);
    QCOMPARE(body.parentTurnId, std::nullopt);
    QVERIFY(!body.historyOmitted);
    QCOMPARE(body.clientTurnId, QStringLiteral("ct-1"));
    QCOMPARE(body.message, history_compose::capMessage(text) + QStringLiteral("\n\ndoc"));
    // With no capability, no documents and short text, the message passes through unchanged.
    QCOMPARE(buildTurnBody(std::nullopt, QStringLiteral("ct-2"), {}, {}, server, QStringLiteral("hi")).message,
             QStringLiteral("hi"));
}

void TestServerTranscript::bodyLeavesHistoryOutWhenAllowed()
{
    const History history{user(QStringLiteral("u-1"), QStringLiteral("complete"), server, QStringLiteral("ct-0")),
                          answer(QStringLiteral("a-1"), QStringLiteral("persisted"))};
    // The confirmed-and-persisted history on `server` lets the body carry just the typed text,
    // with "a-1" as the parent.
    TurnBody body = buildTurnBody(1, QStringLiteral("ct-1"), {}, history, server, QStringLiteral("next"));
    QVERIFY(body.historyOmitted);
    QCOMPARE(body.message, QStringLiteral("next"));
    QCOMPARE(body.parentTurnId, std::optional<QString>(QStringLiteral("a-1")));
    QVERIFY(!body.conversationStart);

    // Against `other` the echo no longer matches, so the history is composed into the message. The
    // parent stays "a-1", so it does not depend on the omission.
    body = buildTurnBody(1, QStringLiteral("ct-1"), {}, history, other, QStringLiteral("next"));
    QVERIFY(!body.historyOmitted);
    QCOMPARE(body.message, history_compose::composeWithHistory(history, QStringLiteral("next")));
    QCOMPARE(body.parentTurnId, std::optional<QString>(QStringLiteral("a-1")));
}

// The budget is 46,000 units minus the message length, as the row names show: 45,600 leaves 400. A
// budget of 499 or less drops the documents entirely. At 500 a 1,000-unit document is cut to 500
// plus the truncation marker, while a 500-unit document fits whole with no marker.
void TestServerTranscript::documentsBudget_data()
{
    QTest::addColumn<int>("messageLength");
    QTest::addColumn<int>("documentLength");
    QTest::addColumn<int>("kept"); // -1: left out
    QTest::newRow("45600: budget 400, left out") << 45600 << 1000 << -1;
    QTest::newRow("45501: budget 499, left out") << 45501 << 1000 << -1;
    QTest::newRow("45500: budget 500, cut") << 45500 << 1000 << 500;
    QTest::newRow("45500: exactly 500 fits") << 45500 << 500 << 500;
    QTest::newRow("short message, short docs") << 10 << 20 << 20;
}

void TestServerTranscript::documentsBudget()
{
    QFETCH(int, messageLength);
    QFETCH(int, documentLength);
    QFETCH(int, kept);
    // composeTurnMessage caps its message at 44,000 units, so the tighter budgets are reached only
    // through the document step itself.
    const QString message = QString(messageLength, QLatin1Char('m'));
    const QString doc = QString(documentLength, QLatin1Char('d'));
    const QString out = appendDocuments(message, {Json{{"text", json::toStd(doc)}}});
    // Dropped documents add no separator either, so the output equals the message exactly.
    if (kept < 0)
        QCOMPARE(out, message);
    else if (kept < documentLength)
        QCOMPARE(out, message + QStringLiteral("\n\n") + doc.left(kept) + QStringLiteral("\n…[attachments truncated]"));
    else
        QCOMPARE(out, message + QStringLiteral("\n\n") + doc);
}

void TestServerTranscript::documentTexts()
{
    // Document texts follow the message, each after a blank line, and the "name" field never
    // appears in the output.
    const QList<Json> docs{Json{{"name", "a.pdf"}, {"text", "first"}}, Json{{"text", "second"}}};
    QCOMPARE(composeTurnMessage({}, QStringLiteral("q"), docs, false), QStringLiteral("q\n\nfirst\n\nsecond"));
    // Absent texts are empty, other values by their text form.
    QCOMPARE(composeTurnMessage({}, QStringLiteral("q"), {Json{{"name", "x"}}, Json{{"text", 3}}}, false),
             QStringLiteral("q\n\n\n\n3"));
    QCOMPARE(composeTurnMessage({}, QStringLiteral("q"), {Json{{"name", "x"}}}, false), QStringLiteral("q"));
    // The cut never leaves half a surrogate pair.
    const QString doc = QString(499, QLatin1Char('d')) + QStringLiteral("\U0001F642") + QStringLiteral("tail");
    const QString out = appendDocuments(QString(45500, QLatin1Char('m')), {Json{{"text", json::toStd(doc)}}});
    QCOMPARE(out, QString(45500, QLatin1Char('m')) + QStringLiteral("\n\n") + QString(499, QLatin1Char('d'))
                      + QStringLiteral("\n…[attachments truncated]"));
    // A full composed message (capped at 43,015 units) still leaves 2,985 units for documents.
    const QString longText = QString(50000, QLatin1Char('t'));
    const QString big = QString(5000, QLatin1Char('d'));
    const QString composed = composeTurnMessage({}, longText, {Json{{"text", json::toStd(big)}}}, false);
    // The budget is 46,000 − 43,015 = 2,985, so the 5,000-unit document is cut to 2,985 units plus
    // the marker.
    QCOMPARE(composed, history_compose::capMessage(longText) + QStringLiteral("\n\n") + big.left(46000 - 43015)
                           + QStringLiteral("\n…[attachments truncated]"));
    // With history omitted only the cap applies to the typed text.
    const History history{user({}, {}, {})};
    // Even with a non-empty history, `true` for the omission means no history text is composed in.
    QCOMPARE(composeTurnMessage(history, QStringLiteral("q"), {}, true), QStringLiteral("q"));
}

// The notice is due only when the turn completed, its history was omitted, and the server echoed
// no valid user turn id.
void TestServerTranscript::historyNotSentRule_data()
{
    QTest::addColumn<bool>("completed");
    QTest::addColumn<bool>("omitted");
    QTest::addColumn<std::optional<QString>>("echo");
    QTest::addColumn<bool>("notice");
    QTest::newRow("no echo") << true << true << std::optional<QString>() << true;
    QTest::newRow("invalid echo") << true << true << std::optional<QString>("u 1") << true;
    QTest::newRow("valid echo") << true << true << std::optional<QString>("u-1") << false;
    QTest::newRow("history sent") << true << false << std::optional<QString>() << false;
    QTest::newRow("not completed") << false << true << std::optional<QString>() << false;
}

void TestServerTranscript::historyNotSentRule()
{
    QFETCH(bool, completed);
    QFETCH(bool, omitted);
    QFETCH(std::optional<QString>, echo);
    QFETCH(bool, notice);
    QCOMPARE(historyNotSent(completed, omitted, echo), notice);
}

// The ack is the assistant turn id, given only when that id is valid and the chat still exists.
// 200 characters exceed the 128 limit, and a trailing line feed is invalid.
void TestServerTranscript::ackForRule_data()
{
    QTest::addColumn<QString>("assistantTurnId");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::newRow("valid") << "a-1" << true << std::optional<QString>("a-1");
    QTest::newRow("chat deleted") << "a-1" << false << std::optional<QString>();
    QTest::newRow("empty") << "" << true << std::optional<QString>();
    QTest::newRow("200 characters") << QString(200, QLatin1Char('a')) << true << std::optional<QString>();
    QTest::newRow("trailing line feed") << "a-1\n" << true << std::optional<QString>();
}

void TestServerTranscript::ackForRule()
{
    QFETCH(QString, assistantTurnId);
    QFETCH(bool, exists);
    QFETCH(std::optional<QString>, expected);
    FinalPayload payload;
    payload.answer = QStringLiteral("done");
    payload.assistantTurnId = assistantTurnId;
    QCOMPARE(ackFor(payload, exists), expected);
    // Read from the wire as the chat page gets it.
    const FinalPayload read = FinalPayload::fromJson(
        Json{{"answer", "x"}, {"assistant_turn_id", json::toStd(assistantTurnId)}});
    QCOMPARE(ackFor(read, exists), expected);
}

// The same waiting rules are checked over real HTTP. A 500 answer leaves the capability unset, so
// `nullopt` comes back. An answer delayed 800 ms cannot arrive within a 50 ms wait.
void TestServerTranscript::capabilityFromTheServer_data()
{
    QTest::addColumn<FakeAnswer>("answer");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<std::optional<int>>("expected");
    const Json flags{{"enabled_features", Json::array({"endpoint_sensor"})}, {"server_transcript", 1}};
    QTest::newRow("flags within the wait")
        << FakeAnswer::json(200, flags).delayed(100) << 10'000 << std::optional<int>(1);
    QTest::newRow("server without transcripts")
        << FakeAnswer::json(200, Json{{"server_transcript", true}}) << 10'000 << std::optional<int>(0);
    QTest::newRow("failed load: nothing known")
        << FakeAnswer::json(500, Json{{"detail", "boom"}}) << 10'000 << std::optional<int>();
    QTest::newRow("slow load: not waited for")
        << FakeAnswer::json(200, flags).delayed(800) << 50 << std::optional<int>();
}

void TestServerTranscript::capabilityFromTheServer()
{
    QFETCH(FakeAnswer, answer);
    QFETCH(int, waitMs);
    QFETCH(std::optional<int>, expected);
    FakeServer server;
    QVERIFY(server.start());
    ApiSession session;
    session.setAddress(server.baseUrl());
    // The answer is queued before the load starts, so the first request finds it.
    server.enqueue("GET", "/api/governance/my-features", answer);
    Completion<Json> load;
    auto capability = std::make_shared<std::optional<int>>();
    // `spawn` starts the load without awaiting it; only `capabilityForSend` waits, bounded by
    // `waitMs`.
    async::spawn(loadFeatures(&session, load, capability));
    const std::function<std::optional<int>()> reader = [capability] { return *capability; };
    QCOMPARE(waitTask(capabilityForSend(load, reader, waitMs)), expected);
    // Exactly one request shows that `capabilityForSend` only waits on the spawned load and never
    // fetches the flags itself.
    QCOMPARE(server.requests("GET", "/api/governance/my-features").size(), 1);
    // In every row the test waits for the load to finish, so the coroutine holding `&session` ends
    // before the session and server go out of scope.
    QVERIFY(waits::until([&] { return load.isDone(); }));
}

QTEST_GUILESS_MAIN(TestServerTranscript)
#include "tst_server_transcript.moc"
