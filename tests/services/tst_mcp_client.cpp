/*
 * Exercises the MCP client manager against a scripted stub server process, and separately tests
 * the helpers for qualified tool names, the child environment and command lookup. Before each
 * test, init makes a fresh temporary directory and a manager with short limits; cleanup destroys
 * the manager before the directory. Most tests write a stub behaviour, connect through a blocking
 * wait on the manager's connect task, then call qualified tool names and compare the returned text
 * or the failure text. Process tests give the stub a "starts" file, read started pids back through
 * stub::startedPids, and check that replaced or stopped processes are gone.
 */
#include "services/mcp/mcp.h"

#include "core/errors.h"
#include "mcp_stub.h"
#include "run_task.h"
#include "services/executor/executor.h"
#include "waits.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <signal.h>

namespace {

// Short waits: a request that gets no answer fails after this (the stub needs a fraction of it
// to start on a busy machine).
constexpr int RequestMs = 4000;

// Sets the request limit to RequestMs and both grace periods to 300 ms. The other fields keep
// their defaults. stubbornServerIsKilled counts on the two graces adding up to about 600 ms,
// checked as at least 550 ms. progress, overlongLines and overlongFirstLine change one field on a
// copy and replace the manager.
mcp::Limits shortLimits()
{
    mcp::Limits limits;
    limits.requestMs = RequestMs;
    limits.closeGraceMs = 300;
    limits.termGraceMs = 300;
    return limits;
}

// Gives the stored failure as text through errorText. It is used both for comparing expected
// failure messages and as the diagnostic when a call fails unexpectedly.
QString failureText(const Outcome<QString> &outcome)
{
    return errorText(outcome.error);
}

// A free form of McpManager::statusOf that takes the manager by reference; BX_TRY_COMPARE re-reads
// the status through it.
QString statusOf(const McpManager &manager, const QString &name)
{
    return manager.statusOf(name);
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
qint64 statusKb(const char *field)
{
    // Reads the whole file and takes the first line that begins with the field name. For "VmRSS:
    // 5120 kB", mid skips the name and the colon, trimming leaves "5120 kB", and the first
    // space-separated word gives 5120. The result is -1 where the file cannot be opened or no line
    // matches.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field)) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resets the peak of this process's resident memory to its present size; false where the system
// does not allow it.
bool resetPeakMemory()
{
    // Succeeds only when the file opens for writing and the single byte is written in full.
    // overlongLines skips its memory check when this returns false.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace

// Lets QTest::addColumn<Json> and QFETCH carry Json values in data rows.
Q_DECLARE_METATYPE(Json)

class TestMcpClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test function, so no server, status or file carries over from one test to
    // the next.
    void init();
    void cleanup();

    // Data-driven pairs: each *_data slot fills rows that its partner test function reads back
    // with QFETCH.
    void qualifiedNames_data();
    void qualifiedNames();
    void environment_data();
    void environment();
    void programLookup();
    void childEnvironment();
    void missingProgram();

    // Tests against one or a few stub servers, driven by the behaviour JSON that the stub is
    // given.
    void handshakeAndCall();
    void toolsOfAPass();
    void startFailures_data();
    void startFailures();
    void answers_data();
    void answers();
    void callResults_data();
    void callResults();
    void answerOrder_data();
    void answerOrder();
    void lateAnswerIsDropped();
    void serverOwnRequestWithOurId();
    void crashMidRequest();
    void endedServer_data();
    void endedServer();
    void restartThatFails();
    void progress_data();
    void progress();
    void firstMatchWins();
    void unknownTool();
    void longLine();
    void overlongLines_data();
    void overlongLines();
    void overlongFirstLine();
    void hugeTextIsCut();
    void timeLimitDuringAFlood();
    void chattyStandardError();

    // Tests on the lifetime of server processes and of the processes they start.
    void noServerOutlivesAReconnect();
    void stubbornServerIsKilled();
    void noServerOutlivesTheManager();
    void overlappingPassesLeakNothing();
    void sameNameReplacesTheEarlierServer();

private:
    // Holds the stub behaviour files, logs and starts files. Destroyed in cleanup, after the
    // manager.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Some tests replace it with a manager built from changed limits, before they connect
    // anything.
    std::unique_ptr<McpManager> m_manager;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Blocks until the connect pass ends and returns the tools it found. 60000 is passed to
    // waitTask, far above the request limit, so a start that fails only by timeout still returns
    // here.
    QList<McpTool> connect(const QList<McpServerConfig> &configs)
    {
        return waitTask(m_manager->connect(configs), 60000);
    }
    // One stub server named "s" with one tool "t" and this script; connected.
    void connectOne(const Json &script, Json extra = Json::object())
    {
        // The behaviour gives tools "t" and "u". The script covers only the methods named in it;
        // the tests show that an unscripted call answers with the tool name and its arguments, as
        // in u {"n": 2}.
        Json behaviour = extra;
        behaviour["tools"] = stub::tools({"t", "u"});
        behaviour["script"] = script;
        connect({stub::server(*m_dir, QStringLiteral("s"), behaviour)});
        // QCOMPARE returns only from this helper, so on a failed start the caller goes on, but the
        // test is already marked failed.
        QCOMPARE(statusOf(*m_manager, QStringLiteral("s")), QStringLiteral("connected (2 tools)"));
    }
};

void TestMcpClient::init()
{
    // A QVERIFY failing in init fails the test before its body runs.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Every test starts with the short limits, so anything that waits out a timeout costs about
    // RequestMs.
    m_manager = std::make_unique<McpManager>(shortLimits());
}

void TestMcpClient::cleanup()
{
    // The manager goes first because its server processes run from behaviour files kept in the
    // directory.
    m_manager.reset();
    m_dir.reset();
}

// ---- pure rules

void TestMcpClient::qualifiedNames_data()
{
    // These rows fix mcp::qualify as "mcp_" + server + "_" + tool. Each character other than an
    // ASCII letter, digit or underscore becomes one underscore, and the whole result is cut to 64
    // characters.
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("qualified");
    // The hyphen in the server name becomes an underscore, and the tool name is kept as it is.
    QTest::newRow("example") << "sequential-thinking"
                             << "sequentialthinking"
                             << "mcp_sequential_thinking_sequentialthinking";
    QTest::newRow("blank") << "my server"
                           << "read"
                           << "mcp_my_server_read";
    QTest::newRow("underscore kept") << "my_server"
                                     << "read"
                                     << "mcp_my_server_read";
    // Each of '.', '/', '-' and ' ' is replaced by its own underscore, so "a.b/c" gives "a_b_c";
    // runs of them are not merged.
    QTest::newRow("each character once") << "a.b/c"
                                         << "x-y z"
                                         << "mcp_a_b_c_x_y_z";
    // The é becomes "_", then comes the separator "_", and the emoji, one code point in two UTF-16
    // units, becomes a single "_". That gives "caf" + "___" + "go".
    QTest::newRow("non-ASCII") << QString::fromUtf8("caf\u00e9") << QString::fromUtf8("\U0001F600go") << "mcp_caf___go";
    QTest::newRow("empty tool") << "s"
                                << ""
                                << "mcp_s_";
    // "mcp_" (4) + 10 + "_" (1) + 49 = 64: kept whole; one more is cut.
    QTest::newRow("64 kept") << "abcdefghij" << QString(49, QLatin1Char('t'))
                             << QStringLiteral("mcp_abcdefghij_") + QString(49, QLatin1Char('t'));
    // With 50 t's the name would be 65 characters; the last 't' is dropped, which gives the same
    // string as the row above.
    QTest::newRow("65 cut") << "abcdefghij" << QString(50, QLatin1Char('t'))
                            << QStringLiteral("mcp_abcdefghij_") + QString(49, QLatin1Char('t'));
}

void TestMcpClient::qualifiedNames()
{
    QFETCH(QString, server);
    QFETCH(QString, tool);
    QFETCH(QString, qualified);
    QCOMPARE(mcp::qualify(server, tool), qualified);
    // This must hold for every row, on top of the exact match.
    QVERIFY(mcp::qualify(server, tool).size() <= 64);
}

void TestMcpClient::environment_data()
{
    QTest::addColumn<QString>("home"); // "-": unset
    QTest::addColumn<QString>("path"); // "-": unset
    QTest::addColumn<QStringList>("configEnv");
    QTest::addColumn<QString>("expected");
    const QStringList none;
    // With PATH "/bin" and HOME "/home/u", six entries are appended in a fixed order:
    // HOME/.local/bin, /usr/local/bin, HOME/.cargo/bin, /snap/bin, /opt/homebrew/bin and /usr/bin.
    QTest::newRow("all six appended") << "/home/u"
                                      << "/bin" << none
                                      << "/bin:/home/u/.local/bin:/usr/local/bin:/home/u/.cargo/bin:/snap/bin:"
                                         "/opt/homebrew/bin:/usr/bin";
    // Empty entries are dropped. /usr/bin and HOME/.cargo/bin stay where they were, and only the
    // four that are missing are appended, in the usual order.
    QTest::newRow("present ones kept in place")
        << "/home/u"
        << "/usr/bin::/home/u/.cargo/bin:" << none
        << "/usr/bin:/home/u/.cargo/bin:/home/u/.local/bin:/usr/local/bin:/snap/bin:/opt/homebrew/bin";
    // With no HOME, the HOME-based entries are built from an empty prefix, which gives
    // "/.local/bin" and "/.cargo/bin".
    QTest::newRow("HOME unset") << "-"
                                << "/bin" << none
                                << "/bin:/.local/bin:/usr/local/bin:/.cargo/bin:/snap/bin:/opt/homebrew/bin:/usr/bin";
    // With no PATH, the result is just the six entries.
    QTest::newRow("PATH unset") << "/h"
                                << "-" << none
                                << "/h/.local/bin:/usr/local/bin:/h/.cargo/bin:/snap/bin:/opt/homebrew/bin:/usr/bin";
    // A PATH set in the server's own settings is used as it is, with nothing appended.
    QTest::newRow("config PATH replaces") << "/h"
                                          << "/bin" << QStringList{"PATH", "/only/here"} << "/only/here";
}

void TestMcpClient::environment()
{
    QFETCH(QString, home);
    QFETCH(QString, path);
    QFETCH(QStringList, configEnv);
    QFETCH(QString, expected);
    // The base starts empty, so augmentedEnv sees only what this row inserts; a HOME or PATH of
    // the test process cannot leak in.
    QProcessEnvironment base;
    base.insert(QStringLiteral("KEEP"), QStringLiteral("me"));
    if (home != QLatin1String("-"))
        base.insert(QStringLiteral("HOME"), home);
    if (path != QLatin1String("-"))
        base.insert(QStringLiteral("PATH"), path);
    McpServerConfig::Env env;
    // configEnv is a flat list of name and value pairs; an odd last entry would be ignored.
    for (qsizetype i = 0; i + 1 < configEnv.size(); i += 2)
        env.emplace_back(configEnv[i], configEnv[i + 1]);
    // KEEP is added after the row's entries, and the check below requires the config value to
    // override the base one.
    env.emplace_back(QStringLiteral("KEEP"), QStringLiteral("replaced"));
    const QProcessEnvironment out = mcp::augmentedEnv(env, base);
    QCOMPARE(out.value(QStringLiteral("PATH")), expected);
    QCOMPARE(out.value(QStringLiteral("KEEP")), QStringLiteral("replaced"));
    // HOME must be left unset, not created empty, when the base had none.
    QCOMPARE(out.contains(QStringLiteral("HOME")), home != QLatin1String("-"));
}

void TestMcpClient::programLookup()
{
    // A folder and a plain file of the name come first on PATH; only the executable counts.
    for (const char *sub : {"a/tool", "b", "c"})
        QVERIFY(QDir().mkpath(path(QString::fromLatin1(sub))));
    // A file of the right name that is not executable, placed before the real one on PATH.
    QFile plain(path(QStringLiteral("b/tool")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // The only executable "tool", in the last directory searched.
    QFile exe(path(QStringLiteral("c/tool")));
    QVERIFY(exe.open(QIODevice::WriteOnly));
    exe.write("#!/bin/sh\n");
    exe.close();
    // Only the owner's execute bit is added, and that is enough for the lookup to accept the file.
    QVERIFY(exe.setPermissions(exe.permissions() | QFileDevice::ExeOwner));
    QProcessEnvironment env;
    // PATH is "a::b:c": a directory named tool, an empty entry, a plain file, then the executable.
    // Neither the empty entry nor the first two hits may end the search.
    env.insert(QStringLiteral("PATH"), path(QStringLiteral("a")) + QStringLiteral("::") + path(QStringLiteral("b"))
                                           + QLatin1Char(':') + path(QStringLiteral("c")));
    QCOMPARE(mcp::resolveCommand(QStringLiteral("tool"), env), path(QStringLiteral("c/tool")));
    // A name that is found nowhere comes back unchanged, so the start fails later, as in
    // missingProgram.
    QCOMPARE(mcp::resolveCommand(QStringLiteral("missing-tool"), env), QStringLiteral("missing-tool"));
    // A command with a slash is taken as it is, without a search.
    QCOMPARE(mcp::resolveCommand(QStringLiteral("./tool"), env), QStringLiteral("./tool"));
    // An absolute path is returned even though nothing exists there.
    QCOMPARE(mcp::resolveCommand(QStringLiteral("/no/such/tool"), env), QStringLiteral("/no/such/tool"));
    // A PATH of the server's own settings is the one searched.
    McpServerConfig::Env own{{QStringLiteral("PATH"), path(QStringLiteral("c"))}};
    // Here the PATH comes from augmentedEnv with the server's own PATH, which replaces the base
    // one, so only directory c is searched.
    QCOMPARE(mcp::resolveCommand(QStringLiteral("tool"), mcp::augmentedEnv(own, QProcessEnvironment())),
             path(QStringLiteral("c/tool")));
}

void TestMcpClient::childEnvironment()
{
    // The stub writes its environment as the object of a text item, which reads back as the
    // object's text form: {NAME: value, ...}.
    McpServerConfig config =
        stub::server(*m_dir, QStringLiteral("env"),
                     Json{{"tools", stub::tools({"dump"})},
                          {"script",
                           {{"call:dump", Json::array({Json{{"write", R"({"jsonrpc":"2.0","id":{id},"result":)"
                                                                      R"({"content":[{"type":"text","text":{env}}]}})"
                                                                      "\n"}}})}}}});
    // These entries must reach the child and override its HOME.
    config.env = {{QStringLiteral("BX_TOKEN"), QStringLiteral("s3cr3t")},
                  {QStringLiteral("HOME"), QStringLiteral("/elsewhere")}};
    connect({config});
    QCOMPARE(m_manager->statusOf(QStringLiteral("env")), QStringLiteral("connected (1 tools)"));
    const QString out = waitTask(m_manager->call(QStringLiteral("mcp_env_dump"), Json::object()));
    QVERIFY2(out.contains(QStringLiteral("BX_TOKEN: s3cr3t")), qPrintable(out.left(300)));
    QVERIFY2(out.contains(QStringLiteral("HOME: /elsewhere")), qPrintable(out.left(300)));
    // PATH is extended from the client's own HOME, before the config's entries apply.
    const QString path = mcp::augmentedEnv({}).value(QStringLiteral("PATH"));
    // The value must be followed by ", " or "}", so the check matches the whole PATH value and not
    // just a prefix of a longer one.
    QVERIFY2(out.contains(QStringLiteral("PATH: ") + path + QStringLiteral(", "))
                 || out.contains(QStringLiteral("PATH: ") + path + QStringLiteral("}")),
             qPrintable(out.left(300)));
}

void TestMcpClient::missingProgram()
{
    // There are no args and the command exists nowhere on PATH, so the start fails when the
    // program is executed.
    McpServerConfig config;
    config.name = QStringLiteral("gone");
    config.command = QStringLiteral("bx-no-such-mcp-server");
    connect({config});
    // The status carries the system error text of the failed start.
    QCOMPARE(m_manager->statusOf(QStringLiteral("gone")), QStringLiteral("error: execve: No such file or directory"));
    // A server that failed its start is not kept as a connection.
    QVERIFY(m_manager->connectionNames().isEmpty());
}

// ---- one server

void TestMcpClient::handshakeAndCall()
{
    // The stub writes each line it receives to this log, so the exact messages the client sends
    // can be checked afterwards.
    const QString log = path(QStringLiteral("received.log"));
    // "read" has no inputSchema and gets the default object schema. The schema of "write" has no
    // properties and is kept as given.
    Json tools = Json::array(
        {Json{{"name", "read"}, {"description", "Reads"}},
         Json{{"name", "write"}, {"inputSchema", {{"type", "object"}, {"required", Json::array({"p"})}}}}});
    const QList<McpTool> listed = connect(
        {stub::server(*m_dir, QStringLiteral("files"), Json{{"tools", tools}, {"log", log.toStdString()}})});
    QCOMPARE(m_manager->statusOf(QStringLiteral("files")), QStringLiteral("connected (2 tools)"));
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed[0].server, QStringLiteral("files"));
    QCOMPARE(listed[0].name, QStringLiteral("read"));
    QCOMPARE(listed[0].qualifiedName, QStringLiteral("mcp_files_read"));
    QCOMPARE(listed[0].description, QStringLiteral("Reads"));
    QCOMPARE(json::dump(listed[0].inputSchema), QByteArray(R"({"type":"object","properties":{}})"));
    QCOMPARE(listed[1].description, QString());
    // schema() wraps the tool as a function entry: the qualified name, the description ("" when
    // missing) and inputSchema as parameters.
    QCOMPARE(json::dump(listed[1].schema()),
             QByteArray(
                 R"({"name":"mcp_files_write","description":"","parameters":{"type":"object","required":["p"]}})"));
    // Only an exact qualified name is handled; a prefix of one is not.
    QVERIFY(m_manager->handles(QStringLiteral("mcp_files_write")));
    QVERIFY(!m_manager->handles(QStringLiteral("mcp_files_writ")));

    // The unscripted stub answer echoes the tool name and the arguments; the key order p, a must
    // survive the round trip.
    const QString out = waitTask(m_manager->call(QStringLiteral("mcp_files_write"), Json{{"p", 1}, {"a", "b"}}));
    QCOMPARE(out, QStringLiteral(R"(write {"p": 1, "a": "b"})"));

    // Four newline-terminated lines split into five pieces, the last one empty.
    const QList<QByteArray> lines = stub::readFile(log).split('\n');
    QCOMPARE(lines.size(), 5); // four lines and what follows the last line break
    // Ids count up per request: initialize is 1, the notification has none, tools/list is 2 and
    // the call is 3.
    QCOMPARE(lines[0],
             QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                        R"("2024-11-05","capabilities":{},"clientInfo":{"name":"Brindlet","version":"1.0"}}})"));
    QCOMPARE(lines[1], QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"));
    QCOMPARE(lines[2], QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"));
    // The call asks for progress reports under its id.
    QCOMPARE(lines[3], QByteArray(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"write",)"
                                  R"("arguments":{"p":1,"a":"b"},"_meta":{"progressToken":3}}})"));
    QCOMPARE(lines[4], QByteArray());
}

void TestMcpClient::toolsOfAPass()
{
    // A disabled server is skipped, and it appears in neither the status nor the tools.
    McpServerConfig off = stub::server(*m_dir, QStringLiteral("off"), Json{{"tools", stub::tools({"x"})}});
    off.enabled = false;
    McpServerConfig blank = stub::server(*m_dir, QStringLiteral("blank"), Json::object());
    // A command of only blanks and tabs is skipped as well.
    blank.command = QStringLiteral("  \t ");
    const QList<McpTool> tools = connect(
        {stub::server(*m_dir, QStringLiteral("b"), Json{{"tools", stub::tools({"b1", "b2"})}}), off, blank,
         stub::server(*m_dir, QStringLiteral("a"), Json{{"tools", stub::tools({"a1"})}}),
         stub::server(*m_dir, QStringLiteral("none"), Json::object())});
    QStringList names;
    for (const McpTool &tool : tools)
        names.append(tool.qualifiedName);
    // Tools come in config order, and a server with no tools adds none.
    QCOMPARE(names, QStringList({"mcp_b_b1", "mcp_b_b2", "mcp_a_a1"}));
    // A server that lists no tools still counts as connected with 0 tools.
    const QList<std::pair<QString, QString>> expected{{"b", "connected (2 tools)"},
                                                      {"a", "connected (1 tools)"},
                                                      {"none", "connected (0 tools)"}};
    QCOMPARE(m_manager->status(), expected);
    QCOMPARE(m_manager->connectionNames(), QStringList({"b", "a", "none"}));

    // The next pass forgets them all.
    connect({});
    // A pass with an empty list drops every earlier connection and its tool names.
    QVERIFY(m_manager->status().isEmpty());
    QVERIFY(m_manager->connectionNames().isEmpty());
    QVERIFY(!m_manager->handles(QStringLiteral("mcp_b_b1")));
}

void TestMcpClient::startFailures_data()
{
    // Each row gives the behaviour of the failing server "bad" and the status it must end with.
    QTest::addColumn<Json>("behaviour");
    QTest::addColumn<QString>("status");
    // An empty action list means the stub writes nothing, so the request fails when RequestMs runs
    // out.
    const Json silent = Json::array();
    QTest::newRow("initialize unanswered")
        << Json{{"script", {{"initialize", silent}}}} << "error: MCP initialize timed out";
    QTest::newRow("tools/list unanswered")
        << Json{{"script", {{"tools/list", silent}}}} << "error: MCP tools/list timed out";
    // An error object in the answer becomes its text form in the status.
    QTest::newRow("initialize error") << Json{
        {"script",
         {{"initialize",
           Json::array({Json{
               {"write", R"({"jsonrpc":"2.0","id":{id},"error":{"code":-32601,"message":"Method not found"}})"
                         "\n"}}})}}}} << "error: {code: -32601, message: Method not found}";
    // listResult replaces the whole tools/list result, here with a tools value that is not a list.
    QTest::newRow("tools not a list") << Json{{"listResult", {{"tools", "many"}}}}
                                      << "error: type 'string' is not a subtype of type 'List<dynamic>' of 'tools'";
    QTest::newRow("tool not an object") << Json{
        {"tools",
         Json::array({1})}} << "error: type 'number' is not a subtype of type 'Map<String, dynamic>' of 'tool'";
    QTest::newRow("schema not an object")
        << Json{{"tools", Json::array({Json{{"name", "t"}, {"inputSchema", "x"}}})}}
        << "error: type 'string' is not a subtype of type 'Map<String, dynamic>' of 'inputSchema'";
    // A tools/list result that is an array and not an object fails the start.
    QTest::newRow("result not an object")
        << Json{{"listResult", Json::array()}} << "error: MCP tools/list answered with a result that is not an object";
    // The stub exits while initialize is pending, and the start fails at once instead of waiting
    // for the limit.
    QTest::newRow("server exits") << Json{{"script", {{"initialize", Json::array({Json{{"exit", 1}}})}}}}
                                  << "error: MCP initialize failed: the server exited";
}

void TestMcpClient::startFailures()
{
    QFETCH(Json, behaviour);
    QFETCH(QString, status);
    // Only the bad server records its pid here, so allGone below checks the failed one alone.
    const QString starts = path(QStringLiteral("starts"));
    behaviour["starts"] = starts.toStdString();
    const QList<McpTool> tools = connect(
        {stub::server(*m_dir, QStringLiteral("bad"), behaviour),
         stub::server(*m_dir, QStringLiteral("good"), Json{{"tools", stub::tools({"t"})}})});
    // Each row's status must be reached while the good server still starts in the same pass.
    QCOMPARE(m_manager->statusOf(QStringLiteral("bad")), status);
    // The pass goes on with the next server; the failed one is stopped and kept out.
    QCOMPARE(m_manager->statusOf(QStringLiteral("good")), QStringLiteral("connected (1 tools)"));
    QCOMPARE(m_manager->connectionNames(), QStringList{QStringLiteral("good")});
    QCOMPARE(tools.size(), 1);
    // The failed server's process must have been stopped.
    QVERIFY(stub::allGone(stub::startedPids(starts)));
}

void TestMcpClient::answers_data()
{
    // What the stub writes for the call (its id as {id}), and what the call gives: the output, or
    // "fails: " and the failure's text.
    QTest::addColumn<Json>("actions");
    QTest::addColumn<QString>("expected");
    // Wraps a raw text in a write action; "{id}" in the text stands for the id of the pending
    // call.
    const auto write = [](const char *text) { return Json{{"write", text}}; };
    const char *answer = R"({"jsonrpc":"2.0","id":{id},"result":{"content":[{"type":"text","text":"ok"}]}})";
    // The answer arrives in three pieces 0.2 s apart, so the client has to hold a partial line
    // until its line break.
    QTest::newRow("split across writes") << Json::array(
        {write(R"({"jsonrpc":"2.0","id":{id},"res)"), Json{{"sleep", 0.2}},
         write(R"(ult":{"content":[{"type":"text","text":"ok"}]}})"), Json{{"sleep", 0.2}}, write("\n")})
                                         << "ok";
    // A trailing carriage return must not stop the line from being read as JSON.
    QTest::newRow("CRLF") << Json::array({write((std::string(answer) + "\r\n").c_str())}) << "ok";
    // Blank lines, plain text, a JSON array, an object with a non-matching string id and broken
    // JSON are all skipped before the real answer.
    QTest::newRow("log lines first") << Json::array(
        {write("starting up\n\n   \n[1,2]\n{\"id\":\"x\"}\n{not json\n"), write((std::string(answer) + "\n").c_str())})
                                     << "ok";
    // A notification has no id, so it is not taken as the answer.
    QTest::newRow("notification first") << Json::array(
        {write(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
               "\n"),
         write((std::string(answer) + "\n").c_str())})
                                        << "ok";
    // A null or missing result gives an empty output, not a failure.
    QTest::newRow("null result") << Json::array({write(R"({"jsonrpc":"2.0","id":{id},"result":null})"
                                                       "\n")})
                                 << "";
    QTest::newRow("no result") << Json::array({write(R"({"jsonrpc":"2.0","id":{id}})"
                                                     "\n")})
                               << "";
    // A null error counts as no error, and the result is used.
    QTest::newRow("null error") << Json::array({write(R"({"jsonrpc":"2.0","id":{id},"error":null,)"
                                                      R"("result":{"content":[{"type":"text","text":"ok"}]}})"
                                                      "\n")})
                                << "ok";
    // An error object fails the call with its text form.
    QTest::newRow("error") << Json::array({write(R"({"jsonrpc":"2.0","id":{id},"error":{"code":-32601,)"
                                                 R"("message":"Method not found"}})"
                                                 "\n")})
                           << "fails: {code: -32601, message: Method not found}";
    // An error given as a plain string fails the call with that string.
    QTest::newRow("error text") << Json::array({write(R"({"jsonrpc":"2.0","id":{id},"error":"no"})"
                                                      "\n")})
                                << "fails: no";
    QTest::newRow("result not an object") << Json::array({write(R"({"jsonrpc":"2.0","id":{id},"result":[1]})"
                                                                "\n")})
                                          << "fails: MCP tools/call answered with a result that is not an object";
    // The quoted id "3" does not match the numeric id 3, so nothing answers the call and it times
    // out.
    QTest::newRow("string id") << Json::array({write(R"({"jsonrpc":"2.0","id":"{id}","result":{}})"
                                                     "\n")})
                               << "fails: MCP tools/call timed out";
    // An id of 3.5 does not match 3 either.
    QTest::newRow("fractional id") << Json::array({write(R"({"jsonrpc":"2.0","id":{id}.5,"result":{}})"
                                                         "\n")})
                                   << "fails: MCP tools/call timed out";
    QTest::newRow("silence") << Json::array() << "fails: MCP tools/call timed out";
    // Valid JSON that no UTF-8 text can hold: read, with U+FFFD in its place.
    QTest::newRow("lone surrogate") << Json::array(
        {write(R"({"jsonrpc":"2.0","id":{id},"result":{"content":[{"type":"text","text":"a\ud83db"}]}})"
               "\n")}) << QStringLiteral("a\uFFFDb");
}

void TestMcpClient::answers()
{
    QFETCH(Json, actions);
    QFETCH(QString, expected);
    connectOne(Json{{"call:t", actions}});
    // Timed so the check below can tell an immediate failure from one that waited for the time
    // limit.
    QElapsedTimer clock;
    clock.start();
    const Outcome<QString> out = run(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()));
    if (expected.startsWith(QLatin1String("fails: "))) {
        QVERIFY(out.failed());
        QCOMPARE(QStringLiteral("fails: ") + failureText(out), expected);
        // Only rows that expect a timeout may take RequestMs; every other failure must arrive
        // sooner.
        if (!expected.contains(QLatin1String("timed out")))
            QVERIFY2(clock.elapsed() < RequestMs, "a failure answer fails at once, not at the time limit");
    } else {
        QVERIFY2(!out.failed(), qPrintable(failureText(out)));
        QCOMPARE(*out.value, expected);
    }
}

void TestMcpClient::callResults_data()
{
    QTest::addColumn<Json>("result");
    QTest::addColumn<QString>("expected");
    // Non-text items show in the output as compact JSON.
    const Json image{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}};
    // Text items are joined with newlines, in order.
    QTest::newRow("text") << Json{{"content", Json::array({Json{{"type", "text"}, {"text", "a"}}})}} << "a";
    QTest::newRow("text and image") << Json{{"content", Json::array({Json{{"type", "text"}, {"text", "a"}}, image})}}
                                    << R"(a
{"type":"image","data":"AAAA","mimeType":"image/png"})";
    QTest::newRow("isError with an image")
        << Json{{"content", Json::array({Json{{"type", "text"}, {"text", "bad"}}, image})}, {"isError", true}}
        << R"(ERROR: bad
{"type":"image","data":"AAAA","mimeType":"image/png"})";
    // Only the boolean true marks an error; the string "true" does not.
    QTest::newRow("isError only exactly true")
        << Json{{"content", Json::array({Json{{"type", "text"}, {"text", "a"}}})}, {"isError", "true"}} << "a";
    // With isError and no content, the output is just the prefix.
    QTest::newRow("isError with no content") << Json{{"isError", true}} << "ERROR: ";
    QTest::newRow("null content") << Json{{"content", nullptr}} << "";
    // A text item with no text gives an empty line, and a number is written as its text, which
    // gives "\n2.5".
    QTest::newRow("text missing, number text")
        << Json{{"content", Json::array({Json{{"type", "text"}}, Json{{"type", "text"}, {"text", 2.5}}})}} << "\n2.5";
    // A content item that is not an object fails the whole call.
    QTest::newRow("item not an object")
        << Json{{"content", Json::array({"plain"})}}
        << "fails: type 'string' is not a subtype of type 'Map<String, dynamic>' of 'content item'";
}

void TestMcpClient::callResults()
{
    QFETCH(Json, result);
    QFETCH(QString, expected);
    // The answer action wraps the row's result in a reply carrying the call's id.
    connectOne(Json{{"call:t", Json::array({Json{{"answer", result}}})}});
    const Outcome<QString> out = run(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()));
    if (expected.startsWith(QLatin1String("fails: "))) {
        QCOMPARE(QStringLiteral("fails: ") + failureText(out), expected);
    } else {
        QVERIFY2(!out.failed(), qPrintable(failureText(out)));
        QCOMPARE(*out.value, expected);
    }
}

