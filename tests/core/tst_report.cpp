/*
 * Tests the error-reporting module, which either posts a redacted payload for an error to the
 * diagnostics endpoint through the session or appends it to a JSON-lines spool file, and later
 * sends spooled lines with flushPendingReports. The fixture points APPDATA at a temporary folder,
 * starts a FakeServer, gives the module the session and a clock read from m_now, and installs
 * global error reporting once; init then resets the server, spool, session and time limit before
 * each test. Each test queues FakeAnswers, reports or flushes, and then checks the recorded
 * requests and the spool lines. main also serves as the child process for endingProcessSpools:
 * with BX_REPORT_CHILD set it runs the child side instead of the tests.
 */
#include "core/api.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/report.h"
#include "fake_server.h"
#include "file_size_limit.h"
#include "pasted_secrets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include "run_task.h"
#include "waits.h"
#include <stdexcept>

using report::ReportedError;

// Required so FakeAnswer can be a QTest data column in answers_data and be read back with QFETCH.
Q_DECLARE_METATYPE(FakeAnswer)

// Compares JSON values by their exact text (types included).
#define QCOMPARE_JSON(actual, expected) QCOMPARE(json::dumpText(actual), json::dumpText(Json(expected)))

namespace {

// Every report and flush posts here; requests are filtered by this path to count them.
const QByteArray kPath = "/api/diagnostics/client";
// init signs the session in with this token, and tests expect the Authorization header to be
// "Bearer " followed by it.
const QString kToken = QStringLiteral("tok-report-1");

// qtCriticalMessages expects this category name to come back as the op of a Qt critical report.
Q_LOGGING_CATEGORY(lcTest, "bx.test.reporting")

QStringList g_previousHandlerSaw;
// The handler that was active before previousHandler, as returned by qInstallMessageHandler in
// initTestCase; null until then.
QtMessageHandler g_qtDefault = nullptr;

// Sits under the handler that installGlobalErrorReporting installs, so it records what reaches the
// earlier handler: critical messages are kept unredacted for qtCriticalMessages, and everything is
// forwarded to the test runner's handler.
void previousHandler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (type == QtCriticalMsg)
        g_previousHandlerSaw << msg;
    if (g_qtDefault)
        g_qtDefault(type, ctx, msg);
}

// Throws from event() so that an exception leaves a Qt event handler; escapedExceptions checks
// that it is reported with an op built from the class name and event type.
class Thrower : public QObject {
    Q_OBJECT
public:
    bool event(QEvent *e) override
    {
        // Only User events throw; MetaCall events from a queued invokeMethod go on to
        // QObject::event, which runs the queued lambda that throws there.
        if (e->type() == QEvent::User)
            throw std::runtime_error("event handler failed");
        return QObject::event(e);
    }
};

// Suspends once before throwing, so the exception arises later in the event loop rather than
// inside the async::spawn call.
QCoro::Task<> failingTask()
{
    co_await async::sleepMs(1);
    throw TypeError(QStringLiteral("background task broke"));
}

} // namespace

class TestReport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void pastedSecretsNeverLeaveTheMachine_data();
    void pastedSecretsNeverLeaveTheMachine();
    void postedRecord();
    void answers_data();
    void answers();
    void spoolWithoutSession();
    void duplicates();
    void dedupMapEmptiedWhenFull();
    void cutsLongTexts();
    void spoolLineLimit();
    void spoolSizeLimit();
    void refusedSpoolWriteKeepsTheSpool_data();
    void refusedSpoolWriteKeepsTheSpool();
    void flushSendsSomeKeepsRest();
    void flushWithoutSessionOrSpool();
    void reportSpooledDuringFlushSurvives();
    void flushStopsWhenTheSessionChanges();
    void concurrentFlushesPostOnce();
    void reportWhileSendingIsDropped();
    void spoolFolder();
    void qtCriticalMessages();
    void escapedExceptions();
    void spawnedTaskEscape();
    void endingProcessSpools_data();
    void endingProcessSpools();

private:
    // Runs reportError to completion with component "test" and returns the error id the server
    // gave, or nullopt when nothing was posted or no id came back.
    std::optional<QString> report(const QString &type, const QString &text, const QString &op = QStringLiteral("op"),
                                  std::optional<QString> stack = std::nullopt)
    {
        return waitTask(report::reportError(ReportedError{type, text}, QStringLiteral("test"), op, stack));
    }
    // Each spool line must be one JSON document; the parse is not guarded.
    QList<Json> spoolEntries() const;
    QStringList spoolText() const;
    void writeSpool(const QStringList &lines) const;
    static QString spoolLine(const QString &message, std::optional<int> repeat = std::nullopt);
    // Dereferences the optional path, so it needs a spool folder; spoolFolder puts the fixture's
    // folder back before it ends.
    QString spoolPath() const { return *report::spoolFilePath(); }

    QTemporaryDir m_appData;
    FakeServer m_server;
    ApiSession m_session;
    // Milliseconds handed to the module through setClock; tests add to it to move in or out of the
    // duplicate window, since nothing else advances it.
    qint64 m_now = 1'700'000'000'000;
};

