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
#include <QMap>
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

    bool accepts(QStringView text) const { return find(text) >= 0; }

    // Where the first match starts, or -1.
    qsizetype find(QStringView text) const
    {
        if (m_pattern.isValid())
            return m_pattern.match(text).capturedStart();
        return text.toString().toLower().indexOf(m_needle);
    }

private:
    QRegularExpression m_pattern;
    QString m_needle;
};

// At most the width of a hit line around `at` (a match's start), a third of it before: a minified
// file's one line shows its match, not its whole self. An ellipsis marks each end that is cut,
// also where `text` is itself only a part of the line; a character is never split.
QString shownAround(QStringView text, qsizetype at, bool cutBefore, bool cutAfter)
{
    constexpr qsizetype width = files::searchLineWidth;
    qsizetype start = 0;
    qsizetype end = text.size();
    if (text.size() > width) {
        start = qBound<qsizetype>(0, at - width / 3, text.size() - width);
        end = start + width;
        if (start > 0 && text.at(start).isLowSurrogate())
            ++start;
        if (end < text.size() && text.at(end - 1).isHighSurrogate())
            --end;
    }
    QString shown;
    if (cutBefore || start > 0)
        shown += QChar(0x2026);
    shown += text.sliced(start, end - start);
    if (cutAfter || end < text.size())
        shown += QChar(0x2026);
    return shown;
}

class Walk {
public:
    explicit Walk(const QString &query) : m_matcher(query) {}

    // One hit past the cap is looked for, to know whether more exist.
    bool full() const { return m_hits.size() > files::searchHits; }
    OwnHits hits() const
    {
        OwnHits found;
        found.more = full();
        found.hits = found.more ? m_hits.first(files::searchHits) : m_hits;
        return found;
    }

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
            if (m_matcher.accepts(line)) {
                const QString trimmed = text::trimmed(line.toString());
                m_hits << relative + QLatin1Char(':') + QString::number(number) + QStringLiteral(": ")
                              + shownAround(trimmed, qMax<qsizetype>(0, m_matcher.find(trimmed)), false, false);
            }
            return !full();
        });
    }

    Matcher m_matcher;
    QStringList m_hits;
};

// What the agent is told of the hits it does not see.
struct Unshown {
    qint64 count = 0;     // hits left out besides those the answer had no room for
    bool atLeast = false; // the count is a lower bound: the program was stopped before its end
    bool stopped = false; // the own walk stopped at its cap with more to find
};

// Whole hit lines up to the answer's cap, then a note on those left out: never a line cut short,
// never a silent end.
QString answerOf(const QStringList &lines, Unshown unshown = {})
{
    if (lines.isEmpty() && unshown.count == 0 && !unshown.stopped)
        return QStringLiteral("(no matches)");
    QString answer;
    qsizetype shown = 0;
    for (const QString &line : lines) {
        const qsizetype needed = line.size() + (shown > 0 ? 1 : 0);
        if (answer.size() + needed > cap::search) {
            if (shown == 0) // no path is this long; still, the cap holds
                answer = text::headUnits(line, cap::search);
            break;
        }
        if (shown > 0)
            answer += QLatin1Char('\n');
        answer += line;
        ++shown;
    }
    const qint64 left = unshown.count + (lines.size() - shown);
    if (left == 0 && !unshown.stopped)
        return answer;
    QString note = QStringLiteral("showing %1 hits").arg(shown);
    if (left > 0)
        note += QStringLiteral("; %1%2 more not shown")
                    .arg(unshown.atLeast ? QStringLiteral("at least ") : QString())
                    .arg(left);
    if (unshown.stopped)
        note += QStringLiteral("%1the search stopped at %2 hits and more exist")
                    .arg(left > 0 ? QStringLiteral(", and ") : QStringLiteral("; "))
                    .arg(files::searchHits);
    return answer + QStringLiteral("\n[search_files: ") + note
           + QStringLiteral(". Narrow the query or the path to see the rest.]");
}

// A line a search program printed: whole, or only its start (cut by our capture, or by ripgrep's
// preview of a long line).
struct Record {
    QString text;
    bool whole = true;
};

// What a search program printed: the first lines, each held only up to a bound, and the count of
// all the lines it printed, so that the answer can say how many it leaves out.
struct Capture {
    std::vector<Record> records;
    qint64 lines = 0;
    bool complete = false; // the program ran to its end: `lines` is exact

    static constexpr qsizetype recordUnits = 8192;
    static constexpr qsizetype keptUnits = 3 * cap::search;

