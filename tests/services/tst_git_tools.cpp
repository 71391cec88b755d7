/*
 * Drives the git tools of LocalToolExecutor (git_status, git_diff, git_commit, git_log,
 * git_branch, git_checkout) against a throwaway repository and checks both the tools' answers and
 * the repository state afterwards. initTestCase pins HOME, system config and identity once for the
 * whole run, and init rebuilds the repository before every test. Each tool() call builds a fresh
 * executor rooted at that repository and blocks until the tool's task ends. The private git()
 * helper runs the real git for set-up and checks. FakeGitOnPath temporarily puts a scripted git
 * first on PATH to imitate failures that no real repository shows.
 */
#include "child_process.h"
#include "run_task.h"
#include "services/executor/executor.h"
#include "waits.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// Exact refusal text git_checkout gives when the tree holds modified, staged or untracked changes;
// checkoutRefusesADirtyTree compares against it character for character.
const QString DirtyTree = QStringLiteral(
    "ERROR: the working tree has uncommitted changes \u2014 commit them (git_commit) or revert them before switching, "
    "or they follow you onto the new ref");

} // namespace

// Qt Test fixture: each private slot is one test (the _data slots feed rows to the slot of the
// same name), run in turn against the repository that init builds.
class TestGitTools : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void status();
    void diff_data();
    void diff();
    void pathOutsideTheWorkspace_data();
    void pathOutsideTheWorkspace();
    void commitAddsEverything();
    void commitWithoutAddAll_data();
    void commitWithoutAddAll();
    void commitMessage_data();
    void commitMessage();
    void commitRefusesUnmergedPaths_data();
    void commitRefusesUnmergedPaths();
    void commitNamesUnmergedPathsOfTheWholeRepository();
    void commitNamesAtMostTwentyPaths();
    void emptyFailureSaysGitFailed();
    void log_data();
    void log();
    void logOfOnePath();
    void branchList();
    void branchCreate_data();
    void branchCreate();
    void optionLikeNamesAreRefused_data();
    void optionLikeNamesAreRefused();
    void checkoutRefusesADirtyTree_data();
    void checkoutRefusesADirtyTree();
    void checkoutOfACleanTree_data();
    void checkoutOfACleanTree();
    void checkoutOutsideARepository();
    void longOutputIsCut();
    void waitEndsAndTheGroupGoes();
    void repositorySettingsRunNothing_data();
    void repositorySettingsRunNothing();
    void userColoursAndQuotedNamesStayOut();

private:
    // Builds an executor rooted at the current repository; secondMs lets a test shrink the
    // executor's notion of a second so that timeouts come quickly.
    LocalToolExecutor makeExecutor(int secondMs = 1000);
    // Runs one tool by name in a new executor and waits up to 30000 ms for its result, so no
    // executor state carries over from one call to the next.
    ToolExecResult tool(const QString &name, Json args = Json::object(), int secondMs = 1000);
    // Runs git in the fixture for the test's own set-up and checks.
    QString git(const QStringList &arguments);
    // Writes content to a path relative to the repository root, replacing anything already there.
    void writeFile(const QString &name, const QByteArray &content);
    // Merges "theirs" into main after `ours` and `theirs` changed the fixture on each side; it
    // stops with conflicts.
    void conflictingMerge(const std::function<void()> &ours, const std::function<void()> &theirs);
    // Resolves a name against the current repository root; valid only after init has created
    // m_repo.
    QString path(const QString &name) const { return QDir(m_repo->path()).filePath(name); }

    QTemporaryDir m_home;
    // Recreated by init before each test; resetting the pointer deletes the previous test's
    // repository.
    std::unique_ptr<QTemporaryDir> m_repo;
};

LocalToolExecutor TestGitTools::makeExecutor(int secondMs)
{
    // Only secondMs is set here; every other process setting keeps its default.
    executor::ProcessSettings settings;
    settings.secondMs = secondMs;
    return LocalToolExecutor(
        m_repo->path(), []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [] {}, nullptr,
        std::move(settings));
}

ToolExecResult TestGitTools::tool(const QString &name, Json args, int secondMs)
{
    LocalToolExecutor executor = makeExecutor(secondMs);
    // The 30 s cap bounds a hung tool; the test then fails on the empty result instead of blocking
    // the run.
    return waitTask(executor.execute(name, std::move(args)), 30000);
}

QString TestGitTools::git(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(m_repo->path());
    process.start(QStringLiteral("git"), arguments);
    // A failed or timed-out git only warns and still returns whatever stdout it produced; the
    // caller's own comparison is what fails the test.
    if (!process.waitForFinished(waits::kLimitMs) || process.exitCode() != 0)
        qWarning("git %s failed: %s", qPrintable(arguments.join(' ')), process.readAllStandardError().constData());
    return QString::fromUtf8(process.readAllStandardOutput());
}

void TestGitTools::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(path(name));
    // QVERIFY in this void helper only returns from the helper, but the failure is still recorded
    // against the running test.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A git program of the test's own, first on PATH while it lives: the tools' git behaviour that no
// real repository shows (a git that hangs, one that fails without a word).
class FakeGitOnPath {
public:
    // m_path captures PATH before m_bin's folder is prepended, so the destructor can restore it
    // exactly.
    explicit FakeGitOnPath(const QByteArray &script) : m_path(qgetenv("PATH"))
    {
        QVERIFY(m_bin.isValid());
        // The script is named "git", so any git the executor starts while this object lives is the
        // script rather than the real program.
        QVERIFY(writeScript(QDir(m_bin.path()).filePath(QStringLiteral("git")), script));
        // The ':' separator follows the POSIX PATH format; the fake directory comes first so its
        // git wins the lookup.
        qputenv("PATH", QFile::encodeName(m_bin.path()) + ':' + m_path);
    }
    // The destructor body runs before m_bin is removed, so PATH never points at a deleted folder.
    ~FakeGitOnPath() { qputenv("PATH", m_path); }

private:
    QTemporaryDir m_bin;
    QByteArray m_path;
};