void TestReport::initTestCase()
{
    QVERIFY(m_appData.isValid());
    // Must come before initReporting, which derives the spool path from APPDATA.
    qputenv("APPDATA", m_appData.path().toUtf8());
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(),
             std::optional<QString>(m_appData.filePath(QStringLiteral("Brindlet/pending-reports.jsonl"))));
    QVERIFY(QDir(m_appData.filePath(QStringLiteral("Brindlet"))).exists());
    QVERIFY(m_server.start());
    report::setSession(&m_session);
    // The lambda reads m_now on each call, so later changes to m_now are seen without setting the
    // clock again.
    report::setClock([this] { return m_now; });
    // Installed here, once the test runner's own message handler is in place: ours must chain to it.
    g_qtDefault = qInstallMessageHandler(previousHandler);
    // Comes after the handler chain is built so that the reporting handler passes messages on to
    // previousHandler.
    report::installGlobalErrorReporting();
}

void TestReport::init()
{
    // A post still under way from the last test would drop this test's reports.
    QVERIFY(waits::until([] { return !report::isSending(); }));
    m_now += 3'600'000; // nothing reported before counts as recent
    m_server.reset();
    // Each test starts with no spool file.
    QFile::remove(spoolPath());
    m_session.setAddress(m_server.baseUrl());
    m_session.setToken(kToken);
    // answers shortens this limit; put back the default so later posts are not cut short.
    m_session.limits().reportMs = ApiSession::TimeLimits{}.reportMs;
}

void TestReport::cleanupTestCase()
{
    m_session.setToken(std::nullopt);
}

QList<Json> TestReport::spoolEntries() const
{
    QList<Json> out;
    for (const QString &line : spoolText())
        out << json::parse(line);
    return out;
}

// Returns the spool's lines without line feeds: an empty list for a missing or empty file, and a
// single marker line when the final line feed is absent so that comparisons fail visibly.
QStringList TestReport::spoolText() const
{
    QFile file(spoolPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    if (text.isEmpty())
        return {};
    // Every line ends in a line feed.
    if (!text.endsWith(u'\n'))
        return {QStringLiteral("<no final line feed>")};
    QStringList lines = text.split(u'\n');
    // Splitting text that ends in a feed leaves an empty last element, e.g. "a\nb\n" gives
    // ["a","b",""], trimmed to ["a","b"].
    lines.removeLast();
    return lines;
}

// Replaces the spool with the given lines, each ending in a line feed as the module writes them;
// QVERIFY returns from here on failure.
void TestReport::writeSpool(const QStringList &lines) const
{
    QFile file(spoolPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QString &line : lines)
        file.write(line.toUtf8() + '\n');
}

// Builds a spool line shaped like the module's: __key and payload, plus repeat_count when given.
// The key is "old|" plus the first 12 characters, e.g. "old 7" gives "old|old 7", so distinct
// short messages get distinct keys, none in the module's "desktop|type|op|stack" form.
QString TestReport::spoolLine(const QString &message, std::optional<int> repeat)
{
    Json payload = {{"app", "desktop"}, {"exc_type", "E"}, {"message", json::toStd(message)}};
    Json line = {{"__key", json::toStd(QStringLiteral("old|") + message.left(12))}, {"payload", payload}};
    if (repeat)
        line["repeat_count"] = *repeat;
    return json::dumpText(line);
}

// What is posted, and what waits in the spool file, holds none of the pasted secrets: the
// message and the stack both go through redaction.
void TestReport::pastedSecretsNeverLeaveTheMachine_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("posted") << true;
    QTest::newRow("spooled") << false;
}

void TestReport::pastedSecretsNeverLeaveTheMachine()
{
    QFETCH(bool, signedIn);
    QString message = QStringLiteral("ApiException(500): deploy failed\n");
    QString stack;
    QStringList secrets;
    int i = 0;
    for (const Paste &p : pastes()) {
        (i++ % 2 ? stack : message) += QString::fromUtf8(p.input) + u'\n';
        secrets << p.secrets;
    }
    // Both stay below the cut lengths of 4000 and 20000 checked in cutsLongTexts, so a missing
    // secret shows redaction, not truncation.
    QVERIFY(message.size() < 4000 && stack.size() < 20000); // nothing is cut away unseen
    if (signedIn)
        m_server.enqueue("POST", kPath, FakeAnswer::json(200, {{"error_id", "e-paste"}}));
    else
        m_session.setToken(std::nullopt);
    report(QStringLiteral("ApiException"), message, QStringLiteral("deploy"), stack);
    QString sent;
    if (signedIn) {
        QCOMPARE(m_server.requests("POST", kPath).size(), 1);
        sent = QString::fromUtf8(m_server.requests().first().body);
    } else {
        QCOMPARE(m_server.requestCount(), 0);
        QFile spool(spoolPath());
        QVERIFY(spool.open(QIODevice::ReadOnly));
        sent = QString::fromUtf8(spool.readAll());
    }
    // The spool holds one line whose payload is what would have been posted; trimmed drops the
    // final line feed.
    const Json body = signedIn ? json::parse(sent) : json::parse(sent.trimmed())["payload"];
    QVERIFY(json::toQString(body["message"].get<std::string>())
                .startsWith(QStringLiteral("ApiException(500): deploy failed")));
    // Odd pastes went into the stack, so this shows the stack is redacted as well as the message.
    QVERIFY(json::toQString(body["stack"].get<std::string>()).contains(QStringLiteral("«redacted»")));
    for (const QString &secret : secrets) {
        // Checked on the raw text and on the re-dumped body, since JSON escaping could write a
        // secret differently in each.
        QVERIFY2(!sent.contains(secret), qPrintable(secret));
        QVERIFY2(!json::dumpText(body).contains(secret), qPrintable(secret));
    }
}

