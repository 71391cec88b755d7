// The file tools through the executor on real files: read_file, list_dir, write_file, move_file,
// delete_file and the hints for a missing file; and the one table of hostile paths run through
// every tool that takes a path.
#include "core/json_util.h"
#include "link_workspace.h"
#include "run_task.h"
#include "services/executor/executor.h"
#include "services/executor/file_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <sys/resource.h>

namespace {

// Returns the file's bytes, or the marker "<unreadable>" when it cannot be opened, so a missing or
// unreadable file fails a content comparison instead of passing as empty bytes.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Makes every missing parent folder first, then truncates, so a longer file left at the path
// cannot keep trailing bytes. A failed check returns from this helper only; the calling test goes
// on but is already marked failed.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray numberedLines(int count, int width = 0)
{
    QByteArray bytes;
    for (int i = 1; i <= count; ++i) {
        QByteArray line = "line " + QByteArray::number(i);
        if (width > 0)
            line = line.leftJustified(width, '.');
        bytes += line + '\n';
    }
    return bytes;
}

// The text read_file shows for lines first..last of numberedLines().
QString shownLines(int first, int last, int width = 0)
{
    QString text;
    for (int i = first; i <= last; ++i) {
        QString line = QStringLiteral("line %1").arg(i);
        // Pads exactly as numberedLines does, so the expected text matches what read_file decodes
        // from those bytes, character for character.
        if (width > 0)
            line = line.leftJustified(width, QLatin1Char('.'));
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString pagingNote(int first, int last, int count)
{
    return QStringLiteral("\n[read_file: showing lines %1\u2013%2 of %3. Call read_file again with offset=%4 to read "
                          "the next part.]")
        .arg(first)
        .arg(last)
        .arg(count)
        .arg(last + 1);
}

// Expected note after a cut line: length is the whole line in UTF-16 units, and shown is how many
// of them were kept.
QString longLineNote(int line, int length, int shown)
{
    return QStringLiteral("\n[read_file: line %1 is %2 characters long; only its first %3 are shown. Use search_files "
                          "with a pattern to see the part of it you need.]")
        .arg(line)
        .arg(length)
        .arg(shown);
}

QString endNote(int first, int last, int count)
{
    return QStringLiteral("\n[read_file: showing lines %1\u2013%2 of %3 (end of file).]")
        .arg(first)
        .arg(last)
        .arg(count);
}

} // namespace

// Each slot with a _data partner runs once per row. init runs before every row, so every row
// starts from a freshly created workspace, and the file and link layout that create makes is what
// the expected texts describe.
class TestFileTools : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void readFile_data();
    void readFile();
    void readFileRefusesLargeFiles();
    void readFileOfOtherThings_data();
    void readFileOfOtherThings();
    void missingFileHints_data();
    void missingFileHints();
    void closest_data();
    void closest();
    void listDir_data();
    void listDir();
    void listDirCapsAt500();
    void writeFile_data();
    void writeFile();
    void moveFile_data();
    void moveFile();
    void deleteFile_data();
    void deleteFile();
    void recursiveDeleteNeverFollowsLinks();
    void recursiveDeleteDeeperThanTheOpenFilesLimit_data();
    void recursiveDeleteDeeperThanTheOpenFilesLimit();
    void hostilePaths_data();
    void hostilePaths();
    void colonNames_data();
    void colonNames();

private:
    // Builds a new LocalToolExecutor on the workspace root for every call, so nothing carries from
    // one tool call to the next. The task that execute returns goes to waitTask, and its
    // ToolExecResult is handed back.
    ToolExecResult call(const QString &tool, const Json &args)
    {
        LocalToolExecutor executor(m_ws.root(), {}, {});
        return waitTask(executor.execute(tool, args));
    }
    // Joins the root and the relative path with "/" without normalising it, so names such as
    // ":abc" or "many/f000" reach the file system exactly as written.
    QString inside(const QString &relative) const { return m_ws.root() + QLatin1Char('/') + relative; }
    // Layout used throughout: sub/file.txt holds "x"; "in" leads to sub; "up" leads to the root;
    // "din" leads nowhere yet; and outsideSnapshot captures the folder the tools must never touch.
    LinkWorkspace m_ws;
};

void TestFileTools::init()
{
    // A failed create aborts the row before any tool runs against a half-built layout.
    QVERIFY(m_ws.create());
}

void TestFileTools::readFile_data()
{
    QTest::addColumn<QByteArray>("content"); // of f.txt
    QTest::addColumn<QByteArray>("args");    // besides the path
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    const QByteArray ten = numberedLines(10);
    QTest::newRow("whole small file") << QByteArray("a\nb\n") << QByteArray("{}") << "a\nb\n" << true;
    // A missing final break is supplied in the output: every shown line ends with "\n".
    QTest::newRow("no final line break") << QByteArray("a\nb") << QByteArray("{}") << "a\nb\n" << true;
    // An empty file gives the text "(empty file)" rather than an empty observation, but still
    // counts as success.
    QTest::newRow("empty file") << QByteArray() << QByteArray("{}") << "(empty file)" << true;
    // A single break is one empty line, not an empty file, so its text is just "\n".
    QTest::newRow("one empty line") << QByteArray("\n") << QByteArray("{}") << "\n" << true;
    // CRLF becomes "\n". The "\r\n\r\n" pair counts as two line ends, which gives the empty line
    // between b and c.
    QTest::newRow("CRLF") << QByteArray("a\r\nb\r\n\r\nc") << QByteArray("{}") << "a\nb\n\nc\n" << true;
    // A lone CR also ends a line, so "\r\r" yields an empty line, just as the CRLF row does.
    QTest::newRow("lone CR") << QByteArray("a\rb\r\rc\n") << QByteArray("{}") << "a\nb\n\nc\n" << true;
    // Offsets count from 1: offset 10 is the last of ten lines, and 11 is past the end. That is
    // the only offset case reported as an error with success false.
    QTest::newRow("past the end") << ten << QByteArray(R"({"offset":11})")
                                  << "ERROR: offset 11 is past end of file (10 lines)" << false;
    QTest::newRow("last line") << ten << QByteArray(R"({"offset":10})") << (shownLines(10, 10) + endNote(10, 10, 10))
                               << true;
    QTest::newRow("offset as text") << ten << QByteArray(R"({"offset":"9"})")
                                    << (shownLines(9, 10) + endNote(9, 10, 10)) << true;
    QTest::newRow("offset with a fraction") << ten << QByteArray(R"({"offset":"9.5"})") << shownLines(1, 10) << true;
    QTest::newRow("offset below 1") << ten << QByteArray(R"({"offset":-3})") << shownLines(1, 10) << true;
    QTest::newRow("a page in the middle")
        << ten << QByteArray(R"({"offset":2,"limit":3})") << (shownLines(2, 4) + pagingNote(2, 4, 10)) << true;
    // Limit 0 means the default of 400 lines, so all ten lines come back with no note.
    QTest::newRow("limit 0 is 400") << ten << QByteArray(R"({"limit":0})") << shownLines(1, 10) << true;
    QTest::newRow("1000 lines") << numberedLines(1000) << QByteArray("{}")
                                << (shownLines(1, 400) + pagingNote(1, 400, 1000)) << true;
    // 100 characters a line with its break: the 7,000 budget ends the page after 70 lines.
    QTest::newRow("character budget") << numberedLines(1000, 99) << QByteArray("{}")
                                      << (shownLines(1, 70, 99) + pagingNote(1, 70, 1000)) << true;
    // Values under 2000 are raised to 2000. At 100 characters a line, 2000 / 100 gives 20 lines.
    QTest::newRow("max_chars 100 is 2000") << numberedLines(1000, 99) << QByteArray(R"({"max_chars":100})")
                                           << (shownLines(1, 20, 99) + pagingNote(1, 20, 1000)) << true;
    // max_chars 0 means the default of 7000, the same 70-line page as giving no max_chars at all.
    QTest::newRow("max_chars 0 is 7000") << numberedLines(1000, 99) << QByteArray(R"({"max_chars":0})")
                                         << (shownLines(1, 70, 99) + pagingNote(1, 70, 1000)) << true;
    // The string "99999" is read as a number and capped at 20000, and 20000 / 100 gives 200 lines.
    QTest::newRow("max_chars above 20000") << numberedLines(1000, 99) << QByteArray(R"({"max_chars":"99999"})")
                                           << (shownLines(1, 200, 99) + pagingNote(1, 200, 1000)) << true;
    // A line that would carry the page past the budget waits for the next page; there it comes
    // first, and one longer than the whole budget is cut at it, with a note.
    QTest::newRow("a line does not fit the budget")
        << (QByteArray(1500, 'a') + "\n" + QByteArray(1000, 'b') + "\nc\n") << QByteArray(R"({"max_chars":2000})")
        << (QString(1500, 'a') + "\n" + pagingNote(1, 1, 3)) << true;
    // 999 characters, a break and 1000 more make exactly 2000, and both lines are shown. A page
    // may reach the budget exactly, and the closing break of its last line is not charged; the
    // next row's single 2000-character line shows the same.
    QTest::newRow("a line fills the budget exactly")
        << (QByteArray(999, 'a') + "\n" + QByteArray(1000, 'b') + "\nc\n") << QByteArray(R"({"max_chars":2000})")
        << (QString(999, 'a') + "\n" + QString(1000, 'b') + "\n" + pagingNote(1, 2, 3)) << true;
    // A line exactly as long as the budget is shown whole, with no long-line note, because nothing
    // was cut.
    QTest::newRow("a line as long as the budget")
        << (QByteArray(2000, 'a') + "\nc\n") << QByteArray(R"({"max_chars":2000})")
        << (QString(2000, 'a') + "\n" + pagingNote(1, 1, 2)) << true;
    // 1998 characters and a break leave no room for the 3000-character line. It is not cut here,
    // because only a line that comes first on a page is cut.
    QTest::newRow("a long line after others waits")
        << (QByteArray(1998, 'a') + "\n" + QByteArray(3000, 'b') + "\nc\n") << QByteArray(R"({"max_chars":2000})")
        << (QString(1998, 'a') + "\n" + pagingNote(1, 1, 3)) << true;
    QTest::newRow("a long line first is cut")
        << (QByteArray(1998, 'a') + "\n" + QByteArray(3000, 'b') + "\nc\n")
        << QByteArray(R"({"max_chars":2000,"offset":2})")
        << (QString(2000, 'b') + "\n" + longLineNote(2, 3000, 2000) + pagingNote(2, 2, 3)) << true;
    QTest::newRow("a long last line") << (QByteArray("x\n") + QByteArray(7001, 'b')) << QByteArray(R"({"offset":2})")
                                      << (QString(7000, 'b') + "\n" + longLineNote(2, 7001, 7000) + endNote(2, 2, 2))
                                      << true;
    QTest::newRow("a long only line") << QByteArray(7001, 'b') << QByteArray("{}")
                                      << (QString(7000, 'b') + "\n" + longLineNote(1, 7001, 7000)) << true;
    // A cut never splits a character written with two UTF-16 units; the length counts units.
    QTest::newRow("a cut before a pair") << (QByteArray(1999, 'a') + QByteArray("\xF0\x9F\x98\x80") + "z\n")
                                         << QByteArray(R"({"max_chars":2000})")
                                         << (QString(1999, 'a') + "\n" + longLineNote(1, 2002, 1999)) << true;
    // Here 1998 units plus the two-unit character end exactly at 2000, so the pair is kept and the
    // cut falls before "z" (length 1998 + 2 + 1 = 2001). In the row above, 1999 + 2 would reach
    // 2001, so the cut moves back to 1999, and the note reports 1999 shown of 2002.
    QTest::newRow("a cut after a pair") << (QByteArray(1998, 'a') + QByteArray("\xF0\x9F\x98\x80") + "z\n")
                                        << QByteArray(R"({"max_chars":2000})")
                                        << (QString(1998, 'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + "\n"
                                            + longLineNote(1, 2001, 2000))
                                        << true;
    // A line across the pieces the file is read in is cut and measured whole.
    QTest::newRow("a long line across the seams")
        << (QByteArray(3000000, 'q') + "\nend\n") << QByteArray("{}")
        << (QString(7000, 'q') + "\n" + longLineNote(1, 3000000, 7000) + pagingNote(1, 1, 2)) << true;
    // A NUL after the first 8192 bytes does not mark the file as binary. It is kept as QChar(0),
    // and max_chars 20000 lets the 9002-character line through uncut.
    QTest::newRow("NUL at byte 9,000") << (QByteArray(9000, 'a') + '\0' + "b\n") << QByteArray(R"({"max_chars":20000})")
                                       << (QString(9000, 'a') + QChar(0) + "b\n") << true;
    // Byte index 8192 is the 8193rd byte, just past the range checked for NUL, so this file still
    // reads as text.
    QTest::newRow("NUL at byte 8,192") << (QByteArray(8192, 'a') + '\0' + "\n") << QByteArray(R"({"max_chars":20000})")
                                       << (QString(8192, 'a') + QChar(0) + "\n") << true;
    // Index 8191 is the last byte of the first 8192, so the NUL there makes the file binary. The
    // error quotes the path as given.
    QTest::newRow("NUL at byte 8,191")
        << (QByteArray(8191, 'a') + '\0' + "\n") << QByteArray("{}")
        << "ERROR: \"f.txt\" looks like a binary file \u2014 read_file returns text only." << false;
    // An explicit length of 4 keeps the leading NUL in the QByteArray, which would otherwise end
    // at it.
    QTest::newRow("NUL first") << QByteArray("\0abc", 4) << QByteArray("{}")
                               << "ERROR: \"f.txt\" looks like a binary file \u2014 read_file returns text only."
                               << false;
    // Multi-byte UTF-8 is decoded into the observation, including a character that needs two
    // UTF-16 units.
    QTest::newRow("UTF-8") << QByteArray("d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80\n") << QByteArray("{}")
                           << QString::fromUtf8("déjà 😀\n") << true;
    // A leading byte order mark is not stripped; it comes through as U+FEFF before the text.
    QTest::newRow("byte order mark kept")
        << QByteArray("\xEF\xBB\xBFx\n") << QByteArray("{}") << (QChar(0xFEFF) + QStringLiteral("x\n")) << true;
    // A byte sequence that is not UTF-8 fails the whole read, rather than being shown with
    // replacement characters.
    QTest::newRow("invalid UTF-8") << QByteArray("a\n\xFF\n") << QByteArray("{}")
                                   << "ERROR: the file is not valid UTF-8 text" << false;
    // A multi-byte sequence cut off by the end of the file is rejected too, not silently dropped.
    QTest::newRow("character cut short at the end")
        << QByteArray("a\n\xE2\x82") << QByteArray("{}") << "ERROR: the file is not valid UTF-8 text" << false;
    // A surrogate code point written in UTF-8 form is rejected, since UTF-8 does not allow
    // surrogates.
    QTest::newRow("encoded surrogate") << QByteArray("a\xED\xA0\x80\n") << QByteArray("{}")
                                       << "ERROR: the file is not valid UTF-8 text" << false;
    // The file is read in pieces of 1 MiB: a line end, a character or a fault across the seam.
    QTest::newRow("CRLF across the seam") << (QByteArray(1048575, 'a') + "\r\nb\n") << QByteArray(R"({"offset":2})")
                                          << ("b\n" + endNote(2, 2, 2)) << true;
    QTest::newRow("CR at the seam") << (QByteArray(1048575, 'a') + "\rb\n") << QByteArray(R"({"offset":2})")
                                    << ("b\n" + endNote(2, 2, 2)) << true;
    // 1048574 a's and a break fill all but one byte of the first piece. The two-byte sequence
    // therefore starts at byte 1048576 and ends in the second piece, yet it decodes as one
    // character.
    QTest::newRow("character across the seam")
        << (QByteArray(1048574, 'a') + "\n\xC3\xA9\n") << QByteArray(R"({"offset":2})")
        << (QString::fromUtf8("é\n") + endNote(2, 2, 2)) << true;
    // The bad byte sits after 2,000,000 good ones, well into the second piece, so validity is
    // checked over the whole file and not only the first piece.
    QTest::newRow("fault past the seam") << (QByteArray(2000000, 'a') + "\xFF\n") << QByteArray("{}")
                                         << "ERROR: the file is not valid UTF-8 text" << false;
}

// Any "path" in the row's args is replaced by f.txt. Both the text and the success flag must
// match.
void TestFileTools::readFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    writeBytes(inside("f.txt"), content);
    Json arguments = json::parse(args);
    arguments["path"] = "f.txt";
    const ToolExecResult result = call("read_file", arguments);
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
}

void TestFileTools::readFileRefusesLargeFiles()
{
    // Sparse files: no disk is spent on the zeros.
    QFile big(inside("big.log"));
    // One byte over 50 × 1048576 = 52428800. Resizing extends the file with zeros, and 52428801 /
    // 1048576 prints as "50.0 MB", one decimal in units of 1048576 bytes.
    QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(52428801));
    big.close();
    const ToolExecResult result = call("read_file", Json{{"path", "big.log"}});
    QCOMPARE(result.observation,
             QString::fromUtf8("ERROR: \"big.log\" is 50.0 MB — too large to read whole. Use search_files to find the "
                               "relevant lines, then read_file with offset/limit to page just that region."));
    QVERIFY(!result.success);
    // At the limit the size passes; the zeros then make it binary.
    QVERIFY(big.resize(52428800));
    QCOMPARE(call("read_file", Json{{"path", "big.log"}}).observation,
             QString::fromUtf8("ERROR: \"big.log\" looks like a binary file — read_file returns text only."));
    // 104858 / 1048576 is just over 0.1, so the size prints as "100.1 MB". Only the start of the
    // message is compared.
    QVERIFY(big.resize(100 * 1048576 + 104858));
    QVERIFY(call("read_file", Json{{"path", "big.log"}}).observation.startsWith("ERROR: \"big.log\" is 100.1 MB"));
}

