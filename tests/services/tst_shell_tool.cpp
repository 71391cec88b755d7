/*
 * Tests the run_shell tool of LocalToolExecutor end to end by running real shell commands and
 * comparing the exact observation text and success flag. Each test builds an executor through
 * makeExecutor, which wires in a scripted password prompt (m_prompt) and an activity counter
 * (m_beats) and swaps the sudo program for a recording script; shell then runs one call to
 * completion. Timing tests shrink ProcessSettings::secondMs so that nominal budgets and the 120 s
 * silence limit pass in a fraction of real time. initTestCase must run first: it adopts orphans,
 * writes the fake programs and puts them ahead of PATH, while init gives each test a fresh work
 * directory, prompt and counter and deletes what the fakes recorded.
 */
#include "child_process.h"
#include "run_task.h"
#include "services/executor/executor.h"
#include "services/executor/shell_launch.h"
#include "waits.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace {

// Exact tail that follows a budget kill message; tests append it after "exceeded its Ns budget".
const QString KillAdvice = QStringLiteral(
    ". If this was legitimately slow (an install or a large download), retry with a larger `timeout` (up to 1800s).");
// Exact message for a kill by silence; the 120 s in it is nominal and shrinks with secondMs just
// as the budget does.
const QString SilenceKill = QStringLiteral(
    "ERROR: command killed: it printed nothing for 120s, the limit on silence (treated as wedged), and was ended. The "
    "limit on silence does not depend on `timeout`, so a larger one does not help. What helps: a command that prints "
    "its progress as it works (a verbose or progress option), or running it in the background with its output sent "
    "to a file (`cmd > log 2>&1 &`) and checking that file with later commands.");
// Exact observation when a command matches the sudo pattern but the prompt yields no password,
// whether cancelled or empty.
const QString Blocked = QStringLiteral(
    "BLOCKED: this command needs administrator (root) access, but no password was provided.");

// What the password prompt did and what it answers.
struct Prompt {
    // nullopt models a cancelled dialog and an empty string an empty password; both lead to
    // Blocked.
    std::optional<QString> answer;
    // When set, the prompt throws, and the test expects the exception text back as an ERROR
    // observation.
    bool fails = false;
    // Counts calls, so a test can check that sudo detection asked exactly once or not at all.
    int asked = 0;
};

// Returns an empty string when the file can't be opened, so a record the fakes never wrote
// compares as empty.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// Each private slot is one test; per QtTest, a slot ending in _data supplies rows that the slot of
// the same name runs once each.
class TestShellTool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void finishedCommands_data();
    void finishedCommands();
    void emptyCommand_data();
    void emptyCommand();
    void budget_data();
    void budget();
    void budgetKillKeepsTheTailAndEndsTheGroup();
    void silenceKillsEvenWithinTheBudget();
    void outputKeepsTheCommandAlive();
    void longOutputIsCutAfterItsHead();
    void activityPerChunk();
    void sudoPattern_data();
    void sudoPattern();
    void noPasswordBlocksBeforeAnythingRuns_data();
    void noPasswordBlocksBeforeAnythingRuns();
    void failingPromptIsAnError();
    void passwordGoesToSudoOnly_data();
    void passwordGoesToSudoOnly();
    void rejectedPassword_data();
    void rejectedPassword();
    void rejectionTextWithoutPasswordIsOutput();
    void powerShellWithoutBash();
    void powerShellWithPassword();
    void bashProbe();
    void stopEndsTheGroup();
    void nothingEscapesTheKill_data();
    void nothingEscapesTheKill();
    void launchFailureIsAnError();
    void noTerminalToPromptOn();
    void editorsEndAtOnce();

private:
    LocalToolExecutor makeExecutor(executor::ProcessSettings settings = {});
    ToolExecResult shell(LocalToolExecutor &executor, Json args);
    // The file name contains a space; powerShellWithPassword uses a copy without one because its
    // expected command line embeds the path unquoted.
    QString fakeSudo() const { return m_fakes.filePath(QStringLiteral("fake sudo")); }
    void fakeSudoReads(const QString &expected, const QString &complaint = QStringLiteral("Sorry, try again."));

    // Serves as HOME so the login shell reads an empty profile.
    QTemporaryDir m_home;
    // Lives for the whole run and holds the fake programs and the files they record into.
    QTemporaryDir m_fakesDir;
    QDir m_fakes;
    // Held by pointer so init can replace it, which deletes the previous test's directory.
    std::unique_ptr<QTemporaryDir> m_work;
    // Shared with the prompt lambda of every executor built by makeExecutor, so the test sees what
    // the executor's calls changed.
    std::shared_ptr<Prompt> m_prompt;
    // Counts calls of the activity callback; shared the same way as m_prompt.
    std::shared_ptr<int> m_beats;
};

