/*
 * Exercises every ApiClient operation against a local FakeServer, through one string-keyed
 * dispatcher (invoke) and one table (operationCases). The table pairs each operation name with its
 * HTTP method, path template, exact JSON body and failure policy. Data functions expand that table
 * into rows that check request shape, failure handling, session expiry on 401, identifier encoding
 * and refusal of dot segments. Other tests queue scripted answers to check retry back-offs and
 * deadlines, token refresh, reply parsing and multipart uploads. init builds a fresh server and
 * session for each test, publishes the session through g_session for invoke to read, and installs
 * a fake clock through g_time so retry waits are recorded rather than slept.
 */
#include "api_test_support.h"

#include "core/async.h"
#include "platform/os_info.h"
#include "waits.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Turns a Json value into text so outcomes can be compared as strings; the expected strings in the
// tables, such as {"id":"t9"}, are written to match this serialisation exactly.
QString js(const Json &v)
{
    return json::dumpText(v);
}

// Copies a QList of Json into one Json array so list-returning calls can be summed up through js;
// an empty list gives "[]", the fallback several rows expect.
Json arrayOf(const QList<Json> &items)
{
    Json out = Json::array();
    for (const Json &i : items)
        out.push_back(i);
    return out;
}

// The machine tool names as JSON text, built once at start-up and spliced into the expected
// toolResult and approve bodies, so those rows follow whatever api::machineToolNames returns.
const QString kTools = js(json::of(api::machineToolNames()));
// The session of the running test.
TestSession *g_session = nullptr;
// One client tool schema. The "full" variants pass it and expect it under client_tool_schemas.
// With an empty list, "toolResult minimal" expects the key to be absent, while "approve" expects
// "client_tool_schemas":[].
const Json kSchema = {{"name", "mcp_x"}, {"parameters", Json::object()}};

// Calls one operation by name and sums its result up as text, so one table can drive them all.
QCoro::Task<QString> invoke(QString op, QString id, QString uploadPath)
{
    // A new client for each call, built on the session that init published; invoke therefore only
    // works between init and cleanup, while g_session is set.
    ApiClient c(g_session->get());
    // Arguments are built up front: GCC 12 mishandles braced JSON temporaries inside co_await.
    const Json results = {{"c1", {{"ok", true}}}};
    const Json context = {{"cwd", "/w"}};
    const Json approvals = Json::array({{{"id", "c1"}, {"approved", true}}});
    const QList<Json> schemas = {kSchema};
    const Json usb = {{"event", "insert"}, {"at", 1}};
    const Json endpoint = {{"ports", {1, 2}}};
    const Json eventX = {{"title", "x"}};
    const Json eventY = {{"title", "y"}};
    const Json task = {{"name", "n"}, {"schedule", "0 * * * *"}};
    // Each branch matches one op name from operationCases. Sign-in is summed up by its access
    // token alone. The table expects "login empty domain" (QString()) to send the same body as
    // std::nullopt: no "domain" key at all.
    if (op == u"login")
        co_return (co_await c.login(QStringLiteral("ann"), QStringLiteral("pw"), QStringLiteral("corp"))).accessToken;
    if (op == u"login no domain")
        co_return (co_await c.login(QStringLiteral("ann"), QStringLiteral("pw"), std::nullopt)).accessToken;
    if (op == u"login empty domain")
        co_return (co_await c.login(QStringLiteral("ann"), QStringLiteral("pw"), QString())).accessToken;
    // The refreshed token comes back as plain text; requestShape expects "new", the access_token
    // of its default answer.
    if (op == u"refresh")
        co_return co_await c.refresh(QStringLiteral("old"));
    if (op == u"me")
        co_return js(co_await c.me());
    // An empty designated initialiser; the table expects the body "{}", so unset fields are left
    // out rather than sent as null.
    if (op == u"updateMe none")
        co_return js(co_await c.updateMe({}));
    if (op == u"updateMe email")
        co_return js(co_await c.updateMe({.email = QStringLiteral("a@b")}));
    if (op == u"updateMe all")
        co_return js(co_await c.updateMe({.email = QStringLiteral("a@b"),
                                          .newPassword = QStringLiteral("n"),
                                          .currentPassword = QStringLiteral("c")}));
    if (op == u"listDomains")
        co_return js(arrayOf(co_await c.listDomains()));
    // stopRun yields nothing, so success is summed up as "done", which is also its NeverFails
    // fallback; a failure and a success therefore read the same.
    if (op == u"stopRun") {
        co_await c.stopRun(id);
        co_return QStringLiteral("done");
    }
    // listRuns yields an optional list. "none" means the call failed and "[]" means an empty list,
    // which is why Policy::Runs keeps the two apart.
    if (op == u"listRuns") {
        const auto runs = co_await c.listRuns();
        co_return runs ? js(arrayOf(*runs)) : QStringLiteral("none");
    }
    // The arguments go in order: request id, results, approval mode, schemas, context, model,
    // supervisor flag, as the expected body shows. An answer of {"answer":"ok"} sums up as
    // "payload ok".
    if (op == u"toolResult") {
        const FinalPayload p = co_await c.toolResult(QStringLiteral("q1"), results, QStringLiteral("auto"), schemas,
                                                     context, QStringLiteral("m1"), true);
        co_return QStringLiteral("payload ") + p.answer;
    }
    // With no model and the flag false, the expected body lacks "model" and carries
    // "supervisor_mode":false.
    if (op == u"toolResult minimal") {
        const FinalPayload p = co_await c.toolResult(QStringLiteral("q1"), Json::object(), QStringLiteral("ask"), {},
                                                     Json::object(), std::nullopt, false);
        co_return QStringLiteral("payload ") + p.answer;
    }
    // invoke passes neither client_tools nor client_os, yet the expected approve bodies always
    // carry "client_tools":true and the value of platform::clientOs.
    if (op == u"approve") {
        const FinalPayload p = co_await c.approve(QStringLiteral("a1"), approvals, QStringLiteral("ask"), {},
                                                  std::nullopt, false);
        co_return QStringLiteral("payload ") + p.answer;
    }
    if (op == u"approve full") {
        const FinalPayload p = co_await c.approve(QStringLiteral("a1"), Json::array(), QStringLiteral("auto"), schemas,
                                                  QStringLiteral("m1"), true);
        co_return QStringLiteral("payload ") + p.answer;
    }
    if (op == u"ackTurn") {
        co_await c.ackTurn(QStringLiteral("c1"), QStringLiteral("t1"));
        co_return QStringLiteral("done");
    }
    // These reads return one map or one list each, and are summed up as their JSON text.
    if (op == u"boxPubkey")
        co_return js(co_await c.boxPubkey());
    if (op == u"listModels")
        co_return js(arrayOf(co_await c.listModels()));
    if (op == u"modelActivity")
        co_return js(co_await c.modelActivity());
    if (op == u"myFeatures")
        co_return js(co_await c.myFeatures());
    if (op == u"myResources")
        co_return js(arrayOf(co_await c.myResources()));
    if (op == u"mentorStatus")
        co_return js(co_await c.mentorStatus());
    if (op == u"health")
        co_return js(co_await c.health());
    // Both report calls send the prepared map verbatim as the body and are NeverFails with the
    // fallback "done".
    if (op == u"reportUsb") {
        co_await c.reportUsb(usb);
        co_return QStringLiteral("done");
    }
    if (op == u"reportEndpoint") {
        co_await c.reportEndpoint(endpoint);
        co_return QStringLiteral("done");
    }
    if (op == u"deleteConversation") {
        co_await c.deleteConversation(id);
        co_return QStringLiteral("done");
    }
    // Uses the fixture's temporary file. requestShape skips this operation because its body is
    // multipart rather than JSON.
    if (op == u"uploadFile")
        co_return js(co_await c.uploadFile(uploadPath, QStringLiteral("c1")));
    // The same id fills both path parameters, which is why the table's path holds {id} twice and
    // pathFor replaces every occurrence.
    if (op == u"deleteArtifact") {
        co_await c.deleteArtifact(id, id);
        co_return QStringLiteral("done");
    }
    if (op == u"listScheduled")
        co_return js(co_await c.listScheduled());
    // A ScheduledResult holds either refusal text or a task; when refused is unset the summary
    // dereferences task, so every non-refused answer here is expected to carry one.
    if (op == u"createScheduled" || op == u"updateScheduled") {
        ApiClient::ScheduledResult r;
        if (op == u"createScheduled") // no co_await inside ?: — GCC 12 miscompiles it
            r = co_await c.createScheduled(task);
        else
            r = co_await c.updateScheduled(id, task);
        // scheduledRefusals sends the detail " too many tasks " and expects "refused: too many
        // tasks", so the refusal text arrives trimmed.
        co_return r.refused ? QStringLiteral("refused: ") + *r.refused : QStringLiteral("task ") + js(*r.task);
    }
    // Only a refusal comes back. A plain success is "none", and so is a list answer in
    // failurePolicy, since ThrowsAny does not read the answer.
    if (op == u"runScheduledNow") {
        const auto refused = co_await c.runScheduledNow(id);
        co_return refused ? QStringLiteral("refused: ") + *refused : QStringLiteral("none");
    }
    if (op == u"deleteScheduled") {
        co_await c.deleteScheduled(id);
        co_return QStringLiteral("done");
    }
    if (op == u"listEvents")
        co_return js(arrayOf(co_await c.listEvents()));
    if (op == u"createEvent")
        co_return js(co_await c.createEvent(eventX));
    if (op == u"updateEvent")
        co_return js(co_await c.updateEvent(id, eventY));
    if (op == u"deleteEvent") {
        co_await c.deleteEvent(id);
        co_return QStringLiteral("done");
    }
    // Each user is summed up as name/role with "/locked" when locked. listReaders expects a user
    // without a role to read as "user", so the client fills that default.
    if (op == u"listUsers") {
        QStringList names;
        for (const AdminUser &u : co_await c.listUsers())
            names << u.username + QLatin1Char('/') + u.role + (u.locked ? QStringLiteral("/locked") : QString());
        co_return names.join(QLatin1Char(','));
    }
    if (op == u"createUser") {
        co_await c.createUser(QStringLiteral("bob"), QStringLiteral("b@x"), QStringLiteral("pw"),
                              QStringLiteral("admin"));
        co_return QStringLiteral("done");
    }
    if (op == u"deleteUser") {
        co_await c.deleteUser(id);
        co_return QStringLiteral("done");
    }
    if (op == u"resetUserPassword") {
        co_await c.resetUserPassword(id, QStringLiteral("np"));
        co_return QStringLiteral("done");
    }
    if (op == u"setUserLock") {
        co_await c.setUserLock(id, true);
        co_return QStringLiteral("done");
    }
    if (op == u"setUserRole") {
        co_await c.setUserRole(id, QStringLiteral("admin"));
        co_return QStringLiteral("done");
    }
    // An op name with no branch throws std::logic_error, which kindOf reports as "other", so a
    // misspelled table row cannot pass as a success.
    throw std::logic_error("unknown operation " + op.toStdString());
}