namespace {

// Runs two calls side by side and tells which completed first.
struct TwoCalls {
    // Written by the two track coroutines; shared through shared_ptr because each coroutine keeps
    // a copy until it ends.
    Outcome<QString> first, second;
    // counter goes up once per completed call, so firstAt and secondAt end up as 1 and 2 in the
    // order the calls completed.
    int firstAt = 0, secondAt = 0, counter = 0;
};

QCoro::Task<> track(QCoro::Task<QString> task, std::shared_ptr<TwoCalls> calls, bool first)
{
    // A failure is kept in error and a result in value, so neither escapes the coroutine; the
    // completion stamp is set after either outcome.
    Outcome<QString> &out = first ? calls->first : calls->second;
    try {
        out.value = co_await std::move(task);
    } catch (...) {
        out.error = std::current_exception();
    }
    (first ? calls->firstAt : calls->secondAt) = ++calls->counter;
}

// Builds a full answer line whose text is the argument, with "{id}" left for the stub to fill in.
// The text goes in unescaped, so it must hold no quote or backslash; callers pass digits and plain
// words.
const char *textAnswer(const char *text)
{
    // The built lines live in this static vector for the whole run.
    static std::vector<std::string> kept;
    kept.push_back(std::string(R"({"jsonrpc":"2.0","id":{id},"result":{"content":[{"type":"text","text":")") + text
                   + "\"}]}}\n");
    return kept.back().c_str();
}

} // namespace

