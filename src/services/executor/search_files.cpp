#include "core/async.h"
#include "core/text_util.h"
#include "services/executor/executor.h"
#include "services/executor/file_tools.h"
#include "services/executor/shell_launch.h"
#include "services/executor/text_file.h"
#include "services/executor/workspace_path.h"
#include "services/process_runner.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace confined = platform::confined;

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
    void walk(const confined::Folder &folder, const QString &prefix)
    {
        std::error_code error;
        for (const confined::Entry &entry : confined::entries(folder, error)) {
            if (full())
                return;
            // A link is never followed: it may lead out of the workspace, or round to a folder
            // that holds it.
            if (entry.itself == confined::Kind::Link)
                continue;
            const QString relative = prefix.isEmpty() ? entry.name : prefix + QLatin1Char('/') + entry.name;
            if (entry.itself == confined::Kind::Folder) {
                if (skippedFolders().contains(entry.name))
                    continue;
                // Opened from this folder without following a link: a folder swapped for one
                // meanwhile is passed over.
                const confined::Child child = confined::openChild(folder, entry.name);
                if (child.kind == confined::Kind::Folder)
                    walk(child.folder, relative);
                continue;
            }
            if (entry.itself != confined::Kind::File)
                continue;
            if (m_matcher.accepts(entry.name)) {
                m_hits << relative;
                continue;
            }
            searchLines(folder, entry.name, relative);
        }
    }

private:
    void searchLines(const confined::Folder &folder, const QString &name, const QString &relative)
    {
        std::error_code error;
        const std::optional<confined::OpenFile> opened = confined::openForReading(folder, name, error);
        if (!opened || opened->size() > files::searchFileBytes)
            return;
        QString text;
        try {
            QFile file;
            if (!opened->openIn(file))
                return;
            text = text_file::readStrictUtf8(file);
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
                                                  bool oneMeansNone, confined::Folder folder,
                                                  std::optional<confined::OpenFile> input = std::nullopt)
{
    proc::RunRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.workingFolder = std::move(folder);
    request.inputFile = std::move(input);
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

// ripgrep names what it found by the name it was given: "./" for the folder it searched, its
// standard input for a file. Each line names it by its path instead, as the agent knows it.
QString renamed(const QString &output, QLatin1StringView given, const QString &named)
{
    QStringList lines = output.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.startsWith(given))
            line = named + line.mid(given.size());
    }
    return lines.join(QLatin1Char('\n'));
}

// ripgrep and git grep walk below the folder they start in by name, so a folder swapped for a link
// while they run is followed. Each line they print is therefore kept only when the file reached
// from the checked folder, one open folder at a time and never through a link, holds that very
// line: nothing read through a swapped link reaches the answer. They print "path\0N:text"
// (ripgrep's --null) or "path\0N\0text" (git grep's -z), which no file name can confuse.
enum class Printed { Ripgrep, GitGrep };

struct ProgramHit {
    QString path; // from the folder searched
    qint64 line = 0;
    QString text;
    bool whole = true; // false for a last line the output cap cut short
};

std::vector<ProgramHit> hitsOf(const QString &output, Printed printed)
{
    std::vector<ProgramHit> hits;
    const QStringList records = output.split(QLatin1Char('\n'));
    const QChar afterNumber = printed == Printed::Ripgrep ? QLatin1Char(':') : QChar(u'\0');
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QString &record = records.at(i);
        const qsizetype zero = record.indexOf(QChar(u'\0'));
        const qsizetype end = zero < 0 ? -1 : record.indexOf(afterNumber, zero + 1);
        if (end < 0)
            continue; // an empty end, or a record cut before its text
        bool number = false;
        ProgramHit hit;
        hit.line = QStringView(record).sliced(zero + 1, end - zero - 1).toLongLong(&number);
        if (!number || hit.line < 1)
            continue;
        hit.path = record.left(zero);
        if (printed == Printed::Ripgrep && hit.path.startsWith(QLatin1String("./")))
            hit.path.remove(0, 2);
        hit.text = record.mid(end + 1);
        hit.whole = i + 1 < records.size(); // the last record has no line break after it when cut
        hits.push_back(std::move(hit));
    }
    return hits;
}