// Checks one successful post in full: the id returned, headers, field order and values, and that
// nothing is spooled.
void TestReport::postedRecord()
{
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, {{"error_id", "err-41"}}));
    const auto id = report(QStringLiteral("ApiException"), QStringLiteral("ApiException(500): see /home/alice/x"),
                           QStringLiteral("load chats"), QStringLiteral("frame 1\nframe 2"));
    QCOMPARE(id, std::optional<QString>(QStringLiteral("err-41")));
    const auto requests = m_server.requests("POST", kPath);
    QCOMPARE(requests.size(), 1);
    const FakeRequest &r = requests.first();
    QCOMPARE(r.header("Authorization"), "Bearer " + kToken.toUtf8());
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    const Json body = r.json();
    QStringList keys;
    for (auto it = body.begin(); it != body.end(); ++it)
        keys << QString::fromStdString(it.key());
    // Iterating the body gives the keys in stored order, so the payload's field order is checked
    // along with the names.
    QCOMPARE(keys, QStringList({"app", "app_version", "os", "component", "op", "exc_type", "message", "stack",
                                "severity", "ctx"}));
    QCOMPARE_JSON(body["app"], "desktop");
    QVERIFY(!body["app_version"].get<std::string>().empty());
    QCOMPARE_JSON(body["os"], "linux");
    QCOMPARE_JSON(body["component"], "test");
    QCOMPARE_JSON(body["op"], "load chats");
    QCOMPARE_JSON(body["exc_type"], "ApiException");
    // The user folder under /home/ is replaced with ~.
    QCOMPARE_JSON(body["message"], "ApiException(500): see /home/~/x");
    QCOMPARE_JSON(body["stack"], "frame 1\nframe 2");
    QCOMPARE_JSON(body["severity"], "error");
    // With no context given, ctx is an empty object.
    QCOMPARE_JSON(body["ctx"], Json::object());
    QVERIFY(spoolText().isEmpty());
}

// One row per server answer: the id the report should return (empty for none) and whether it ends
// up in the spool. A 2xx answer gives an id only when the body is an object with a string
// error_id; 401, 500 and 503 spool; 400, 404, a dropped connection and a time-out drop the report.
void TestReport::answers_data()
{
    QTest::addColumn<FakeAnswer>("answer");
    QTest::addColumn<bool>("asDefault");
    QTest::addColumn<QString>("errorId");
    QTest::addColumn<bool>("spooled");
    QTest::newRow("200 with id") << FakeAnswer::json(200, {{"error_id", "e1"}}) << false << "e1" << false;
    QTest::newRow("201 with id") << FakeAnswer::json(201, {{"error_id", "e2"}}) << false << "e2" << false;
    QTest::newRow("200 not an object") << FakeAnswer::json(200, Json::array({"e3"})) << false << "" << false;
    QTest::newRow("200 numeric id") << FakeAnswer::json(200, {{"error_id", 5}}) << false << "" << false;
    QTest::newRow("200 not JSON") << FakeAnswer::raw(200, "ok", "text/plain") << false << "" << false;
    QTest::newRow("401 spools") << FakeAnswer::json(401, {{"detail", "expired"}}) << false << "" << true;
    QTest::newRow("500 spools") << FakeAnswer::json(500, {{"detail", "x"}}) << false << "" << true;
    QTest::newRow("503 spools") << FakeAnswer::raw(503, "busy", "text/plain") << false << "" << true;
    QTest::newRow("404 drops") << FakeAnswer::json(404, {{"detail", "not found"}}) << false << "" << false;
    QTest::newRow("400 drops") << FakeAnswer::json(400, {{"detail", "bad"}}) << false << "" << false;
    // Set as the default so any further post also gets a dropped connection; the test accepts more
    // than one request.
    QTest::newRow("dropped connection drops") << FakeAnswer::dropped() << true << "" << false;
    // Three seconds of delay is past the 500 ms reportMs that answers sets, so this post times
    // out.
    QTest::newRow("time-out drops") << FakeAnswer::json(200, {{"error_id", "late"}}).delayed(3000) << false << ""
                                    << false;
}