// How an operation meets failure.
enum class Policy {
    // A status error becomes ApiException, a dropped connection NetworkError, and a 200 answer of
    // the wrong shape TypeError.
    ThrowsMap,  // throws; the answer must be a map
    // Network and status failures still throw, but a 200 of any shape succeeds because nothing is
    // parsed.
    ThrowsAny,  // throws; the answer is not read
    NeverFails, // every failure gives the fallback
    Runs,       // listRuns: none on failure, an empty list for a list answer
    // Outcomes match ThrowsMap once retries end; retry checks which failures are retried and how
    // long each wait is.
    Retried,    // toolResult and approve (waits shortened)
    // refresh throws on a drop or an error status; a 200 without a usable access_token becomes
    // ApiException(200). It is also exempt from ending the session on 401.
    Refresh,
};

// One row of the operation table: invoke's key, the request that key must produce, and how its
// failures must surface.
struct OpCase {
    // Both the key passed to invoke and the QtTest row name; it must match a branch in invoke
    // exactly.
    const char *op;
    QByteArray method;
    QString path; // "{id}" stands for the encoded identifier
    QString body; // exact JSON text; empty: no body
    // Selects the expected outcome for each failure kind in failurePolicy_data, and marks refresh
    // as exempt from session expiry.
    Policy policy;
    QString fallback; // for NeverFails
};

// Built on each call because kTools and platform::clientOs are spliced into the approve and tool
// result bodies. The order of entries is the order of the data rows. uploadFile has no body text
// because its multipart body is checked by upload.
QList<OpCase> operationCases()
{
    const QString toolsJs = kTools;
    const QString os = platform::clientOs();
    return {
        {"login",
         "POST",
         "/api/auth/login",
         R"({"username":"ann","password":"pw","domain":"corp"})",
         Policy::ThrowsMap,
         {}},
        {"login no domain", "POST", "/api/auth/login", R"({"username":"ann","password":"pw"})", Policy::ThrowsMap, {}},
        {"login empty domain",
         "POST",
         "/api/auth/login",
         R"({"username":"ann","password":"pw"})",
         Policy::ThrowsMap,
         {}},
        {"refresh", "POST", "/api/auth/refresh", R"({"token":"old"})", Policy::Refresh, {}},
        {"me", "GET", "/api/auth/me", {}, Policy::ThrowsMap, {}},
        {"updateMe none", "PATCH", "/api/auth/me", "{}", Policy::ThrowsMap, {}},
        {"updateMe email", "PATCH", "/api/auth/me", R"({"email":"a@b"})", Policy::ThrowsMap, {}},
        {"updateMe all",
         "PATCH",
         "/api/auth/me",
         R"({"email":"a@b","new_password":"n","current_password":"c"})",
         Policy::ThrowsMap,
         {}},
        {"listDomains", "GET", "/api/auth/domains", {}, Policy::NeverFails, "[]"},
        {"stopRun", "POST", "/agent/runs/{id}/stop", {}, Policy::NeverFails, "done"},
        {"listRuns", "GET", "/agent/runs", {}, Policy::Runs, {}},
        {"toolResult",
         "POST",
         "/agent/tool_result",
         R"({"request_id":"q1","results":{"c1":{"ok":true}},"approval_mode":"auto","client_machine_tools":)" + toolsJs
             + R"(,"model":"m1","context":{"cwd":"/w"},"client_tool_schemas":[{"name":"mcp_x","parameters":{}}],"supervisor_mode":true})",
         Policy::Retried,
         {}},
        {"toolResult minimal",
         "POST",
         "/agent/tool_result",
         R"({"request_id":"q1","results":{},"approval_mode":"ask","client_machine_tools":)" + toolsJs
             + R"(,"context":{},"supervisor_mode":false})",
         Policy::Retried,
         {}},
        {"approve",
         "POST",
         "/agent/approve",
         R"({"approval_id":"a1","approvals":[{"id":"c1","approved":true}],"approval_mode":"ask","client_tools":true,"client_machine_tools":)"
             + toolsJs + R"(,"client_os":")" + os + R"(","client_tool_schemas":[],"supervisor_mode":false})",
         Policy::Retried,
         {}},
        {"approve full",
         "POST",
         "/agent/approve",
         R"({"approval_id":"a1","approvals":[],"approval_mode":"auto","client_tools":true,"client_machine_tools":)"
             + toolsJs + R"(,"client_os":")" + os
             + R"(","client_tool_schemas":[{"name":"mcp_x","parameters":{}}],"model":"m1","supervisor_mode":true})",
         Policy::Retried,
         {}},
        {"ackTurn", "POST", "/agent/turns/ack", R"({"conversation_id":"c1","assistant_turn_id":"t1"})",
         Policy::NeverFails, "done"},
        {"boxPubkey", "GET", "/agent/box_pubkey", {}, Policy::ThrowsMap, {}},
        {"listModels", "GET", "/models", {}, Policy::ThrowsMap, {}},
        {"modelActivity", "GET", "/models/activity", {}, Policy::NeverFails, "{}"},
        {"myFeatures", "GET", "/api/governance/my-features", {}, Policy::NeverFails, "{}"},
        {"myResources", "GET", "/api/resources/mine", {}, Policy::NeverFails, "[]"},
        {"mentorStatus", "GET", "/api/mentor/status", {}, Policy::NeverFails, "{}"},
        {"health", "GET", "/health", {}, Policy::ThrowsMap, {}},
        {"reportUsb", "POST", "/api/governance/usb-event", R"({"event":"insert","at":1})", Policy::NeverFails, "done"},
        {"reportEndpoint", "POST", "/api/governance/endpoint-report", R"({"ports":[1,2]})", Policy::NeverFails, "done"},
        {"deleteConversation", "DELETE", "/api/conversations/{id}", {}, Policy::NeverFails, "done"},
        {"uploadFile", "POST", "/api/uploads", {}, Policy::ThrowsMap, {}},
        {"deleteArtifact", "DELETE", "/api/artifacts/{id}/{id}", {}, Policy::ThrowsAny, {}},
        {"listScheduled", "GET", "/api/scheduled", {}, Policy::ThrowsMap, {}},
        {"createScheduled", "POST", "/api/scheduled", R"({"name":"n","schedule":"0 * * * *"})", Policy::ThrowsMap, {}},
        {"updateScheduled",
         "PATCH",
         "/api/scheduled/{id}",
         R"({"name":"n","schedule":"0 * * * *"})",
         Policy::ThrowsMap,
         {}},
        {"runScheduledNow", "POST", "/api/scheduled/{id}/run", {}, Policy::ThrowsAny, {}},
        {"deleteScheduled", "DELETE", "/api/scheduled/{id}", {}, Policy::ThrowsAny, {}},
        {"listEvents", "GET", "/api/calendar/events", {}, Policy::ThrowsMap, {}},
        {"createEvent", "POST", "/api/calendar/events", R"({"title":"x"})", Policy::ThrowsMap, {}},
        {"updateEvent", "PATCH", "/api/calendar/events/{id}", R"({"title":"y"})", Policy::ThrowsMap, {}},
        {"deleteEvent", "DELETE", "/api/calendar/events/{id}", {}, Policy::ThrowsAny, {}},
        {"listUsers", "GET", "/api/admin/users", {}, Policy::ThrowsMap, {}},
        {"createUser",
         "POST",
         "/api/admin/users",
         R"({"username":"bob","email":"b@x","password":"pw","role":"admin"})",
         Policy::ThrowsAny,
         {}},
        {"deleteUser", "DELETE", "/api/admin/users/{id}", {}, Policy::ThrowsAny, {}},
        {"resetUserPassword",
         "POST",
         "/api/admin/users/{id}/password",
         R"({"new_password":"np"})",
         Policy::ThrowsAny,
         {}},
        {"setUserLock", "PATCH", "/api/admin/users/{id}/lock", R"({"locked":true})", Policy::ThrowsAny, {}},
        {"setUserRole", "PATCH", "/api/admin/users/{id}/role", R"({"role":"admin"})", Policy::ThrowsAny, {}},
    };
}

