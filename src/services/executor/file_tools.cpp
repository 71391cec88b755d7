#include "services/executor/file_tools.h"

#include "core/async.h"
#include "core/json_util.h"
#include "services/executor/executor.h"
#include "services/executor/fs_path.h"
#include "services/executor/text_file.h"
#include "services/executor/workspace_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace executor {

namespace {

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

// The entries of a folder, each with its name and whether it is a folder or a file (links
// followed). Unlisted: none, with the reason in `error`.
struct Entry {
    QString name;
    bool folder = false;
    bool file = false;
};

std::vector<Entry> entriesOf(const QString &folder, std::error_code &error)
{
    std::vector<Entry> entries;
    fs::directory_iterator it(fs_path::toFs(folder), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code typeError; // a link that leads nowhere is neither
        Entry entry;
        entry.name = fs_path::fromFs(it->path().filename());
        entry.folder = it->is_directory(typeError);
        entry.file = !entry.folder && it->is_regular_file(typeError);
        entries.push_back(std::move(entry));
    }
    return entries;
}

qsizetype lastSeparator(const QString &path)
{
#ifdef Q_OS_WIN
    return qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
#else
    return path.lastIndexOf(QLatin1Char('/'));
#endif
}

// The part before the last separator ("/" for a path just below the top); none without one.
std::optional<QString> folderPart(const QString &path)
{
    const qsizetype sep = lastSeparator(path);
    if (sep < 0)
        return std::nullopt;
    QString folder = sep == 0 ? path.left(1) : path.left(sep);
#ifdef Q_OS_WIN
    if (folder.size() == 2 && folder.at(1) == QLatin1Char(':'))
        folder += QLatin1Char('/'); // "C:" alone would be the drive's current folder
#endif
    return folder;
}

qsizetype segmentCount(const QString &path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return path.split(separators, Qt::SkipEmptyParts).size();
}

int editDistance(const QString &a, const QString &b)
{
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
    if (a.isEmpty() || b.isEmpty())
        return 0;
    return 1.0 - double(editDistance(a, b)) / double(std::max(a.size(), b.size()));
}

bool existsItself(const QFileInfo &info)
{
    return info.exists() || workspace_path::isLink(info);
}

// ---- the tools' work, off the UI thread

struct ReadRequest {
    QString resolved;
    QString lexical; // the path joined to the root, links not followed
    QString written;
    qint64 offset;
    qint64 limit;
    qint64 maxChars;
};

bool startsBinary(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false; // unreadable sample: the test is skipped, the read below says why
    return file.read(files::binarySampleBytes).contains('\0');
}

ToolExecResult readText(const ReadRequest &request)
{
    const QFileInfo info(request.resolved);
    if (info.isFile()) {
        if (info.size() > files::readMaxBytes) {
            const QString size = QString::number(double(info.size()) / 1048576.0, 'f', 1);
            return failure(QStringLiteral("\"%1\" is %2 MB \u2014 too large to read whole. Use search_files to find "
                                          "the relevant lines, then read_file with offset/limit to page just that "
                                          "region.")
                               .arg(request.written, size));
        }
        if (startsBinary(request.resolved))
            return failure(QStringLiteral("\"%1\" looks like a binary file \u2014 read_file returns text only.")
                               .arg(request.written));
        // Every line is counted; only the lines shown are kept.
        qint64 count = 0;
        qint64 shown = 0;
        qint64 used = 0;
        QString text;
        text_file::forEachFileLine(request.resolved, [&](QStringView line) {
            ++count;
            if (count >= request.offset && shown < request.limit && used < request.maxChars) {
                text += line;
                text += QLatin1Char('\n');
                used += line.size() + 1;
                ++shown;
            }
            return true;
        });
        if (count > 0 && count < request.offset)
            return failure(QStringLiteral("offset %1 is past end of file (%2 lines)").arg(request.offset).arg(count));
        if (count == 0)
            text = QStringLiteral("(empty file)");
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
    if (info.isDir())
        return note(QStringLiteral("\"%1\" is a directory, not a file \u2014 use list_dir for directories.\nIts "
                                   "entries:\n")
                        .arg(request.resolved)
                    + listingOf(request.resolved));
    // A link that leads nowhere is named as such; its target was only what confinement judged.
    const bool brokenLink = workspace_path::isLink(QFileInfo(request.lexical));
    return {missingFileHint(brokenLink ? request.lexical : request.resolved, request.written), false};
}

ToolExecResult listFolder(const QString &resolved, const QString &written)
{
    const QFileInfo info(resolved);
    if (info.isDir())
        return {listingOf(resolved), true};
    if (info.exists()) {
        const QString parent = info.absolutePath();
        return note(QStringLiteral("\"%1\" is a file, not a directory \u2014 use read_file to read it.\nListing its "
                                   "parent directory (%2) instead:\n")
                        .arg(resolved, parent)
                    + listingOf(parent));
    }
    return failure(QStringLiteral("no such directory: ") + written);
}

void makeParents(const QString &path)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        fail(QStringLiteral("cannot create the folder %1").arg(parent));
}

ToolExecResult writeText(const QString &resolved, const QString &written, const QString &content)
{
    const QFileInfo info(resolved);
    if (info.isDir())
        return failure(QStringLiteral("\"%1\" is a directory, not a file").arg(written));
    const bool existed = info.exists();
    const qint64 oldBytes = existed ? info.size() : 0;
    makeParents(resolved);
    text_file::writeWhole(resolved, content);
    const qsizetype lines = content.isEmpty() ? 0 : content.count(QLatin1Char('\n')) + 1;
    if (existed)
        return {QStringLiteral("Overwrote %1 (%2 lines, was %3 bytes)")
                    .arg(written, QString::number(lines), QString::number(oldBytes)),
                true};
    // One arg() call for all: a "%2" in the path must stay as written.
    return {QStringLiteral("Created %1 (%2 lines)").arg(written, QString::number(lines)), true};
}

struct MoveRequest {
    QString from; // the entries themselves: a link is moved, not what it leads to
    QString to;
    QString writtenFrom;
    QString writtenTo;
    bool overwrite;
};

ToolExecResult moveEntry(const MoveRequest &request)
{
    if (!existsItself(QFileInfo(request.from)))
        return failure(QStringLiteral("no such file or directory: ") + request.writtenFrom);
    if (existsItself(QFileInfo(request.to)) && !request.overwrite)
        return failure(request.writtenTo + QStringLiteral(" already exists \u2014 pass overwrite:true to replace it"));
    try {
        makeParents(request.to);
    } catch (const std::exception &e) {
        return failure(QStringLiteral("move failed: ") + QString::fromUtf8(e.what()));
    }
    std::error_code error;
    fs::rename(fs_path::toFs(request.from), fs_path::toFs(request.to), error);
    if (error)
        return failure(QStringLiteral("move failed: ") + fs_path::message(error));
    return {QStringLiteral("moved %1 -> %2").arg(request.writtenFrom, request.writtenTo), true};
}

struct DeleteRequest {
    QString resolved; // links followed: what confinement judged
    QString entry;    // the entry itself: a link is removed, never what it leads to
    QString root;     // the workspace root, resolved
    QString written;
    bool recursive;
};

ToolExecResult deleteEntry(const DeleteRequest &request)
{
    if (workspace_path::samePath(request.resolved, request.root)
        || workspace_path::samePath(request.entry, request.root))
        return failure(QStringLiteral("refusing to delete the workspace root itself"));
    const QFileInfo info(request.entry);
    if (!existsItself(info))
        return failure(QStringLiteral("no such file or directory: ") + request.written);
    const bool folder = info.isDir() && !workspace_path::isLink(info);
    if (folder && !request.recursive)
        return failure(request.written + QStringLiteral(" is a directory \u2014 pass recursive:true to delete it"));
    std::error_code error;
    // remove_all removes the links it meets and never walks through them.
    if (folder)
        fs::remove_all(fs_path::toFs(request.entry), error);
    else
        fs::remove(fs_path::toFs(request.entry), error);
    if (error)
        return failure(QStringLiteral("delete failed: ") + fs_path::message(error));
    return {QStringLiteral("deleted ") + request.written, true};
}

} // namespace

