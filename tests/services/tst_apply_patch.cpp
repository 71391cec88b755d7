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

// One block that turns the line "b = 2" into "b = 20". Most rows reuse it, so any file that holds
// "b = 2" exactly once takes this edit.
const QString kPatch = QStringLiteral("<<<<<<< SEARCH\nb = 2\n=======\nb = 20\n>>>>>>> REPLACE\n");

// On failure this returns a marker rather than empty bytes, so a file that vanished or cannot be
// opened never compares equal to an expected empty content, and it shows plainly in a failed
// comparison.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A patch of one block; "\n" in the sections becomes `eol`, between the lines and after the markers.
QString block(const QString &search, const QString &replace, const QString &eol)
{
    // An empty search adds no line between the SEARCH marker and the separator, which the
    // empty-file row needs. Example: block("two\nthree", "TWO", "\r\n") gives "<<<<<<<
    // SEARCH\r\ntwo\r\nthree\r\n=======\r\nTWO\r\n>>>>>>> REPLACE\r\n".
    QString text = QStringLiteral("<<<<<<< SEARCH\n") + (search.isEmpty() ? QString() : search + QLatin1Char('\n'))
                   + QStringLiteral("=======\n") + replace + QStringLiteral("\n>>>>>>> REPLACE\n");
    // The replacement runs over the whole text, markers and sections alike. A lone "\r" in a
    // section is left as it is, which the lone-CR rows rely on.
    return text.replace(QStringLiteral("\n"), eol);
}

// Every line break of the text, as "crlf", "lf" or "cr" (a lone one), in order.
QStringList breaks(const QByteArray &text)
{
    QStringList out;
    // Example: "a\r\nb\rc\n" gives crlf, cr, lf.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n') {
            out << QStringLiteral("crlf");
            // This skips the "\n" of the pair so that it is not counted a second time as "lf".
            ++i;
        } else if (text.at(i) == '\n') {
            out << QStringLiteral("lf");
        } else if (text.at(i) == '\r') {
            out << QStringLiteral("cr");
        }
    }
    return out;
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Comparing the written count with the size catches a short write as well as a failed open.
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

// Each test writes its own files into m_dir and drives the tool only through call(), so every
// check sees the tool as the executor runs it, on real bytes on disk.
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
    void lineEnds_data();
    void lineEnds();
    void lineEndsOfALongFile_data();
    void lineEndsOfALongFile();
    void alreadyAppliedWhateverTheLineEnds();

