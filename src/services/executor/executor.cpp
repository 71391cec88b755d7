/*
 * Holds the shared pieces of the tool executor: result helpers that put ERROR, NOTE or BLOCKED
 * before an observation, argument readers that turn the agent's JSON into text and whole numbers,
 * and the dispatch of a tool name to a member function through the s_slots table. execute() finds
 * the name in that table, awaits the member's task and turns anything it throws into a failure
 * result, so a caller gets a ToolExecResult in every case. The path helpers and the ripgrep lookup
 * only forward to workspace_path and QStandardPaths.
 */
#include "services/executor/executor.h"

#include "core/api_session.h"
#include "core/errors.h"
#include "core/text_util.h"
#include "services/executor/workspace_path.h"

#include <QSet>
#include <QStandardPaths>

#include <exception>
#include <limits>

Json ToolExecResult::toJson() const
{
    return Json{{"observation", json::toStd(observation)}, {"success", success}};
}

namespace executor {

ToolExecResult failure(const QString &text)
{
    // failure() and blocked() report success false; note() is the one prefix helper that reports
    // success.
    return {QStringLiteral("ERROR: ") + text, false};
}

ToolExecResult note(const QString &text)
{
    return {QStringLiteral("NOTE: ") + text, true};
}

ToolExecResult blocked(const QString &text)
{
    return {QStringLiteral("BLOCKED: ") + text, false};
}

ToolExecResult unknownTool(const QString &name)
{
    return failure(QStringLiteral("unknown client tool \"%1\"").arg(name));
}

bool isRiskyTool(const QString &name)
{
    // Built once on first use. It holds twelve names, so together with mcp_connect exactly
    // thirteen names are risky. Names outside the set, such as read_file, list_dir or git_status,
    // give false.
    static const QSet<QString> risky = {
        QStringLiteral("write_file"),  QStringLiteral("apply_patch"), QStringLiteral("move_file"),
        QStringLiteral("delete_file"), QStringLiteral("git_branch"),  QStringLiteral("git_checkout"),
        QStringLiteral("run_shell"),   QStringLiteral("run_tests"),   QStringLiteral("git_commit"),
        QStringLiteral("net_command"), QStringLiteral("db_query"),    QStringLiteral("save_document"),
    };
    // mcp_connect starts a program the agent names, as run_shell does.
    return risky.contains(name) || name == QLatin1String("mcp_connect");
}

std::optional<QString> textArg(const Json &args, const char *key)
{
    // A key that json::present does not yield counts as absent, and the caller's default applies.
    const Json *value = json::present(args, key);
    if (!value)
        return std::nullopt;
    return json::textForm(*value);
}

QString textArg(const Json &args, const char *key, const QString &def)
{
    return textArg(args, key).value_or(def);
}

QString quotedArg(const Json &args, const char *key)
{
    // With no member under the key, the literal text null is quoted.
    const Json *value = json::member(args, key);
    return value ? json::textForm(*value) : QStringLiteral("null");
}

// After trimming, this accepts one optional sign, an optional lower-case 0x and then digits only,
// with hex letters allowed only after 0x. "-0x10" gives -16 and "+42" gives 42. "0X10", "1e3",
// "5.0", "0x" and a lone "-" give none.
std::optional<qint64> parseWhole(const QString &text)
{
    QStringView s = QStringView(text).trimmed();
    bool negative = false;
    if (!s.isEmpty() && (s.front() == QLatin1Char('+') || s.front() == QLatin1Char('-'))) {
        negative = s.front() == QLatin1Char('-');
        s = s.mid(1);
    }
    int base = 10;
    if (s.startsWith(QLatin1StringView("0x"))) {
        base = 16;
        s = s.mid(2);
    }
    if (s.isEmpty())
        return std::nullopt;
    // Because this check runs first, the conversion below only ever sees plain digits of the
    // chosen base.
    for (const QChar c : s) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool hexLetter = (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                               || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!digit && !(base == 16 && hexLetter))
            return std::nullopt;
    }
    bool ok = false;
    const quint64 magnitude = s.toULongLong(&ok, base);
    // ok is false when the digits exceed the unsigned 64-bit range.
    if (!ok)
        return std::nullopt;
    constexpr quint64 maxPositive = quint64(std::numeric_limits<qint64>::max());
    // A negative magnitude may be one past the largest positive value. -9223372036854775808 has
    // that magnitude, and negating it as a qint64 would overflow, so that case returns the minimum
    // directly.
    if (negative) {
        if (magnitude > maxPositive + 1)
            return std::nullopt;
        return magnitude == maxPositive + 1 ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    }
    if (magnitude > maxPositive)
        return std::nullopt;
    return qint64(magnitude);
}