// Replaces every "{id}" with the already-encoded identifier and returns UTF-8 bytes, to compare
// against FakeRequest::rawPath, the path exactly as sent. For example, "/api/artifacts/{id}/{id}"
// with "a%2Fb" gives "/api/artifacts/a%2Fb/a%2Fb".
QByteArray pathFor(const OpCase &op, const QString &encodedId)
{
    QString p = op.path;
    p.replace(QStringLiteral("{id}"), encodedId);
    return p.toUtf8();
}

// The failure's kind by name, for table comparisons.
QString kindOf(std::exception_ptr e)
{
    // An empty exception pointer means the call succeeded.
    if (!e)
        return QStringLiteral("no failure");
    // Rethrowing recovers the exception's dynamic type. ApiException's status goes into the name,
    // so rows can tell 401, 409, 500 and 503 apart.
    try {
        std::rethrow_exception(e);
    } catch (const ApiException &x) {
        return QStringLiteral("ApiException(%1)").arg(x.statusCode);
    } catch (const NetworkError &) {
        return QStringLiteral("NetworkError");
    } catch (const TypeError &) {
        return QStringLiteral("TypeError");
    } catch (const FormatError &) {
        return QStringLiteral("FormatError");
    } catch (...) {
        return QStringLiteral("other");
    }
}

// A fake monotonic clock that the fake wait moves forward, and the waits asked for.
struct FakeTime {
    // init resets it to this value for each test through m_time = {}, so deadline arithmetic
    // starts from the same point every time.
    qint64 now = 1'000'000;
    // Every wait the client asked for, in milliseconds and in order; the retry rows compare the
    // whole list.
    QList<int> waits;
};
// Points at the fixture's m_time; the capture-free clock lambda and fakeWait reach it only through
// this pointer.
FakeTime *g_time = nullptr;

// Records the wait and moves the clock forward without suspending, so a retry loop completes in
// one run with exact sums: waits of 400 and 800 move now from 1,000,000 to 1,001,200.
QCoro::Task<> fakeWait(int ms)
{
    g_time->waits.append(ms);
    g_time->now += ms;
    co_return;
}

// Must follow the assignment of g_session, since it edits that session's timings. Assigning {}
// puts every timing back to its default first, so only now and wait are replaced; tests that
// shorten deadlineMs do so afterwards.
void useFakeTime(FakeTime *time)
{
    g_time = time;
    api::RetryTimings &timings = g_session->session.retryTimings();
    timings = {};
    timings.now = [] { return g_time->now; };
    timings.wait = fakeWait;
}

// One multipart section: the raw header lines before the blank line, and the bytes after it.
struct Part {
    QByteArray headers;
    QByteArray body;
};

// Splits a multipart/form-data body at its boundary.
QList<Part> multipartParts(const FakeRequest &req)
{
    // The boundary is read from the Content-Type parameter; with no "boundary=" the request is not
    // multipart and there are no parts.
    const QByteArray type = req.header("Content-Type");
    const qsizetype at = type.indexOf("boundary=");
    if (at < 0)
        return {};
    // 9 is the length of "boundary="; a quoted boundary loses its first and last characters, which
    // assumes the closing quote ends the header.
    QByteArray boundary = type.mid(at + 9);
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    QList<Part> parts;
    // Each delimiter is followed either by "--", the closing delimiter, or by CRLF and one part.
    qsizetype pos = req.body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (req.body.mid(pos, 2) == "--")
            break;
        pos += 2; // CRLF after the delimiter
        // A part ends where CRLF and the delimiter begin; that CRLF belongs to the delimiter, so a
        // body that itself holds CRLF and dashes is cut only before the real boundary.
        const qsizetype next = req.body.indexOf("\r\n" + delimiter, pos);
        if (next < 0)
            break;
        const QByteArray whole = req.body.mid(pos, next - pos);
        const qsizetype split = whole.indexOf("\r\n\r\n");
        parts.append({whole.left(split), whole.mid(split + 4)});
        // Skips only the CRLF, leaving pos on the next delimiter so the loop finds it at once.
        // Trace for "--B\r\nH\r\n\r\nX\r\n--B--": next is 11, the part is "H" and "X", pos becomes
        // 13, and the "--" after the second delimiter ends the loop.
        pos = next + 2;
    }
    return parts;
}

} // namespace

// QtTest runs each private slot as a test, calling init before and cleanup after it; each *_data
// slot feeds rows to its test. Table-driven tests take their rows from operationCases, and the
// rest queue answers one by one.
class TestApiEndpoints : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void requestShape_data();
    void requestShape();
    void failurePolicy_data();
    void failurePolicy();
    void unauthorisedEndsSessionEvenWhenCaught_data();
    void unauthorisedEndsSessionEvenWhenCaught();
    void identifiersAreOnePathComponent_data();
    void identifiersAreOnePathComponent();
    void dotSegmentsAreRefused_data();
    void dotSegmentsAreRefused();
    void emptyRunIdSendsNothing();

    void retry_data();
    void retry();
    void retryStopsAtDeadline();
    void retryDeadlineCountsFromTheCall();
    void toolResultRenewsFirstApproveDoesNot();

    void refresh_data();
    void refresh();
    void refreshTimesOut();

    void scheduledRefusals_data();
    void scheduledRefusals();
    void listModelsFilters();
    void listReaders_data();
    void listReaders();
    void loginReadsTokenAndKeepsSessionOn401();

    void upload();
    void uploadFileNameCannotBreakHeaders_data();
    void uploadFileNameCannotBreakHeaders();
    void uploadFailures();

