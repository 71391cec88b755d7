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
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QStringList sortedLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

} // namespace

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
    void queryArguments_data();
    void queryArguments();

private:
    // PATH holds only these programs ("rg", "git", or a fake rg script).
    void usePrograms(const QStringList &programs);
    void makeGitRepo();
    void fakeRipgrep(const QByteArray &script);
    ToolExecResult search(const Json &args, const QString &root = {})
    {
        LocalToolExecutor executor(root.isEmpty() ? m_root : root, {}, {});
        return waitTask(executor.execute(QStringLiteral("search_files"), args));
    }
    QString inside(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }

    QByteArray m_path;
    QString m_rg;
    QString m_git;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_base;
    QString m_root;
};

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
    m_base = QFileInfo(m_dir->path()).canonicalFilePath();
    m_root = m_base + QStringLiteral("/w");
    writeBytes(inside("src/app.py"), "def Foo():\n    return foo(1)\n# call(\n");
    writeBytes(inside("src/util/helper.py"), "x = foo\r\n");
    writeBytes(inside("docs/foo_notes.md"), "foo inside\n");
    writeBytes(inside("node_modules/pkg/index.js"), "foo\n");
    writeBytes(inside("build/out.txt"), "foo\n");
    writeBytes(inside("big.txt"), QByteArray(1000001 - 4, 'x') + "foo\n");
    writeBytes(inside("bad.txt"), "foo \xFF\n");
    writeBytes(m_base + "/outside/leak.txt", "foo leak\n");
    QVERIFY(QFile::link(m_base + "/outside", inside("outlink")));
    QVERIFY(QFile::link(m_root, inside("src/loop")));
    QVERIFY(QFile::link(m_base + "/outside/leak.txt", inside("outfile")));
    usePrograms({});
}

void TestSearchFiles::cleanup()
{
    qputenv("PATH", m_path);
}

void TestSearchFiles::usePrograms(const QStringList &programs)
{
    static int made = 0;
    const QString bin = m_base + QStringLiteral("/bin-%1").arg(++made);
    QVERIFY(QDir().mkpath(bin));
    for (const QString &program : programs)
        QVERIFY(QFile::link(program == QLatin1String("rg") ? m_rg : m_git, bin + QLatin1Char('/') + program));
    qputenv("PATH", QFile::encodeName(bin));
}

void TestSearchFiles::makeGitRepo()
{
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
    const QString ownFoo = "docs/foo_notes.md\nsrc/app.py:1: def Foo():\nsrc/app.py:2: return foo(1)\n"
                           "src/util/helper.py:1: x = foo";
    const QString ownParen = "src/app.py:1: def Foo():\nsrc/app.py:2: return foo(1)\nsrc/app.py:3: # call(";
    // ripgrep: paths as given (absolute), lines untrimmed, -S: an upper-case letter makes case count.
    QTest::newRow("ripgrep") << QStringList{"rg"} << false << "Foo"
                             << "."
                             << "ROOT/src/app.py:1:def Foo():";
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
    QTest::newRow("ripgrep, a file through an inward link") << QStringList{"rg"} << false << "Foo"
                                                            << "src/loop/src/app.py"
                                                            << "ROOT/src/app.py:1:def Foo():";
    // git grep: paths from the search folder, lines untrimmed, -i without an upper-case letter.
    QTest::newRow("git grep") << QStringList{"git"} << true << "foo"
                              << "src"
                              << "app.py:1:def Foo():\napp.py:2:    return foo(1)\nutil/helper.py:1:x = foo\r";
    QTest::newRow("git grep, case") << QStringList{"git"} << true << "Foo"
                                    << "src"
                                    << "app.py:1:def Foo():";
    // The own walk: paths from the root, lines trimmed, links and skipped folders left alone.
    QTest::newRow("own walk") << QStringList{} << false << "foo"
                              << "." << ownFoo;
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
    const ToolExecResult result = search(Json{{"query", json::toStd(query)}, {"path", json::toStd(path)}});
    QVERIFY(result.success);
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
    QTest::newRow("a file over 1,000,000 bytes is not read") << "xfoo"
                                                             << "."
                                                             << "(no matches)";
    QTest::newRow("a file that is not UTF-8 is not read") << "foo \\S$"
                                                          << "."
                                                          << "(no matches)";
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
    const QStringList skipped = {".git",   "node_modules", "build",       "dist",        "out",           "target",
                                 "bin",    "obj",          ".venv",       "venv",        "__pycache__",   ".dart_tool",
                                 "Pods",   ".next",        ".nuxt",       "coverage",    ".gradle",       ".cache",
                                 "vendor", ".terraform",   "DerivedData", ".mypy_cache", ".pytest_cache", ".tox"};
    for (const QString &name : skipped)
        writeBytes(inside("deep/" + name + "/hidden.txt"), "needle\n");
    // Names compare exactly: these are entered.
    for (const char *name : {"Build", "nodes", "deep/x/build2"})
        writeBytes(inside(QString(name) + "/found.txt"), "needle\n");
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
    for (int i = 0; i < 400; ++i)
        many += "hit\n";
    writeBytes(inside("hits/a.txt"), many);
    writeBytes(inside("hits/b.txt"), many);
    const QStringList lines = search(Json{{"query", "hit"}, {"path", "hits"}}).observation.split('\n');
    QCOMPARE(lines.size(), 300);
    const QString first = lines.first().left(lines.first().indexOf(':'));
    for (int i = 0; i < 300; ++i)
        QCOMPARE(lines.at(i), QStringLiteral("%1:%2: hit").arg(first).arg(i + 1));
    // Name hits count too.
    for (int i = 0; i < 310; ++i)
        writeBytes(inside(QStringLiteral("names/hit%1.txt").arg(i)), "");
    QCOMPARE(search(Json{{"query", "hit"}, {"path", "names"}}).observation.split('\n').size(), 300);
}

