#pragma once

#include "core/json_util.h"
#include "services/process_runner.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class ApiSession;

// What a tool reports to the agent, and whether it did what was asked.
struct ToolExecResult {
    QString observation;
    bool success = false;

    // {"observation": text, "success": boolean}, keys in that order.
    Json toJson() const;
};

namespace executor {

// ---- result conventions ----
// A failure or a refusal to act: "ERROR: " and the text, success false.
ToolExecResult failure(const QString &text);
// A request served in a nearby way instead: "NOTE: " and the text, success true.
ToolExecResult note(const QString &text);
// A command that needs the administrator password, given none: "BLOCKED: " and the text.
ToolExecResult blocked(const QString &text);
// The answer to a name outside the tools: ERROR: unknown client tool "<name>".
ToolExecResult unknownTool(const QString &name);

// The tools the user is asked to confirm: the twelve risky machine tools and mcp_connect (it
// starts a program the agent names); everything else (read-only tools, MCP tools) is not risky.
bool isRiskyTool(const QString &name);

// ---- argument readers; every key is optional, and absent or null takes the default ----
// A text argument: the value's text form (a string unchanged, a number in decimal, true, false).
std::optional<QString> textArg(const Json &args, const char *key);
QString textArg(const Json &args, const char *key, const QString &def);
// An argument as the agent wrote it, for quoting in messages: its text form, "null" when absent.
QString quotedArg(const Json &args, const char *key);
// A whole number: the text form parsed as an optionally signed decimal, or hexadecimal after
// "0x", blanks around it ignored; anything else ("5.0", "ten", out of range) takes the default.
// The clamped form keeps it within lo..hi. Switches are json::boolOr: on only for JSON true, or
// with a default of true, off only for JSON false.
qint64 intArg(const Json &args, const char *key, qint64 def);
qint64 intArg(const Json &args, const char *key, qint64 def, qint64 lo, qint64 hi);
// The whole-number rule on a text; none when it is no such number.
std::optional<qint64> parseWhole(const QString &text);

// ---- output caps, in UTF-16 units; a cut never splits a surrogate pair ----
namespace cap {
inline constexpr qsizetype listEntries = 500;
inline constexpr qsizetype readCharsMin = 2000;
inline constexpr qsizetype readCharsDefault = 7000;
inline constexpr qsizetype readCharsMax = 20000;
inline constexpr qsizetype search = 20000;     // head, no marker
inline constexpr qsizetype shell = 20000;      // head, marker
inline constexpr qsizetype shellKilled = 1500; // tail, no marker
inline constexpr qsizetype tests = 16000;      // tail, no marker
inline constexpr qsizetype git = 20000;        // head, marker
inline constexpr qsizetype db = 16000;         // head, marker
inline constexpr qsizetype netReply = 20000;   // head, marker
inline constexpr qsizetype mcp = 20000;        // head, marker: an MCP tool's answer text
} // namespace cap

// Line break and "…[truncated]": what a cut output ends with where a marker is added.
inline const QString truncatedMarker = QStringLiteral("\n\u2026[truncated]");
// The text unchanged when it fits; else its first `keep` units and the marker. Cuts without a
// marker are text::headUnits and text::tailUnits.
QString headWithMarker(const QString &text, qsizetype keep);

// The schema that announces net_command to the server (it is not among the machine tool names).
const Json &netCommandSchema();

// How the shell, test, git and database tools run their child processes; tests shorten the times
// and point at fake programs.
struct ProcessSettings {
    // Put before a command that needs the administrator password; a path is quoted for bash.
    QString sudoProgram = QStringLiteral("sudo");
    // How long one second of the budgets, the silence limit and the waits lasts.
    int secondMs = 1000;
    // A database client still running at its limit is interrupted, so that it cancels its statement
    // on the server, and has this long to end before it is killed. Real time, not scaled by
    // secondMs: the server's cancel takes what it takes. 0: killed at once.
    int dbCancelGraceMs = 5000;
    // The bash programs to try, probed at each call; none: the platform's, probed once per process.
    std::optional<QStringList> bashCandidates;
    // Cancelling it stops the command running and ends its whole process group.
    proc::CancelHandle stop;
};

} // namespace executor

