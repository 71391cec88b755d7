/*
 * Qt tests for the client's wire models. They cover the mapping of event names to LoopKind and the
 * building of LoopEvent values, the LoopEvent accessors that pull text, tool names, subagent data
 * and error ids out of payloads, and the exact JSON that AgentLoopRequest writes. They also cover
 * the fromJson readers for FinalPayload, ClientToolRequest, PendingCall, PendingApproval,
 * AdminUser and TokenResponse. Most reader keys throw TypeError on a value of the wrong type but
 * accept absent or null; some FinalPayload fields instead fall back to a default.
 * Anonymous-namespace helpers let table rows name a reader or hold an absent optional as plain
 * text.
 */
#include "core/errors.h"
#include "core/json_util.h"
#include "core/models.h"

#include <QTest>

// Registers LoopKind so it can be a QTest column type.
Q_DECLARE_METATYPE(LoopKind)

namespace QTest {
// Lets QCOMPARE failures print a LoopKind by its name; QTest frees the returned buffer with
// delete[], which is why qstrdup allocates it.
template<>
char *toString(const LoopKind &kind)
{
    return qstrdup(models::loopKindName(kind).toUtf8().constData());
}
} // namespace QTest

// Compares JSON values by their compact text, which also shows them when they differ.
#define QCOMPARE_JSON(actual, expected) QCOMPARE(json::dumpText(actual), json::dumpText(expected))

namespace {

// Parses from a QByteArray so raw string literals can be passed without first building a QString.
Json parse(const char *text)
{
    return json::parse(QByteArray(text));
}

// Reads the JSON with the reader named by record; used by the tables that cover every reader.
void readRecord(const QString &record, const Json &value)
{
    // The result of each reader is discarded because the tables only check whether reading throws;
    // an unknown record name records a failure through QFAIL.
    if (record == QLatin1String("FinalPayload"))
        FinalPayload::fromJson(value);
    else if (record == QLatin1String("ClientToolRequest"))
        ClientToolRequest::fromJson(value);
    else if (record == QLatin1String("PendingCall"))
        PendingCall::fromJson(value);
    else if (record == QLatin1String("PendingApproval"))
        PendingApproval::fromJson(value);
    else if (record == QLatin1String("AdminUser"))
        AdminUser::fromJson(value);
    else if (record == QLatin1String("TokenResponse"))
        TokenResponse::fromJson(value);
    else
        QFAIL("unknown record");
}

// A missing optional text is written as this marker in the tables.
const QString none = QStringLiteral("<none>");

// Maps an absent optional text to the marker, so a table column of plain QString can express "no
// value".
QString orNone(const std::optional<QString> &value)
{
    return value ? *value : none;
}

} // namespace

class TestModels : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void kindFromEvent_data();
    void kindFromEvent();
    void subagentEvent_data();
    void subagentEvent();
    void otherEventsKeepPayload();

    void eventText_data();
    void eventText();
    void eventToolName_data();
    void eventToolName();
    void eventInnerKindAndName_data();
    void eventInnerKindAndName();
    void eventErrorId_data();
    void eventErrorId();

    void requestMinimalKeys();
    void requestAllKeys();
    void requestSkipsEmptyLists();

    void readersReject_data();
    void readersReject();
    void readersAcceptAbsentAndNull_data();
    void readersAcceptAbsentAndNull();

    void finalPayloadFull();
    void finalPayloadTolerantFields_data();
    void finalPayloadTolerantFields();
    void finalPayloadTraceEntries();
    void finalPayloadPendingClientTools();
    void announcementEvents();

    void pendingCallDefaults();
    void pendingCallKeepsCapAsReceived();
    void clientToolRequestCapSigning_data();
    void clientToolRequestCapSigning();
    void adminUserAndToken();
};

// ---- kinds and events -------------------------------------------------------------------------

void TestModels::kindFromEvent_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<LoopKind>("kind");
    // Every wire name maps to exactly one kind; the kind names differ from the wire names, e.g.
    // "final" gives finalAnswer and "policy_denied" gives policyDenied.
    const std::pair<const char *, LoopKind> wire[] = {
        {"think", LoopKind::think},
        {"token", LoopKind::token},
        {"phase", LoopKind::phase},
        {"say", LoopKind::say},
        {"action", LoopKind::action},
        {"observe", LoopKind::observe},
        {"recall", LoopKind::recall},
        {"critique", LoopKind::critique},
        {"policy_denied", LoopKind::policyDenied},
        {"breakglass_denied", LoopKind::breakglassDenied},
        {"secret_blocked", LoopKind::secretBlocked},
        {"egress_denied", LoopKind::egressDenied},
        {"approval_required", LoopKind::approvalRequired},
        {"sovereignty", LoopKind::sovereignty},
        {"notice", LoopKind::notice},
        {"mentor", LoopKind::mentor},
        {"final", LoopKind::finalAnswer},
        {"error", LoopKind::error},
        {"message", LoopKind::message},
    };
    // The wire name doubles as the row name, so a failure reports which wire name broke.
    for (const auto &[name, kind] : wire)
        QTest::newRow(name) << QString::fromLatin1(name) << kind;
    // Surrounding whitespace and a leading byte order mark are stripped before matching, but
    // matching is otherwise exact and case-sensitive, so "Final" falls back to message.
    QTest::newRow("padded final") << " final " << LoopKind::finalAnswer;
    QTest::newRow("tab and line feed") << "\tthink\n" << LoopKind::think;
    QTest::newRow("byte order mark") << QStringLiteral("\uFEFFsay") << LoopKind::say;
    QTest::newRow("capital Final") << "Final" << LoopKind::message;
    // Subagent events need the "subagent:" prefix; any suffix, even an empty one, gives subagent,
    // while a bare "subagent" is just a message.
    QTest::newRow("subagent without colon") << "subagent" << LoopKind::message;
    QTest::newRow("subagent with name") << "subagent:coder" << LoopKind::subagent;
    QTest::newRow("subagent empty name") << "subagent:" << LoopKind::subagent;
    QTest::newRow("padded subagent") << "  subagent:x " << LoopKind::subagent;
    QTest::newRow("Subagent capital") << "Subagent:x" << LoopKind::message;
    // Kind names and camel-case spellings are not accepted as wire names; they, the empty name and
    // unknown names all fall back to message.
    QTest::newRow("kind name is not wire name") << "finalAnswer" << LoopKind::message;
    QTest::newRow("policyDenied camel") << "policyDenied" << LoopKind::message;
    QTest::newRow("empty") << "" << LoopKind::message;
    QTest::newRow("unknown") << "heartbeat" << LoopKind::message;
}