void TestMcpClient::answerOrder_data()
{
    // Two calls side by side; the stub holds the first call's answer back.
    QTest::addColumn<Json>("second"); // what the stub does for the second call
    QTest::addColumn<bool>("firstDoneFirst");
    // Both answers are held and then written together, first call's first, so the first call
    // completes first.
    QTest::newRow("two answers in one piece")
        << Json::array({Json{{"hold", textAnswer("2")}}, Json{{"release", true}}}) << true;
    // The second call's answer is written at once and the first is released 0.2 s later, so the
    // second call completes first.
    QTest::newRow("second answered first")
        << Json::array({Json{{"write", textAnswer("2")}}, Json{{"sleep", 0.2}}, Json{{"release", true}}}) << false;
}

void TestMcpClient::answerOrder()
{
    QFETCH(Json, second);
    QFETCH(bool, firstDoneFirst);
    // Tool t always holds back the answer "1"; tool u follows the row.
    connectOne(Json{{"call:t", Json::array({Json{{"hold", textAnswer("1")}}})}, {"call:u", second}});
    auto calls = std::make_shared<TwoCalls>();
    // Both calls start before either is awaited, so they are pending on one server at the same
    // time.
    auto a = track(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()), calls, true);
    auto b = track(m_manager->call(QStringLiteral("mcp_s_u"), Json::object()), calls, false);
    // Waits until both coroutines have stamped their completion.
    BX_TRY_VERIFY(calls->firstAt && calls->secondAt);
    QCOMPARE(calls->first.value.value_or(QString()), QStringLiteral("1"));
    QCOMPARE(calls->second.value.value_or(QString()), QStringLiteral("2"));
    // The stamps prove the order of completion, not only that both calls got the right text.
    QCOMPARE(calls->firstAt, firstDoneFirst ? 1 : 2);
    QCOMPARE(calls->secondAt, firstDoneFirst ? 2 : 1);
}

