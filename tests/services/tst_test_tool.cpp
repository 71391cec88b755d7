/*
 * Tests the run_tests tool end to end and in its parts. These parts are picking a test command
 * from marker names in the work folder, reading pass, fail, skip and error counts out of runner
 * output, and building the one-line "TESTS:" summary from those counts and the exit code. The pure
 * functions detectCommand, countsOf and summaryLine, and the incremental Scan, are checked against
 * data tables. The remaining cases start real shell commands through a LocalToolExecutor and
 * compare its observation text and success flag. Each test gets a new work folder and activity
 * counter from init, while HOME stays pointed at one private temporary folder for the whole run.
 */
#include "child_process.h"
#include "run_task.h"
#include "services/executor/executor.h"
#include "services/executor/test_run.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The exact observation returned when the arguments give no usable command and detection finds
// nothing; nothingToRun compares against it in full.
const QString NoCommand = QStringLiteral("ERROR: no test command given and none could be auto-detected");

// Feeds the text to a scan in pieces of `step` units (0: whole).
void feedIn(test_run::Scan &scan, test_run::Part part, const QString &text, qsizetype step)
{
    // Any step of zero or below sends the text in a single feed, so callers get the unsplit case
    // without a special path.
    if (step <= 0) {
        scan.feed(part, text);
        return;
    }
    // QStringView::mid clamps at the end, so a text of 7 units with step 3 arrives as pieces of 3,
    // 3 and 1.
    for (qsizetype at = 0; at < text.size(); at += step)
        scan.feed(part, QStringView(text).mid(at, step));
}

} // namespace

// Test fixture for the run_tests tool; slots ending in _data supply the rows for the slot of the
// same name.
class TestTestTool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void detection_data();
    void detection();
    void summary_data();
    void summary();
    void hugeCountIsAnError();
    void lastCountedLine_data();
    void lastCountedLine();
    void runnerOutputs_data();
    void runnerOutputs();
    void nodeSuite();
    void npmSuite();
    void givenCommandWins();
    void nothingToRun();
    void outputKeepsItsEnd();
    void standardOutputBeforeStandardError();
    void hugeCountFailsTheTool();
    void waitEndsAndTheGroupGoes();

private:
    // secondMs is the length in milliseconds of one of the tool's seconds, so a small value
    // shortens its time limits.
    LocalToolExecutor makeExecutor(int secondMs = 1000);
    ToolExecResult runTests(LocalToolExecutor &executor, Json args);
    void writeFile(const QString &name, const QByteArray &content);

    // Lives for the whole test run, because initTestCase points HOME at it once and every child
    // shell inherits that.
    QTemporaryDir m_home;
    // Replaced in init, so each test starts from an empty folder and the previous one is deleted
    // with its contents.
    std::unique_ptr<QTemporaryDir> m_work;
    // Shared so the executor's activity callback and the test read and write the same counter.
    std::shared_ptr<int> m_beats;
};

LocalToolExecutor TestTestTool::makeExecutor(int secondMs)
{
    executor::ProcessSettings settings;
    settings.secondMs = secondMs;
    // A copy of the shared pointer is captured, so the callback keeps its counter alive even after
    // the next init replaces m_beats.
    auto beats = m_beats;
    return LocalToolExecutor(
        m_work->path(), []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [beats] { ++*beats; },
        nullptr, std::move(settings));
}

ToolExecResult TestTestTool::runTests(LocalToolExecutor &executor, Json args)
{
    // Runs the tool by its name and blocks until it finishes, waiting at most 60,000 ms.
    return waitTask(executor.execute(QStringLiteral("run_tests"), std::move(args)), 60000);
}

void TestTestTool::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(QDir(m_work->path()).filePath(name));
    // QVERIFY returns only from this helper on failure; the calling test is marked failed but
    // carries on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void TestTestTool::initTestCase()
{
    // A login shell reads the profile of HOME, and npm keeps its cache there.
    QVERIFY(m_home.isValid());
    // Set on the process before any executor exists, so every shell started later sees the
    // temporary HOME.
    qputenv("HOME", m_home.path().toUtf8());
}

void TestTestTool::init()
{
    // Must run before makeExecutor, which takes this folder as the executor's root.
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    // A fresh zero for each test, so npmSuite's check of no activity sees only its own run.
    m_beats = std::make_shared<int>(0);
}