    void feed(QStringView chunk)
    {
        while (!chunk.isEmpty()) {
            const qsizetype end = chunk.indexOf(QLatin1Char('\n'));
            const QStringView part = end < 0 ? chunk : chunk.first(end);
            if (keeping()) {
                const qsizetype room = recordUnits - m_current.size();
                m_current += part.first(qMin(room, part.size()));
                m_cut = m_cut || part.size() > room;
            }
            m_open = m_open || !part.isEmpty();
            if (end < 0)
                return;
            close(true);
            chunk = chunk.sliced(end + 1);
        }
    }

    void finish(bool ended)
    {
        complete = ended;
        if (m_open)
            close(ended);
    }

private:
    bool keeping() const { return m_kept < keptUnits; }

    void close(bool ended)
    {
        ++lines;
        if (keeping()) {
            m_kept += m_current.size();
            records.push_back({m_current, ended && !m_cut});
        }
        m_current.clear();
        m_cut = false;
        m_open = false;
    }

    QString m_current;
    qsizetype m_kept = 0;
    bool m_cut = false;
    bool m_open = false;
};

// What a search program printed, when it ended with 0 (or with 1, where `oneMeansNone`: no line
// matched); none for any other end, a launch failure or the time limit. Once it has printed more
// lines than are counted, it is stopped, and so it is when its time runs out after it printed
// more than the answer can hold: what it printed then answers, its count a lower bound.
QCoro::Task<std::optional<Capture>> programOutput(QString program, QStringList arguments, int budgetMs,
                                                  bool oneMeansNone, confined::Folder folder,
                                                  std::optional<confined::OpenFile> input = std::nullopt)
{
    proc::RunRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.workingFolder = std::move(folder);
    request.inputFile = std::move(input);
    request.budgetMs = budgetMs;
    request.headUnits = 0; // the capture below keeps what is needed
    request.tailUnits = 0;
    auto capture = std::make_shared<Capture>();
    auto units = std::make_shared<qsizetype>(0);
    auto enough = std::make_shared<bool>(false);
    const proc::CancelHandle cancel = request.cancel;
    request.onChunk = [capture, units, enough, cancel](proc::Stream stream, const QString &chunk) {
        if (stream != proc::Stream::Out || *enough)
            return;
        *units += chunk.size();
        capture->feed(chunk);
        if (capture->lines > files::searchCountLines) {
            *enough = true;
            cancel.cancel();
        }
    };
    auto running = proc::run(std::move(request));
    const proc::RunOutcome outcome = co_await std::move(running);
    const bool answered = outcome.ending == proc::Ending::Exited
                          && (outcome.exitCode == 0 || (oneMeansNone && outcome.exitCode == 1));
    const bool cutShort = (*enough && outcome.ending == proc::Ending::Cancelled)
                          || (outcome.ending == proc::Ending::Budget && *units > cap::search);
    if (!answered && !cutShort)
        co_return std::nullopt;
    capture->finish(answered);
    co_return std::move(*capture);
}

// ripgrep and git grep walk below the folder they start in by name, so a folder swapped for a link
// while they run is followed. Each line they print is therefore kept only when the file reached
// from the checked folder, one open folder at a time and never through a link, holds that very
// line; and what is shown of it is read from that file: nothing read through a swapped link
// reaches the answer. They print "path\0N:C:text" (ripgrep's --null --column) or
// "path\0N\0C\0text" (git grep's -z --column), which no file name can confuse; C is the byte
// where the first match starts, from 1.
enum class Printed { Ripgrep, GitGrep };

struct ProgramHit {
    QString path; // from the folder searched
    qint64 line = 0;
    qint64 column = 0;
    QString text;
    bool whole = true; // false for a line printed only in part
};

// ripgrep's mark after the start of a line longer than --max-columns: the rest left out, or the
// matches in it.
const QRegularExpression &previewMark()
{
    static const QRegularExpression mark(
        QStringLiteral(" \\[\\.\\.\\. (?:omitted end of long line|\\d+ more match(?:es)?)\\]\\z"));
    return mark;
}