private:
    // Replaced in each init and not released in cleanup, so each server lives until the next
    // test's init.
    std::unique_ptr<FakeServer> m_server;
    // Released in cleanup only after g_session is cleared, so no global pointer outlives it.
    std::unique_ptr<TestSession> m_session;
    // One temporary directory for the whole run; the upload tests create and remove files inside
    // it.
    QTemporaryDir m_dir;
    QString m_file;
    // Shared with the client through g_time and useFakeTime; its waits list is what the retry
    // tests compare.
    FakeTime m_time;
};

void TestApiEndpoints::initTestCase()
{
    // Everything below relies on the directory; a failed QVERIFY ends initTestCase and, with it,
    // the whole run.
    QVERIFY(m_dir.isValid());
    m_file = m_dir.filePath(QStringLiteral("notes.bin"));
    QFile f(m_file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The explicit length of 15 keeps the leading zero byte. The bytes also hold CR LF and dashes,
    // so a multipart body that lost bytes or changed line endings would fail upload's exact
    // comparison.
    f.write(QByteArray("\x00\x01 binary \xff\r\n--x", 15));
}

void TestApiEndpoints::init()
{
    // The server is started before the session is built on it, and g_session is set before
    // useFakeTime, which reads it.
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_session = std::make_unique<TestSession>(*m_server);
    g_session = m_session.get();
    // Resets the clock and clears the waits so nothing recorded by the previous test leaks into
    // this one.
    m_time = {};
    useFakeTime(&m_time);
}

void TestApiEndpoints::cleanup()
{
    // Cleared first, so nothing can reach the session through g_session while it is being
    // destroyed.
    g_session = nullptr;
    m_session.reset();
}

void TestApiEndpoints::requestShape_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("body");
    // Rows carry the path already filled with "id1", which is plain text and needs no encoding.
    for (const OpCase &s : operationCases()) {
        if (s.op == QLatin1String("uploadFile"))
            continue; // multipart, checked on its own
        QTest::newRow(s.op) << QString::fromLatin1(s.op) << s.method << pathFor(s, QStringLiteral("id1")) << s.body;
    }
}

void TestApiEndpoints::requestShape()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QString, body);
    // One answer holding both access_token and answer serves every operation: refresh reads the
    // token, and toolResult and approve read the answer.
    m_server->setDefault(method, path, FakeAnswer::json(200, Json{{"access_token", "new"}, {"answer", "a"}}));
    const auto out = run(invoke(op, QStringLiteral("id1"), m_file));
    QVERIFY2(!out.failed(), qPrintable(errorText(out.error)));
    const auto reqs = m_server->requests();
    // Exactly one request: no operation retries or sends a second call after a 200.
    QCOMPARE(reqs.size(), 1);
    QCOMPARE(reqs[0].method, method);
    QCOMPARE(reqs[0].rawPath, path);
    // Compared as exact text, so key order, spacing and omitted keys all count.
    QCOMPARE(QString::fromUtf8(reqs[0].body), body);
    if (op == u"refresh") {
        QVERIFY(!reqs[0].hasHeader("Authorization"));
        QCOMPARE(*out.value, QStringLiteral("new"));
    } else {
        // Every operation except refresh carries the session's bearer token; refresh sends none
        // even though the session has one.
        QCOMPARE(reqs[0].header("Authorization"), QByteArray("Bearer tok"));
    }
    // Even GET and DELETE requests with no body are expected to carry the JSON content type.
    QCOMPARE(reqs[0].header("Content-Type"), QByteArray("application/json"));
}

void TestApiEndpoints::failurePolicy_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("expected");
    for (const OpCase &s : operationCases()) {
        // "drop" closes the connection, "500" answers with an error detail, and "list" answers 200
        // with a JSON array where a map is expected.
        for (const QString &failure : {QStringLiteral("drop"), QStringLiteral("500"), QStringLiteral("list")}) {
            QString expected;
            switch (s.policy) {
            case Policy::NeverFails:
                expected = s.fallback;
                break;
            case Policy::Runs:
                // A list answer is read as an empty run list ("[]"), while a failed call reports
                // "none".
                expected = failure == u"list" ? QStringLiteral("[]") : QStringLiteral("none");
                break;
            case Policy::ThrowsMap:
            case Policy::Retried:
                expected = failure == u"drop"  ? QStringLiteral("NetworkError")
                           : failure == u"500" ? QStringLiteral("ApiException(500)")
                                               : QStringLiteral("TypeError");
                break;
            case Policy::ThrowsAny:
                // With a list answer, runScheduledNow sums up as "none" because no refusal was
                // found, and the other ThrowsAny operations as "done".
                expected = failure == u"drop"                         ? QStringLiteral("NetworkError")
                           : failure == u"500"                        ? QStringLiteral("ApiException(500)")
                           : s.op == QLatin1String("runScheduledNow") ? QStringLiteral("none")
                                                                      : QStringLiteral("done");
                break;
            case Policy::Refresh:
                // A list holds no access_token, so refresh reports ApiException(200) rather than
                // TypeError.
                expected = failure == u"drop"  ? QStringLiteral("NetworkError")
                           : failure == u"500" ? QStringLiteral("ApiException(500)")
                                               : QStringLiteral("ApiException(200)");
                break;
            }
            QTest::addRow("%s, %s", s.op, qPrintable(failure))
                << QString::fromLatin1(s.op) << s.method << pathFor(s, QStringLiteral("id1")) << failure << expected;
        }
    }
}

void TestApiEndpoints::failurePolicy()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QString, failure);
    QFETCH(QString, expected);
    if (failure == u"drop")
        m_server->setDefault(method, path, FakeAnswer::dropped());
    else if (failure == u"500")
        m_server->setDefault(method, path, FakeAnswer::json(500, Json{{"detail", "boom"}}));
    else
        m_server->setDefault(method, path, FakeAnswer::json(200, Json::array({1})));
    const auto out = run(invoke(op, QStringLiteral("id1"), m_file));
    QCOMPARE(out.failed() ? kindOf(out.error) : *out.value, expected);
    // At least one request, not exactly one: Retried operations repeat on a drop, with the waits
    // passing on the fake clock.
    QVERIFY(m_server->requestCount() >= 1);
}

void TestApiEndpoints::unauthorisedEndsSessionEvenWhenCaught_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("hookCalls");
    for (const OpCase &s : operationCases()) {
        // A password change with a wrong current password is the user's typing, as a failed sign-in is.
        const bool exempt = s.policy == Policy::Refresh || QByteArray(s.op).startsWith("login")
                            || QByteArray(s.op) == "updateMe all";
        QTest::newRow(s.op) << QString::fromLatin1(s.op) << s.method << pathFor(s, QStringLiteral("id1"))
                            << (exempt ? 0 : 1);
    }
}

void TestApiEndpoints::unauthorisedEndsSessionEvenWhenCaught()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, hookCalls);
    m_server->setDefault(method, path, FakeAnswer::json(401, Json{{"detail", "expired"}}));
    // The outcome is ignored: whether the operation throws or returns its fallback, the session's
    // expiry hook must have run.
    run(invoke(op, QStringLiteral("id1"), m_file));
    QCOMPARE(m_session->expiries, hookCalls);
    QCOMPARE(m_server->requestCount(), 1); // a 401 is never retried
}

