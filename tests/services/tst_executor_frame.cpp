/*
 * Tests the frame of LocalToolExecutor and the shared helpers in executor. It covers the fixed
 * tool name list and its dispatch, the wording of unknown-name and result observations, and the
 * JSON form of a result. It also covers which names count as risky, how arguments are read as text
 * or as clamped whole numbers, and how long output is cut with a truncation marker. Tools run on
 * an executor rooted at a folder that does not exist, and runTool waits synchronously on its
 * coroutine. Most tests are data-driven, one row per case.
 */
#include "core/api.h"
#include "core/json_util.h"
#include "run_task.h"
#include "services/executor/executor.h"

#include <QTest>

class TestExecutorFrame : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void toolNamesInDispatchOrder();
    void unknownNames_data();
    void unknownNames();
    void everyNameReachesItsTool();
    void resultConventions();
    void resultJson_data();
    void resultJson();
    void riskyTools_data();
    void riskyTools();
    void textArgs_data();
    void textArgs();
    void wholeNumberArgs_data();
    void wholeNumberArgs();
    void clampedWholeNumber();
    void headWithMarker_data();
    void headWithMarker();
};

namespace {

// Builds an executor on a root path that does not exist, with a coroutine callback that always
// yields no value and a callback that does nothing.
LocalToolExecutor makeExecutor(const QString &root = QStringLiteral("/nonexistent-workspace"))
{
    return LocalToolExecutor(
        root, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [] {});
}

// Blocks until the executor's task finishes and returns its result.
ToolExecResult runTool(LocalToolExecutor &executor, const QString &name, Json args = Json::object())
{
    return waitTask(executor.execute(name, std::move(args)));
}

} // namespace

void TestExecutorFrame::toolNamesInDispatchOrder()
{
    // Compared in order, so adding or reordering a tool changes this expectation.
    const QStringList expected = {
        "read_file",     "list_dir",     "search_files", "write_file",  "run_shell",  "db_query",
        "save_document", "apply_patch",  "git_status",   "git_diff",    "git_commit", "git_log",
        "git_branch",    "git_checkout", "move_file",    "delete_file", "run_tests",  "net_command",
    };
    QCOMPARE(LocalToolExecutor::toolNames(), expected);
    // Every name the client announces is one the executor answers.
    for (const QString &name : api::machineToolNames())
        QVERIFY2(LocalToolExecutor::toolNames().contains(name), qPrintable(name));
}

void TestExecutorFrame::unknownNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("observation");
    // Names must match exactly: upper case, a trailing blank and an empty name are all unknown.
    QTest::newRow("upper case") << "READ_FILE"
                                << R"(ERROR: unknown client tool "READ_FILE")";
    QTest::newRow("trailing blank") << "read_file "
                                    << R"(ERROR: unknown client tool "read_file ")";
    QTest::newRow("empty") << ""
                           << R"(ERROR: unknown client tool "")";
    // mcp_connect is not a local tool, although isRiskyTool counts it as risky.
    QTest::newRow("mcp_connect") << "mcp_connect"
                                 << R"(ERROR: unknown client tool "mcp_connect")";
    // The name is quoted as given; an inner quote is not escaped.
    QTest::newRow("quote inside") << "a\"b"
                                  << R"(ERROR: unknown client tool "a"b")";
}

void TestExecutorFrame::unknownNames()
{
    QFETCH(QString, name);
    QFETCH(QString, observation);
    LocalToolExecutor executor = makeExecutor();
    // A path argument is supplied so the failure can come only from the name.
    const ToolExecResult result = runTool(executor, name, Json{{"path", "x"}});
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, false);
}

void TestExecutorFrame::everyNameReachesItsTool()
{
    // Each of the names reaches a tool of its own: none answers as an unknown name does, whatever
    // arguments come (missing ones are refused by the tool itself).
    LocalToolExecutor executor = makeExecutor();
    for (const QString &name : LocalToolExecutor::toolNames()) {
        // An empty object, JSON null and an array are tried, covering arguments that are not an
        // object at all.
        for (const Json &args : {Json::object(), Json(nullptr), Json::array({1, 2})}) {
            const ToolExecResult result = runTool(executor, name, args);
            QVERIFY2(!result.observation.startsWith(QStringLiteral("ERROR: unknown client tool")),
                     qPrintable(name + QStringLiteral(": ") + result.observation));
        }
    }
}

void TestExecutorFrame::resultConventions()
{
    const ToolExecResult error = executor::failure(QStringLiteral("no such file"));
    QCOMPARE(error.observation, QStringLiteral("ERROR: no such file"));
    QCOMPARE(error.success, false);
    const ToolExecResult note = executor::note(QStringLiteral("a folder"));
    // A note counts as success, while blocked, like an error, does not.
    QCOMPARE(note.observation, QStringLiteral("NOTE: a folder"));
    QCOMPARE(note.success, true);
    const ToolExecResult blocked = executor::blocked(QStringLiteral("needs a password"));
    QCOMPARE(blocked.observation, QStringLiteral("BLOCKED: needs a password"));
    QCOMPARE(blocked.success, false);
}