void TestMcpClient::lateAnswerIsDropped()
{
    // The stub sleeps RequestMs + 0.5 s, here 4.5 s, before it answers, so the call has already
    // timed out by then.
    connectOne(Json{
        {"call:t", Json::array({Json{{"sleep", RequestMs / 1000.0 + 0.5}}, Json{{"write", textAnswer("late")}}})}});
    // The timeout must leave the connection usable for the next call.
    const Outcome<QString> late = run(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()));
    QCOMPARE(failureText(late), QStringLiteral("MCP tools/call timed out"));
    // The stub writes the late answer before it reads this call: the late one matches nothing.
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_s_u"), Json{{"n", 2}})), QStringLiteral(R"(u {"n": 2})"));
}

void TestMcpClient::serverOwnRequestWithOurId()
{
    // The server asks something of us under the id of our pending call: not our answer.
    connectOne(Json{
        {"call:t",
         Json::array({Json{{"write", R"({"jsonrpc":"2.0","id":{id},"method":"sampling/createMessage","params":{}})"
                                     "\n"}},
                      Json{{"sleep", 0.2}},
                      Json{{"answer", {{"content", Json::array({Json{{"type", "text"}, {"text", "real"}}})}}}}})}});
    // The stub's request reuses the pending id, but it has a method. Only the real answer, 0.2 s
    // later, may complete the call.
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_s_t"), Json::object())), QStringLiteral("real"));
}