void TestModels::kindFromEvent()
{
    QFETCH(QString, name);
    QFETCH(LoopKind, kind);
    QCOMPARE(models::loopKindFromEvent(name), kind);
}

void TestModels::subagentEvent_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("expected");
    // For subagent events a map payload is copied with "name" set to the text after the first
    // colon; the comparison of compact text shows a new name is appended after existing keys.
    QTest::newRow("map copied") << "subagent:coder"
                                << R"({"kind":"think","text":"hi"})"
                                << R"({"kind":"think","text":"hi","name":"coder"})";
    // An existing name is replaced in place, so "b" keeps the first position ahead of "x".
    QTest::newRow("name replaced") << "subagent:b"
                                   << R"({"name":"a","x":1})"
                                   << R"({"name":"b","x":1})";
    // A payload that is not a map (text, list or null) is discarded and replaced by a map holding
    // only the name.
    QTest::newRow("text payload dropped") << "subagent:r"
                                          << R"("words")"
                                          << R"({"name":"r"})";
    QTest::newRow("list payload dropped") << "subagent:r"
                                          << "[1,2]"
                                          << R"({"name":"r"})";
    QTest::newRow("null payload") << "subagent:r"
                                  << "null"
                                  << R"({"name":"r"})";
    QTest::newRow("empty name") << "subagent:"
                                << "{}"
                                << R"({"name":""})";
    // The event name is trimmed before the prefix is split off, so inner spaces survive: "
    // subagent:a b " yields the name "a b".
    QTest::newRow("trimmed before split") << " subagent:a b "
                                          << "{}"
                                          << R"({"name":"a b"})";
    // Only the first colon separates the prefix, so later colons stay in the name: "x:y".
    QTest::newRow("colons kept") << "subagent:x:y"
                                 << "{}"
                                 << R"({"name":"x:y"})";
}

void TestModels::subagentEvent()
{
    QFETCH(QString, name);
    QFETCH(QString, payload);
    QFETCH(QString, expected);
    const Json given = json::parse(payload);
    // The copy lets the last check prove loopEventFrom builds its own map instead of editing the
    // caller's JSON.
    const Json before = given; // NOLINT(performance-unnecessary-copy-initialization): compared below
    const LoopEvent event = models::loopEventFrom(name, given);
    QCOMPARE(event.kind, LoopKind::subagent);
    QCOMPARE(json::dumpText(event.payload), json::dumpText(json::parse(expected)));
    QCOMPARE(json::dumpText(given), json::dumpText(before)); // the payload as received is untouched
}

void TestModels::otherEventsKeepPayload()
{
    // Non-subagent payloads are kept verbatim: the byte comparison checks that key order, the real
    // 2.0 and an existing name all survive.
    const Json payload = parse(R"({"b":1,"a":2.0,"name":"keep"})");
    const LoopEvent say = models::loopEventFrom(QStringLiteral(" say "), payload);
    QCOMPARE(say.kind, LoopKind::say);
    QCOMPARE(json::dump(say.payload), QByteArray(R"({"b":1,"a":2.0,"name":"keep"})"));
    // An unknown name still gives an event, kind message, with the text payload unchanged.
    const LoopEvent text = models::loopEventFrom(QStringLiteral("whatever"), Json("plain"));
    QCOMPARE(text.kind, LoopKind::message);
    QCOMPARE_JSON(text.payload, Json("plain"));
}

void TestModels::eventText_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("expected");
    // A text payload is returned as is, with its spaces; for a map the first non-null key is used,
    // and null is skipped while an empty text is not.
    QTest::newRow("text payload") << R"("  as is ")"
                                  << "  as is ";
    QTest::newRow("null text skipped") << R"({"text":null,"thought":"x"})"
                                       << "x";
    // A non-text value under a chosen key is rendered in text form, so 5 becomes "5".
    QTest::newRow("number text") << R"({"text":5,"thought":"x"})"
                                 << "5";
    // Among these four keys observation comes first, then message, content and error.
    QTest::newRow("order of keys") << R"({"error":"e","content":"c","message":"m","observation":"o"})"
                                   << "o";
    QTest::newRow("message key") << R"({"message":"m","content":"c"})"
                                 << "m";
    QTest::newRow("content key") << R"({"content":"c","error":"e"})"
                                 << "c";
    QTest::newRow("error key") << R"({"error":"e"})"
                               << "e";
    QTest::newRow("empty text wins") << R"({"text":"","thought":"x"})"
                                     << "";
    // Maps and lists under a key use the readable text form, here "{a: [1, true]}", not JSON.
    QTest::newRow("map value in text form") << R"({"observation":{"a":[1,true]}})"
                                            << "{a: [1, true]}";
    // A map with none of the known keys, a list and null all give an empty text, while bare
    // scalars give their text form.
    QTest::newRow("no known key") << R"({"foo":"bar"})"
                                  << "";
    QTest::newRow("list") << R"(["a","b"])"
                          << "";
    QTest::newRow("null") << "null"
                          << "";
    QTest::newRow("number") << "42"
                            << "42";
    QTest::newRow("real") << "2.5"
                          << "2.5";
    QTest::newRow("bool") << "false"
                          << "false";
}