// Runs the agent's tool calls on this machine, confined to one workspace folder. Holds nothing
// open between calls and never fails: every outcome is a ToolExecResult.
class LocalToolExecutor {
public:
    // Yields the administrator password, or none when the user gives none.
    using PasswordPrompt = std::function<QCoro::Task<std::optional<QString>>()>;
    // Marks the run as alive while a tool is producing output.
    using ActivityBeat = std::function<void()>;

    // `session` is the server's, for save_document's download (none: that tool cannot fetch).
    LocalToolExecutor(QString root, PasswordPrompt askSudoPassword, ActivityBeat onActivity,
                      ApiSession *session = nullptr, executor::ProcessSettings processes = {});

    const QString &root() const { return m_root; }

    // The eighteen tool names in the order execute() compares them.
    static const QStringList &toolNames();

    // Runs the tool of that exact name (case matters) with the call's argument object.
    QCoro::Task<ToolExecResult> execute(QString name, Json args);

private:
    // A tool: takes the argument object, may throw; execute() turns a throw into "ERROR: ".
    using Tool = QCoro::Task<ToolExecResult> (LocalToolExecutor::*)(Json args);
    struct Slot {
        QLatin1StringView name;
        Tool tool;
    };
    static const Slot s_slots[];

    // read_file, list_dir, write_file, move_file, delete_file (file_tools.cpp).
    QCoro::Task<ToolExecResult> readFile(Json args);
    QCoro::Task<ToolExecResult> listDir(Json args);
    QCoro::Task<ToolExecResult> writeFile(Json args);
    QCoro::Task<ToolExecResult> moveFile(Json args);
    QCoro::Task<ToolExecResult> deleteFile(Json args);
    // search_files: ripgrep, else git grep, else a walk of our own (search_files.cpp).
    QCoro::Task<ToolExecResult> searchFiles(Json args);
    // apply_patch: SEARCH/REPLACE blocks applied whole to one existing file.
    QCoro::Task<ToolExecResult> applyPatch(Json args);
    // db_query: one statement through the database's own command-line client.
    QCoro::Task<ToolExecResult> dbQuery(Json args);
    // net_command: one raw message to a TCP service and its reply.
    QCoro::Task<ToolExecResult> netCommand(Json args);
    // save_document: a document of the server, fetched with the session's token, into the workspace.
    QCoro::Task<ToolExecResult> saveDocument(Json args);

    // run_shell, run_tests and the git tools; git_status runs git with fixed arguments.
    QCoro::Task<ToolExecResult> runShell(Json args);
    QCoro::Task<ToolExecResult> runTests(Json args);
    QCoro::Task<QString> detectTestCmd() const;
    QCoro::Task<ToolExecResult> runGit(QStringList arguments);
    QCoro::Task<ToolExecResult> gitStatus(Json args);
    QCoro::Task<ToolExecResult> gitDiff(Json args);
    QCoro::Task<ToolExecResult> gitCommit(Json args);
    QCoro::Task<ToolExecResult> gitLog(Json args);
    QCoro::Task<ToolExecResult> gitBranch(Json args);
    QCoro::Task<ToolExecResult> gitCheckout(Json args);

    // The path a tool works on, confined to the root; throws WorkspaceEscape. For a check and a
    // message only: the file tools work through workspace_path::locate's open folders instead.
    QString resolve(const QString &p) const;
    // The path joined to the root and tidied, links left alone.
    QString normalize(const QString &p) const;
    // Where ripgrep is installed, or none.
    QCoro::Task<std::optional<QString>> which() const;

    QString m_root;
    PasswordPrompt m_askSudoPassword;
    ActivityBeat m_onActivity;
    QPointer<ApiSession> m_session;
    executor::ProcessSettings m_processes;
};
