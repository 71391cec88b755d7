// The file tools at size: search_files over a generated tree of 100,000 files next to ripgrep run
// directly on the same tree with the same arguments (the tool is held to 1.2x of ripgrep: it checks
// each line ripgrep prints against the file reached without a link), read_file paging through a 40 MB text file,
// and apply_patch editing a 1 MB file.
//
//   make bench && build/bench/bench_file_tools [runs]
//
// Each figure is the minimum and the median of the runs, after one warm-up run that fills the page
// cache. The tree and the files are made in a temporary folder and removed at the end.

#include "core/json_util.h"
#include "run_task.h"
#include "services/executor/edit_blocks.h"
#include "services/executor/executor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

int g_missed = 0; // targets missed in this run: the exit status

struct Stats {
    double min = 0;
    double median = 0;
};

Stats stats(std::vector<double> runs)
{
    std::sort(runs.begin(), runs.end());
    return {runs.front(), runs[runs.size() / 2]};
}

// Milliseconds of each run of `work`, after one run that is not counted.
std::vector<double> timed(int runs, const std::function<void()> &work)
{
    work();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return ms;
}

// The same for two jobs taken in turns, so that a change in the machine's load meets both alike.
std::pair<std::vector<double>, std::vector<double>> timedInTurns(int runs, const std::function<void()> &first,
                                                                 const std::function<void()> &second)
{
    first();
    second();
    std::pair<std::vector<double>, std::vector<double>> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        first();
        ms.first.push_back(double(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        second();
        ms.second.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return ms;
}

void report(const char *what, const Stats &s)
{
    std::printf("  %-52s min %9.1f ms, median %9.1f ms\n", what, s.min, s.median);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// 100 folders of 10 folders of 100 files, each about 1.5 KB of code-like lines; one file in 100
// holds the word "needle_<n>" once.
void makeTree(const QString &root)
{
    int n = 0;
    for (int a = 0; a < 100; ++a) {
        for (int b = 0; b < 10; ++b) {
            const QString folder = QStringLiteral("%1/mod%2/part%3").arg(root).arg(a).arg(b);
            QDir().mkpath(folder);
            for (int c = 0; c < 100; ++c, ++n) {
                QByteArray text;
                for (int line = 0; line < 30; ++line)
                    text += "    int value_" + QByteArray::number(line) + " = compute(" + QByteArray::number(n) + ", "
                            + QByteArray::number(line) + ");\n";
                if (n % 100 == 0)
                    text += "    // needle_" + QByteArray::number(n) + " marks this file\n";
                writeFile(QStringLiteral("%1/file%2.cpp").arg(folder).arg(c), text);
            }
        }
    }
}

ToolExecResult runTool(const QString &root, const QString &tool, const Json &args)
{
    LocalToolExecutor executor(root, {}, {});
    return waitTask(executor.execute(tool, args));
}

qsizetype ripgrepDirect(const QString &rg, const QString &query, const QString &folder)
{
    QProcess process;
    process.start(rg, {"-n", "--no-heading", "--color", "never", "-S", "-m", "300", "--", query, folder});
    qsizetype bytes = 0;
    while (process.state() != QProcess::NotRunning || process.bytesAvailable() > 0) {
        process.waitForReadyRead(100);
        bytes += process.readAllStandardOutput().size();
    }
    process.waitForFinished(-1);
    return bytes;
}

void benchSearch(const QString &base, int runs)
{
    const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
    if (rg.isEmpty()) {
        std::printf("search_files: ripgrep is not on PATH, skipped\n");
        return;
    }
    const QString root = base + QStringLiteral("/tree");
    QElapsedTimer clock;
    clock.start();
    makeTree(root);
    std::printf("search_files over 100,000 files (tree made in %.1f s)\n", double(clock.elapsed()) / 1000);
    // Two selective queries whose whole answer fits the 20,000 characters kept, so that ripgrep
    // runs to its end both ways.
    for (const char *query : {"needle_2\\d\\d00 ", "compute\\(9999\\d, 7\\)"}) {
        const QString q = QString::fromLatin1(query);
        qsizetype answer = 0;
        qsizetype direct = 0;
        const auto [toolRuns, plainRuns] = timedInTurns(
            runs,
            [&] {
                answer = runTool(root, "search_files", Json{{"query", query}}).observation.size();
            },
            [&] { direct = ripgrepDirect(rg, q, root); });
        const Stats tool = stats(toolRuns);
        const Stats plain = stats(plainRuns);
        std::printf("  query %s: the tool answers %lld characters, ripgrep prints %lld bytes\n", query,
                    qlonglong(answer), qlonglong(direct));
        report("search_files (ripgrep through the executor)", tool);
        report("ripgrep run directly", plain);
        const double ratio = tool.median / plain.median;
        const bool met = ratio <= 1.2;
        g_missed += met ? 0 : 1;
        std::printf("  %-52s %.3f (median), %.3f (min); target 1.2: %s\n", "ratio", ratio, tool.min / plain.min,
                    met ? "met" : "missed");
    }
    // A query that matches nearly every line: the tool stops ripgrep once it has what it keeps.
    qsizetype direct = 0;
    const Stats tool = stats(timed(runs, [&] { runTool(root, "search_files", Json{{"query", "compute"}}); }));
    const Stats plain = stats(timed(runs, [&] { direct = ripgrepDirect(rg, QStringLiteral("compute"), root); }));
    std::printf("  query compute (ripgrep prints %lld bytes, the answer keeps 20,000 characters)\n", qlonglong(direct));
    report("search_files", tool);
    report("ripgrep run directly", plain);
    // The own walk, for when neither ripgrep nor git is there.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(base + QStringLiteral("/no-programs")));
    const Stats own = stats(timed(runs, [&] { runTool(root, "search_files", Json{{"query", "needle_\\d+"}}); }));
    qputenv("PATH", path);
    report("own walk, query needle_\\d+ (no ripgrep, no git)", own);
}

void benchRead(const QString &base, int runs)
{
    const QString name = QStringLiteral("big.txt");
    QByteArray text;
    text.reserve(42 * 1024 * 1024);
    int lines = 0;
    while (text.size() < 40 * 1024 * 1024) {
        text += "line " + QByteArray::number(lines).rightJustified(8, '0')
                + ": the quick brown fox jumps over the lazy dog, d\xC3\xA9j\xC3\xA0 vu\n";
        ++lines;
    }
    writeFile(base + QLatin1Char('/') + name, text);
    std::printf("read_file paging through a %.1f MB text file of %d lines\n", double(text.size()) / 1048576, lines);
    for (const qint64 offset : {qint64(1), qint64(lines / 2), qint64(lines - 50)}) {
        const Stats s = stats(timed(runs, [&] {
            runTool(base, "read_file", Json{{"path", json::toStd(name)}, {"offset", offset}});
        }));
        report(qPrintable(QStringLiteral("one page at offset %1").arg(offset)), s);
    }
    // Twenty pages in a row, each from where the paging note says to go on.
    qint64 offset = 1;
    QElapsedTimer clock;
    clock.start();
    for (int page = 0; page < 20; ++page) {
        const QString answer =
            runTool(base, "read_file", Json{{"path", json::toStd(name)}, {"offset", offset}}).observation;
        const qsizetype at = answer.lastIndexOf(QStringLiteral("offset="));
        offset = answer.mid(at + 7).section(QLatin1Char(' '), 0, 0).toLongLong();
    }
    std::printf("  %-52s %9.1f ms a page (next offset %lld)\n", "twenty pages in a row", double(clock.elapsed()) / 20,
                qlonglong(offset));
    const Stats raw = stats(timed(runs, [&] {
        QFile file(base + QLatin1Char('/') + name);
        file.open(QIODevice::ReadOnly);
        QByteArray piece(1 << 20, Qt::Uninitialized);
        while (file.read(piece.data(), piece.size()) > 0) {
        }
    }));
    report("for scale: the bytes alone, read in 1 MiB pieces", raw);
}

void benchPatch(const QString &base, int runs)
{
    const QString name = QStringLiteral("edit.py");
    QByteArray text;
    int line = 0;
    while (text.size() < 1024 * 1024) {
        text += "        result_" + QByteArray::number(line) + " = transform(item, " + QByteArray::number(line)
                + ")  # keep the order\n";
        ++line;
    }
    writeFile(base + QLatin1Char('/') + name, text);
    std::printf("apply_patch on a %.2f MB file of %d lines\n", double(text.size()) / 1048576, line);
#ifdef Q_OS_UNIX
    // The tool's write ends with a flush to disk: what the earlier parts wrote must not be paid here.
    ::sync();
#endif
    const int mid = line / 2;
    const auto block = [&](int first, const char *indent, const QString &from, const QString &to) {
        QString search;
        QString replace;
        for (int i = first; i < first + 3; ++i) {
            search +=
                QStringLiteral("%1result_%2 = transform(item, %2)%3  # keep the order\n").arg(indent).arg(i).arg(from);
            replace +=
                QStringLiteral("%1result_%2 = transform(item, %2)%3  # keep the order\n").arg(indent).arg(i).arg(to);
        }
        search.chop(1);
        replace.chop(1);
        return QStringLiteral("<<<<<<< SEARCH\n%1\n=======\n%2\n>>>>>>> REPLACE\n").arg(search, replace);
    };
    const auto edit = [&](const QString &patch) {
        const ToolExecResult result = runTool(base, "apply_patch",
                                              Json{{"path", json::toStd(name)}, {"patch", json::toStd(patch)}});
        if (!result.success)
            std::printf("  apply_patch failed: %s\n", qPrintable(result.observation.left(200)));
    };
    // Each run edits its block and the next puts it back, so every run sees the same file; the
    // two kinds take turns, each on a block of its own.
    bool exactThere = false;
    bool fuzzyThere = false;
    const auto [exactRuns, fuzzyRuns] = timedInTurns(
        runs | 1,
        [&] {
            edit(exactThere ? block(mid, "        ", QStringLiteral(".x"), QString())
                            : block(mid, "        ", QString(), QStringLiteral(".x")));
            exactThere = !exactThere;
        },
        [&] {
            edit(fuzzyThere ? block(mid + 1000, "    ", QStringLiteral(".x"), QString())
                            : block(mid + 1000, "    ", QString(), QStringLiteral(".x")));
            fuzzyThere = !fuzzyThere;
        });
    report("exact block in the middle", stats(exactRuns));
    report("block indented differently (indentation-blind)", stats(fuzzyRuns));
    // The engine alone, in memory: what the tool adds is reading and replacing the file.
    const QString content = QString::fromUtf8(text);
    const QString exactPatch = block(mid, "        ", QString(), QStringLiteral(".x"));
    const QString fuzzyPatch = block(mid, "    ", QString(), QStringLiteral(".x"));
    report("engine alone, exact block",
           stats(timed(runs, [&] { Q_UNUSED(edit_blocks::applyPatch(content, exactPatch)); })));
    report("engine alone, indentation-blind block",
           stats(timed(runs, [&] { Q_UNUSED(edit_blocks::applyPatch(content, fuzzyPatch)); })));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 7;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString base = QDir(dir.path()).canonicalPath();
    std::printf("%d runs each\n", runs);
    benchSearch(base, runs);
    benchRead(base, runs);
    benchPatch(base, runs);
    std::printf("%d targets missed\n", g_missed);
    return g_missed ? 1 : 0;
}