void TestTestTool::detection_data()
{
    // Rows fix the precedence package.json over go.mod, pytest markers over go.mod and go.mod over
    // Cargo.toml. A marker counts as a file or a folder, but only directly in the root and only in
    // its exact letter case; an empty command means nothing was detected.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("command");
    QTest::newRow("package.json") << QStringList{"package.json"} << QStringList{} << "npm test --silent";
    QTest::newRow("package.json before go.mod")
        << QStringList{"go.mod", "package.json"} << QStringList{} << "npm test --silent";
    QTest::newRow("pyproject.toml") << QStringList{"pyproject.toml"} << QStringList{} << "pytest -q";
    QTest::newRow("pytest.ini") << QStringList{"pytest.ini"} << QStringList{} << "pytest -q";
    QTest::newRow("a tests folder") << QStringList{} << QStringList{"tests"} << "pytest -q";
    QTest::newRow("a tests file counts too") << QStringList{"tests"} << QStringList{} << "pytest -q";
    QTest::newRow("pytest before go") << QStringList{"go.mod"} << QStringList{"tests"} << "pytest -q";
    QTest::newRow("go.mod") << QStringList{"go.mod"} << QStringList{} << "go test ./...";
    QTest::newRow("go before cargo") << QStringList{"Cargo.toml", "go.mod"} << QStringList{} << "go test ./...";
    QTest::newRow("Cargo.toml") << QStringList{"Cargo.toml"} << QStringList{} << "cargo test";
    QTest::newRow("a package.json folder counts")
        << QStringList{} << QStringList{"package.json"} << "npm test --silent";
    QTest::newRow("only directly in the root") << QStringList{} << QStringList{"sub/go.mod"} << "";
    QTest::newRow("letter case matters") << QStringList{"cargo.toml", "Package.json"} << QStringList{} << "";
    QTest::newRow("nothing") << QStringList{"README.md"} << QStringList{} << "";
}

void TestTestTool::detection()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(QString, command);
    const QDir root(m_work->path());
    // Folders are made first and with mkpath, so a nested name such as sub/go.mod gets its parent
    // created.
    for (const QString &folder : folders)
        QVERIFY(root.mkpath(folder));
    for (const QString &file : files)
        writeFile(file, "");
    QCOMPARE(test_run::detectCommand(root.path()), command);
}

void TestTestTool::summary_data()
{
    // Only lines shaped like a runner's summary give counts, such as a count list followed by " in
    // <time>". Words are lower-cased and "errors" becomes "error", and only passed, failed,
    // skipped and error are kept. With no counts the summary is "exit N" plus "passed" for exit 0
    // and "FAILED" for any other code.
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("summary");
    QTest::newRow("failed then passed") << "3 failed, 10 passed in 0.21s" << 1 << "TESTS: 3 failed, 10 passed (exit 1)";
    QTest::newRow("jest: total is not counted")
        << "Tests:       1 failed, 5 passed, 6 total" << 1 << "TESTS: 1 failed, 5 passed (exit 1)";
    QTest::newRow("errors becomes error") << "2 errors in 0.05s" << 1 << "TESTS: 2 error (exit 1)";
    QTest::newRow("error stays") << "1 error in 0.2s" << 2 << "TESTS: 1 error (exit 2)";
    QTest::newRow("letter case") << "4 Passed, 1 SKIPPED in 1.00s" << 0 << "TESTS: 4 passed, 1 skipped (exit 0)";
    // Trace: passed takes first place with count 1, failed is added with 2, and the second passed
    // replaces 1 by 7 while staying first.
    QTest::newRow("a word again keeps its place, takes the later count")
        << "1 passed, 2 failed, 7 passed in 0.1s" << 1 << "TESTS: 7 passed, 2 failed (exit 1)";
    QTest::newRow("pytest line") << "===== 2 failed, 48 passed, 3 skipped in 1.52s =====" << 1
                                 << "TESTS: 2 failed, 48 passed, 3 skipped (exit 1)";
    QTest::newRow("pytest's other words are left out")
        << "== 1 failed, 2 passed, 1 xfailed, 3 warnings, 1 deselected in 0.30s (0:00:00) ==" << 1
        << "TESTS: 1 failed, 2 passed (exit 1)";
    // The count is read as a number, so 007 becomes 7.
    QTest::newRow("leading zeros") << "007 passed in 1s" << 0 << "TESTS: 7 passed (exit 0)";
    // A line that only mentions counts is not a runner's summary.
    QTest::newRow("a bare count") << "3 failed, 10 passed" << 1 << "TESTS: exit 1 (FAILED)";
    QTest::newRow("inside a test's name") << "ok 1 - reports 12 passed" << 0 << "TESTS: exit 0 (passed)";
    QTest::newRow("a word pytest does not print") << "3 passedx in 1s" << 1 << "TESTS: exit 1 (FAILED)";
    QTest::newRow("no counts, exit 0") << "all good" << 0 << "TESTS: exit 0 (passed)";
    QTest::newRow("no counts, a failure") << "boom" << 1 << "TESTS: exit 1 (FAILED)";
    // An exit code of -1 with no output still gives a summary, marked FAILED like any nonzero
    // code.
    QTest::newRow("killed by a signal") << "" << -1 << "TESTS: exit -1 (FAILED)";
}