void TestMcpClient::crashMidRequest()
{
    const QString starts = path(QStringLiteral("starts"));
    // The stub exits with code 3 0.1 s into the call, with no answer written.
    connectOne(Json{{"call:t", Json::array({Json{{"sleep", 0.1}}, Json{{"exit", 3}}})}},
               Json{{"starts", starts.toStdString()}});
    QElapsedTimer clock;
    clock.start();
    // The exit must fail the call at once, well before RequestMs.
    const Outcome<QString> out = run(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()));
    QCOMPARE(failureText(out), QStringLiteral("MCP tools/call failed: the server exited"));
    QVERIFY2(clock.elapsed() < RequestMs, "a dead server fails its requests at once");
    // The next call starts it again and is answered by the new server.
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_s_u"), Json{{"n", 1}})), QStringLiteral(R"(u {"n": 1})"));
    // One start at connect, plus one more for the call after the crash.
    QCOMPARE(stub::startCount(starts), 2);
    // Only the new process is tracked.
    QCOMPARE(m_manager->processIds(), QList<qint64>{stub::startedPids(starts).at(1)});
}

void TestMcpClient::endedServer_data()
{
    QTest::addColumn<bool>("killed"); // by a signal, else it exits after answering
    QTest::addColumn<QString>("status");
    // Both statuses end with this hint that the server starts again when one of its tools is
    // called.
    const QString again = QStringLiteral("; it is started again when one of its tools is called");
    QTest::newRow("exits after its first call") << false << "error: the server exited with code 3" + again;
    QTest::newRow("killed") << true << "error: the server crashed" + again;
}