std::vector<ProgramHit> hitsOf(const std::vector<Record> &records, Printed printed)
{
    std::vector<ProgramHit> hits;
    const QChar after = printed == Printed::Ripgrep ? QLatin1Char(':') : QChar(u'\0');
    for (const Record &record : records) {
        const QString &text = record.text;
        const qsizetype zero = text.indexOf(QChar(u'\0'));
        const qsizetype numberEnd = zero < 0 ? -1 : text.indexOf(after, zero + 1);
        const qsizetype columnEnd = numberEnd < 0 ? -1 : text.indexOf(after, numberEnd + 1);
        if (columnEnd < 0)
            continue; // an empty end, or a record cut before its text
        bool number = false;
        bool column = false;
        ProgramHit hit;
        hit.line = QStringView(text).sliced(zero + 1, numberEnd - zero - 1).toLongLong(&number);
        hit.column = QStringView(text).sliced(numberEnd + 1, columnEnd - numberEnd - 1).toLongLong(&column);
        if (!number || !column || hit.line < 1 || hit.column < 1)
            continue;
        hit.path = text.left(zero);
        if (printed == Printed::Ripgrep && hit.path.startsWith(QLatin1String("./")))
            hit.path.remove(0, 2);
        hit.text = text.mid(columnEnd + 1);
        hit.whole = record.whole;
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

// What a file holds of one line: its start, to check what the program printed, and the part
// around the match, to show.
struct HeldLine {
    QString head;
    bool headWhole = true;
    QString around;   // a part of the line
    qsizetype at = 0; // where the match starts in `around`
    bool cutBefore = false;
    bool cutAfter = false;
};

// UTF-8 bytes taken from inside a line: a character cut at either end is dropped, not mangled.
QString decodePart(QByteArray bytes, bool fromInside)
{
    qsizetype lead = 0;
    while (fromInside && lead < bytes.size() && lead < 3 && (uchar(bytes.at(lead)) & 0xC0) == 0x80)
        ++lead;
    bytes.remove(0, lead);
    qsizetype last = bytes.size() - 1;
    qsizetype back = 0;
    while (last >= 0 && back < 3 && (uchar(bytes.at(last)) & 0xC0) == 0x80) {
        --last;
        ++back;
    }
    if (last >= 0 && uchar(bytes.at(last)) >= 0xC0) {
        const uchar first = uchar(bytes.at(last));
        const qsizetype length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
        if (back + 1 < length)
            bytes.truncate(last);
    }
    return QString::fromUtf8(bytes);
}

HeldLine heldFromText(const QString &line, qint64 column)
{
    HeldLine held;
    held.head = line;
    held.around = line;
    held.at = QString::fromUtf8(line.toUtf8().left(column - 1)).size();
    return held;
}

// The lines of `file` that are wanted (line number to the byte of its match, ascending by line), as
// a search program reads them: without the line break, a UTF-8 byte order mark dropped, UTF-16 read
// as ripgrep reads it. Of a long line only its start and the bytes around the match are held: a
// minified file of one endless line is read through, never into memory whole.
QHash<qint64, HeldLine> linesOf(const confined::OpenFile &opened, const QMap<qint64, qint64> &wanted)
{
    QHash<qint64, HeldLine> found;
    QFile file;
    if (wanted.isEmpty() || !opened.openIn(file))
        return found;
    const QByteArray start = file.peek(3);
    if (start.startsWith("\xFF\xFE") || start.startsWith("\xFE\xFF")) {
        QStringDecoder decode(start.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
        file.skip(2);
        const QString text = decode(file.readAll());
        qint64 number = 0;
        for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
            const auto match = wanted.constFind(++number);
            if (match != wanted.constEnd())
                found.insert(number, heldFromText(line.toString(), match.value()));
            if (number >= wanted.lastKey())
                break;
        }
        return found;
    }
    if (start == "\xEF\xBB\xBF")
        file.skip(3);
    constexpr qint64 headBytes = 4 * Capture::recordUnits;
    constexpr qint64 aroundBytes = 4 * files::searchLineWidth; // before and after the match
    constexpr qint64 pieceBytes = 1 << 16;
    qint64 number = 0;
    auto next = wanted.constBegin();
    // One buffer for every piece read: reading a line into a new array would allocate the whole
    // piece's size for each line, which costs more than the search of a small file.
    QByteArray buffer(pieceBytes + 1, Qt::Uninitialized);
    while (next != wanted.constEnd() && !file.atEnd()) {
        ++number;
        const bool keep = number == next.key();
        const qint64 match = keep ? next.value() - 1 : 0;
        const qint64 from = qMax<qint64>(0, match - aroundBytes);
        const qint64 to = match + aroundBytes;
        QByteArray head;
        QByteArray around;
        qint64 at = 0; // bytes of the line read so far
        bool ended = false;
        while (!ended && !file.atEnd()) {
            // At most pieceBytes of the line, as readLine(pieceBytes) would give.
            const qint64 read = file.readLine(buffer.data(), buffer.size());
            if (read <= 0)
                break;
            QByteArrayView piece(buffer.constData(), read);
            ended = piece.endsWith('\n');
            if (ended)
                piece.chop(1);
            if (keep) {
                if (at < headBytes)
                    head += piece.first(qMin<qint64>(piece.size(), headBytes - at));
                const qint64 first = qMax(from, at);
                const qint64 last = qMin(to, at + piece.size());
                if (first < last)
                    around += piece.sliced(first - at, last - first);
            }
            at += piece.size();
        }
        if (!keep)
            continue;
        HeldLine held;
        held.headWhole = at <= headBytes;
        held.head = held.headWhole ? QString::fromUtf8(head) : decodePart(head, false);
        held.cutBefore = from > 0;
        held.cutAfter = to < at;
        held.around = decodePart(around, held.cutBefore);
        // The match's place in the part held, counted in characters.
        const qint64 before = qMin(match, at) - from;
        held.at = decodePart(around.left(before), held.cutBefore).size();
        found.insert(number, held);
        ++next;
    }
    return found;
}

// Whether the line the file holds is the line the program printed, as far as both are known.
bool sameLine(const ProgramHit &hit, const HeldLine &held)
{
    auto agrees = [&](QString printed, bool printedWhole) {
        QString line = held.head;
        if (!printedWhole && !printed.isEmpty() && printed.back().isHighSurrogate())
            printed.chop(1); // our capture may cut between the two halves of a character
        if (!printedWhole && printed.endsWith(QChar(QChar::ReplacementCharacter)))
            printed.chop(1); // ripgrep's preview may cut inside a character
        if (printedWhole && held.headWhole)
            return printed == line;
        if (printedWhole)
            return printed.startsWith(line);
        if (held.headWhole)
            return line.startsWith(printed);
        return printed.size() <= line.size() ? line.startsWith(printed) : printed.startsWith(line);
    };
    if (agrees(hit.text, hit.whole))
        return true;
    const QRegularExpressionMatch mark = previewMark().match(hit.text);
    return mark.hasMatch() && agrees(hit.text.left(mark.capturedStart()), false);
}

// Where the lines a program printed are looked up, and how the answer names their files.
struct HitSource {
    confined::Folder folder;                // the folder searched, when it was one
    std::optional<confined::OpenFile> file; // the file searched, opened again to read its lines
    QString named;                          // before each path: how the agent names the folder
};

// The hits the files really hold, as "path:N:text" with the text around the match, in the order
// the program printed them.
QStringList confirmedHits(const HitSource &source, const std::vector<Record> &records, Printed printed)
{
    const std::vector<ProgramHit> hits = hitsOf(records, printed);
    QHash<QString, QMap<qint64, qint64>> wanted;
    QStringList order;
    for (const ProgramHit &hit : hits) {
        QMap<qint64, qint64> &lines = wanted[hit.path];
        if (lines.isEmpty())
            order << hit.path;
        if (!lines.contains(hit.line))
            lines.insert(hit.line, hit.column);
    }
    QHash<QString, QHash<qint64, HeldLine>> held;
    for (const QString &path : order) {
        const std::optional<confined::OpenFile> file = source.file ? source.file : openBelow(source.folder, path);
        if (file)
            held.insert(path, linesOf(*file, wanted.value(path)));
    }
    QStringList confirmed;
    for (const ProgramHit &hit : hits) {
        const auto file = held.constFind(hit.path);
        if (file == held.constEnd())
            continue;
        const auto line = file->constFind(hit.line);
        if (line == file->constEnd() || !sameLine(hit, *line))
            continue;
        confirmed << source.named + (source.file ? QString() : hit.path) + QLatin1Char(':') + QString::number(hit.line)
                         + QLatin1Char(':') + shownAround(line->around, line->at, line->cutBefore, line->cutAfter);
    }
    return confirmed;
}

// The answer from what a program printed: the hits confirmed, and a count of those not shown.
QString programAnswer(const HitSource &source, const Capture &capture, Printed printed)
{
    const QStringList confirmed = confirmedHits(source, capture.records, printed);
    Unshown unshown;
    unshown.count = capture.lines - qint64(capture.records.size());
    unshown.atLeast = !capture.complete;
    return answerOf(confirmed, unshown);
}

// Where the search runs, located off the UI thread; for a file, the file opened for ripgrep to read
// and once more for its lines to be shown from.
struct SearchPlace {
    workspace_path::Place place;
    std::optional<confined::OpenFile> file;
    std::optional<confined::OpenFile> reread;
    QString prefix; // the folder's path from the root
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
        if (found.file)
            found.reread = confined::openForReading(found.place.folder, found.place.name(), error);
        if (!found.reread)
            found.file.reset();
    }
    return found;
}

} // namespace