void TestTestTool::summary()
{
    QFETCH(QString, line);
    QFETCH(int, exitCode);
    QFETCH(QString, summary);
    // countsOf gives the ordered word and count pairs, and summaryLine turns them and the exit
    // code into the expected text.
    QCOMPARE(test_run::summaryLine(test_run::countsOf(line), exitCode), summary);
}

void TestTestTool::hugeCountIsAnError()
{
    // A count past the range of qint64 raises std::runtime_error instead of wrapping.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             test_run::countsOf(QStringLiteral("99999999999999999999 passed in 1s")));
    // The largest qint64 itself is accepted and kept exactly as the first pair's count.
    QCOMPARE(test_run::countsOf(QStringLiteral("9223372036854775807 passed in 1s")).value(0).second,
             qint64(9223372036854775807));
    // Two cargo result lines are summed, and 9223372036854775807 plus 1 overflows qint64, so this
    // too must throw.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             test_run::countsOf(QStringLiteral("test result: ok. 9223372036854775807 passed; 0 failed; "
                                                               "0 ignored;\ntest result: ok. 1 passed; 0 failed; 0 "
                                                               "ignored;\n")));
}

// Outputs of the runners themselves (node, ctest and cargo captured from real runs here; go's and
// pytest's in their printed format): test names that say "12 passed" or "3 failed" count for nothing.
void TestTestTool::runnerOutputs_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("summary"); // for exit 1
    // Counts come from node's trailing "# pass 1" and "# fail 2" lines, while the subtest titles
    // containing counts give nothing.
    QTest::newRow("node --test")
        << "TAP version 13\n# Subtest: reports 12 passed when all pass\nok 1 - reports 12 passed when all pass\n"
           "  ---\n  duration_ms: 1.2\n  ...\n# Subtest: 12 passed, 0 failed is the banner\n"
           "not ok 2 - 12 passed, 0 failed is the banner\n  ---\n  duration_ms: 2.1\n  failureType: 'testCodeFailure'\n"
           "  error: |-\n    Expected values to be strictly equal:\n    \n    1 !== 2\n    \n  ...\n"
           "# Subtest: shows 3 failed in red\nnot ok 3 - shows 3 failed in red\n  ---\n  ...\n1..3\n# tests 3\n"
           "# suites 0\n# pass 1\n# fail 2\n# cancelled 0\n# skipped 0\n# todo 0\n# duration_ms 728.839955\n"
        << "TESTS: 1 passed, 2 failed (exit 1)";
    // The expected summary pairs 1 failed with 2 passed for this run of 3 tests; the names "12
    // passed ok" and "3 failed check" add nothing.
    QTest::newRow("ctest")
        << "Test project /tmp/ct/b\n    Start 1: 12 passed ok\n1/3 Test #1: 12 passed ok .....................   "
           "Passed    0.07 sec\n    Start 2: two\n2/3 Test #2: two ..............................   Passed    0.09 "
           "sec\n    Start 3: 3 failed check\n3/3 Test #3: 3 failed check ...................***Failed    0.05 sec\n"
           "\n67% tests passed, 1 tests failed out of 3\n\nTotal Test time (real) =   0.15 sec\n\nThe following tests "
           "FAILED:\n\t  3 - 3 failed check (Failed)\nErrors while running CTest\n"
        << "TESTS: 2 passed, 1 failed (exit 1)";
    // Trace: the two "test result:" lines give passed 1 + 2 = 3, failed 1 + 0 = 1 and ignored 1 +
    // 0 = 1, with ignored reported as skipped.
    QTest::newRow("cargo test, summed over its binaries")
        << "running 3 tests\ntest tests::slow ... ignored\ntest tests::reports_12_passed ... ok\n"
           "test tests::fails_once ... FAILED\n\nfailures:\n\n---- tests::fails_once stdout ----\nthread "
           "'tests::fails_once' panicked at src/lib.rs:4:32:\nassertion `left == right` failed\n\nfailures:\n    "
           "tests::fails_once\n\ntest result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; "
           "finished in 1.08s\n\nrunning 2 tests\ntest two ... ok\ntest three ... ok\n\ntest result: ok. 2 passed; 0 "
           "failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\n\nerror: test failed, to rerun pass "
           "`--lib`\n"
        << "TESTS: 3 passed, 1 failed, 1 skipped (exit 1)";
    // Only the unindented "--- PASS", "--- FAIL" and "--- SKIP" lines count here. The indented
    // subtest failure and the logged "12 passed" are not part of the expected 1, 1, 1.
    QTest::newRow("go test -v")
        << "=== RUN   TestReports12Passed\n--- PASS: TestReports12Passed (0.00s)\n=== RUN   TestSplit\n=== RUN   "
           "TestSplit/3_failed\n    --- FAIL: TestSplit/3_failed (0.00s)\n--- FAIL: TestSplit (0.00s)\n=== RUN   "
           "TestSlow\n    main_test.go:9: 12 passed\n--- SKIP: TestSlow (0.00s)\nFAIL\nFAIL\texample.com/m\t0.002s\n"
           "FAIL\n"
        << "TESTS: 1 passed, 1 failed, 1 skipped (exit 1)";
    // The last counted line wins, so the final "1 failed, 2 passed in 0.03s" decides even though
    // an earlier failure line ends in "12 passed in 1s".
    QTest::newRow("pytest -q")
        << "..F                                                                      [100%]\n=================================== "
           "FAILURES ===================================\n_____________________________ test_12_passed "
           "_____________________________\n\n    def test_12_passed():\n>       assert '12 passed' == '3 failed'\nE   "
           "AssertionError\n=========================== short test summary info ============================\n"
           "FAILED test_x.py::test_12_passed - AssertionError: 12 passed in 1s\n1 failed, 2 passed in 0.03s\n"
        << "TESTS: 1 failed, 2 passed (exit 1)";
    // A later "# pass 0" replaces the earlier "# pass 40", so counts printed by a test are
    // overridden by the runner's own.
    QTest::newRow("a test prints a summary-like line before the runner's")
        << "# pass 40\n1..1\n# tests 1\n# pass 0\n# fail 1\n"
        << "TESTS: 0 passed, 1 failed (exit 1)";
}