void TestGitTools::initTestCase()
{
    // No user or system settings of this machine reach the fixture.
    QVERIFY(m_home.isValid());
    // git reads the global configuration from HOME, which is now the empty m_home.
    qputenv("HOME", m_home.path().toUtf8());
    // Keeps the system-wide gitconfig out as well.
    qputenv("GIT_CONFIG_NOSYSTEM", "1");
    // A fixed identity lets commits succeed without any user.name on the machine and gives git_log
    // a known author, "Tester".
    qputenv("GIT_AUTHOR_NAME", "Tester");
    qputenv("GIT_AUTHOR_EMAIL", "tester@example.invalid");
    qputenv("GIT_COMMITTER_NAME", "Tester");
    qputenv("GIT_COMMITTER_EMAIL", "tester@example.invalid");
}

// A repository on main with two commits, and a branch "feature" one commit further.
void TestGitTools::init()
{
    m_repo = std::make_unique<QTemporaryDir>();
    QVERIFY(m_repo->isValid());
    // -b main names the first branch, independent of git's default branch setting.
    git({"init", "-q", "-b", "main"});
    writeFile("a.txt", "alpha\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "first"});
    writeFile("b.txt", "beta\n");
    git({"add", "b.txt"});
    git({"commit", "-q", "-m", "second"});
    git({"checkout", "-q", "-b", "feature"});
    writeFile("f.txt", "feature\n");
    git({"add", "f.txt"});
    git({"commit", "-q", "-m", "on feature"});
    // Back on main, so every test starts there with feature one commit ahead and f.txt absent from
    // the tree.
    git({"checkout", "-q", "main"});
    // Guards the fixture itself: main must hold exactly "first" and "second".
    QCOMPARE(git({"rev-list", "--count", "HEAD"}).trimmed(), QStringLiteral("2"));
}

void TestGitTools::status()
{
    ToolExecResult result = tool("git_status");
    // A clean tree shows only the branch header line of git's porcelain status.
    QCOMPARE(result.observation, QStringLiteral("## main\n"));
    QCOMPARE(result.success, true);

    writeFile("a.txt", "alpha\nstaged\n");
    git({"add", "a.txt"});
    writeFile("b.txt", "beta\nunstaged\n");
    writeFile("c.txt", "new\n");
    // Unknown arguments are ignored rather than refused.
    result = tool("git_status", Json{{"ignored", "arguments"}});
    QCOMPARE(result.observation, QStringLiteral("## main\nM  a.txt\n M b.txt\n?? c.txt\n"));
}

void TestGitTools::diff_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    // Without "staged" the diff shows tree-against-index changes (b.txt), not the staged change to
    // a.txt.
    QTest::newRow("unstaged") << QByteArray("{}") << QStringList{"+unstaged"} << QStringList{"+staged"};
    QTest::newRow("staged") << QByteArray(R"({"staged": true})") << QStringList{"+staged"} << QStringList{"+unstaged"};
    // Only the JSON boolean true selects the staged diff; the string "true" falls back to the
    // unstaged one.
    QTest::newRow("staged only when JSON true")
        << QByteArray(R"({"staged": "true"})") << QStringList{"+unstaged"} << QStringList{"+staged"};
    // Limiting to c.txt shows its own unstaged line and leaves out b.txt's "+unstaged\n".
    QTest::newRow("one path") << QByteArray(R"({"path": "c.txt"})") << QStringList{"+unstaged in c"}
                              << QStringList{"+unstaged\n"};
    // Taken as a path, "--output=x" matches no file, so the diff is empty and no file x is written
    // (checked at the end of diff()).
    QTest::newRow("a path that looks like an option stays a path")
        << QByteArray(R"({"path": "--output=x"})") << QStringList{} << QStringList{"+unstaged"};
    // A leading ":" is git's pathspec magic, but in the workspace only the first character of a name.
    QTest::newRow("a colon name") << QByteArray(R"({"path": ":c"})") << QStringList{"+unstaged in colon"}
                                  << QStringList{"+unstaged in c\n", "+unstaged\n"};
    // Read literally, ":/c.txt" names no file, so the diff is empty instead of covering the
    // top-level c.txt.
    QTest::newRow("the top-of-repository magic is a name too")
        << QByteArray(R"({"path": ":/c.txt"})") << QStringList{} << QStringList{"+unstaged"};
}

void TestGitTools::diff()
{
    QFETCH(QByteArray, args);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    // Sets up one staged change (a.txt), one unstaged change (b.txt), and files c.txt and ":c"
    // that each have a staged base plus an unstaged line, so every row can tell the cases apart.
    writeFile("a.txt", "alpha\nstaged\n");
    git({"add", "a.txt"});
    writeFile("b.txt", "beta\nunstaged\n");
    writeFile("c.txt", "c\n");
    git({"add", "c.txt"});
    writeFile("c.txt", "c\nunstaged in c\n");
    writeFile("./:c", "c\n"); // "./": Qt would take ":c" for one of its resources
    git({"add", "--", "./:c"});
    writeFile("./:c", "c\nunstaged in colon\n");
    const ToolExecResult result = tool("git_diff", Json::parse(args.toStdString()));
    QCOMPARE(result.success, true);
    for (const QString &text : present)
        QVERIFY2(result.observation.contains(text), qPrintable(result.observation));
    for (const QString &text : absent)
        QVERIFY2(!result.observation.contains(text), qPrintable(result.observation));
    // Rows that expect nothing also pin the exact answer for an empty diff, "(ok)".
    if (present.isEmpty())
        QCOMPARE(result.observation, QStringLiteral("(ok)"));
    // An option-like path must never make git write an output file.
    QVERIFY(!QFile::exists(path("x")));
}