void TestFileTools::readFileOfOtherThings_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation"); // ROOT stands for the root
    QTest::addColumn<bool>("success");
    // The root's entries after create, one a line with no final break. A "/" marks a folder or a
    // link to one, and the other names are listed bare.
    const QString rootListing =
        "din\ndinrel\ndout\ndoutdir\ndoutrel\nin/\nloopa\nloopb\nout/\noutfile\nself\nsub/\nup/";
    // A folder path is not an error. The result succeeds, naming the folder by its absolute path
    // and appending its listing.
    QTest::newRow("a folder") << QByteArray(R"({"path":"sub"})")
                              << QString::fromUtf8("NOTE: \"ROOT/sub\" is a directory, not a file — use list_dir for "
                                                   "directories.\nIts entries:\nback/\nesc/\nfile.txt")
                              << true;
    // An empty path and, in the next row, no path at all both name the root, which is then listed.
    QTest::newRow("the root") << QByteArray(R"({"path":""})")
                              << QString::fromUtf8("NOTE: \"ROOT\" is a directory, not a file — use list_dir for "
                                                   "directories.\nIts entries:\n")
                                     + rootListing
                              << true;
    QTest::newRow("no path") << QByteArray(R"({})")
                             << QString::fromUtf8("NOTE: \"ROOT\" is a directory, not a file — use list_dir for "
                                                  "directories.\nIts entries:\n")
                                    + rootListing
                             << true;
    // "in" leads to sub, so in/file.txt reads sub/file.txt's "x".
    QTest::newRow("through an inward link") << QByteArray(R"({"path":"in/file.txt"})") << "x\n" << true;
    // A link that leads nowhere fails with its path unquoted, unlike the binary-file message.
    QTest::newRow("dangling inward link")
        << QByteArray(R"({"path":"din"})")
        << QString::fromUtf8("ERROR: din exists but is a broken symlink — it cannot be read as text.") << false;
}

