// The MCP client against the reference MCP servers from npm (versions pinned in
// tests/services/data/mcp-peers), started once for the whole executable.

#include "services/mcp/mcp.h"
#include "services/mcp/mcp_store.h"

#include "core/prefs.h"
#include "mcp_stub.h"
#include "run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Install folder of the reference servers, fixed at build time; initTestCase looks for an
// ".installed" marker here and runs the install script into it when the marker is absent.
const QString PeersDir = QStringLiteral(BX_MCP_PEERS_DIR);

// Path of an npm-installed program; e.g. peer("mcp-server-everything") gives PeersDir +
// "/node_modules/.bin/mcp-server-everything".
QString peer(const char *bin)
{
    return PeersDir + QStringLiteral("/node_modules/.bin/") + QString::fromLatin1(bin);
}

// Every process whose process group is one of these (the servers lead their own groups).
QList<qint64> groupMembers(const QList<qint64> &groups)
{
    QList<qint64> members;
    // Reads Linux's /proc, so this check runs only where /proc exists; entries such as "self" fail
    // the number parse below and are skipped.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        const QByteArray stat = stub::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // The program name sits in parentheses and may itself hold blanks or ')', so the last ')'
        // is taken as its end; a file that could not be read has none and is skipped.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        // After the name: state, ppid, pgrp.
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        // The size check guards against a stat line cut short.
        if (fields.size() > 2 && groups.contains(fields[2].toLongLong()))
            members.append(pid);
    }
    return members;
}

} // namespace

// One McpManager, connected once in initTestCase to both servers, is shared by most slots; its
// tool list is kept in m_tools. cleanupTestCase then checks that dropping it ends every process
// the servers started.
class TestMcpPeers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void toolsListed_data();
    void toolsListed();
    void echo();
    void readsAFile();
    void refusalIsAnErrorResult();
    void progressKeepsALongCallAlive();
    void connectFromTool();

private:
    // Tools of one server by its configured name, in the order connect returned them.
    QList<McpTool> toolsOf(const QString &server) const
    {
        QList<McpTool> out;
        for (const McpTool &tool : m_tools) {
            if (tool.server == server)
                out.append(tool);
        }
        return out;
    }

    // Root folder handed to the filesystem server and home of hello.txt; a path outside it is what
    // refusalIsAnErrorResult expects to be refused.
    QTemporaryDir m_root;
    // Created in initTestCase and reset in cleanupTestCase, which checks the servers' process
    // groups are gone afterwards.
    std::unique_ptr<McpManager> m_manager;
    QList<McpTool> m_tools;
};

void TestMcpPeers::initTestCase()
{
    QVERIFY(m_root.isValid());
    if (!QFile::exists(PeersDir + QStringLiteral("/.installed"))) {
        // Built without `make`: install them now, as `make deps` would.
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(BX_SOURCE_DIR "/scripts/install-mcp-peers.sh"), {PeersDir});
        // Four minutes for npm; on failure the test skips rather than fails, quoting the last 400
        // characters of the merged output.
        const bool finished = install.waitForFinished(240000);
        if (!finished || install.exitStatus() != QProcess::NormalExit || install.exitCode() != 0)
            QSKIP(qPrintable(QStringLiteral("npm could not install the reference MCP servers: ")
                             + QString::fromLocal8Bit(install.readAll()).trimmed().right(400)));
    }
    QVERIFY(QFile::exists(peer("mcp-server-everything")));
    // Written before connecting, so the server's root already holds it; readsAFile expects exactly
    // "hello\n".
    QFile hello(m_root.filePath(QStringLiteral("hello.txt")));
    QVERIFY(hello.open(QIODevice::WriteOnly));
    hello.write("hello\n");
    hello.close();

    m_manager = std::make_unique<McpManager>();
    McpServerConfig everything;
    everything.name = QStringLiteral("everything");
    everything.command = peer("mcp-server-everything");
    McpServerConfig files;
    // A name with a blank: its tools are qualified with the prefix mcp_file_system_, as readsAFile
    // calls them.
    files.name = QStringLiteral("file system");
    files.command = peer("mcp-server-filesystem");
    files.args = {m_root.path()};
    // Up to two minutes, as both servers are node programs started cold.
    m_tools = waitTask(m_manager->connect({everything, files}), 120000);
}

void TestMcpPeers::cleanupTestCase()
{
    // Nothing to check when initTestCase stopped before the manager was made.
    if (!m_manager)
        return;
    // Each server leads its own group, so these pids are also the group ids groupMembers looks
    // for.
    const QList<qint64> servers = m_manager->processIds();
    QCOMPARE(servers.size(), 2);
    const QList<qint64> members = groupMembers(servers);
    // At least the two group leaders themselves must be found while they run.
    QVERIFY(members.size() >= 2);
    // As at the client's quit.
    m_manager.reset();
    QVERIFY(stub::allGone(members));
}