void TestModels::eventText()
{
    QFETCH(QString, payload);
    QFETCH(QString, expected);
    const LoopEvent event{LoopKind::think, json::parse(payload)};
    QCOMPARE(event.text(), expected);
}

void TestModels::eventToolName_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("expected");
    // For a map payload the first non-null of tool, name and action is used, so a null tool falls
    // through to name.
    QTest::newRow("tool") << R"({"tool":"read_file","name":"n"})"
                          << "read_file";
    QTest::newRow("null tool then name") << R"({"tool":null,"name":"n","action":"a"})"
                                         << "n";
    QTest::newRow("action") << R"({"action":"a"})"
                            << "a";
    QTest::newRow("map without any") << R"({"args":{}})" << none;
    // For a list only the first element is looked at, and it must be a map; it is searched for
    // tool, then name, then function.name.
    QTest::newRow("list first tool") << R"([{"tool":"t"},{"tool":"u"}])"
                                     << "t";
    QTest::newRow("list first name") << R"([{"name":"n"}])"
                                     << "n";
    QTest::newRow("list function name") << R"([{"function":{"name":"f"}}])"
                                        << "f";
    QTest::newRow("list name before function") << R"([{"name":"n","function":{"name":"f"}}])"
                                               << "n";
    // A function that is not a map supplies no name, and a first element that is not a map hides
    // later elements, so both give no tool name.
    QTest::newRow("list function not a map") << R"([{"function":"f"}])" << none;
    QTest::newRow("list first not a map") << R"(["x",{"tool":"t"}])" << none;
    QTest::newRow("list empty") << "[]" << none;
    // Action is consulted only for map payloads, never inside list elements.
    QTest::newRow("list action ignored") << R"([{"action":"a"}])" << none;
    QTest::newRow("text") << R"("read_file")" << none;
    QTest::newRow("null") << "null" << none;
    // A non-text tool value is returned in text form, so 7 becomes "7".
    QTest::newRow("number tool in text form") << R"({"tool":7})"
                                              << "7";
}

void TestModels::eventToolName()
{
    QFETCH(QString, payload);
    QFETCH(QString, expected);
    const LoopEvent event{LoopKind::action, json::parse(payload)};
    QCOMPARE(orNone(event.toolName()), expected);
}

void TestModels::eventInnerKindAndName_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("innerKind");
    QTest::addColumn<QString>("name");
    // innerKind and subagentName read "kind" and "name" from a map payload; a value that is not
    // text, an absent key, a list or a text payload all give an empty string.
    QTest::newRow("both") << R"({"kind":"policy_denied","name":"coder"})"
                          << "policy_denied"
                          << "coder";
    QTest::newRow("not texts") << R"({"kind":3,"name":null})"
                               << ""
                               << "";
    QTest::newRow("absent") << "{}"
                            << ""
                            << "";
    QTest::newRow("list") << R"([{"kind":"x"}])"
                          << ""
                          << "";
    QTest::newRow("text") << R"("kind")"
                          << ""
                          << "";
}

void TestModels::eventInnerKindAndName()
{
    QFETCH(QString, payload);
    QFETCH(QString, innerKind);
    QFETCH(QString, name);
    const LoopEvent event{LoopKind::subagent, json::parse(payload)};
    QCOMPARE(event.innerKind(), innerKind);
    QCOMPARE(event.subagentName(), name);
}

void TestModels::eventErrorId_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("expected");
    // A text error id is returned untrimmed, even though a blank one is treated as missing.
    QTest::newRow("text") << R"({"error_id":"E-1"})"
                          << "E-1";
    QTest::newRow("untrimmed") << R"({"error_id":" E-1 "})"
                               << " E-1 ";
    // A number is given in text form, so 1234 becomes "1234".
    QTest::newRow("number") << R"({"error_id":1234})"
                            << "1234";
    // Blank, empty, null and absent ids, and a payload that is not a map, all give no id.
    QTest::newRow("blank") << R"({"error_id":"   "})" << none;
    QTest::newRow("empty") << R"({"error_id":""})" << none;
    QTest::newRow("null") << R"({"error_id":null})" << none;
    QTest::newRow("absent") << R"({"text":"boom"})" << none;
    QTest::newRow("text payload") << R"("error_id")" << none;
}

void TestModels::eventErrorId()
{
    QFETCH(QString, payload);
    QFETCH(QString, expected);
    const LoopEvent event{LoopKind::error, json::parse(payload)};
    QCOMPARE(orNone(event.errorId()), expected);
}

// ---- the run request --------------------------------------------------------------------------

