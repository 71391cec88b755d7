#include "core/text_util.h"
#include "services/executor/executor.h"
#include "services/executor/shell_launch.h"
#include "services/executor/workspace_path.h"
#include "services/process_runner.h"

#include <algorithm>

namespace {

constexpr int WaitSeconds = 30;
constexpr qint64 LogDefault = 20;
constexpr qint64 LogMax = 100;

// Standard output followed by standard error, cut after `keep` units with the marker.
QString joinedHead(const proc::BoundedText &out, const proc::BoundedText &err, qsizetype keep)
{
    if (out.totalUnits() + err.totalUnits() <= keep)
        return out.text() + err.text();
    return text::headUnits(out.head() + err.head(), keep) + executor::truncatedMarker;
}

// A name that git would read as an option; a lone "-" (the branch checked out before) is a name.
std::optional<ToolExecResult> refuseOption(const QString &what, const QString &name)
{
    if (name.size() > 1 && name.startsWith(QLatin1Char('-')))
        return executor::failure(what + QStringLiteral(" must not begin with \"-\": ") + name);
    return std::nullopt;
}

// The path filter of git_diff and git_log: a path outside the workspace is refused (the refusal is
// thrown); git is given the path as written, after "--" so that it is never an option.
void addPathFilter(QStringList &arguments, const QString &root, const Json &args)
{
    const QString path = executor::textArg(args, "path", QString());
    if (path.isEmpty())
        return;
    workspace_path::resolve(root, path);
    // A leading ":" would be read as pathspec magic (":/" is the top of the repository, say): it is
    // only the first character of a name in the workspace.
    arguments << QStringLiteral("--") << (path.startsWith(QLatin1Char(':')) ? QStringLiteral("./") + path : path);
}

// How many unmerged paths a refused commit names; the rest are counted.
constexpr qsizetype UnmergedNamed = 20;

struct Unmerged {
    std::optional<ToolExecResult> failed; // git did not finish
    QStringList paths;                    // each once, as git lists them, relative to the root
    bool more = false;                    // the listing was cut: there are more than `paths`
};

// The paths the index holds unmerged: conflicts of a merge, rebase, cherry-pick or stash pop that
// nobody marked resolved, of every kind (both modified, both added, deleted on one side, ...).
// Read from the index alone, so nothing of the files is looked at and nothing runs; ":/" covers the
// whole repository when the root is a folder inside it. Outside a repository git fails, and the
// list is empty.
QCoro::Task<Unmerged> unmergedPaths(QString root, executor::ProcessSettings processes)
{
    proc::RunRequest request = executor::toolRun(QStringLiteral("git"),
                                                 executor::gitSafetyOptions()
                                                     + QStringList{QStringLiteral("ls-files"), QStringLiteral("-u"),
                                                                   QStringLiteral("-z"), QStringLiteral("--"),
                                                                   QStringLiteral(":/")},
                                                 root, processes, WaitSeconds);
    request.headUnits = 1 << 20;
    request.tailUnits = 0;
    auto running = proc::run(std::move(request));
    const proc::RunOutcome outcome = co_await std::move(running);
    Unmerged unmerged;
    if (auto failed = executor::unfinished(outcome, QStringLiteral("git"), WaitSeconds)) {
        unmerged.failed = failed;
        co_return unmerged;
    }
    if (outcome.exitCode != 0)
        co_return unmerged;
    // "<mode> <object> <stage>\t<path>", one entry per stage of each path.
    QStringList entries = outcome.out.head().split(QLatin1Char('\0'), Qt::SkipEmptyParts);
    unmerged.more = outcome.out.truncated();
    if (unmerged.more && !entries.isEmpty())
        entries.removeLast(); // it may be cut short
    for (const QString &entry : std::as_const(entries)) {
        const qsizetype tab = entry.indexOf(QLatin1Char('\t'));
        const QString path = tab < 0 ? entry : entry.mid(tab + 1);
        if (unmerged.paths.isEmpty() || unmerged.paths.constLast() != path)
            unmerged.paths.append(path);
    }
    co_return unmerged;
}

// The refusal of a commit while conflicts are unresolved, naming the first paths.
ToolExecResult unmergedRefusal(const Unmerged &unmerged)
{
    const qsizetype count = unmerged.paths.size();
    const bool one = count == 1 && !unmerged.more;
    QString text = QStringLiteral("cannot commit while conflicts are unresolved: ")
                   + (unmerged.more ? QStringLiteral("more than ") : QString()) + QString::number(count)
                   + (one ? QStringLiteral(" path is unmerged:") : QStringLiteral(" paths are unmerged:"));
    for (qsizetype i = 0; i < std::min(count, UnmergedNamed); ++i)
        text += QStringLiteral("\n  ") + unmerged.paths.at(i);
    if (count > UnmergedNamed || unmerged.more)
        text += QStringLiteral("\n  \u2026 and ") + (unmerged.more ? QStringLiteral("at least ") : QString())
                + QString::number(std::max<qsizetype>(count - UnmergedNamed, 1)) + QStringLiteral(" more");
    text += QStringLiteral("\nResolve each one (edit the file to its final text, or keep or delete it), mark it "
                           "resolved with git add or git rm through run_shell, then commit again; or abort the merge.");
    return executor::failure(text);
}

} // namespace

