#include "services/mcp/mcp.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/text_util.h"
#include "services/executor/executor.h"
#include "services/process_runner.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

// ---- saved servers and presets

Json McpServerConfig::toJson() const
{
    Json env = Json::object();
    for (const auto &[key, value] : this->env)
        env[json::toStd(key)] = json::toStd(value);
    return Json{{"name", json::toStd(name)},
                {"command", json::toStd(command)},
                {"args", json::of(args)},
                {"env", std::move(env)},
                {"enabled", enabled}};
}

McpServerConfig McpServerConfig::fromJson(const Json &value)
{
    json::requireMap(value, "McpServerConfig");
    McpServerConfig config;
    config.name = json::strictText(value, "name");
    config.command = json::strictText(value, "command");
    if (const Json *args = json::strictList(value, "args")) {
        for (const Json &arg : *args)
            config.args.append(json::textForm(arg));
    }
    if (const Json *env = json::strictMap(value, "env")) {
        for (auto it = env->begin(); it != env->end(); ++it)
            config.env.emplace_back(json::toQString(it.key()), json::textForm(it.value()));
    }
    config.enabled = json::strictBool(value, "enabled", true);
    return config;
}

const QList<McpPreset> &McpPreset::all()
{
    static const QList<McpPreset> presets{
        {QStringLiteral("filesystem"),
         QStringLiteral("npx"),
         {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-filesystem"), QStringLiteral(".")},
         QStringLiteral("Read/write files under a path")},
        {QStringLiteral("git"),
         QStringLiteral("uvx"),
         {QStringLiteral("mcp-server-git")},
         QStringLiteral("Git status/diff/log/commit")},
        {QStringLiteral("fetch"),
         QStringLiteral("uvx"),
         {QStringLiteral("mcp-server-fetch")},
         QStringLiteral("Fetch a URL as markdown")},
        {QStringLiteral("memory"),
         QStringLiteral("npx"),
         {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-memory")},
         QStringLiteral("A knowledge-graph memory")},
        {QStringLiteral("sequential-thinking"),
         QStringLiteral("npx"),
         {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-sequential-thinking")},
         QStringLiteral("Structured step-by-step reasoning")},
        {QStringLiteral("github"),
         QStringLiteral("npx"),
         {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-github")},
         QStringLiteral("GitHub repos/issues/PRs (set GITHUB_TOKEN in env)")},
    };
    return presets;
}

Json McpTool::schema() const
{
    return Json{{"name", json::toStd(qualifiedName)},
                {"description", json::toStd(description)},
                {"parameters", inputSchema}};
}

namespace mcp {

// ---- environment, program lookup and names

namespace {

QStringList pathPieces(const QProcessEnvironment &env)
{
    return env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

} // namespace

QProcessEnvironment augmentedEnv(const McpServerConfig::Env &configEnv, const QProcessEnvironment &base)
{
    QProcessEnvironment env = base;
    const QString home = env.value(QStringLiteral("HOME"));
    QStringList path = pathPieces(env);
    const QStringList extra{home + QStringLiteral("/.local/bin"), QStringLiteral("/usr/local/bin"),
                            home + QStringLiteral("/.cargo/bin"), QStringLiteral("/snap/bin"),
                            QStringLiteral("/opt/homebrew/bin"),  QStringLiteral("/usr/bin")};
    for (const QString &folder : extra) {
        if (!path.contains(folder))
            path.append(folder);
    }
    env.insert(QStringLiteral("PATH"), path.join(QLatin1Char(':')));
    for (const auto &[key, value] : configEnv)
        env.insert(key, value);
    return env;
}

QString resolveCommand(const QString &command, const QProcessEnvironment &env)
{
    if (command.contains(QLatin1Char('/')))
        return command;
    // An executable file: a folder or a plain file of that name earlier on PATH does not count.
    const QString found = QStandardPaths::findExecutable(command, pathPieces(env));
    return found.isEmpty() ? command : found;
}

QString clean(const QString &name)
{
    static const QRegularExpression other(QStringLiteral("[^a-zA-Z0-9_]"));
    QString out = name;
    return out.replace(other, QStringLiteral("_"));
}

QString qualify(const QString &server, const QString &tool)
{
    const QString name = QStringLiteral("mcp_") + clean(server) + QLatin1Char('_') + clean(tool);
    return name.left(64);
}

// ---- one connection

namespace {

// A failure with the text the caller shows (a time-out, a JSON-RPC error's text form).
class McpError : public std::runtime_error {
public:
    explicit McpError(const QString &text) : std::runtime_error(text.toStdString()) {}
};

// Settles a completion from the event loop, so that its awaiter never resumes inside a signal of
// the process or of a timer (it may stop and delete the connection that emitted it).
template<typename T>
void settleLater(Completion<T> done, T value)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done, value = std::move(value)]() mutable { done.complete(std::move(value)); },
        Qt::QueuedConnection);
}

template<typename T>
void failLater(Completion<T> done, const QString &text)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done, text]() mutable { done.fail(std::make_exception_ptr(McpError(text))); },
        Qt::QueuedConnection);
}

const Json &defaultSchema()
{
    static const Json schema{{"type", "object"}, {"properties", Json::object()}};
    return schema;
}

} // namespace