void TestModels::requestMinimalKeys()
{
    // Only the fields a caller must set are filled; the rest keep their defaults, and optional
    // keys such as model, images and conversation_start are left out.
    AgentLoopRequest request;
    request.message = QStringLiteral("hello");
    request.approvalMode = QStringLiteral("auto");
    request.clientMachineTools = {QStringLiteral("read_file"), QStringLiteral("list_dir")};
    request.clientTurnId = QStringLiteral("ct-1");
    const Json out = request.toJson();
    QStringList keys;
    // Collecting the keys in iteration order shows that toJson writes a fixed order, not an
    // alphabetical one.
    for (auto it = out.begin(); it != out.end(); ++it)
        keys << json::toQString(it.key());
    QCOMPARE(keys, QStringList({"message", "context", "approval_mode", "verbose", "client_tools",
                                "client_machine_tools", "supervisor_mode", "client_turn_id"}));
    // Defaults written here: an empty context map, verbose false, client_tools always true and
    // supervisor_mode false.
    QCOMPARE(json::dump(out), QByteArray(R"({"message":"hello","context":{},"approval_mode":"auto","verbose":false,)"
                                         R"("client_tools":true,"client_machine_tools":["read_file","list_dir"],)"
                                         R"("supervisor_mode":false,"client_turn_id":"ct-1"})"));
}

void TestModels::requestAllKeys()
{
    AgentLoopRequest request;
    request.message = QStringLiteral("m");
    // The context is embedded as given, so the byte comparison shows "z" stays before "a" and 1.0
    // stays a real.
    request.context = parse(R"({"z":1,"a":{"nested":[1.0]}})");
    request.approvalMode = QStringLiteral("ask");
    request.verbose = true;
    request.model = QStringLiteral("gpt");
    request.clientMachineTools = {QStringLiteral("run_shell")};
    request.clientToolSchemas = {parse(R"({"name":"net_command"})")};
    request.images = QStringList{QStringLiteral("aGk=")};
    request.supervisorMode = true;
    request.clientTurnId = QStringLiteral("ct-2");
    request.parentTurnId = QStringLiteral("ct-1");
    request.conversationStart = true;
    // With every field set, model falls between verbose and client_tools, schemas and images
    // follow client_machine_tools, and the turn ids and conversation_start end the object.
    QCOMPARE(json::dump(request.toJson()),
             QByteArray(R"({"message":"m","context":{"z":1,"a":{"nested":[1.0]}},"approval_mode":"ask",)"
                        R"("verbose":true,"model":"gpt","client_tools":true,"client_machine_tools":["run_shell"],)"
                        R"("client_tool_schemas":[{"name":"net_command"}],"images":["aGk="],)"
                        R"("supervisor_mode":true,"client_turn_id":"ct-2","parent_turn_id":"ct-1",)"
                        R"("conversation_start":true})"));
}

void TestModels::requestSkipsEmptyLists()
{
    AgentLoopRequest request;
    // An images list that is present but empty is still omitted, unlike parentTurnId, where
    // presence alone decides.
    request.images = QStringList();
    request.parentTurnId = QString(); // an empty id is still an id
    const Json out = request.toJson();
    // Absent schemas, conversation_start and model leave no key at all.
    QVERIFY(!out.contains("images"));
    QVERIFY(!out.contains("client_tool_schemas"));
    QVERIFY(!out.contains("conversation_start"));
    QVERIFY(!out.contains("model"));
    QCOMPARE_JSON(out.at("parent_turn_id"), Json(""));
    // client_machine_tools is always written, even as an empty array.
    QCOMPARE_JSON(out.at("client_machine_tools"), Json::array());
}

// ---- readers: type rules ----------------------------------------------------------------------

void TestModels::readersReject_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("json");
    // Wraps newRow so each row needs only a name, a reader name and JSON text as plain C strings.
    auto row = [](const char *name, const char *record, const char *text) {
        QTest::newRow(name) << QString::fromLatin1(record) << QString::fromLatin1(text);
    };
    // Every row gives one key a value of the wrong type; absent and null values are covered by the
    // next table.
    row("final: not a map", "FinalPayload", R"(["answer"])");
    row("final: answer number", "FinalPayload", R"({"answer":1})");
    row("final: stop_reason bool", "FinalPayload", R"({"stop_reason":true})");
    row("final: pending_approval text", "FinalPayload", R"({"pending_approval":"yes"})");
    row("final: pending_client_tools list", "FinalPayload", R"({"pending_client_tools":[]})");
    row("final: success text", "FinalPayload", R"({"success":"true"})");
    // iterations must be an integer: the real 2.5 and the text "2" are both rejected.
    row("final: iterations real", "FinalPayload", R"({"iterations":2.5})");
    row("final: iterations text", "FinalPayload", R"({"iterations":"2"})");
    // Errors in nested records propagate, so a bad call or approval inside a FinalPayload makes
    // the whole read throw.
    row("final: nested call name number", "FinalPayload", R"({"pending_client_tools":{"calls":[{"name":5}]}})");
    row("final: nested approval id number", "FinalPayload", R"({"pending_approval":{"approval_id":9}})");
    row("final: nested call args list", "FinalPayload", R"({"pending_approval":{"pending":[{"arguments":[]}]}})");
    row("tools: request_id number", "ClientToolRequest", R"({"request_id":12})");
    row("tools: calls map", "ClientToolRequest", R"({"calls":{}})");
    row("tools: call not a map", "ClientToolRequest", R"({"calls":["read_file"]})");
    row("tools: call null element", "ClientToolRequest", R"({"calls":[null]})");
    // cap_signing must be a real boolean; the text "true" and the number 1 are both rejected.
    row("tools: cap_signing text", "ClientToolRequest", R"({"cap_signing":"true"})");
    row("tools: cap_signing number", "ClientToolRequest", R"({"cap_signing":1})");
    row("call: not a map", "PendingCall", R"("call")");
    row("call: id number", "PendingCall", R"({"id":1})");
    row("call: name list", "PendingCall", R"({"name":["a"]})");
    row("call: arguments text", "PendingCall", R"({"arguments":"{}"})");
    row("call: cap text", "PendingCall", R"({"cap":"token"})");
    row("call: cap list", "PendingCall", R"({"cap":[]})");
    row("call: cap_sig map", "PendingCall", R"({"cap_sig":{}})");
    row("approval: approval_id bool", "PendingApproval", R"({"approval_id":false})");
    row("approval: pending map", "PendingApproval", R"({"pending":{"id":"x"}})");
    row("approval: pending element text", "PendingApproval", R"({"pending":["x"]})");
    row("user: id number", "AdminUser", R"({"id":7})");
    // A null username is allowed, but that does not excuse the number in email, so the read still
    // throws.
    row("user: username null ok but email number", "AdminUser", R"({"username":null,"email":1})");
    row("user: role bool", "AdminUser", R"({"role":true})");
    row("user: locked text", "AdminUser", R"({"locked":"false"})");
    row("user: locked number", "AdminUser", R"({"locked":0})");
    row("user: created_at number", "AdminUser", R"({"created_at":1700000000})");
    row("user: last_login map", "AdminUser", R"({"last_login":{}})");
    row("token: access_token number", "TokenResponse", R"({"access_token":1})");
    row("token: user_id number", "TokenResponse", R"({"user_id":42})");
    row("token: role list", "TokenResponse", R"({"role":["admin"]})");
    row("token: token_type number", "TokenResponse", R"({"token_type":1})");
    row("token: expires_in text", "TokenResponse", R"({"expires_in":"3600"})");
    // expires_in must be an integer in form, so 3600.0 is rejected even though its value is whole.
    row("token: expires_in real", "TokenResponse", R"({"expires_in":3600.0})");
    row("token: not a map", "TokenResponse", "null");
}

