/*
 * Checks the workspace_path functions that keep file access inside one workspace folder, each case
 * running in a fresh LinkWorkspace. normalize and contains work on the text alone. resolve and
 * locate follow links, and they are checked twice: once through the kernel's confined lookup and
 * once through the step-by-step walk turned on with platform::confined::useKernelBeneath(false).
 * cleanup switches the kernel lookup back on after every case, so a step-by-step case does not
 * pass its setting on. saveNewFile is checked for where the bytes land and for leaving the outside
 * folder's snapshot unchanged.
 */
#include "link_workspace.h"
#include "platform/confined_fs.h"
#include "services/executor/workspace_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// Each case runs in a fresh LinkWorkspace (see link_workspace.h): the workspace "w", a sibling
// "w2" and a folder "outside", with links pointing inward, outward, dangling and looping.
class TestWorkspacePath : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void normalize_data();
    void normalize();
    void normalizeStaysAtTheTop_data();
    void normalizeStaysAtTheTop();
    void contains_data();
    void contains();
    void cleanup();
    void resolvesInside_data();
    void resolvesInside();
    // The same tables again with the walk that kernels without openat2 get.
    void resolvesInsideStepByStep_data() { resolvesInside_data(); }
    void resolvesInsideStepByStep();
    void hostilePaths_data();
    void hostilePaths();
    void hostilePathsStepByStep_data() { hostilePaths_data(); }
    void hostilePathsStepByStep();
    void rootGivenThroughLink();
    void missingRoot();
    void locatesThroughOpenFolders_data();
    void locatesThroughOpenFolders();
    void saveNewFile_data();
    void saveNewFile();

private:
    // Paths are taken below the LinkWorkspace's base, not its root: "w/new.pdf" lies inside the
    // workspace and "outside/..." lies beside it.
    QString path(const QString &relative) const { return m_workspace.path(relative); }
    LinkWorkspace m_workspace;
    QString m_base; // resolved
    // The workspace root as passed to the functions under test; expected results are built on it.
    QString m_root;
};

void TestWorkspacePath::init()
{
    // m_base and m_root are read after create, so they refer to this case's fresh tree.
    QVERIFY(m_workspace.create());
    m_base = m_workspace.base();
    m_root = m_workspace.root();
}

void TestWorkspacePath::cleanup()
{
    // Whichever case turned the step-by-step walk on, the next case starts with the kernel lookup
    // again.
    platform::confined::useKernelBeneath(true);
}

void TestWorkspacePath::normalize_data()
{
    QTest::addColumn<QString>("p");
    QTest::addColumn<QString>("expected"); // "ROOT" stands for the root
    // Dots and repeated separators collapse against the root, and an empty or dot path is the root
    // itself.
    QTest::newRow("empty") << ""
                           << "ROOT";
    QTest::newRow("dot") << "."
                         << "ROOT";
    QTest::newRow("dot slash") << "./"
                               << "ROOT";
    QTest::newRow("relative") << "a/b.txt"
                              << "ROOT/a/b.txt";
    QTest::newRow("repeated separators") << "a//b///c"
                                         << "ROOT/a/b/c";
    QTest::newRow("dots inside") << "a/./b/../c"
                                 << "ROOT/a/c";
    // "../x" leaves the root and lands in its parent, m_base; normalize does not refuse it.
    QTest::newRow("climbs out") << "../x"
                                << "PARENT/x";
    QTest::newRow("absolute") << "/etc/../etc/passwd"
                              << "/etc/passwd";
    // "in" is a link in the workspace, yet the path is kept as written.
    QTest::newRow("links left alone") << "in/file.txt"
                                      << "ROOT/in/file.txt";
    // A leading ":" is Qt's mark of a resource, but here only the first character of a name.
    QTest::newRow("colon name") << ":abc"
                                << "ROOT/:abc";
    // Names starting with ":" are joined below the root like any other relative name.
    QTest::newRow("sqlite's memory name") << ":memory:"
                                          << "ROOT/:memory:";
    // ":d/../:e/f" collapses like plain names: :d is entered and left, leaving :e/f.
    QTest::newRow("colon folder") << ":d/../:e/f"
                                  << "ROOT/:e/f";
#ifdef Q_OS_WIN
    QTest::newRow("backslashes") << "a\\b\\..\\c"
                                 << "ROOT/a/c";
#else
    // Here a backslash and a drive colon are ordinary characters of one name.
    QTest::newRow("backslashes are names") << "..\\..\\x"
                                           << "ROOT/..\\..\\x";
    QTest::newRow("drive form is a name") << "C:\\Windows"
                                          << "ROOT/C:\\Windows";
    QTest::newRow("drive relative is a name") << "C:x"
                                              << "ROOT/C:x";
#endif
}