void TestReport::answers()
{
    QFETCH(FakeAnswer, answer);
    QFETCH(bool, asDefault);
    QFETCH(QString, errorId);
    QFETCH(bool, spooled);
    if (asDefault)
        m_server.setDefault("POST", kPath, answer);
    else
        m_server.enqueue("POST", kPath, answer);
    m_session.limits().reportMs = 500; // stands for the 15 s limit
    const auto id = report(QStringLiteral("StateError"), QStringLiteral("no element"));
    QCOMPARE(id.value_or(QString()), errorId);
    QVERIFY(m_server.requestCount() >= 1);
    const QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), spooled ? 1 : 0);
    if (spooled) {
        QCOMPARE_JSON(entries[0]["payload"]["message"], "no element");
        // The key is app|type|op|stack; with no stack it ends in the bar.
        QCOMPARE_JSON(entries[0]["__key"], "desktop|StateError|op|");
        // A first occurrence carries no repeat_count.
        QVERIFY(!entries[0].contains("repeat_count"));
    }
}

void TestReport::spoolWithoutSession()
{
    m_session.setToken(std::nullopt);
    const QString stack = QStringLiteral("at f (a.cpp:12)\nat g (b.cpp:345)");
    // Signed out, the report is spooled and returns no id.
    QCOMPARE(report(QStringLiteral("E"), QStringLiteral("first"), QStringLiteral("op"), stack), std::nullopt);
    QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), 1);
    // Line numbers in the stack become 0 in the key, e.g. a.cpp:12 becomes a.cpp:0.
    QCOMPARE_JSON(entries[0]["__key"], "desktop|E|op|at f (a.cpp:0)\nat g (b.cpp:0)");
    QStringList keys;
    for (auto it = entries[0].begin(); it != entries[0].end(); ++it)
        keys << QString::fromStdString(it.key());
    QCOMPARE(keys, QStringList({"__key", "payload"}));

    // The same error a minute later counts on the same line.
    m_now += 61'000;
    report(QStringLiteral("E"), QStringLiteral("second"), QStringLiteral("op"), stack);
    m_now += 61'000;
    // Different line numbers give the same normalised key, so this third report raises
    // repeat_count to 3 while the stored message stays "first".
    report(QStringLiteral("E"), QStringLiteral("third"), QStringLiteral("op"),
           QStringLiteral("at f (a.cpp:99)\nat g (b.cpp:1)"));
    entries = spoolEntries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE_JSON(entries[0]["repeat_count"], 3);
    QCOMPARE_JSON(entries[0]["payload"]["message"], "first");

    // Another op is another line; an empty address spools too.
    m_session.setToken(kToken);
    // A token with an empty address still spools, as does an empty token with an address below.
    m_session.setAddress(QString());
    report(QStringLiteral("E"), QStringLiteral("elsewhere"), QStringLiteral("op2"));
    m_session.setToken(QString());
    m_session.setAddress(m_server.baseUrl());
    report(QStringLiteral("E"), QStringLiteral("empty token"), QStringLiteral("op3"));
    QCOMPARE(spoolEntries().size(), 3);
    // Neither of the cases above posts anything.
    QCOMPARE(m_server.requestCount(), 0);
}

// Reports with the same type, op and normalised stack within 60 seconds of the first are dropped;
// the message is not part of the key.
void TestReport::duplicates()
{
    // Every post succeeds, so only deduplication keeps the count down.
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, {{"error_id", "x"}}));
    const QString stack = QStringLiteral("#0 load (chat_store.cpp:120)\n#1 main (main.cpp:7)");
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op"), stack);
    m_now += 10'000;
    // Ten seconds after the first: dropped.
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op"), stack);
    QCOMPARE(m_server.requestCount(), 1);
    // Other line numbers are the same error.
    m_now += 10'000;
    report(QStringLiteral("E"), QStringLiteral("other text"), QStringLiteral("op"),
           QStringLiteral("#0 load (chat_store.cpp:131)\n#1 main (main.cpp:8)"));
    QCOMPARE(m_server.requestCount(), 1);
    // Another op is not; neither is another type.
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op2"), stack);
    report(QStringLiteral("F"), QStringLiteral("m"), QStringLiteral("op"), stack);
    QCOMPARE(m_server.requestCount(), 3);
    // A duplicate does not move the time: 61 s after the first it goes out again.
    m_now += 41'000;
    // Now 61 s after the first, though only 41 s after the last duplicate, so it is posted again.
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op"), stack);
    QCOMPARE(m_server.requestCount(), 4);
    // A stack that differs only after its first 300 characters is a duplicate.
    const QString longStack = QString(300, u'x');
    report(QStringLiteral("G"), QStringLiteral("m"), QStringLiteral("op"), longStack + QStringLiteral("tail one"));
    report(QStringLiteral("G"), QStringLiteral("m"), QStringLiteral("op"), longStack + QStringLiteral("tail two"));
    // Only the first of the two G reports went out, since the key keeps the stack's first 300
    // characters.
    QCOMPARE(m_server.requestCount(), 5);
}