void TestTestTool::runnerOutputs()
{
    QFETCH(QString, output);
    QFETCH(QString, summary);
    // All these rows are judged as if the run had exited with code 1.
    QCOMPARE(test_run::summaryLine(test_run::countsOf(output), 1), summary);
}

void TestTestTool::lastCountedLine_data()
{
    // The scan treats standard error as coming after standard output, whatever the order of
    // arrival. An unfinished last line of output joins onto the first line of standard error, and
    // the last counting line is kept however much text follows it.
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("summary"); // for exit 0
    QTest::newRow("the last line that counts") << "1 passed in 1s\n2 passed in 1s\nend\n"
                                               << ""
                                               << "TESTS: 2 passed (exit 0)";
    // Trace: one counted line followed by 500 noise lines still reports 5, so the counts are
    // remembered and not taken from a bounded tail.
    QTest::newRow("early counts are still found") << "5 passed in 1s\n" + QString("noise\n").repeated(500) << ""
                                                  << "TESTS: 5 passed (exit 0)";
    QTest::newRow("standard error comes last") << "1 passed in 1s\n"
                                               << "2 failed in 1s\nbye\n"
                                               << "TESTS: 2 failed (exit 0)";
    QTest::newRow("standard error's first line") << "1 passed in 1s\n"
                                                 << "2 failed in 1s\n"
                                                 << "TESTS: 2 failed (exit 0)";
    QTest::newRow("standard error without a break") << "1 passed in 1s\n"
                                                    << "3 skipped in 1s"
                                                    << "TESTS: 3 skipped (exit 0)";
    QTest::newRow("output without a break") << "4 passed in 1s"
                                            << ""
                                            << "TESTS: 4 passed (exit 0)";
    // Trace: "3 fai" at the end of output plus "led in 1s" from standard error make the one line
    // "3 failed in 1s".
    QTest::newRow("the streams join on one line") << "1 passed in 1s\n3 fai"
                                                  << "led in 1s\n"
                                                  << "TESTS: 3 failed (exit 0)";
    // Trace: "9 passed in 1s" plus "x" becomes "9 passed in 1sx", which no longer has the summary
    // shape, so nothing counts.
    QTest::newRow("a joined line that no longer counts") << "9 passed in 1s"
                                                         << "x\n"
                                                         << "TESTS: exit 0 (passed)";
    QTest::newRow("only the first line of output") << "6 passed in 1s\nrest"
                                                   << ""
                                                   << "TESTS: 6 passed (exit 0)";
    QTest::newRow("a middle line of standard error") << ""
                                                     << "a\n8 failed in 1s\nb\nc"
                                                     << "TESTS: 8 failed (exit 0)";
    // A trailing carriage return before the line break does not stop the line from counting.
    QTest::newRow("carriage returns") << "4 passed in 1s\r\n"
                                      << ""
                                      << "TESTS: 4 passed (exit 0)";
    // Node's pass and fail lines combine into one summary even when they come on different
    // streams.
    QTest::newRow("node's lines split between the streams") << "# pass 3\n"
                                                            << "# fail 1\n"
                                                            << "TESTS: 3 passed, 1 failed (exit 0)";
    QTest::newRow("cargo's lines are summed over both streams")
        << "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured;\nx\n"
        << "y\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured;\nz\n"
        << "TESTS: 3 passed, 1 failed (exit 0)";
    QTest::newRow("nothing") << "hello\n"
                             << "world\n"
                             << "TESTS: exit 0 (passed)";
    QTest::newRow("empty") << ""
                           << ""
                           << "TESTS: exit 0 (passed)";
}