void TestWorkspacePath::normalize()
{
    QFETCH(QString, p);
    QFETCH(QString, expected);
    // The placeholders are filled in at run time, since the temporary folders differ from case to
    // case.
    expected.replace(QLatin1String("PARENT"), m_base).replace(QLatin1String("ROOT"), m_root);
    QCOMPARE(workspace_path::normalize(m_root, p), expected);
    // A trailing slash on the root must not change the result.
    QCOMPARE(workspace_path::normalize(m_root + QLatin1Char('/'), p), expected);
}

void TestWorkspacePath::normalizeStaysAtTheTop_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("p");
    QTest::addColumn<QString>("expected");
    // Climbing stops at "/": /ws/proj reaches "/" after two steps and the other two are dropped,
    // giving /x.
    QTest::newRow("far above the root") << "/ws/proj"
                                        << "../../../../x"
                                        << "/x";
    QTest::newRow("parent of the top") << "/"
                                       << ".."
                                       << "/";
    QTest::newRow("twice above the top") << "/"
                                         << "../.."
                                         << "/";
    QTest::newRow("up to the top exactly") << "/ws/proj"
                                           << "../.."
                                           << "/";
    QTest::newRow("absolute climbing") << "/ws"
                                       << "/../../etc/passwd"
                                       << "/etc/passwd";
    // Three ".." from /ws/proj reach "/", the third one clamped; "a/.." adds and removes a, and b
    // gives /b.
    QTest::newRow("after a folder came and went") << "/ws/proj"
                                                  << "../../../a/../b"
                                                  << "/b";
    // "..x" is a name, not a climb, so only the three ".." count.
    QTest::newRow("dotted name kept") << "/ws/proj"
                                      << "../../..x"
                                      << "/..x";
    // The root is normalized too: "/.." stays at "/", so "/../ws" is /ws.
    QTest::newRow("root above the top") << "/../ws"
                                        << ""
                                        << "/ws";
}

void TestWorkspacePath::normalizeStaysAtTheTop()
{
    QFETCH(QString, root);
    QFETCH(QString, p);
    QFETCH(QString, expected);
    QCOMPARE(workspace_path::normalize(root, p), expected);
}

void TestWorkspacePath::contains_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("inside");
    // A path equal to the root counts as inside.
    QTest::newRow("same") << "/w"
                          << "/w" << true;
    QTest::newRow("below") << "/w"
                           << "/w/x" << true;
    QTest::newRow("deep below") << "/w"
                                << "/w/x/y" << true;
    // Whole components are compared, so /w2 is not below /w although it shares the prefix.
    QTest::newRow("sibling prefix") << "/w"
                                    << "/w2" << false;
    QTest::newRow("sibling prefix below") << "/w"
                                          << "/w2/x" << false;
    QTest::newRow("parent") << "/w"
                            << "/" << false;
    // With "/" as the root, every absolute path is inside.
    QTest::newRow("drive top") << "/"
                               << "/etc" << true;
    QTest::newRow("shorter") << "/w/x"
                             << "/w" << false;
#ifdef Q_OS_WIN
    QTest::newRow("letter case") << "C:/Work"
                                 << "c:/work/x" << true;