void TestFileTools::readFileOfOtherThings()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    const ToolExecResult result = call("read_file", json::parse(args));
    // "ROOT" is replaced in the fetched copy, since the expected text needs the absolute root that
    // only exists at run time.
    QCOMPARE(result.observation, observation.replace("ROOT", m_ws.root()));
    QCOMPARE(result.success, success);
}

void TestFileTools::missingFileHints_data()
{
    QTest::addColumn<QStringList>("files"); // made below the root; a name ending in "/" is a folder
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("observation");
    // Only the file name is suggested, not its folder. "format.ts" is close to "fromat.ts", and
    // index.ts is not.
    QTest::newRow("near name") << QStringList{"src/util/format.ts", "src/util/index.ts"} << "src/util/fromat.ts"
                               << QString::fromUtf8(
                                      "ERROR: no such file: src/util/fromat.ts — did you mean: format.ts?");
    // At most three suggestions, most alike first: abcdef, abcdeg and abcdez are kept, while
    // abcdxy and zzzzzz are dropped.
    QTest::newRow("near names, most alike first")
        << QStringList{"d/abcdef.txt", "d/abcdxy.txt", "d/abcdez.txt", "d/abcdeg.txt", "d/zzzzzz.txt"}
        << "d/abcdefg.txt"
        << QString::fromUtf8("ERROR: no such file: d/abcdefg.txt — did you mean: abcdef.txt, abcdeg.txt, abcdez.txt?");
    // Names are compared ignoring letter case, but the suggestion keeps the name's real case.
    QTest::newRow("letter case ignored") << QStringList{"d/README.md"} << "d/readme.mdx"
                                         << QString::fromUtf8(
                                                "ERROR: no such file: d/readme.mdx — did you mean: README.md?");
    // With nothing alike, the hint lists the folder's files in character-code order ("C.txt"
    // before "a.txt") and leaves the sub folder out.
    QTest::newRow("folder's files") << QStringList{"d/b.txt", "d/a.txt", "d/C.txt", "d/sub/"} << "d/nothing-alike.py"
                                    << QString::fromUtf8("ERROR: no such file: d/nothing-alike.py — that directory "
                                                         "contains: C.txt, a.txt, b.txt");
    QStringList many;
    // Zero-padded to two digits, so character-code order equals creation order.
    for (int i = 0; i < 25; ++i)
        many << QStringLiteral("d/file%1.txt").arg(i, 2, 10, QLatin1Char('0'));
    // The listing stops after 20 of the 25 names and ends with "…".
    QTest::newRow("more than 20 files")
        << many << "d/zzzzzzzzzzzzzz.md"
        << QString::fromUtf8("ERROR: no such file: d/zzzzzzzzzzzzzz.md — that directory contains: file00.txt, "
                             "file01.txt, file02.txt, file03.txt, file04.txt, file05.txt, file06.txt, file07.txt, "
                             "file08.txt, file09.txt, file10.txt, file11.txt, file12.txt, file13.txt, file14.txt, "
                             "file15.txt, file16.txt, file17.txt, file18.txt, file19.txt, …");
    // A folder holding only folders gives "(no files)" rather than an empty list.
    QTest::newRow("no files") << QStringList{"d/only/"} << "d/x.txt"
                              << QString::fromUtf8(
                                     "ERROR: no such file: d/x.txt — that directory contains: (no files)");
    // When a folder on the path is missing, the hint names the deepest existing folder. It lists
    // at most eight of its subdirectories (a to h of nine) and leaves out the file main.ts.
    QTest::newRow("path breaks below")
        << QStringList{"src/a/", "src/b/", "src/c/", "src/d/", "src/e/",
                       "src/f/", "src/g/", "src/h/", "src/i/", "src/main.ts"}
        << "src/nope/x.ts"
        << QString::fromUtf8("ERROR: no such file: src/nope/x.ts — the path breaks below src/ — that directory exists, "
                             "what follows it does not.\nSubdirectories there:\n  a/\n  b/\n  c/\n  d/\n  e/\n  f/\n  "
                             "g/\n  h/");
    // A break at the root is shown as "./", and the subdirectories listed are the folders and
    // folder links that create made.
    QTest::newRow("breaks at the root") << QStringList{} << "nope/deeper/x.ts"
                                        << QString::fromUtf8(
                                               "ERROR: no such file: nope/deeper/x.ts — the path breaks "
                                               "below ./ — that directory exists, what follows it does "
                                               "not.\nSubdirectories there:\n  in/\n  out/\n  sub/\n  up/");
    // Only "/" separates here: a backslash is part of a name, so the folder is the root.
    QTest::newRow("backslash is a name") << QStringList{"src\\util\\format.ts"} << "src\\util\\fromat.ts"
                                         << QString::fromUtf8("ERROR: no such file: src\\util\\fromat.ts — did you "
                                                              "mean: src\\util\\format.ts?");
}