// One live server. A new one is made for every start: ids, the read buffer and the pending
// requests are never shared or carried over.
class Connection : public QObject {
    Q_OBJECT
public:
    Connection(McpServerConfig config, Limits limits, QObject *parent)
        : QObject(parent), m_config(std::move(config)), m_limits(limits)
    {
    }
    ~Connection() override;

    const McpServerConfig &config() const { return m_config; }
    const QList<McpTool> &tools() const { return m_tools; }
    qint64 processId() const { return m_pid; }

    // Starts the server, initialises it and lists its tools; fails with the reason.
    QCoro::Task<> start();
    // Closes the server's standard input, then terminates its process group, then kills it,
    // each after its grace time; whatever the group still holds is killed at the end.
    QCoro::Task<> stop();
    QCoro::Task<QString> call(QString toolName, Json arguments);
    // Called (from the event loop) once the connection can no longer be read: an over-long line.
    // Set once the connection is adopted: a server that breaks while starting is not started
    // again.
    void setOnBroken(std::function<void()> onBroken) { m_onBroken = std::move(onBroken); }
    // Called (from the event loop) when the server ends without being stopped, with what
    // happened ("the server exited with code 3").
    void setOnEnded(std::function<void(QString)> onEnded) { m_onEnded = std::move(onEnded); }
    // Whether requests can still be sent: the server runs and its output can be read.
    bool usable() const { return !m_broken && !m_exited; }
    bool broken() const { return m_broken.has_value(); }
    QString brokenReason() const { return m_broken.value_or(QString()); }

    // The same ending for many servers at once, waiting on this thread: at the client's quit,
    // when no event loop runs any more.
    static void stopAllNow(const QList<Connection *> &connections, const Limits &limits);

private:
    struct Pending {
        QString method;
        Completion<Json> done;
        QDeadlineTimer deadline; // renewed by each progress report, when the request asked for them
        QDeadlineTimer ceiling;  // never renewed
        bool tracksProgress = false;
        bool progressed = false;
    };

    // With `progress`, the request asks for progress reports under its id as the token.
    QCoro::Task<Json> request(QString method, Json params, bool progress = false);
    void watchDeadline(qint64 id, qint64 ms);
    QString timedOutText(const Pending &pending) const;
    void onProgress(const Json &message);
    void notify(const QString &method, Json params);
    void send(const Json &message);
    void onReadable();
    void handleLine(QByteArrayView line);
    // Fails every request whose time is up: also checked as output arrives, so that a flood of
    // output never holds a time limit back.
    void expireOverdue();
    void lineTooLong();
    QString brokenText(const QString &method) const;
    void onFinished();
    QCoro::Task<bool> waitExit(int ms);
    bool running() const { return m_process && m_process->state() != QProcess::NotRunning; }
    static QString exitedText(const QString &method);

    McpServerConfig m_config;
    Limits m_limits;
    QProcess *m_process = nullptr;
    qint64 m_pid = 0;
    std::map<qint64, Pending> m_pending;
    qint64 m_lastId = 0;
    QByteArray m_buffer;             // output that does not end in a line break yet (at most maxLineBytes)
    bool m_discarding = false;       // within an over-long line: dropped up to its line break
    std::optional<QString> m_broken; // why nothing more is read or asked
    std::function<void()> m_onBroken;
    std::function<void(QString)> m_onEnded;
    QList<McpTool> m_tools;
    Completion<bool> m_started;
    bool m_exited = false;
    bool m_stopping = false; // ended by us: not reported as ending by itself
    QList<Completion<bool>> m_exitWaiters;
};