void TestMcpPeers::toolsListed_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("everything") << "everything";
    QTest::newRow("filesystem") << "file system";
}

void TestMcpPeers::toolsListed()
{
    QFETCH(QString, server);
    const QList<McpTool> tools = toolsOf(server);
    QVERIFY(!tools.isEmpty());
    // The status text carries the same count as the tools this server listed.
    QCOMPARE(m_manager->statusOf(server), QStringLiteral("connected (%1 tools)").arg(tools.size()));
    for (const McpTool &tool : tools) {
        QVERIFY(!tool.name.isEmpty());
        QCOMPARE(tool.qualifiedName, mcp::qualify(server, tool.name));
        // Either the mcp_<cleaned server>_ prefix is kept or the qualified name is exactly 64
        // characters long.
        QVERIFY(tool.qualifiedName.startsWith(QStringLiteral("mcp_") + mcp::clean(server) + QLatin1Char('_'))
                || tool.qualifiedName.size() == 64);
        QVERIFY(m_manager->handles(tool.qualifiedName));
        QVERIFY(tool.schema().at("parameters").at("type") == "object");
    }
}

void TestMcpPeers::echo()
{
    QVERIFY(m_manager->handles(QStringLiteral("mcp_everything_echo")));
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_everything_echo"), Json{{"message", "hi there"}})),
             QStringLiteral("Echo: hi there"));
}

void TestMcpPeers::readsAFile()
{
    const Json args{{"path", json::toStd(m_root.filePath(QStringLiteral("hello.txt")))}};
    QCOMPARE(waitTask(m_manager->call(QStringLiteral("mcp_file_system_read_text_file"), args)),
             QStringLiteral("hello\n"));
}

void TestMcpPeers::refusalIsAnErrorResult()
{
    // The server refuses a path outside its folder with "isError": a result, not a failure.
    const Json args{{"path", "/etc/hostname"}};
    // The denial comes back as text starting with "ERROR: ", and the task does not fail.
    const QString out = waitTask(m_manager->call(QStringLiteral("mcp_file_system_read_text_file"), args));
    QVERIFY2(out.startsWith(QStringLiteral("ERROR: ")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("/etc/hostname")), qPrintable(out));
}

void TestMcpPeers::progressKeepsALongCallAlive()
{
    // The reference server's long operation reports progress at each step, when the call asks
    // for it: with a wait for an answer half as long as the operation, the reports keep the call
    // alive.
    mcp::Limits limits;
    // A 6 s wait per request, half of the 12 s operation below, so the call survives only if
    // progress reports keep it alive.
    limits.requestMs = 6000;
    McpManager manager(limits);
    McpServerConfig everything;
    everything.name = QStringLiteral("everything");
    everything.command = peer("mcp-server-everything");
    waitTask(manager.connect({everything}), 120000);
    QCOMPARE(manager.statusOf(everything.name).left(10), QStringLiteral("connected "));
    // 24 steps over 12 s: one progress report every 0.5 s, far inside the 6 s wait.
    const QString out = waitTask(manager.call(QStringLiteral("mcp_everything_trigger_long_running_operation"),
                                              Json{{"duration", 12}, {"steps", 24}}),
                                 120000);
    QCOMPARE(out, QStringLiteral("Long running operation completed. Duration: 12 seconds, Steps: 24."));
}

void TestMcpPeers::connectFromTool()
{
    QTemporaryDir prefsDir;
    // McpStore saves its list through prefs, so a throwaway ini file in a temporary folder takes
    // those writes.
    prefs::install(std::make_unique<IniPrefs>(prefsDir.filePath(QStringLiteral("prefs.ini"))));
    {
        // Scoped so the store is destroyed before the prefs store is removed below.
        McpStore store;
        // As the agent would start it with npx: the name comes from the package's program.
        const Json args{{"command", "node"},
                        {"args",
                         Json::array({json::toStd(peer("mcp-server-filesystem")), json::toStd(m_root.path())})}};
        const QString out = waitTask(store.connectFromTool(args), 120000);
        QStringList names;
        // Built from the shared manager's list for the same server, so both connections must list
        // the same tools in the same order.
        for (const McpTool &tool : toolsOf(QStringLiteral("file system")))
            names.append(QStringLiteral("mcp_filesystem_") + tool.name);
        QCOMPARE(out,
                 QStringLiteral("Connected MCP server \"filesystem\" (connected (%1 tools)). You can now call these "
                                "tools directly: %2.")
                     .arg(names.size())
                     .arg(names.join(QStringLiteral(", "))));
        QCOMPARE(store.servers().first().name, QStringLiteral("filesystem"));
    }
    prefs::install(nullptr);
}

QTEST_GUILESS_MAIN(TestMcpPeers)
#include "tst_mcp_peers.moc"