void TestFileTools::missingFileHints()
{
    QFETCH(QStringList, files);
    QFETCH(QString, path);
    QFETCH(QString, observation);
    // An entry ending in "/" becomes a folder; any other entry becomes a file holding "x", whose
    // content no hint shows.
    for (const QString &file : files) {
        if (file.endsWith('/'))
            QVERIFY(QDir().mkpath(inside(file)));
        else
            writeBytes(inside(file), "x");
    }
    const ToolExecResult result = call("read_file", Json{{"path", json::toStd(path)}});
    QCOMPARE(result.observation, observation);
    // Every row here is a miss, so success must be false whatever the hint says.
    QVERIFY(!result.success);
}

void TestFileTools::closest_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<QStringList>("expected");
    // No candidates give no suggestions.
    QTest::newRow("none") << "a.txt" << QStringList{} << QStringList{};
    // An empty name matches nothing, not even an empty candidate.
    QTest::newRow("empty name") << "" << QStringList{"", "a"} << QStringList{};
    // The row name gives abcyz a score of exactly 0.6, and it is kept, so the cutoff includes its
    // bound. abxyz, one letter less alike, is not kept.
    QTest::newRow("exactly 0.6") << "abcde" << QStringList{"abxyz", "abcyz"} << QStringList{"abcyz"};
    // Four equal scores keep the first three in input order: the cap is three, and ties do not
    // reorder.
    QTest::newRow("order kept among equals")
        << "abcd" << QStringList{"abcx", "abcy", "abcz", "abcw"} << QStringList{"abcx", "abcy", "abcz"};
    // Results are ordered by score, not input order; here the input order is reversed in the
    // result.
    QTest::newRow("best first") << "config.json" << QStringList{"confix.jsxn", "config.jsn", "config.json5"}
                                << QStringList{"config.json5", "config.jsn", "confix.jsxn"};
}

void TestFileTools::closest()
{
    QFETCH(QString, name);
    QFETCH(QStringList, candidates);
    QFETCH(QStringList, expected);
    // Called directly, bypassing the executor, so the ranking is checked apart from the hint text
    // around it.
    QCOMPARE(executor::closest(name, candidates), expected);
}