void TestMcpClient::endedServer()
{
    QFETCH(bool, killed);
    QFETCH(QString, status);
    const QString starts = path(QStringLiteral("starts"));
    connectOne(Json{{"call:t",
                     Json::array(
                         {Json{{"answer", {{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})}}}},
                          Json{{"exit", 3}}})}},
               Json{{"starts", starts.toStdString()}});
    // The spy is set up before the server ends, so the toolsChanged sent at its end is counted.
    QSignalSpy changed(m_manager.get(), &McpManager::toolsChanged);
    // The pid of the first start, used for the kill and to check later that it is gone.
    const qint64 first = stub::startedPids(starts).at(0);
    // SIGKILL cannot be caught, so the server ends without answering anything; the other row lets
    // it answer once and exit with code 3.
    if (killed)
        QVERIFY(::kill(pid_t(first), SIGKILL) == 0);
    else
        QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_s_t"), Json::object())), QStringLiteral("done"));
    // Its end is seen without a call: the status says so and its tools are no longer offered.
    BX_TRY_COMPARE(statusOf(*m_manager, QStringLiteral("s")), status);
    // The end must be signalled, and the server's tools withdrawn, without any call.
    QVERIFY(changed.count() >= 1);
    QVERIFY(m_manager->tools().isEmpty());
    // There is no eager restart: the start count stays at 1 until a tool is called.
    QCOMPARE(stub::startCount(starts), 1); // not started again before it is used
    // A call of one of its tools (the agent still knows the name) starts it again.
    QVERIFY(m_manager->handles(QStringLiteral("mcp_s_u")));
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_s_u"), Json{{"n", 2}})), QStringLiteral(R"(u {"n": 2})"));
    QCOMPARE(stub::startCount(starts), 2);
    QCOMPARE(statusOf(*m_manager, QStringLiteral("s")), QStringLiteral("connected (2 tools)"));
    QCOMPARE(m_manager->tools().size(), 2);
    QCOMPARE(m_manager->processIds(), QList<qint64>{stub::startedPids(starts).at(1)});
    // The first process must be gone once the new one serves.
    QVERIFY(processGone(first));
}

void TestMcpClient::restartThatFails()
{
    const QString starts = path(QStringLiteral("starts"));
    // stub::server puts the behaviour file path at args index 1; the test rewrites that file below
    // to change what the next start does.
    const McpServerConfig config = stub::server(*m_dir, QStringLiteral("s"),
                                                Json{{"tools", stub::tools({"t"})},
                                                     {"starts", starts.toStdString()},
                                                     {"script", {{"call:t", Json::array({Json{{"exit", 3}}})}}}});
    connect({config});
    // The stub exits with code 3 during the call, so the call fails and the next call has to start
    // the server again.
    QVERIFY(run(m_manager->call(QStringLiteral("mcp_s_t"), Json::object())).failed());
    // From now on the server fails its start.
    QFile behaviour(config.args.at(1));
    QVERIFY(behaviour.open(QIODevice::WriteOnly | QIODevice::Truncate));
    behaviour.write(json::dump(
        Json{{"starts", starts.toStdString()}, {"script", {{"initialize", Json::array({Json{{"exit", 1}}})}}}}));
    behaviour.close();
    const Outcome<QString> out = run(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()));
    // The call fails with the restart's own failure, prefixed with the server name.
    QCOMPARE(failureText(out),
             QStringLiteral("MCP server \"s\" could not be started again: MCP initialize failed: the server exited"));
    QCOMPARE(statusOf(*m_manager, QStringLiteral("s")),
             QStringLiteral("error: MCP initialize failed: the server exited"));
    QCOMPARE(stub::startCount(starts), 2);
    // Kept out, as after a failed start: no further start until the user reconnects.
    QVERIFY(!m_manager->handles(QStringLiteral("mcp_s_t")));
    // An unhandled name gives an ERROR text as the call's value, not a failure.
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_s_t"), Json::object())),
             QStringLiteral("ERROR: no MCP server handles \"mcp_s_t\""));
    // The call just made started nothing.
    QCOMPARE(stub::startCount(starts), 2);
    QVERIFY(stub::allGone(stub::startedPids(starts)));
}

void TestMcpClient::progress_data()
{
    // Progress every second for longer than the wait for an answer, then the answer.
    QTest::addColumn<Json>("actions");
    QTest::addColumn<int>("ceilingMs");
    QTest::addColumn<QString>("expected"); // the output, or "fails: " and the failure's text
    const Json answer{{"answer", {{"content", Json::array({Json{{"type", "text"}, {"text", "finished"}}})}}}};
    // With RequestMs at 4000, steps is 7: seven reports one second apart, lasting longer than the
    // 4 s wait for an answer.
    const int steps = RequestMs / 1000 + 3;
    // The ceiling of 600000 ms is far above any row's duration, so only the renewal is tested
    // here.
    QTest::newRow("each report renews the wait")
        << Json::array({Json{{"progress", steps}, {"every", 1.0}}, answer}) << 600000 << "finished";
    // The call's progress token is its request id, 3; reports for 999 must not renew the wait.
    QTest::newRow("reports for another token do not")
        << Json::array({Json{{"progress", steps}, {"every", 1.0}, {"token", 999}}, answer}) << 600000
        << "fails: MCP tools/call timed out";
    // The string "3" does not match the number 3.
    QTest::newRow("nor does a quoted token")
        << Json::array({Json{{"progress", steps}, {"every", 1.0}, {"token", "3"}}, answer}) << 600000
        << "fails: MCP tools/call timed out";
    // Fourteen reports over about 14 s against a 6000 ms ceiling, so the call fails with the
    // ceiling's message, which names 6 s.
    QTest::newRow("the ceiling ends it") << Json::array({Json{{"progress", 2 * steps}, {"every", 1.0}}, answer})
                                         << RequestMs + 2000
                                         << QStringLiteral("fails: MCP tools/call timed out: still reporting "
                                                           "progress after %1 s, the longest a call may take")
                                                .arg((RequestMs + 2000) / 1000);
}

void TestMcpClient::progress()
{
    QFETCH(Json, actions);
    QFETCH(int, ceilingMs);
    QFETCH(QString, expected);
    mcp::Limits limits = shortLimits();
    limits.progressCeilingMs = ceilingMs;
    // Replaced before connectOne, so the server runs under the row's ceiling.
    m_manager = std::make_unique<McpManager>(limits);
    connectOne(Json{{"call:t", actions}});
    // The outer wait of 60000 ms leaves room for the longest row.
    const Outcome<QString> out = run(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()), 60000);
    // Success and failure are compared in one form: the output, or "fails: " and the failure text.
    QCOMPARE(out.value ? *out.value : QStringLiteral("fails: ") + failureText(out), expected);
}

void TestMcpClient::firstMatchWins()
{
    // "my server" and "my_server" give the same qualified names; calls reach the first.
    const Json emptyAnswer = Json::array({Json{{"answer", {{"content", Json::array()}}}}});
    // Only the second server scripts t, to answer with empty content; an echo proves the first
    // server answered.
    Json second{{"tools", stub::tools({"t"})}, {"script", {{"call:t", emptyAnswer}}}};
    connect({stub::server(*m_dir, QStringLiteral("my server"), Json{{"tools", stub::tools({"t"})}}),
             stub::server(*m_dir, QStringLiteral("my_server"), second)});
    QCOMPARE(m_manager->connectionNames(), QStringList({"my server", "my_server"}));
    // The echoed arguments show the call reached "my server", the first in the list.
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_my_server_t"), Json{{"x", 1}})),
             QStringLiteral(R"(t {"x": 1})"));
}