namespace {

// After SIGKILL, how long a stop waits for the child to be reaped.
constexpr int ReapWaitMs = 2000;

// The output of a tools/call answer: its content items joined by line breaks, "ERROR: " in
// front when the tool reports its own failure.
QString callText(const Json &answer)
{
    QStringList pieces;
    if (const Json *content = json::present(answer, "content")) {
        for (const Json &item : json::requireList(*content, "content")) {
            json::requireMap(item, "content item");
            if (json::member(item, "type") && *json::member(item, "type") == "text") {
                const Json *text = json::present(item, "text");
                pieces.append(text ? json::textForm(*text) : QString());
            } else {
                pieces.append(json::dumpText(item));
            }
        }
    }
    QString out = pieces.join(QLatin1Char('\n'));
    if (json::boolOr(answer, "isError"))
        out.prepend(QStringLiteral("ERROR: "));
    // An observation as long as any other tool's.
    return executor::headWithMarker(out, executor::cap::mcp);
}

QList<McpTool> readTools(const QString &server, const Json &answer)
{
    QList<McpTool> tools;
    const Json *list = json::strictList(answer, "tools");
    if (!list)
        return tools;
    for (const Json &item : *list) {
        json::requireMap(item, "tool");
        McpTool tool;
        tool.server = server;
        const Json *name = json::present(item, "name");
        tool.name = name ? json::textForm(*name) : QString();
        tool.qualifiedName = qualify(server, tool.name);
        const Json *description = json::present(item, "description");
        tool.description = description ? json::textForm(*description) : QString();
        const Json *schema = json::strictMap(item, "inputSchema");
        tool.inputSchema = schema ? *schema : defaultSchema();
        tools.append(std::move(tool));
    }
    return tools;
}

} // namespace

Connection::~Connection()
{
    failLater(m_started, QStringLiteral("MCP server stopped"));
    for (auto &[id, pending] : m_pending)
        failLater(pending.done, exitedText(pending.method));
    m_pending.clear();
    for (Completion<bool> &waiter : m_exitWaiters)
        settleLater(waiter, true);
    if (!running())
        return;
    // Still running (its owner went without stopping it): a running QProcess's destructor would
    // wait for the child, so the process frees itself once the killed child is reaped.
    QProcess *process = m_process;
    QObject::disconnect(process, nullptr, this, nullptr);
    process->setParent(nullptr);
    const qint64 pid = m_pid;
    proc::signalGroup(pid, process, true);
    QObject::connect(process, &QProcess::finished, process, [process] { process->deleteLater(); });
}

QString Connection::exitedText(const QString &method)
{
    return QStringLiteral("MCP ") + method + QStringLiteral(" failed: the server exited");
}

QCoro::Task<> Connection::start()
{
    QPointer<Connection> self(this);
    const QProcessEnvironment env = augmentedEnv(m_config.env);
    m_process = new QProcess(this);
    m_process->setProgram(resolveCommand(m_config.command, env));
    m_process->setArguments(m_config.args);
    m_process->setProcessEnvironment(env);
    // Dropped unread: a chatty server never fills a pipe and stalls.
    m_process->setStandardErrorFile(QProcess::nullDevice());
    proc::startInOwnGroup(m_process);

    QObject::connect(m_process, &QProcess::started, this, [this] {
        m_pid = m_process->processId();
        settleLater(m_started, true);
    });
    QObject::connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            failLater(m_started, m_process->errorString());
    });
    QObject::connect(m_process, &QProcess::readyReadStandardOutput, this, [this] { onReadable(); });
    QObject::connect(m_process, &QProcess::finished, this, [this] { onFinished(); });
    m_process->start(QIODevice::ReadWrite);
    Completion<bool> started = m_started;
    co_await started.wait();
    if (!self)
        throw McpError(QStringLiteral("MCP server stopped"));

    Json init{{"protocolVersion", "2024-11-05"},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "Brindlet"}, {"version", "1.0"}}}};
    auto initializing = request(QStringLiteral("initialize"), std::move(init));
    co_await std::move(initializing);
    if (!self)
        throw McpError(QStringLiteral("MCP server stopped"));
    notify(QStringLiteral("notifications/initialized"), Json::object());
    auto listing = request(QStringLiteral("tools/list"), Json::object());
    const Json answer = co_await std::move(listing);
    if (!self)
        throw McpError(QStringLiteral("MCP server stopped"));
    m_tools = readTools(m_config.name, answer);
}