void TestGitTools::pathOutsideTheWorkspace_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("git_diff") << "git_diff";
    QTest::newRow("git_log") << "git_log";
}

void TestGitTools::pathOutsideTheWorkspace()
{
    QFETCH(QString, name);
    // Both tools that take a path refuse one that climbs out of the workspace, before running git.
    const ToolExecResult result = tool(name, Json{{"path", "../elsewhere.txt"}});
    // The refusal names the workspace folder, here the repository root.
    QCOMPARE(result.observation, QStringLiteral("ERROR: path escapes the workspace folder (%1)").arg(m_repo->path()));
    QCOMPARE(result.success, false);
}

void TestGitTools::commitAddsEverything()
{
    writeFile("a.txt", "alpha\nchanged\n");
    writeFile("new.txt", "new\n");
    // The surrounding spaces are trimmed: the commit subject checked below is just "everything".
    const ToolExecResult result = tool("git_commit", Json{{"message", "  everything  "}});
    QCOMPARE(result.success, true);
    QVERIFY2(result.observation.contains(QStringLiteral("everything")), qPrintable(result.observation));
    // An empty porcelain status shows the default also staged the untracked new.txt.
    QCOMPARE(git({"status", "--porcelain"}), QString());
    QCOMPARE(git({"log", "-1", "--format=%s"}), QStringLiteral("everything\n"));

    // Nothing left to commit: git's own answer, success false.
    const ToolExecResult again = tool("git_commit", Json{{"message", "again"}});
    QCOMPARE(again.success, false);
    // The tool passes git's own "nothing to commit" text through and reports failure.
    QVERIFY2(again.observation.contains(QStringLiteral("nothing to commit")), qPrintable(again.observation));
}

void TestGitTools::commitWithoutAddAll_data()
{
    QTest::addColumn<QByteArray>("addAll");
    QTest::addColumn<bool>("addsAll");
    // Only the JSON boolean false turns off staging everything; every other value in these rows
    // stages all.
    QTest::newRow("false") << QByteArray("false") << false;
    QTest::newRow("text false is not false") << QByteArray(R"("false")") << true;
    QTest::newRow("zero is not false") << QByteArray("0") << true;
    QTest::newRow("null") << QByteArray("null") << true;
}

void TestGitTools::commitWithoutAddAll()
{
    QFETCH(QByteArray, addAll);
    QFETCH(bool, addsAll);
    writeFile("a.txt", "alpha\nstaged\n");
    git({"add", "a.txt"});
    writeFile("b.txt", "beta\nunstaged\n");
    Json args{{"message", "part"}};
    args["add_all"] = Json::parse(addAll.toStdString());
    const ToolExecResult result = tool("git_commit", args);
    QCOMPARE(result.success, true);
    // Lists the files in the new commit: b.txt appears only when add_all staged it.
    QCOMPARE(git({"show", "--name-only", "--format=", "HEAD"}),
             addsAll ? QStringLiteral("a.txt\nb.txt\n") : QStringLiteral("a.txt\n"));
    // When add_all is false, b.txt's change stays unstaged in the tree.
    QCOMPARE(git({"status", "--porcelain"}), addsAll ? QString() : QStringLiteral(" M b.txt\n"));
}

void TestGitTools::commitMessage_data()
{
    QTest::addColumn<QByteArray>("args");
    // An empty observation in a row means the commit should succeed with subject as its message.
    QTest::addColumn<QString>("observation"); // empty: committed with the message below
    QTest::addColumn<QString>("subject");
    QTest::newRow("missing") << QByteArray("{}") << "ERROR: git_commit requires a message"
                             << "";
    QTest::newRow("blank") << QByteArray(R"({"message": " \n\t "})") << "ERROR: git_commit requires a message"
                           << "";
    // The message goes to git as a message, so "--amend" becomes a subject and does not amend.
    QTest::newRow("an option is a message") << QByteArray(R"({"message": "--amend"})") << ""
                                            << "--amend";
    // A JSON number is accepted and turned into its text, "42".
    QTest::newRow("a number") << QByteArray(R"({"message": 42})") << ""
                              << "42";
}

void TestGitTools::commitMessage()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    QFETCH(QString, subject);
    writeFile("a.txt", "alpha\nmore\n");
    const ToolExecResult result = tool("git_commit", Json::parse(args.toStdString()));
    if (!observation.isEmpty()) {
        QCOMPARE(result.observation, observation);
        QCOMPARE(result.success, false);
        // A refused message stages nothing, so a.txt stays " M" instead of "M ".
        QCOMPARE(git({"status", "--porcelain"}), QStringLiteral(" M a.txt\n")); // nothing was added
        return;
    }
    QCOMPARE(result.success, true);
    QCOMPARE(git({"log", "-1", "--format=%s"}), subject + QLatin1Char('\n'));
    // A count of three proves a new commit was added on top of the two in init.
    QCOMPARE(git({"rev-list", "--count", "HEAD"}).trimmed(), QStringLiteral("3"));
}