LocalToolExecutor TestShellTool::makeExecutor(executor::ProcessSettings settings)
{
    // Copied out so the lambdas hold their own shared ownership instead of capturing this.
    auto prompt = m_prompt;
    auto beats = m_beats;
    // Only the exact name sudo is replaced, so a test that sets its own sudoProgram keeps it.
    if (settings.sudoProgram == QLatin1StringView("sudo"))
        settings.sudoProgram = fakeSudo();
    return LocalToolExecutor(
        m_work->path(),
        [prompt]() -> QCoro::Task<std::optional<QString>> {
            // Counted before the failure check, so a failing prompt still counts as asked.
            ++prompt->asked;
            // Thrown inside the coroutine, so it surfaces when the executor awaits the task.
            if (prompt->fails)
                throw std::runtime_error("the password dialog went away");
            co_return prompt->answer;
        },
        [beats] { ++*beats; }, nullptr, std::move(settings));
}

ToolExecResult TestShellTool::shell(LocalToolExecutor &executor, Json args)
{
    // Drives the coroutine through waitTask so each test reads the finished result; 30000 is the
    // limit handed to waitTask.
    return waitTask(executor.execute(QStringLiteral("run_shell"), std::move(args)), 30000);
}

// The fake sudo records its arguments and its parent's command line; it reads the password line
// only when told to (a real sudo does not when a rule or a ticket spares it).
void TestShellTool::fakeSudoReads(const QString &expected, const QString &complaint)
{
    // The presence of this file switches the fake sudo to reading a password line; init deletes
    // it, so by default the fake reads nothing and exits 0.
    QFile expect(m_fakes.filePath(QStringLiteral("expect")));
    QVERIFY(expect.open(QIODevice::WriteOnly | QIODevice::Truncate));
    expect.write(expected.toUtf8());
    // Printed to stderr by the fake when the line it read differs from the expected one.
    QFile says(m_fakes.filePath(QStringLiteral("complaint")));
    QVERIFY(says.open(QIODevice::WriteOnly | QIODevice::Truncate));
    says.write(complaint.toUtf8());
}

void TestShellTool::initTestCase()
{
    // As the client does at start-up: the orphans of the commands are taken in.
    QVERIFY(proc::adoptOrphans());
    QVERIFY(m_fakesDir.isValid());
    m_fakes = QDir(m_fakesDir.path());
    // The directory is spliced into the scripts as text, so the fakes find their record files
    // without any environment variable.
    const QByteArray dir = m_fakes.path().toUtf8();
    // Fake sudo: writes each argument on its own line to args and the calling shell's command line
    // (NULs turned to spaces) to parent, exits 0 unless expect exists, and otherwise reads one
    // line into got, exiting 0 on a match or printing the complaint and exiting 1.
    QVERIFY(writeScript(fakeSudo(), "#!/bin/sh\n"
                                    "d='"
                                        + dir
                                        + "'\n"
                                          "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                                          "tr '\\0' ' ' < /proc/$PPID/cmdline > \"$d/parent\"\n"
                                          "[ -f \"$d/expect\" ] || exit 0\n"
                                          "IFS= read -r pw\n"
                                          "printf '%s' \"$pw\" > \"$d/got\"\n"
                                          "[ \"$pw\" = \"$(cat \"$d/expect\")\" ] && exit 0\n"
                                          "cat \"$d/complaint\" >&2; echo >&2\n"
                                          "exit 1\n"));
    // Stands in for PowerShell: records its arguments and runs the last one.
    QVERIFY(writeScript(m_fakes.filePath(QStringLiteral("powershell")),
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir + "/ps-args'\nexec /bin/sh -c \"$4\"\n"));
    // Runs but exits 1, so a bash probe must reject a candidate that starts yet fails.
    QVERIFY(writeScript(m_fakes.filePath(QStringLiteral("not-bash")), "#!/bin/sh\nexit 1\n"));
    // Prepending makes the fake powershell and not-bash win any PATH lookup, while the real bash
    // is still found further along.
    qputenv("PATH", dir + ':' + qgetenv("PATH"));
    // A login shell reads the profile of HOME: the user's own may be slow or print things.
    QVERIFY(m_home.isValid());
    // Set in the test process so every shell the executor starts inherits it.
    qputenv("HOME", m_home.path().toUtf8());
}

void TestShellTool::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    m_prompt = std::make_shared<Prompt>();
    m_beats = std::make_shared<int>(0);
    // Stale args or an expect file from the previous test would change the fake's mode or let a
    // check pass on old data.
    for (const char *name : {"args", "parent", "expect", "got", "complaint", "ps-args"})
        QFile::remove(m_fakes.filePath(QLatin1StringView(name)));
}

