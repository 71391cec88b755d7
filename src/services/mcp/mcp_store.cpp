/*
 * Keeps the user's server list in one preference as the text of a JSON array, loads it in init,
 * and after each add, remove or toggle writes the whole list back and runs a pass through
 * McpManager. reconnect lets one pass run at a time: a request made while a pass runs sets
 * m_passWanted and waits on the Gate's completion, which the running loop takes up and completes
 * after the following pass. m_tools is refreshed from the manager at the end of each pass, and
 * between passes by toolsChanged. connectFromTool turns the agent's mcp_connect arguments into a
 * config, adds it, and builds its answer from the manager's status and m_tools.
 */
#include "services/mcp/mcp_store.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/setting.h"
#include "core/text_util.h"

#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

const Setting<QString> kServers{QStringLiteral("bx_mcp_servers_v1"), QString()};

} // namespace

// The pass that follows the running one: whoever asks for a pass meanwhile waits for it.
struct McpStore::Gate {
    // Whoever asks while a pass runs copies this completion and waits on it; each pass that begins
    // swaps in a fresh one, so later callers wait for the pass after it.
    Completion<bool> next;
};

McpStore::McpStore(mcp::Limits limits, QObject *parent)
    : QObject(parent), m_manager(new McpManager(limits, this)), m_gate(std::make_unique<Gate>())
{
    // A server that ended or was started again between passes: the agent is offered what runs.
    connect(m_manager, &McpManager::toolsChanged, this, [this] {
        if (m_passRunning)
            return; // the pass's end sets them
        m_tools = m_manager->tools();
        Q_EMIT changed();
    });
}

McpStore::~McpStore() = default;

QCoro::Task<> McpStore::init()
{
    // A slot of changed() may delete the store, so the code checks this guard after each emit and
    // each await and returns without touching members once it is gone.
    QPointer<McpStore> self(this);
    if (const std::optional<QString> stored = kServers.find()) {
        // The list is cleared only when a stored value exists; otherwise init keeps whatever
        // m_servers already holds.
        m_servers.clear();
        // Unreadable data ends the reading quietly: the entries before it are kept, and the
        // stored text stays as it is until the next save.
        try {
            const Json list = json::parse(*stored);
            for (const Json &item : json::requireList(list, "servers"))
                m_servers.append(McpServerConfig::fromJson(item));
        } catch (const std::exception &) {
        }
    }
    Q_EMIT changed();
    if (!self)
        co_return;
    const bool anyEnabled = std::any_of(m_servers.cbegin(), m_servers.cend(),
                                        [](const McpServerConfig &c) { return c.enabled; });
    // With no enabled server, no pass runs and the manager is left untouched.
    if (anyEnabled) {
        auto pass = reconnect();
        co_await std::move(pass);
    }
}