private:
    ToolExecResult call(const Json &args)
    {
        // A new executor is rooted at the temporary folder for each call. The two calls in
        // alreadyAppliedWhateverTheLineEnds share nothing but the file on disk.
        LocalToolExecutor executor(m_dir->path(), {}, {});
        return waitTask(executor.execute(QStringLiteral("apply_patch"), args));
    }
    // This joins a workspace-relative name onto the temporary folder, so the test reads and writes
    // the same file that the tool reaches by the relative path.
    QString inside(const QString &name) const { return QDir(m_dir->path()).filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestApplyPatch::init()
{
    // init runs before every test function and every data row. Replacing the folder here gives
    // each row an empty workspace, and it deletes the previous folder along with its files.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestApplyPatch::appliesAndReports_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("observation");
    // The observation names the path as given and counts the blocks applied.
    QTest::newRow("one block") << QByteArray("a = 1\nb = 2\nc = 3\n") << kPatch << QByteArray("a = 1\nb = 20\nc = 3\n")
                               << "applied 1 edit(s) to src/conf.py";
    // The literal is split after the mark's last escape, because a hex escape would otherwise
    // swallow the following "a" as one more hex digit. The row checks that the three mark bytes
    // survive in front of an edit made after them.
    QTest::newRow("byte order mark kept") << QByteArray("\xEF\xBB\xBF"
                                                        "a = 1\nb = 2\n")
                                          << kPatch
                                          << QByteArray("\xEF\xBB\xBF"
                                                        "a = 1\nb = 20\n")
                                          << "applied 1 edit(s) to src/conf.py";
    // Blocks apply in the order given. The second block, for "a = 1", still finds its text after
    // the first has changed "b = 2", and the observation counts 2.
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
    // A missing file, a folder and the workspace root all get the same refusal, naming the path as
    // it was given.
    QTest::newRow("missing file") << QByteArray() << "new.txt" << kPatch
                                  << "ERROR: no such file: new.txt (use write_file for a new file)";
    QTest::newRow("a folder") << QByteArray() << "sub" << kPatch
                              << "ERROR: no such file: sub (use write_file for a new file)";
    QTest::newRow("the root") << QByteArray() << "." << kPatch
                              << "ERROR: no such file: . (use write_file for a new file)";
    // Only the prefix is fixed. The rest of this message is not checked.
    QTest::newRow("not UTF-8") << QByteArray("b = 2\n\xFF\n") << "f.txt" << kPatch << "ERROR: read failed: ";
    // Writing back would drop the unfinished character.
    QTest::newRow("character cut short at the end")
        << QByteArray("b = 2\n\xE2\x82") << "f.txt" << kPatch << "ERROR: read failed: the file is not valid UTF-8 text";
    QTest::newRow("no blocks") << QByteArray("b = 2\n") << "f.txt"
                               << "just words"
                               << "ERROR: Exception: no SEARCH/REPLACE blocks found in the patch";
    // A SEARCH text found more than once is refused rather than applied at either place. Blocks
    // are numbered from 1.
    QTest::newRow("appears twice") << QByteArray("b = 2\nb = 2\n") << "f.txt" << kPatch
                                   << "ERROR: Exception: SEARCH block #1 appears 2 times in the file";
    // The first block would match, yet refusals() demands that the file still read "b = 2\n". A
    // patch with one failing block changes nothing.
    QTest::newRow("second block misses, first not written")
        << QByteArray("b = 2\n") << "f.txt" << QString(kPatch + "<<<<<<< SEARCH\nzzz\n=======\nyyy\n>>>>>>> REPLACE\n")
        << "ERROR: Exception: ";
    // f.txt exists inside the workspace, so this refusal comes from the path leaving the workspace
    // folder, not from a missing file.
    QTest::newRow("outside the workspace")
        << QByteArray("b = 2\n") << "../f.txt" << kPatch << "ERROR: path escapes the workspace folder";
}

void TestApplyPatch::refusals()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, path);
    QFETCH(QString, patch);
    QFETCH(QString, observationStart);
    // An empty `before` means the row works on a path with no file, so f.txt is not created.
    if (!before.isEmpty())
        writeBytes(inside(QStringLiteral("f.txt")), before);
    // The folder always exists, so the "a folder" row points at a real directory.
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("sub")));
    const ToolExecResult result = call(Json{{"path", json::toStd(path)}, {"patch", json::toStd(patch)}});
    // Only a prefix is compared, and the full observation is printed when it differs.
    QVERIFY2(result.observation.startsWith(observationStart), qPrintable(result.observation));
    QVERIFY(!result.success);
    // With a file, its bytes must be untouched. Without one, the tool must not have created a
    // regular file at the path; a directory, as for "sub" and ".", does not count as one.
    if (!before.isEmpty())
        QCOMPARE(readBytes(inside(QStringLiteral("f.txt"))), before);
    else
        QVERIFY(!QFileInfo(inside(path)).isFile());
}

void TestApplyPatch::pathAsWritten_data()
{
    // The arguments are raw JSON text, so that a missing, null or numeric path reaches the tool
    // exactly as written.
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    // This is the patch as a JSON string literal, quotes and escapes included, ready to splice
    // into the argument text.
    const QString patch = json::dumpText(Json(json::toStd(kPatch)));
    // With no path member, the message names "null", the same as an explicit null. A number shows
    // as its digits, and a leading space is kept rather than trimmed.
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
    // The permissions are read back after setting them, so the comparison uses what the platform
    // reports for these flags rather than the flags as requested.
    const QFileDevice::Permissions before = QFile::permissions(file);
    QVERIFY(call(Json{{"path", "run.sh"}, {"patch", json::toStd(kPatch)}}).success);
    QCOMPARE(readBytes(file), QByteArray("b = 20\n"));
    QCOMPARE(QFile::permissions(file), before);
}