void TestTestTool::lastCountedLine()
{
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, summary);
    // Whole, in single units, and with the two streams interleaved: the same counts.
    for (const qsizetype step : {qsizetype(0), qsizetype(1), qsizetype(3)}) {
        test_run::Scan scan;
        if (step == 3) {
            for (qsizetype at = 0; at < qMax(out.size(), err.size()); at += step) {
                // Standard error is fed before output in each round, yet the result must still
                // match the other two ways of feeding. qMin keeps the start within the text, so an
                // exhausted stream receives empty pieces, which must change nothing.
                scan.feed(test_run::Part::Err, QStringView(err).mid(qMin(at, err.size()), step));
                scan.feed(test_run::Part::Out, QStringView(out).mid(qMin(at, out.size()), step));
            }
        } else {
            feedIn(scan, test_run::Part::Out, out, step);
            feedIn(scan, test_run::Part::Err, err, step);
        }
        // A new Scan per way of feeding, each judged with exit code 0.
        QCOMPARE(test_run::summaryLine(scan.counts(), 0), summary);
    }
}

// A real node suite: one pass and two failures, titles that name other counts.
void TestTestTool::nodeSuite()
{
    // Needs node on the PATH; the suite gives exit 1 with one pass and two failures.
    writeFile(QStringLiteral("suite.test.js"),
              "const test = require('node:test');\n"
              "const assert = require('node:assert');\n"
              "test('reports 12 passed when all pass', () => {});\n"
              "test('12 passed, 0 failed is the banner', () => { assert.strictEqual(1, 2); });\n"
              "test('shows 3 failed in red', () => { assert.ok(false); });\n");
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = runTests(executor, Json{{"command", "node --test"}});
    // The observation is the summary line, a blank line, then the run's output; only the first 400
    // characters are printed on failure.
    QVERIFY2(result.observation.startsWith(QStringLiteral("TESTS: 1 passed, 2 failed (exit 1)\n\n")),
             qPrintable(result.observation.left(400)));
    QVERIFY(result.observation.contains(QStringLiteral("# fail 2")));
    QCOMPARE(result.success, false);
}

void TestTestTool::npmSuite()
{
    // With no command in the arguments, package.json makes detection choose npm, which runs
    // report.js as the test script.
    writeFile(QStringLiteral("package.json"),
              R"({"name": "suite", "version": "1.0.0", "scripts": {"test": "node report.js"}})");
    writeFile(QStringLiteral("report.js"), "console.log('running');\n"
                                           "console.log('Tests: 1 failed, 5 passed, 6 total');\n"
                                           "console.log('Time: 0.5s');\n"
                                           "process.exitCode = 1;\n");
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = runTests(executor, Json::object());
    QVERIFY2(result.observation.startsWith(QStringLiteral("TESTS: 1 failed, 5 passed (exit 1)\n\n")),
             qPrintable(result.observation));
    // The output passes through unchanged below the summary, including the "6 total" that the
    // summary leaves out.
    QVERIFY(result.observation.contains(QStringLiteral("running\nTests: 1 failed, 5 passed, 6 total\nTime: 0.5s\n")));
    QCOMPARE(result.success, false);
    QCOMPARE(*m_beats, 0); // test runs report no activity
}