void TestApiEndpoints::identifiersAreOnePathComponent_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("path");
    // Each identifier is paired with its expected encoding. Path and query characters are escaped;
    // "%" itself becomes "%25", so "%2F" stays four characters rather than turning into a slash.
    // !*'()~-_. pass as they are, and non-ASCII text is encoded as UTF-8 bytes.
    const QList<QPair<QString, QString>> ids = {
        {QStringLiteral("a/b"), QStringLiteral("a%2Fb")},
        {QStringLiteral("a?b=1"), QStringLiteral("a%3Fb%3D1")},
        {QStringLiteral("a#b"), QStringLiteral("a%23b")},
        {QStringLiteral("100%"), QStringLiteral("100%25")},
        {QStringLiteral("%2F"), QStringLiteral("%252F")},
        {QStringLiteral("two words"), QStringLiteral("two%20words")},
        {QStringLiteral("ünï 日本"), QStringLiteral("%C3%BCn%C3%AF%20%E6%97%A5%E6%9C%AC")},
        {QStringLiteral("x!*'()~-_.y"), QStringLiteral("x!*'()~-_.y")},
        {QStringLiteral("a+b&c;d=e,f:g@h$"), QStringLiteral("a%2Bb%26c%3Bd%3De%2Cf%3Ag%40h%24")},
        {QStringLiteral("..\\x"), QStringLiteral("..%5Cx")},
        {QStringLiteral("..."), QStringLiteral("...")},
        {QStringLiteral(" "), QStringLiteral("%20")},
    };
    for (const OpCase &s : operationCases()) {
        // Only operations whose path has a parameter get rows; deleteArtifact's expected path
        // carries the encoded id twice.
        if (!s.path.contains(QStringLiteral("{id}")))
            continue;
        for (const auto &[id, encoded] : ids)
            QTest::addRow("%s %s", s.op, qPrintable(id))
                << QString::fromLatin1(s.op) << s.method << id << pathFor(s, encoded);
    }
}

void TestApiEndpoints::identifiersAreOnePathComponent()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, method);
    QFETCH(QString, id);
    QFETCH(QByteArray, path);
    // A small map answer is enough for every parameterised operation, including updateScheduled,
    // whose summary reads it as the task.
    m_server->setDefault(method, path, FakeAnswer::json(200, Json{{"answer", "a"}}));
    const auto out = run(invoke(op, id, m_file));
    QVERIFY2(!out.failed(), qPrintable(errorText(out.error)));
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_server->requests().at(0).rawPath, path);
}

void TestApiEndpoints::dotSegmentsAreRefused_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("outcome");
    for (const OpCase &s : operationCases()) {
        if (!s.path.contains(QStringLiteral("{id}")))
            continue;
        // NeverFails operations are expected to return their fallback; all others to throw
        // something outside the four types kindOf names.
        const QString outcome = s.policy == Policy::NeverFails ? s.fallback : QStringLiteral("other");
        QTest::addRow("%s ..", s.op) << QString::fromLatin1(s.op) << ".." << outcome;
        QTest::addRow("%s .", s.op) << QString::fromLatin1(s.op) << "." << outcome;
    }
}

void TestApiEndpoints::dotSegmentsAreRefused()
{
    // Qt resolves dot segments (encoded or not), so "/api/conversations/.." would reach "/api".
    QFETCH(QString, op);
    QFETCH(QString, id);
    QFETCH(QString, outcome);
    // A DELETE to /api is given an answer so that a request resolved onto it would succeed; only
    // the zero request count below proves none was sent.
    m_server->setDefault("DELETE", "/api", FakeAnswer::json(200, Json::object()));
    const auto out = run(invoke(op, id, m_file));
    QCOMPARE(out.failed() ? kindOf(out.error) : *out.value, outcome);
    QCOMPARE(m_server->requestCount(), 0);
}

void TestApiEndpoints::emptyRunIdSendsNothing()
{
    // The path would have been "/agent/runs//stop"; an empty id is expected to send nothing and
    // still report "done".
    const auto out = run(invoke(QStringLiteral("stopRun"), QString(), m_file));
    QCOMPARE(*out.value, QStringLiteral("done"));
    QVERIFY(m_server->sync(m_session->get()->network())); // a stop would have come before the sync
    QCOMPARE(m_server->requestCount(), 0);
}

void TestApiEndpoints::retry_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path");
    // Expected waits: 502, 503, 504, drops, "bad", "list" and "html" share one back-off counter of
    // 400, 800 and 1,600 ms, and the fourth such failure stands. 409 and 425 wait 1,000 ms each
    // and use none of it. 400 and 500 fail at once.
    QTest::addColumn<QStringList>("answers"); // status, "drop", "list" or "bad" (a payload of the wrong shape)
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QList<int>>("waits");
    const QByteArray tr = "/agent/tool_result";
    const QByteArray ap = "/agent/approve";
    QTest::newRow("503 twice then 200") << "toolResult" << tr << QStringList{"503", "503", "200"} << "payload ok"
                                        << QList<int>{400, 800};
    QTest::newRow("503 four times") << "toolResult" << tr << QStringList{"503", "503", "503", "503", "200"}
                                    << "ApiException(503)" << QList<int>{400, 800, 1600};
    QTest::newRow("502 and 504 share the counter")
        << "approve" << ap << QStringList{"502", "drop", "504", "200"} << "payload ok" << QList<int>{400, 800, 1600};
    QTest::newRow("409 then 200 without a back-off")
        << "approve" << ap << QStringList{"409", "200"} << "payload ok" << QList<int>{1000};
    // Five busy answers wait 1,000 ms each; then four 503s use 400, 800 and 1,600 ms, and the
    // fourth 503 is returned.
    QTest::newRow("409 and 425 do not count")
        << "approve" << ap << QStringList{"409", "425", "409", "409", "409", "503", "503", "503", "503"}
        << "ApiException(503)" << QList<int>{1000, 1000, 1000, 1000, 1000, 400, 800, 1600};
    QTest::newRow("a list answer is a format failure")
        << "toolResult" << tr << QStringList{"list", "list", "list", "list"} << "TypeError"
        << QList<int>{400, 800, 1600};
    QTest::newRow("an unreadable payload is retried")
        << "toolResult" << tr << QStringList{"bad", "200"} << "payload ok" << QList<int>{400};
    QTest::newRow("non-JSON 200 is retried") << "approve" << ap << QStringList{"html", "html", "html", "html"}
                                             << "FormatError" << QList<int>{400, 800, 1600};
    QTest::newRow("network failures") << "toolResult" << tr << QStringList{"drop", "drop", "drop", "drop"}
                                      << "NetworkError" << QList<int>{400, 800, 1600};
    QTest::newRow("other status at once")
        << "toolResult" << tr << QStringList{"400", "200"} << "ApiException(400)" << QList<int>{};
    QTest::newRow("500 at once") << "approve" << ap << QStringList{"500", "200"} << "ApiException(500)" << QList<int>{};
    // After the three back-offs are used up, a busy answer still waits its 1,000 ms, and the 200
    // that follows succeeds.
    QTest::newRow("back-offs spent, then 409 still waits")
        << "toolResult" << tr << QStringList{"503", "503", "503", "409", "200"} << "payload ok"
        << QList<int>{400, 800, 1600, 1000};
}

void TestApiEndpoints::retry()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    QFETCH(QStringList, answers);
    QFETCH(QString, outcome);
    QFETCH(QList<int>, waits);
    const Json ok = {{"answer", "ok"}, {"success", true}};
    for (const QString &a : answers) {
        if (a == u"drop") {
            // Two drops, because Qt resends once on a connection closed before any answer byte.
            m_server->enqueue("POST", path, FakeAnswer::dropped());
            m_server->enqueue("POST", path, FakeAnswer::dropped());
        } else if (a == u"list") {
            m_server->enqueue("POST", path, FakeAnswer::json(200, Json::array()));
        } else if (a == u"bad") {
            m_server->enqueue("POST", path, FakeAnswer::json(200, Json{{"pending_client_tools", Json::array()}}));
        } else if (a == u"html") {
            m_server->enqueue("POST", path, FakeAnswer::raw(200, "<html>", "text/html"));
        } else if (a == u"200") {
            m_server->enqueue("POST", path, FakeAnswer::json(200, ok));
        } else {
            // Any other entry is a status code, answered with a small error detail.
            m_server->enqueue("POST", path, FakeAnswer::json(a.toInt(), Json{{"detail", "x"}}));
        }
    }
    const auto out = run(invoke(op, {}, m_file));
    QCOMPARE(out.failed() ? kindOf(out.error) : *out.value, outcome);
    QCOMPARE(m_time.waits, waits);
    // Every attempt carries the same body, built once.
    const auto reqs = m_server->requests("POST", path);
    // At least one request more than the number of waits, and more when a drop is resent; requests
    // left in the queue after the outcome is fixed are never sent.
    QVERIFY(reqs.size() >= waits.size() + 1);
    for (const FakeRequest &r : reqs)
        QCOMPARE(r.body, reqs.first().body);
}