void TestModels::readersReject()
{
    QFETCH(QString, record);
    QFETCH(QString, json);
    const Json value = json::parse(json);
    // The check passes only if the reader throws a TypeError; a different exception type or no
    // exception fails the row.
    QVERIFY_THROWS_EXCEPTION(TypeError, readRecord(record, value));
}

void TestModels::readersAcceptAbsentAndNull_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("json");
    QTest::newRow("final empty") << "FinalPayload"
                                 << "{}";
    // Every typed key may be null and is then treated like an absent one.
    QTest::newRow("final nulls") << "FinalPayload"
                                 << R"({"answer":null,"stop_reason":null,"pending_approval":null,)"
                                    R"("pending_client_tools":null,"success":null,"iterations":null,)"
                                    R"("trace":null,"announcements":null,"confidence":null})";
    // Correctly typed values for the checked keys are accepted: a boolean success and an integer
    // iteration count.
    QTest::newRow("final validated keys") << "FinalPayload"
                                          << R"({"success":true,"iterations":3})";
    QTest::newRow("tools empty") << "ClientToolRequest"
                                 << "{}";
    QTest::newRow("tools nulls") << "ClientToolRequest"
                                 << R"({"request_id":null,"calls":null,"cap_signing":null})";
    QTest::newRow("call nulls") << "PendingCall"
                                << R"({"id":null,"name":null,"arguments":null,"cap":null,"cap_sig":null,)"
                                   R"("cap_unsigned":null})";
    // cap_unsigned is not type-checked, so a text value is accepted (and reads as false, as
    // pendingCallDefaults shows).
    QTest::newRow("call cap_unsigned text") << "PendingCall"
                                            << R"({"cap_unsigned":"yes"})";
    QTest::newRow("approval nulls") << "PendingApproval"
                                    << R"({"approval_id":null,"pending":null})";
    QTest::newRow("user nulls") << "AdminUser"
                                << R"({"id":null,"username":null,"email":null,"role":null,"locked":null,)"
                                   R"("created_at":null,"last_login":null})";
    // Unknown keys are ignored, and created_at accepts text.
    QTest::newRow("user unknown keys") << "AdminUser"
                                       << R"({"extra":[1,2],"created_at":"2024-01-01"})";
    QTest::newRow("token nulls") << "TokenResponse"
                                 << R"({"access_token":null,"user_id":null,"token_type":null,"expires_in":null})";
}

void TestModels::readersAcceptAbsentAndNull()
{
    QFETCH(QString, record);
    QFETCH(QString, json);
    // The row passes when no exception escapes the reader.
    readRecord(record, json::parse(json));
}

// ---- FinalPayload -----------------------------------------------------------------------------