// The file at `path` below `folder`, every folder on the way opened from the one above without
// following a link; none when any step is not what its name says.
std::optional<confined::OpenFile> openBelow(const confined::Folder &folder, const QString &path)
{
    const QStringList names = path.split(QLatin1Char('/'));
    confined::Folder at = folder;
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        const QString &name = names.at(i);
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return std::nullopt;
        confined::Child child = confined::openChild(at, name);
        if (child.kind != confined::Kind::Folder)
            return std::nullopt;
        at = std::move(child.folder);
    }
    const QString &name = names.last();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    std::error_code error;
    return confined::openForReading(at, name, error);
}

// The lines of `file` whose numbers are in `wanted` (ascending), as a search program prints them:
// without the line break, a UTF-8 byte order mark dropped, UTF-16 read as ripgrep reads it.
QHash<qint64, QString> linesOf(const confined::OpenFile &opened, const QList<qint64> &wanted)
{
    QHash<qint64, QString> found;
    QFile file;
    if (wanted.isEmpty() || !opened.openIn(file))
        return found;
    const QByteArray head = file.peek(3);
    if (head.startsWith("\xFF\xFE") || head.startsWith("\xFE\xFF")) {
        QStringDecoder decode(head.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
        file.skip(2);
        const QString text = decode(file.readAll());
        qint64 number = 0;
        for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
            if (wanted.contains(++number))
                found.insert(number, line.toString());
            if (number >= wanted.last())
                break;
        }
        return found;
    }
    if (head == "\xEF\xBB\xBF")
        file.skip(3);
    // A printed line is at most what the answer keeps, so no more of a line is held than that could
    // need: a minified file of one endless line is read through, never into memory whole.
    constexpr qint64 kept = 4 * cap::search + 4;
    qint64 number = 0;
    qsizetype next = 0;
    while (next < wanted.size() && !file.atEnd()) {
        QByteArray line = file.readLine(kept);
        const bool ended = line.endsWith('\n');
        if (ended)
            line.chop(1);
        while (!ended && !file.atEnd() && !file.readLine(1 << 16).endsWith('\n')) {
        }
        if (++number == wanted.at(next)) {
            found.insert(number, QString::fromUtf8(line));
            ++next;
        }
    }
    return found;
}

// `output` of ripgrep or git grep with only the lines that the files under `folder` really hold,
// each written as "path:N:text" after `prefix`, as the programs write it without --null.
QString confirmedHits(const confined::Folder &folder, const QString &output, Printed printed, const QString &prefix)
{
    const std::vector<ProgramHit> hits = hitsOf(output, printed);
    QHash<QString, QList<qint64>> wanted;
    QStringList order;
    for (const ProgramHit &hit : hits) {
        QList<qint64> &lines = wanted[hit.path];
        if (lines.isEmpty())
            order << hit.path;
        if (!lines.contains(hit.line))
            lines << hit.line;
    }
    QHash<QString, QHash<qint64, QString>> held;
    for (const QString &path : order) {
        QList<qint64> &lines = wanted[path];
        std::sort(lines.begin(), lines.end());
        if (const std::optional<confined::OpenFile> file = openBelow(folder, path))
            held.insert(path, linesOf(*file, lines));
    }
    QString confirmed;
    for (const ProgramHit &hit : hits) {
        const auto file = held.constFind(hit.path);
        if (file == held.constEnd())
            continue;
        const auto line = file->constFind(hit.line);
        if (line == file->constEnd() || !(hit.whole ? *line == hit.text : line->startsWith(hit.text)))
            continue;
        confirmed += prefix + hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char(':') + hit.text;
        if (hit.whole)
            confirmed += QLatin1Char('\n');
    }
    return confirmed;
}

// Where the search runs, located off the UI thread; for a file, the file opened for ripgrep to read.
struct SearchPlace {
    workspace_path::Place place;
    std::optional<confined::OpenFile> file;
    QString prefix; // the folder's path from the root, for the own walk
};

SearchPlace locateSearch(const QString &root, const QString &path)
{
    SearchPlace found;
    found.place = workspace_path::locate(root, path); // outside, this throws its refusal
    if (found.place.isFolder()) {
        found.prefix = QDir(workspace_path::realish(root, QString())).relativeFilePath(found.place.path());
        if (found.prefix == QLatin1String("."))
            found.prefix.clear();
    } else if (found.place.inFolder()) {
        std::error_code error;
        found.file = confined::openForReading(found.place.folder, found.place.name(), error);
    }
    return found;
}

} // namespace

bool smartCi(const QString &query)
{
    return query == query.toLower();
}