// Order matters: theirs branches from main's tip and commits first; main then commits ours, so the
// merge meets two diverged edits. It leaves the repository mid-merge on main.
void TestGitTools::conflictingMerge(const std::function<void()> &ours, const std::function<void()> &theirs)
{
    git({"checkout", "-q", "-b", "theirs"});
    theirs();
    git({"add", "-A"});
    git({"commit", "-q", "-m", "theirs"});
    git({"checkout", "-q", "main"});
    ours();
    git({"add", "-A"});
    git({"commit", "-q", "-m", "ours"});
    QProcess merge; // it fails, as it should
    merge.setWorkingDirectory(m_repo->path());
    merge.start(QStringLiteral("git"), {"merge", "-q", "theirs"});
    QVERIFY(merge.waitForFinished(waits::kLimitMs));
    // Exit code 1 is git merge stopping on conflicts; the unmerged-index check below confirms a
    // conflict really exists.
    QCOMPARE(merge.exitCode(), 1);
    QVERIFY(!git({"ls-files", "-u"}).isEmpty());
}

void TestGitTools::commitRefusesUnmergedPaths_data()
{
    QTest::addColumn<QByteArray>("ours");
    // "-" stands for deleting a.txt on that side, which gives the UD and DU cases.
    QTest::addColumn<QByteArray>("theirs"); // each: the new a.txt, or "-" for deleting it
    QTest::addColumn<QString>("status");    // of a.txt, as git status shows it
    QTest::addColumn<QByteArray>("addAll");
    QTest::newRow("both modified") << QByteArray("ours\n") << QByteArray("theirs\n") << "UU" << QByteArray("true");
    QTest::newRow("both modified, without add_all")
        << QByteArray("ours\n") << QByteArray("theirs\n") << "UU" << QByteArray("false");
    QTest::newRow("deleted by them") << QByteArray("ours\n") << QByteArray("-") << "UD" << QByteArray("true");
    QTest::newRow("deleted by us") << QByteArray("-") << QByteArray("theirs\n") << "DU" << QByteArray("true");
}

// "add -A" would mark a conflict resolved with whatever the file holds: markers, or the side git
// left in place of a deletion. Nothing is staged and nothing is committed until the paths are
// marked resolved.
void TestGitTools::commitRefusesUnmergedPaths()
{
    QFETCH(QByteArray, ours);
    QFETCH(QByteArray, theirs);
    QFETCH(QString, status);
    QFETCH(QByteArray, addAll);
    // Applies one side's change to a.txt: "-" removes the file, anything else becomes its content.
    auto change = [this](const QByteArray &content) {
        if (content == "-")
            QVERIFY(QFile::remove(path("a.txt")));
        else
            writeFile("a.txt", content);
    };
    conflictingMerge([&] { change(ours); }, [&] { change(theirs); });
    // An untracked file that add -A would otherwise pick up; it must stay untracked through the
    // refusal.
    writeFile("new.txt", "untracked\n");
    // HEAD, the staged index and the status are captured so the refusal can be shown to change
    // none of them.
    const QString head = git({"rev-parse", "HEAD"});
    const QString index = git({"ls-files", "-s"});
    const QString before = git({"status", "--porcelain"});
    QCOMPARE(before, status + QStringLiteral(" a.txt\n?? new.txt\n"));

    Json args{{"message", "merge theirs"}};
    args["add_all"] = json::parse(addAll);
    const ToolExecResult refused = tool("git_commit", args);
    // The refusal counts the unmerged paths, lists each, and says how to resolve them.
    QCOMPARE(refused.observation,
             QStringLiteral("ERROR: cannot commit while conflicts are unresolved: 1 path is unmerged:\n  a.txt\n"
                            "Resolve each one (edit the file to its final text, or keep or delete it), mark it "
                            "resolved with git add or git rm through run_shell, then commit again; or abort the "
                            "merge."));
    QCOMPARE(refused.success, false);
    QCOMPARE(git({"rev-parse", "HEAD"}), head);
    QCOMPARE(git({"ls-files", "-s"}), index);
    QCOMPARE(git({"status", "--porcelain"}), before);

    // Editing the file alone resolves nothing in git's eyes, so the tool still refuses.
    writeFile("a.txt", "resolved\n");
    // Rewriting the file leaves the index entries unmerged, so the tool still refuses and the
    // index stays as it was.
    QVERIFY(!tool("git_commit", args).success);
    QCOMPARE(git({"ls-files", "-s"}), index);

    // Marked resolved, it commits the merge.
    git({"add", "a.txt"});
    const ToolExecResult committed = tool("git_commit", args);
    QVERIFY2(committed.success, qPrintable(committed.observation));
    // HEAD's second parent is theirs, so the tool made the merge commit and not a plain one.
    QCOMPARE(git({"rev-parse", "HEAD^2"}), git({"rev-parse", "theirs"}));
    QCOMPARE(git({"show", "HEAD:a.txt"}), QStringLiteral("resolved\n"));
    QCOMPARE(git({"ls-files", "-u"}), QString());
}

void TestGitTools::commitNamesUnmergedPathsOfTheWholeRepository()
{
    conflictingMerge([this] { writeFile("a.txt", "ours\n"); }, [this] { writeFile("a.txt", "theirs\n"); });
    // The workspace is a folder inside the repository; the conflict lies outside that folder, but
    // "add -A" stages the whole repository.
    QVERIFY(QDir(m_repo->path()).mkpath(QStringLiteral("sub")));
    const QString head = git({"rev-parse", "HEAD"});
    // This executor's workspace is sub/, a folder inside the repository, while the conflict sits
    // at the repository root.
    LocalToolExecutor executor(
        path("sub"), []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [] {});
    const ToolExecResult result = waitTask(executor.execute(QStringLiteral("git_commit"), Json{{"message", "m"}}));
    // The unmerged path is named relative to the workspace, hence "../a.txt".
    QVERIFY2(result.observation.startsWith(QStringLiteral(
                 "ERROR: cannot commit while conflicts are unresolved: 1 path is unmerged:\n  ../a.txt\n")),
             qPrintable(result.observation));
    QCOMPARE(result.success, false);
    QCOMPARE(git({"rev-parse", "HEAD"}), head);
    // Nothing was staged: the conflict is still UU and HEAD is unchanged.
    QCOMPARE(git({"status", "--porcelain"}), QStringLiteral("UU a.txt\n"));
}