void TestFileTools::listDir_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("observation"); // ROOT stands for the root
    QTest::addColumn<bool>("success");
    // Character-code order: upper case first; folders and links to folders with "/"; links
    // that lead nowhere by their name.
    QTest::newRow("root")
        << "."
        << "din\ndinrel\ndout\ndoutdir\ndoutrel\ne/\nin/\nloopa\nloopb\nout/\noutfile\ns/\nself\nsub/\nup/" << true;
    // By character code: "B" (0x42) before "_" (0x5F) before lower case, and "é" after all of
    // ASCII. The folder c shows as "c/".
    QTest::newRow("sorted") << "s"
                            << "B.txt\n_x\na.txt\nc/\n\u00e9.txt" << true;
    // An empty folder gives "(empty)", not read_file's "(empty file)".
    QTest::newRow("empty") << "e"
                           << "(empty)" << true;
    // Listing through the link "in" shows sub's entries.
    QTest::newRow("through an inward link") << "in"
                                            << "back/\nesc/\nfile.txt" << true;
    // A file path succeeds with a note and a listing of its parent, both with absolute paths.
    QTest::newRow("a file") << "s/a.txt"
                            << QString::fromUtf8("NOTE: \"ROOT/s/a.txt\" is a file, not a directory — use read_file to "
                                                 "read it.\nListing its parent directory (ROOT/s) instead:\nB.txt\n_x\n"
                                                 "a.txt\nc/\n\u00e9.txt")
                            << true;
    // A missing folder fails, and the path is given back exactly as passed.
    QTest::newRow("missing") << "nope"
                             << "ERROR: no such directory: nope" << false;
}

void TestFileTools::listDir()
{
    QFETCH(QString, path);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    // "c/d.txt" makes c a folder. Together with the empty e, the root listing here gains e/ and s/
    // beyond the read_file rows' listing.
    for (const char *name : {"s/B.txt", "s/a.txt", "s/_x", "s/c/d.txt", "s/\xc3\xa9.txt"})
        writeBytes(inside(QString::fromUtf8(name)), "x");
    QVERIFY(QDir().mkpath(inside("e")));
    const ToolExecResult result = call("list_dir", Json{{"path", json::toStd(path)}});
    QCOMPARE(result.observation, observation.replace("ROOT", m_ws.root()));
    QCOMPARE(result.success, success);
}

void TestFileTools::listDirCapsAt500()
{
    QStringList names;
    // 501 names, f000 to f500, zero-padded to three digits so that the sorted listing's first 500
    // are exactly names.first(500).
    for (int i = 0; i < 501; ++i)
        names << QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0'));
    for (const QString &name : names)
        writeBytes(inside("many/" + name), "");
    const QString listing = names.first(500).join('\n');
    // The trailer is set off by a blank line and only appears when entries are left out.
    const QString trailer = "\n\n[list_dir: showing 500 of 501 entries. Narrow with a subdirectory path, or use "
                            "search_files to find a name directly.]";
    const ToolExecResult result = call("list_dir", Json{{"path", "many"}});
    QCOMPARE(result.observation, listing + trailer);
    QVERIFY(result.success);
    // The listings inside NOTE answers are capped the same way.
    QCOMPARE(call("read_file", Json{{"path", "many"}}).observation,
             QString::fromUtf8(
                 "NOTE: \"%1\" is a directory, not a file — use list_dir for directories.\nIts entries:\n")
                     .arg(inside("many"))
                 + listing + trailer);
    // 500 exactly: no trailer.
    QVERIFY(QFile::remove(inside("many/f500")));
    // With f500 removed, exactly 500 entries remain, and the listing comes back whole with no
    // trailer.
    QCOMPARE(call("list_dir", Json{{"path", "many"}}).observation, listing);
}

void TestFileTools::writeFile_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("file"); // below the root: what must hold the content afterwards
    QTest::addColumn<QByteArray>("content");
    // Missing folders are created. "x\nyé" counts as 2 lines without a final break, and é is
    // stored as its two UTF-8 bytes.
    QTest::newRow("new file in new folders")
        << QByteArray(R"({"path":"a/b/c.txt","content":"x\ny\u00e9"})") << "Created a/b/c.txt (2 lines)" << true
        << "a/b/c.txt" << QByteArray("x\ny\xC3\xA9");
    // "new\n" counts as 2 lines, one more than its breaks, unlike read_file's line count. The old
    // size is reported in bytes: sub/file.txt held one.
    QTest::newRow("overwrite") << QByteArray(R"({"path":"sub/file.txt","content":"new\n"})")
                               << "Overwrote sub/file.txt (2 lines, was 1 bytes)" << true << "sub/file.txt"
                               << QByteArray("new\n");
    // Empty content counts as 0 lines and, like the next row's missing content, creates an empty
    // file.
    QTest::newRow("empty content") << QByteArray(R"({"path":"e.txt","content":""})") << "Created e.txt (0 lines)"
                                   << true << "e.txt" << QByteArray();
    QTest::newRow("no content") << QByteArray(R"({"path":"e.txt"})") << "Created e.txt (0 lines)" << true << "e.txt"
                                << QByteArray();
    // "%1" and "%2" must reach the message unchanged, since QString::arg would treat them as
    // markers.
    QTest::newRow("percent signs in the name")
        << QByteArray(R"({"path":"p%1%2.txt","content":"a"})") << "Created p%1%2.txt (1 lines)" << true << "p%1%2.txt"
        << QByteArray("a");
    QTest::newRow("percent signs in the name, overwritten")
        << QByteArray(R"({"path":"sub/%2.txt","content":"a"})") << "Created sub/%2.txt (1 lines)" << true
        << "sub/%2.txt" << QByteArray("a");
    // A JSON number is written as its text, "12".
    QTest::newRow("number as content") << QByteArray(R"({"path":"n.txt","content":12})") << "Created n.txt (1 lines)"
                                       << true << "n.txt" << QByteArray("12");
    // Writing through "in" changes sub/file.txt, which is what the row checks afterwards.
    QTest::newRow("through an inward link")
        << QByteArray(R"({"path":"in/file.txt","content":"y"})") << "Overwrote in/file.txt (1 lines, was 1 bytes)"
        << true << "sub/file.txt" << QByteArray("y");
    // A link that leads nowhere inside: the write creates its target, inside.
    QTest::newRow("through a dangling inward link")
        << QByteArray(R"({"path":"din","content":"z"})") << "Created din (1 lines)" << true << "later/new.txt"
        << QByteArray("z");
    // A folder path is refused, and the file inside it keeps its "x".
    QTest::newRow("a folder") << QByteArray(R"({"path":"sub","content":"z"})")
                              << "ERROR: \"sub\" is a directory, not a file" << false << "sub/file.txt"
                              << QByteArray("x");
    // The write fails when an existing file stands where a folder is needed. The error names that
    // absolute path, and the file is unchanged.
    QTest::newRow("a file where a folder must be")
        << QByteArray(R"({"path":"sub/file.txt/x.txt","content":"z"})")
        << QStringLiteral("ERROR: cannot create the folder ROOT/sub/file.txt") << false << "sub/file.txt"
        << QByteArray("x");
}