void TestShellTool::finishedCommands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    // An observation is "[exit N]\n" followed by the merged output.
    QTest::newRow("exit 0") << "echo hello"
                            << "[exit 0]\nhello\n"
                            << true;
    QTest::newRow("exit 2 with its output after the exit line") << "echo oops; exit 2"
                                                                << "[exit 2]\noops\n"
                                                                << false;
    // The sleeps keep the writes apart so arrival order is fixed; the stderr line b must land
    // between the two stdout lines.
    QTest::newRow("both streams in order of arrival")
        << "printf 'a\\n'; sleep 0.05; printf 'b\\n' >&2; sleep 0.05; printf 'c\\n'"
        << "[exit 0]\na\nb\nc\n"
        << true;
    // Unlike the empty string in emptyCommand, a single blank counts as a command and runs,
    // printing nothing.
    QTest::newRow("not trimmed: a blank command runs") << " "
                                                       << "[exit 0]\n"
                                                       << true;
    // cat would wait on an inherited input; it ends at once here, so standard input must be empty.
    QTest::newRow("standard input is empty") << "cat; echo end"
                                             << "[exit 0]\nend\n"
                                             << true;
    // A shell killed by a signal reports exit -1 and keeps what it printed before.
    QTest::newRow("killed by a signal of its own") << "echo going; kill -9 $$"
                                                   << "[exit -1]\ngoing\n"
                                                   << false;
    // The word sudo here is followed by '?', not a blank or the end, so no prompt is asked and the
    // text passes through unchanged.
    QTest::newRow("no trace of the wrapper") << "echo 'sudo? no: pseudo'"
                                             << "[exit 0]\nsudo? no: pseudo\n"
                                             << true;
}

void TestShellTool::finishedCommands()
{
    QFETCH(QString, command);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = shell(executor, Json{{"command", command.toStdString()}});
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
    // None of these commands match the sudo pattern, so the prompt must never be called.
    QCOMPARE(m_prompt->asked, 0);
}

void TestShellTool::emptyCommand_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::newRow("missing") << QByteArray("{}");
    // Missing, empty string and null all count as no command and are rejected before anything
    // runs.
    QTest::newRow("empty") << QByteArray(R"({"command": ""})");
    QTest::newRow("null") << QByteArray(R"({"command": null})");
}

void TestShellTool::emptyCommand()
{
    QFETCH(QByteArray, args);
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = shell(executor, Json::parse(args.toStdString()));
    QCOMPARE(result.observation, QStringLiteral("ERROR: run_shell requires a command"));
    QCOMPARE(result.success, false);
}

void TestShellTool::budget_data()
{
    QTest::addColumn<QByteArray>("timeout"); // the JSON value, or empty for none
    QTest::addColumn<int>("secondMs");
    QTest::addColumn<QString>("named");
    // secondMs sets the real length of one nominal second: the 1 s budget at 500 ms lasts 0.5 s,
    // and 1800 s at 4 ms lasts 7.2 s.
    QTest::newRow("0 is 1") << QByteArray("0") << 500 << "1s";
    QTest::newRow("negative is 1") << QByteArray("-7") << 500 << "1s";
    // Values above the ceiling are clamped to the 1800 s named in KillAdvice.
    QTest::newRow("5000 is 1800") << QByteArray("5000") << 4 << "1800s";
    QTest::newRow("missing is 30") << QByteArray() << 20 << "30s";
    QTest::newRow("text 30s is 30") << QByteArray(R"("30s")") << 20 << "30s";
    // A fractional number falls back to the 30 s default rather than 12, while numeric strings are
    // parsed, the hexadecimal "0x10" giving 16.
    QTest::newRow("12.5 is 30") << QByteArray("12.5") << 20 << "30s";
    QTest::newRow("text 12 is 12") << QByteArray(R"("12")") << 50 << "12s";
    QTest::newRow("hexadecimal") << QByteArray(R"("0x10")") << 40 << "16s";
}

void TestShellTool::budget()
{
    QFETCH(QByteArray, timeout);
    QFETCH(int, secondMs);
    QFETCH(QString, named);
    executor::ProcessSettings settings;
    // Real milliseconds per nominal second; it scales the budget and the silence limit alike.
    settings.secondMs = secondMs;
    LocalToolExecutor executor = makeExecutor(settings);
    // Prints often enough that the silence limit never comes first.
    Json args{{"command", "while :; do echo tick; sleep 0.01; done"}};
    // An empty column leaves timeout out of the arguments so the default applies.
    if (!timeout.isEmpty())
        args["timeout"] = Json::parse(timeout.toStdString());
    const ToolExecResult result = shell(executor, args);
    // Only the start is compared because the tick count depends on timing; the captured output
    // must still begin with tick.
    QVERIFY2(result.observation.startsWith(QStringLiteral("ERROR: command killed: exceeded its ") + named
                                           + QStringLiteral(" budget") + KillAdvice
                                           + QStringLiteral("\nOutput before it was killed:\ntick\n")),
             qPrintable(result.observation.left(300)));
    QCOMPARE(result.success, false);
}