QCoro::Task<> Connection::stop()
{
    m_stopping = true;
    if (!m_process)
        co_return;
    QPointer<Connection> self(this);
    if (running()) {
        m_process->closeWriteChannel();
        bool ended = co_await waitExit(m_limits.closeGraceMs);
        if (!self)
            co_return;
        if (!ended) {
            proc::signalGroup(m_pid, m_process, false);
            ended = co_await waitExit(m_limits.termGraceMs);
            if (!self)
                co_return;
        }
        if (!ended) {
            proc::signalGroup(m_pid, m_process, true);
            co_await waitExit(ReapWaitMs);
            if (!self)
                co_return;
        }
    }
    // The leader is gone; whatever it started in its group goes too.
    proc::signalGroup(m_pid, m_process, true);
}

void Connection::stopAllNow(const QList<Connection *> &connections, const Limits &limits)
{
    const auto waitAll = [&connections](int ms) {
        const QDeadlineTimer deadline(ms);
        for (Connection *c : connections) {
            if (c->running())
                c->m_process->waitForFinished(int(qMax<qint64>(1, deadline.remainingTime())));
        }
    };
    for (Connection *c : connections) {
        c->m_stopping = true;
        if (c->running())
            c->m_process->closeWriteChannel();
    }
    waitAll(limits.closeGraceMs);
    for (Connection *c : connections) {
        if (c->running())
            proc::signalGroup(c->m_pid, c->m_process, false);
    }
    waitAll(limits.termGraceMs);
    for (Connection *c : connections) {
        if (c->m_process)
            proc::signalGroup(c->m_pid, c->m_process, true);
    }
    waitAll(ReapWaitMs);
}

QCoro::Task<bool> Connection::waitExit(int ms)
{
    if (m_exited || !running())
        co_return true;
    Completion<bool> done;
    m_exitWaiters.append(done);
    QTimer::singleShot(ms, QCoreApplication::instance(), [done]() mutable { done.complete(false); });
    const bool ended = co_await done.wait();
    co_return ended;
}

QCoro::Task<QString> Connection::call(QString toolName, Json arguments)
{
    Json params{{"name", json::toStd(toolName)}, {"arguments", std::move(arguments)}};
    // A tool that reports progress is still working: each report renews its wait.
    auto calling = request(QStringLiteral("tools/call"), std::move(params), true);
    const Json answer = co_await std::move(calling);
    co_return callText(answer);
}

QCoro::Task<Json> Connection::request(QString method, Json params, bool progress)
{
    const qint64 id = ++m_lastId;
    Completion<Json> done;
    if (m_broken) {
        failLater(done, brokenText(method));
    } else if (m_exited) {
        failLater(done, exitedText(method));
    } else {
        // Precise: a coarse timer may fire 5% late.
        Pending pending{method, done, QDeadlineTimer(m_limits.requestMs, Qt::PreciseTimer),
                        QDeadlineTimer(qMax(m_limits.requestMs, m_limits.progressCeilingMs), Qt::PreciseTimer),
                        progress};
        m_pending.emplace(id, std::move(pending));
        if (progress && params.is_object())
            params["_meta"] = Json{{"progressToken", id}};
        send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", json::toStd(method)}, {"params", std::move(params)}});
        watchDeadline(id, m_limits.requestMs);
    }
    // Nothing of this connection is touched after the wait: it may be gone by then.
    const Json answer = co_await done.wait();
    co_return answer;
}

void Connection::watchDeadline(qint64 id, qint64 ms)
{
    QTimer::singleShot(std::chrono::milliseconds(qMax<qint64>(1, ms)), Qt::PreciseTimer, this, [this, id] {
        const auto it = m_pending.find(id);
        if (it == m_pending.end())
            return;
        if (!it->second.deadline.hasExpired()) {
            // Renewed by progress meanwhile.
            watchDeadline(id, it->second.deadline.remainingTime());
            return;
        }
        const Pending pending = std::move(it->second);
        m_pending.erase(it);
        failLater(pending.done, timedOutText(pending));
    });
}