QString listingOf(const QString &folder)
{
    std::error_code error;
    const std::vector<Entry> entries = entriesOf(folder, error);
    if (error)
        fail(QStringLiteral("cannot list %1: %2").arg(folder, fs_path::message(error)));
    QStringList names;
    names.reserve(qsizetype(entries.size()));
    for (const Entry &entry : entries)
        names << (entry.folder ? entry.name + QLatin1Char('/') : entry.name);
    if (names.isEmpty())
        return QStringLiteral("(empty)");
    std::sort(names.begin(), names.end());
    const qsizetype count = names.size();
    if (count <= cap::listEntries)
        return names.join(QLatin1Char('\n'));
    return names.first(cap::listEntries).join(QLatin1Char('\n'))
           + QStringLiteral("\n\n[list_dir: showing %1 of %2 entries. Narrow with a subdirectory path, or use "
                            "search_files to find a name directly.]")
                 .arg(cap::listEntries)
                 .arg(count);
}

QString missingFileHint(const QString &target, const QString &written)
{
    if (workspace_path::isLink(QFileInfo(target)))
        return QStringLiteral("ERROR: %1 exists but is a broken symlink \u2014 it cannot be read as text.")
            .arg(written);
    const QString head = QStringLiteral("ERROR: no such file: ") + written;
    const qsizetype sep = lastSeparator(target);
    const QString folder = folderPart(target).value_or(QStringLiteral("."));
    const QString name = sep < 0 ? target : target.mid(sep + 1);
    if (QFileInfo(folder).isDir()) {
        std::error_code error; // a listing that fails partway keeps what it found
        QStringList names;
        for (const Entry &entry : entriesOf(folder, error)) {
            if (entry.file && entry.name != name)
                names << entry.name;
        }
        // Sorted first, so that equally near names come in an order that does not depend on the disk.
        std::sort(names.begin(), names.end());
        const QStringList near = closest(name, names);
        if (!near.isEmpty())
            return head + QStringLiteral(" \u2014 did you mean: ") + near.join(QStringLiteral(", ")) + QLatin1Char('?');
        if (names.isEmpty())
            return head + QStringLiteral(" \u2014 that directory contains: (no files)");
        QString listed = names.first(qMin(names.size(), files::hintFiles)).join(QStringLiteral(", "));
        if (names.size() > files::hintFiles)
            listed += QStringLiteral(", \u2026");
        return head + QStringLiteral(" \u2014 that directory contains: ") + listed;
    }
    std::optional<QString> existing = folder;
    while (existing && !QFileInfo(*existing).isDir()) {
        const std::optional<QString> up = folderPart(*existing);
        existing = up && *up != *existing ? up : std::nullopt;
    }
    if (!existing)
        return head + QStringLiteral(" \u2014 its directory does not exist either.");
    const qsizetype missing = segmentCount(target) - segmentCount(*existing);
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList writtenSegments = written.split(separators, Qt::SkipEmptyParts);
    const qsizetype keep = writtenSegments.size() - missing;
    const QString kept = keep > 0 ? writtenSegments.first(keep).join(QLatin1Char('/')) : QStringLiteral(".");
    std::error_code error;
    QStringList folders;
    for (const Entry &entry : entriesOf(*existing, error)) {
        if (entry.folder)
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
    const QString lowered = name.toLower();
    std::vector<std::pair<double, QString>> scored;
    for (const QString &candidate : candidates) {
        const double score = similarity(lowered, candidate.toLower());
        if (score >= files::closestSimilarity)
            scored.emplace_back(score, candidate);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList result;
    for (const auto &entry : scored) {
        if (result.size() == files::closestMax)
            break;
        result << entry.second;
    }
    return result;
}

} // namespace executor

QCoro::Task<ToolExecResult> LocalToolExecutor::readFile(Json args)
{
    const QString path = executor::textArg(args, "path", QString());
    executor::ReadRequest request;
    request.resolved = resolve(path); // a path outside the workspace throws its refusal
    request.lexical = normalize(path);
    request.written = executor::quotedArg(args, "path");
    request.offset = std::max<qint64>(executor::intArg(args, "offset", executor::files::readOffsetDefault), 1);
    request.limit = executor::intArg(args, "limit", executor::files::readLimitDefault);
    if (request.limit < 1)
        request.limit = executor::files::readLimitDefault;
    request.maxChars = executor::intArg(args, "max_chars", executor::cap::readCharsDefault);
    if (request.maxChars < 1)
        request.maxChars = executor::cap::readCharsDefault;
    request.maxChars = qBound(executor::cap::readCharsMin, request.maxChars, executor::cap::readCharsMax);
    // File work stays off the UI thread. Tasks are named locals: GCC 12 destroys a lambda
    // temporary inside a co_await expression twice.
    auto work = async::runOnWorker([request] { return executor::readText(request); });
    co_return co_await std::move(work);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::listDir(Json args)
{
    const QString resolved = resolve(executor::textArg(args, "path", QStringLiteral(".")));
    const QString written = executor::quotedArg(args, "path");
    auto work = async::runOnWorker([resolved, written] { return executor::listFolder(resolved, written); });
    co_return co_await std::move(work);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::writeFile(Json args)
{
    const QString resolved = resolve(executor::textArg(args, "path", QString()));
    const QString written = executor::quotedArg(args, "path");
    const QString content = executor::textArg(args, "content", QString());
    auto work = async::runOnWorker(
        [resolved, written, content] { return executor::writeText(resolved, written, content); });
    co_return co_await std::move(work);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::moveFile(Json args)
{
    executor::MoveRequest request;
    request.from = resolveEntry(executor::textArg(args, "path", QString()));
    request.to = resolveEntry(executor::textArg(args, "to", QString()));
    request.writtenFrom = executor::quotedArg(args, "path");
    request.writtenTo = executor::quotedArg(args, "to");
    request.overwrite = json::boolOr(args, "overwrite", false);
    auto work = async::runOnWorker([request] { return executor::moveEntry(request); });
    co_return co_await std::move(work);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::deleteFile(Json args)
{
    const QString path = executor::textArg(args, "path", QString());
    executor::DeleteRequest request;
    request.resolved = resolve(path);
    request.entry = resolveEntry(path);
    request.root = workspace_path::realish(m_root, QString());
    request.written = executor::quotedArg(args, "path");
    request.recursive = json::boolOr(args, "recursive", false);
    auto work = async::runOnWorker([request] { return executor::deleteEntry(request); });
    co_return co_await std::move(work);
}
