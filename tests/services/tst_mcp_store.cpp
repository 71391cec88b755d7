/*
 * Tests McpStore: the list of MCP server configurations saved as JSON under one prefs key, the
 * connect passes it runs on loading and after each change, the tool schemas it offers, and the
 * mcp_connect tool that adds a server from the agent's arguments. Each test gets a fresh temporary
 * folder, an IniPrefs file in it installed as the prefs store, and a new store with short limits;
 * cleanup removes them in the reverse order. Stub servers from mcp_stub follow a JSON behaviour
 * and all record their pid in one shared "starts" file, so tests count starts and check that
 * replaced processes are gone.
 */
#include "services/mcp/mcp_store.h"

#include "core/prefs.h"
#include "mcp_stub.h"
#include "run_task.h"
#include "waits.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The prefs key the store saves to; tests write it to choose what init() loads, or remove it to
// see whether a change saves again.
const QString Key = QStringLiteral("bx_mcp_servers_v1");

// Short grace periods keep the many restarts below quick.
mcp::Limits limits()
{
    mcp::Limits limits;
    limits.requestMs = 10000;
    limits.closeGraceMs = 300;
    limits.termGraceMs = 300;
    return limits;
}

QStringList names(const QList<McpServerConfig> &servers)
{
    QStringList out;
    for (const McpServerConfig &config : servers)
        out.append(config.name);
    return out;
}

} // namespace

// Needed for the Json column in connectNeedsACommand_data.
Q_DECLARE_METATYPE(Json)

class TestMcpStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void configJson();
    void loading_data();
    void loading();
    void initConnectsWhenAnyIsEnabled();
    void initWithNothingEnabled();
    void addGivesUniqueNames();
    void removeAndToggleSaveAndRestart();
    void toolSchemas();
    void endedServerLeavesTheSchemas();
    void connectSchemaText();
    void presets();

    void stringLists_data();
    void stringLists();
    void derivedNames_data();
    void derivedNames();
    void connectNeedsACommand_data();
    void connectNeedsACommand();
    void connectFromTool();
    void connectWithoutTools();
    void connectFailure();
    void overlappingRequestsShareOnePass();

private:
    // Held by pointer so each init() makes a new folder and cleanup() deletes it only after the
    // store and prefs that use it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<McpStore> m_store;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString stored() const { return prefs::store().getString(Key).value_or(QStringLiteral("<none>")); }
    // Points every stub at the same "starts" file before stub::server places its behaviour in the
    // test folder.
    McpServerConfig stubServer(const QString &name, Json behaviour)
    {
        behaviour["starts"] = path(QStringLiteral("starts")).toStdString();
        return stub::server(*m_dir, name, behaviour);
    }
    QList<qint64> started() const { return stub::startedPids(path(QStringLiteral("starts"))); }
    int starts() const { return stub::startCount(path(QStringLiteral("starts"))); }
};

void TestMcpStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // In place before the store is made; the store reads from it on init().
    prefs::install(std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("prefs.ini"))));
    m_store = std::make_unique<McpStore>(limits());
}

void TestMcpStore::cleanup()
{
    // Reverse of init(): the store first, then the prefs store, then the folder holding its file
    // and the stub files.
    m_store.reset();
    prefs::install(nullptr);
    m_dir.reset();
}

void TestMcpStore::configJson()
{
    McpServerConfig config;
    config.name = QStringLiteral("git");
    config.command = QStringLiteral("uvx");
    config.args = {QStringLiteral("mcp-server-git")};
    // B given before A: the dump below keeps that order, so env keeps insertion order.
    config.env = {{QStringLiteral("B"), QStringLiteral("2")}, {QStringLiteral("A"), QStringLiteral("1")}};
    config.enabled = false;
    QCOMPARE(
        json::dump(config.toJson()),
        QByteArray(
            R"({"name":"git","command":"uvx","args":["mcp-server-git"],"env":{"B":"2","A":"1"},"enabled":false})"));
    QCOMPARE(McpServerConfig::fromJson(config.toJson()), config);
}