// The duplicate map holds up to 200 keys; adding one more while all are recent empties it.
void TestReport::dedupMapEmptiedWhenFull()
{
    m_session.setToken(std::nullopt); // spool only: quick
    for (int i = 0; i < 200; ++i)
        report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op-%1").arg(i));
    // 200 keys: the first one is still a duplicate.
    report(QStringLiteral("E"), QStringLiteral("again"), QStringLiteral("op-0"));
    // The second op-0 report was dropped as a duplicate, so the last spooled line is still op-199.
    QCOMPARE_JSON(spoolEntries().last()["payload"]["op"], "op-199");
    // 201 keys, all recent: the map is emptied, so the first key reports again.
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op-extra"));
    report(QStringLiteral("E"), QStringLiteral("again"), QStringLiteral("op-0"));
    // After the map is emptied, op-0 is new again. The spool keeps at most 50 lines, so op-0's old
    // line is long gone and this one is appended with the message "again".
    QCOMPARE_JSON(spoolEntries().last()["payload"]["message"], "again");
}

void TestReport::cutsLongTexts()
{
    // Two answers for the two reports that follow.
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));
    report(QStringLiteral("E"), QString(5000, u'a'), QStringLiteral("op"), QString(25000, u'b'));
    Json body = m_server.requests().last().json();
    // Sizes are UTF-8 bytes; 'a' and 'b' take one byte each, so these equal the 4000 and 20000
    // character caps.
    QCOMPARE(body["message"].get<std::string>().size(), size_t(4000));
    QCOMPARE(body["stack"].get<std::string>().size(), size_t(20000));
    // A cut never leaves half of a surrogate pair.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // The emoji takes two UTF-16 units at positions 3999 and 4000; a cut at 4000 would split the
    // pair, so the whole emoji goes and 3999 characters remain. The type E2 keeps it from being a
    // duplicate of the first report.
    report(QStringLiteral("E2"), QString(3999, u'a') + emoji + QStringLiteral("zz"));
    body = m_server.requests().last().json();
    QCOMPARE(json::toQString(body["message"].get<std::string>()), QString(3999, u'a'));
}

// The spool keeps the newest 50 lines: 60 old lines plus one new are 61, so old 0 to old 10 go,
// leaving old 11 to old 59 and "new".
void TestReport::spoolLineLimit()
{
    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << spoolLine(QStringLiteral("old %1").arg(i));
    writeSpool(lines);
    m_session.setToken(std::nullopt);
    report(QStringLiteral("E"), QStringLiteral("new"));
    const QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), 50);
    QCOMPARE_JSON(entries.first()["payload"]["message"], "old 11");
    QCOMPARE_JSON(entries.last()["payload"]["message"], "new");
}

void TestReport::spoolSizeLimit()
{
    // Four lines of about 300,000 characters: together above 1,048,576, so the oldest go until
    // the rest fit. Characters are counted, not bytes (é is two bytes).
    QStringList lines;
    for (int i = 0; i < 4; ++i)
        lines << spoolLine(QString::number(i) + QString(300'000, u'\u00e9'));
    writeSpool(lines);
    m_session.setToken(std::nullopt);
    report(QStringLiteral("E"), QStringLiteral("small"));
    QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), 4);
    // Dropping only the "0" line leaves three old lines plus the new one. Counted in bytes, each
    // line would be about 600,000, only one old line would fit, and there would be two entries.
    QCOMPARE(json::toQString(entries[0]["payload"]["message"].get<std::string>()).left(1), QStringLiteral("1"));
    QCOMPARE_JSON(entries.last()["payload"]["message"], "small");

    // A single line above the limit is still written: here a repeat rewrites a huge line.
    Json huge = {{"__key", "desktop|E|op|"}, {"payload", {{"message", std::string(1'100'000, 'x')}}}};
    writeSpool({json::dumpText(huge)});
    m_now += 61'000;
    report(QStringLiteral("E"), QStringLiteral("small"));
    entries = spoolEntries();
    QCOMPARE(entries.size(), 1);
    // A line without repeat_count counts as one, so the merge makes it 2.
    QCOMPARE_JSON(entries[0]["repeat_count"], 2);
    QCOMPARE(entries[0]["payload"]["message"].get<std::string>().size(), size_t(1'100'000));
}

// The disk really refuses the bytes (a file size limit, as a full disk would): the spool keeps
// what it held instead of being replaced by a short file.
void TestReport::refusedSpoolWriteKeepsTheSpool_data()
{
    QTest::addColumn<bool>("flushing");
    QTest::addColumn<rlim_t>("room");
    QTest::newRow("a report, nothing fits") << false << rlim_t(0);
    QTest::newRow("a report, the first bytes fit") << false << rlim_t(16);
    // The flush sends line one (200) and keeps line two (503), so it must write back a shorter
    // spool while writes are refused.
    QTest::newRow("a flush writing back") << true << rlim_t(16);
}