void TestGitTools::commitNamesAtMostTwentyPaths()
{
    auto each = [this](const QByteArray &content) {
        // Zero-padded names c01 to c25 keep git's sorted listing in numeric order.
        for (int i = 1; i <= 25; ++i)
            writeFile(QStringLiteral("c%1.txt").arg(i, 2, 10, QLatin1Char('0')), content);
    };
    each("base\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    conflictingMerge([&] { each("ours\n"); }, [&] { each("theirs\n"); });
    const ToolExecResult result = tool("git_commit", Json{{"message", "m"}});
    QCOMPARE(result.success, false);
    const QStringList lines = result.observation.split(QLatin1Char('\n'));
    // 23 pieces: the header line, 20 paths, the "… and 5 more" line, and the closing instruction
    // line.
    QCOMPARE(lines.size(), 23);
    QCOMPARE(lines.at(0),
             QStringLiteral("ERROR: cannot commit while conflicts are unresolved: 25 paths are unmerged:"));
    QCOMPARE(lines.at(1), QStringLiteral("  c01.txt"));
    QCOMPARE(lines.at(20), QStringLiteral("  c20.txt"));
    QCOMPARE(lines.at(21), QStringLiteral("  \u2026 and 5 more"));
    // 75 unmerged index entries means all 25 paths still carry their three stages (base, ours,
    // theirs).
    QCOMPARE(git({"ls-files", "-u"}).count(QLatin1Char('\n')), 75);
}

void TestGitTools::emptyFailureSaysGitFailed()
{
    writeFile("a.txt", "changed\n");
    {
        // A git that refuses without a word (the repository's own hooks never run).
        const FakeGitOnPath silent("#!/bin/sh\nexit 1\n");
        const ToolExecResult result = tool("git_commit", Json{{"message", "m"}});
        // With no output at all, the tool reports the bare text "git failed".
        QCOMPARE(result.observation, QStringLiteral("git failed"));
        QCOMPARE(result.success, false);
    }
    // And an empty success is "(ok)".
    const ToolExecResult staged = tool("git_diff", Json{{"staged", false}, {"path", "b.txt"}});
    QCOMPARE(staged.observation, QStringLiteral("(ok)"));
    QCOMPARE(staged.success, true);
}

void TestGitTools::log_data()
{
    QTest::addColumn<QByteArray>("limit"); // the JSON value, or empty for none
    QTest::addColumn<int>("lines");
    // No limit gives 20 entries; 500 is capped at 100; 0 is raised to 1; the string "5" is read as
    // 5; text that is not a number falls back to 20.
    QTest::newRow("default 20") << QByteArray() << 20;
    QTest::newRow("500 is 100") << QByteArray("500") << 100;
    QTest::newRow("0 is 1") << QByteArray("0") << 1;
    QTest::newRow("text 5") << QByteArray(R"("5")") << 5;
    QTest::newRow("not a number") << QByteArray(R"("many")") << 20;
}

void TestGitTools::log()
{
    QFETCH(QByteArray, limit);
    QFETCH(int, lines);
    // 110 more commits on main, in one go.
    QByteArray stream;
    // One fast-import stream adds all 110 commits without running git 110 times.
    for (int i = 1; i <= 110; ++i) {
        const QByteArray message = "c" + QByteArray::number(i);
        stream += "commit refs/heads/main\ncommitter Tester <tester@example.invalid> 1700000000 +0000\n";
        // fast-import's data command takes the exact byte length of the message, then the message
        // itself.
        stream += "data " + QByteArray::number(message.size()) + "\n" + message + "\n";
        if (i == 1)
            stream += "from refs/heads/main^0\n";
    }
    QProcess import;
    import.setWorkingDirectory(m_repo->path());
    import.start(QStringLiteral("git"), {"fast-import", "--quiet"});
    import.write(stream);
    import.closeWriteChannel();
    QVERIFY(import.waitForFinished(30000));
    // 2 commits from init plus 110 imported gives 112.
    QCOMPARE(git({"rev-list", "--count", "HEAD"}).trimmed(), QStringLiteral("112"));
    Json args = Json::object();
    if (!limit.isEmpty())
        args["limit"] = Json::parse(limit.toStdString());
    const ToolExecResult result = tool("git_log", args);
    QCOMPARE(result.success, true);
    const QStringList shown = result.observation.split(QLatin1Char('\n'));
    // The piece count equals the limit, so the answer carries no trailing newline.
    QCOMPARE(shown.size(), lines);
    // Short hash, author, relative date, subject, two blanks between them.
    static const QRegularExpression line(QStringLiteral(R"(^[0-9a-f]{7,}  Tester  .+ ago  c110$)"));
    QVERIFY2(line.match(shown.first()).hasMatch(), qPrintable(shown.first()));
}

void TestGitTools::logOfOnePath()
{
    writeFile("a.txt", "alpha\nagain\n");
    git({"commit", "-q", "-am", "third"});
    const ToolExecResult result = tool("git_log", Json{{"path", "a.txt"}});
    QCOMPARE(result.success, true);
    const QStringList shown = result.observation.split(QLatin1Char('\n'));
    // "second" only added b.txt, so just "third" and "first" touched a.txt.
    QCOMPARE(shown.size(), 2);
    QVERIFY(shown.at(0).endsWith(QStringLiteral("  third")));
    QVERIFY(shown.at(1).endsWith(QStringLiteral("  first")));
}

void TestGitTools::branchList()
{
    // A blank create and a start point given without create both fall back to listing branches.
    for (const Json &args : {Json::object(), Json{{"create", "   "}}, Json{{"from", "feature"}}}) {
        const ToolExecResult result = tool("git_branch", args);
        QCOMPARE(result.success, true);
        QVERIFY2(result.observation.contains(QRegularExpression(QStringLiteral(R"(^\* main +[0-9a-f]+ second)"),
                                                                QRegularExpression::MultilineOption)),
                 qPrintable(result.observation));
        QVERIFY(result.observation.contains(QStringLiteral("  feature ")));
    }
    // None of the listings switched branches.
    QCOMPARE(git({"branch", "--show-current"}), QStringLiteral("main\n"));
}

void TestGitTools::branchCreate_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("parent"); // the branch whose commit the new one starts at
    // The branch name is trimmed, and the tool switches to the new branch, as git checkout -b
    // would.
    QTest::newRow("from the current commit") << QByteArray(R"({"create": " topic "})") << "main";
    QTest::newRow("from a start point") << QByteArray(R"({"create": "topic", "from": " feature "})") << "feature";
    // A blank start point counts as none, so topic starts at the current commit, main.
    QTest::newRow("a blank start point") << QByteArray(R"({"create": "topic", "from": "  "})") << "main";
}