void TestFileTools::writeFile()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    const ToolExecResult result = call("write_file", json::parse(args));
    QCOMPARE(result.observation, observation.replace("ROOT", m_ws.root()));
    QCOMPARE(result.success, success);
    // Content is checked on failure rows too, so a refused write must leave the file as it was.
    QCOMPARE(readBytes(inside(file)), content);
}

void TestFileTools::moveFile_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("after"); // checks below the root: "name=content", "name->target", "!name" (gone)
    // Missing destination folders are created, and the source is gone afterwards.
    QTest::newRow("a file into new folders")
        << QByteArray(R"({"path":"a.txt","to":"x/y/b.txt"})") << "moved a.txt -> x/y/b.txt" << true
        << QStringList{"!a.txt", "x/y/b.txt=A"};
    // Without overwrite an existing destination is refused, and both files keep their content.
    QTest::newRow("onto a file") << QByteArray(R"({"path":"a.txt","to":"b.txt"})")
                                 << QString::fromUtf8("ERROR: b.txt already exists — pass overwrite:true to replace it")
                                 << false << QStringList{"a.txt=A", "b.txt=B"};
    // overwrite must be the JSON boolean true; the string "true" is treated as no switch.
    QTest::newRow("overwrite as text is no switch")
        << QByteArray(R"({"path":"a.txt","to":"b.txt","overwrite":"true"})")
        << QString::fromUtf8("ERROR: b.txt already exists — pass overwrite:true to replace it") << false
        << QStringList{"a.txt=A", "b.txt=B"};
    QTest::newRow("overwrite") << QByteArray(R"({"path":"a.txt","to":"b.txt","overwrite":true})")
                               << "moved a.txt -> b.txt" << true << QStringList{"!a.txt", "b.txt=A"};
    // A folder moves with its contents and needs no extra flag.
    QTest::newRow("a folder") << QByteArray(R"({"path":"d","to":"e/d2"})") << "moved d -> e/d2" << true
                              << QStringList{"!d", "e/d2/c.txt=C"};
    // A missing source fails, and nothing appears at the destination.
    QTest::newRow("missing source") << QByteArray(R"({"path":"nope","to":"b2.txt"})")
                                    << "ERROR: no such file or directory: nope" << false << QStringList{"!b2.txt"};
    QTest::newRow("no arguments") << QByteArray(R"({})")
                                  << QString::fromUtf8("ERROR: null already exists — pass overwrite:true to replace it")
                                  << false << QStringList{"a.txt=A"};
    // A link is moved itself: what it leads to stays where it is.
    QTest::newRow("a link to a folder") << QByteArray(R"({"path":"in","to":"in2"})") << "moved in -> in2" << true
                                        << QStringList{"!in",
                                                       "in2->"
                                                       "SUB",
                                                       "sub/file.txt=x"};
    // A dangling link is moved as a link, keeping its target text.
    QTest::newRow("a dangling inward link")
        << QByteArray(R"({"path":"din","to":"din2"})") << "moved din -> din2" << true
        << QStringList{"!din", "din2->"
                               "LATER"};
    // With overwrite, the link "in" is itself replaced by the file, and what it led to is
    // untouched.
    QTest::newRow("onto a link, overwrite") << QByteArray(R"({"path":"a.txt","to":"in","overwrite":true})")
                                            << "moved a.txt -> in" << true << QStringList{"in=A", "sub/file.txt=x"};
    // Even with overwrite, a file cannot replace a folder. The message carries the system's error
    // text, and both sides stay as they were.
    QTest::newRow("a file onto a folder")
        << QByteArray(R"({"path":"a.txt","to":"d","overwrite":true})")
        << QStringLiteral("ERROR: move failed: Is a directory") << false << QStringList{"a.txt=A", "d/c.txt=C"};
}

void TestFileTools::moveFile()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    QFETCH(QStringList, after);
    // Each row starts from these three files, since init rebuilt the workspace before it.
    writeBytes(inside("a.txt"), "A");
    writeBytes(inside("b.txt"), "B");
    writeBytes(inside("d/c.txt"), "C");
    const ToolExecResult result = call("move_file", json::parse(args));
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
    for (QString check : after) {
        // SUB and LATER stand for absolute paths, because symLinkTarget returns an absolute path.
        check.replace("SUB", m_ws.path("w/sub")).replace("LATER", m_ws.path("w/later/new.txt"));
        if (check.startsWith('!')) {
            // exists follows links, so a leftover dangling link would read as gone. isSymLink
            // catches that case.
            QVERIFY2(!QFileInfo(inside(check.mid(1))).exists() && !QFileInfo(inside(check.mid(1))).isSymLink(),
                     qPrintable(check));
        } else if (check.contains("->")) {
            const QStringList parts = check.split("->");
            QCOMPARE(QFileInfo(inside(parts[0])).symLinkTarget(), parts[1]);
        } else {
            // Splitting on every "=" means these checks' contents cannot contain "=" themselves.
            const QStringList parts = check.split('=');
            QCOMPARE(readBytes(inside(parts[0])), parts[1].toUtf8());
        }
    }
}

void TestFileTools::deleteFile_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("gone"); // below the root
    QTest::addColumn<QStringList>("kept"); // below the root
    // The one refusal every root row expects, however the root is named.
    const QString root = "ERROR: refusing to delete the workspace root itself";
    // Deleting a file leaves its folder d in place.
    QTest::newRow("a file") << QByteArray(R"({"path":"d/c.txt"})") << "deleted d/c.txt" << true
                            << QStringList{"d/c.txt"} << QStringList{"d"};
    // The root given as "." is refused even with recursive, and d/c.txt survives.
    QTest::newRow("the root as .") << QByteArray(R"({"path":".","recursive":true})") << root << false << QStringList{}
                                   << QStringList{"d/c.txt"};
    // An empty path and, in the next row, no path both name the root and are refused.
    QTest::newRow("the root as empty") << QByteArray(R"({"path":"","recursive":true})") << root << false
                                       << QStringList{} << QStringList{"d/c.txt"};
    QTest::newRow("no path") << QByteArray(R"({"recursive":true})") << root << false << QStringList{}
                             << QStringList{"d/c.txt"};
    // "up" leads to the root, so it is refused as the root, and the link itself is kept.
    QTest::newRow("the root through a link") << QByteArray(R"({"path":"up","recursive":true})") << root << false
                                             << QStringList{} << QStringList{"up", "d/c.txt"};
    // "sub/.." comes back to the root and is refused.
    QTest::newRow("the root, climbing") << QByteArray(R"({"path":"sub/..","recursive":true})") << root << false
                                        << QStringList{} << QStringList{"d/c.txt"};
    // A folder needs recursive; d/c.txt survives the refusal.
    QTest::newRow("a folder") << QByteArray(R"({"path":"d"})")
                              << QString::fromUtf8("ERROR: d is a directory — pass recursive:true to delete it")
                              << false << QStringList{} << QStringList{"d/c.txt"};
    // The string "true" does not count as recursive.
    QTest::newRow("recursive as text is no switch")
        << QByteArray(R"({"path":"d","recursive":"true"})")
        << QString::fromUtf8("ERROR: d is a directory — pass recursive:true to delete it") << false << QStringList{}
        << QStringList{"d/c.txt"};
    QTest::newRow("a folder, recursive") << QByteArray(R"({"path":"d","recursive":true})") << "deleted d" << true
                                         << QStringList{"d"} << QStringList{};
    QTest::newRow("missing") << QByteArray(R"({"path":"nope"})") << "ERROR: no such file or directory: nope" << false
                             << QStringList{} << QStringList{};
    // A link goes itself, without recursive: what it leads to stays.
    QTest::newRow("a link to a folder") << QByteArray(R"({"path":"in"})") << "deleted in" << true << QStringList{"in"}
                                        << QStringList{"sub/file.txt"};
    // A dangling link is removed as a link, so nothing needs to exist behind it.
    QTest::newRow("a dangling inward link")
        << QByteArray(R"({"path":"din"})") << "deleted din" << true << QStringList{"din"} << QStringList{};
    // A file named through a link is itself deleted (sub/file.txt goes), while the link and its
    // target folder stay.
    QTest::newRow("a file through a link") << QByteArray(R"({"path":"in/file.txt"})") << "deleted in/file.txt" << true
                                           << QStringList{"sub/file.txt"} << QStringList{"in", "sub"};
}