#else
    // Off Windows, case matters, so /work is not under /Work.
    QTest::newRow("letter case matters") << "/Work"
                                         << "/work/x" << false;
#endif
}

void TestWorkspacePath::contains()
{
    QFETCH(QString, root);
    QFETCH(QString, path);
    QFETCH(bool, inside);
    QCOMPARE(workspace_path::contains(root, path), inside);
}

void TestWorkspacePath::resolvesInside_data()
{
    QTest::addColumn<QString>("p");
    QTest::addColumn<QString>("expected"); // below the root
    QTest::newRow("root") << ""
                          << "";
    QTest::newRow("file") << "sub/file.txt"
                          << "sub/file.txt";
    // ROOT in the input is replaced with the real root, for an absolute path that already lies
    // inside.
    QTest::newRow("absolute inside") << (QStringLiteral("ROOT/sub/file.txt")) << "sub/file.txt";
    // Paths that do not exist yet are accepted and returned as written, below the root.
    QTest::newRow("new file in new folders") << "a/b/c.txt"
                                             << "a/b/c.txt";
    QTest::newRow("dots that stay inside") << "sub/../sub/./file.txt"
                                           << "sub/file.txt";
    // Links are followed, so the result names the target: "in" leads to sub.
    QTest::newRow("inward link") << "in/file.txt"
                                 << "sub/file.txt";
    QTest::newRow("inward link, new name") << "in/new/x.txt"
                                           << "sub/new/x.txt";
    // The chain through up/up ends at the root, so the path comes back inside.
    QTest::newRow("link to the root") << "up/up/sub/file.txt"
                                      << "sub/file.txt";
    // "back" below sub leads to the root, so sub/back/sub is sub.
    QTest::newRow("relative link to the root") << "sub/back/sub"
                                               << "sub";
    // A dangling link is judged by its target: here the target lies inside, and the path is
    // the target's, so a write creates it inside.
    QTest::newRow("dangling inward") << "din"
                                     << "later/new.txt";
    QTest::newRow("dangling inward, relative") << "dinrel"
                                               << "later2";
    // Names below a dangling inward link extend its target, though none of them exist.
    QTest::newRow("below a dangling inward link") << "dinrel/x/y"
                                                  << "later2/x/y";
    QTest::newRow("colon name") << ":abc"
                                << ":abc";
    QTest::newRow("sqlite's memory name") << ":memory:"
                                          << ":memory:";
    QTest::newRow("colon name below a folder") << "sub/:x/../:y"
                                               << "sub/:y";
    QTest::newRow("colon name through an inward link") << "in/:new"
                                                       << "sub/:new";
#ifndef Q_OS_WIN
    // Off Windows these are single names inside the root, not a drive path or a climb.
    QTest::newRow("drive form is a name") << "C:\\Windows\\System32"
                                          << "C:\\Windows\\System32";
    QTest::newRow("backslash dots are a name") << "..\\..\\outside"
                                               << "..\\..\\outside";
#endif
}

void TestWorkspacePath::resolvesInside()
{
    QFETCH(QString, p);
    QFETCH(QString, expected);
    p.replace(QLatin1String("ROOT"), m_root);
    const QString resolved = workspace_path::resolve(m_root, p);
    // An empty expectation means the root itself, with no trailing slash.
    QCOMPARE(resolved, expected.isEmpty() ? m_root : m_root + QLatin1Char('/') + expected);
}

void TestWorkspacePath::resolvesInsideStepByStep()
{
    // The walk is switched on for this case only; cleanup switches the kernel lookup back.
    platform::confined::useKernelBeneath(false);
    // The same body and table, so both lookups must agree row for row.
    resolvesInside();
}

void TestWorkspacePath::hostilePaths_data()
{
    // The rows, with their p and refused columns, come from hostile_paths.
    hostile_paths::addColumnsAndRows();
}