void TestSearchFiles::ownSearchCutsAt20000()
{
    QByteArray lines;
    for (int i = 0; i < 250; ++i)
        lines += "needle " + QByteArray(100, 'n') + "\n";
    writeBytes(inside("long/a.txt"), lines);
    const ToolExecResult result = search(Json{{"query", "needle"}, {"path", "long"}});
    QVERIFY(result.success);
    QCOMPARE(result.observation.size(), 20000);
    QVERIFY(result.observation.startsWith("long/a.txt:1: needle nnn"));
}

void TestSearchFiles::ownSearchFromALinkedRoot()
{
    // The root held through a link: hits are still named from the root as it is reached.
    const QString linked = m_base + QStringLiteral("/wlink");
    QVERIFY(QFile::link(m_root, linked));
    QCOMPARE(search(Json{{"query", "Foo"}, {"path", "src"}}, linked).observation,
             QStringLiteral("src/app.py:1: def Foo():"));
    QCOMPARE(search(Json{{"query", "Foo"}}, linked).observation, QStringLiteral("src/app.py:1: def Foo():"));
}

void TestSearchFiles::ripgrepExitCodes_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("observation"); // ROOT stands for the root
    // What ripgrep prints with --null: the name, a zero, the line's number and the line itself.
    const QByteArray hit = "printf './src/app.py\\0001:def Foo():\\n'\n";
    const QString shown = "ROOT/src/app.py:1:def Foo():\n";
    QTest::newRow("0: its answer") << hit + "exit 0\n" << shown;
    QTest::newRow("1: no match") << QByteArray("exit 1\n") << "(no matches)";
    QTest::newRow("1 with output") << hit + "exit 1\n" << shown;
    QTest::newRow("2: the next way") << hit + "exit 2\n"
                                     << "src/app.py:1: def Foo():";
    QTest::newRow("3: the next way") << hit + "exit 3\n"
                                     << "src/app.py:1: def Foo():";
    QTest::newRow("killed: the next way") << hit + "kill -9 $$\n"
                                          << "src/app.py:1: def Foo():";
    QTest::newRow("standard error dropped") << hit + "echo noise >&2\n" << shown;
    // A line is kept only when the file, reached without a link, holds it as printed.
    QTest::newRow("a line the file does not hold")
        << QByteArray("printf './src/app.py\\0001:classified\\n'\n") << "(no matches)";
    QTest::newRow("a line under another number")
        << QByteArray("printf './src/app.py\\0002:def Foo():\\n'\n") << "(no matches)";
    QTest::newRow("through a link out") << QByteArray("printf './outlink/leak.txt\\0001:foo leak\\n'\n")
                                        << "(no matches)";
    QTest::newRow("a file that is a link out")
        << QByteArray("printf './outfile\\0001:foo leak\\n'\n") << "(no matches)";
    QTest::newRow("through an inward link")
        << QByteArray("printf './src/loop/src/app.py\\0001:def Foo():\\n'\n") << "(no matches)";
    QTest::newRow("a climb out") << QByteArray("printf './../outside/leak.txt\\0001:foo leak\\n'\n") << "(no matches)";
    QTest::newRow("a file that is not there")
        << QByteArray("printf './src/gone.py\\0001:def Foo():\\n'\n") << "(no matches)";
    QTest::newRow("the lines held are kept, the others dropped")
        << QByteArray("printf './src/app.py\\0001:def Foo():\\n./outlink/leak.txt\\0001:foo leak\\n"
                      "./src/util/helper.py\\0001:x = foo\\r\\n'\n")
        << "ROOT/src/app.py:1:def Foo():\nROOT/src/util/helper.py:1:x = foo\r\n";
    QTest::newRow("a name with a colon") << QByteArray("printf './docs/a:1:b.md\\0002:two\\n'\n")
                                         << "ROOT/docs/a:1:b.md:2:two\n";
    QTest::newRow("UTF-8 with a byte order mark")
        << QByteArray("printf './docs/bom.md\\0001:b\\303\\251om\\n'\n") << "ROOT/docs/bom.md:1:b\u00e9om\n";
    QTest::newRow("UTF-16, as ripgrep reads it")
        << QByteArray("printf './docs/wide.md\\0002:wide foo\\n'\n") << "ROOT/docs/wide.md:2:wide foo\n";
}