void TestMcpStore::loading_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("first"); // the first entry's JSON as loaded
    // Rows: text that is not a JSON list loads nothing; missing fields take defaults (enabled
    // true); non-text values turn into their text; the first unreadable entry ends loading, so "c"
    // after the bad "b" is dropped and a bad first entry leaves the list empty.
    QTest::newRow("not JSON") << "[{" << QStringList() << "";
    QTest::newRow("not a list") << R"({"name":"a"})" << QStringList() << "";
    QTest::newRow("enabled missing") << R"([{"name":"a","command":"c"}])" << QStringList{"a"}
                                     << R"({"name":"a","command":"c","args":[],"env":{},"enabled":true})";
    QTest::newRow("text forms")
        << R"([{"name":null,"args":[1,true,null,"x"],"env":{"N":5},"enabled":false}])" << QStringList{""}
        << R"({"name":"","command":"","args":["1","true","null","x"],"env":{"N":"5"},"enabled":false})";
    QTest::newRow("second unreadable") << R"([{"name":"a","enabled":false},{"name":"b","enabled":"yes"},{"name":"c"}])"
                                       << QStringList{"a"}
                                       << R"({"name":"a","command":"","args":[],"env":{},"enabled":false})";
    QTest::newRow("item not an object") << R"([{"name":"a","enabled":false},7])" << QStringList{"a"}
                                        << R"({"name":"a","command":"","args":[],"env":{},"enabled":false})";
    QTest::newRow("args not a list") << R"([{"name":"a","args":"x"}])" << QStringList() << "";
}

void TestMcpStore::loading()
{
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    QFETCH(QString, first);
    prefs::store().setString(Key, text);
    QSignalSpy changed(m_store.get(), &McpStore::changed);
    // The store reads the key itself on init(); nothing is written back.
    waitTask(m_store->init());
    QCOMPARE(::names(m_store->servers()), names);
    if (!names.isEmpty())
        QCOMPARE(json::dumpText(m_store->servers().first().toJson()), first);
    // The stored text stays as it was.
    QCOMPARE(stored(), text);
    // At least the "loaded" notice, even when nothing loaded.
    QVERIFY(changed.count() >= 1);
}

void TestMcpStore::initConnectsWhenAnyIsEnabled()
{
    McpServerConfig off = stubServer(QStringLiteral("off"), Json{{"tools", stub::tools({"x"})}});
    off.enabled = false;
    const McpServerConfig on = stubServer(QStringLiteral("on"), Json{{"tools", stub::tools({"t", "u"})}});
    Json list = Json::array({off.toJson(), on.toJson()});
    prefs::store().setString(Key, json::dumpText(list));

    QSignalSpy changed(m_store.get(), &McpStore::changed);
    QList<bool> connecting;
    // Records connecting() at each notice, so the sequence of notices is visible.
    QObject::connect(m_store.get(), &McpStore::changed, this, [&] { connecting.append(m_store->connecting()); });
    waitTask(m_store->init());
    // Loaded, pass begins, pass ends.
    QCOMPARE(connecting, QList<bool>({false, true, false}));
    QCOMPARE(m_store->tools().size(), 2);
    QCOMPARE(m_store->manager()->statusOf(QStringLiteral("on")), QStringLiteral("connected (2 tools)"));
    // The disabled server gets no status at all.
    QCOMPARE(m_store->manager()->statusOf(QStringLiteral("off")), QString());
    // One start: only the enabled server was launched.
    QCOMPARE(starts(), 1);
}

void TestMcpStore::initWithNothingEnabled()
{
    McpServerConfig off = stubServer(QStringLiteral("off"), Json{{"tools", stub::tools({"x"})}});
    off.enabled = false;
    prefs::store().setString(Key, json::dumpText(Json::array({off.toJson()})));
    QSignalSpy changed(m_store.get(), &McpStore::changed);
    waitTask(m_store->init());
    // Only the "loaded" notice: with nothing enabled no connect pass runs.
    QCOMPARE(changed.count(), 1);
    QVERIFY(!m_store->connecting());
    QVERIFY(m_store->manager()->status().isEmpty());
    QCOMPARE(starts(), 0);
}