void TestReport::refusedSpoolWriteKeepsTheSpool()
{
    QFETCH(bool, flushing);
    QFETCH(rlim_t, room);
    const QStringList old{spoolLine(QStringLiteral("one")), spoolLine(QStringLiteral("two"))};
    writeSpool(old);
    if (flushing) {
        m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));
        m_server.enqueue("POST", kPath, FakeAnswer::json(503, Json::object()));
    } else {
        m_session.setToken(std::nullopt);
    }
    {
        // The limit holds only inside this block, so the checks after it run without one.
        const FileSizeLimit full(room);
        QVERIFY(full.isSet());
        if (flushing)
            QCOMPARE(waitTask(report::flushPendingReports()), 1);
        else
            report(QStringLiteral("E"), QStringLiteral("while the disk is full"));
    }
    QCOMPARE(spoolText(), old);
    // The folder holds only the spool file, so a failed write leaves no other file behind.
    QCOMPARE(QFileInfo(spoolPath()).dir().entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(spoolPath()).fileName()});

    // With room again, the next write goes through.
    m_now += 61'000;
    // The flushing row is still signed in; signing out makes this report spool.
    m_session.setToken(std::nullopt);
    report(QStringLiteral("E"), QStringLiteral("with room again"));
    // The two old lines plus the new one.
    QCOMPARE(spoolText().size(), 3);
    QCOMPARE(spoolText().mid(0, 2), old);
}

// The spool mixes three valid lines with lines that are not JSON, not an object, lack a payload,
// or are empty. Only the three valid lines are posted, in order, and the flush returns the count
// that succeeded.
void TestReport::flushSendsSomeKeepsRest()
{
    writeSpool({spoolLine(QStringLiteral("one"), 4), QStringLiteral("{not json"), spoolLine(QStringLiteral("two")),
                QStringLiteral("[1,2]"), QStringLiteral("{\"__key\":\"k\"}"), QString(),
                spoolLine(QStringLiteral("three"))});
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));
    m_server.enqueue("POST", kPath, FakeAnswer::json(503, Json::object()));
    m_server.enqueue("POST", kPath, FakeAnswer::json(201, Json::object()));
    QCOMPARE(waitTask(report::flushPendingReports()), 2);
    const auto requests = m_server.requests("POST", kPath);
    QCOMPARE(requests.size(), 3);
    // Only the payload is sent.
    QCOMPARE_JSON(requests[0].json(), json::parse(spoolLine(QStringLiteral("one")))["payload"]);
    QCOMPARE(requests[0].header("Authorization"), "Bearer " + kToken.toUtf8());
    QCOMPARE_JSON(requests[2].json()["message"], "three");
    // Sent lines and malformed lines are gone; the 503 line stays as it was.
    QCOMPARE(spoolText(), QStringList({spoolLine(QStringLiteral("two"))}));

    // A failure keeps the line as it was.
    m_server.setDefault("POST", kPath, FakeAnswer::dropped());
    // Every post fails, so nothing counts and the spool is unchanged.
    QCOMPARE(waitTask(report::flushPendingReports()), 0);
    QCOMPARE(spoolText(), QStringList({spoolLine(QStringLiteral("two"))}));
}

// With no token, an empty address or no spool file, a flush posts nothing and returns 0, leaving
// the spool as it was.
void TestReport::flushWithoutSessionOrSpool()
{
    writeSpool({spoolLine(QStringLiteral("one"))});
    m_session.setToken(std::nullopt);
    QCOMPARE(waitTask(report::flushPendingReports()), 0);
    m_session.setToken(kToken);
    m_session.setAddress(QString());
    QCOMPARE(waitTask(report::flushPendingReports()), 0);
    QCOMPARE(spoolText().size(), 1);
    QCOMPARE(m_server.requestCount(), 0);

    m_session.setAddress(m_server.baseUrl());
    QFile::remove(spoolPath());
    QCOMPARE(waitTask(report::flushPendingReports()), 0);
    QVERIFY(!QFile::exists(spoolPath())); // left alone, not created
}

// A report made while a flush waits on a post is spooled, and the flush's rewrite of the spool
// must keep that new line. The queued answers follow the order of the requests: flush line one,
// the new report, flush line two.
void TestReport::reportSpooledDuringFlushSurvives()
{
    writeSpool({spoolLine(QStringLiteral("one")), spoolLine(QStringLiteral("two"))});
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()).delayed(1000)); // flush, line one
    m_server.enqueue("POST", kPath, FakeAnswer::json(503, Json::object()));               // the new report
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));               // flush, line two
    auto flush = report::flushPendingReports();
    // Waits for the flush's first post, so the report starts while that post is still delayed.
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    auto fresh = report::reportError(ReportedError{QStringLiteral("E"), QStringLiteral("during flush")},
                                     QStringLiteral("test"), QStringLiteral("op"), std::nullopt);
    QCOMPARE(waitTask(std::move(flush)), 2);
    QCOMPARE(waitTask(std::move(fresh)), std::nullopt);
    const QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE_JSON(entries[0]["payload"]["message"], "during flush");
}