QCoro::Task<ToolExecResult> LocalToolExecutor::runGit(QStringList arguments)
{
    // The repository's filter drivers are switched off by name, so they are read first (reading
    // the configuration runs nothing). Finding none (outside a repository, say) leaves the answer
    // to the command itself.
    QStringList drivers;
    {
        proc::RunRequest listing = executor::toolRun(
            QStringLiteral("git"),
            executor::gitSafetyOptions()
                + QStringList{QStringLiteral("config"), QStringLiteral("--null"), QStringLiteral("--name-only"),
                              QStringLiteral("--get-regexp"), QStringLiteral("^filter\\.")},
            m_root, m_processes, WaitSeconds);
        listing.tailUnits = 0;
        auto listed = proc::run(std::move(listing));
        const proc::RunOutcome names = co_await std::move(listed);
        if (auto failed = executor::unfinished(names, QStringLiteral("git"), WaitSeconds))
            co_return *failed;
        if (names.exitCode == 0)
            drivers = executor::gitFilterDrivers(names.out.text());
    }
    proc::RunRequest request = executor::toolRun(QStringLiteral("git"), executor::gitSafetyOptions(drivers) + arguments,
                                                 m_root, m_processes, WaitSeconds);
    request.headUnits = executor::cap::git;
    request.tailUnits = 0;
    auto running = proc::run(std::move(request));
    const proc::RunOutcome outcome = co_await std::move(running);
    if (auto failed = executor::unfinished(outcome, QStringLiteral("git"), WaitSeconds))
        co_return *failed;
    QString output = joinedHead(outcome.out, outcome.err, executor::cap::git);
    const bool ok = outcome.exitCode == 0;
    if (output.isEmpty())
        output = ok ? QStringLiteral("(ok)") : QStringLiteral("git failed");
    co_return ToolExecResult{output, ok};
}

QCoro::Task<ToolExecResult> LocalToolExecutor::gitStatus(Json)
{
    auto git = runGit({QStringLiteral("status"), QStringLiteral("--branch"), QStringLiteral("--short")});
    co_return co_await std::move(git);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::gitDiff(Json args)
{
    QStringList arguments = {QStringLiteral("diff"), QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv")};
    if (json::boolOr(args, "staged"))
        arguments << QStringLiteral("--staged");
    addPathFilter(arguments, m_root, args);
    auto git = runGit(arguments);
    co_return co_await std::move(git);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::gitCommit(Json args)
{
    const QString message = text::trimmed(executor::textArg(args, "message", QString()));
    if (message.isEmpty())
        co_return executor::failure(QStringLiteral("git_commit requires a message"));
    // "add -A" would mark every conflicted path resolved, markers and all, where a plain commit
    // refuses: so nothing is staged while the index holds a conflict.
    auto listing = unmergedPaths(m_root, m_processes);
    const Unmerged unmerged = co_await std::move(listing);
    if (unmerged.failed)
        co_return *unmerged.failed;
    if (!unmerged.paths.isEmpty() || unmerged.more)
        co_return unmergedRefusal(unmerged);
    if (json::boolOr(args, "add_all", true)) {
        // Its outcome shows in the commit's own answer.
        auto add = runGit({QStringLiteral("add"), QStringLiteral("-A")});
        co_await std::move(add);
    }
    auto commit = runGit({QStringLiteral("commit"), QStringLiteral("-m"), message});
    co_return co_await std::move(commit);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::gitLog(Json args)
{
    const qint64 limit = executor::intArg(args, "limit", LogDefault, 1, LogMax);
    QStringList arguments = {QStringLiteral("log"),
                             QStringLiteral("--no-ext-diff"),
                             QStringLiteral("--no-textconv"),
                             QStringLiteral("-%1").arg(limit),
                             QStringLiteral("--date=relative"),
                             QStringLiteral("--pretty=format:%h  %an  %ad  %s")};
    addPathFilter(arguments, m_root, args);
    auto git = runGit(arguments);
    co_return co_await std::move(git);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::gitBranch(Json args)
{
    const QString create = text::trimmed(executor::textArg(args, "create", QString()));
    if (create.isEmpty()) {
        auto git = runGit({QStringLiteral("branch"), QStringLiteral("--list"), QStringLiteral("-vv")});
        co_return co_await std::move(git);
    }
    const QString from = text::trimmed(executor::textArg(args, "from", QString()));
    if (auto refused = refuseOption(QStringLiteral("the branch name"), create))
        co_return *refused;
    if (auto refused = refuseOption(QStringLiteral("the start point"), from))
        co_return *refused;
    QStringList arguments = {QStringLiteral("checkout"), QStringLiteral("-b"), create};
    if (!from.isEmpty())
        arguments << from;
    auto git = runGit(arguments);
    co_return co_await std::move(git);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::gitCheckout(Json args)
{
    const QString ref = text::trimmed(executor::textArg(args, "ref", QString()));
    if (ref.isEmpty())
        co_return executor::failure(QStringLiteral("git_checkout requires a ref"));
    if (auto refused = refuseOption(QStringLiteral("the ref"), ref))
        co_return *refused;
    auto status = runGit({QStringLiteral("status"), QStringLiteral("--porcelain")});
    const ToolExecResult changes = co_await std::move(status);
    const QString listed = text::trimmed(changes.observation);
    // A failed status (not a repository, say) leaves the answer to the checkout itself.
    if (changes.success && !listed.isEmpty() && listed != QLatin1StringView("(ok)"))
        co_return executor::failure(QStringLiteral(
            "the working tree has uncommitted changes \u2014 commit them (git_commit) or revert them before "
            "switching, or they follow you onto the new ref"));
    auto checkout = runGit({QStringLiteral("checkout"), ref});
    co_return co_await std::move(checkout);
}