QStringList ownSearch(const QString &query, const confined::Folder &folder, const QString &prefix)
{
    Walk walk(query);
    walk.walk(folder, prefix);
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
    const QString path = executor::textArg(args, "path", QStringLiteral("."));
    auto locating = async::runOnWorker([root = m_root, path] { return executor::locateSearch(root, path); });
    const executor::SearchPlace where = co_await std::move(locating);
    // Only a folder is searched, or a file; a name that leads nowhere finds nothing.
    if (!where.place.isFolder() && !where.file)
        co_return ToolExecResult{executor::answerOf(QString()), true};

    // The programs start in the folder that was checked, given as an open folder, and search it by
    // a relative name (a file through their standard input): nothing is looked up by its path again.
    auto lookup = which();
    const std::optional<QString> rg = co_await std::move(lookup);
    if (rg) {
        QStringList arguments = {QStringLiteral("-n"),    QStringLiteral("--no-heading"), QStringLiteral("--color"),
                                 QStringLiteral("never"), QStringLiteral("-S"),           QStringLiteral("-m"),
                                 QStringLiteral("300")};
        if (where.file)
            arguments << QStringLiteral("-H"); // the name even of a single input
        else
            arguments << QStringLiteral("--null");
        arguments << QStringLiteral("--") << *query << (where.file ? QStringLiteral("-") : QStringLiteral("."));
        // Exit 1 is "no match"; 2 is an error (an invalid pattern among them) and proves nothing.
        auto search = executor::programOutput(*rg, arguments, executor::files::searchProgramMs, true,
                                              where.place.folder, where.file);
        const std::optional<QString> output = co_await std::move(search);
        if (output && where.file) {
            // A file is read through the descriptor ripgrep was handed: nothing to confirm.
            const QString named = executor::renamed(*output, QLatin1StringView("<stdin>:"),
                                                    where.place.path() + QLatin1Char(':'));
            co_return ToolExecResult{executor::answerOf(named), true};
        }
        if (output) {
            const QString folder = where.place.path();
            auto confirming = async::runOnWorker(
                [folder = where.place.folder, text = *output,
                 prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')] {
                    return executor::confirmedHits(folder, text, executor::Printed::Ripgrep, prefix);
                });
            const QString confirmed = co_await std::move(confirming);
            co_return ToolExecResult{executor::answerOf(confirmed), true};
        }
    }
    if (!where.place.isFolder())
        co_return ToolExecResult{executor::answerOf(QString()), true};

    const QString git = QStandardPaths::findExecutable(QStringLiteral("git"));
    if (!git.isEmpty()) {
        // git grep reads the index, which starts the repository's fsmonitor hook unless told not to.
        const QStringList test = executor::gitSafetyOptions()
                                 + QStringList{QStringLiteral("rev-parse"), QStringLiteral("--is-inside-work-tree")};
        auto probe = executor::programOutput(git, test, executor::files::workTreeTestMs, false, where.place.folder);
        const std::optional<QString> inside = co_await std::move(probe);
        if (inside && inside->trimmed() == QLatin1String("true")) {
            QStringList arguments = executor::gitSafetyOptions();
            arguments << QStringList{QStringLiteral("grep"), QStringLiteral("-n"), QStringLiteral("-z"),
                                     QStringLiteral("-I"), QStringLiteral("-E")};
            if (executor::smartCi(*query))
                arguments << QStringLiteral("-i");
            arguments << QStringLiteral("-m") << QStringLiteral("300") << QStringLiteral("--") << *query;
            auto search = executor::programOutput(git, arguments, executor::files::searchProgramMs, true,
                                                  where.place.folder);
            const std::optional<QString> output = co_await std::move(search);
            if (output) {
                auto confirming = async::runOnWorker([folder = where.place.folder, text = *output] {
                    return executor::confirmedHits(folder, text, executor::Printed::GitGrep, QString());
                });
                const QString confirmed = co_await std::move(confirming);
                co_return ToolExecResult{executor::answerOf(confirmed), true};
            }
        }
    }

    const QString text = *query;
    auto walk = async::runOnWorker([text, folder = where.place.folder, prefix = where.prefix] {
        return executor::ownSearch(text, folder, prefix);
    });
    const QStringList hits = co_await std::move(walk);
    co_return ToolExecResult{executor::answerOf(hits.join(QLatin1Char('\n'))), true};
}