void TestGitTools::branchCreate()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, parent);
    const ToolExecResult result = tool("git_branch", Json::parse(args.toStdString()));
    QCOMPARE(result.observation, QStringLiteral("Switched to a new branch 'topic'\n"));
    QCOMPARE(result.success, true);
    QCOMPARE(git({"branch", "--show-current"}), QStringLiteral("topic\n"));
    QCOMPARE(git({"rev-parse", "HEAD"}), git({"rev-parse", parent}));
}

void TestGitTools::optionLikeNamesAreRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    QTest::newRow("branch name") << "git_branch" << QByteArray(R"({"create": "--orphan"})")
                                 << R"(ERROR: the branch name must not begin with "-": --orphan)";
    // The name is trimmed before the check, so leading spaces cannot hide a "-".
    QTest::newRow("branch name after trimming") << "git_branch" << QByteArray(R"({"create": "  -f"})")
                                                << R"(ERROR: the branch name must not begin with "-": -f)";
    QTest::newRow("start point") << "git_branch" << QByteArray(R"({"create": "topic", "from": "--detach"})")
                                 << R"(ERROR: the start point must not begin with "-": --detach)";
    QTest::newRow("checkout ref") << "git_checkout" << QByteArray(R"({"ref": "--force"})")
                                  << R"(ERROR: the ref must not begin with "-": --force)";
    // An option that carries its value, as in -bnew, is refused like any other leading "-".
    QTest::newRow("checkout option with a value")
        << "git_checkout" << QByteArray(R"({"ref": "-bnew"})") << R"(ERROR: the ref must not begin with "-": -bnew)";
    QTest::newRow("no ref") << "git_checkout" << QByteArray(R"({"ref": "  "})") << "ERROR: git_checkout requires a ref";
    QTest::newRow("missing ref") << "git_checkout" << QByteArray("{}") << "ERROR: git_checkout requires a ref";
}

void TestGitTools::optionLikeNamesAreRefused()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    // A forced checkout or a created branch would show up in the checks below; this change would
    // be lost by one.
    writeFile("a.txt", "uncommitted\n"); // a forced checkout would throw this away
    const ToolExecResult result = tool(name, Json::parse(args.toStdString()));
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, false);
    QCOMPARE(git({"branch", "--show-current"}), QStringLiteral("main\n"));
    // No branch named "new" (from -bnew) or "topic" may exist after a refusal.
    QCOMPARE(git({"branch", "--list", "new", "topic"}), QString());
    QCOMPARE(git({"status", "--porcelain"}), QStringLiteral(" M a.txt\n"));
}

void TestGitTools::checkoutRefusesADirtyTree_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a modified file") << "modified";
    QTest::newRow("a staged file") << "staged";
    QTest::newRow("an untracked file") << "untracked";
}

void TestGitTools::checkoutRefusesADirtyTree()
{
    QFETCH(QString, change);
    // An untracked file also makes the tree dirty, so git_checkout refuses there as well.
    if (change == QLatin1StringView("untracked")) {
        writeFile("loose.txt", "loose\n");
    } else {
        writeFile("a.txt", "changed\n");
        if (change == QLatin1StringView("staged"))
            git({"add", "a.txt"});
    }
    const ToolExecResult result = tool("git_checkout", Json{{"ref", "feature"}});
    QCOMPARE(result.observation, DirtyTree);
    QCOMPARE(result.success, false);
    // The refusal leaves the branch as it was.
    QCOMPARE(git({"branch", "--show-current"}), QStringLiteral("main\n"));
}

void TestGitTools::checkoutOfACleanTree_data()
{
    QTest::addColumn<QString>("ref");
    QTest::addColumn<QString>("branch");
    QTest::addColumn<bool>("success");
    // The ref is trimmed before use.
    QTest::newRow("a branch") << " feature "
                              << "feature" << true;
    // A lone "-" is git's previous branch and is allowed through, unlike options; the set-up below
    // makes topic the previous branch.
    QTest::newRow("a lone dash is the previous branch") << "-"
                                                        << "topic" << true;
    QTest::newRow("an unknown ref") << "nowhere"
                                    << "main" << false;
}