void TestApiEndpoints::retryStopsAtDeadline()
{
    // Set after init's reset of the timings; with a fake clock the ten seconds pass at once.
    m_session->session.retryTimings().deadlineMs = 10'000;
    m_server->setDefault("POST", "/agent/approve", FakeAnswer::json(409, Json{{"detail", "busy"}}));
    const auto out = run(invoke(QStringLiteral("approve"), {}, m_file));
    const auto e = out.failure<ApiException>();
    QVERIFY(e);
    QCOMPARE(e->statusCode, 409);
    QCOMPARE(e->message, QStringLiteral("busy"));
    QCOMPARE(m_time.waits, QList<int>(10, 1000)); // tried at 0, 1, ... 10 s; the deadline has passed then
    QCOMPARE(m_server->requestCount(), 11);

    // With the deadline gone, a back-off failure is not retried either.
    m_time.waits.clear();
    // Clears the queued answers and recorded requests, so the count below covers only the second
    // call.
    m_server->reset();
    m_session->session.retryTimings().deadlineMs = 1'000;
    for (int i = 0; i < 3; ++i)
        m_server->enqueue("POST", "/agent/tool_result", FakeAnswer::json(503, Json::object()));
    m_server->setDefault("POST", "/agent/tool_result", FakeAnswer::json(200, Json{{"answer", "ok"}}));
    const auto late = run(invoke(QStringLiteral("toolResult"), {}, m_file));
    QCOMPARE(kindOf(late.error), QStringLiteral("ApiException(503)"));
    // The third attempt, at 1,200 ms, is past the 1,000 ms deadline: its failure stands.
    QCOMPARE(m_time.waits, (QList<int>{400, 800}));
    QCOMPARE(m_server->requestCount(), 3);
}

void TestApiEndpoints::retryDeadlineCountsFromTheCall()
{
    // A renewal that takes longer than the deadline leaves no time for retries.
    m_session->session.retryTimings().deadlineMs = 5'000;
    // The renewal hook advances the fake clock to stand in for a slow renewal; toolResult runs it
    // before sending, as the next test shows.
    m_session->renewal = []() -> QCoro::Task<> {
        g_time->now += 6'000;
        co_return;
    };
    m_server->setDefault("POST", "/agent/tool_result", FakeAnswer::json(503, Json::object()));
    const auto out = run(invoke(QStringLiteral("toolResult"), {}, m_file));
    QCOMPARE(kindOf(out.error), QStringLiteral("ApiException(503)"));
    QVERIFY(m_time.waits.isEmpty());
    QCOMPARE(m_server->requestCount(), 1);
}

void TestApiEndpoints::toolResultRenewsFirstApproveDoesNot()
{
    int renewals = 0;
    // Static, because the coroutine lambda captures nothing and can reach the local counter only
    // through a global; it points at renewals only while this test runs.
    static int *counter = nullptr;
    counter = &renewals;
    m_session->renewal = []() -> QCoro::Task<> {
        // A real suspension, so the tool result request has to wait for the renewal to finish
        // rather than overlapping it.
        co_await async::sleepMs(10);
        ++*counter;
        g_session->session.setToken(QStringLiteral("fresh"));
    };
    m_server->setDefault("POST", "/agent/tool_result", FakeAnswer::json(200, Json{{"answer", "a"}}));
    m_server->setDefault("POST", "/agent/approve", FakeAnswer::json(200, Json{{"answer", "a"}}));
    QVERIFY(!run(invoke(QStringLiteral("approve"), {}, m_file)).failed());
    QCOMPARE(renewals, 0);
    QVERIFY(!run(invoke(QStringLiteral("toolResult"), {}, m_file)).failed());
    QCOMPARE(renewals, 1);
    // The first tool result request already carries the renewed token, so renewal completes before
    // the request is built.
    QCOMPARE(m_server->requests("POST", "/agent/tool_result").at(0).header("Authorization"),
             QByteArray("Bearer fresh"));
}

void TestApiEndpoints::refresh_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome");
    // Only a 200 with a non-empty text access_token succeeds. Any other 200 reads "no
    // access_token", and any other status, 201 included, reads "refresh refused".
    QTest::newRow("token") << 200 << QByteArray(R"({"access_token":"n1","token_type":"bearer"})") << "n1";
    QTest::newRow("no token") << 200 << QByteArray(R"({"token_type":"bearer"})")
                              << "ApiException(200): refresh: no access_token";
    QTest::newRow("empty token") << 200 << QByteArray(R"({"access_token":""})")
                                 << "ApiException(200): refresh: no access_token";
    QTest::newRow("token not text") << 200 << QByteArray(R"({"access_token":5})")
                                    << "ApiException(200): refresh: no access_token";
    QTest::newRow("not JSON") << 200 << QByteArray("oops") << "ApiException(200): refresh: no access_token";
    QTest::newRow("a list") << 200 << QByteArray("[]") << "ApiException(200): refresh: no access_token";
    QTest::newRow("401") << 401 << QByteArray(R"({"detail":"expired"})") << "ApiException(401): refresh refused";
    QTest::newRow("201 is not 200") << 201 << QByteArray(R"({"access_token":"n1"})")
                                    << "ApiException(201): refresh refused";
    QTest::newRow("503") << 503 << QByteArray() << "ApiException(503): refresh refused";
}

void TestApiEndpoints::refresh()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);
    m_server->enqueue("POST", "/api/auth/refresh", FakeAnswer::raw(status, body, "application/json"));
    // Calls the client directly rather than through invoke, so errorText can show the message as
    // well as the kind.
    const auto out = run(ApiClient(g_session->get()).refresh(QStringLiteral("old")));
    QCOMPARE(out.failed() ? errorText(out.error) : *out.value, outcome);
    // No refresh outcome, a 401 included, may end the session.
    QCOMPARE(m_session->expiries, 0);
    const FakeRequest r = m_server->requests().at(0);
    QVERIFY(!r.hasHeader("Authorization"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(r.body, QByteArray(R"({"token":"old"})"));
}

void TestApiEndpoints::refreshTimesOut()
{
    // The answer comes 3,000 ms late, well past the 200 ms limit, so the client must give up and
    // close the request itself.
    m_session->session.limits().refreshMs = 200;
    m_server->enqueue("POST", "/api/auth/refresh", FakeAnswer::json(200, Json{{"access_token", "late"}}).delayed(3000));
    const auto out = run(ApiClient(g_session->get()).refresh(QStringLiteral("old")));
    QVERIFY(out.failure<NetworkError>());
    BX_TRY_VERIFY(m_server->requests().at(0).clientAborted());
}

void TestApiEndpoints::scheduledRefusals_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("outcome");
    // Create is refused on 413 or 409, while update and run are refused only on 409; any other
    // error status stays an ApiException.
    QTest::newRow("create 413") << "createScheduled" << 413 << "refused: too many tasks";
    QTest::newRow("create 409") << "createScheduled" << 409 << "refused: too many tasks";
    QTest::newRow("create 422") << "createScheduled" << 422 << "ApiException(422)";
    QTest::newRow("create 200") << "createScheduled" << 200 << R"(task {"id":"t9"})";
    QTest::newRow("update 409") << "updateScheduled" << 409 << "refused: too many tasks";
    QTest::newRow("update 413") << "updateScheduled" << 413 << "ApiException(413)";
    QTest::newRow("update 200") << "updateScheduled" << 200 << R"(task {"id":"t9"})";
    QTest::newRow("run 409") << "runScheduledNow" << 409 << "refused: too many tasks";
    QTest::newRow("run 413") << "runScheduledNow" << 413 << "ApiException(413)";
    QTest::newRow("run 200") << "runScheduledNow" << 200 << "none";
}