void TestMcpClient::unknownTool()
{
    // With no servers connected, any name gets the ERROR text.
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_x_y"), Json::object())),
             QStringLiteral("ERROR: no MCP server handles \"mcp_x_y\""));
    // An empty name is not handled either.
    QVERIFY(!m_manager->handles(QString()));
}

void TestMcpClient::longLine()
{
    // A tools/list of several hundred kilobytes on one line.
    Json tools = Json::array();
    // 1500 tools with 400-character descriptions make one tools/list line of well over 600 KB.
    for (int i = 0; i < 1500; ++i)
        tools.push_back(Json{{"name", "tool" + std::to_string(i)}, {"description", std::string(400, 'd')}});
    // The whole list must be read and parsed from that single line.
    const QList<McpTool> listed = connect({stub::server(*m_dir, QStringLiteral("big"), Json{{"tools", tools}})});
    QCOMPARE(m_manager->statusOf(QStringLiteral("big")), QStringLiteral("connected (1500 tools)"));
    QCOMPARE(listed.last().qualifiedName, QStringLiteral("mcp_big_tool1499"));
    QCOMPARE(listed.last().description.size(), 400);
}

void TestMcpClient::overlongLines_data()
{
    QTest::addColumn<Json>("actions");
    // 256 MiB of "x" with no line break, then a 30 s sleep, so only the line cap can end the call
    // early.
    QTest::newRow("a line that never ends")
        << Json::array({Json{{"flood", "x"}, {"bytes", 256 * 1024 * 1024}}, Json{{"sleep", 30}}});
    // {x:20971520} stands for that many x's, the 20 MiB of the row name, more than the default 16
    // MiB cap.
    QTest::newRow("an answer of 20 MiB on one line")
        << Json::array({Json{{"write", R"({"jsonrpc":"2.0","id":{id},"result":{"content":[{"type":"text",)"
                                       R"("text":"{x:20971520}"}]}})"
                                       "\n"}}});
}

void TestMcpClient::overlongLines()
{
    QFETCH(Json, actions);
    // Tens of megabytes through a pipe take a while on a busy machine: a longer time limit, which
    // the failure must still beat.
    mcp::Limits limits = shortLimits();
    // A 30 s request limit leaves room for the transfer; the failure must still arrive before it.
    limits.requestMs = 30000;
    m_manager = std::make_unique<McpManager>(limits);
    const QString starts = path(QStringLiteral("starts"));
    connectOne(Json{{"call:t", actions}}, Json{{"starts", starts.toStdString()}});
    // Exactly one process before the call, the one that must be replaced.
    const QList<qint64> first = stub::startedPids(starts);
    QCOMPARE(first.size(), 1);
    // Resets the peak so that VmHWM afterwards reflects this call alone.
    const bool measured = resetPeakMemory();
    // The baseline for the growth check, in kB.
    const qint64 before = statusKb("VmRSS");
    QElapsedTimer clock;
    clock.start();
    const Outcome<QString> out = run(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()));
    // The call fails for what it is, not at its time limit.
    QCOMPARE(failureText(out),
             QStringLiteral("MCP tools/call failed: the server sent a line longer than 16 MiB; it is started again"));
    QVERIFY2(clock.elapsed() < limits.requestMs, "an over-long line fails the call before its time limit");
    // A call made at once waits for the new server rather than failing with the old one.
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_s_u"), Json{{"n", 0}}), 60000),
             QStringLiteral(R"(u {"n": 0})"));
    // Never held whole: the client grew by little more than the longest line it keeps.
    if (measured) {
        // The kB difference divided by 1024 gives MiB; growth under 96 MiB shows the line was
        // never held whole.
        const qint64 grownMiB = (statusKb("VmHWM") - before) / 1024;
        QVERIFY2(grownMiB < 96, qPrintable(QStringLiteral("grew by %1 MiB").arg(grownMiB)));
    }
    // The server is started again in its place, and serves.
    BX_TRY_COMPARE(stub::startCount(starts), 2);
    QVERIFY(stub::allGone(first));
    BX_TRY_COMPARE(m_manager->processIds().size(), 1);
    // Only the new process remains tracked.
    QCOMPARE(m_manager->processIds(), QList<qint64>{stub::startedPids(starts).at(1)});
    QCOMPARE(m_manager->statusOf(QStringLiteral("s")), QStringLiteral("connected (2 tools)"));
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_s_u"), Json{{"n", 1}})), QStringLiteral(R"(u {"n": 1})"));
}

void TestMcpClient::overlongFirstLine()
{
    // The server's first line is over-long: its start fails, it is stopped, and nothing says it
    // is started again, for it is not.
    mcp::Limits limits = shortLimits();
    // A 1 MiB cap, so a 1,100,000-character line in the first answer exceeds it.
    limits.maxLineBytes = 1024 * 1024;
    m_manager = std::make_unique<McpManager>(limits);
    const QString starts = path(QStringLiteral("starts"));
    connect({stub::server(*m_dir, QStringLiteral("s"),
                          Json{{"tools", stub::tools({"t"})},
                               {"starts", starts.toStdString()},
                               {"script", {{"initialize", Json::array({Json{{"write", "{x:1100000}\n"}}})}}}})});
    // The failure message names the changed cap in MiB.
    QCOMPARE(statusOf(*m_manager, QStringLiteral("s")),
             QStringLiteral("error: MCP initialize failed: the server sent a line longer than 1 MiB"));
    QVERIFY(m_manager->connectionNames().isEmpty());
    QVERIFY(stub::allGone(stub::startedPids(starts)));
    waits::quiet(); // no restart is pending that could be waited for
    // The start failure is final; no second start happens.
    QCOMPARE(stub::startCount(starts), 1);
}

void TestMcpClient::hugeTextIsCut()
{
    // Four million characters on one line (within the line cap): the observation keeps the head.
    connectOne(Json{{"call:t", Json::array({Json{{"write", R"({"jsonrpc":"2.0","id":{id},"result":{"content":[)"
                                                           R"({"type":"text","text":"{x:4000000}"}]}})"
                                                           "\n"}}})}});
    const QString out = waitTask(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()));
    // 4,000,000 characters fit under the 16 MiB cap, but the output is cut to executor::cap::mcp
    // characters followed by the marker.
    QCOMPARE(out, QString(executor::cap::mcp, QLatin1Char('x')) + executor::truncatedMarker);
}

void TestMcpClient::timeLimitDuringAFlood()
{
    // Log lines keep coming for longer than the time limit: the limit still ends the call, while
    // they are still coming.
    const double floodSeconds = RequestMs / 1000.0 + 8;
    // The flood lasts RequestMs/1000 + 8 s, 12 s here, so it outlasts the 4 s limit.
    connectOne(Json{{"call:t", Json::array({Json{{"flood", "log line\n"}, {"seconds", floodSeconds}}})}});
    QElapsedTimer clock;
    clock.start();
    const Outcome<QString> out = run(m_manager->call(QStringLiteral("mcp_s_t"), Json::object()));
    QCOMPARE(failureText(out), QStringLiteral("MCP tools/call timed out"));
    // The call must fail near RequestMs, well before the flood ends.
    QVERIFY2(clock.elapsed() < qint64(floodSeconds * 1000), "the time limit waited for the flood to end");
}