void TestExecutorFrame::resultJson_data()
{
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QByteArray>("json");
    // Keys come out as observation then success, with no spaces.
    QTest::newRow("success") << "done" << true << QByteArray(R"({"observation":"done","success":true})");
    QTest::newRow("failure") << "ERROR: x" << false << QByteArray(R"({"observation":"ERROR: x","success":false})");
    QTest::newRow("empty") << "" << true << QByteArray(R"({"observation":"","success":true})");
    QTest::newRow("non-ascii and control")
        << QString::fromUtf8("é😀\n\"") << false
        << QByteArray("{\"observation\":\"\xc3\xa9\xf0\x9f\x98\x80\\n\\\"\",\"success\":false}");
}

void TestExecutorFrame::resultJson()
{
    QFETCH(QString, observation);
    QFETCH(bool, success);
    QFETCH(QByteArray, json);
    const Json value = ToolExecResult{observation, success}.toJson();
    QCOMPARE(json::dump(value), json);
    // success must be a JSON boolean, not a number or a string.
    QVERIFY(value.at("success").is_boolean());
}

void TestExecutorFrame::riskyTools_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("risky");
    // Every tool that writes, moves, deletes, runs commands or tests, commits, branches, uses the
    // network, queries a database or saves a document is risky, and so is mcp_connect.
    for (const char *name :
         {"write_file", "apply_patch", "move_file", "delete_file", "git_branch", "git_checkout", "run_shell",
          "run_tests", "git_commit", "net_command", "db_query", "save_document", "mcp_connect"})
        QTest::newRow(name) << QString::fromLatin1(name) << true;
    // Reading tools are not risky, and neither are names that only resemble risky ones: other mcp
    // names, upper case, empty and a trailing blank.
    for (const char *name :
         {"read_file", "list_dir", "search_files", "git_status", "git_diff", "git_log", "mcp_filesystem_write_file",
          "mcp__files__write", "MCP_CONNECT", "WRITE_FILE", "", "write_file "})
        QTest::newRow(*name ? name : "empty") << QString::fromLatin1(name) << false;
}

void TestExecutorFrame::riskyTools()
{
    QFETCH(QString, name);
    QFETCH(bool, risky);
    QCOMPARE(executor::isRiskyTool(name), risky);
}

void TestExecutorFrame::textArgs_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("text"); // with the default "DEF"
    QTest::addColumn<QString>("quoted");
    QTest::newRow("text") << QByteArray(R"({"v":"a b"})") << "a b"
                          << "a b";
    QTest::newRow("empty text") << QByteArray(R"({"v":""})") << ""
                                << "";
    // Numbers and booleans come back as their JSON text.
    QTest::newRow("integer") << QByteArray(R"({"v":12})") << "12"
                             << "12";
    QTest::newRow("real") << QByteArray(R"({"v":12.5})") << "12.5"
                          << "12.5";
    QTest::newRow("true") << QByteArray(R"({"v":true})") << "true"
                          << "true";
    QTest::newRow("false") << QByteArray(R"({"v":false})") << "false"
                           << "false";
    // null, a missing key and arguments that are not an object give the default for textArg and
    // nothing for the form without one, while quotedArg writes null.
    QTest::newRow("null") << QByteArray(R"({"v":null})") << "DEF"
                          << "null";
    QTest::newRow("missing") << QByteArray(R"({"w":"x"})") << "DEF"
                             << "null";
    QTest::newRow("args not an object") << QByteArray(R"(["v"])") << "DEF"
                                        << "null";
    // A list is written in brackets with ', ' between elements and strings unquoted.
    QTest::newRow("list") << QByteArray(R"({"v":["a",1]})") << "[a, 1]"
                          << "[a, 1]";
}

void TestExecutorFrame::textArgs()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, text);
    QFETCH(QString, quoted);
    const Json value = json::parse(args);
    QCOMPARE(executor::textArg(value, "v", QStringLiteral("DEF")), text);
    // Without a default, textArg gives an empty optional exactly in the rows expecting DEF.
    QCOMPARE(executor::textArg(value, "v").has_value(), text != QLatin1String("DEF"));
    QCOMPARE(executor::quotedArg(value, "v"), quoted);
}