void TestShellTool::budgetKillKeepsTheTailAndEndsTheGroup()
{
    executor::ProcessSettings settings;
    settings.secondMs = 200; // the 5 s budget lasts 1 s; the silence limit 24 s
    LocalToolExecutor executor = makeExecutor(settings);
    // The background sleep writes its pid so the test can check it died with the group even though
    // it is not the shell itself.
    const QString pidFile = QDir(m_work->path()).filePath(QStringLiteral("pid"));
    const ToolExecResult result =
        shell(executor,
              Json{{"command", "sleep 60 & echo $! > pid; head -c 4000 /dev/zero | tr '\\0' a; printf 'END'; wait"},
                   {"timeout", 5}});
    // Output is 4000 'a' plus END, 4003 characters; the kill message keeps only the last 1500,
    // that is 1497 'a' and then END.
    const QString tail = QString(1500 - 3, QLatin1Char('a')) + QStringLiteral("END");
    QCOMPARE(result.observation, QStringLiteral("ERROR: command killed: exceeded its 5s budget") + KillAdvice
                                     + QStringLiteral("\nOutput before it was killed:\n") + tail);
    QCOMPARE(result.success, false);
    const qint64 child = pidFromFile(pidFile);
    QVERIFY(child > 0);
    // The sleep outlives the shell unless the whole process group was ended.
    QVERIFY2(processGone(child), "the command's own child outlived the kill");
}

void TestShellTool::silenceKillsEvenWithinTheBudget()
{
    executor::ProcessSettings settings;
    settings.secondMs = 10; // silent for 120 s after 1.2 s; the 600 s budget lasts 6 s
    LocalToolExecutor executor = makeExecutor(settings);
    const QString pidFile = QDir(m_work->path()).filePath(QStringLiteral("pid"));
    // The shell prints once and then waits silently on sleep 60, so the 1.2 s silence limit ends
    // it long before the 6 s budget.
    const ToolExecResult result = shell(executor, Json{{"command", "echo started; sleep 60 & echo $! > pid; wait"},
                                                       {"timeout", 600}});
    QCOMPARE(result.observation, SilenceKill + QStringLiteral("\nOutput before it was killed:\nstarted\n"));
    QCOMPARE(result.success, false);
    const qint64 child = pidFromFile(pidFile);
    QVERIFY(child > 0);
    QVERIFY(processGone(child));

    // Nothing printed at all: no output part.
    const ToolExecResult silent = shell(executor, Json{{"command", "sleep 30"}, {"timeout", 600}});
    QCOMPARE(silent.observation, SilenceKill);
}

void TestShellTool::outputKeepsTheCommandAlive()
{
    executor::ProcessSettings settings;
    settings.secondMs = 5; // silence limit 0.6 s, budget 9 s
    LocalToolExecutor executor = makeExecutor(settings);
    // Each 0.15 s gap is under the 0.6 s silence limit, and the loop takes 0.75 s in all, so only
    // output resetting the silence clock lets it finish.
    const ToolExecResult result = shell(executor, Json{{"command", "for i in 1 2 3 4 5; do echo $i; sleep 0.15; done"},
                                                       {"timeout", 1800}});
    QCOMPARE(result.observation, QStringLiteral("[exit 0]\n1\n2\n3\n4\n5\n"));
    QCOMPARE(result.success, true);
}

void TestShellTool::longOutputIsCutAfterItsHead()
{
    LocalToolExecutor executor = makeExecutor();
    // 25000 characters: the first 20000 (all x) are kept and the marker appended, the 5000 y are
    // dropped, and the marker has no trailing line break.
    const ToolExecResult result =
        shell(executor, Json{{"command", "head -c 20000 /dev/zero | tr '\\0' x; head -c 5000 /dev/zero | tr '\\0' y"}});
    QCOMPARE(result.observation,
             QStringLiteral("[exit 0]\n") + QString(20000, QLatin1Char('x')) + QStringLiteral("\n\u2026[truncated]"));
    QCOMPARE(result.success, true);

    // Exactly 20,000 characters are not cut.
    const ToolExecResult exact = shell(executor, Json{{"command", "head -c 20000 /dev/zero | tr '\\0' x"}});
    QCOMPARE(exact.observation, QStringLiteral("[exit 0]\n") + QString(20000, QLatin1Char('x')));
}