QString Connection::timedOutText(const Pending &pending) const
{
    QString text = QStringLiteral("MCP ") + pending.method + QStringLiteral(" timed out");
    if (pending.progressed && pending.ceiling.hasExpired()) {
        const int ms = qMax(m_limits.requestMs, m_limits.progressCeilingMs);
        const QString span = ms % 60000 == 0 ? QStringLiteral("%1 min").arg(ms / 60000)
                                             : QStringLiteral("%1 s").arg(QString::number(ms / 1000.0, 'g', 4));
        text += QStringLiteral(": still reporting progress after %1, the longest a call may take").arg(span);
    }
    return text;
}

void Connection::onProgress(const Json &message)
{
    const Json *params = json::present(message, "params");
    if (!params || !params->is_object())
        return;
    const auto token = params->find("progressToken");
    // Our tokens are the requests' ids.
    if (token == params->end() || !token->is_number_integer())
        return;
    if (token->is_number_unsigned() && token->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        return;
    const auto it = m_pending.find(token->get<qint64>());
    if (it == m_pending.end() || !it->second.tracksProgress || it->second.ceiling.hasExpired())
        return;
    Pending &pending = it->second;
    pending.deadline = QDeadlineTimer(qMin<qint64>(m_limits.requestMs, pending.ceiling.remainingTime()),
                                      Qt::PreciseTimer);
    pending.progressed = true;
}

void Connection::notify(const QString &method, Json params)
{
    send(Json{{"jsonrpc", "2.0"}, {"method", json::toStd(method)}, {"params", std::move(params)}});
}

void Connection::send(const Json &message)
{
    if (!running())
        return;
    QByteArray line = json::dump(message);
    line.append('\n');
    m_process->write(line);
}

void Connection::onReadable()
{
    const QByteArray chunk = m_process->readAllStandardOutput();
    expireOverdue();
    if (m_broken)
        return; // drained and dropped until the server is stopped
    const qsizetype max = m_limits.maxLineBytes;
    qsizetype from = 0;
    while (from < chunk.size()) {
        const qsizetype end = chunk.indexOf('\n', from);
        if (m_discarding) {
            if (end < 0)
                return;
            m_discarding = false;
            from = end + 1;
            continue;
        }
        const qsizetype piece = (end < 0 ? chunk.size() : end) - from;
        if (m_buffer.size() + piece > max) {
            // Never held whole: the rest of the line is dropped as it comes.
            m_buffer.clear();
            m_buffer.squeeze();
            m_discarding = end < 0;
            lineTooLong();
            return;
        }
        if (end < 0) {
            m_buffer.append(QByteArrayView(chunk).sliced(from));
            return;
        }
        if (m_buffer.isEmpty()) {
            handleLine(QByteArrayView(chunk).sliced(from, piece));
        } else {
            m_buffer.append(QByteArrayView(chunk).sliced(from, piece));
            handleLine(m_buffer);
            m_buffer.clear();
        }
        from = end + 1;
    }
}

void Connection::expireOverdue()
{
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (!it->second.deadline.hasExpired()) {
            ++it;
            continue;
        }
        failLater(it->second.done, timedOutText(it->second));
        it = m_pending.erase(it);
    }
}

void Connection::lineTooLong()
{
    const qsizetype mib = 1024 * 1024;
    const QString size = m_limits.maxLineBytes % mib == 0 ? QStringLiteral("%1 MiB").arg(m_limits.maxLineBytes / mib)
                                                          : QStringLiteral("%1 bytes").arg(m_limits.maxLineBytes);
    m_broken = QStringLiteral("the server sent a line longer than %1").arg(size);
    // The line was an answer to one of them, or to none: none can be told apart any more.
    for (auto &[id, pending] : m_pending)
        failLater(pending.done, brokenText(pending.method));
    m_pending.clear();
    if (m_onBroken)
        QMetaObject::invokeMethod(this, m_onBroken, Qt::QueuedConnection);
}

QString Connection::brokenText(const QString &method) const
{
    // Only a connected server is started again; one that breaks while starting fails its start.
    return QStringLiteral("MCP ") + method + QStringLiteral(" failed: ") + *m_broken
           + (m_onBroken ? QStringLiteral("; it is started again") : QString());
}

