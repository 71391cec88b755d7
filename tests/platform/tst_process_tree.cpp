/*
 * Tests the process-table reader. statLines feeds parseProcStat hand-made /proc/<pid>/stat lines
 * and checks the pid, the parent and whether the process has ended, with pid 0 in a row meaning
 * that no entry may result. thisProcessIsListed checks the live table and the environment lookup
 * against the test process itself.
 */
#include "platform/process_tree.h"

#include <QTest>
#include <algorithm>

#include <unistd.h>

// Registers the entry type with Qt's meta-type system.
Q_DECLARE_METATYPE(platform::ProcessEntry)

class TestProcessTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void statLines_data();
    void statLines();
    void thisProcessIsListed();
};

void TestProcessTree::statLines_data()
{
    // A /proc/<pid>/stat line; the entry read (pid 0: none).
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<qint64>("pid");
    QTest::addColumn<qint64>("parent");
    QTest::addColumn<bool>("ended");
    // The fields after the session id, shared by every well-formed row; only the first four fields
    // are checked.
    const QByteArray rest = " 0 0 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 12345 1000 100\n";
    QTest::newRow("sleeping") << QByteArray("4321 (sleep) S 100 4321 4321") + rest << qint64(4321) << qint64(100)
                              << false;
    // State Z marks the entry as ended.
    QTest::newRow("a zombie") << QByteArray("77 (sh) Z 1 77 77") + rest << qint64(77) << qint64(1) << true;
    QTest::newRow("blanks and parentheses in the name")
        << QByteArray("900 (a) b (c)) R 12 900 900") + rest << qint64(900) << qint64(12) << false;
    // A parent of 0 is accepted; only the pid of 0 stands for "no entry" in this table.
    QTest::newRow("init's parent") << QByteArray("1 (init) S 0 1 1") + rest << qint64(1) << qint64(0) << false;
    // Lines without a parenthesised name, without a parent, with a pid that is not a number, or
    // empty give no entry.
    QTest::newRow("no name") << QByteArray("12 S 1 12 12") << qint64(0) << qint64(0) << false;
    QTest::newRow("no parent") << QByteArray("12 (x) S") << qint64(0) << qint64(0) << false;
    QTest::newRow("not a pid") << QByteArray("x (y) S 1 1 1") << qint64(0) << qint64(0) << false;
    QTest::newRow("empty") << QByteArray() << qint64(0) << qint64(0) << false;
}

void TestProcessTree::statLines()
{
    QFETCH(QByteArray, line);
    QFETCH(qint64, pid);
    QFETCH(qint64, parent);
    QFETCH(bool, ended);
    const std::optional<platform::ProcessEntry> entry = platform::parseProcStat(line);
    if (pid == 0) {
        QVERIFY(!entry);
        return;
    }
    QVERIFY(entry);
    QCOMPARE(entry->pid, pid);
    QCOMPARE(entry->parent, parent);
    QCOMPARE(entry->ended, ended);
}

void TestProcessTree::thisProcessIsListed()
{
    const QList<platform::ProcessEntry> table = platform::processTable();
    const auto self = std::find_if(table.begin(), table.end(),
                                   [](const platform::ProcessEntry &e) { return e.pid == qint64(::getpid()); });
    QVERIFY(self != table.end());
    // The entry's parent matches getppid(), and a running process is not marked as ended.
    QCOMPARE(self->parent, qint64(::getppid()));
    QVERIFY(!self->ended);
    // The environment it started with; a name it lacks has no value.
    qputenv("BX_TREE_PROBE", "later"); // set after the start: not in what the system shows
    // A name missing from the start-up environment gives no value at all.
    QCOMPARE(platform::environmentValue(::getpid(), "BX_TREE_PROBE"), std::nullopt);
    // PATH is looked for in the environment the process started with.
    QVERIFY(platform::environmentValue(::getpid(), "PATH").has_value());
}

QTEST_GUILESS_MAIN(TestProcessTree)
#include "tst_process_tree.moc"