void TestMcpStore::addGivesUniqueNames()
{
    const McpServerConfig git = stubServer(QStringLiteral("git"), Json{{"tools", stub::tools({"status"})}});
    // Duplicate names get "-2", "-3" appended.
    QCOMPARE(waitTask(m_store->add(git)), QStringLiteral("git"));
    QCOMPARE(waitTask(m_store->add(git)), QStringLiteral("git-2"));
    QCOMPARE(waitTask(m_store->add(git)), QStringLiteral("git-3"));
    QCOMPARE(names(m_store->servers()), QStringList({"git", "git-2", "git-3"}));
    // Every add restarts every server: 1 + 2 + 3 starts.
    QCOMPARE(starts(), 6);
    const QList<qint64> pids = started();
    // The starts file lists git; git, git-2; git, git-2, git-3, so the last three pids are the
    // live ones and the first three must have ended.
    QCOMPARE(m_store->manager()->processIds(), pids.mid(3));
    QVERIFY(stub::allGone(pids.mid(0, 3)));
    QCOMPARE(m_store->manager()->statusOf(QStringLiteral("git-3")), QStringLiteral("connected (1 tools)"));
    QStringList qualified;
    for (const McpTool &tool : m_store->tools())
        qualified.append(tool.qualifiedName);
    // The "-" of a name becomes "_" in the qualified name: git-2 gives mcp_git_2_status.
    QCOMPARE(qualified, QStringList({"mcp_git_status", "mcp_git_2_status", "mcp_git_3_status"}));

    Json expected = Json::array();
    for (const McpServerConfig &config : m_store->servers())
        expected.push_back(config.toJson());
    // The saved text is the compact dump of every config, in list order.
    QCOMPARE(stored(), json::dumpText(expected));
    // A new store reads back what was saved.
    McpStore again(limits());
    waitTask(again.init());
    QCOMPARE(again.servers(), m_store->servers());
}

void TestMcpStore::removeAndToggleSaveAndRestart()
{
    waitTask(m_store->add(stubServer(QStringLiteral("a"), Json{{"tools", stub::tools({"t"})}})));
    QCOMPARE(starts(), 1);
    // Unchanged values still save and restart every server.
    prefs::store().remove(Key);
    waitTask(m_store->toggle(QStringLiteral("a"), true));
    QCOMPARE(starts(), 2);
    QVERIFY(stored().contains(QLatin1String(R"("enabled":true)")));
    prefs::store().remove(Key);
    // Removing an unknown name still saves and restarts.
    waitTask(m_store->remove(QStringLiteral("nobody")));
    QCOMPARE(starts(), 3);
    QCOMPARE(names(m_store->servers()), QStringList{"a"});
    QVERIFY(stored().startsWith(QLatin1String(R"([{"name":"a")")));

    // Disabling the only server starts nothing (still 3) and ends every earlier process.
    waitTask(m_store->toggle(QStringLiteral("a"), false));
    QCOMPARE(starts(), 3);
    QVERIFY(!m_store->servers().first().enabled);
    QVERIFY(stored().contains(QLatin1String(R"("enabled":false)")));
    QVERIFY(m_store->tools().isEmpty());
    QVERIFY(m_store->manager()->status().isEmpty());
    QVERIFY(stub::allGone(started()));

    waitTask(m_store->remove(QStringLiteral("a")));
    QVERIFY(m_store->servers().isEmpty());
    QCOMPARE(stored(), QStringLiteral("[]"));
}

void TestMcpStore::toolSchemas()
{
    // With no servers, mcp_connect is the only schema offered.
    QCOMPARE(json::dump(m_store->toolSchemas()), json::dump(Json::array({McpStore::connectSchema()})));
    waitTask(m_store->add(stubServer(QStringLiteral("s"), Json{{"tools", stub::tools({"t"})}})));
    const Json schemas = m_store->toolSchemas();
    QCOMPARE(schemas.size(), size_t(2));
    QVERIFY(schemas[0].at("name") == "mcp_connect");
    QCOMPARE(json::dump(schemas[1]),
             QByteArray(R"({"name":"mcp_s_t","description":"does t","parameters":{"type":"object","properties":{}}})"));
}

