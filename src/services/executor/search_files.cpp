#include "core/async.h"
#include "core/text_util.h"
#include "services/executor/executor.h"
#include "services/executor/file_tools.h"
#include "services/executor/fs_path.h"
#include "services/executor/shell_launch.h"
#include "services/executor/text_file.h"
#include "services/executor/workspace_path.h"
#include "services/process_runner.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <memory>

namespace fs = std::filesystem;

namespace executor {

namespace {

// Folders of dependencies, build output and caches: never entered by the own walk.
const QSet<QString> &skippedFolders()
{
    static const QSet<QString> names = {
        QStringLiteral(".git"),        QStringLiteral("node_modules"),  QStringLiteral("build"),
        QStringLiteral("dist"),        QStringLiteral("out"),           QStringLiteral("target"),
        QStringLiteral("bin"),         QStringLiteral("obj"),           QStringLiteral(".venv"),
        QStringLiteral("venv"),        QStringLiteral("__pycache__"),   QStringLiteral(".dart_tool"),
        QStringLiteral("Pods"),        QStringLiteral(".next"),         QStringLiteral(".nuxt"),
        QStringLiteral("coverage"),    QStringLiteral(".gradle"),       QStringLiteral(".cache"),
        QStringLiteral("vendor"),      QStringLiteral(".terraform"),    QStringLiteral("DerivedData"),
        QStringLiteral(".mypy_cache"), QStringLiteral(".pytest_cache"), QStringLiteral(".tox"),
    };
    return names;
}

// The query as a pattern, letter case ignored when it has no upper-case letter; a query that is
// no valid pattern is looked for as plain text, letter case ignored.
class Matcher {
public:
    explicit Matcher(const QString &query)
        : m_pattern(query,
                    smartCi(query) ? QRegularExpression::CaseInsensitiveOption : QRegularExpression::NoPatternOption)
    {
        if (m_pattern.isValid())
            m_pattern.optimize();
        else
            m_needle = query.toLower();
    }

    bool accepts(QStringView text) const
    {
        if (m_pattern.isValid())
            return m_pattern.match(text).hasMatch();
        return text.toString().toLower().contains(m_needle);
    }

private:
    QRegularExpression m_pattern;
    QString m_needle;
};

class Walk {
public:
    explicit Walk(const QString &query) : m_matcher(query) {}

    bool full() const { return m_hits.size() >= files::searchHits; }
    QStringList hits() const { return m_hits; }

    // Depth first, entries in the order the folder lists them; `prefix` is the folder's path
    // relative to the root ("" for the root). An unlisted folder is passed over without a word.
    void walk(const fs::path &folder, const QString &prefix)
    {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            if (full())
                return;
            std::error_code typeError;
            // A link is never followed: it may lead out of the workspace, or round to a folder
            // that holds it.
            if (it->is_symlink(typeError))
                continue;
            const QString name = fs_path::fromFs(it->path().filename());
            const QString relative = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
            if (it->is_directory(typeError)) {
                if (!skippedFolders().contains(name))
                    walk(it->path(), relative);
                continue;
            }
            if (!it->is_regular_file(typeError))
                continue;
            if (m_matcher.accepts(name)) {
                m_hits << relative;
                continue;
            }
            const std::uintmax_t size = it->file_size(typeError);
            if (typeError || size > std::uintmax_t(files::searchFileBytes))
                continue;
            searchLines(fs_path::fromFs(it->path()), relative);
        }
    }

private:
    void searchLines(const QString &path, const QString &relative)
    {
        QString text;
        try {
            text = text_file::readStrictUtf8(path);
        } catch (const std::exception &) {
            return; // unreadable or not text: skipped without a word
        }
        qint64 number = 0;
        text_file::forEachLine(text, [&](QStringView line) {
            ++number;
            if (m_matcher.accepts(line))
                m_hits << relative + QLatin1Char(':') + QString::number(number) + QStringLiteral(": ")
                              + text::trimmed(line.toString());
            return !full();
        });
    }