void TestModels::finalPayloadFull()
{
    // Fills every field at once, including nested pending_approval and pending_client_tools
    // records, to check each key reaches its member.
    const FinalPayload p = FinalPayload::fromJson(parse(R"({
        "answer": "Done.", "stop_reason": "complete", "success": true, "iterations": 4,
        "pending_approval": {"approval_id": "ap-1", "pending": [{"id": "c1", "name": "run_shell",
            "arguments": {"cmd": "ls"}}]},
        "pending_client_tools": {"request_id": "rq-1", "cap_signing": true,
            "calls": [{"id": "c2", "name": "read_file", "arguments": {"path": "a.txt"},
                       "cap": {"v": 1, "typ": "brindlet.cap"}, "cap_sig": "c2ln", "cap_unsigned": true}]},
        "trace": [{"thought": "t1"}], "trace_cursor": 3, "final_reasoning": "because",
        "sovereignty": {"local": true}, "verdict": "ok", "mentor_consulted": true, "mentor_model": "m2",
        "model_used": "m1", "confidence": 0.75, "run_id": "run-9",
        "announcements": [{"kind": "notice", "payload": {"text": "hi"}}],
        "assistant_turn_id": "at-1", "transcript": "persisted"})"));
    QCOMPARE(p.answer, QStringLiteral("Done."));
    QCOMPARE(p.stopReason, QStringLiteral("complete"));
    QVERIFY(p.pendingApproval);
    QCOMPARE(p.pendingApproval->approvalId, QStringLiteral("ap-1"));
    QCOMPARE(p.pendingApproval->pending.size(), 1);
    QCOMPARE(p.pendingApproval->pending[0].name, QStringLiteral("run_shell"));
    QCOMPARE_JSON(p.pendingApproval->pending[0].arguments, parse(R"({"cmd":"ls"})"));
    QVERIFY(p.pendingClientTools);
    QCOMPARE(p.pendingClientTools->requestId, QStringLiteral("rq-1"));
    QCOMPARE(p.pendingClientTools->capSigning, std::optional<bool>(true));
    QCOMPARE(p.pendingClientTools->calls.size(), 1);
    const PendingCall &call = p.pendingClientTools->calls[0];
    QCOMPARE(call.id, std::optional<QString>(QStringLiteral("c2")));
    QCOMPARE(call.capSig, std::optional<QString>(QStringLiteral("c2ln")));
    QVERIFY(call.capUnsigned);
    QVERIFY(call.cap);
    // The cap is kept as JSON with its key order, so the dump matches the input bytes.
    QCOMPARE(json::dump(*call.cap), QByteArray(R"({"v":1,"typ":"brindlet.cap"})"));
    QCOMPARE(p.trace.size(), 1);
    QCOMPARE(p.traceCursor, 3);
    QCOMPARE(p.finalReasoning, QStringLiteral("because"));
    QVERIFY(p.sovereignty);
    QCOMPARE_JSON(*p.sovereignty, parse(R"({"local":true})"));
    QCOMPARE(p.verdict, QStringLiteral("ok"));
    QVERIFY(p.mentorConsulted);
    QCOMPARE(p.mentorModel, std::optional<QString>(QStringLiteral("m2")));
    QCOMPARE(p.modelUsed, QStringLiteral("m1"));
    QCOMPARE(p.confidence, std::optional<double>(0.75));
    QCOMPARE(p.runId, QStringLiteral("run-9"));
    QCOMPARE(p.announcements.size(), 1);
    QCOMPARE(p.assistantTurnId, QStringLiteral("at-1"));
    QCOMPARE(p.transcript, QStringLiteral("persisted"));
}

void TestModels::finalPayloadTolerantFields_data()
{
    // Each row is read from the JSON and the named field compared in its text rendering.
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");
    // traceCursor defaults to -1 and takes only an integer that fits; zero and negative values are
    // kept as they are.
    QTest::newRow("cursor absent") << "{}"
                                   << "traceCursor"
                                   << "-1";
    QTest::newRow("cursor int") << R"({"trace_cursor":7})"
                                << "traceCursor"
                                << "7";
    QTest::newRow("cursor zero") << R"({"trace_cursor":0})"
                                 << "traceCursor"
                                 << "0";
    QTest::newRow("cursor negative") << R"({"trace_cursor":-5})"
                                     << "traceCursor"
                                     << "-5";
    // A real 7.0, a text "7" and the unsigned 2^64-1 all fall back to -1 instead of throwing.
    QTest::newRow("cursor real") << R"({"trace_cursor":7.0})"
                                 << "traceCursor"
                                 << "-1";
    QTest::newRow("cursor text") << R"({"trace_cursor":"7"})"
                                 << "traceCursor"
                                 << "-1";
    QTest::newRow("cursor huge") << R"({"trace_cursor":18446744073709551615})"
                                 << "traceCursor"
                                 << "-1";
    // An integer confidence is accepted and stored as a double, so 1 renders as "1.0"; text or
    // absence gives no value.
    QTest::newRow("confidence int") << R"({"confidence":1})"
                                    << "confidence"
                                    << "1.0";
    QTest::newRow("confidence real") << R"({"confidence":0.5})"
                                     << "confidence"
                                     << "0.5";
    QTest::newRow("confidence text") << R"({"confidence":"0.5"})"
                                     << "confidence" << none;
    QTest::newRow("confidence absent") << "{}"
                                       << "confidence" << none;
    // mentorConsulted is set only by the boolean true; the text "true" and the number 1 leave it
    // false.
    QTest::newRow("mentor true") << R"({"mentor_consulted":true})"
                                 << "mentorConsulted"
                                 << "true";
    QTest::newRow("mentor text true") << R"({"mentor_consulted":"true"})"
                                      << "mentorConsulted"
                                      << "false";
    QTest::newRow("mentor one") << R"({"mentor_consulted":1})"
                                << "mentorConsulted"
                                << "false";
    // mentorModel takes only text; a number leaves it absent instead of throwing.
    QTest::newRow("mentor model number") << R"({"mentor_model":5})"
                                         << "mentorModel" << none;
    QTest::newRow("mentor model text") << R"({"mentor_model":"m"})"
                                       << "mentorModel"
                                       << "m";
    // finalReasoning, verdict, modelUsed and runId accept any value in its text form, and null
    // gives an empty string.
    QTest::newRow("reasoning number") << R"({"final_reasoning":3})"
                                      << "finalReasoning"
                                      << "3";
    QTest::newRow("reasoning map") << R"({"final_reasoning":{"a":1}})"
                                   << "finalReasoning"
                                   << "{a: 1}";
    QTest::newRow("reasoning null") << R"({"final_reasoning":null})"
                                    << "finalReasoning"
                                    << "";
    QTest::newRow("verdict bool") << R"({"verdict":false})"
                                  << "verdict"
                                  << "false";
    QTest::newRow("model_used real") << R"({"model_used":1.5})"
                                     << "modelUsed"
                                     << "1.5";
    QTest::newRow("run id number") << R"({"run_id":123})"
                                   << "runId"
                                   << "123";
    QTest::newRow("run id null") << R"({"run_id":null})"
                                 << "runId"
                                 << "";
    // assistantTurnId and transcript accept only text; other types leave them empty.
    QTest::newRow("assistant turn number") << R"({"assistant_turn_id":5})"
                                           << "assistantTurnId"
                                           << "";
    QTest::newRow("transcript list") << R"({"transcript":["x"]})"
                                     << "transcript"
                                     << "";
    // sovereignty is kept only when it is a map, with its key order preserved; lists and text
    // leave it absent.
    QTest::newRow("sovereignty list") << R"({"sovereignty":[1]})"
                                      << "sovereignty" << none;
    QTest::newRow("sovereignty text") << R"({"sovereignty":"on"})"
                                      << "sovereignty" << none;
    QTest::newRow("sovereignty map") << R"({"sovereignty":{"b":1,"a":2}})"
                                     << "sovereignty"
                                     << R"({"b":1,"a":2})";
    // trace and announcements must be lists; a map or text gives an empty list rather than an
    // error.
    QTest::newRow("trace map") << R"({"trace":{"thought":"x"}})"
                               << "trace"
                               << "0";
    QTest::newRow("trace text") << R"({"trace":"x"})"
                                << "trace"
                                << "0";
    QTest::newRow("announcements map") << R"({"announcements":{}})"
                                       << "announcements"
                                       << "0";
}