void TestShellTool::activityPerChunk()
{
    LocalToolExecutor executor = makeExecutor();
    // A command that prints nothing produces no beats.
    shell(executor, Json{{"command", "true"}});
    QCOMPARE(*m_beats, 0);
    shell(executor, Json{{"command", "echo a; sleep 0.1; echo b >&2; sleep 0.1; echo c"}});
    // At least one beat per chunk; a chunk may arrive split, so only a lower bound is checked.
    QVERIFY2(*m_beats >= 3, qPrintable(QString::number(*m_beats)));
}

void TestShellTool::sudoPattern_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("asks");
    // Rows marked true need sudo as a whole word: after the start, a blank, ;, |, & or (, and
    // before the end or a blank.
    QTest::newRow("after a semicolon and a blank") << "echo ls; sudo apt update" << true;
    QTest::newRow("at the start") << "sudo id" << true;
    QTest::newRow("alone") << "sudo" << true;
    // Even as an argument to echo the word triggers the prompt, so detection works on the text and
    // not on what the shell would run.
    QTest::newRow("at the end after a blank") << "echo sudo" << true;
    QTest::newRow("after a pipe") << "echo x|sudo tee f" << true;
    QTest::newRow("after an ampersand") << "true&&sudo id" << true;
    QTest::newRow("in a subshell") << "(sudo id)" << true;
    QTest::newRow("followed by a tab") << "sudo\tid" << true;
    QTest::newRow("followed by a line break") << "sudo\nid" << true;
    QTest::newRow("inside a word") << "echo pseudo-make" << false;
    QTest::newRow("a longer word") << "echo sudoku" << false;
    QTest::newRow("letter case matters") << "echo Sudo id" << false;
    // A slash before the word, or a ; or - after it, keeps it from matching.
    QTest::newRow("after a slash") << "echo /usr/bin/sudo id" << false;
    QTest::newRow("followed by a semicolon") << "echo sudo;" << false;
    QTest::newRow("followed by a dash") << "echo sudo-rs" << false;
}

void TestShellTool::sudoPattern()
{
    QFETCH(QString, command);
    QFETCH(bool, asks);
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = shell(executor, Json{{"command", command.toStdString()}});
    // With the default answer of nullopt each match asks once and is then blocked.
    QCOMPARE(m_prompt->asked, asks ? 1 : 0);
    QCOMPARE(result.observation == Blocked, asks);
}

void TestShellTool::noPasswordBlocksBeforeAnythingRuns_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("dialog cancelled") << true;
    QTest::newRow("empty password") << false;
}

void TestShellTool::noPasswordBlocksBeforeAnythingRuns()
{
    QFETCH(bool, cancelled);
    // nullopt models the dialog cancelled, an empty QString an empty password.
    m_prompt->answer = cancelled ? std::nullopt : std::optional<QString>(QString());
    LocalToolExecutor executor = makeExecutor();
    // touch comes before sudo, so a missing ran file proves the block happens before the shell
    // starts.
    const ToolExecResult result = shell(executor, Json{{"command", "touch ran; sudo id"}});
    QCOMPARE(result.observation, Blocked);
    QCOMPARE(result.success, false);
    QVERIFY(!QFile::exists(QDir(m_work->path()).filePath(QStringLiteral("ran"))));
    // No args file means the fake sudo was never started either.
    QVERIFY(!QFile::exists(m_fakes.filePath(QStringLiteral("args"))));
}

void TestShellTool::failingPromptIsAnError()
{
    m_prompt->fails = true;
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = shell(executor, Json{{"command", "sudo id"}});
    // The exception's message becomes the observation after "ERROR: ".
    QCOMPARE(result.observation, QStringLiteral("ERROR: the password dialog went away"));
    QCOMPARE(result.success, false);
}

void TestShellTool::passwordGoesToSudoOnly_data()
{
    QTest::addColumn<bool>("sudoReads");
    QTest::newRow("sudo reads the password") << true;
    // Without an expect file the fake sudo exits 0 without reading, like a sudo that a rule or
    // ticket spares.
    QTest::newRow("sudo needs none (root, a rule, a ticket)") << false;
}

void TestShellTool::passwordGoesToSudoOnly()
{
    QFETCH(bool, sudoReads);
    const QString password = QStringLiteral("s3cret horse");
    m_prompt->answer = password;
    if (sudoReads)
        fakeSudoReads(password);
    LocalToolExecutor executor = makeExecutor();
    // The command reads its standard input: it must find nothing there, least of all the password.
    const ToolExecResult result = shell(executor, Json{{"command", "echo sudo ; cat; echo done"}});
    QCOMPARE(result.observation, QStringLiteral("[exit 0]\nsudo\ndone\n"));
    QCOMPARE(result.success, true);
    QCOMPARE(m_prompt->asked, 1);
    // -S makes sudo read the password from standard input, -p with an empty argument (the blank
    // line) gives an empty prompt, and -v only validates.
    QCOMPARE(readFile(m_fakes.filePath(QStringLiteral("args"))), QStringLiteral("-S\n-p\n\n-v\n"));
    if (sudoReads)
        QCOMPARE(readFile(m_fakes.filePath(QStringLiteral("got"))), password);
    // The shell's command line names the command, never the password.
    const QString parent = readFile(m_fakes.filePath(QStringLiteral("parent")));
    QVERIFY2(parent.contains(QStringLiteral("echo sudo ; cat; echo done")), qPrintable(parent));
    QVERIFY(!parent.contains(password));
}