// A flush that finds the session pointed elsewhere after a post stops there: it posts nothing to
// the new server and keeps the unsent line.
void TestReport::flushStopsWhenTheSessionChanges()
{
    FakeServer other;
    QVERIFY(other.start());
    other.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    writeSpool({spoolLine(QStringLiteral("one")), spoolLine(QStringLiteral("two"))});
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()).delayed(500));
    // Later posts to this server would succeed, so only the session change stops the flush.
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    auto flush = report::flushPendingReports();
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    // Signed in on another server meanwhile.
    m_session.setAddress(other.baseUrl());
    m_session.setToken(QStringLiteral("other-token"));
    QCOMPARE(waitTask(std::move(flush)), 1);
    QCOMPARE(other.requestCount(), 0);
    QCOMPARE(m_server.requestCount(), 1);
    QCOMPARE(spoolText(), QStringList({spoolLine(QStringLiteral("two"))}));
}

// A flush started while another is running posts nothing and returns 0; the first sends both
// lines.
void TestReport::concurrentFlushesPostOnce()
{
    writeSpool({spoolLine(QStringLiteral("one")), spoolLine(QStringLiteral("two"))});
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()).delayed(200));
    auto atStart = report::flushPendingReports();
    auto atSignIn = report::flushPendingReports();
    QCOMPARE(waitTask(std::move(atStart)), 2);
    QCOMPARE(waitTask(std::move(atSignIn)), 0);
    QCOMPARE(m_server.requestCount(), 2);
    QVERIFY(spoolText().isEmpty());
    // Sending every line empties the spool file without removing it.
    QVERIFY(QFile::exists(spoolPath())); // an empty spool is an empty file
}

// A report raised while another report's post is pending returns nullopt and is neither posted,
// spooled nor remembered as a duplicate.
void TestReport::reportWhileSendingIsDropped()
{
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, {{"error_id", "a"}}).delayed(500));
    auto first = report::reportError(ReportedError{QStringLiteral("E"), QStringLiteral("first")},
                                     QStringLiteral("test"), QStringLiteral("op"), std::nullopt);
    QCOMPARE(report(QStringLiteral("Other"), QStringLiteral("raised while sending")), std::nullopt);
    QCOMPARE(waitTask(std::move(first)), std::optional<QString>(QStringLiteral("a")));
    QCOMPARE(m_server.requestCount(), 1);
    QVERIFY(spoolText().isEmpty());
    // Not remembered either: it goes out when reported again.
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, {{"error_id", "b"}}));
    QCOMPARE(report(QStringLiteral("Other"), QStringLiteral("raised while sending")),
             std::optional<QString>(QStringLiteral("b")));
}

// The spool folder comes from APPDATA, else LOCALAPPDATA, else XDG_DATA_HOME, and initReporting
// works it out again on each call.
void TestReport::spoolFolder()
{
    // Saved so the fixture's folder can be restored at the end.
    const QByteArray appData = qgetenv("APPDATA");
    QTemporaryDir local, data;
    qunsetenv("APPDATA");
    qputenv("LOCALAPPDATA", local.path().toUtf8());
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(),
             std::optional<QString>(local.filePath(QStringLiteral("Brindlet/pending-reports.jsonl"))));

    // Neither set: on Linux the user's data folder.
    qunsetenv("LOCALAPPDATA");
    // deep/er does not exist yet; a path coming back shows the folders were made, since a folder
    // that cannot be made yields no path.
    qputenv("XDG_DATA_HOME", data.filePath(QStringLiteral("deep/er")).toUtf8());
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(),
             std::optional<QString>(data.filePath(QStringLiteral("deep/er/Brindlet/pending-reports.jsonl"))));

    // A folder that cannot be made leaves no spool file, and reports are dropped quietly.
    QFile blocker(data.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // APPDATA now names a regular file, so no folder can be made beneath it.
    qputenv("APPDATA", blocker.fileName().toUtf8());
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(), std::nullopt);
    m_session.setToken(std::nullopt);
    QCOMPARE(report(QStringLiteral("E"), QStringLiteral("nowhere")), std::nullopt);

    // Restores the fixture's folder for the remaining tests.
    qputenv("APPDATA", appData);
    qunsetenv("XDG_DATA_HOME");
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(),
             std::optional<QString>(m_appData.filePath(QStringLiteral("Brindlet/pending-reports.jsonl"))));
}

// A critical Qt message is reported with component "qt", the category name as op and a redacted
// message, while the earlier handler still gets the original text; a warning is not reported.
void TestReport::qtCriticalMessages()
{
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    g_previousHandlerSaw.clear();
    qCCritical(lcTest, "socket to %s failed: Bearer abcdefghijkl", "/home/erin/x.sock");
    qWarning("only a warning");
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    QCOMPARE(g_previousHandlerSaw, QStringList({"socket to /home/erin/x.sock failed: Bearer abcdefghijkl"}));
    const Json body = m_server.requests().first().json();
    QCOMPARE_JSON(body["component"], "qt");
    QCOMPARE_JSON(body["op"], "bx.test.reporting");
    QCOMPARE_JSON(body["exc_type"], "QtCriticalMsg");
    QCOMPARE_JSON(body["message"], "socket to /home/~/x.sock failed: Bearer «redacted»");
    QCOMPARE_JSON(body["severity"], "error");
    // A report of the warning would be a second request, sent before the sync.
    QVERIFY(m_server.sync(m_session.network()));
    QCOMPARE(m_server.requestCount(), 1); // the warning is not reported
}