void TestSearchFiles::ripgrepExitCodes()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, observation);
    writeBytes(inside("docs/a:1:b.md"), "one\ntwo\n");
    writeBytes(inside("docs/bom.md"), "\xEF\xBB\xBF"
                                      "b\xC3\xA9om\n");
    const QString wide = QStringLiteral("first\nwide foo\n");
    writeBytes(inside("docs/wide.md"),
               QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char *>(wide.utf16()), wide.size() * 2));
    fakeRipgrep(script);
    const ToolExecResult result = search(Json{{"query", "Foo"}});
    QCOMPARE(result.observation, observation.replace("ROOT", m_root));
    QVERIFY(result.success);
}

void TestSearchFiles::endlessRipgrepIsCut()
{
    // Output beyond what the answer keeps is not waited for.
    fakeRipgrep("while :; do printf './src/app.py\\0001:def Foo():\\n'; done\n");
    QElapsedTimer clock;
    clock.start();
    const ToolExecResult result = search(Json{{"query", "Foo"}});
    QVERIFY(clock.elapsed() < 20000);
    QVERIFY(result.success);
    QString expected;
    while (expected.size() < 20000)
        expected += m_root + QStringLiteral("/src/app.py:1:def Foo():\n");
    QCOMPARE(result.observation, expected.left(20000));
}

void TestSearchFiles::ripgrepOnAnEndlessLine()
{
    // ripgrep prints the whole line; the answer keeps its head, which the file is checked to hold.
    writeBytes(inside("dist/app.min.js"), QByteArray(300000, 'y') + "needle\nsecond needle\n");
    usePrograms({"rg"});
    const ToolExecResult result = search(Json{{"query", "needle"}, {"path", "dist"}});
    QVERIFY(result.success);
    const QString head = m_root + QStringLiteral("/dist/app.min.js:1:");
    QCOMPARE(result.observation.size(), 20000);
    QCOMPARE(result.observation, (head + QString(300000, u'y')).left(20000));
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
    QTest::newRow("empty query, pattern given") << QByteArray(R"({"query":"","pattern":"Foo"})") << none << false;
    QTest::newRow("pattern when no query") << QByteArray(R"({"pattern":"Foo"})") << "src/app.py:1: def Foo():" << true;
    QTest::newRow("query before pattern")
        << QByteArray(R"({"query":"Foo","pattern":"zebra"})") << "src/app.py:1: def Foo():" << true;
    QTest::newRow("blanks kept") << QByteArray(R"({"query":" return"})") << "src/app.py:2: return foo(1)" << true;
    QTest::newRow("a number") << QByteArray(R"({"query":1})") << "src/app.py:2: return foo(1)" << true;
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