void TestApiEndpoints::scheduledRefusals()
{
    QFETCH(QString, op);
    QFETCH(int, status);
    QFETCH(QString, outcome);
    const QByteArray method = op == u"updateScheduled" ? "PATCH" : "POST";
    const QByteArray path = op == u"createScheduled"   ? "/api/scheduled"
                            : op == u"updateScheduled" ? "/api/scheduled/t9"
                                                       : "/api/scheduled/t9/run";
    // Error answers pad the detail with spaces, so the expected refusal text also checks that it
    // is trimmed.
    const Json answer = status == 200 ? Json{{"id", "t9"}} : Json{{"detail", " too many tasks "}};
    m_server->enqueue(method, path, FakeAnswer::json(status, answer));
    const auto out = run(invoke(op, QStringLiteral("t9"), m_file));
    QCOMPARE(out.failed() ? kindOf(out.error) : *out.value, outcome);
}

void TestApiEndpoints::listModelsFilters()
{
    // Traced through the filter: l1 and l4 are kept as local gguf models that are ready or give no
    // status. l2 is missing, l3 is not gguf and l5 has no fmt. c1 (cloud, even if missing), n1
    // (network) and r1 (router, any fmt) are kept. x1, x2, the plain string and x3 ("Cloud",
    // compared case-sensitively) are dropped.
    const Json models = Json::parse(R"([
        {"id":"l1","source":"local","status":"ready","fmt":"gguf"},
        {"id":"l2","source":"local","status":"missing","fmt":"gguf"},
        {"id":"l3","source":"local","status":"ready","fmt":"safetensors"},
        {"id":"l4","source":"local","fmt":"gguf"},
        {"id":"l5","source":"local","status":"ready"},
        {"id":"c1","source":"cloud","status":"missing"},
        {"id":"n1","source":"network"},
        {"id":"r1","source":"router","fmt":"other"},
        {"id":"x1","source":"remote"},
        {"id":"x2"},
        "not a map",
        {"id":"x3","source":"Cloud"}
    ])");
    m_server->enqueue("GET", "/models", FakeAnswer::json(200, Json{{"models", models}, {"default", "l1"}}));
    const auto out = run(invoke(QStringLiteral("listModels"), {}, m_file));
    QVERIFY2(!out.failed(), qPrintable(errorText(out.error)));
    QStringList ids;
    for (const Json &m : json::parse(*out.value))
        ids << json::toQString(m["id"].get<std::string>());
    QCOMPARE(ids, (QStringList{"l1", "l4", "c1", "n1", "r1"}));

    // A map without "models" gives an empty list, while a "models" value that is not a list is a
    // TypeError.
    m_server->enqueue("GET", "/models", FakeAnswer::json(200, Json::object()));
    QCOMPARE(*run(invoke(QStringLiteral("listModels"), {}, m_file)).value, QStringLiteral("[]"));
    m_server->enqueue("GET", "/models", FakeAnswer::json(200, Json{{"models", "all"}}));
    QCOMPARE(kindOf(run(invoke(QStringLiteral("listModels"), {}, m_file)).error), QStringLiteral("TypeError"));
}

void TestApiEndpoints::listReaders_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("outcome");
    // Entries that are not maps are dropped, and other values become text: 2 becomes "2", a
    // missing or null name "null", and an object id its printed form.
    QTest::newRow("domains")
        << "listDomains" << QByteArray("/api/auth/domains")
        << QByteArray(R"({"domains":[{"id":"d1","name":"Corp"},{"id":2},"x",{"name":null,"id":{"a":1}}]})")
        << R"([{"id":"d1","name":"Corp"},{"id":"2","name":"null"},{"id":"{a: 1}","name":"null"}])";
    QTest::newRow("domains as a list") << "listDomains" << QByteArray("/api/auth/domains")
                                       << QByteArray(R"([{"id":"d"}])") << "[]";
    QTest::newRow("domains not a list") << "listDomains" << QByteArray("/api/auth/domains")
                                        << QByteArray(R"({"domains":{}})") << "[]";
    // Runs keep entries that are not maps, such as 3, where resources and events drop them.
    QTest::newRow("runs") << "listRuns" << QByteArray("/agent/runs") << QByteArray(R"({"runs":[{"run_id":"r"},3]})")
                          << R"([{"run_id":"r"},3])";
    QTest::newRow("no runs") << "listRuns" << QByteArray("/agent/runs") << QByteArray("{}") << "[]";
    QTest::newRow("runs not a list") << "listRuns" << QByteArray("/agent/runs") << QByteArray(R"({"runs":"r"})")
                                     << "[]";
    QTest::newRow("runs empty body") << "listRuns" << QByteArray("/agent/runs") << QByteArray() << "[]";
    QTest::newRow("resources") << "myResources" << QByteArray("/api/resources/mine")
                               << QByteArray(R"({"resources":[{"id":1},"x",null]})") << R"([{"id":1}])";
    QTest::newRow("resources not a list")
        << "myResources" << QByteArray("/api/resources/mine") << QByteArray(R"({"resources":{"id":1}})") << "[]";
    QTest::newRow("events") << "listEvents" << QByteArray("/api/calendar/events")
                            << QByteArray(R"({"events":[{"id":"e"},7]})") << R"([{"id":"e"}])";
    QTest::newRow("no events") << "listEvents" << QByteArray("/api/calendar/events") << QByteArray("{}") << "[]";
    // A non-list "events" is a TypeError, whereas non-list runs, domains and resources read as
    // empty lists.
    QTest::newRow("events not a list") << "listEvents" << QByteArray("/api/calendar/events")
                                       << QByteArray(R"({"events":{}})") << "TypeError";
    QTest::newRow("users")
        << "listUsers" << QByteArray("/api/admin/users")
        << QByteArray(R"({"users":[{"id":"u1","username":"ann","role":"admin","locked":true},{"username":"bob"}]})")
        << "ann/admin/locked,bob/user";
    // A null user list reads as no users, and the summary is the empty join.
    QTest::newRow("no users") << "listUsers" << QByteArray("/api/admin/users") << QByteArray(R"({"users":null})") << "";
    QTest::newRow("user not a map") << "listUsers" << QByteArray("/api/admin/users")
                                    << QByteArray(R"({"users":["ann"]})") << "TypeError";
    QTest::newRow("user of wrong type") << "listUsers" << QByteArray("/api/admin/users")
                                        << QByteArray(R"({"users":[{"locked":"yes"}]})") << "TypeError";
    QTest::newRow("features") << "myFeatures" << QByteArray("/api/governance/my-features")
                              << QByteArray(R"({"enabled_features":["a"],"sovereignty_mode":"strict"})")
                              << R"({"enabled_features":["a"],"sovereignty_mode":"strict"})";
    // myFeatures treats an answer that is not JSON as an empty map, while health treats an empty
    // body as a TypeError.
    QTest::newRow("features not JSON") << "myFeatures" << QByteArray("/api/governance/my-features") << QByteArray("<x>")
                                       << "{}";
    QTest::newRow("health empty body") << "health" << QByteArray("/health") << QByteArray() << "TypeError";
}

void TestApiEndpoints::listReaders()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, answer);
    QFETCH(QString, outcome);
    // Every answer is a raw 200 with a JSON content type, so only the body's shape differs between
    // rows.
    m_server->enqueue("GET", path, FakeAnswer::raw(200, answer, "application/json"));
    const auto out = run(invoke(op, {}, m_file));
    QCOMPARE(out.failed() ? kindOf(out.error) : *out.value, outcome);
}