// Exceptions that leave an event handler or a queued slot are reported with component "qt" and an
// op made from the receiver's class and event type.
void TestReport::escapedExceptions()
{
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    Thrower thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    Json body = m_server.requests().last().json();
    QCOMPARE_JSON(body["component"], "qt");
    QCOMPARE_JSON(body["op"], "Thrower (User)");
    QCOMPARE_JSON(body["exc_type"], "std::runtime_error");
    QCOMPARE_JSON(body["message"], "event handler failed");
    // The next report would be dropped if it were raised while this post is still pending.
    QVERIFY(waits::until([] { return !report::isSending(); }));

    // A queued slot.
    QMetaObject::invokeMethod(
        &thrower, [] { throw ApiException(502, QStringLiteral("gateway")); }, Qt::QueuedConnection);
    QVERIFY(waits::until([this] { return m_server.requestCount() == 2; }));
    body = m_server.requests().last().json();
    QCOMPARE_JSON(body["exc_type"], "ApiException");
    QCOMPARE_JSON(body["message"], "ApiException(502): gateway");
    QCOMPARE_JSON(body["op"], "Thrower (MetaCall)");
}

// An exception escaping a spawned task is reported with component "cpp", op "uncaught" and
// severity critical.
void TestReport::spawnedTaskEscape()
{
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    async::spawn(failingTask());
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    const Json body = m_server.requests().first().json();
    QCOMPARE_JSON(body["component"], "cpp");
    QCOMPARE_JSON(body["op"], "uncaught");
    QCOMPARE_JSON(body["severity"], "critical");
    QCOMPARE_JSON(body["exc_type"], "TypeError");
    QCOMPARE_JSON(body["message"], "background task broke");
}

// A process that is ending cannot post: its last error goes straight into the spool.
void TestReport::endingProcessSpools_data()
{
    // mode selects how the child ends; the other columns are the fields expected in its spooled
    // payload.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("excType");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("severity");
    QTest::newRow("uncaught exception") << "terminate"
                                        << "std::logic_error"
                                        << "fell off /home/frank/main"
                                        << "cpp"
                                        << "critical";
    QTest::newRow("fatal message") << "fatal"
                                   << "QtFatalMsg"
                                   << "cannot go on: sk-abcdefghijklmnop"
                                   << "qt"
                                   << "error";
}

// Runs this executable again as a child with BX_REPORT_CHILD set and its own APPDATA, expects it
// to crash, and checks that its spool holds exactly one redacted report.
void TestReport::endingProcessSpools()
{
    QFETCH(QString, mode);
    QFETCH(QString, excType);
    QFETCH(QString, message);
    QFETCH(QString, component);
    QFETCH(QString, severity);
    QTemporaryDir appData;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BX_REPORT_CHILD"), mode);
    env.insert(QStringLiteral("APPDATA"), appData.path());
    child.setProcessEnvironment(env);
    // main sees BX_REPORT_CHILD and runs runEndingChild instead of the tests.
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QFile file(appData.filePath(QStringLiteral("Brindlet/pending-reports.jsonl")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 2); // one line and the final line feed
    const Json payload = json::parse(lines[0])["payload"];
    QCOMPARE(json::toQString(payload["exc_type"].get<std::string>()), excType);
    QCOMPARE(json::toQString(payload["component"].get<std::string>()), component);
    QCOMPARE(json::toQString(payload["severity"].get<std::string>()), severity);
    // The expected forms after redaction: the user folder becomes ~, and the key-like text becomes
    // the redaction mark.
    const QString expected = mode == QLatin1String("terminate") ? QStringLiteral("fell off /home/~/main")
                                                                : QStringLiteral("cannot go on: «redacted»");
    QCOMPARE(json::toQString(payload["message"].get<std::string>()), expected);
}

namespace {

// The child side of endingProcessSpools.
[[noreturn]] void runEndingChild(const QString &mode)
{
    waitTask(report::initReporting());
    report::installGlobalErrorReporting();
    if (mode == QLatin1String("fatal"))
        qFatal("cannot go on: %s", "sk-abcdefghijklmnop");
    throw std::logic_error("fell off /home/frank/main");
}

} // namespace

// When BX_REPORT_CHILD is set, the child code runs and never comes back here; otherwise QTest runs
// the test class.
int main(int argc, char *argv[])
{
    // The application object is built first, so both the tests and the child run under
    // ReportingApplication.
    report::ReportingApplication<QCoreApplication> app(argc, argv);
    const QString child = qEnvironmentVariable("BX_REPORT_CHILD");
    if (!child.isEmpty())
        runEndingChild(child);
    TestReport test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report.moc"