void Connection::handleLine(QByteArrayView bytes)
{
    try {
        const QString line = text::trimmed(QString::fromUtf8(bytes));
        if (line.isEmpty())
            return;
        const std::optional<Json> parsed = json::tryParse(line.toUtf8());
        if (!parsed || !parsed->is_object())
            return;
        // Log lines, and the server's own requests and notifications (a "method", whatever their
        // id), are not answers; a progress report renews the wait of the call it is for.
        if (const auto method = parsed->find("method"); method != parsed->end()) {
            if (*method == "notifications/progress" && !parsed->contains("id"))
                onProgress(*parsed);
            return;
        }
        const Json &message = *parsed;
        const auto idIt = message.find("id");
        if (idIt == message.end() || !idIt->is_number_integer())
            return;
        if (idIt->is_number_unsigned() && idIt->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            return;
        const auto it = m_pending.find(idIt->get<qint64>());
        if (it == m_pending.end())
            return;
        const Pending pending = std::move(it->second);
        m_pending.erase(it);
        if (const Json *error = json::present(message, "error")) {
            failLater(pending.done, json::textForm(*error));
            return;
        }
        const Json *result = json::present(message, "result");
        if (!result) {
            settleLater(pending.done, Json::object());
        } else if (result->is_object()) {
            settleLater(pending.done, *result);
        } else {
            // Failed now rather than left to its time limit.
            failLater(pending.done, QStringLiteral("MCP ") + pending.method
                                        + QStringLiteral(" answered with a result that is not an object"));
        }
    } catch (...) {
        // A line that cannot be handled is dropped like any other stray line.
    }
}

void Connection::onFinished()
{
    onReadable();
    m_exited = true;
    // A server that ended answers nothing more: its callers hear so at once.
    for (auto &[id, pending] : m_pending)
        failLater(pending.done, exitedText(pending.method));
    m_pending.clear();
    for (Completion<bool> &waiter : m_exitWaiters)
        settleLater(waiter, true);
    m_exitWaiters.clear();
    if (m_stopping || !m_onEnded)
        return;
    const QString why = m_process->exitStatus() == QProcess::CrashExit
                            ? QStringLiteral("the server crashed")
                            : QStringLiteral("the server exited with code %1").arg(m_process->exitCode());
    QMetaObject::invokeMethod(
        this, [this, why] { m_onEnded(why); }, Qt::QueuedConnection);
}

} // namespace mcp

// ---- the manager

// Completes when the running pass ends; a pass asked for meanwhile waits for it.
struct McpManager::Gate {
    Completion<bool> ended;
};

McpManager::McpManager(mcp::Limits limits, QObject *parent)
    : QObject(parent), m_limits(limits), m_gate(std::make_unique<Gate>())
{
}

McpManager::~McpManager()
{
    // Also the connections still starting or stopping: every one is a child.
    mcp::Connection::stopAllNow(findChildren<mcp::Connection *>(Qt::FindDirectChildrenOnly), m_limits);
}

