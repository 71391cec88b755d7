#pragma once

// The MCP client: the user's MCP servers run as child processes of the client and speak
// newline-delimited JSON-RPC 2.0 over their standard input and output. Each server's tools are
// offered to the agent under a qualified name that begins "mcp_".

#include "core/async.h"
#include "core/json_util.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

// One saved MCP server; a change makes a new value.
struct McpServerConfig {
    // Entries set for the server on top of the client's own environment, in the order saved.
    using Env = std::vector<std::pair<QString, QString>>;

    QString name; // unique within the saved list
    QString command;
    QStringList args;
    Env env;
    bool enabled = true;

    // {"name", "command", "args", "env", "enabled"}, in this order.
    Json toJson() const;
    // Absent or null members take their defaults; a member of another type throws TypeError.
    static McpServerConfig fromJson(const Json &value);

    bool operator==(const McpServerConfig &) const = default;
};

// A ready-made server the settings page offers.
struct McpPreset {
    QString name;
    QString command;
    QStringList args;
    QString description;

    // The six presets, in the order the page lists them.
    static const QList<McpPreset> &all();
};

// One tool of one connected server.
struct McpTool {
    QString server;        // the configured name of the server that lists it
    QString name;          // the tool's own name; empty when the server gave none
    QString qualifiedName; // what the agent sees and calls, at most 64 characters
    QString description;
    Json inputSchema; // as the server gave it, else {"type": "object", "properties": {}}

    // {"name": qualifiedName, "description", "parameters": inputSchema}, keys in this order.
    Json schema() const;
};

namespace mcp {

// How long the client waits. Tests shorten them.
struct Limits {
    int requestMs = 30000; // for each request's answer
    // A tool call that reports progress has its wait renewed by each report, up to this long in
    // all.
    int progressCeilingMs = 10 * 60 * 1000;
    // When a server stops: after its standard input is closed, then after SIGTERM to its group,
    // before the next step (the last is SIGKILL).
    int closeGraceMs = 500;
    int termGraceMs = 1000;
    // The longest output line read as a message; a longer one fails what is pending and a
    // connected server is started again (nothing it says on that line can be trusted to end).
    qsizetype maxLineBytes = 16 * 1024 * 1024;
};

// The child's whole environment: the client's (or `base`), with six user and system program
// folders appended to PATH where missing, then the config's own entries on top (a PATH there
// replaces the extended one).
QProcessEnvironment augmentedEnv(const McpServerConfig::Env &configEnv,
                                 const QProcessEnvironment &base = QProcessEnvironment::systemEnvironment());
// The program to start: a command holding "/" as it is; else the first executable file of that
// name on the environment's PATH; else the command as it is (the start then fails with the
// system's message).
QString resolveCommand(const QString &command, const QProcessEnvironment &env);
// "mcp_" + clean(server) + "_" + clean(tool), cut to its first 64 characters.
QString qualify(const QString &server, const QString &tool);
// Every character other than an ASCII letter, digit or "_" becomes "_".
QString clean(const QString &name);

class Connection;

} // namespace mcp

// Runs the servers of the saved list and routes the agent's calls to them. A pass stops every
// server and starts the enabled ones again; passes run one at a time. Between passes, a server
// that sent an over-long line is started again at once, and one that ended by itself is started
// again when one of its tools is next called; until then its tools are not offered.
class McpManager : public QObject {
    Q_OBJECT
public:
    explicit McpManager(mcp::Limits limits = {}, QObject *parent = nullptr);
    // Stops every server before it goes (the client's quit), so that none outlives the client.
    ~McpManager() override;

    // Stops every server, then starts each enabled config that has a command, one after another.
    // Never fails: a server that cannot start gets an "error: " status. Yields the tools of the
    // servers that started, in config order. A pass asked for while one runs begins after it.
    QCoro::Task<QList<McpTool>> connect(QList<McpServerConfig> configs);
    // Stops every server and forgets every connection and status.
    QCoro::Task<> disconnectAll();

    // Whether a connection of the latest pass lists a tool of exactly that qualified name (also
    // one whose server ended and is started again by the call).
    bool handles(const QString &qualifiedName) const;
    // Calls the first tool of that qualified name with the agent's arguments and yields its
    // output; "ERROR: no MCP server handles "<name>"" when none lists it. A server that ended, or
    // is being started again, is waited for first. Fails with the time-out text, a JSON-RPC
    // error's text form, or why the server could not be started again.
    QCoro::Task<QString> call(QString qualifiedName, Json arguments);
    // The tools of the servers that run and can be asked, in the order of the connections: what
    // the agent is offered.
    QList<McpTool> tools() const;

    // The outcome of each server's start in the latest pass: "connected (N tools)" or
    // "error: " and the failure's text. Skipped configs have none.
    const QList<std::pair<QString, QString>> &status() const { return m_status; }
    QString statusOf(const QString &name) const;
    // The names of the live connections, in the order they started.
    QStringList connectionNames() const;
    // Process ids of the live servers (for tests and diagnostics).
    QList<qint64> processIds() const;

    const mcp::Limits &limits() const { return m_limits; }

Q_SIGNALS:
    // Between passes: a server ended, broke or was started again, so tools() or a status changed.
    void toolsChanged();

private:
    QCoro::Task<QList<McpTool>> runPass(QList<McpServerConfig> configs);
    // Joins a started connection to the live ones, at `index` (-1: at the end).
    void adopt(mcp::Connection *conn, qsizetype index = -1);
    // Stops a connection that can no longer be used and starts its server again in its place;
    // joins the restart of that connection already under way.
    QCoro::Task<> restart(QPointer<mcp::Connection> old);
    QCoro::Task<> replace(QPointer<mcp::Connection> old);
    void onBroken(QPointer<mcp::Connection> conn);
    void onEnded(QPointer<mcp::Connection> conn, const QString &why);
    void setStatus(const QString &name, const QString &text);

    struct Gate;
    struct Restart {
        const mcp::Connection *key;
        Completion<bool> done;
    };

    mcp::Limits m_limits;
    // Insertion order matters: a call goes to the first connection listing the tool.
    QList<std::pair<QString, mcp::Connection *>> m_connections;
    QList<std::pair<QString, QString>> m_status;
    bool m_passRunning = false;
    quint64 m_epoch = 0; // counts the stops of every server
    std::unique_ptr<Gate> m_gate;
    QList<Restart> m_restarts;
};