void TestApplyPatch::lineEnds_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("search"); // lines joined with "\n"
    QTest::addColumn<QString>("replace");
    QTest::addColumn<QString>("eol"); // of the patch
    QTest::addColumn<QByteArray>("after");
    const QString lf = QStringLiteral("\n");
    const QString crlf = QStringLiteral("\r\n");
    const QByteArray crlfFile("one\r\ntwo\r\nthree\r\nfour\r\n");
    const QByteArray lfFile("one\ntwo\nthree\nfour\n");

    // A file with one kind of line end throughout: every line the patch writes takes it.
    QTest::newRow("CRLF file, LF patch over lines")
        << crlfFile << "two\nthree"
        << "TWO\nTWO AND A HALF\nTHREE" << lf << QByteArray("one\r\nTWO\r\nTWO AND A HALF\r\nTHREE\r\nfour\r\n");
    // The two breaks inside the replacement take the file's CRLF, and the end after "2c" is the
    // one that followed "two".
    QTest::newRow("CRLF file, LF patch, one line becomes three")
        << crlfFile << "two"
        << "2a\n2b\n2c" << lf << QByteArray("one\r\n2a\r\n2b\r\n2c\r\nthree\r\nfour\r\n");
    // An empty line in the replacement becomes a bare "\r\n" in the file.
    QTest::newRow("CRLF file, CRLF patch")
        << crlfFile << "two\nthree"
        << "TWO\n\nTHREE" << crlf << QByteArray("one\r\nTWO\r\n\r\nTHREE\r\nfour\r\n");
    QTest::newRow("LF file, CRLF patch over lines")
        << lfFile << "two\nthree"
        << "TWO\nTWO AND A HALF\nTHREE" << crlf << QByteArray("one\nTWO\nTWO AND A HALF\nTHREE\nfour\n");
    // The match lies inside one line, so the CRLF of the patch's markers has no effect on the
    // file's bytes.
    QTest::newRow("LF file, CRLF patch, part of a line") << QByteArray("int x = 1;\nint y = 2;\n") << "x = 1"
                                                         << "x = 10" << crlf << QByteArray("int x = 10;\nint y = 2;\n");
    QTest::newRow("LF file, LF patch") << lfFile << "two\nthree"
                                       << "TWO\nTHREE" << lf << QByteArray("one\nTWO\nTHREE\nfour\n");
    // The SEARCH text is matched whatever its line ends, mid-line starts and ends included.
    QTest::newRow("CRLF file, LF patch, from mid-line to mid-line")
        << QByteArray("call(1,\r\n     2);\r\n") << "(1,\n     2)"
        << "(1, 2)" << lf << QByteArray("call(1, 2);\r\n");
    // The SEARCH text has 4 spaces where the file has 8, yet it still matches. Each REPLACE line
    // is shifted by the same 4 spaces, so the new "    c = 30" is written as "        c = 30".
    QTest::newRow("CRLF file, LF patch, indentation shifted")
        << QByteArray("def f():\r\n        a = 1\r\n        b = 2\r\nend\r\n") << "    a = 1\n    b = 2"
        << "    a = 10\n    b = 20\n    c = 30" << lf
        << QByteArray("def f():\r\n        a = 10\r\n        b = 20\r\n        c = 30\r\nend\r\n");
    // The mark stays in front of the first line, and the edit starts right after it.
    QTest::newRow("CRLF file with a byte order mark, LF patch") << QByteArray("\xEF\xBB\xBF"
                                                                              "one\r\ntwo\r\n")
                                                                << "one\ntwo"
                                                                << "1\n2" << lf
                                                                << QByteArray("\xEF\xBB\xBF"
                                                                              "1\r\n2\r\n");
    // A final line without a line end stays without one.
    QTest::newRow("CRLF file, no final line end") << QByteArray("a\r\nb") << "b"
                                                  << "b\nc" << lf << QByteArray("a\r\nb\r\nc");
    // The match runs to the very end of the file, and the replacement likewise ends without a
    // break.
    QTest::newRow("LF file, no final line end, CRLF patch") << QByteArray("a\nb") << "a\nb"
                                                            << "A\nB" << crlf << QByteArray("A\nB");

    // A mixed file: the lines the patch does not touch keep their own line ends; those it writes
    // take the line end of the first line they replace.
    QTest::newRow("mixed file, LF patch") << QByteArray("a\r\nb\nc\r\nd\n") << "b\nc"
                                          << "B\nX\nC" << lf << QByteArray("a\r\nB\nX\nC\r\nd\n");
    // The patch's CRLF does not decide the line ends. "B" and "X" take the LF of b, the first
    // replaced line, and "C" keeps the CRLF that followed c, which the match stops short of.
    QTest::newRow("mixed file, CRLF patch") << QByteArray("a\r\nb\nc\r\nd\n") << "b\nc"
                                            << "B\nX\nC" << crlf << QByteArray("a\r\nB\nX\nC\r\nd\n");
    // The first replaced line is c, which ends in CRLF, so the single break inside the replacement
    // is "\r\n". The end after "C2" is c's own.
    QTest::newRow("mixed file, from a CRLF line") << QByteArray("a\r\nb\nc\r\nd\n") << "c"
                                                  << "C1\nC2" << lf << QByteArray("a\r\nb\nC1\r\nC2\r\nd\n");

    // No line break to follow: the patch's own line ends, and no line end is added at the end.
    QTest::newRow("no line break, LF patch") << QByteArray("solo") << "solo"
                                             << "one\ntwo" << lf << QByteArray("one\ntwo");
    // With no break in the file to follow, the CRLF between the lines comes from the patch.
    QTest::newRow("no line break, CRLF patch") << QByteArray("solo") << "solo"
                                               << "one\ntwo" << crlf << QByteArray("one\r\ntwo");
    // An empty SEARCH against an empty file: block() writes no search line, and the whole file
    // becomes the replacement.
    QTest::newRow("empty file, CRLF patch") << QByteArray("") << ""
                                            << "one\ntwo" << crlf << QByteArray("one\r\ntwo");
    // A lone "\r" is no line end: it stays where it is, in the lines around the edit and in it.
    QTest::newRow("lone CR in a CRLF file") << QByteArray("a\rz\r\nb\r\n") << "b"
                                            << "b1\nb2" << lf << QByteArray("a\rz\r\nb1\r\nb2\r\n");
    // The lone "\r" in SEARCH is matched as an ordinary character. The only real break in the
    // match is an LF, so the CRLF patch writes "\n" after "Q".
    QTest::newRow("lone CR inside the match") << QByteArray("p\rq\nr\n") << "p\rq\nr"
                                              << "P\rQ\nR" << crlf << QByteArray("P\rQ\nR\n");
    // A file with only lone CRs has no line break at all. A one-line replacement inside it leaves
    // both CRs in place.
    QTest::newRow("lone CR line breaks only") << QByteArray("a\rb\rc") << "b"
                                              << "B" << lf << QByteArray("a\rB\rc");
}