QCoro::Task<QList<McpTool>> McpManager::connect(QList<McpServerConfig> configs)
{
    QPointer<McpManager> self(this);
    // One pass at a time: a pass that stopped the servers it knew of while an older one was still
    // starting more would leave those running, unknown to anyone.
    while (m_passRunning) {
        Completion<bool> ended = m_gate->ended;
        co_await ended.wait();
        if (!self)
            co_return {};
    }
    m_passRunning = true;
    m_gate->ended = Completion<bool>();
    auto pass = runPass(std::move(configs));
    QList<McpTool> tools;
    std::exception_ptr failure;
    try {
        tools = co_await std::move(pass);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        m_passRunning = false;
        mcp::settleLater(m_gate->ended, true);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return tools;
}

QCoro::Task<QList<McpTool>> McpManager::runPass(QList<McpServerConfig> configs)
{
    QPointer<McpManager> self(this);
    auto stopping = disconnectAll();
    co_await std::move(stopping);
    if (!self)
        co_return {};
    QList<McpTool> result;
    for (const McpServerConfig &config : configs) {
        if (!config.enabled || text::trimmed(config.command).isEmpty())
            continue;
        QPointer<mcp::Connection> conn = new mcp::Connection(config, m_limits, this);
        std::exception_ptr failure;
        try {
            auto starting = conn->start();
            co_await std::move(starting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || !conn)
            co_return {};
        if (failure) {
            auto halting = conn->stop();
            co_await std::move(halting);
            if (!self)
                co_return {};
            if (conn)
                conn->deleteLater();
            setStatus(config.name, QStringLiteral("error: ") + errorText(failure));
            continue;
        }
        // A second entry of the same name replaces the first: that server is stopped, not
        // orphaned, and its tools are no longer offered.
        for (qsizetype i = 0; i < m_connections.size(); ++i) {
            if (m_connections[i].first != config.name)
                continue;
            QPointer<mcp::Connection> older = m_connections.takeAt(i).second;
            result.removeIf([&config](const McpTool &tool) { return tool.server == config.name; });
            auto halting = older->stop();
            co_await std::move(halting);
            if (!self || !conn)
                co_return {};
            if (older)
                older->deleteLater();
            break;
        }
        adopt(conn.data());
        result += conn->tools();
        setStatus(config.name, QStringLiteral("connected (%1 tools)").arg(conn->tools().size()));
    }
    co_return result;
}

void McpManager::adopt(mcp::Connection *conn, qsizetype index)
{
    const QPointer<mcp::Connection> guarded(conn);
    conn->setOnBroken([this, guarded] { onBroken(guarded); });
    conn->setOnEnded([this, guarded](const QString &why) { onEnded(guarded, why); });
    const std::pair<QString, mcp::Connection *> entry{conn->config().name, conn};
    if (index < 0 || index > m_connections.size())
        m_connections.append(entry);
    else
        m_connections.insert(index, entry);
}

void McpManager::onBroken(QPointer<mcp::Connection> conn)
{
    if (!conn)
        return;
    setStatus(conn->config().name,
              QStringLiteral("error: ") + conn->brokenReason() + QStringLiteral("; it is being started again"));
    Q_EMIT toolsChanged();
    async::spawn(restart(conn));
}

void McpManager::onEnded(QPointer<mcp::Connection> conn, const QString &why)
{
    // A broken server is being started again already.
    if (!conn || conn->broken())
        return;
    const bool live = std::any_of(m_connections.cbegin(), m_connections.cend(),
                                  [&conn](const auto &entry) { return entry.second == conn.data(); });
    if (!live)
        return;
    setStatus(conn->config().name, QStringLiteral("error: ") + why
                                       + QStringLiteral("; it is started again when one of its tools is called"));
    Q_EMIT toolsChanged();
}

QCoro::Task<> McpManager::restart(QPointer<mcp::Connection> old)
{
    if (!old)
        co_return;
    for (const Restart &running : m_restarts) {
        if (running.key == old.data()) {
            Completion<bool> done = running.done;
            co_await done.wait();
            co_return;
        }
    }
    QPointer<McpManager> self(this);
    const mcp::Connection *key = old.data();
    Completion<bool> done;
    m_restarts.append(Restart{key, done});
    std::exception_ptr failure;
    try {
        auto replacing = replace(old);
        co_await std::move(replacing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        m_restarts.removeIf([key](const Restart &r) { return r.key == key; });
    // Those who waited look the server up again, whatever happened.
    mcp::settleLater(done, true);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> McpManager::replace(QPointer<mcp::Connection> old)
{
    QPointer<McpManager> self(this);
    // Like a pass, one at a time with passes: a pass meanwhile may already have replaced it.
    while (m_passRunning) {
        Completion<bool> ended = m_gate->ended;
        co_await ended.wait();
        if (!self)
            co_return;
    }
    const auto live = [this, &old] {
        for (qsizetype i = 0; i < m_connections.size(); ++i) {
            if (old && m_connections[i].second == old.data())
                return i;
        }
        return qsizetype(-1);
    };
    if (live() < 0)
        co_return;
    m_passRunning = true;
    m_gate->ended = Completion<bool>();
    const quint64 epoch = m_epoch;
    const McpServerConfig config = old->config();
    auto halting = old->stop();
    co_await std::move(halting);
    if (!self)
        co_return;
    const qsizetype index = live();
    if (index >= 0)
        m_connections.removeAt(index);
    if (old)
        old->deleteLater();
    QPointer<mcp::Connection> fresh = new mcp::Connection(config, m_limits, this);
    std::exception_ptr failure;
    try {
        auto starting = fresh->start();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Everything was stopped meanwhile: the new server is not wanted either.
    if (!failure && fresh && epoch != m_epoch)
        failure = std::make_exception_ptr(std::runtime_error("MCP server stopped"));
    if (failure || !fresh) {
        if (fresh) {
            auto stopping = fresh->stop();
            co_await std::move(stopping);
            if (!self)
                co_return;
            if (fresh)
                fresh->deleteLater();
        }
        // Kept out, as a server whose start failed in a pass: the user's reconnect tries again.
        if (epoch == m_epoch)
            setStatus(config.name, QStringLiteral("error: ")
                                       + (failure ? errorText(failure) : QStringLiteral("MCP server stopped")));
    } else {
        adopt(fresh.data(), index);
        setStatus(config.name, QStringLiteral("connected (%1 tools)").arg(fresh->tools().size()));
    }
    m_passRunning = false;
    mcp::settleLater(m_gate->ended, true);
    Q_EMIT toolsChanged();
}

QCoro::Task<> McpManager::disconnectAll()
{
    QPointer<McpManager> self(this);
    ++m_epoch;
    const auto connections = std::exchange(m_connections, {});
    m_status.clear();
    QList<QPointer<mcp::Connection>> stopped;
    std::vector<QCoro::Task<>> stops;
    for (const auto &[name, conn] : connections) {
        stopped.append(conn);
        stops.push_back(conn->stop()); // they run side by side
    }
    for (QCoro::Task<> &halting : stops)
        co_await std::move(halting);
    if (!self)
        co_return;
    for (const QPointer<mcp::Connection> &conn : stopped) {
        if (conn)
            conn->deleteLater();
    }
}

bool McpManager::handles(const QString &qualifiedName) const
{
    for (const auto &[name, conn] : m_connections) {
        for (const McpTool &tool : conn->tools()) {
            if (tool.qualifiedName == qualifiedName)
                return true;
        }
    }
    return false;
}

QCoro::Task<QString> McpManager::call(QString qualifiedName, Json arguments)
{
    QPointer<McpManager> self(this);
    bool restarted = false;
    QString server;
    for (;;) {
        mcp::Connection *found = nullptr;
        QString toolName;
        for (const auto &[name, conn] : m_connections) {
            for (const McpTool &tool : conn->tools()) {
                if (tool.qualifiedName == qualifiedName) {
                    found = conn;
                    toolName = tool.name;
                    break;
                }
            }
            if (found)
                break;
        }
        if (!found) {
            const QString status = restarted ? statusOf(server) : QString();
            if (status.startsWith(QLatin1String("error: ")))
                throw mcp::McpError(
                    QStringLiteral("MCP server \"%1\" could not be started again: %2").arg(server, status.mid(7)));
            co_return QStringLiteral("ERROR: no MCP server handles \"") + qualifiedName + QLatin1Char('"');
        }
        if (found->usable()) {
            auto calling = found->call(toolName, std::move(arguments));
            const QString text = co_await std::move(calling);
            co_return text;
        }
        // Ended or broken: started again (once for this call), then looked up anew.
        if (restarted) {
            const QString status = statusOf(server);
            throw mcp::McpError(QStringLiteral("MCP tools/call failed: ")
                                + (status.startsWith(QLatin1String("error: "))
                                       ? status.mid(7)
                                       : QStringLiteral("the server could not be started again")));
        }
        restarted = true;
        server = found->config().name;
        auto restarting = restart(found);
        co_await std::move(restarting);
        if (!self)
            throw mcp::McpError(QStringLiteral("MCP tools/call failed: the client is closing"));
    }
}

QList<McpTool> McpManager::tools() const
{
    QList<McpTool> out;
    for (const auto &[name, conn] : m_connections) {
        if (conn->usable())
            out += conn->tools();
    }
    return out;
}

QString McpManager::statusOf(const QString &name) const
{
    for (const auto &[server, text] : m_status) {
        if (server == name)
            return text;
    }
    return {};
}

QStringList McpManager::connectionNames() const
{
    QStringList names;
    for (const auto &[name, conn] : m_connections)
        names.append(name);
    return names;
}

QList<qint64> McpManager::processIds() const
{
    QList<qint64> pids;
    for (const auto &[name, conn] : m_connections)
        pids.append(conn->processId());
    return pids;
}

void McpManager::setStatus(const QString &name, const QString &text)
{
    for (auto &[server, status] : m_status) {
        if (server == name) {
            status = text;
            return;
        }
    }
    m_status.append({name, text});
}

#include "mcp.moc"
#include "moc_mcp.cpp"
