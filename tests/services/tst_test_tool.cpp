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

const QString NoCommand = QStringLiteral("ERROR: no test command given and none could be auto-detected");

// Feeds the text to a scan in pieces of `step` units (0: whole).
void feedIn(test_run::Scan &scan, test_run::Part part, const QString &text, qsizetype step)
{
    if (step <= 0) {
        scan.feed(part, text);
        return;
    }
    for (qsizetype at = 0; at < text.size(); at += step)
        scan.feed(part, QStringView(text).mid(at, step));
}

} // namespace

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
    void npmSuite();
    void givenCommandWins();
    void nothingToRun();
    void outputKeepsItsEnd();
    void standardOutputBeforeStandardError();
    void hugeCountFailsTheTool();
    void waitEndsAndTheGroupGoes();

private:
    LocalToolExecutor makeExecutor(int secondMs = 1000);
    ToolExecResult runTests(LocalToolExecutor &executor, Json args);
    void writeFile(const QString &name, const QByteArray &content);

    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_work;
    std::shared_ptr<int> m_beats;
};

LocalToolExecutor TestTestTool::makeExecutor(int secondMs)
{
    executor::ProcessSettings settings;
    settings.secondMs = secondMs;
    auto beats = m_beats;
    return LocalToolExecutor(
        m_work->path(), []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [beats] { ++*beats; },
        nullptr, std::move(settings));
}

ToolExecResult TestTestTool::runTests(LocalToolExecutor &executor, Json args)
{
    return waitTask(executor.execute(QStringLiteral("run_tests"), std::move(args)), 60000);
}

void TestTestTool::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(QDir(m_work->path()).filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void TestTestTool::initTestCase()
{
    // A login shell reads the profile of HOME, and npm keeps its cache there.
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8());
}

void TestTestTool::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    m_beats = std::make_shared<int>(0);
}

void TestTestTool::detection_data()
{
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
    for (const QString &folder : folders)
        QVERIFY(root.mkpath(folder));
    for (const QString &file : files)
        writeFile(file, "");
    QCOMPARE(test_run::detectCommand(root.path()), command);
}

void TestTestTool::summary_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("summary");
    QTest::newRow("failed then passed") << "3 failed, 10 passed" << 1 << "TESTS: 3 failed, 10 passed (exit 1)";
    QTest::newRow("total is not counted")
        << "Tests: 1 failed, 5 passed, 6 total" << 1 << "TESTS: 1 failed, 5 passed (exit 1)";
    QTest::newRow("errors becomes error") << "2 errors" << 1 << "TESTS: 2 error (exit 1)";
    QTest::newRow("error stays") << "1 error in 0.2s" << 2 << "TESTS: 1 error (exit 2)";
    QTest::newRow("letter case") << "4 Passed, 1 SKIPPED" << 0 << "TESTS: 4 passed, 1 skipped (exit 0)";
    QTest::newRow("a word again keeps its place, takes the later count")
        << "1 passed, 2 failed, 7 passed" << 1 << "TESTS: 7 passed, 2 failed (exit 1)";
    QTest::newRow("pytest line") << "===== 2 failed, 48 passed, 3 skipped in 1.52s =====" << 1
                                 << "TESTS: 2 failed, 48 passed, 3 skipped (exit 1)";
    QTest::newRow("several blanks") << "12 \t passed" << 0 << "TESTS: 12 passed (exit 0)";
    QTest::newRow("leading zeros") << "007 passed" << 0 << "TESTS: 7 passed (exit 0)";
    QTest::newRow("after a dot") << "v1.12 passed" << 0 << "TESTS: 12 passed (exit 0)";
    QTest::newRow("a count glued to a word is none") << "x12 passed" << 0 << "TESTS: exit 0 (passed)";
    QTest::newRow("no blank before the word") << "12passed" << 0 << "TESTS: exit 0 (passed)";
    QTest::newRow("a longer word") << "3 passedx" << 1 << "TESTS: exit 1 (FAILED)";
    QTest::newRow("a word of its own") << "3 pass" << 0 << "TESTS: exit 0 (passed)";
    QTest::newRow("no counts, exit 0") << "all good" << 0 << "TESTS: exit 0 (passed)";
    QTest::newRow("no counts, a failure") << "boom" << 1 << "TESTS: exit 1 (FAILED)";
    QTest::newRow("killed by a signal") << "" << -1 << "TESTS: exit -1 (FAILED)";
}

void TestTestTool::summary()
{
    QFETCH(QString, line);
    QFETCH(int, exitCode);
    QFETCH(QString, summary);
    QCOMPARE(test_run::summaryLine(line, exitCode), summary);
}

void TestTestTool::hugeCountIsAnError()
{
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test_run::counts(QStringLiteral("99999999999999999999 passed")));
    QCOMPARE(test_run::counts(QStringLiteral("9223372036854775807 passed")).value(0).second,
             qint64(9223372036854775807));
}