void TestApplyPatch::lineEnds()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, search);
    QFETCH(QString, replace);
    QFETCH(QString, eol);
    QFETCH(QByteArray, after);
    const QString file = inside(QStringLiteral("f.txt"));
    writeBytes(file, before);
    const ToolExecResult result = call(Json{{"path", "f.txt"}, {"patch", json::toStd(block(search, replace, eol))}});
    // The observation is printed on failure, since it holds the tool's reason.
    QVERIFY2(result.success, qPrintable(result.observation));
    QCOMPARE(readBytes(file), after);
}

void TestApplyPatch::lineEndsOfALongFile_data()
{
    QTest::addColumn<QString>("fileEol");
    QTest::addColumn<QString>("patchEol");
    // Each row is the other's opposite, so both directions of a mismatch are covered.
    QTest::newRow("CRLF file, LF patch") << "\r\n"
                                         << "\n";
    QTest::newRow("LF file, CRLF patch") << "\n"
                                         << "\r\n";
}

// A source of a few hundred lines, edited in the middle by three blocks: one that matches exactly,
// one that matches only ignoring indentation, and one that adds lines inside a line.
void TestApplyPatch::lineEndsOfALongFile()
{
    QFETCH(QString, fileEol);
    QFETCH(QString, patchEol);
    QStringList lines;
    // lines[i] reads "    value_<i+1> = compute(<i+1>);", giving 400 lines with 4 spaces of
    // indentation.
    for (int i = 1; i <= 400; ++i)
        lines << QStringLiteral("    value_%1 = compute(%1);").arg(i);
    // `edited` is the expected result, built by hand with the same changes the three blocks make.
    QStringList edited = lines;
    edited[199] = QStringLiteral("    value_200 = compute(200) + 1;");
    edited[200] = QStringLiteral("    // checked");
    edited.insert(201, QStringLiteral("    value_201 = compute(201);"));
    // Second block, after that shift: value_250, first at index 249, now sits at 250. One line
    // becomes two, so later lines move down by two in all.
    edited[250] = QStringLiteral("    value_250 = compute(250,");
    edited.insert(251, QStringLiteral("                       extra);"));
    // This checks that arithmetic. value_300, first at index 299, must sit at 301 before the third
    // block.
    QCOMPARE(edited.at(301), QStringLiteral("    value_300 = compute(300);"));
    edited[301] = QStringLiteral("    value_300 = 0;");
    // The third block's added line brings the file to 403 lines.
    edited.insert(302, QStringLiteral("    value_300b = 0;"));
    // The first SEARCH starts and ends mid-line. The second lies inside one line, and its
    // replacement adds a break. The third has no leading spaces, so it matches only when
    // indentation is ignored, and its REPLACE lines get the file's four spaces back.
    const QString patch = block(QStringLiteral("compute(200);\n    value_201"),
                                QStringLiteral("compute(200) + 1;\n    // checked\n    value_201"), patchEol)
                          + block(QStringLiteral("compute(250);"),
                                  QStringLiteral("compute(250,\n                       extra);"), patchEol)
                          + block(QStringLiteral("value_299 = compute(299);\nvalue_300 = compute(300);"),
                                  QStringLiteral("value_299 = compute(299);\nvalue_300 = 0;\nvalue_300b = 0;"),
                                  patchEol);
    const QString file = inside(QStringLiteral("big.py"));
    // Every line, the last included, ends with fileEol.
    writeBytes(file, (lines.join(fileEol) + fileEol).toUtf8());

    const ToolExecResult result = call(Json{{"path", "big.py"}, {"patch", json::toStd(patch)}});
    QVERIFY2(result.success, qPrintable(result.observation));
    const QByteArray written = readBytes(file);
    QCOMPARE(written, (edited.join(fileEol) + fileEol).toUtf8());
    const QStringList ends = breaks(written);
    // 403 lines give 402 joins plus the final end. The count of the file's own kind must equal
    // that total, so no line end of the patch's kind may appear anywhere in the file.
    QCOMPARE(ends.size(), 403);
    QCOMPARE(ends.count(fileEol == u"\r\n" ? QStringLiteral("crlf") : QStringLiteral("lf")), 403);
}