void TestMcpStore::endedServerLeavesTheSchemas()
{
    // The server exits after its call of t: its tools leave what the agent is offered, the
    // settings page hears of it, and the next call starts it again and brings them back.
    const Json answer{{"answer", {{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})}}}};
    // The stub answers the call of t and then exits with code 0.
    waitTask(m_store->add(
        stubServer(QStringLiteral("s"), Json{{"tools", stub::tools({"t", "w"})},
                                             {"script", {{"call:t", Json::array({answer, Json{{"exit", 0}}})}}}})));
    waitTask(m_store->add(stubServer(QStringLiteral("b"), Json{{"tools", stub::tools({"v"})}})));
    QCOMPARE(starts(), 3); // s twice (every add restarts all), b once
    // Qualified names of everything offered to the agent, in order.
    const auto offered = [this] {
        QStringList names;
        for (const Json &schema : m_store->toolSchemas())
            names.append(json::toQString(schema.at("name").get<std::string>()));
        return names;
    };
    QCOMPARE(offered(), QStringList({"mcp_connect", "mcp_s_t", "mcp_s_w", "mcp_b_v"}));
    QSignalSpy changed(m_store.get(), &McpStore::changed);
    QCOMPARE(waitTask(m_store->manager()->call(QStringLiteral("mcp_s_t"), Json::object())), QStringLiteral("done"));
    // The exit is noticed after the call returns, hence the wait for a notice.
    QVERIFY(waits::emitted(changed));
    QCOMPARE(offered(), QStringList({"mcp_connect", "mcp_b_v"}));
    QCOMPARE(m_store->tools().size(), 1);
    QCOMPARE(m_store->manager()->statusOf(QStringLiteral("s")),
             QStringLiteral(
                 "error: the server exited with code 0; it is started again when one of its tools is called"));
    // The exit alone does not start s again.
    QCOMPARE(starts(), 3);
    // Calling w, a tool of the ended server, starts it again (start 4); the stub's default answer
    // is the tool name and its arguments.
    QCOMPARE(waitTask(m_store->manager()->call(QStringLiteral("mcp_s_w"), Json::object())), QStringLiteral("w {}"));
    QCOMPARE(starts(), 4);
    // Two notices in all: one for the exit, one for the restart.
    QVERIFY(waits::emitted(changed, 2));
    QCOMPARE(offered(), QStringList({"mcp_connect", "mcp_s_t", "mcp_s_w", "mcp_b_v"}));
    QCOMPARE(m_store->manager()->statusOf(QStringLiteral("s")), QStringLiteral("connected (2 tools)"));
}

void TestMcpStore::connectSchemaText()
{
    const QByteArray expected =
        R"({"name":"mcp_connect","description":"Connect to an MCP server so its tools become available to you. )"
        R"(Provide the launch \"command\" (e.g. \"uvx\", \"npx\", \"python\") and \"args\" (e.g. [\"blender-mcp\"], )"
        R"(or [\"-y\",\"@modelcontextprotocol/server-filesystem\",\"/path\"]). Returns the tools the server exposes; )"
        R"(afterwards CALL them by their listed mcp_<server>_<tool> names. The connection is SAVED and stays available )"
        R"(in future chats. Use this whenever the user asks to connect to / use an MCP server or an app that speaks MCP.",)"
        R"("parameters":{"type":"object","properties":{"command":{"type":"string","description":"launcher, e.g. uvx / )"
        R"(npx / python"},"args":{"type":"array","items":{"type":"string"},"description":"arguments, e.g. )"
        R"([\"blender-mcp\"]"},"name":{"type":"string","description":"optional friendly name for the server"}},)"
        R"("required":["command"]}})";
    // The exact schema text is fixed, so any change to its wording fails here.
    QCOMPARE(json::dump(McpStore::connectSchema()), expected);
}

void TestMcpStore::presets()
{
    QStringList rows;
    // One line per preset as name|command|args|description, in McpPreset::all() order.
    for (const McpPreset &preset : McpPreset::all())
        rows.append(preset.name + QLatin1Char('|') + preset.command + QLatin1Char('|')
                    + preset.args.join(QLatin1Char(' ')) + QLatin1Char('|') + preset.description);
    QCOMPARE(rows,
             QStringList({
                 "filesystem|npx|-y @modelcontextprotocol/server-filesystem .|Read/write files under a path",
                 "git|uvx|mcp-server-git|Git status/diff/log/commit",
                 "fetch|uvx|mcp-server-fetch|Fetch a URL as markdown",
                 "memory|npx|-y @modelcontextprotocol/server-memory|A knowledge-graph memory",
                 "sequential-thinking|npx|-y @modelcontextprotocol/server-sequential-thinking|Structured "
                 "step-by-step reasoning",
                 "github|npx|-y @modelcontextprotocol/server-github|GitHub repos/issues/PRs (set GITHUB_TOKEN in env)",
             }));
}