void TestTestTool::givenCommandWins()
{
    // A package.json is present, yet the command given in the arguments is the one that runs.
    writeFile(QStringLiteral("package.json"), "{}");
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = runTests(executor,
                                           Json{{"command", "  echo '2 errors in 0.1s'; echo 'x12 passed'  "}});
    QCOMPARE(result.observation, QStringLiteral("TESTS: 2 error (exit 0)\n\n2 errors in 0.1s\nx12 passed\n"));
    // Success follows the exit code alone: 0 here, even though an error count was found.
    QCOMPARE(result.success, true);
}

void TestTestTool::nothingToRun()
{
    LocalToolExecutor executor = makeExecutor();
    // A missing key, a blank command and a null command all fall back to detection, which finds
    // nothing in the empty work folder.
    for (const Json &args : {Json::object(), Json{{"command", "   "}}, Json{{"command", nullptr}}}) {
        const ToolExecResult result = runTests(executor, args);
        QCOMPARE(result.observation, NoCommand);
        QCOMPARE(result.success, false);
    }
}

void TestTestTool::outputKeepsItsEnd()
{
    LocalToolExecutor executor = makeExecutor();
    // 40,000 on standard output, 10,000 on standard error: the last 16,000 of the two in turn.
    const ToolExecResult result =
        runTests(executor,
                 Json{{"command", "head -c 40000 /dev/zero | tr '\\0' a; head -c 10000 /dev/zero | tr '\\0' b >&2"}});
    // Trace: 40,000 'a' then 10,000 'b' make 50,000 units, and keeping the last 16,000 leaves
    // 6,000 'a' followed by all 10,000 'b'.
    QCOMPARE(result.observation, QStringLiteral("TESTS: exit 0 (passed)\n\n") + QString(6000, QLatin1Char('a'))
                                     + QString(10000, QLatin1Char('b')));
    QCOMPARE(result.success, true);

    // A nonzero exit marks the run FAILED and the result unsuccessful, with the output kept below
    // the summary.
    const ToolExecResult failed = runTests(executor, Json{{"command", "echo no; exit 3"}});
    QCOMPARE(failed.observation, QStringLiteral("TESTS: exit 3 (FAILED)\n\nno\n"));
    QCOMPARE(failed.success, false);
}

void TestTestTool::standardOutputBeforeStandardError()
{
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result =
        runTests(executor, Json{{"command", "echo '1 failed in 1s' >&2; sleep 0.1; echo '4 passed in 1s'"}});
    // The observation still lists output before standard error, and the summary comes from the
    // standard error line, which counts as last.
    QCOMPARE(result.observation, QStringLiteral("TESTS: 1 failed (exit 0)\n\n4 passed in 1s\n1 failed in 1s\n"));
}

void TestTestTool::hugeCountFailsTheTool()
{
    LocalToolExecutor executor = makeExecutor();
    // The std::runtime_error from countsOf becomes the tool's whole observation, with no summary
    // or output.
    const ToolExecResult result = runTests(executor, Json{{"command", "echo '99999999999999999999 passed in 1s'"}});
    QCOMPARE(result.observation, QStringLiteral("ERROR: the test count 99999999999999999999 is too large"));
    QCOMPARE(result.success, false);
}

void TestTestTool::waitEndsAndTheGroupGoes()
{
    // Trace: with 2 ms per tool second, the 600-second limit lasts 1,200 ms, well before the 60 s
    // sleep ends.
    LocalToolExecutor executor = makeExecutor(2); // the 600 s wait lasts 1.2 s
    const QString pidFile = QDir(m_work->path()).filePath(QStringLiteral("pid"));
    // The shell puts sleep in the background, writes its pid to a file and waits for it, so
    // stopping only the shell would leave sleep running.
    const ToolExecResult result = runTests(executor, Json{{"command", "sleep 60 & echo $! > pid; wait"}});
    QCOMPARE(result.observation, QStringLiteral("ERROR: the test run did not finish within 600s and was stopped"));
    QCOMPARE(result.success, false);
    // After the stop the background sleep must be gone too, so the whole process group was ended
    // and not just the shell.
    const qint64 child = pidFromFile(pidFile);
    QVERIFY(child > 0);
    QVERIFY(processGone(child));
}

QTEST_GUILESS_MAIN(TestTestTool)
#include "tst_test_tool.moc"