qint64 intArg(const Json &args, const char *key, qint64 def)
{
    const std::optional<QString> text = textArg(args, key);
    if (!text)
        return def;
    return parseWhole(*text).value_or(def);
}

qint64 intArg(const Json &args, const char *key, qint64 def, qint64 lo, qint64 hi)
{
    // The default is clamped as well. With lo 1 and hi 10, a value of 50 or a default of 50 both
    // give 10.
    return qBound(lo, intArg(args, key, def), hi);
}

QString headWithMarker(const QString &text, qsizetype keep)
{
    // A cut result is longer than keep by the length of the marker.
    if (text.size() <= keep)
        return text;
    return text::headUnits(text, keep) + truncatedMarker;
}

} // namespace executor

// Compared in this order.
const LocalToolExecutor::Slot LocalToolExecutor::s_slots[] = {
    {QLatin1StringView("read_file"), &LocalToolExecutor::readFile},
    {QLatin1StringView("list_dir"), &LocalToolExecutor::listDir},
    {QLatin1StringView("search_files"), &LocalToolExecutor::searchFiles},
    {QLatin1StringView("write_file"), &LocalToolExecutor::writeFile},
    {QLatin1StringView("run_shell"), &LocalToolExecutor::runShell},
    {QLatin1StringView("db_query"), &LocalToolExecutor::dbQuery},
    {QLatin1StringView("save_document"), &LocalToolExecutor::saveDocument},
    {QLatin1StringView("apply_patch"), &LocalToolExecutor::applyPatch},
    {QLatin1StringView("git_status"), &LocalToolExecutor::gitStatus},
    {QLatin1StringView("git_diff"), &LocalToolExecutor::gitDiff},
    {QLatin1StringView("git_commit"), &LocalToolExecutor::gitCommit},
    {QLatin1StringView("git_log"), &LocalToolExecutor::gitLog},
    {QLatin1StringView("git_branch"), &LocalToolExecutor::gitBranch},
    {QLatin1StringView("git_checkout"), &LocalToolExecutor::gitCheckout},
    {QLatin1StringView("move_file"), &LocalToolExecutor::moveFile},
    {QLatin1StringView("delete_file"), &LocalToolExecutor::deleteFile},
    {QLatin1StringView("run_tests"), &LocalToolExecutor::runTests},
    {QLatin1StringView("net_command"), &LocalToolExecutor::netCommand},
};

LocalToolExecutor::LocalToolExecutor(QString root, PasswordPrompt askSudoPassword, ActivityBeat onActivity,
                                     ApiSession *session, executor::ProcessSettings processes)
    : m_root(std::move(root)), m_askSudoPassword(std::move(askSudoPassword)), m_onActivity(std::move(onActivity)),
      m_session(session), m_processes(std::move(processes))
{
}

const QStringList &LocalToolExecutor::toolNames()
{
    // Filled once, in table order; a function-local static is initialised only once, even when
    // first calls happen at the same time.
    static const QStringList names = [] {
        QStringList list;
        for (const Slot &slot : s_slots)
            list << QString(slot.name);
        return list;
    }();
    return names;
}

QCoro::Task<ToolExecResult> LocalToolExecutor::execute(QString name, Json args)
{
    // The names are compared exactly, with case, one after another; the first match wins.
    const Slot *slot = nullptr;
    for (const Slot &candidate : s_slots) {
        if (name == candidate.name) {
            slot = &candidate;
            break;
        }
    }
    if (!slot)
        co_return executor::unknownTool(name);
    ToolExecResult result;
    // The throw may come from inside the tool's coroutine body. Awaiting inside try lets it
    // surface here as a failure result instead of escaping execute().
    try {
        result = co_await (this->*(slot->tool))(std::move(args));
    } catch (...) {
        result = executor::failure(errorText(std::current_exception()));
    }
    co_return result;
}

QString LocalToolExecutor::resolve(const QString &p) const
{
    return workspace_path::resolve(m_root, p);
}

QString LocalToolExecutor::normalize(const QString &p) const
{
    return workspace_path::normalize(m_root, p);
}

QCoro::Task<std::optional<QString>> LocalToolExecutor::which() const
{
    // Windows' "where" looks along PATH as this does; one lookup serves every host.
    const QString found = QStandardPaths::findExecutable(QStringLiteral("rg"));
    // findExecutable gives an empty string when nothing on PATH matches.
    if (found.isEmpty())
        co_return std::nullopt;
    co_return found;
}