void TestMcpClient::chattyStandardError()
{
    // Far more than a pipe holds, before every answer: nobody may need to read it.
    connect({stub::server(*m_dir, QStringLiteral("chatty"),
                          Json{{"tools", stub::tools({"t"})}, {"stderrFlood", 2 * 1024 * 1024}})});
    // 2 MiB on standard error comes before every answer, and the start must still succeed.
    QCOMPARE(m_manager->statusOf(QStringLiteral("chatty")), QStringLiteral("connected (1 tools)"));
    // The call is answered too, with the default echo of tool t and its empty arguments.
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_chatty_t"), Json::object())), QStringLiteral("t {}"));
}

// ---- processes

void TestMcpClient::noServerOutlivesAReconnect()
{
    const QString starts = path(QStringLiteral("starts"));
    const McpServerConfig config =
        stub::server(*m_dir, QStringLiteral("s"),
                     Json{{"tools", stub::tools({"t"})}, {"starts", starts.toStdString()}, {"grandchild", true}});
    // With grandchild set, each start records two pids: the server first, then the process it
    // started.
    connect({config});
    const QList<qint64> first = stub::startedPids(starts);
    // Only the server itself is tracked, not its grandchild.
    QCOMPARE(first.size(), 2);
    QCOMPARE(m_manager->processIds(), QList<qint64>{first[0]});
    // A second pass with the same config starts a new server and stops the old one.
    connect({config});
    const QList<qint64> both = stub::startedPids(starts);
    QCOMPARE(both.size(), 4);
    // The server and what it started are gone; the new ones run.
    QVERIFY(stub::allGone(first));
    // Entries 2 and 3 are the new pair, which must still be running.
    QVERIFY(!processGone(both[2], 0));
    QVERIFY(!processGone(both[3], 0));
}

void TestMcpClient::stubbornServerIsKilled()
{
    // It ignores the end of its input and SIGTERM: only the kill ends it.
    const QString starts = path(QStringLiteral("starts"));
    // A server that ignores end of input and SIGTERM, with a grandchild of its own.
    connect({stub::server(*m_dir, QStringLiteral("s"),
                          Json{{"tools", stub::tools({"t"})},
                               {"starts", starts.toStdString()},
                               {"onEof", "stay"},
                               {"ignoreTerm", true},
                               {"grandchild", true}})});
    // Index 0 is the server, index 1 its grandchild.
    const QList<qint64> pids = stub::startedPids(starts);
    QCOMPARE(pids.size(), 2);
    QElapsedTimer clock;
    clock.start();
    // Stopping has to wait out the close grace and the term grace before it kills.
    waitTask(m_manager->disconnectAll());
    // 300 + 300 ms of grace, with a small margin for timer slack.
    QVERIFY(clock.elapsed() >= 550); // both graces ran out
    QVERIFY(stub::allGone(pids));
}

void TestMcpClient::noServerOutlivesTheManager()
{
    const QString starts = path(QStringLiteral("starts"));
    connect({stub::server(
                 *m_dir, QStringLiteral("a"),
                 Json{{"starts", starts.toStdString()}, {"grandchild", true}, {"onEof", "stay"}, {"ignoreTerm", true}}),
             stub::server(*m_dir, QStringLiteral("b"), Json{{"starts", starts.toStdString()}, {"grandchild", true}})});
    const QList<qint64> pids = stub::startedPids(starts);
    // Two servers, each with a grandchild; "a" is the stubborn one.
    QCOMPARE(pids.size(), 4);
    // As at the client's quit: no event loop runs while the manager goes.
    m_manager.reset();
    // Every process, grandchildren and the stubborn server included, must be gone once the reset
    // returns.
    for (qint64 pid : pids)
        QVERIFY2(processGone(pid), qPrintable(QString::number(pids.indexOf(pid))));
}

void TestMcpClient::overlappingPassesLeakNothing()
{
    // The first pass is still starting its slow server when the second begins.
    const QString starts = path(QStringLiteral("starts"));
    // Its initialize answer comes after 0.5 s, so the first pass is still waiting when the second
    // begins.
    const Json slow{{"tools", stub::tools({"t"})},
                    {"starts", starts.toStdString()},
                    {"script",
                     {{"initialize", Json::array({Json{{"sleep", 0.5}}, Json{{"answer", Json::object()}}})}}}};
    const McpServerConfig a = stub::server(*m_dir, QStringLiteral("a"), slow);
    const McpServerConfig b = stub::server(*m_dir, QStringLiteral("b"),
                                           Json{{"tools", stub::tools({"u"})}, {"starts", starts.toStdString()}});
    // Shared so the coroutine can write the results while the test goes on.
    auto firstOut = std::make_shared<Outcome<QList<McpTool>>>();
    auto firstDone = std::make_shared<bool>(false);
    // The lambda captures nothing and takes its arguments by value, so the coroutine's state lives
    // in its own frame and not in a lambda object.
    const auto keep = [](QCoro::Task<QList<McpTool>> task, std::shared_ptr<Outcome<QList<McpTool>>> out,
                         std::shared_ptr<bool> done) -> QCoro::Task<> {
        out->value = co_await std::move(task);
        *done = true;
    };
    // Started without waiting, so that the second pass below overlaps it.
    auto first = keep(m_manager->connect({a, b}), firstOut, firstDone);
    // The blocking wait for the second pass also lets the first pass run to its end.
    const QList<McpTool> second = connect({b});
    // The first pass has finished by the time the second one returns.
    QVERIFY(*firstDone);
    QCOMPARE(firstOut->value->size(), 2);
    QCOMPARE(second.size(), 1);
    // Only the later pass's servers remain connected.
    QCOMPARE(m_manager->connectionNames(), QStringList{QStringLiteral("b")});
    const QList<qint64> pids = stub::startedPids(starts);
    // The pids are ordered as started: a, then b of the first pass, then b of the second.
    QCOMPARE(pids.size(), 3); // a and b of the first pass, b of the second
    QCOMPARE(m_manager->processIds(), QList<qint64>{pids[2]});
    QVERIFY(stub::allGone({pids[0], pids[1]}));
}

void TestMcpClient::sameNameReplacesTheEarlierServer()
{
    // Two saved entries of one name (hand-edited preferences): the later one wins, and the
    // earlier server is stopped rather than left running unknown.
    const QString starts = path(QStringLiteral("starts"));
    // Both entries are named "x"; the later one, with two tools, must win.
    const QList<McpTool> tools = connect(
        {stub::server(*m_dir, QStringLiteral("x"),
                      Json{{"tools", stub::tools({"old"})}, {"starts", starts.toStdString()}}),
         stub::server(*m_dir, QStringLiteral("x"),
                      Json{{"tools", stub::tools({"new", "newer"})}, {"starts", starts.toStdString()}})});
    QCOMPARE(tools.size(), 2);
    QCOMPARE(tools[0].qualifiedName, QStringLiteral("mcp_x_new"));
    QCOMPARE(m_manager->connectionNames(), QStringList{QStringLiteral("x")});
    const QList<std::pair<QString, QString>> expected{{"x", "connected (2 tools)"}};
    QCOMPARE(m_manager->status(), expected);
    const QList<qint64> pids = stub::startedPids(starts);
    // Both entries were started, one process each.
    QCOMPARE(pids.size(), 2);
    // The earlier process must be stopped, not just forgotten.
    QVERIFY(processGone(pids[0]));
    QCOMPARE(m_manager->processIds(), QList<qint64>{pids[1]});
    // The earlier server's tool names are gone with it.
    QVERIFY(!m_manager->handles(QStringLiteral("mcp_x_old")));
}

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestMcpClient)
#include "tst_mcp_client.moc"