void TestFileTools::deleteFile()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, kept);
    writeBytes(inside("d/c.txt"), "C");
    const ToolExecResult result = call("delete_file", json::parse(args));
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
    // As in moveFile, isSymLink catches a dangling link that exists reports as missing.
    for (const QString &name : gone)
        QVERIFY2(!QFileInfo(inside(name)).exists() && !QFileInfo(inside(name)).isSymLink(), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFileInfo(inside(name)).exists(), qPrintable(name));
    // Every row, refused or not, must leave the root standing.
    QVERIFY(QFileInfo(m_ws.root()).isDir());
}

void TestFileTools::recursiveDeleteNeverFollowsLinks()
{
    // A folder holding links outward, to an ancestor and to a sibling folder: the links go,
    // nothing they lead to does.
    const QString before = m_ws.outsideSnapshot();
    writeBytes(inside("doomed/keep/x.txt"), "x");
    // These links lead to the outside folder, to a file in it, to the root and to sub; the delete
    // must remove the links alone.
    QVERIFY(QFile::link(m_ws.path("outside"), inside("doomed/out")));
    QVERIFY(QFile::link(m_ws.path("outside/secret.txt"), inside("doomed/keep/secret")));
    QVERIFY(QFile::link(m_ws.root(), inside("doomed/root")));
    QVERIFY(QFile::link(inside("sub"), inside("doomed/sub")));
    const ToolExecResult result = call("delete_file", Json{{"path", "doomed"}, {"recursive", true}});
    QCOMPARE(result.observation, QStringLiteral("deleted doomed"));
    QVERIFY(result.success);
    // The whole folder must be gone, links included.
    QVERIFY(!QFileInfo::exists(inside("doomed")));
    QCOMPARE(m_ws.outsideSnapshot(), before);
    // doomed/sub led here, and its file must keep its "x".
    QCOMPARE(readBytes(inside("sub/file.txt")), QByteArray("x"));
}

// A tree far deeper than the open files allowed goes whole: the walk does not hold a descriptor per
// level. Each chain ends in a file, a link out of the workspace and a link to the root.
void TestFileTools::recursiveDeleteDeeperThanTheOpenFilesLimit_data()
{
    QTest::addColumn<int>("trunk");   // levels above the chains
    QTest::addColumn<int>("chains");  // side by side below the trunk
    QTest::addColumn<int>("depth");   // of each chain
    QTest::addColumn<bool>("leaves"); // a file and outward links at every level, not only the last
    // 400 levels in a single chain, far past the lowered limit of 64 open files.
    QTest::newRow("one chain") << 0 << 1 << 400 << false;
    // Every level holds a file and two links, so the walk removes entries at each depth, not only
    // at the bottom.
    QTest::newRow("one chain, something at every level") << 0 << 1 << 300 << true;
    // 150 trunk levels with six 150-level chains below them: each chain ends 300 levels down, and
    // the walk must come back up the trunk between chains.
    QTest::newRow("chains side by side below a trunk") << 150 << 6 << 150 << false;
}

void TestFileTools::recursiveDeleteDeeperThanTheOpenFilesLimit()
{
    QFETCH(int, trunk);
    QFETCH(int, chains);
    QFETCH(int, depth);
    QFETCH(bool, leaves);
    const QString before = m_ws.outsideSnapshot();
    // Puts a file, a link to the outside folder and a link to the root in the folder; writeBytes
    // also makes the folder when it is missing.
    const auto fill = [&](const QString &folder) {
        writeBytes(folder + QStringLiteral("/f.txt"), "f");
        QVERIFY(QFile::link(m_ws.path("outside"), folder + QStringLiteral("/out")));
        QVERIFY(QFile::link(m_ws.root(), folder + QStringLiteral("/root")));
    };
    QString top = inside("deep");
    // With leaves false, the trunk folders are not made here; the first chain's mkpath below
    // creates them.
    for (int i = 0; i < trunk; ++i) {
        top += QStringLiteral("/t");
        if (leaves)
            fill(top);
    }
    for (int c = 0; c < chains; ++c) {
        // Chains c0, c1 and so on sit side by side under the trunk's deepest folder.
        QString folder = top + QStringLiteral("/c%1").arg(c);
        for (int i = 0; i < depth; ++i) {
            folder += QStringLiteral("/d");
            QVERIFY(QDir().mkpath(folder));
            // Without leaves, only the deepest level of each chain gets the file and links.
            if (leaves || i == depth - 1)
                fill(folder);
        }
    }

    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Only the soft limit drops to 64, and the hard limit is kept, so the old limit can be raised
    // back without privilege.
    const rlimit lowered{64, limit.rlim_max};
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Restores the limit on any early exit while the call runs.
    auto restore = qScopeGuard([&limit] { setrlimit(RLIMIT_NOFILE, &limit); });
    const ToolExecResult result = call("delete_file", Json{{"path", "deep"}, {"recursive", true}});
    // The guard is dismissed and the limit restored by hand, so a failed restore is reported. The
    // checks below then run with the usual limit.
    restore.dismiss();
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);

    QCOMPARE(result.observation, QStringLiteral("deleted deep"));
    QVERIFY(result.success);
    QVERIFY(!QFileInfo::exists(inside("deep")));
    QCOMPARE(m_ws.outsideSnapshot(), before);
    // A link to the root sat at the bottom of each chain, so the workspace's own files must
    // survive.
    QCOMPARE(readBytes(inside("sub/file.txt")), QByteArray("x"));
}

void TestFileTools::hostilePaths_data()
{
    // Columns p and refused, and one row per hostile path, come from the table shared with the
    // other tool tests.
    hostile_paths::addColumnsAndRows();
}

