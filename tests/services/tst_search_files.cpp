// search_files on real files with each of its three ways: ripgrep when it is on PATH, else git
// grep inside a work tree, else its own walk. Each test sets PATH to a folder that holds only the
// programs it means the executor to find.
#include "core/json_util.h"
#include "run_task.h"
#include "services/executor/executor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The parent folders are made first; a failed check is recorded against the running test but
// returns only from this helper.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Lines are split with empty parts dropped and then sorted, so answers whose order depends on the
// search way or the file system can still be compared.
QStringList sortedLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

} // namespace

// Each test function gets its own temporary folder: m_base holds the workspace m_root ("w"), a
// sibling "outside" folder and the bin folders PATH points at; cleanup() restores the PATH saved
// in initTestCase.
class TestSearchFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void strategies_data();
    void strategies();
    void ownSearch_data();
    void ownSearch();
    void ownSearchSkipsFolders();
    void ownSearchStopsAt300Hits();
    void ownSearchCutsAt20000();
    void ownSearchFromALinkedRoot();
    void ripgrepExitCodes_data();
    void ripgrepExitCodes();
    void endlessRipgrepIsCut();
    void ripgrepOnAnEndlessLine();
    void longLines_data();
    void longLines();
    void manyHits_data();
    void manyHits();
    void gitGrepFindsUntrackedFiles();
    void queryArguments_data();
    void queryArguments();

private:
    // PATH holds only these programs ("rg", "git", or a fake rg script).
    void usePrograms(const QStringList &programs);
    void makeGitRepo();
    void fakeRipgrep(const QByteArray &script);
    ToolExecResult search(const Json &args, const QString &root = {})
    {
        // The executor's root is m_root unless a test passes another, as ownSearchFromALinkedRoot
        // does with a link to it.
        LocalToolExecutor executor(root.isEmpty() ? m_root : root, {}, {});
        return waitTask(executor.execute(QStringLiteral("search_files"), args));
    }
    QString inside(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }

    // PATH as it was when the test case started, put back after every test.
    QByteArray m_path;
    // Both programs are found once, through the original PATH, so links and the fake git can still
    // point at them after PATH is replaced.
    QString m_rg;
    QString m_git;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Canonical, so expected strings built from m_root hold no link.
    QString m_base;
    QString m_root;
};

// Fails the whole test case at once when either program is missing.
void TestSearchFiles::initTestCase()
{
    m_path = qgetenv("PATH");
    m_rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
    m_git = QStandardPaths::findExecutable(QStringLiteral("git"));
    QVERIFY2(!m_rg.isEmpty(), "ripgrep is needed (scripts/install-deps.sh installs it)");
    QVERIFY2(!m_git.isEmpty(), "git is needed (scripts/install-deps.sh installs it)");
}

void TestSearchFiles::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The canonical path is used because ripgrep names files from the root as given, and expected
    // strings are built from m_root.
    m_base = QFileInfo(m_dir->path()).canonicalFilePath();
    m_root = m_base + QStringLiteral("/w");
    writeBytes(inside("src/app.py"), "def Foo():\n    return foo(1)\n# call(\n");
    writeBytes(inside("src/util/helper.py"), "x = foo\r\n");
    writeBytes(inside("docs/foo_notes.md"), "foo inside\n");
    // Files under node_modules and build sit in skipped folders; big.txt is 1,000,001 bytes, one
    // over the own walk's limit, with "foo" only at its end; bad.txt holds a byte that is not
    // valid UTF-8.
    writeBytes(inside("node_modules/pkg/index.js"), "foo\n");
    writeBytes(inside("build/out.txt"), "foo\n");
    writeBytes(inside("big.txt"), QByteArray(1000001 - 4, 'x') + "foo\n");
    writeBytes(inside("bad.txt"), "foo \xFF\n");
    // Lies outside the workspace and is reached only through the links below.
    writeBytes(m_base + "/outside/leak.txt", "foo leak\n");
    // outlink leads out of the root, src/loop leads back to the root itself and makes a cycle, and
    // outfile is a link to a file outside; the own walk and the checks on ripgrep's output must
    // ignore all three.
    QVERIFY(QFile::link(m_base + "/outside", inside("outlink")));
    QVERIFY(QFile::link(m_root, inside("src/loop")));
    QVERIFY(QFile::link(m_base + "/outside/leak.txt", inside("outfile")));
    // PATH starts as an empty bin folder, so no program is found unless a test asks for one.
    usePrograms({});
}

void TestSearchFiles::cleanup()
{
    qputenv("PATH", m_path);
}