QCoro::Task<> McpStore::reconnect()
{
    QPointer<McpStore> self(this);
    // Every request made during one pass shares the same completion, so a single following pass
    // serves all of them; this coroutine returns when that pass ends, or fails with its failure.
    if (m_passRunning) {
        m_passWanted = true;
        Completion<bool> next = m_gate->next;
        co_await next.wait();
        co_return;
    }
    m_passRunning = true;
    m_connecting = true;
    Q_EMIT changed();
    if (!self)
        co_return;
    for (;;) {
        m_passWanted = false;
        // Those who asked while the previous pass ran are served by this one.
        Completion<bool> mine = std::exchange(m_gate->next, Completion<bool>());
        // The list is passed by value, so this pass works on the servers as they are now; a change
        // made during the await is covered by the pass that m_passWanted then asks for.
        auto pass = m_manager->connect(m_servers);
        std::exception_ptr failure;
        try {
            co_await std::move(pass);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // A failed pass clears both flags, fails its own waiters and those queued behind it with
        // the same exception, and starts no further pass even when one was wanted.
        if (failure) {
            m_passRunning = false;
            m_connecting = false;
            Completion<bool> later = m_gate->next;
            Q_EMIT changed();
            mine.fail(failure);
            later.fail(failure);
            std::rethrow_exception(failure);
        }
        // What runs now: a server that ended during the pass is not offered.
        m_tools = m_manager->tools();
        // m_passRunning stays true across the loop. For example, an add and a remove both made
        // during one pass are covered together by a single extra pass over the list as it stands
        // then.
        if (m_passWanted) {
            Q_EMIT changed();
            mine.complete(true);
            if (!self)
                co_return;
            continue;
        }
        m_passRunning = false;
        m_connecting = false;
        Q_EMIT changed();
        mine.complete(true);
        co_return;
    }
}

void McpStore::persist()
{
    Json list = Json::array();
    for (const McpServerConfig &config : m_servers)
        list.push_back(config.toJson());
    kServers.write(json::dumpText(list));
}

QCoro::Task<QString> McpStore::add(McpServerConfig config)
{
    const auto taken = [this](const QString &name) {
        return std::any_of(m_servers.cbegin(), m_servers.cend(),
                           [&name](const McpServerConfig &c) { return c.name == name; });
    };
    QString candidate = config.name;
    // Each candidate is built from the original name, so with "git" and "git-2" already taken the
    // loop tries "git-2" and then settles on "git-3".
    for (int counter = 2; taken(candidate); ++counter)
        candidate = config.name + QLatin1Char('-') + QString::number(counter);
    config.name = candidate;
    m_servers.append(std::move(config));
    persist();
    auto pass = reconnect();
    co_await std::move(pass);
    co_return candidate;
}

QCoro::Task<> McpStore::remove(QString name)
{
    // Removes every config with that name; when none matches, the list is still saved and a pass
    // still runs.
    m_servers.removeIf([&name](const McpServerConfig &c) { return c.name == name; });
    persist();
    auto pass = reconnect();
    co_await std::move(pass);
}

QCoro::Task<> McpStore::toggle(QString name, bool enabled)
{
    // Every config with that name is switched, not just the first one.
    for (McpServerConfig &config : m_servers) {
        if (config.name == name)
            config.enabled = enabled;
    }
    persist();
    auto pass = reconnect();
    co_await std::move(pass);
}

Json McpStore::toolSchemas() const
{
    Json schemas = Json::array({connectSchema()});
    for (const McpTool &tool : m_tools)
        schemas.push_back(tool.schema());
    return schemas;
}

QCoro::Task<QString> McpStore::connectFromTool(Json args)
{
    QPointer<McpStore> self(this);
    try {
        const Json *commandArg = json::present(args, "command");
        // A command that is not text is taken by its text form, and a missing or blank one yields
        // the error text instead of throwing.
        const QString command = text::trimmed(commandArg ? json::textForm(*commandArg) : QString());
        if (command.isEmpty())
            co_return QStringLiteral(R"(ERROR: mcp_connect needs a "command" (e.g. "uvx", "npx", "python").)");
        const QStringList arguments = asStringList(json::member(args, "args"));
        const Json *nameArg = json::present(args, "name");
        QString name = text::trimmed(nameArg ? json::textForm(*nameArg) : QString());
        if (name.isEmpty())
            name = deriveName(command, arguments);

        McpServerConfig config;
        config.name = name;
        config.command = command;
        config.args = arguments;
        auto adding = add(std::move(config));
        const QString saved = co_await std::move(adding);
        if (!self)
            co_return QStringLiteral("ERROR: mcp_connect failed: the client is closing");

        // The answer uses the name that was saved, which may carry a "-N" suffix. The tools of the
        // latest pass are matched on that name, and a server that started with no tools still gets
        // the error text.
        const QString status = m_manager->statusOf(saved);
        QStringList names;
        for (const McpTool &tool : m_tools) {
            if (tool.server == saved)
                names.append(tool.qualifiedName);
        }
        if (!names.isEmpty()) {
            co_return QStringLiteral("Connected MCP server \"") + saved + QStringLiteral("\" (") + status
                + QStringLiteral("). You can now call these tools directly: ") + names.join(QStringLiteral(", "))
                + QLatin1Char('.');
        }
        co_return QStringLiteral("ERROR: connected \"") + saved + QStringLiteral("\" but got no tools (") + status
            + QStringLiteral("). Check the command/args, or that its dependencies (e.g. uv/uvx/npx, or the target "
                             "app) are installed and running.");
    } catch (...) {
        // Every exception becomes an answer here, including a pass failure that reconnect
        // rethrows.
        co_return QStringLiteral("ERROR: mcp_connect failed: ") + errorText(std::current_exception());
    }
}

Json McpStore::connectSchema()
{
    return Json{
        {"name", "mcp_connect"},
        {"description",
         "Connect to an MCP server so its tools become available to you. Provide the launch \"command\" (e.g. "
         "\"uvx\", \"npx\", \"python\") and \"args\" (e.g. [\"blender-mcp\"], or "
         "[\"-y\",\"@modelcontextprotocol/server-filesystem\",\"/path\"]). Returns the tools the server exposes; "
         "afterwards CALL them by their listed mcp_<server>_<tool> names. The connection is SAVED and stays "
         "available in future chats. Use this whenever the user asks to connect to / use an MCP server or an app "
         "that speaks MCP."},
        {"parameters",
         {{"type", "object"},
          {"properties",
           {{"command", {{"type", "string"}, {"description", "launcher, e.g. uvx / npx / python"}}},
            {"args",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "arguments, e.g. [\"blender-mcp\"]"}}},
            {"name", {{"type", "string"}, {"description", "optional friendly name for the server"}}}}},
          {"required", Json::array({"command"})}}}};
}

QStringList McpStore::asStringList(const Json *value)
{
    // Examples: "a  b" gives ["a", "b"], the number 5 gives ["5"], and [1, "x"] gives ["1", "x"].
    if (!value || value->is_null())
        return {};
    if (value->is_array()) {
        QStringList out;
        for (const Json &item : *value)
            out.append(json::textForm(item));
        return out;
    }
    if (!value->is_string())
        return {json::textForm(*value)};
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QString trimmed = text::trimmed(json::textForm(*value));
    if (trimmed.isEmpty())
        return {};
    return trimmed.split(blanks);
}

QString McpStore::deriveName(const QString &command, const QStringList &args)
{
    QString base = command;
    for (const QString &arg : args) {
        // For example, "npx" with ["-y", "@modelcontextprotocol/server-filesystem", "/path"] takes
        // the second argument, keeps "server-filesystem" after the last "/", and drops "server-"
        // to leave "filesystem".
        if (!arg.startsWith(QLatin1Char('-'))) {
            base = arg;
            break;
        }
    }
    base = base.mid(base.lastIndexOf(QLatin1Char('/')) + 1);
    // Only a bare "@name" reaches this check with its "@" intact, because a scoped "@scope/pkg"
    // has already lost it to the cut at the last "/".
    if (base.startsWith(QLatin1Char('@')))
        base.remove(0, 1);
    // QString::remove drops every occurrence of each text, not just the first, so "blender-mcp"
    // becomes "blender".
    base.remove(QStringLiteral("server-"));
    base.remove(QStringLiteral("-mcp"));
    base.remove(QStringLiteral("mcp-"));
    static const QRegularExpression other(QStringLiteral("[^a-zA-Z0-9_-]"));
    base.remove(other);
    // When nothing is left after the removals, for example a name made only of dropped characters,
    // the name falls back to "mcp".
    return base.isEmpty() ? QStringLiteral("mcp") : base;
}

#include "moc_mcp_store.cpp"