void TestExecutorFrame::wholeNumberArgs_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<qint64>("value"); // with the default 400
    QTest::newRow("integer") << QByteArray(R"({"v":12})") << qint64(12);
    QTest::newRow("negative") << QByteArray(R"({"v":-3})") << qint64(-3);
    // Text is trimmed of surrounding blanks and may carry one sign.
    QTest::newRow("text") << QByteArray(R"({"v":"12"})") << qint64(12);
    QTest::newRow("text with blanks") << QByteArray(R"({"v":"  7\t"})") << qint64(7);
    QTest::newRow("plus sign") << QByteArray(R"({"v":"+4"})") << qint64(4);
    QTest::newRow("minus sign") << QByteArray(R"({"v":"-4"})") << qint64(-4);
    // Hexadecimal needs the 0x prefix and may be signed: -0x10 is -16.
    QTest::newRow("hexadecimal") << QByteArray(R"({"v":"0x1F"})") << qint64(31);
    QTest::newRow("negative hexadecimal") << QByteArray(R"({"v":"-0x10"})") << qint64(-16);
    // The whole qint64 range is accepted, from its minimum to its maximum.
    QTest::newRow("largest") << QByteArray(R"({"v":"9223372036854775807"})") << qint64(9223372036854775807LL);
    QTest::newRow("smallest") << QByteArray(R"({"v":"-9223372036854775808"})") << std::numeric_limits<qint64>::min();
    // Every other form falls back to 400: a fraction, even a whole real like 5.0, words, empty
    // text, a bare 0x, two signs, an inner blank, one past the largest value, an unsigned JSON
    // number beyond qint64, hex letters without 0x, booleans, null and a missing key.
    QTest::newRow("text with fraction") << QByteArray(R"({"v":"12.5"})") << qint64(400);
    QTest::newRow("real") << QByteArray(R"({"v":12.5})") << qint64(400);
    QTest::newRow("whole real") << QByteArray(R"({"v":5.0})") << qint64(400);
    QTest::newRow("text 5.0") << QByteArray(R"({"v":"5.0"})") << qint64(400);
    QTest::newRow("word") << QByteArray(R"({"v":"ten"})") << qint64(400);
    QTest::newRow("empty") << QByteArray(R"({"v":""})") << qint64(400);
    QTest::newRow("bare 0x") << QByteArray(R"({"v":"0x"})") << qint64(400);
    QTest::newRow("two signs") << QByteArray(R"({"v":"--1"})") << qint64(400);
    QTest::newRow("inner blank") << QByteArray(R"({"v":"1 2"})") << qint64(400);
    QTest::newRow("beyond 64 bits") << QByteArray(R"({"v":"9223372036854775808"})") << qint64(400);
    QTest::newRow("unsigned beyond") << QByteArray(R"({"v":18446744073709551615})") << qint64(400);
    QTest::newRow("hex letter in decimal") << QByteArray(R"({"v":"1f"})") << qint64(400);
    QTest::newRow("true") << QByteArray(R"({"v":true})") << qint64(400);
    QTest::newRow("null") << QByteArray(R"({"v":null})") << qint64(400);
    QTest::newRow("missing") << QByteArray(R"({})") << qint64(400);
}

void TestExecutorFrame::wholeNumberArgs()
{
    QFETCH(QByteArray, args);
    QFETCH(qint64, value);
    QCOMPARE(executor::intArg(json::parse(args), "v", 400), value);
}

void TestExecutorFrame::clampedWholeNumber()
{
    // The last two arguments are the lower and upper bound, so 1 rises to 2000.
    QCOMPARE(executor::intArg(Json{{"v", 1}}, "v", 7000, 2000, 20000), qint64(2000));
    // '99999' is parsed from text and then lowered to 20000.
    QCOMPARE(executor::intArg(Json{{"v", "99999"}}, "v", 7000, 2000, 20000), qint64(20000));
    QCOMPARE(executor::intArg(Json{{"v", 3000}}, "v", 7000, 2000, 20000), qint64(3000));
    // The default is clamped like a given value.
    QCOMPARE(executor::intArg(Json::object(), "v", 0, 1, 100), qint64(1));
}

void TestExecutorFrame::headWithMarker_data()
{
    const QString smile = QString::fromUtf8("😀"); // two UTF-16 units
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("keep");
    QTest::addColumn<QString>("expected");
    // Length is counted in UTF-16 units. Text no longer than keep is returned without a marker.
    QTest::newRow("short") << "abc" << qsizetype(5) << "abc";
    QTest::newRow("exact") << "abcde" << qsizetype(5) << "abcde";
    // One unit over keeps the first five units and appends the marker.
    QTest::newRow("one over") << "abcdef" << qsizetype(5) << QString::fromUtf8("abcde\n…[truncated]");
    // With keep 4 the cut falls after the emoji's second unit, so the pair is kept whole.
    QTest::newRow("pair kept whole") << ("ab" + smile + "cd") << qsizetype(4)
                                     << ("ab" + smile + QString::fromUtf8("\n…[truncated]"));
    // With keep 3 the cut would split the emoji's two units, so it moves back to 2, leaving 'ab'.
    QTest::newRow("pair not split") << ("ab" + smile + "cd") << qsizetype(3) << QString::fromUtf8("ab\n…[truncated]");
}

void TestExecutorFrame::headWithMarker()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, keep);
    QFETCH(QString, expected);
    QCOMPARE(executor::headWithMarker(text, keep), expected);
    // The marker's ellipsis is the one character U+2026.
    QCOMPARE(executor::truncatedMarker, QString(QLatin1Char('\n') + QChar(0x2026) + QStringLiteral("[truncated]")));
}

QTEST_GUILESS_MAIN(TestExecutorFrame)
#include "tst_executor_frame.moc"