void TestModels::finalPayloadTolerantFields()
{
    QFETCH(QString, json);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    const FinalPayload p = FinalPayload::fromJson(json::parse(json));
    QString got;
    // Renders the named field as text so one table can cover fields of different types.
    if (field == QLatin1String("traceCursor"))
        got = QString::number(p.traceCursor);
    else if (field == QLatin1String("confidence"))
        got = p.confidence ? json::textForm(Json(*p.confidence)) : none;
    else if (field == QLatin1String("mentorConsulted"))
        got = p.mentorConsulted ? QStringLiteral("true") : QStringLiteral("false");
    else if (field == QLatin1String("mentorModel"))
        got = orNone(p.mentorModel);
    else if (field == QLatin1String("finalReasoning"))
        got = p.finalReasoning;
    else if (field == QLatin1String("verdict"))
        got = p.verdict;
    else if (field == QLatin1String("modelUsed"))
        got = p.modelUsed;
    else if (field == QLatin1String("runId"))
        got = p.runId;
    else if (field == QLatin1String("assistantTurnId"))
        got = p.assistantTurnId;
    else if (field == QLatin1String("transcript"))
        got = p.transcript;
    else if (field == QLatin1String("sovereignty"))
        got = p.sovereignty ? json::dumpText(*p.sovereignty) : none;
    else if (field == QLatin1String("trace"))
        got = QString::number(p.trace.size());
    else if (field == QLatin1String("announcements"))
        got = QString::number(p.announcements.size());
    else
        QFAIL("unknown field");
    QCOMPARE(got, expected);
}

void TestModels::finalPayloadTraceEntries()
{
    // Only map elements of trace and announcements are kept, in order; text, null, numbers and
    // nested lists are skipped.
    const FinalPayload p = FinalPayload::fromJson(
        parse(R"({"trace":[{"thought":"a"},"skip",null,3,[1],{"thought":"b"}],)"
              R"("announcements":[1,{"kind":"notice"},"x"]})"));
    QCOMPARE(p.trace.size(), 2);
    QCOMPARE_JSON(p.trace[0], parse(R"({"thought":"a"})"));
    QCOMPARE_JSON(p.trace[1], parse(R"({"thought":"b"})"));
    QCOMPARE(p.announcements.size(), 1);
}

void TestModels::finalPayloadPendingClientTools()
{
    // A null or absent pending_client_tools gives no record, while an empty map gives a record
    // with no calls and capSigning unset.
    QVERIFY(!FinalPayload::fromJson(parse(R"({"pending_client_tools":null})")).pendingClientTools);
    QVERIFY(!FinalPayload::fromJson(parse("{}")).pendingClientTools);
    const FinalPayload empty = FinalPayload::fromJson(parse(R"({"pending_client_tools":{}})"));
    QVERIFY(empty.pendingClientTools);
    QVERIFY(empty.pendingClientTools->calls.isEmpty());
    QCOMPARE(empty.pendingClientTools->capSigning, std::nullopt);
    // Unlike trace, a list here is not tolerated and throws TypeError.
    QVERIFY_THROWS_EXCEPTION(TypeError, FinalPayload::fromJson(parse(R"({"pending_client_tools":[{"name":"x"}]})")));
}

void TestModels::announcementEvents()
{
    // Seven announcements, of which three have an empty, numeric or missing kind.
    const Json announcements = parse(R"({"announcements":[
        {"kind":"notice","payload":{"text":"n"}},
        {"kind":"","payload":{"text":"empty kind"}},
        {"kind":5,"payload":"number kind"},
        {"payload":"no kind"},
        {"kind":"subagent:scout","payload":{"kind":"think","text":"s"}},
        {"kind":" final ","payload":{"answer":"a"}},
        {"kind":"mystery"}
    ]})");
    const FinalPayload p = FinalPayload::fromJson(announcements);
    // Entries without a non-empty text kind are dropped; the other four go through loopEventFrom,
    // which trims " final " and maps "mystery" to message.
    const QList<LoopEvent> events = p.announcementEvents();
    QCOMPARE(events.size(), 4);
    QCOMPARE(events[0].kind, LoopKind::notice);
    QCOMPARE(events[0].text(), QStringLiteral("n"));
    QCOMPARE(events[1].kind, LoopKind::subagent);
    QCOMPARE(events[1].subagentName(), QStringLiteral("scout"));
    QCOMPARE(events[1].innerKind(), QStringLiteral("think"));
    QCOMPARE(events[2].kind, LoopKind::finalAnswer);
    QCOMPARE(events[3].kind, LoopKind::message);
    // An announcement without a payload gives an event whose payload is null.
    QVERIFY(events[3].payload.is_null());
    // Building the events leaves the payload's own announcements as received.
    QVERIFY(!p.announcements[4].at("payload").contains("name"));
}

