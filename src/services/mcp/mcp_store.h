#pragma once

#include "core/json_util.h"
#include "services/mcp/mcp.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

// The user's saved MCP servers (preference bx_mcp_servers_v1) and the manager that keeps them
// running: after loading and after every change of the list, every server is stopped and every
// enabled one started again. It also answers the agent's mcp_connect tool.
class McpStore : public QObject {
    Q_OBJECT
public:
    explicit McpStore(mcp::Limits limits = {}, QObject *parent = nullptr);
    ~McpStore() override;

    // Loads the saved list, notifies, and runs a pass when any server is enabled.
    QCoro::Task<> init();
    // One connection pass over the whole list. Passes run one at a time: the requests that come
    // while one runs are served together by one pass that follows it.
    QCoro::Task<> reconnect();
    // Saves the config under a unique name (a second "git" becomes "git-2"), then reconnects;
    // yields the name saved.
    QCoro::Task<QString> add(McpServerConfig config);
    // Each saves the list, then reconnects, even when nothing changed.
    QCoro::Task<> remove(QString name);
    QCoro::Task<> toggle(QString name, bool enabled);

    // The mcp_connect schema, then the schema of every tool of the latest pass.
    Json toolSchemas() const;
    // The agent's mcp_connect: adds the server it names and reports its tools. Never fails: a
    // failure is a text that begins "ERROR".
    QCoro::Task<QString> connectFromTool(Json args);

    const QList<McpServerConfig> &servers() const { return m_servers; }
    const QList<McpTool> &tools() const { return m_tools; }
    bool connecting() const { return m_connecting; }
    McpManager *manager() const { return m_manager; }

    // The rules behind mcp_connect, visible for tests.
    static Json connectSchema();
    // "args" as the agent gave it: a list by its items' text forms, a text split at runs of white
    // space, absent or null as none, anything else as one item.
    static QStringList asStringList(const Json *value);
    // A name from the first argument that is no option (else the command): its last path part
    // without a leading "@", "server-", "-mcp", "mcp-" or characters outside [a-zA-Z0-9_-].
    static QString deriveName(const QString &command, const QStringList &args);

Q_SIGNALS:
    void changed();

private:
    struct Gate;

    void persist();

    QList<McpServerConfig> m_servers;
    McpManager *m_manager;
    QList<McpTool> m_tools;
    bool m_connecting = false;
    bool m_passRunning = false;
    bool m_passWanted = false;
    std::unique_ptr<Gate> m_gate;
};