void TestMcpStore::stringLists_data()
{
    QTest::addColumn<QString>("args"); // JSON, or "absent"
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("absent") << "absent" << QStringList();
    QTest::newRow("null") << "null" << QStringList();
    // Each non-text item becomes its JSON text, a nested list included.
    QTest::newRow("list") << R"(["a", 1, null, true, [2]])" << QStringList({"a", "1", "null", "true", "[2]"});
    // A single text is split at runs of blanks, tabs and line breaks; leading and trailing ones
    // yield no empty items.
    QTest::newRow("text with runs of blanks") << R"("  -y   pkg\t\n /tmp  ")" << QStringList({"-y", "pkg", "/tmp"});
    QTest::newRow("blank text") << R"("   ")" << QStringList();
    QTest::newRow("number") << "5" << QStringList({"5"});
    QTest::newRow("object") << R"({"a": 1})" << QStringList({"{a: 1}"});
}

void TestMcpStore::stringLists()
{
    QFETCH(QString, args);
    QFETCH(QStringList, expected);
    if (args == QLatin1String("absent")) {
        // A null pointer stands for a missing "args" field.
        QCOMPARE(McpStore::asStringList(nullptr), expected);
    } else {
        const Json value = json::parse(args);
        QCOMPARE(McpStore::asStringList(&value), expected);
    }
}

void TestMcpStore::derivedNames_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("name");
    // Rows: leading options and a "@scope/" are dropped, a "server-" or "mcp-server-" prefix and a
    // "-mcp" suffix go, the command's base name without dots is used when no argument is left, and
    // "mcp" when nothing at all remains.
    QTest::newRow("filesystem") << "npx" << QStringList({"-y", "@modelcontextprotocol/server-filesystem", "/path"})
                                << "filesystem";
    QTest::newRow("blender") << "uvx" << QStringList({"blender-mcp"}) << "blender";
    QTest::newRow("git") << "uvx" << QStringList({"mcp-server-git"}) << "git";
    QTest::newRow("no arguments") << "python" << QStringList() << "python";
    QTest::newRow("scope without slash") << "npx" << QStringList({"@scope"}) << "scope";
    QTest::newRow("only options") << "/usr/local/bin/my.tool" << QStringList({"--verbose"}) << "mytool";
    QTest::newRow("nothing left") << "npx" << QStringList({"@/server-"}) << "mcp";
    QTest::newRow("one @ only") << "x" << QStringList({"@@a"}) << "a";
}

void TestMcpStore::derivedNames()
{
    QFETCH(QString, command);
    QFETCH(QStringList, args);
    QFETCH(QString, name);
    QCOMPARE(McpStore::deriveName(command, args), name);
}

void TestMcpStore::connectNeedsACommand_data()
{
    QTest::addColumn<Json>("args");
    // A missing, null or blank command, or arguments that are no object, are all refused the same
    // way.
    QTest::newRow("absent") << Json{{"args", Json::array({"x"})}};
    QTest::newRow("null") << Json{{"command", nullptr}};
    QTest::newRow("blanks") << Json{{"command", "  \t "}};
    QTest::newRow("not an object") << Json("npx");
}

void TestMcpStore::connectNeedsACommand()
{
    QFETCH(Json, args);
    QCOMPARE(waitTask(m_store->connectFromTool(args)),
             QStringLiteral(R"(ERROR: mcp_connect needs a "command" (e.g. "uvx", "npx", "python").)"));
    QVERIFY(m_store->servers().isEmpty());
    QCOMPARE(stored(), QStringLiteral("<none>"));
}

void TestMcpStore::connectFromTool()
{
    const McpServerConfig server = stubServer(QStringLiteral("unused"),
                                              Json{{"tools", stub::tools({"read", "write"})}});
    // The arguments as one text, with runs of blanks; a name with blanks around it.
    const QString argsText = QStringLiteral("  %1   %2 ").arg(server.args[0], server.args[1]);
    Json args{{"command", json::toStd(QStringLiteral(" ") + server.command)},
              {"args", json::toStd(argsText)},
              {"name", "  my srv "}};
    QCOMPARE(waitTask(m_store->connectFromTool(args)),
             QStringLiteral(R"(Connected MCP server "my srv" (connected (2 tools)). You can now call these tools )"
                            R"(directly: mcp_my_srv_read, mcp_my_srv_write.)"));
    QCOMPARE(m_store->servers().size(), 1);
    const McpServerConfig saved = m_store->servers().first();
    QCOMPARE(saved.name, QStringLiteral("my srv"));
    QCOMPARE(saved.command, server.command);
    QCOMPARE(saved.args, server.args);
    // Nothing in the arguments sets env, so it is saved empty.
    QVERIFY(saved.env.empty());
    QVERIFY(saved.enabled);

    // A derived name (from the behaviour file's name) taken already: "-2", and every server restarts.
    Json unnamed{{"command", json::toStd(server.command)}, {"args", json::of(server.args)}};
    const QString derived = McpStore::deriveName(server.command, server.args);
    // 26 = 22 characters of "Connected MCP server \"" plus 4 of "\" (c"; the status that follows
    // is not compared.
    QCOMPARE(waitTask(m_store->connectFromTool(unnamed)).left(26 + derived.size()),
             QStringLiteral("Connected MCP server \"") + derived + QStringLiteral("\" (c"));
    const QString second = waitTask(m_store->connectFromTool(unnamed));
    QVERIFY2(second.startsWith(QStringLiteral("Connected MCP server \"") + derived + QStringLiteral("-2\"")),
             qPrintable(second));
    QCOMPARE(names(m_store->servers()), QStringList({"my srv", derived, derived + QStringLiteral("-2")}));
    // Each connect restarts every server: one, then two, then three starts.
    QCOMPARE(starts(), 1 + 2 + 3);
}