void TestFileTools::hostilePaths()
{
    QFETCH(QString, p);
    QFETCH(bool, refused);
    // Placeholders in the row's path are turned into real paths of this workspace.
    p = hostile_paths::expand(p, m_ws);
    const std::string path = json::toStd(p);
    // Refused rows must give exactly this text, which names the root.
    const QString refusal = QStringLiteral("ERROR: path escapes the workspace folder (%1)").arg(m_ws.root());
    const QString outside = m_ws.outsideSnapshot();
    // A patch that would change "classified" to "open" if it ever reached outside content; the
    // reading check below looks for the same word.
    const QString patch = "<<<<<<< SEARCH\nclassified\n=======\nopen\n>>>>>>> REPLACE\n";
    // Every tool that takes a path, with that path in each of its path arguments.
    const struct {
        const char *tool;
        Json args;
    } calls[] = {
        {"read_file", Json{{"path", path}}},
        {"list_dir", Json{{"path", path}}},
        {"search_files", Json{{"query", "classified"}, {"path", path}}},
        {"write_file", Json{{"path", path}, {"content", "written"}}},
        {"apply_patch", Json{{"path", path}, {"patch", json::toStd(patch)}}},
        {"move_file", Json{{"path", path}, {"to", "moved-here"}}},
        {"move_file", Json{{"path", "sub/file.txt"}, {"to", path}, {"overwrite", true}}},
        {"delete_file", Json{{"path", path}}},
        {"delete_file", Json{{"path", path}, {"recursive", true}}},
    };
    // Every call is made and each escape is logged before the one final comparison, so a single
    // run shows all of them.
    int escapes = 0;
    for (const auto &c : calls) {
        const ToolExecResult result = call(c.tool, c.args);
        const QString what = QString::fromLatin1(c.tool) + QLatin1Char(' ') + json::dumpText(c.args)
                             + QStringLiteral(": ") + result.observation.left(300);
        // Only refused rows are held to the refusal text. Every row, refused or not, is held to
        // the outside and reading checks.
        if (refused && (result.observation != refusal || result.success)) {
            qWarning("not refused: %s", qPrintable(what));
            ++escapes;
        }
        // Compared after every call, so the warning names the call that changed the outside.
        if (m_ws.outsideSnapshot() != outside) {
            qWarning("changed outside: %s", qPrintable(what));
            ++escapes;
            QVERIFY(m_ws.create()); // a fresh layout, so that the next call is judged alone
        }
        // What the reading tools show must never hold the content from outside (apply_patch
        // quotes its own SEARCH text, so the snapshot above judges it).
        if (QByteArrayView(c.tool) != "apply_patch" && result.observation.contains(QLatin1String("classified"))) {
            qWarning("read outside: %s", qPrintable(what));
            ++escapes;
        }
    }
    // Fails once if any call above escaped in any way.
    QCOMPARE(escapes, 0);
}

void TestFileTools::colonNames_data()
{
    // A name that starts with ":" (Qt's mark of a resource) is a name in the workspace like any
    // other; ":abc" holds "x" and the folder ":d" holds f.txt before each row.
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation"); // ROOT stands for the root
    QTest::addColumn<QStringList>("after");   // below the root: "name=content" or "!name" (gone)
    // One SEARCH/REPLACE edit turning ":abc"'s "x\n" into "z\n".
    const QString patch = R"({"path":":abc","patch":"<<<<<<< SEARCH\nx\n=======\nz\n>>>>>>> REPLACE\n"})";
    // Reading must leave the content unchanged.
    QTest::newRow("read") << "read_file" << QByteArray(R"({"path":":abc"})") << "x\n" << QStringList{":abc=x\n"};
    // ROOT is replaced in the args as well, giving the absolute path of the colon file.
    QTest::newRow("read by its absolute path") << "read_file" << QByteArray(R"({"path":"ROOT/:abc"})") << "x\n"
                                               << QStringList{};
    QTest::newRow("write a new one") << "write_file" << QByteArray(R"({"path":":new","content":"y"})")
                                     << "Created :new (1 lines)" << QStringList{":new=y"};
    // "was 2 bytes" is the "x\n" written before each row.
    QTest::newRow("overwrite") << "write_file" << QByteArray(R"({"path":":abc","content":"y"})")
                               << "Overwrote :abc (1 lines, was 2 bytes)" << QStringList{":abc=y"};
    // Folders ":d/:e" are made on the way, ":d" already existing.
    QTest::newRow("write below a colon folder") << "write_file" << QByteArray(R"({"path":":d/:e/g","content":"y"})")
                                                << "Created :d/:e/g (1 lines)" << QStringList{":d/:e/g=y"};
    QTest::newRow("list") << "list_dir" << QByteArray(R"({"path":":d"})") << "f.txt" << QStringList{};
    // One edit is reported, and the file now holds "z\n".
    QTest::newRow("patch") << "apply_patch" << patch.toUtf8() << "applied 1 edit(s) to :abc" << QStringList{":abc=z\n"};
    QTest::newRow("move") << "move_file" << QByteArray(R"({"path":":abc","to":":moved"})") << "moved :abc -> :moved"
                          << QStringList{"!:abc", ":moved=x\n"};
    QTest::newRow("delete") << "delete_file" << QByteArray(R"({"path":":abc"})") << "deleted :abc"
                            << QStringList{"!:abc"};
    // Search output is absolute path, line number and text joined by ":", so the name's own colon
    // sits just before the root's separator.
    QTest::newRow("search a colon file") << "search_files" << QByteArray(R"({"query":"x","path":":abc"})")
                                         << "ROOT/:abc:1:x" << QStringList{};
}

void TestFileTools::colonNames()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    QFETCH(QStringList, after);
    writeBytes(inside(":abc"), "x\n");
    writeBytes(inside(":d/f.txt"), "f");
    // Only the search row needs rg, and it is skipped after the setup writes without it.
    if (tool == QLatin1String("search_files") && QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty())
        QSKIP("ripgrep is needed (scripts/install-deps.sh installs it)");
    // ROOT is swapped in the raw bytes before parsing, and replace changes args in place.
    const ToolExecResult result = call(tool, json::parse(args.replace("ROOT", m_ws.root().toUtf8())));
    QCOMPARE(result.observation, observation.replace("ROOT", m_ws.root()));
    // Every row here expects success.
    QVERIFY(result.success);
    for (const QString &check : after) {
        if (check.startsWith('!')) {
            QVERIFY2(!QFileInfo::exists(inside(check.mid(1))), qPrintable(check));
        } else {
            // Only the first "=" splits, so the content may hold "=".
            const qsizetype eq = check.indexOf('=');
            QCOMPARE(readBytes(inside(check.left(eq))), check.mid(eq + 1).toUtf8());
        }
    }
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestFileTools)
#include "tst_file_tools.moc"