void TestShellTool::rejectedPassword_data()
{
    QTest::addColumn<QString>("complaint");
    QTest::newRow("Sorry, try again") << "Sorry, try again.";
    QTest::newRow("incorrect password") << "sudo: 1 incorrect password attempt";
}

void TestShellTool::rejectedPassword()
{
    QFETCH(QString, complaint);
    m_prompt->answer = QStringLiteral("wrong");
    fakeSudoReads(QStringLiteral("right"), complaint);
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result = shell(executor, Json{{"command", "sudo id"}});
    // The fake's stderr line (complaint plus newline) stays as output, then a blank line and the
    // rejection note follow; both wordings must be recognized.
    QCOMPARE(result.observation,
             QStringLiteral("[exit 1]\n") + complaint + QStringLiteral("\n\n(administrator password was rejected)"));
    QCOMPARE(result.success, false);
}

void TestShellTool::rejectionTextWithoutPasswordIsOutput()
{
    LocalToolExecutor executor = makeExecutor();
    // Without a password the same words are plain output: no note and exit 0.
    const ToolExecResult result = shell(executor, Json{{"command", "echo 'Sorry, try again'"}});
    QCOMPARE(result.observation, QStringLiteral("[exit 0]\nSorry, try again\n"));
    QCOMPARE(result.success, true);
}

void TestShellTool::powerShellWithoutBash()
{
    executor::ProcessSettings settings;
    // Each candidate fails differently: a missing path, a program that exits 1, and a name not on
    // PATH, so the executor falls back to the fake powershell.
    settings.bashCandidates = QStringList{QStringLiteral("/nonexistent/bash"),
                                          m_fakes.filePath(QStringLiteral("not-bash")),
                                          QStringLiteral("no-such-bash-anywhere")};
    LocalToolExecutor executor = makeExecutor(settings);
    // The note is prepended before the usual exit line.
    const QString note = QStringLiteral(
        "[note: this Windows machine has no bash (Git Bash not found) \u2014 the command ran under PowerShell. Use "
        "PowerShell syntax here: Select-String instead of grep, Get-Content instead of cat.]\n");
    const ToolExecResult result = shell(executor, Json{{"command", "echo hello; exit 3"}});
    QCOMPARE(result.observation, note + QStringLiteral("[exit 3]\nhello\n"));
    QCOMPARE(result.success, false);
    // The fake records PowerShell's arguments; the command comes fourth and the fake runs it with
    // /bin/sh.
    QCOMPARE(readFile(m_fakes.filePath(QStringLiteral("ps-args"))),
             QStringLiteral("-NoProfile\n-NonInteractive\n-Command\necho hello; exit 3\n"));
}

void TestShellTool::powerShellWithPassword()
{
    // QFile::copy does not overwrite, so an existing copy is accepted too.
    QVERIFY(QFile::copy(fakeSudo(), m_fakes.filePath(QStringLiteral("fakesudo")))
            || QFile::exists(m_fakes.filePath(QStringLiteral("fakesudo"))));
    executor::ProcessSettings settings;
    // An empty list means no bash at all, forcing the PowerShell path.
    settings.bashCandidates = QStringList{};
    // A path other than "sudo", so makeExecutor leaves it as set.
    settings.sudoProgram = m_fakes.filePath(QStringLiteral("fakesudo"));
    m_prompt->answer = QStringLiteral("pw");
    LocalToolExecutor executor = makeExecutor(settings);
    const ToolExecResult result = shell(executor, Json{{"command", "echo sudo"}});
    // Matched from the note's closing bracket on; powerShellWithoutBash covers the full note text.
    QVERIFY2(result.observation.endsWith(QStringLiteral("]\n[exit 0]\nsudo\n")), qPrintable(result.observation));
    // Under PowerShell the password check is chained in the command text itself: sudo validates
    // and only on success does the command run in parentheses.
    QCOMPARE(readFile(m_fakes.filePath(QStringLiteral("ps-args"))).split(QLatin1Char('\n')).value(3),
             settings.sudoProgram + QStringLiteral(" -S -p '' -v && ( echo sudo )"));
    QCOMPARE(readFile(m_fakes.filePath(QStringLiteral("args"))), QStringLiteral("-S\n-p\n\n-v\n"));
}