void TestGitTools::checkoutOfACleanTree()
{
    QFETCH(QString, ref);
    QFETCH(QString, branch);
    QFETCH(bool, success);
    // Visiting topic and coming back makes topic the branch that "-" refers to.
    git({"checkout", "-q", "-b", "topic"});
    git({"checkout", "-q", "main"});
    const ToolExecResult result = tool("git_checkout", Json{{"ref", ref.toStdString()}});
    QCOMPARE(result.success, success);
    QVERIFY(!result.observation.isEmpty());
    // A failed checkout passes git's own error, which names the unknown ref.
    if (!success)
        QVERIFY2(result.observation.contains(QStringLiteral("nowhere")), qPrintable(result.observation));
    QCOMPARE(git({"branch", "--show-current"}), branch + QLatin1Char('\n'));
}

void TestGitTools::checkoutOutsideARepository()
{
    QTemporaryDir plain;
    QVERIFY(plain.isValid());
    // An executor rooted at a folder that is not a git repository at all.
    LocalToolExecutor executor(
        plain.path(), []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [] {});
    // The status fails there; the checkout is tried anyway and answers for itself.
    const ToolExecResult result = waitTask(executor.execute(QStringLiteral("git_checkout"), Json{{"ref", "main"}}));
    // git's own "not a git repository" reaches the answer rather than a dirty-tree refusal.
    QVERIFY2(result.observation.contains(QStringLiteral("not a git repository")), qPrintable(result.observation));
    QCOMPARE(result.success, false);
}

void TestGitTools::longOutputIsCut()
{
    // One line of 30000 characters, so the cut falls in the middle of that line.
    writeFile("a.txt", QByteArray(30000, 'z') + '\n');
    const ToolExecResult result = tool("git_diff");
    QCOMPARE(result.success, true);
    // 20000 characters are kept, then 13 more: a newline, the ellipsis and the eleven characters
    // of "[truncated]".
    QCOMPARE(result.observation.size(), 20000 + 13);
    QVERIFY(result.observation.startsWith(QStringLiteral("diff --git a/a.txt b/a.txt\n")));
    QVERIFY(result.observation.endsWith(QStringLiteral("zzz\n\u2026[truncated]")));
}

void TestGitTools::waitEndsAndTheGroupGoes()
{
    // A git that hangs, with a child of its own (the repository's own hooks never run).
    const FakeGitOnPath hanging("#!/bin/sh\nsleep 60 & echo $! > hook.pid; wait\n");
    writeFile("a.txt", "changed\n");
    // With a 50 ms second, the tool's 30 s limit passes after 1.5 s.
    const ToolExecResult result = tool("git_commit", Json{{"message", "m"}}, 50); // 30 s lasts 1.5 s
    QCOMPARE(result.observation, QStringLiteral("ERROR: git did not finish within 30s and was stopped"));
    QCOMPARE(result.success, false);
    const qint64 child = pidFromFile(path("hook.pid"));
    QVERIFY(child > 0);
    // The background sleep must be gone too, so stopping the tool ended more than the script
    // itself.
    QVERIFY(processGone(child));
}

void TestGitTools::repositorySettingsRunNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<bool>("dirty");     // a.txt changed first
    QTest::addColumn<QString>("answer"); // a part of the tool's answer
    // dirty says whether a.txt is changed first; only status, diff and commit need something to
    // report.
    QTest::newRow("git_status") << "git_status" << QByteArray("{}") << true << " M a.txt";
    // The diff must be git's own comparison of the stored text, not textconv or external-diff
    // output.
    QTest::newRow("git_diff, its own diff of the text as stored")
        << "git_diff" << QByteArray("{}") << true << "-alpha\n+changed\n";
    QTest::newRow("git_diff of a path") << "git_diff" << QByteArray(R"({"path":"a.txt"})") << true << "+changed";
    QTest::newRow("git_log") << "git_log" << QByteArray("{}") << false << "second";
    QTest::newRow("git_commit") << "git_commit" << QByteArray(R"({"message":"m"})") << true << "1 file changed";
    QTest::newRow("git_branch list") << "git_branch" << QByteArray("{}") << false << "feature";
    QTest::newRow("git_branch create") << "git_branch" << QByteArray(R"({"create":"topic"})") << false
                                       << "Switched to a new branch 'topic'";
    QTest::newRow("git_checkout") << "git_checkout" << QByteArray(R"({"ref":"feature"})") << false
                                  << "Switched to branch 'feature'";
}

