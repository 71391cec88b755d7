// The apply_patch tool through the executor, on real files in a temporary workspace: what it
// writes, what it refuses, and that a refused or failed patch leaves the file as it was.
#include "core/json_util.h"
#include "run_task.h"
#include "services/executor/executor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kPatch = QStringLiteral("<<<<<<< SEARCH\nb = 2\n=======\nb = 20\n>>>>>>> REPLACE\n");

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class TestApplyPatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void appliesAndReports_data();
    void appliesAndReports();
    void refusals_data();
    void refusals();
    void pathAsWritten_data();
    void pathAsWritten();
    void keepsPermissions();

private:
    ToolExecResult call(const Json &args)
    {
        LocalToolExecutor executor(m_dir->path(), {}, {});
        return waitTask(executor.execute(QStringLiteral("apply_patch"), args));
    }
    QString inside(const QString &name) const { return QDir(m_dir->path()).filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestApplyPatch::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestApplyPatch::appliesAndReports_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("observation");
    QTest::newRow("one block") << QByteArray("a = 1\nb = 2\nc = 3\n") << kPatch << QByteArray("a = 1\nb = 20\nc = 3\n")
                               << "applied 1 edit(s) to src/conf.py";
    QTest::newRow("byte order mark kept") << QByteArray("\xEF\xBB\xBF"
                                                        "a = 1\nb = 2\n")
                                          << kPatch
                                          << QByteArray("\xEF\xBB\xBF"
                                                        "a = 1\nb = 20\n")
                                          << "applied 1 edit(s) to src/conf.py";
    QTest::newRow("two blocks") << QByteArray("a = 1\nb = 2\n")
                                << QString(kPatch + "<<<<<<< SEARCH\na = 1\n=======\na = 10\n>>>>>>> REPLACE\n")
                                << QByteArray("a = 10\nb = 20\n") << "applied 2 edit(s) to src/conf.py";
}

void TestApplyPatch::appliesAndReports()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, patch);
    QFETCH(QByteArray, after);
    QFETCH(QString, observation);
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("src")));
    writeBytes(inside(QStringLiteral("src/conf.py")), before);
    const ToolExecResult result = call(Json{{"path", "src/conf.py"}, {"patch", json::toStd(patch)}});
    QCOMPARE(result.observation, observation);
    QVERIFY(result.success);
    QCOMPARE(readBytes(inside(QStringLiteral("src/conf.py"))), after);
}

void TestApplyPatch::refusals_data()
{
    QTest::addColumn<QByteArray>("before"); // the content of f.txt; empty: no such file
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QString>("observationStart");
    QTest::newRow("missing file") << QByteArray() << "new.txt" << kPatch
                                  << "ERROR: no such file: new.txt (use write_file for a new file)";
    QTest::newRow("a folder") << QByteArray() << "sub" << kPatch
                              << "ERROR: no such file: sub (use write_file for a new file)";
    QTest::newRow("the root") << QByteArray() << "." << kPatch
                              << "ERROR: no such file: . (use write_file for a new file)";
    QTest::newRow("not UTF-8") << QByteArray("b = 2\n\xFF\n") << "f.txt" << kPatch << "ERROR: read failed: ";
    // Writing back would drop the unfinished character.
    QTest::newRow("character cut short at the end")
        << QByteArray("b = 2\n\xE2\x82") << "f.txt" << kPatch << "ERROR: read failed: the file is not valid UTF-8 text";
    QTest::newRow("no blocks") << QByteArray("b = 2\n") << "f.txt"
                               << "just words"
                               << "ERROR: Exception: no SEARCH/REPLACE blocks found in the patch";
    QTest::newRow("appears twice") << QByteArray("b = 2\nb = 2\n") << "f.txt" << kPatch
                                   << "ERROR: Exception: SEARCH block #1 appears 2 times in the file";
    QTest::newRow("second block misses, first not written")
        << QByteArray("b = 2\n") << "f.txt" << QString(kPatch + "<<<<<<< SEARCH\nzzz\n=======\nyyy\n>>>>>>> REPLACE\n")
        << "ERROR: Exception: ";
    QTest::newRow("outside the workspace")
        << QByteArray("b = 2\n") << "../f.txt" << kPatch << "ERROR: path escapes the workspace folder";
}

void TestApplyPatch::refusals()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, path);
    QFETCH(QString, patch);
    QFETCH(QString, observationStart);
    if (!before.isEmpty())
        writeBytes(inside(QStringLiteral("f.txt")), before);
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("sub")));
    const ToolExecResult result = call(Json{{"path", json::toStd(path)}, {"patch", json::toStd(patch)}});
    QVERIFY2(result.observation.startsWith(observationStart), qPrintable(result.observation));
    QVERIFY(!result.success);
    if (!before.isEmpty())
        QCOMPARE(readBytes(inside(QStringLiteral("f.txt"))), before);
    else
        QVERIFY(!QFileInfo(inside(path)).isFile());
}

void TestApplyPatch::pathAsWritten_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    const QString patch = json::dumpText(Json(json::toStd(kPatch)));
    QTest::newRow("no path: the root") << (R"({"patch":)" + patch + "}").toUtf8()
                                       << "ERROR: no such file: null (use write_file for a new file)";
    QTest::newRow("null path") << (R"({"path":null,"patch":)" + patch + "}").toUtf8()
                               << "ERROR: no such file: null (use write_file for a new file)";
    QTest::newRow("a number") << (R"({"path":42,"patch":)" + patch + "}").toUtf8()
                              << "ERROR: no such file: 42 (use write_file for a new file)";
    QTest::newRow("spaces kept") << (R"({"path":" new.txt","patch":)" + patch + "}").toUtf8()
                                 << "ERROR: no such file:  new.txt (use write_file for a new file)";
}

void TestApplyPatch::pathAsWritten()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    const ToolExecResult result = call(json::parse(args));
    QCOMPARE(result.observation, observation);
    QVERIFY(!result.success);
}

void TestApplyPatch::keepsPermissions()
{
    const QString file = inside(QStringLiteral("run.sh"));
    writeBytes(file, "b = 2\n");
    // Owner-only and executable: a rewrite through a new file must not widen or drop either.
    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                            | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser));
    const QFileDevice::Permissions before = QFile::permissions(file);
    QVERIFY(call(Json{{"path", "run.sh"}, {"patch", json::toStd(kPatch)}}).success);
    QCOMPARE(readBytes(file), QByteArray("b = 20\n"));
    QCOMPARE(QFile::permissions(file), before);
}

QTEST_GUILESS_MAIN(TestApplyPatch)
#include "tst_apply_patch.moc"