void TestMcpStore::connectWithoutTools()
{
    // An empty behaviour: the stub lists no tools.
    const McpServerConfig server = stubServer(QStringLiteral("x"), Json::object());
    Json args{{"command", json::toStd(server.command)}, {"args", json::of(server.args)}, {"name", "empty"}};
    QCOMPARE(waitTask(m_store->connectFromTool(args)),
             QStringLiteral(
                 R"(ERROR: connected "empty" but got no tools (connected (0 tools)). Check the command/args, )"
                 R"(or that its dependencies (e.g. uv/uvx/npx, or the target app) are installed and running.)"));
}

void TestMcpStore::connectFailure()
{
    // A program that does not exist, and args as the number 5, which becomes the one argument "5"
    // and, with no name, the derived name "5".
    Json args{{"command", "bx-no-such-mcp-server"}, {"args", 5}};
    QCOMPARE(waitTask(m_store->connectFromTool(args)),
             QStringLiteral(
                 R"(ERROR: connected "5" but got no tools (error: execve: No such file )"
                 R"(or directory). Check the command/args, or that its dependencies (e.g. uv/uvx/npx, or the )"
                 R"(target app) are installed and running.)"));
    // It stays saved, with the one argument "5".
    QCOMPARE(m_store->servers().size(), 1);
    // A failed connect still leaves the server saved.
    QCOMPARE(m_store->servers().first().args, QStringList{QStringLiteral("5")});
}

void TestMcpStore::overlappingRequestsShareOnePass()
{
    // A slow server: each pass takes a while, so the requests below arrive while one runs.
    const Json slow{{"tools", stub::tools({"t"})},
                    {"script",
                     {{"initialize", Json::array({Json{{"sleep", 0.4}}, Json{{"answer", Json::object()}}})}}}};
    waitTask(m_store->add(stubServer(QStringLiteral("a"), slow)));
    QCOMPARE(starts(), 1);

    QList<bool> connecting;
    QObject::connect(m_store.get(), &McpStore::changed, this, [&] { connecting.append(m_store->connecting()); });
    // Shared so each coroutine adds to the same counter.
    auto done = std::make_shared<int>(0);
    const auto count = [](QCoro::Task<> task, std::shared_ptr<int> done) -> QCoro::Task<> {
        co_await std::move(task);
        ++*done;
    };
    // Three requests issued back to back; the second and third arrive while the first pass runs.
    auto first = count(m_store->reconnect(), done);
    auto second = count(m_store->reconnect(), done);
    auto third = count(m_store->toggle(QStringLiteral("a"), true), done);
    // Waits until all three tasks have finished.
    BX_TRY_COMPARE(*done, 3);
    // One pass for the first request, one following pass for the two that came meanwhile.
    QCOMPARE(starts(), 3);
    QVERIFY(!m_store->connecting());
    QCOMPARE(connecting.first(), true);
    QCOMPARE(connecting.last(), false);
    QCOMPARE(connecting.count(false), 1); // "connecting" is cleared once, by the last pass
    const QList<qint64> pids = started();
    // Only the process from the last pass is still running.
    QCOMPARE(m_store->manager()->processIds(), QList<qint64>{pids.last()});
    QVERIFY(stub::allGone(pids.mid(0, pids.size() - 1)));
}

QTEST_GUILESS_MAIN(TestMcpStore)
#include "tst_mcp_store.moc"