void TestWorkspacePath::hostilePaths()
{
    QFETCH(QString, p);
    QFETCH(bool, refused);
    // expand fills in the row's path against this case's LinkWorkspace.
    p = hostile_paths::expand(p, m_workspace);
    // The refusal names the root as the executor holds it, and nothing outside is ever given.
    const QString refusal = QStringLiteral("path escapes the workspace folder (%1)").arg(m_root);
    QString resolved;
    try {
        resolved = workspace_path::resolve(m_root, p);
    } catch (const workspace_path::WorkspaceEscape &e) {
        QVERIFY(refused);
        QCOMPARE(QString::fromUtf8(e.what()), refusal);
        return;
    }
    // A refused row that was resolved fails here, and the message shows where it led.
    QVERIFY2(!refused, qPrintable(QStringLiteral("escaped to ") + resolved));
    // Accepted results must lie strictly below the root, with a separator after it, so a sibling
    // such as w2 cannot pass as a prefix.
    QVERIFY2(resolved.startsWith(m_root + QLatin1Char('/')), qPrintable(resolved));
}

void TestWorkspacePath::hostilePathsStepByStep()
{
    platform::confined::useKernelBeneath(false);
    hostilePaths();
}

void TestWorkspacePath::rootGivenThroughLink()
{
    // A root held as a link is judged by where it leads; the refusal still names it as held.
    const QString linked = path("wlink");
    // wlink is made beside the root, below the base, and points at it.
    QVERIFY(QFile::link(m_root, linked));
    // Results are built on the link's target m_root, not on wlink.
    QCOMPARE(workspace_path::resolve(linked, QStringLiteral("sub/file.txt")), m_root + QStringLiteral("/sub/file.txt"));
    // An absolute path under the target is accepted even though the root was given as the link.
    QCOMPARE(workspace_path::resolve(linked, m_root + QStringLiteral("/sub")), m_root + QStringLiteral("/sub"));
    try {
        // "../w2" from wlink reaches the sibling w2 and must be refused.
        workspace_path::resolve(linked, QStringLiteral("../w2"));
        QFAIL("a sibling was accepted");
    } catch (const workspace_path::WorkspaceEscape &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("path escapes the workspace folder (%1)").arg(linked));
    }
}

void TestWorkspacePath::missingRoot()
{
    // A root not made yet is judged by its deepest existing folder, like any new path.
    const QString root = path("new/ws");
    // new/ws does not exist, so a.txt is returned under the root as given.
    QCOMPARE(workspace_path::resolve(root, QStringLiteral("a.txt")), root + QStringLiteral("/a.txt"));
    // new/other shares the folder new but is not below new/ws, so it escapes.
    QVERIFY_THROWS_EXCEPTION(workspace_path::WorkspaceEscape, workspace_path::resolve(root, path("new/other")));
}

void TestWorkspacePath::locatesThroughOpenFolders_data()
{
    QTest::addColumn<QString>("p");
    QTest::addColumn<bool>("keepLink");
    QTest::addColumn<QString>("folder");    // the folder opened, below the root ("" for the root)
    QTest::addColumn<QStringList>("below"); // the names after it
    QTest::newRow("the root") << "" << false << "" << QStringList{};
    QTest::newRow("a folder is opened itself") << "sub" << false << "sub" << QStringList{};
    QTest::newRow("a file in its folder") << "sub/file.txt" << false << "sub" << QStringList{"file.txt"};
    QTest::newRow("a new name") << "sub/new.txt" << false << "sub" << QStringList{"new.txt"};
    QTest::newRow("new folders below the deepest one")
        << "sub/a/b/c.txt" << false << "sub" << QStringList{"a", "b", "c.txt"};
    // file.txt is not a folder, so the deepest folder opened is sub and both names stay below it.
    QTest::newRow("below a file") << "sub/file.txt/x" << false << "sub" << QStringList{"file.txt", "x"};
    QTest::newRow("an inward link followed") << "in" << false << "sub" << QStringList{};
    // Keep stops at a final link: the root is opened and the link's own name is left over.
    QTest::newRow("an inward link kept") << "in" << true << "" << QStringList{"in"};
    QTest::newRow("a link on the way is always followed") << "in/file.txt" << true << "sub" << QStringList{"file.txt"};
    // Following sub/back lands on the root, so nothing is left below.
    QTest::newRow("a relative link back to the root") << "sub/back" << false << "" << QStringList{};
    // Followed, a dangling link gives its target's names, none of which exist yet.
    QTest::newRow("a dangling inward link followed") << "din" << false << "" << QStringList{"later", "new.txt"};
    QTest::newRow("a dangling inward link kept") << "din" << true << "" << QStringList{"din"};
    QTest::newRow("a colon name") << ":abc" << false << "" << QStringList{":abc"};
}