bool smartCi(const QString &query)
{
    return query == query.toLower();
}

OwnHits ownSearch(const QString &query, const confined::Folder &folder, const QString &prefix)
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
        co_return ToolExecResult{executor::answerOf({}), true};

    // The programs start in the folder that was checked, given as an open folder, and search it by
    // a relative name (a file through their standard input): nothing is looked up by its path again.
    auto lookup = which();
    const std::optional<QString> rg = co_await std::move(lookup);
    if (rg) {
        QStringList arguments = {QStringLiteral("-n"),
                                 QStringLiteral("--no-heading"),
                                 QStringLiteral("--color"),
                                 QStringLiteral("never"),
                                 QStringLiteral("-S"),
                                 QStringLiteral("-m"),
                                 QStringLiteral("300"),
                                 QStringLiteral("--null"),
                                 QStringLiteral("--column"),
                                 QStringLiteral("--max-columns"),
                                 QString::number(executor::files::searchLineWidth),
                                 QStringLiteral("--max-columns-preview")};
        if (where.file)
            arguments << QStringLiteral("-H"); // the name even of a single input
        arguments << QStringLiteral("--") << *query << (where.file ? QStringLiteral("-") : QStringLiteral("."));
        // Exit 1 is "no match"; 2 is an error (an invalid pattern among them) and proves nothing.
        auto search = executor::programOutput(*rg, arguments, executor::files::searchProgramMs, true,
                                              where.place.folder, where.file);
        const std::optional<executor::Capture> output = co_await std::move(search);
        if (output) {
            executor::HitSource source;
            source.folder = where.place.folder;
            if (where.file) {
                // Read through descriptors opened before ripgrep ran: nothing to look up again.
                source.file = where.reread;
                source.named = where.place.path();
            } else {
                const QString folder = where.place.path();
                source.named = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
            }
            auto answering = async::runOnWorker([source, capture = *output] {
                return executor::programAnswer(source, capture, executor::Printed::Ripgrep);
            });
            const QString answer = co_await std::move(answering);
            co_return ToolExecResult{answer, true};
        }
    }
    if (!where.place.isFolder())
        co_return ToolExecResult{executor::answerOf({}), true};

    const QString git = QStandardPaths::findExecutable(QStringLiteral("git"));
    if (!git.isEmpty()) {
        // git grep reads the index, which starts the repository's fsmonitor hook unless told not to.
        const QStringList test = executor::gitSafetyOptions()
                                 + QStringList{QStringLiteral("rev-parse"), QStringLiteral("--is-inside-work-tree")};
        auto probe = executor::programOutput(git, test, executor::files::workTreeTestMs, false, where.place.folder);
        const std::optional<executor::Capture> inside = co_await std::move(probe);
        if (inside && !inside->records.empty() && inside->records.front().text.trimmed() == QLatin1String("true")) {
            // Files not yet added are searched too (what .gitignore leaves out stays out), with
            // Perl's classes such as \d; a git built without them fails, and the own walk answers.
            QStringList arguments = executor::gitSafetyOptions();
            arguments << QStringList{QStringLiteral("grep"),     QStringLiteral("-n"),          QStringLiteral("-z"),
                                     QStringLiteral("--column"), QStringLiteral("--untracked"), QStringLiteral("-I"),
                                     QStringLiteral("-P")};
            if (executor::smartCi(*query))
                arguments << QStringLiteral("-i");
            arguments << QStringLiteral("-m") << QStringLiteral("300") << QStringLiteral("--") << *query;
            auto search = executor::programOutput(git, arguments, executor::files::searchProgramMs, true,
                                                  where.place.folder);
            const std::optional<executor::Capture> output = co_await std::move(search);
            if (output) {
                // git names what it finds from the folder it searched; the answer names it from the
                // root, as read_file takes it.
                executor::HitSource source;
                source.folder = where.place.folder;
                source.named = where.prefix.isEmpty() ? QString() : where.prefix + QLatin1Char('/');
                auto answering = async::runOnWorker([source, capture = *output] {
                    return executor::programAnswer(source, capture, executor::Printed::GitGrep);
                });
                const QString answer = co_await std::move(answering);
                co_return ToolExecResult{answer, true};
            }
        }
    }

    const QString text = *query;
    auto walk = async::runOnWorker([text, folder = where.place.folder, prefix = where.prefix] {
        return executor::ownSearch(text, folder, prefix);
    });
    const executor::OwnHits found = co_await std::move(walk);
    executor::Unshown unshown;
    unshown.stopped = found.more;
    co_return ToolExecResult{executor::answerOf(found.hits, unshown), true};
}