void TestShellTool::bashProbe()
{
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    // The real bash must be on PATH for this test.
    QVERIFY(!bash.isEmpty());
    const QString notBash = m_fakes.filePath(QStringLiteral("not-bash"));
    // Candidates are tried in order: not-bash fails, the missing path is skipped, and "bash" is
    // resolved to its full path, which is what comes back.
    QCOMPARE(waitTask(executor::probeBash({notBash, QStringLiteral("/nonexistent/bash"), QStringLiteral("bash")})),
             std::optional<QString>(bash));
    // No working candidate, or none at all, gives nullopt.
    QCOMPARE(waitTask(executor::probeBash({notBash})), std::optional<QString>());
    QCOMPARE(waitTask(executor::probeBash({})), std::optional<QString>());
    // The kept probe: every caller gets the one answer, also those that came while it ran.
    auto first = executor::winBash();
    // Both tasks exist before either is awaited, so the second is one of those that arrive while
    // the probe runs.
    auto second = executor::winBash();
    QCOMPARE(waitTask(std::move(first)), std::optional<QString>(bash));
    QCOMPARE(waitTask(std::move(second)), std::optional<QString>(bash));
}

void TestShellTool::stopEndsTheGroup()
{
    executor::ProcessSettings settings;
    // Copied before settings is passed by value; the test relies on this copy still stopping the
    // executor's run.
    const proc::CancelHandle stop = settings.stop;
    LocalToolExecutor executor = makeExecutor(settings);
    const QString pidFile = QDir(m_work->path()).filePath(QStringLiteral("pid"));
    // Stopped once the command is under way (its child has written its pid).
    QTimer watch;
    // Polled every 20 ms; cancelling only once the pid is written ensures the background child
    // exists before the stop.
    connect(&watch, &QTimer::timeout, this, [&] {
        if (pidFromFile(pidFile, 0) > 0)
            stop.cancel();
    });
    watch.start(20);
    const ToolExecResult result = shell(executor, Json{{"command", "sleep 60 & echo $! > pid; echo on; wait"}});
    QCOMPARE(result.observation, QStringLiteral("ERROR: the command was stopped before it finished"));
    QCOMPARE(result.success, false);
    const qint64 child = pidFromFile(pidFile);
    QVERIFY(child > 0);
    // The background sleep must be gone too, so the stop ended the whole group and not only the
    // shell.
    QVERIFY(processGone(child));
}

void TestShellTool::nothingEscapesTheKill_data()
{
    QTest::addColumn<bool>("byStop"); // else by the budget
    QTest::newRow("budget") << false;
    QTest::newRow("stop") << true;
}

void TestShellTool::nothingEscapesTheKill()
{
    QFETCH(bool, byStop);
    executor::ProcessSettings settings;
    settings.secondMs = 200; // the 5 s budget lasts 1 s
    // Copied before settings is moved into the executor, as in stopEndsTheGroup.
    const proc::CancelHandle stop = settings.stop;
    LocalToolExecutor executor = makeExecutor(settings);
    const QDir work(m_work->path());
    // A new session; a process group of its own below a shell that stays; and an orphan whose
    // parent went at once (taken in by the client).
    const char *command = "setsid sleep 300 & echo $! > a; "
                          "bash -c 'set -m; sleep 300 & echo $! > b; wait' & "
                          "bash -c 'setsid sleep 300 & echo $! > c'; "
                          "echo started; wait";
    QTimer watch;
    // In the budget row byStop is false, so the timer never cancels and the 1 s budget ends the
    // command.
    connect(&watch, &QTimer::timeout, this, [&] {
        if (byStop && pidFromFile(work.filePath(QStringLiteral("a")), 0) > 0
            && pidFromFile(work.filePath(QStringLiteral("b")), 0) > 0
            && pidFromFile(work.filePath(QStringLiteral("c")), 0) > 0)
            stop.cancel();
    });
    watch.start(20);
    const ToolExecResult result = shell(executor, Json{{"command", command}, {"timeout", 5}});
    QVERIFY2(result.observation.startsWith(byStop ? QStringLiteral("ERROR: the command was stopped")
                                                  : QStringLiteral("ERROR: command killed: exceeded its 5s budget")),
             qPrintable(result.observation));
    // Every pid must have been written and every process ended, whichever escape it tried.
    for (const char *name : {"a", "b", "c"}) {
        const qint64 pid = pidFromFile(work.filePath(QString::fromLatin1(name)));
        QVERIFY2(pid > 0, name);
        QVERIFY2(processGone(pid), name);
    }
    // The orphan that ended below the client is reaped, not left a zombie.
    const qint64 orphan = pidFromFile(work.filePath(QStringLiteral("c")));
    // A zombie keeps its /proc entry, so the entry vanishing shows the orphan was reaped as well
    // as killed.
    BX_TRY_VERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(orphan)));
}