void TestSearchFiles::usePrograms(const QStringList &programs)
{
    // The counter outlives each test, so every call gets a fresh bin folder and a test that calls
    // this after init() never meets links that already exist.
    static int made = 0;
    const QString bin = m_base + QStringLiteral("/bin-%1").arg(++made);
    QVERIFY(QDir().mkpath(bin));
    for (const QString &program : programs) {
        // The fake script exits 128 whenever -P is among its arguments and otherwise execs the
        // real git.
        if (program == QLatin1String("git without PCRE")) {
            // As git built without PCRE answers -P; everything else is the real git.
            writeBytes(bin + QStringLiteral("/git"),
                       "#!/bin/sh\nfor a; do [ \"$a\" = -P ] && { echo 'fatal: cannot use Perl-compatible regexes "
                       "when not compiled with USE_LIBPCRE' >&2; exit 128; }; done\nexec '"
                           + QFile::encodeName(m_git) + "' \"$@\"\n");
            QVERIFY(QFile::setPermissions(bin + QStringLiteral("/git"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            continue;
        }
        // Any other name is linked to the real program: "rg" to ripgrep, and every other name to
        // git.
        QVERIFY(QFile::link(program == QLatin1String("rg") ? m_rg : m_git, bin + QLatin1Char('/') + program));
    }
    // PATH is replaced rather than extended, so only the programs in this folder are found.
    qputenv("PATH", QFile::encodeName(bin));
}

void TestSearchFiles::makeGitRepo()
{
    // init followed by add -A tracks every file of the tree; files written afterwards stay
    // untracked.
    for (const QStringList &args : {QStringList{"init", "-q"}, QStringList{"add", "-A"}}) {
        QProcess git;
        git.setWorkingDirectory(m_root);
        git.start(m_git, args);
        QVERIFY(git.waitForFinished(30000));
        QCOMPARE(git.exitCode(), 0);
    }
}

void TestSearchFiles::fakeRipgrep(const QByteArray &script)
{
    // The script gets its own bin folder and PATH points only there, so neither the real ripgrep
    // nor git is found and any fallback lands on the own walk.
    const QString bin = m_base + QStringLiteral("/bin-fake");
    writeBytes(bin + QStringLiteral("/rg"), "#!/bin/sh\n" + script);
    QVERIFY(QFile::setPermissions(bin + QStringLiteral("/rg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("PATH", QFile::encodeName(bin));
}

void TestSearchFiles::strategies_data()
{
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<bool>("repo");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // lines in any order; ROOT stands for the root
    // The own walk's answer for "foo": docs/foo_notes.md appears only by its name, helper.py's
    // line is trimmed, and nothing comes from skipped folders, links, big.txt or bad.txt.
    const QString ownFoo = "docs/foo_notes.md\nsrc/app.py:1: def Foo():\nsrc/app.py:2: return foo(1)\n"
                           "src/util/helper.py:1: x = foo";
    // "(" is not a valid pattern, so the own walk searches for it as plain text and finds the
    // three lines of app.py that hold a parenthesis.
    const QString ownParen = "src/app.py:1: def Foo():\nsrc/app.py:2: return foo(1)\nsrc/app.py:3: # call(";
    // ripgrep: paths as given (absolute), lines untrimmed, -S: an upper-case letter makes case count.
    QTest::newRow("ripgrep") << QStringList{"rg"} << false << "Foo"
                             << "."
                             << "ROOT/src/app.py:1:def Foo():";
    // With both programs present, ripgrep is still the way chosen.
    QTest::newRow("ripgrep in a repository") << QStringList{"rg", "git"} << true << "Foo"
                                             << "."
                                             << "ROOT/src/app.py:1:def Foo():";
    QTest::newRow("ripgrep, smart case") << QStringList{"rg"} << false << "foo\\("
                                         << "src"
                                         << "ROOT/src/app.py:1:def Foo():\nROOT/src/app.py:2:    return foo(1)";
    // A file is handed to ripgrep opened (as its input), named as the agent would name it.
    QTest::newRow("ripgrep, a file") << QStringList{"rg"} << false << "foo"
                                     << "src/app.py"
                                     << "ROOT/src/app.py:1:def Foo():\nROOT/src/app.py:2:    return foo(1)";
    // The path runs through src/loop back into the root, yet the hit is named by the path without
    // the link.
    QTest::newRow("ripgrep, a file through an inward link") << QStringList{"rg"} << false << "Foo"
                                                            << "src/loop/src/app.py"
                                                            << "ROOT/src/app.py:1:def Foo():";
    // git grep: paths from the root, also below a folder searched, lines untrimmed, -i without an
    // upper-case letter.
    QTest::newRow("git grep") << QStringList{"git"} << true << "foo"
                              << "src"
                              << "src/app.py:1:def Foo():\nsrc/app.py:2:    return foo(1)\n"
                                 "src/util/helper.py:1:x = foo\r";
    QTest::newRow("git grep, case") << QStringList{"git"} << true << "Foo"
                                    << "src"
                                    << "src/app.py:1:def Foo():";
    QTest::newRow("git grep, two folders down") << QStringList{"git"} << true << "foo"
                                                << "src/util"
                                                << "src/util/helper.py:1:x = foo\r";
    QTest::newRow("git grep, the root") << QStringList{"git"} << true << "Foo"
                                        << "."
                                        << "src/app.py:1:def Foo():";
    // Perl's classes: ripgrep has them, git grep through -P, the own walk through its own pattern.
    QTest::newRow("\\d, ripgrep") << QStringList{"rg"} << false << "foo\\(\\d\\)"
                                  << "."
                                  << "ROOT/src/app.py:2:    return foo(1)";
    QTest::newRow("\\d, git grep") << QStringList{"git"} << true << "foo\\(\\d\\)"
                                   << "."
                                   << "src/app.py:2:    return foo(1)";
    QTest::newRow("\\d, own walk") << QStringList{} << false << "foo\\(\\d\\)"
                                   << "."
                                   << "src/app.py:2: return foo(1)";
    QTest::newRow("\\w and \\s, git grep") << QStringList{"git"} << true << "x\\s=\\s\\w+"
                                           << "."
                                           << "src/util/helper.py:1:x = foo\r";
    // A git without PCRE refuses -P: the own walk answers, not an empty git grep -E.
    QTest::newRow("\\d, git without PCRE") << QStringList{"git without PCRE"} << true << "foo\\(\\d\\)"
                                           << "."
                                           << "src/app.py:2: return foo(1)";
    // The own walk: paths from the root, lines trimmed, links and skipped folders left alone.
    QTest::newRow("own walk") << QStringList{} << false << "foo"
                              << "." << ownFoo;
    // A repository without git on PATH, and git on PATH outside a repository, both fall through to
    // the own walk.
    QTest::newRow("own walk, git not on PATH") << QStringList{} << true << "foo"
                                               << "." << ownFoo;
    QTest::newRow("own walk outside a repository") << QStringList{"git"} << false << "foo"
                                                   << "." << ownFoo;
    // An invalid pattern: ripgrep ends with 2 and git grep with 128; neither answers.
    QTest::newRow("ripgrep refuses the pattern") << QStringList{"rg"} << false << "("
                                                 << "." << ownParen;
    QTest::newRow("git grep refuses the pattern") << QStringList{"git"} << true << "("
                                                  << "." << ownParen;
    QTest::newRow("both refuse the pattern") << QStringList{"rg", "git"} << true << "("
                                             << "." << ownParen;
    // Every way answers "(no matches)" rather than an empty observation.
    QTest::newRow("no match, ripgrep") << QStringList{"rg"} << false << "zebra"
                                       << "."
                                       << "(no matches)";
    QTest::newRow("no match, git grep") << QStringList{"git"} << true << "zebra"
                                        << "."
                                        << "(no matches)";
    QTest::newRow("no match, own walk") << QStringList{} << false << "zebra"
                                        << "."
                                        << "(no matches)";
}

void TestSearchFiles::strategies()
{
    QFETCH(QStringList, programs);
    QFETCH(bool, repo);
    QFETCH(QString, query);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    if (repo)
        makeGitRepo();
    usePrograms(programs);
    // Every row gives its path relative to the root.
    const ToolExecResult result = search(Json{{"query", json::toStd(query)}, {"path", json::toStd(path)}});
    QVERIFY(result.success);
    // Both sides are sorted, so the order of hits is not compared.
    QCOMPARE(sortedLines(result.observation), sortedLines(expected.replace("ROOT", m_root)));
}

void TestSearchFiles::ownSearch_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // lines in any order
    QTest::newRow("upper case counts") << "Foo"
                                       << "."
                                       << "src/app.py:1: def Foo():";
    QTest::newRow("lower case finds both") << "foo"
                                           << "src"
                                           << "src/app.py:1: def Foo():\nsrc/app.py:2: return foo(1)\n"
                                              "src/util/helper.py:1: x = foo";
    // The leading whitespace counts in the match, though the line shown is trimmed.
    QTest::newRow("a pattern") << "^\\s+return"
                               << "."
                               << "src/app.py:2: return foo(1)";
    QTest::newRow("a name matches, its lines are not searched") << "notes"
                                                                << "."
                                                                << "docs/foo_notes.md";
    QTest::newRow("not a pattern: plain text, case ignored") << "CALL("
                                                             << "."
                                                             << "src/app.py:3: # call(";
    QTest::newRow("from a subfolder, paths from the root") << "helper"
                                                           << "src/util"
                                                           << "src/util/helper.py";
    QTest::newRow("through an inward link, paths from the root") << "def"
                                                                 << "src/loop/src"
                                                                 << "src/app.py:1: def Foo():";
    // "xfoo" occurs only in big.txt, which is one byte over the limit, so finding nothing shows it
    // was not read.
    QTest::newRow("a file over 1,000,000 bytes is not read") << "xfoo"
                                                             << "."
                                                             << "(no matches)";
    // Only bad.txt's line would match, so finding nothing shows it was not read.
    QTest::newRow("a file that is not UTF-8 is not read") << "foo \\S$"
                                                          << "."
                                                          << "(no matches)";
    // "leak" occurs only outside the root, which is reachable only through outlink and outfile.
    QTest::newRow("links are never followed") << "leak"
                                              << "."
                                              << "(no matches)";
}

void TestSearchFiles::ownSearch()
{
    QFETCH(QString, query);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    const ToolExecResult result = search(Json{{"query", json::toStd(query)}, {"path", json::toStd(path)}});
    QVERIFY(result.success);
    QCOMPARE(sortedLines(result.observation), sortedLines(expected));
}

void TestSearchFiles::ownSearchSkipsFolders()
{
    // Folder names the own walk must not enter when it meets them below the folder searched; each
    // one holds a hidden.txt with "needle".
    const QStringList skipped = {".git",   "node_modules", "build",       "dist",        "out",           "target",
                                 "bin",    "obj",          ".venv",       "venv",        "__pycache__",   ".dart_tool",
                                 "Pods",   ".next",        ".nuxt",       "coverage",    ".gradle",       ".cache",
                                 "vendor", ".terraform",   "DerivedData", ".mypy_cache", ".pytest_cache", ".tox"};
    for (const QString &name : skipped)
        writeBytes(inside("deep/" + name + "/hidden.txt"), "needle\n");
    // Names compare exactly: these are entered.
    for (const char *name : {"Build", "nodes", "deep/x/build2"})
        writeBytes(inside(QString(name) + "/found.txt"), "needle\n");
    // Without a path, the search starts at the root.
    const ToolExecResult result = search(Json{{"query", "needle"}});
    QCOMPARE(sortedLines(result.observation),
             QStringList(
                 {"Build/found.txt:1: needle", "deep/x/build2/found.txt:1: needle", "nodes/found.txt:1: needle"}));
    // A skipped name is still searched when it is the folder asked for.
    QCOMPARE(search(Json{{"query", "needle"}, {"path", "deep/vendor"}}).observation,
             QStringLiteral("deep/vendor/hidden.txt:1: needle"));
}

void TestSearchFiles::ownSearchStopsAt300Hits()
{
    QByteArray many;
    // Each of the two files holds 400 hits, 800 in all.
    for (int i = 0; i < 400; ++i)
        many += "hit\n";
    writeBytes(inside("hits/a.txt"), many);
    writeBytes(inside("hits/b.txt"), many);
    const QString stopped = QStringLiteral("[search_files: showing 300 hits; the search stopped at 300 hits and more "
                                           "exist. Narrow the query or the path to see the rest.]");
    const QStringList lines = search(Json{{"query", "hit"}, {"path", "hits"}}).observation.split('\n');
    // 300 hits and the note after them.
    QCOMPARE(lines.size(), 301);
    // The hits all come from one file, numbered 1 to 300, so the walk finishes one file before it
    // starts the next and stops partway through it.
    const QString first = lines.first().left(lines.first().indexOf(':'));
    for (int i = 0; i < 300; ++i)
        QCOMPARE(lines.at(i), QStringLiteral("%1:%2: hit").arg(first).arg(i + 1));
    QCOMPARE(lines.last(), stopped);
    // Name hits count too; exactly 300 hits are all there is, and nothing is said.
    for (int i = 0; i < 300; ++i)
        writeBytes(inside(QStringLiteral("names/hit%1.txt").arg(i)), "");
    // 300 name hits are exactly the limit, so no note is added.
    QCOMPARE(search(Json{{"query", "hit"}, {"path", "names"}}).observation.split('\n').size(), 300);
    // A 301st matching name makes the search stop with the note.
    writeBytes(inside(QStringLiteral("names/hit300.txt")), "");
    const QStringList names = search(Json{{"query", "hit"}, {"path", "names"}}).observation.split('\n');
    QCOMPARE(names.size(), 301);
    QCOMPARE(names.last(), stopped);
}

void TestSearchFiles::ownSearchCutsAt20000()
{
    QByteArray lines;
    // 250 lines of 121 to 123 characters each once prefixed, far beyond the 20000 cap.
    for (int i = 0; i < 250; ++i)
        lines += "needle " + QByteArray(100, 'n') + "\n";
    writeBytes(inside("long/a.txt"), lines);
    const ToolExecResult result = search(Json{{"query", "needle"}, {"path", "long"}});
    QVERIFY(result.success);
    // Whole lines up to the cap, then how many were left out.
    const qsizetype note = result.observation.indexOf("\n[search_files: ");
    QVERIFY(note > 0);
    const QStringList shown = result.observation.left(note).split('\n');
    QVERIFY(note <= 20000);
    QVERIFY(note + 2 + 122 > 20000); // no room for one more
    for (qsizetype i = 0; i < shown.size(); ++i)
        QCOMPARE(shown.at(i), QStringLiteral("long/a.txt:%1: needle ").arg(i + 1) + QString(100, 'n'));
    QCOMPARE(result.observation.mid(note),
             QStringLiteral("\n[search_files: showing %1 hits; %2 more not shown. Narrow the query or the path to see "
                            "the rest.]")
                 .arg(shown.size())
                 .arg(250 - shown.size()));
}

void TestSearchFiles::ownSearchFromALinkedRoot()
{
    // The root held through a link: hits are still named from the root as it is reached.
    const QString linked = m_base + QStringLiteral("/wlink");
    // wlink is a link to the root, handed to the executor as its root.
    QVERIFY(QFile::link(m_root, linked));
    QCOMPARE(search(Json{{"query", "Foo"}, {"path", "src"}}, linked).observation,
             QStringLiteral("src/app.py:1: def Foo():"));
    QCOMPARE(search(Json{{"query", "Foo"}}, linked).observation, QStringLiteral("src/app.py:1: def Foo():"));
}

void TestSearchFiles::ripgrepExitCodes_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("observation"); // ROOT stands for the root
    // What ripgrep prints with --null --column: the name, a zero, the line's number, the column
    // of the match and the line itself.
    const QByteArray hit = "printf './src/app.py\\0001:5:def Foo():\\n'\n";
    const QString shown = "ROOT/src/app.py:1:def Foo():";
    // Exit 0, and exit 1 when something was printed, both take ripgrep's output as the answer.
    QTest::newRow("0: its answer") << hit + "exit 0\n" << shown;
    QTest::newRow("1: no match") << QByteArray("exit 1\n") << "(no matches)";
    QTest::newRow("1 with output") << hit + "exit 1\n" << shown;
    // Any other exit code, or a kill, sends the search to the next way; PATH holds only the fake
    // rg, so the own walk answers in its own format.
    QTest::newRow("2: the next way") << hit + "exit 2\n"
                                     << "src/app.py:1: def Foo():";
    QTest::newRow("3: the next way") << hit + "exit 3\n"
                                     << "src/app.py:1: def Foo():";
    QTest::newRow("killed: the next way") << hit + "kill -9 $$\n"
                                          << "src/app.py:1: def Foo():";
    QTest::newRow("standard error dropped") << hit + "echo noise >&2\n" << shown;
    // A line is kept only when the file, reached without a link, holds it as printed.
    QTest::newRow("a line the file does not hold")
        << QByteArray("printf './src/app.py\\0001:1:classified\\n'\n") << "(no matches)";
    QTest::newRow("a line under another number")
        << QByteArray("printf './src/app.py\\0002:1:def Foo():\\n'\n") << "(no matches)";
    // Each of these printed hits names a file through a link, outside the root or not there at
    // all, so it is dropped.
    QTest::newRow("through a link out") << QByteArray("printf './outlink/leak.txt\\0001:1:foo leak\\n'\n")
                                        << "(no matches)";
    QTest::newRow("a file that is a link out")
        << QByteArray("printf './outfile\\0001:1:foo leak\\n'\n") << "(no matches)";
    QTest::newRow("through an inward link")
        << QByteArray("printf './src/loop/src/app.py\\0001:1:def Foo():\\n'\n") << "(no matches)";
    QTest::newRow("a climb out") << QByteArray("printf './../outside/leak.txt\\0001:1:foo leak\\n'\n")
                                 << "(no matches)";
    QTest::newRow("a file that is not there")
        << QByteArray("printf './src/gone.py\\0001:1:def Foo():\\n'\n") << "(no matches)";
    // Held lines are kept and the others dropped one by one; the answer is not thrown away as a
    // whole.
    QTest::newRow("the lines held are kept, the others dropped")
        << QByteArray("printf './src/app.py\\0001:1:def Foo():\\n./outlink/leak.txt\\0001:1:foo leak\\n"
                      "./src/util/helper.py\\0001:1:x = foo\\r\\n'\n")
        << "ROOT/src/app.py:1:def Foo():\nROOT/src/util/helper.py:1:x = foo\r";
    // The start of a long line, as ripgrep's --max-columns-preview prints it: shown from the file.
    QTest::newRow("a preview of a line") << QByteArray(
        "printf './src/app.py\\0001:5:def F [... omitted end of long line]\\n'\n")
                                         << shown;
    // A preview that ends in a count of further matches is still checked against the start of the
    // file's line.
    QTest::newRow("a preview with its matches counted")
        << QByteArray("printf './src/app.py\\0001:5:def [... 2 more matches]\\n'\n") << shown;
    QTest::newRow("a preview the file does not start with")
        << QByteArray("printf './src/app.py\\0001:5:class F [... omitted end of long line]\\n'\n") << "(no matches)";
    // The NUL after the name lets a name that itself contains colons be split from the line
    // number.
    QTest::newRow("a name with a colon") << QByteArray("printf './docs/a:1:b.md\\0002:1:two\\n'\n")
                                         << "ROOT/docs/a:1:b.md:2:two";
    QTest::newRow("UTF-8 with a byte order mark")
        << QByteArray("printf './docs/bom.md\\0001:1:b\\303\\251om\\n'\n") << "ROOT/docs/bom.md:1:b\u00e9om";
    // The printed line matches the file's second line only once the file is read as UTF-16.
    QTest::newRow("UTF-16, as ripgrep reads it")
        << QByteArray("printf './docs/wide.md\\0002:1:wide foo\\n'\n") << "ROOT/docs/wide.md:2:wide foo";
}

void TestSearchFiles::ripgrepExitCodes()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, observation);
    // These three files are read only by the rows of this test.
    writeBytes(inside("docs/a:1:b.md"), "one\ntwo\n");
    writeBytes(inside("docs/bom.md"), "\xEF\xBB\xBF"
                                      "b\xC3\xA9om\n");
    const QString wide = QStringLiteral("first\nwide foo\n");
    // The UTF-16 file is its byte order mark followed by the text's UTF-16 code units written out
    // as raw bytes.
    writeBytes(inside("docs/wide.md"),
               QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char *>(wide.utf16()), wide.size() * 2));
    fakeRipgrep(script);
    // Without a path, the search runs from the root.
    const ToolExecResult result = search(Json{{"query", "Foo"}});
    QCOMPARE(result.observation, observation.replace("ROOT", m_root));
    QVERIFY(result.success);
}

void TestSearchFiles::endlessRipgrepIsCut()
{
    // Output is counted only so far, and the answer says the count is a lower bound.
    fakeRipgrep("while :; do printf './src/app.py\\0001:5:def Foo():\\n'; done\n");
    // The script never ends; the executor must stop reading it and answer within 20 s.
    QElapsedTimer clock;
    clock.start();
    const ToolExecResult result = search(Json{{"query", "Foo"}});
    QVERIFY(clock.elapsed() < 20000);
    QVERIFY(result.success);
    const QString line = m_root + QStringLiteral("/src/app.py:1:def Foo():");
    // n lines of length L take n × (L + 1) − 1 characters, so they fit in 20000 when n ≤ 20001 /
    // (L + 1); a 99-character line, for example, gives 200 lines taking 19999 characters.
    const qsizetype fit = (20000 + 1) / (line.size() + 1);
    const QRegularExpression note(QStringLiteral("^\\n\\[search_files: showing %1 hits; at least (\\d+) more not "
                                                 "shown\\. Narrow the query or the path to see the rest\\.\\]$")
                                      .arg(fit));
    const QString body = QStringList(fit, line).join('\n');
    QVERIFY(result.observation.startsWith(body));
    const QRegularExpressionMatch match = note.match(result.observation.mid(body.size()));
    QVERIFY2(match.hasMatch(), qPrintable(result.observation.mid(body.size())));
    // The lower bound must be at least 50000 less the lines shown, so at least 50000 lines are
    // counted before reading stops.
    QVERIFY(match.captured(1).toLongLong() >= 50000 - fit);
}

void TestSearchFiles::ripgrepOnAnEndlessLine()
{
    // ripgrep prints only the start of a long line; what is shown is read from the file, around
    // the match, and the line after it is found too.
    writeBytes(inside("dist/app.min.js"), QByteArray(300000, 'y') + "needle\nsecond needle\n");
    usePrograms({"rg"});
    const ToolExecResult result = search(Json{{"query", "needle"}, {"path", "dist"}});
    QVERIFY(result.success);
    const QString head = m_root + QStringLiteral("/dist/app.min.js:");
    // The window is 300 characters; a line that ends at its match shows 294 y plus "needle", with
    // an ellipsis only at the start.
    QCOMPARE(result.observation,
             head + "1:\u2026" + QString(294, 'y') + "needle\n" + head + QStringLiteral("2:second needle"));
}

void TestSearchFiles::longLines_data()
{
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QString>("prefix"); // before the shown line; ROOT stands for the root
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("shown");
    const QByteArray emoji = "\xF0\x9F\x98\x80";
    const QString pair = QString::fromUtf8(emoji);
    // 300 characters, a third of them before the match; an ellipsis where the line goes on.
    const QByteArray minified = QByteArray(300000, 'y') + "needle" + QByteArray(5000, 'z');
    // 100 y before the match, the 6-character needle, then 194 z make 300 characters, with an
    // ellipsis at both ends because the line goes on both ways.
    const QString around = "\u2026" + QString(100, 'y') + "needle" + QString(194, 'z') + "\u2026";
    // Cut where a character of two units would be split: one unit fewer at each end.
    const QByteArray wide = emoji.repeated(1000) + "xneedlex" + emoji.repeated(1000);
    // 100 units before "needle" would be "x" plus 99 units, splitting a pair, so 49 pairs plus "x"
    // are shown; 194 units after would be "x" plus 193, so 96 pairs plus "x" are shown.
    const QString wideAround = "\u2026" + pair.repeated(49) + "xneedlex" + pair.repeated(96) + "\u2026";
    // A short line is shown whole, without ellipses; only the own walk trims its leading blanks.
    const QByteArray shortLine = "  a needle in a short line";
    // ripgrep names the absolute path, git grep the path from the root, and the own walk adds a
    // space after the line number.
    const struct {
        const char *name;
        QStringList programs;
        QString prefix;
    } ways[] = {{"ripgrep", {"rg"}, "ROOT/web/app.min.js:1:"},
                {"git grep", {"git"}, "web/app.min.js:1:"},
                {"own walk", {}, "web/app.min.js:1: "}};
    for (const auto &way : ways) {
        QTest::addRow("%s, minified", way.name) << way.programs << way.prefix << minified << around;
        QTest::addRow("%s, wide characters", way.name) << way.programs << way.prefix << wide << wideAround;
        QTest::addRow("%s, a short line", way.name)
            << way.programs << way.prefix << shortLine
            << (way.programs.isEmpty() ? QString::fromUtf8(shortLine).trimmed() : QString::fromUtf8(shortLine));
    }
}

void TestSearchFiles::longLines()
{
    QFETCH(QStringList, programs);
    QFETCH(QString, prefix);
    QFETCH(QByteArray, content);
    QFETCH(QString, shown);
    writeBytes(inside("web/app.min.js"), content + "\n");
    // A repository is made in every row so the git grep rows have a work tree; the other ways are
    // not affected by it.
    makeGitRepo();
    usePrograms(programs);
    const ToolExecResult result = search(Json{{"query", "needle"}, {"path", "web"}});
    QVERIFY(result.success);
    QCOMPARE(result.observation, prefix.replace("ROOT", m_root) + shown);
}

void TestSearchFiles::manyHits_data()
{
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QString>("note"); // %1 hits shown, %2 left out
    const QString more = "\n[search_files: showing %1 hits; %2 more not shown. Narrow the query or the path to see "
                         "the rest.]";
    QTest::newRow("ripgrep") << QStringList{"rg"} << more;
    QTest::newRow("git grep") << QStringList{"git"} << more;
    // The own walk's note also says the search stopped at 300 hits.
    QTest::newRow("own walk") << QStringList{}
                              << "\n[search_files: showing %1 hits; %2 more not shown, and the search stopped at 300 "
                                 "hits and more exist. Narrow the query or the path to see the rest.]";
}

void TestSearchFiles::manyHits()
{
    // 750 hits of some 140 characters: the answer ends at a line's end and says how many it left out.
    QFETCH(QStringList, programs);
    QFETCH(QString, note);
    for (const char *name : {"a", "b", "c"}) {
        QByteArray lines;
        // Each line carries its own number in four digits, so the check below can tie each shown
        // line number to the line's text.
        for (int i = 1; i <= 250; ++i)
            lines += "needle " + QByteArray::number(i).rightJustified(4, '0') + " " + QByteArray(120, 'n') + "\n";
        writeBytes(inside(QStringLiteral("many/%1.txt").arg(name)), lines);
    }
    makeGitRepo();
    usePrograms(programs);
    const ToolExecResult result = search(Json{{"query", "needle"}, {"path", "many"}});
    QVERIFY(result.success);
    const qsizetype end = result.observation.indexOf("\n[search_files: ");
    QVERIFY(end > 0);
    QVERIFY(end <= 20000);
    const QStringList shown = result.observation.left(end).split('\n');
    // The root prefix is optional for ripgrep's absolute names, and the space after the colon is
    // optional for the own walk.
    const QRegularExpression hit(QStringLiteral("^(?:%1/)?many/[abc]\\.txt:(\\d+): ?needle (\\d{4}) n{120}$")
                                     .arg(QRegularExpression::escape(m_root)));
    for (const QString &line : shown) {
        const QRegularExpressionMatch match = hit.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        // Equal numbers show every line is shown whole and under its own number.
        QCOMPARE(match.captured(1).toInt(), match.captured(2).toInt());
    }
    // With its newline, another line as long as the first would pass 20000.
    QVERIFY(end + 1 + shown.first().size() > 20000); // no room for one more
    // The own walk stops at 300 hits, so only 300 are known; the other ways count all 750 (3 files
    // × 250 lines).
    const qsizetype found = programs.isEmpty() ? 300 : 750;
    QCOMPARE(result.observation.mid(end), note.arg(shown.size()).arg(found - shown.size()));
}

void TestSearchFiles::gitGrepFindsUntrackedFiles()
{
    // A file just written is found before it is added; what .gitignore leaves out stays out.
    makeGitRepo();
    // The repository was made before these files were written, so they are untracked; *.log is
    // ignored.
    writeBytes(inside(".gitignore"), "*.log\n");
    writeBytes(inside("fresh.txt"), "needle fresh\n");
    writeBytes(inside("src/new/made.py"), "needle made\n");
    writeBytes(inside("noise.log"), "needle ignored\n");
    usePrograms({"git"});
    QCOMPARE(sortedLines(search(Json{{"query", "needle"}}).observation),
             QStringList({"fresh.txt:1:needle fresh", "src/new/made.py:1:needle made"}));
    QCOMPARE(search(Json{{"query", "needle"}, {"path", "src/new"}}).observation,
             QStringLiteral("src/new/made.py:1:needle made"));
}

void TestSearchFiles::queryArguments_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    const QString none = "ERROR: search requires a query";
    QTest::newRow("no query") << QByteArray(R"({})") << none << false;
    QTest::newRow("null query") << QByteArray(R"({"query":null})") << none << false;
    QTest::newRow("empty query") << QByteArray(R"({"query":""})") << none << false;
    // An empty query is an error even when a pattern is given; the pattern is used only when query
    // is absent.
    QTest::newRow("empty query, pattern given") << QByteArray(R"({"query":"","pattern":"Foo"})") << none << false;
    QTest::newRow("pattern when no query") << QByteArray(R"({"pattern":"Foo"})") << "src/app.py:1: def Foo():" << true;
    QTest::newRow("query before pattern")
        << QByteArray(R"({"query":"Foo","pattern":"zebra"})") << "src/app.py:1: def Foo():" << true;
    QTest::newRow("blanks kept") << QByteArray(R"({"query":" return"})") << "src/app.py:2: return foo(1)" << true;
    QTest::newRow("a number") << QByteArray(R"({"query":1})") << "src/app.py:2: return foo(1)" << true;
    // The query is checked before the path, so a path that leaves the root still gets the query
    // error when no query is given.
    QTest::newRow("query checked first") << QByteArray(R"({"path":"../x"})") << none << false;
}

void TestSearchFiles::queryArguments()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    const ToolExecResult result = search(json::parse(args));
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
}

QTEST_GUILESS_MAIN(TestSearchFiles)
#include "tst_search_files.moc"