void TestApiEndpoints::loginReadsTokenAndKeepsSessionOn401()
{
    m_server->enqueue("POST", "/api/auth/login",
                      FakeAnswer::json(200, Json{{"access_token", "t1"}, {"user_id", "u1"}, {"expires_in", 60}}));
    const auto ok = run(ApiClient(g_session->get()).login(QStringLiteral("ann"), QStringLiteral("pw"), std::nullopt));
    QVERIFY(ok.value);
    QCOMPARE(ok.value->accessToken, QStringLiteral("t1"));
    // user_id is optional in the sign-in result and is filled when the answer has it.
    QCOMPARE(ok.value->userId, std::optional<QString>(QStringLiteral("u1")));

    m_server->enqueue("POST", "/api/auth/login", FakeAnswer::json(401, Json{{"detail", "Invalid credentials"}}));
    const auto refused = run(
        ApiClient(g_session->get()).login(QStringLiteral("ann"), QStringLiteral("bad"), std::nullopt));
    QCOMPARE(errorText(refused.error), QStringLiteral("ApiException(401): Invalid credentials"));
    // A refused sign-in is the user's input, so it must not end the session.
    QCOMPARE(m_session->expiries, 0);

    m_server->enqueue("POST", "/api/auth/login", FakeAnswer::json(200, Json{{"access_token", 5}}));
    // A token that is not text is a TypeError rather than a missing token.
    QVERIFY(run(ApiClient(g_session->get()).login(QStringLiteral("ann"), QStringLiteral("pw"), std::nullopt))
                .failure<TypeError>());

    // A sign-in answer without a usable token is a failed sign-in, with the answer's status.
    m_server->enqueue("POST", "/api/auth/login", FakeAnswer::json(202, Json{{"user_id", "u1"}}));
    QCOMPARE(errorText(run(ApiClient(g_session->get()).login(QStringLiteral("ann"), QStringLiteral("pw"), std::nullopt))
                           .error),
             QStringLiteral("ApiException(202): login: no access_token"));
    QCOMPARE(m_session->expiries, 0);
}

void TestApiEndpoints::upload()
{
    // 201 counts as success for uploads, unlike refresh, which demands exactly 200.
    m_server->enqueue("POST", "/api/uploads", FakeAnswer::json(201, Json{{"id", "f1"}, {"name", "notes.bin"}}));
    const auto out = run(ApiClient(g_session->get()).uploadFile(m_file, QStringLiteral("conv/1")));
    QVERIFY2(!out.failed(), qPrintable(errorText(out.error)));
    QCOMPARE(js(*out.value), QStringLiteral(R"({"id":"f1","name":"notes.bin"})"));
    const FakeRequest r = m_server->requests().at(0);
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok"));
    QVERIFY(r.header("Content-Type").startsWith("multipart/form-data; boundary="));
    const QList<Part> parts = multipartParts(r);
    // Exactly two parts, in order: the conversation id, then the file.
    QCOMPARE(parts.size(), 2);
    QVERIFY(parts[0].headers.contains("Content-Disposition: form-data; name=\"conversation_id\""));
    // The conversation id travels as the raw part body; its "/" is not encoded as it would be in a
    // path.
    QCOMPARE(parts[0].body, QByteArray("conv/1"));
    QVERIFY(parts[1].headers.contains("Content-Disposition: form-data; name=\"file\"; filename=\"notes.bin\""));
    QVERIFY(parts[1].headers.contains("Content-Type: application/octet-stream"));
    QCOMPARE(parts[1].body, QByteArray("\x00\x01 binary \xff\r\n--x", 15));

    // Without a token there is no bearer header at all.
    m_session->session.setToken(std::nullopt);
    m_server->enqueue("POST", "/api/uploads", FakeAnswer::json(200, Json::object()));
    QVERIFY(!run(ApiClient(g_session->get()).uploadFile(m_file, QStringLiteral("c"))).failed());
    // Index 1, because the server keeps the first upload's request as well.
    QVERIFY(!m_server->requests().at(1).hasHeader("Authorization"));
}

void TestApiEndpoints::uploadFileNameCannotBreakHeaders_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("quoted");
    // Quote, CR, LF and backslash become percent escapes inside the quoted filename; non-ASCII
    // text stays raw UTF-8, and a semicolon is harmless inside the quotes.
    QTest::newRow("double quote") << "a\"b.txt" << QByteArray("a%22b.txt");
    QTest::newRow("header injection") << "x.txt\"\r\nContent-Type: text-html\r\n\r\nhi"
                                      << QByteArray("x.txt%22%0D%0AContent-Type: text-html%0D%0A%0D%0Ahi");
    QTest::newRow("line feed") << "a\nb" << QByteArray("a%0Ab");
    // A backslash escapes the next character of a quoted string: "a\" would swallow the closing quote.
    QTest::newRow("backslash") << "a\\\"b\\" << QByteArray("a%5C%22b%5C");
    QTest::newRow("non-ASCII kept") << "résumé 日本.pdf" << QString("résumé 日本.pdf").toUtf8();
    QTest::newRow("semicolon kept") << "a; name=evil" << QByteArray("a; name=evil");
}

void TestApiEndpoints::uploadFileNameCannotBreakHeaders()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, quoted);
    // The odd name has to be a valid file name here, since the upload takes its filename from the
    // file on disk.
    const QString path = m_dir.filePath(name);
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write("data");
    f.close();
    m_server->enqueue("POST", "/api/uploads", FakeAnswer::json(200, Json{{"ok", true}}));
    const auto out = run(ApiClient(g_session->get()).uploadFile(path, QStringLiteral("c1")));
    QVERIFY2(!out.failed(), qPrintable(errorText(out.error)));
    const QList<Part> parts = multipartParts(m_server->requests().at(0));
    QCOMPARE(parts.size(), 2);
    const QList<QByteArray> lines = parts[1].headers.split('\n');
    // Two lines mean no injected line break got through: the name is followed only by the fixed
    // Content-Type header.
    QCOMPARE(lines.size(), 2); // Content-Disposition and Content-Type, nothing added
    QCOMPARE(parts[1].headers, "Content-Disposition: form-data; name=\"file\"; filename=\"" + quoted
                                   + "\"\r\nContent-Type: application/octet-stream");
    QCOMPARE(parts[1].body, QByteArray("data"));
    // Removed so the directory holds only notes.bin for the rows and tests that follow.
    QFile::remove(path);
}

void TestApiEndpoints::uploadFailures()
{
    // A file that cannot be read fails before anything is sent.
    const auto missing = run(
        ApiClient(g_session->get()).uploadFile(m_dir.filePath(QStringLiteral("absent")), QStringLiteral("c")));
    QVERIFY(missing.failed());
    // The error names the missing file, and no request reaches the server.
    QVERIFY(errorText(missing.error).contains(QStringLiteral("absent")));
    QCOMPARE(m_server->requestCount(), 0);

    m_server->enqueue("POST", "/api/uploads", FakeAnswer::json(413, Json{{"detail", "File too large"}}));
    QCOMPARE(errorText(run(ApiClient(g_session->get()).uploadFile(m_file, QStringLiteral("c"))).error),
             QStringLiteral("ApiException(413): File too large"));
    m_server->enqueue("POST", "/api/uploads", FakeAnswer::json(401, Json::object()));
    QCOMPARE(kindOf(run(ApiClient(g_session->get()).uploadFile(m_file, QStringLiteral("c"))).error),
             QStringLiteral("ApiException(401)"));
    // The 401 upload ends the session once, matching the exemption rules in
    // unauthorisedEndsSessionEvenWhenCaught.
    QCOMPARE(m_session->expiries, 1);
    // A 200 with an empty body and no content type is a TypeError, since the upload result must be
    // a map.
    m_server->enqueue("POST", "/api/uploads", FakeAnswer::raw(200, {}, {}));
    QCOMPARE(kindOf(run(ApiClient(g_session->get()).uploadFile(m_file, QStringLiteral("c"))).error),
             QStringLiteral("TypeError"));
}

// Builds main with a QCoreApplication and no GUI; the moc include that follows is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestApiEndpoints)
#include "tst_api_endpoints.moc"