void TestWorkspacePath::locatesThroughOpenFolders()
{
    QFETCH(QString, p);
    QFETCH(bool, keepLink);
    QFETCH(QString, folder);
    QFETCH(QStringList, below);
    // Each row is checked with both lookups; the last pass leaves the walk on, and cleanup resets
    // it.
    for (const bool kernel : {true, false}) {
        platform::confined::useKernelBeneath(kernel);
        const workspace_path::Place place = workspace_path::locate(m_root, p,
                                                                   keepLink ? workspace_path::LastLink::Keep
                                                                            : workspace_path::LastLink::Follow);
        // The folder must be an open handle, and folderIsRoot must agree with an empty folder
        // column.
        QVERIFY(place.folder.isOpen());
        QCOMPARE(place.folder.path(), folder.isEmpty() ? m_root : m_root + QLatin1Char('/') + folder);
        QCOMPARE(place.below, below);
        QCOMPARE(place.folderIsRoot, folder.isEmpty());
    }
}

void TestWorkspacePath::saveNewFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("check"); // below the base: where the bytes must be, or must not be
    // New names are written directly below the root, and check is taken from the base.
    QTest::newRow("a new name") << "new.pdf" << true << "w/new.pdf";
    QTest::newRow("a colon name") << ":report.pdf" << true << "w/:report.pdf";
    QTest::newRow("in a folder") << "sub/new.pdf" << true << "w/sub/new.pdf";
    // A link of that name is never written through, wherever it leads.
    QTest::newRow("a dangling link outward") << "dout" << false << "outside/missing.txt";
    // Even an inward target is refused; the check is that later/new.txt does not get the bytes.
    QTest::newRow("a dangling link inward") << "din" << false << "w/later/new.txt";
    QTest::newRow("a link to a file outside") << "outfile" << false << "outside/secret.txt";
    // An existing file is not overwritten.
    QTest::newRow("an existing file") << "sub/file.txt" << false << "w/sub/file.txt";
    // A missing folder is not created, so the save fails.
    QTest::newRow("a folder that is not there") << "gone/new.pdf" << false << "w/gone/new.pdf";
    // A climb out is refused and no file appears in outside.
    QTest::newRow("out of the workspace") << "../outside/new.pdf" << false << "outside/new.pdf";
}

void TestWorkspacePath::saveNewFile()
{
    QFETCH(QString, name);
    QFETCH(bool, saved);
    QFETCH(QString, check);
    // The outside snapshot is taken first, so a write outside the workspace is caught whatever the
    // row.
    const QString before = m_workspace.outsideSnapshot();
    const std::optional<QString> error = workspace_path::saveNewFile(m_root, name, "%PDF");
    // Success is the absence of an error message.
    QCOMPARE(!error.has_value(), saved);
    QFile file(path(check));
    if (saved) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("%PDF"));
    } else {
        QVERIFY(!error->isEmpty());
        // On refusal the error must say something, and the checked place either has no file or
        // holds something other than these bytes.
        QVERIFY(!file.open(QIODevice::ReadOnly) || file.readAll() != "%PDF");
    }
    QCOMPARE(m_workspace.outsideSnapshot(), before);
}

QTEST_GUILESS_MAIN(TestWorkspacePath)
#include "tst_workspace_path.moc"