void TestGitTools::repositorySettingsRunNothing()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, args);
    QFETCH(bool, dirty);
    QFETCH(QString, answer);
    // Every program the repository could name leaves a marker; a filter would also change the text.
    QTemporaryDir bin;
    QTemporaryDir marks;
    QVERIFY(bin.isValid() && marks.isValid());
    // Holds a second set of hooks for core.hooksPath, next to the hooks inside .git.
    QDir(bin.path()).mkpath(QStringLiteral("hooks"));
    // Each program writes a marker named after itself into marks and prints FILTERED, so running
    // it leaves a file and possibly a trace in the answer.
    auto program = [&](const QString &what) {
        const QString file = QDir(bin.path()).filePath(what);
        const QByteArray body = "#!/bin/sh\ntouch '" + QFile::encodeName(marks.path()) + '/'
                                + QFile::encodeName(QString(what).replace(u'/', u'-')) + "'\necho FILTERED\n";
        if (!writeScript(file, body))
            qFatal("cannot write %s", qPrintable(file));
        return file;
    };
    const QStringList hooks = {"pre-commit",    "prepare-commit-msg",    "commit-msg",  "post-commit",
                               "post-checkout", "reference-transaction", "pre-auto-gc", "post-index-change"};
    for (const QString &hook : hooks) {
        program(QStringLiteral("hooks/") + hook);
        // The repository's own hooks all touch one shared marker, "repo-hook".
        QVERIFY(writeScript(path(QStringLiteral(".git/hooks/") + hook),
                            "#!/bin/sh\ntouch '" + QFile::encodeName(marks.path()) + "/repo-hook'\n"));
    }
    // Every setting here could make git start a program, or change the text it shows or stores.
    const QList<QPair<QString, QString>> settings = {
        {"core.fsmonitor", program("fsmonitor")},
        {"core.pager", program("pager")},
        {"core.editor", program("editor")},
        {"sequence.editor", program("sequence-editor")},
        {"diff.external", program("external-diff")},
        {"diff.tc.textconv", program("textconv")},
        {"diff.tc.command", program("diff-command")},
        {"filter.flt.clean", program("clean")},
        {"filter.flt.smudge", program("smudge")},
        {"filter.flt.required", "true"},
        {"core.hooksPath", QDir(bin.path()).filePath("hooks")},
        {"commit.gpgSign", "true"},
        {"gpg.program", program("gpg")},
        {"log.showSignature", "true"},
        {"gc.auto", "1"},
    };
    for (const auto &setting : settings)
        git({"config", setting.first, setting.second});
    QDir(path(".git")).mkpath(QStringLiteral("info"));
    // Applies the tc diff driver and the flt filter to every path in the repository.
    writeFile(".git/info/attributes", "* diff=tc filter=flt\n");
    if (dirty)
        writeFile("a.txt", "changed\n");

    const ToolExecResult result = tool(name, json::parse(args));
    // No marker file at all: no hook, filter, pager, editor, signer or gc program ran.
    QCOMPARE(QDir(marks.path()).entryList(QDir::Files), QStringList());
    QVERIFY2(result.success, qPrintable(result.observation));
    QVERIFY2(result.observation.contains(answer), qPrintable(result.observation));
    QVERIFY2(!result.observation.contains(QLatin1StringView("FILTERED")), qPrintable(result.observation));
    // The commit stored the raw text, not output from the clean filter.
    if (name == u"git_commit")
        QCOMPARE(git({"cat-file", "-p", "HEAD:a.txt"}), QStringLiteral("changed\n"));
    if (name == u"git_checkout") {
        // f.txt was written unchanged, not through the smudge filter.
        QFile checkedOut(path("f.txt"));
        QVERIFY(checkedOut.open(QIODevice::ReadOnly));
        QCOMPARE(checkedOut.readAll(), QByteArray("feature\n"));
    }
}

// The user's own configuration asks for colours everywhere and quotes non-ASCII names: the
// answers are plain text all the same, and name café.txt as the file tools would open it.
void TestGitTools::userColoursAndQuotedNamesStayOut()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    const QString global = QDir(config.path()).filePath(QStringLiteral("gitconfig"));
    QFile file(global);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[color]\n\tui = always\n\tdiff = always\n\tstatus = always\n\tbranch = always\n"
               "\tgrep = always\n\tinteractive = always\n\tshowBranch = always\n"
               "[core]\n\tquotePath = true\n");
    file.close();
    // Points git's global configuration at the file above for this test only; the guard below
    // removes the variable on every exit path.
    qputenv("GIT_CONFIG_GLOBAL", QFile::encodeName(global));
    const auto restore = qScopeGuard([] { qunsetenv("GIT_CONFIG_GLOBAL"); });

    const QString name = QStringLiteral("caf\u00e9.txt");
    writeFile(name, "one\n");
    git({"add", "--", name});
    git({"commit", "-q", "-m", "caf\u00e9"});
    writeFile(name, "one\ntwo\n");
    // The fixture's own git sees the colours (the settings do reach git).
    QVERIFY(git({"diff"}).contains(QChar(0x1b)));

    struct Call {
        const char *tool;
        Json args;
        // Rows whose answer must contain the literal name café.txt.
        bool names; // the answer names the file
    };
    const Call calls[] = {
        {"git_status", Json::object(), true},
        {"git_diff", Json::object(), true},
        {"git_diff", Json{{"path", name.toStdString()}}, true},
        {"git_log", Json{{"limit", 3}}, false},
        {"git_branch", Json::object(), false},
    };
    for (const Call &call : calls) {
        const ToolExecResult result = tool(QString::fromLatin1(call.tool), call.args);
        const QString what = QString::fromLatin1(call.tool) + QStringLiteral(": ") + result.observation;
        QVERIFY2(result.success, qPrintable(what));
        QVERIFY2(!result.observation.contains(QChar(0x1b)), qPrintable(what));
        // "\303" would be the octal escape quotePath writes for the first UTF-8 byte of é.
        QVERIFY2(!result.observation.contains(QStringLiteral("\\303")), qPrintable(what));
        if (call.names)
            QVERIFY2(result.observation.contains(name), qPrintable(what));
    }
    // Exact status text: the name appears unquoted and uncoloured.
    QCOMPARE(tool("git_status").observation, QStringLiteral("## main\n M ") + name + QLatin1Char('\n'));
    QVERIFY(tool("git_diff")
                .observation.startsWith(QStringLiteral("diff --git a/") + name + QStringLiteral(" b/") + name
                                        + QLatin1Char('\n')));

    // A commit of the name, and the log of that one path.
    const ToolExecResult commit = tool("git_commit", Json{{"message", "two"}});
    QVERIFY2(commit.success && !commit.observation.contains(QChar(0x1b)), qPrintable(commit.observation));
    const ToolExecResult log = tool("git_log", Json{{"path", name.toStdString()}});
    // The log of that one path shows the new commit "two" and the earlier "café" commit.
    QVERIFY2(log.observation.contains(QStringLiteral("  two")) && log.observation.contains(QStringLiteral("caf\u00e9")),
             qPrintable(log.observation));
    QVERIFY(!log.observation.contains(QChar(0x1b)));
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestGitTools)
#include "tst_git_tools.moc"
