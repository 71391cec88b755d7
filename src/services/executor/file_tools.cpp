/*
 * Carries out read_file, list_dir, write_file, move_file and delete_file inside the workspace,
 * along with the listing and missing-file hints they share. Each LocalToolExecutor method at the
 * end reads its arguments into values or a request struct, then hands a copy to
 * async::runOnWorker. There a worker function locates the path with workspace_path::locate and
 * acts through the confined folder that call returns. Expected problems come back as failure or
 * note results; system errors with no such answer are thrown through fail(). missingFileHint and
 * closest turn a wrong path into near names or into the deepest folder that exists.
 */
#include "services/executor/file_tools.h"

#include "core/async.h"
#include "core/json_util.h"
#include "services/executor/executor.h"
#include "services/executor/text_file.h"
#include "services/executor/workspace_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace confined = platform::confined;
using workspace_path::LastLink;
using workspace_path::Place;

namespace executor {

namespace {

[[noreturn]] void fail(const QString &text)
{
    // toStdString gives UTF-8, so non-ASCII path names survive in the message.
    throw std::runtime_error(text.toStdString());
}

QString message(const std::error_code &error)
{
    // error_code messages come in the local 8-bit encoding.
    return QString::fromLocal8Bit(error.message());
}

std::vector<confined::Entry> entriesOf(const confined::Folder &folder, std::error_code &error)
{
    return confined::entries(folder, error);
}

qsizetype segmentCount(const QString &path)
{
    // Either slash separates, and empty parts are skipped, so "a//b/" counts 2 and an empty path
    // counts 0.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return path.split(separators, Qt::SkipEmptyParts).size();
}

int editDistance(const QString &a, const QString &b)
{
    // Levenshtein distance kept in a single row. row[j] is the distance from the first i units of
    // a to the first j units of b. diagonal holds the previous row's row[j-1] before that value is
    // overwritten. "kitten" against "sitting" gives 3.
    std::vector<int> row(size_t(b.size()) + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[size_t(j)] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[size_t(j)];
            const int substitution = diagonal + (a.at(i - 1) == b.at(j - 1) ? 0 : 1);
            row[size_t(j)] = std::min({above + 1, row[size_t(j) - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[size_t(b.size())];
}

double similarity(const QString &a, const QString &b)
{
    // An empty side scores 0, which also keeps the division below off zero.
    if (a.isEmpty() || b.isEmpty())
        return 0;
    // The distance is divided by the longer length: kitten and sitting give 1 - 3/7, about 0.57,
    // and identical texts give 1.
    return 1.0 - double(editDistance(a, b)) / double(std::max(a.size(), b.size()));
}

// What the place's entry itself is, a link not followed; the folder itself for no name.
confined::Kind kindItself(const Place &place)
{
    if (place.isFolder())
        return confined::Kind::Folder;
    // A place that lies in no folder has no entry to examine, so it counts as missing.
    if (!place.inFolder())
        return confined::Kind::Missing;
    return confined::kindOf(place.folder, place.name(), false);
}

// ---- the tools' work, off the UI thread; every path is located here, from the root's folder

struct ReadRequest {
    QString root;
    QString path;
    // The path as quotedArg gives it, used only in messages.
    QString written;
    // The first line to show, counted from 1.
    qint64 offset;
    qint64 limit;
    // The page's budget in UTF-16 units; each shown line also spends one unit on its newline.
    qint64 maxChars;
};

// Whether the first bytes hold a 0; the file is then read from its start again.
bool startsBinary(QFile &file)
{
    const bool binary = file.read(files::binarySampleBytes).contains('\0');
    file.seek(0);
    return binary;
}

ToolExecResult readText(const ReadRequest &request)
{
    const Place place = workspace_path::locate(request.root, request.path); // outside, this throws its refusal
    // A folder is answered with a note, its listing and success true rather than with an error.
    if (place.isFolder())
        return note(QStringLiteral("\"%1\" is a directory, not a file \u2014 use list_dir for directories.\nIts "
                                   "entries:\n")
                        .arg(place.path())
                    + listingOf(place.folder));
    std::optional<confined::OpenFile> opened;
    std::error_code error;
    // Only one open failure is thrown with its reason: one other than missing or is-a-directory,
    // on an entry that is itself a regular file. Every other failure leaves opened empty and ends
    // in the missing-file hint.
    if (place.inFolder()) {
        opened = confined::openForReading(place.folder, place.name(), error);
        if (!opened && error != std::errc::no_such_file_or_directory && error != std::errc::is_a_directory
            && confined::kindOf(place.folder, place.name(), false) == confined::Kind::File)
            fail(message(error)); // a file that cannot be opened says why
    }
    if (!opened) {
        // A link that leads nowhere is named as such; its target was only what confinement judged.
        const Place entry = workspace_path::locate(request.root, request.path, LastLink::Keep);
        const bool brokenLink = kindItself(entry) == confined::Kind::Link;
        return {missingFileHint(brokenLink ? entry : place, request.written), false};
    }
    // The size is checked before any reading. The message shows megabytes with one decimal, so
    // 5,242,880 bytes reads as 5.0 MB.
    if (opened->size() > files::readMaxBytes) {
        const QString size = QString::number(double(opened->size()) / 1048576.0, 'f', 1);
        return failure(QStringLiteral("\"%1\" is %2 MB \u2014 too large to read whole. Use search_files to find "
                                      "the relevant lines, then read_file with offset/limit to page just that "
                                      "region.")
                           .arg(request.written, size));
    }
    QFile file;
    // The QFile takes over the file opened under confinement, so reading uses that same handle.
    if (!opened->openIn(file))
        fail(file.errorString());
    if (startsBinary(file))
        return failure(
            QStringLiteral("\"%1\" looks like a binary file \u2014 read_file returns text only.").arg(request.written));
    // Every line is counted; only the lines shown are kept, and of a line no more than the budget
    // can show: a minified file of one endless line is read through, never held whole.
    qint64 count = 0;
    qint64 shown = 0;
    qint64 used = 0;
    bool full = false;
    QString text;
    QString longLine; // the note on a line cut at the budget
    // The callback receives at most maxChars + 1 units of each line plus the line's full length.
    // Returning true keeps the walk going, so count ends as the file's total line count.
    text_file::forEachFileLineHead(file, request.maxChars + 1, [&](QStringView head, qsizetype length) {
        ++count;
        // Lines before offset are only counted. So is every line after the page is full, its limit
        // is reached or its budget is spent.
        if (count < request.offset || full || shown >= request.limit || used >= request.maxChars)
            return true;
        // A line fits when its length is within what remains. With maxChars 2000 and used 1990, a
        // 9-unit line fits and used becomes 2000.
        if (length <= request.maxChars - used) {
            text += head;
            text += QLatin1Char('\n');
            used += length + 1;
            ++shown;
            return true;
        }
        // A line that does not fit waits for the next page, where it comes first; one longer than
        // the whole budget is cut there, never splitting a character.
        full = true;
        // Lines are already shown, so the long line waits and begins the next page.
        if (shown > 0)
            return true;
        qsizetype cut = request.maxChars;
        // When the last kept unit is a high surrogate, its low half lies just past the cut, so the
        // cut backs off one unit.
        if (QChar::isHighSurrogate(head.at(cut - 1).unicode()))
            --cut;
        text += head.first(cut);
        text += QLatin1Char('\n');
        used += cut + 1;
        ++shown;
        longLine = QStringLiteral("\n[read_file: line %1 is %2 characters long; only its first %3 are shown. Use "
                                  "search_files with a pattern to see the part of it you need.]")
                       .arg(count)
                       .arg(length)
                       .arg(cut);
        return true;
    });
    // An empty file is no offset error and falls through to "(empty file)". With 10 lines, any
    // offset of 11 or more fails.
    if (count > 0 && count < request.offset)
        return failure(QStringLiteral("offset %1 is past end of file (%2 lines)").arg(request.offset).arg(count));
    if (count == 0)
        text = QStringLiteral("(empty file)");
    text += longLine;
    const qint64 last = request.offset + shown - 1;
    if (last < count)
        text += QStringLiteral("\n[read_file: showing lines %1\u2013%2 of %3. Call read_file again with offset=%4 "
                               "to read the next part.]")
                    .arg(request.offset)
                    .arg(last)
                    .arg(count)
                    .arg(last + 1);
    else if (request.offset > 1)
        text += QStringLiteral("\n[read_file: showing lines %1\u2013%2 of %3 (end of file).]")
                    .arg(request.offset)
                    .arg(last)
                    .arg(count);
    return {text, true};
}

ToolExecResult listFolder(const QString &root, const QString &path, const QString &written)
{
    const Place place = workspace_path::locate(root, path);
    if (place.isFolder())
        return {listingOf(place.folder), true};
    // kindOf is asked without following links. Any entry found there that is not a folder gets its
    // parent listed with a note; only a name with nothing behind it fails.
    if (place.inFolder() && confined::kindOf(place.folder, place.name(), false) != confined::Kind::Missing) {
        return note(QStringLiteral("\"%1\" is a file, not a directory \u2014 use read_file to read it.\nListing its "
                                   "parent directory (%2) instead:\n")
                        .arg(place.path(), place.folder.path())
                    + listingOf(place.folder));
    }
    return failure(QStringLiteral("no such directory: ") + written);
}

ToolExecResult writeText(const QString &root, const QString &path, const QString &written, const QString &content)
{
    Place place = workspace_path::locate(root, path);
    if (place.isFolder())
        return failure(QStringLiteral("\"%1\" is a directory, not a file").arg(written));
    // The old state is taken before the write, for the message only.
    bool existed = false;
    qint64 oldBytes = 0;
    if (place.inFolder()) {
        std::error_code error;
        if (const std::optional<confined::OpenFile> old = confined::openForReading(place.folder, place.name(), error)) {
            existed = true;
            oldBytes = old->size();
        } else if (error == std::errc::is_a_directory) {
            return failure(QStringLiteral("\"%1\" is a directory, not a file").arg(written));
        } else {
            existed = confined::kindOf(place.folder, place.name(), false) != confined::Kind::Missing;
        }
    }
    // The write goes to the name in the folder of the Place that withParents returns.
    place = workspace_path::withParents(std::move(place));
    text_file::writeWhole(place.folder, place.name(), content);
    // The line count is the number of newlines plus one: "a\nb" counts 2, "a\nb\n" counts 3, and
    // empty content counts 0.
    const qsizetype lines = content.isEmpty() ? 0 : content.count(QLatin1Char('\n')) + 1;
    if (existed)
        return {QStringLiteral("Overwrote %1 (%2 lines, was %3 bytes)")
                    .arg(written, QString::number(lines), QString::number(oldBytes)),
                true};
    // One arg() call for all: a "%2" in the path must stay as written.
    return {QStringLiteral("Created %1 (%2 lines)").arg(written, QString::number(lines)), true};
}

struct MoveRequest {
    QString root;
    QString from; // as the agent gave them; a link is moved itself, not what it leads to
    QString to;
    QString writtenFrom;
    QString writtenTo;
    bool overwrite;
};

ToolExecResult moveEntry(const MoveRequest &request)
{
    // Both ends keep a final link as the link itself, so a link is moved or replaced rather than
    // its target.
    const Place from = workspace_path::locate(request.root, request.from, LastLink::Keep);
    Place to = workspace_path::locate(request.root, request.to, LastLink::Keep);
    if (kindItself(from) == confined::Kind::Missing)
        return failure(QStringLiteral("no such file or directory: ") + request.writtenFrom);
    // Without overwrite, any entry already at the destination stops the move, a link included.
    if (kindItself(to) != confined::Kind::Missing && !request.overwrite)
        return failure(request.writtenTo + QStringLiteral(" already exists \u2014 pass overwrite:true to replace it"));
    // When either end is a folder itself rather than a named entry, only root onto root reports
    // success, and nothing is touched. Every other pairing fails with the system's text for a busy
    // resource.
    if (from.isFolder() || to.isFolder()) {
        // The workspace root itself is never moved, nor replaced.
        if (from.isRoot() && to.isRoot())
            return {QStringLiteral("moved %1 -> %2").arg(request.writtenFrom, request.writtenTo), true};
        return failure(QStringLiteral("move failed: ")
                       + message(std::make_error_code(std::errc::device_or_resource_busy)));
    }
    try {
        // A throw from withParents is caught so the answer reads as a move failure.
        to = workspace_path::withParents(std::move(to));
    } catch (const std::exception &e) {
        return failure(QStringLiteral("move failed: ") + QString::fromUtf8(e.what()));
    }
    // The overwrite choice is also passed to the rename itself, not only to the check above.
    if (const std::error_code error = confined::rename(from.folder, from.name(), to.folder, to.name(),
                                                       !request.overwrite))
        return failure(QStringLiteral("move failed: ") + message(error));
    return {QStringLiteral("moved %1 -> %2").arg(request.writtenFrom, request.writtenTo), true};
}

struct DeleteRequest {
    QString root;
    QString path;
    QString written;
    bool recursive;
};

ToolExecResult deleteEntry(const DeleteRequest &request)
{
    // Links followed, the root is what confinement judges; the entry itself is what goes.
    const Place resolved = workspace_path::locate(request.root, request.path);
    const Place entry = workspace_path::locate(request.root, request.path, LastLink::Keep);
    // The path is checked both with links followed and as written, so neither view may name the
    // root.
    if (resolved.isRoot() || entry.isRoot())
        return failure(QStringLiteral("refusing to delete the workspace root itself"));
    const confined::Kind kind = kindItself(entry);
    if (kind == confined::Kind::Missing)
        return failure(QStringLiteral("no such file or directory: ") + request.written);
    // kindItself does not follow links, so a link to a folder counts as no folder here and is
    // deleted without recursive.
    const bool folder = kind == confined::Kind::Folder;
    if (folder && !request.recursive)
        return failure(request.written + QStringLiteral(" is a directory \u2014 pass recursive:true to delete it"));
    // A folder goes with all it holds; the links met inside go themselves, never followed.
    if (const std::error_code error = confined::remove(entry.folder, entry.name(), folder))
        return failure(QStringLiteral("delete failed: ") + message(error));
    return {QStringLiteral("deleted ") + request.written, true};
}

} // namespace

QString listingOf(const confined::Folder &folder)
{
    std::error_code error;
    const std::vector<confined::Entry> entries = entriesOf(folder, error);
    // A listing error is thrown with the folder's path rather than returned as a result.
    if (error)
        fail(QStringLiteral("cannot list %1: %2").arg(folder.path(), message(error)));
    QStringList names;
    names.reserve(qsizetype(entries.size()));
    for (const confined::Entry &entry : entries)
        names << (entry.followed == confined::Kind::Folder ? entry.name + QLatin1Char('/') : entry.name);
    if (names.isEmpty())
        return QStringLiteral("(empty)");
    // QString ordering compares UTF-16 units, so upper-case names sort before lower-case ones.
    std::sort(names.begin(), names.end());
    const qsizetype count = names.size();
    // Up to 500 entries are joined whole. With 612 entries, the first 500 sorted names are shown
    // and the footer says 500 of 612.
    if (count <= cap::listEntries)
        return names.join(QLatin1Char('\n'));
    return names.first(cap::listEntries).join(QLatin1Char('\n'))
           + QStringLiteral("\n\n[list_dir: showing %1 of %2 entries. Narrow with a subdirectory path, or use "
                            "search_files to find a name directly.]")
                 .arg(cap::listEntries)
                 .arg(count);
}

QString missingFileHint(const Place &target, const QString &written)
{
    // When the target's own entry is a link, it is reported as a broken symlink rather than as
    // missing.
    if (kindItself(target) == confined::Kind::Link)
        return QStringLiteral("ERROR: %1 exists but is a broken symlink \u2014 it cannot be read as text.")
            .arg(written);
    const QString head = QStringLiteral("ERROR: no such file: ") + written;
    if (target.inFolder()) {
        const QString &name = target.name();
        std::error_code error; // a listing that fails partway keeps what it found
        QStringList names;
        for (const confined::Entry &entry : entriesOf(target.folder, error)) {
            // The candidates are names that lead to files, excluding the name asked for.
            if (entry.followed == confined::Kind::File && entry.name != name)
                names << entry.name;
        }
        // Sorted first, so that equally near names come in an order that does not depend on the disk.
        std::sort(names.begin(), names.end());
        const QStringList near = closest(name, names);
        if (!near.isEmpty())
            return head + QStringLiteral(" \u2014 did you mean: ") + near.join(QStringLiteral(", ")) + QLatin1Char('?');
        // With no near name, the folder's files are listed instead, up to files::hintFiles of
        // them, with an ellipsis when there are more.
        if (names.isEmpty())
            return head + QStringLiteral(" \u2014 that directory contains: (no files)");
        QString listed = names.first(qMin(names.size(), files::hintFiles)).join(QStringLiteral(", "));
        if (names.size() > files::hintFiles)
            listed += QStringLiteral(", \u2026");
        return head + QStringLiteral(" \u2014 that directory contains: ") + listed;
    }
    // The deepest folder that exists is the place's own; the names below it are missing.
    const qsizetype missing = segmentCount(target.below.join(QLatin1Char('/')));
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList writtenSegments = written.split(separators, Qt::SkipEmptyParts);
    const qsizetype keep = writtenSegments.size() - missing;
    const QString kept = keep > 0 ? writtenSegments.first(keep).join(QLatin1Char('/')) : QStringLiteral(".");
    std::error_code error;
    QStringList folders;
    // Subfolders of that deepest folder are offered as places to continue, links to folders
    // included. They are sorted and capped at files::hintFolders.
    for (const confined::Entry &entry : entriesOf(target.folder, error)) {
        if (entry.followed == confined::Kind::Folder)
            folders << entry.name;
    }
    std::sort(folders.begin(), folders.end());
    QString below;
    if (!folders.isEmpty()) {
        QStringList lines;
        for (const QString &sub : folders.first(qMin(folders.size(), files::hintFolders)))
            lines << QStringLiteral("  ") + sub + QLatin1Char('/');
        below = QStringLiteral("\nSubdirectories there:\n") + lines.join(QLatin1Char('\n'));
    }
    return head
           + QStringLiteral(" \u2014 the path breaks below %1/ \u2014 that directory exists, what follows it does not.")
                 .arg(kept)
           + below;
}

QStringList closest(const QString &name, const QStringList &candidates)
{
    // Scoring ignores case, but candidates are returned as they are spelled.
    const QString lowered = name.toLower();
    std::vector<std::pair<double, QString>> scored;
    for (const QString &candidate : candidates) {
        const double score = similarity(lowered, candidate.toLower());
        // Names scoring below files::closestSimilarity are dropped entirely.
        if (score >= files::closestSimilarity)
            scored.emplace_back(score, candidate);
    }
    // stable_sort keeps the caller's order among equal scores; missingFileHint sorts
    // alphabetically first.
    std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList result;
    for (const auto &entry : scored) {
        // At most files::closestMax names are returned, best first.
        if (result.size() == files::closestMax)
            break;
        result << entry.second;
    }
    return result;
}

} // namespace executor

QCoro::Task<ToolExecResult> LocalToolExecutor::readFile(Json args)
{
    executor::ReadRequest request;
    request.root = m_root;
    request.path = executor::textArg(args, "path", QString());
    request.written = executor::quotedArg(args, "path");
    // An offset below 1 becomes 1. A limit or max_chars below 1 takes its default.
    request.offset = std::max<qint64>(executor::intArg(args, "offset", executor::files::readOffsetDefault), 1);
    request.limit = executor::intArg(args, "limit", executor::files::readLimitDefault);
    if (request.limit < 1)
        request.limit = executor::files::readLimitDefault;
    request.maxChars = executor::intArg(args, "max_chars", executor::cap::readCharsDefault);
    if (request.maxChars < 1)
        request.maxChars = executor::cap::readCharsDefault;
    // max_chars is then held within 2000..20000: 500 becomes 2000, 0 becomes 7000, and 50000
    // becomes 20000.
    request.maxChars = qBound(executor::cap::readCharsMin, request.maxChars, executor::cap::readCharsMax);
    // File work stays off the UI thread, the confinement walk with it: the folders it opens are the
    // ones the work then uses. Tasks are named locals: GCC 12 destroys a lambda temporary inside a
    // co_await expression twice.
    auto work = async::runOnWorker([request] { return executor::readText(request); });
    co_return co_await std::move(work);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::listDir(Json args)
{
    // When no path is given, the workspace root itself is listed.
    const QString path = executor::textArg(args, "path", QStringLiteral("."));
    const QString written = executor::quotedArg(args, "path");
    auto work = async::runOnWorker(
        [root = m_root, path, written] { return executor::listFolder(root, path, written); });
    co_return co_await std::move(work);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::writeFile(Json args)
{
    const QString path = executor::textArg(args, "path", QString());
    const QString written = executor::quotedArg(args, "path");
    // When no content is given, the file is written empty.
    const QString content = executor::textArg(args, "content", QString());
    auto work = async::runOnWorker(
        [root = m_root, path, written, content] { return executor::writeText(root, path, written, content); });
    co_return co_await std::move(work);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::moveFile(Json args)
{
    executor::MoveRequest request;
    request.root = m_root;
    // The source comes from the path argument and the destination from the to argument. overwrite
    // is off unless it is given.
    request.from = executor::textArg(args, "path", QString());
    request.to = executor::textArg(args, "to", QString());
    request.writtenFrom = executor::quotedArg(args, "path");
    request.writtenTo = executor::quotedArg(args, "to");
    request.overwrite = json::boolOr(args, "overwrite", false);
    auto work = async::runOnWorker([request] { return executor::moveEntry(request); });
    co_return co_await std::move(work);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::deleteFile(Json args)
{
    executor::DeleteRequest request;
    request.root = m_root;
    request.path = executor::textArg(args, "path", QString());
    request.written = executor::quotedArg(args, "path");
    // recursive is off unless it is given, so a folder is refused without it.
    request.recursive = json::boolOr(args, "recursive", false);
    auto work = async::runOnWorker([request] { return executor::deleteEntry(request); });
    co_return co_await std::move(work);
}