void TestApplyPatch::alreadyAppliedWhateverTheLineEnds()
{
    const QString file = inside(QStringLiteral("f.txt"));
    writeBytes(file, "one\r\ntwo\r\nthree\r\n");
    // The patch uses LF while the file uses CRLF, so the second call must recognise its REPLACE
    // text across differing line ends.
    const QString patch = block(QStringLiteral("two\nthree"), QStringLiteral("TWO, and then some more\nof it\nthree"),
                                QStringLiteral("\n"));
    QVERIFY(call(Json{{"path", "f.txt"}, {"patch", json::toStd(patch)}}).success);
    const QByteArray applied = readBytes(file);
    QCOMPARE(applied, QByteArray("one\r\nTWO, and then some more\r\nof it\r\nthree\r\n"));
    // The same patch a second time: "two\nthree" is gone, so block 1 cannot match. The tool must
    // report that the REPLACE text is already present rather than a plain miss.
    const ToolExecResult again = call(Json{{"path", "f.txt"}, {"patch", json::toStd(patch)}});
    QVERIFY2(again.observation.startsWith(QStringLiteral(
                 "ERROR: Exception: SEARCH block #1 did not match, but its REPLACE text is ALREADY PRESENT")),
             qPrintable(again.observation));
    QVERIFY(!again.success);
    // The refused second call leaves the file byte for byte as the first call wrote it.
    QCOMPARE(readBytes(file), applied);
}

// No GUI application is needed here, unlike the clipboard test, which reads the desktop clipboard.
QTEST_GUILESS_MAIN(TestApplyPatch)
#include "tst_apply_patch.moc"