    Matcher m_matcher;
    QStringList m_hits;
};

QString answerOf(const QString &output)
{
    if (output.isEmpty())
        return QStringLiteral("(no matches)");
    return text::headUnits(output, cap::search);
}

// What a search program printed on standard output, when it ended with 0 (or with 1, where
// `oneMeansNone`: no line matched); none for any other end, a launch failure or the time limit.
// Once more has come than the answer keeps, the program is stopped: the rest would be dropped.
QCoro::Task<std::optional<QString>> programOutput(QString program, QStringList arguments, int budgetMs,
                                                  bool oneMeansNone)
{
    proc::RunRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.budgetMs = budgetMs;
    request.headUnits = cap::search;
    request.tailUnits = 0;
    auto enough = std::make_shared<bool>(false);
    auto units = std::make_shared<qsizetype>(0);
    const proc::CancelHandle cancel = request.cancel;
    request.onChunk = [enough, units, cancel](proc::Stream stream, const QString &chunk) {
        if (stream != proc::Stream::Out || *enough)
            return;
        *units += chunk.size();
        if (*units > cap::search) {
            *enough = true;
            cancel.cancel();
        }
    };
    auto running = proc::run(std::move(request));
    const proc::RunOutcome outcome = co_await std::move(running);
    const bool answered = outcome.ending == proc::Ending::Exited
                          && (outcome.exitCode == 0 || (oneMeansNone && outcome.exitCode == 1));
    if (!answered && !(*enough && outcome.ending == proc::Ending::Cancelled))
        co_return std::nullopt;
    co_return outcome.out.head();
}

} // namespace

bool smartCi(const QString &query)
{
    return query == query.toLower();
}

QStringList ownSearch(const QString &query, const QString &folder, const QString &root)
{
    QString prefix = QDir(root).relativeFilePath(folder);
    if (prefix == QLatin1String("."))
        prefix.clear();
    Walk walk(query);
    walk.walk(fs_path::toFs(folder), prefix);
    return walk.hits();
}

} // namespace executor

QCoro::Task<ToolExecResult> LocalToolExecutor::searchFiles(Json args)
{
    std::optional<QString> query = executor::textArg(args, "query");
    if (!query)
        query = executor::textArg(args, "pattern");
    if (!query || query->isEmpty())
        co_return executor::failure(QStringLiteral("search requires a query"));
    const QString folder = resolve(executor::textArg(args, "path", QStringLiteral(".")));

    auto lookup = which();
    const std::optional<QString> rg = co_await std::move(lookup);
    if (rg) {
        const QStringList arguments = {QStringLiteral("-n"),
                                       QStringLiteral("--no-heading"),
                                       QStringLiteral("--color"),
                                       QStringLiteral("never"),
                                       QStringLiteral("-S"),
                                       QStringLiteral("-m"),
                                       QStringLiteral("300"),
                                       QStringLiteral("--"),
                                       *query,
                                       folder};
        // Exit 1 is "no match"; 2 is an error (an invalid pattern among them) and proves nothing.
        auto search = executor::programOutput(*rg, arguments, executor::files::searchProgramMs, true);
        const std::optional<QString> output = co_await std::move(search);
        if (output)
            co_return ToolExecResult{executor::answerOf(*output), true};
    }

    const QString git = QStandardPaths::findExecutable(QStringLiteral("git"));
    if (!git.isEmpty()) {
        // git grep reads the index, which starts the repository's fsmonitor hook unless told not to.
        const QStringList test = executor::gitSafetyOptions()
                                 + QStringList{QStringLiteral("-C"), folder, QStringLiteral("rev-parse"),
                                               QStringLiteral("--is-inside-work-tree")};
        auto probe = executor::programOutput(git, test, executor::files::workTreeTestMs, false);
        const std::optional<QString> inside = co_await std::move(probe);
        if (inside && inside->trimmed() == QLatin1String("true")) {
            QStringList arguments = executor::gitSafetyOptions();
            arguments << QStringList{QStringLiteral("-C"),   folder,
                                     QStringLiteral("grep"), QStringLiteral("-n"),
                                     QStringLiteral("-I"),   QStringLiteral("-E")};
            if (executor::smartCi(*query))
                arguments << QStringLiteral("-i");
            arguments << QStringLiteral("-m") << QStringLiteral("300") << QStringLiteral("--") << *query;
            auto search = executor::programOutput(git, arguments, executor::files::searchProgramMs, true);
            const std::optional<QString> output = co_await std::move(search);
            if (output)
                co_return ToolExecResult{executor::answerOf(*output), true};
        }
    }

    const QString root = workspace_path::realish(m_root, QString());
    const QString text = *query;
    auto walk = async::runOnWorker([text, folder, root] { return executor::ownSearch(text, folder, root); });
    const QStringList hits = co_await std::move(walk);
    co_return ToolExecResult{executor::answerOf(hits.join(QLatin1Char('\n'))), true};
}