void TestShellTool::launchFailureIsAnError()
{
    // The working directory does not exist, so the shell cannot start; the prompt returns nullopt
    // and the activity callback does nothing.
    LocalToolExecutor executor(
        QDir(m_work->path()).filePath(QStringLiteral("missing")),
        []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [] {});
    const ToolExecResult result = shell(executor, Json{{"command", "echo hi"}});
    QVERIFY2(result.observation.startsWith(QStringLiteral("ERROR: ")), qPrintable(result.observation));
    // "ERROR: " is 7 characters, so this requires some reason after it.
    QVERIFY(result.observation.size() > 7);
    QCOMPARE(result.success, false);
}

// The command runs in a session of its own, without a controlling terminal, so a program that
// prompts on the terminal fails at once with its own error (when the client has a terminal, it
// would otherwise be stopped until the budget ends). Run this under `script -qc` to give the
// client one.
void TestShellTool::noTerminalToPromptOn()
{
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult session =
        shell(executor,
              Json{{"command", "read -r _ _ _ _ group sid tty _ < /proc/$$/stat; echo \"$$ $group $sid $tty\""}});
    QVERIFY2(session.success, qPrintable(session.observation));
    // Skips the "[exit 0]" line and splits the rest into pid, group, session and tty.
    const QStringList fields = session.observation.section(QLatin1Char('\n'), 1).trimmed().split(QLatin1Char(' '));
    QCOMPARE(fields.size(), 4);
    // bash leads its own session and group; no terminal.
    QCOMPARE(fields.at(2), fields.at(0));
    QCOMPARE(fields.at(1), fields.at(0));
    // A tty number of 0 means no controlling terminal.
    QCOMPARE(fields.at(3), QStringLiteral("0"));
    // The session also differs from that of the test process.
    QVERIFY(fields.at(2).toLongLong() != qint64(::getsid(0)));

    // Prompts on the terminal: each ends at once with its own complaint, well within the budget.
    for (const char *command :
         {"read -r -p 'password: ' pw < /dev/tty; echo \"read ended $?\"",
          "python3 -c 'import getpass; getpass.getpass()' </dev/null; echo \"getpass ended $?\""}) {
        // Each prompt must end by itself within 20 s; echo runs last, so the exit is 0 whatever
        // the prompt returned.
        const ToolExecResult prompt = shell(executor, Json{{"command", command}, {"timeout", 20}});
        QVERIFY2(prompt.observation.startsWith(QStringLiteral("[exit 0]\n")), qPrintable(prompt.observation));
        // " ended" shows the echo after the prompt ran, so the prompt did not hang.
        QVERIFY2(prompt.observation.contains(QStringLiteral(" ended")), qPrintable(prompt.observation));
    }
    // The environment also tells git not to prompt on a terminal.
    const ToolExecResult git = shell(executor, Json{{"command", "echo \"prompt=$GIT_TERMINAL_PROMPT\""}});
    QCOMPARE(git.observation, QStringLiteral("[exit 0]\nprompt=0\n"));
}

// A program that opens an editor gets one that ends at once: git stops with its own message.
void TestShellTool::editorsEndAtOnce()
{
    // Set in the test process, so the shell would inherit vi unless the executor overrides it.
    qputenv("EDITOR", "vi");
    qputenv("VISUAL", "vi");
    // Unsets them afterwards so later tests see no editor variables.
    const auto restore = qScopeGuard([] {
        qunsetenv("EDITOR");
        qunsetenv("VISUAL");
    });
    LocalToolExecutor executor = makeExecutor();
    const ToolExecResult result =
        shell(executor, Json{{"command", "export GIT_CONFIG_NOSYSTEM=1; git init -q r && cd r && "
                                         "git config user.name Tester && git config user.email t@example.invalid && "
                                         "git config core.editor vi && echo a > f && git add f && git commit"},
                             {"timeout", 20}});
    // An editor that exits at once leaves the message empty, so git aborts the commit with exit 1.
    QVERIFY2(result.observation.startsWith(QStringLiteral("[exit 1]\n")), qPrintable(result.observation));
    QVERIFY2(result.observation.contains(QStringLiteral("Aborting commit due to empty commit message")),
             qPrintable(result.observation));
    QCOMPARE(result.success, false);
    const ToolExecResult named = shell(executor, Json{{"command", "echo \"$GIT_EDITOR|$EDITOR|$VISUAL\""}});
    // All three variables are expected to name true, replacing the inherited vi.
    QCOMPARE(named.observation, QStringLiteral("[exit 0]\ntrue|true|true\n"));
}

// Runs the tests under a QCoreApplication, whose event loop drives the executor's tasks.
QTEST_GUILESS_MAIN(TestShellTool)
#include "tst_shell_tool.moc"