void TestTestTool::lastCountedLine_data()
{
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("line"); // "-": none
    QTest::newRow("the last line that counts") << "1 passed\n2 passed\nend\n"
                                               << ""
                                               << "2 passed";
    QTest::newRow("early counts are still found") << "5 passed\n" + QString("noise\n").repeated(500) << ""
                                                  << "5 passed";
    QTest::newRow("standard error comes last") << "1 passed\n"
                                               << "2 failed\nbye\n"
                                               << "2 failed";
    QTest::newRow("standard error's first line") << "1 passed\n"
                                                 << "2 failed\n"
                                                 << "2 failed";
    QTest::newRow("standard error without a break") << "1 passed\n"
                                                    << "3 skipped"
                                                    << "3 skipped";
    QTest::newRow("output without a break") << "4 passed"
                                            << ""
                                            << "4 passed";
    QTest::newRow("the streams join on one line") << "1 passed\n3 fai"
                                                  << "led\n"
                                                  << "3 failed";
    QTest::newRow("a joined line that no longer counts") << "9 passed"
                                                         << "x\n"
                                                         << "-";
    QTest::newRow("only the first line of output") << "6 passed\nrest"
                                                   << ""
                                                   << "6 passed";
    QTest::newRow("a middle line of standard error") << ""
                                                     << "a\n8 failed\nb\nc"
                                                     << "8 failed";
    QTest::newRow("carriage returns stay") << "4 passed\r\n"
                                           << ""
                                           << "4 passed\r";
    QTest::newRow("nothing") << "hello\n"
                             << "world\n"
                             << "-";
    QTest::newRow("empty") << ""
                           << ""
                           << "-";
}

void TestTestTool::lastCountedLine()
{
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, line);
    const std::optional<QString> expected = line == QLatin1StringView("-") ? std::nullopt : std::optional(line);
    // Whole, in single units, and with the two streams interleaved: the same line.
    for (const qsizetype step : {qsizetype(0), qsizetype(1), qsizetype(3)}) {
        test_run::Scan scan;
        if (step == 3) {
            for (qsizetype at = 0; at < qMax(out.size(), err.size()); at += step) {
                scan.feed(test_run::Part::Err, QStringView(err).mid(qMin(at, err.size()), step));
                scan.feed(test_run::Part::Out, QStringView(out).mid(qMin(at, out.size()), step));
            }
        } else {
            feedIn(scan, test_run::Part::Out, out, step);
            feedIn(scan, test_run::Part::Err, err, step);
        }
        QCOMPARE(scan.lastCountLine(), expected);
    }
}

void TestTestTool::npmSuite()
{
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
    QVERIFY(result.observation.contains(QStringLiteral("running\nTests: 1 failed, 5 passed, 6 total\nTime: 0.5s\n")));
    QCOMPARE(result.success, false);
    QCOMPARE(*m_beats, 0); // test runs report no activity
}

void TestTestTool::givenCommandWins()
{
    writeFile(QStringLiteral("package.json"), "{}");
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = runTests(executor, Json{{"command", "  echo '2 errors'; echo 'x12 passed'  "}});
    QCOMPARE(result.observation, QStringLiteral("TESTS: 2 error (exit 0)\n\n2 errors\nx12 passed\n"));
    QCOMPARE(result.success, true);
}

void TestTestTool::nothingToRun()
{
    LocalToolExecutor executor = makeExecutor();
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
    QCOMPARE(result.observation, QStringLiteral("TESTS: exit 0 (passed)\n\n") + QString(6000, QLatin1Char('a'))
                                     + QString(10000, QLatin1Char('b')));
    QCOMPARE(result.success, true);

    const ToolExecResult failed = runTests(executor, Json{{"command", "echo no; exit 3"}});
    QCOMPARE(failed.observation, QStringLiteral("TESTS: exit 3 (FAILED)\n\nno\n"));
    QCOMPARE(failed.success, false);
}

void TestTestTool::standardOutputBeforeStandardError()
{
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = runTests(executor,
                                           Json{{"command", "echo '1 failed' >&2; sleep 0.1; echo '4 passed'"}});
    QCOMPARE(result.observation, QStringLiteral("TESTS: 1 failed (exit 0)\n\n4 passed\n1 failed\n"));
}

void TestTestTool::hugeCountFailsTheTool()
{
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = runTests(executor, Json{{"command", "echo '99999999999999999999 passed'"}});
    QCOMPARE(result.observation, QStringLiteral("ERROR: the test count 99999999999999999999 is too large"));
    QCOMPARE(result.success, false);
}

void TestTestTool::waitEndsAndTheGroupGoes()
{
    LocalToolExecutor executor = makeExecutor(2); // the 600 s wait lasts 1.2 s
    const QString pidFile = QDir(m_work->path()).filePath(QStringLiteral("pid"));
    const ToolExecResult result = runTests(executor, Json{{"command", "sleep 60 & echo $! > pid; wait"}});
    QCOMPARE(result.observation, QStringLiteral("ERROR: the test run did not finish within 600s and was stopped"));
    QCOMPARE(result.success, false);
    const qint64 child = pidFromFile(pidFile);
    QVERIFY(child > 0);
    QVERIFY(processGone(child));
}

QTEST_GUILESS_MAIN(TestTestTool)
#include "tst_test_tool.moc"