// ---- tool calls and REST answers --------------------------------------------------------------

void TestModels::pendingCallDefaults()
{
    // Defaults for an empty map: no id or cap data, an empty name, arguments as an empty JSON
    // object and capUnsigned false.
    const PendingCall call = PendingCall::fromJson(parse("{}"));
    QCOMPARE(call.id, std::nullopt);
    QCOMPARE(call.name, QString());
    QVERIFY(call.arguments.is_object());
    QVERIFY(call.arguments.empty());
    QCOMPARE(call.cap, std::nullopt);
    QCOMPARE(call.capSig, std::nullopt);
    QVERIFY(!call.capUnsigned);
    // capUnsigned is set only by the boolean true; the text "true" and false both leave it false.
    QVERIFY(!PendingCall::fromJson(parse(R"({"cap_unsigned":"true"})")).capUnsigned);
    QVERIFY(!PendingCall::fromJson(parse(R"({"cap_unsigned":false})")).capUnsigned);
    QVERIFY(PendingCall::fromJson(parse(R"({"cap_unsigned":true})")).capUnsigned);
}

void TestModels::pendingCallKeepsCapAsReceived()
{
    // Key order, number forms and large integers survive, because the verifier hashes the token.
    const QByteArray cap = R"({"z":1,"exp":1000.0,"big":12345678901234567890,"a":{"y":[true,null],"b":"é"}})";
    // The cap is embedded in a call, and the dump must match its bytes: 1000.0 stays a real, and
    // the integer above the signed 64-bit limit is not altered.
    const PendingCall call = PendingCall::fromJson(json::parse(QByteArray(R"({"cap":)") + cap + "}"));
    QVERIFY(call.cap);
    QCOMPARE(json::dump(*call.cap), cap);
    QStringList keys;
    for (auto it = call.cap->begin(); it != call.cap->end(); ++it)
        keys << json::toQString(it.key());
    QCOMPARE(keys, QStringList({"z", "exp", "big", "a"}));
    // The number forms are kept: exp is still a float and z still an integer.
    QVERIFY(call.cap->at("exp").is_number_float());
    QVERIFY(call.cap->at("z").is_number_integer());
}

void TestModels::clientToolRequestCapSigning_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected");
    // capSigning is tri-state: true and false are kept, and absent or null both leave it unset.
    QTest::newRow("true") << R"({"cap_signing":true})"
                          << "true";
    QTest::newRow("false") << R"({"cap_signing":false})"
                           << "false";
    QTest::newRow("absent") << "{}" << none;
    QTest::newRow("null") << R"({"cap_signing":null})" << none;
}

void TestModels::clientToolRequestCapSigning()
{
    QFETCH(QString, json);
    QFETCH(QString, expected);
    const ClientToolRequest r = ClientToolRequest::fromJson(json::parse(json));
    // Renders the tri-state as "true", "false" or the none marker for comparison with the table.
    QCOMPARE(r.capSigning ? (*r.capSigning ? QStringLiteral("true") : QStringLiteral("false")) : none, expected);
}

void TestModels::adminUserAndToken()
{
    // An empty map gives role "user", locked false and empty id, username and email.
    const AdminUser user = AdminUser::fromJson(parse("{}"));
    QCOMPARE(user.role, QStringLiteral("user"));
    QVERIFY(!user.locked);
    QVERIFY(user.id.isEmpty() && user.username.isEmpty() && user.email.isEmpty());
    const AdminUser admin = AdminUser::fromJson(parse(
        R"({"id":"u1","username":"ana","email":"a@x","role":"admin","locked":true,"created_at":"t","last_login":null})"));
    QCOMPARE(admin.id, QStringLiteral("u1"));
    QCOMPARE(admin.username, QStringLiteral("ana"));
    QCOMPARE(admin.email, QStringLiteral("a@x"));
    QCOMPARE(admin.role, QStringLiteral("admin"));
    QVERIFY(admin.locked);

    // This local named none hides the file's none marker for the rest of this function.
    const TokenResponse none = TokenResponse::fromJson(parse("{}"));
    QCOMPARE(none.accessToken, QString());
    // An empty TokenResponse leaves accessToken empty and the user fields absent, not empty.
    QCOMPARE(none.userId, std::nullopt);
    QCOMPARE(none.role, std::nullopt);
    const TokenResponse token = TokenResponse::fromJson(
        parse(R"({"access_token":"abc","token_type":"bearer","expires_in":3600,"user_id":"u1","username":"ana",)"
              R"("email":"a@x","role":"admin"})"));
    QCOMPARE(token.accessToken, QStringLiteral("abc"));
    QCOMPARE(token.userId, std::optional<QString>(QStringLiteral("u1")));
    QCOMPARE(token.username, std::optional<QString>(QStringLiteral("ana")));
    QCOMPARE(token.email, std::optional<QString>(QStringLiteral("a@x")));
    QCOMPARE(token.role, std::optional<QString>(QStringLiteral("admin")));
}

// Generates a main that runs the test class without a GUI application object; the moc include
// supplies the Q_OBJECT code for the class defined in this file.
QTEST_GUILESS_MAIN(TestModels)
#include "tst_models.moc"
