/*
 * Tests the edit-block patch engine. Each golden case folder feeds its input and patch through
 * applyPatch. The test then checks either the exact output bytes and the applied count, or the
 * exact refusal text. Smaller tests pin the pieces around applyPatch: block parsing,
 * leading-whitespace extraction, reindenting a replacement to the matched lines, the throwing
 * engine beneath it, and fuzzyReplace finding no match. Files are read as raw bytes and decoded
 * with any leading byte order mark kept, so a mark in an input must also appear in the expected
 * bytes.
 */
#include "services/executor/edit_blocks.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QTest>

namespace {

// BX_TEST_DATA_DIR is a string-literal macro pasted directly before the suffix. Each subfolder of
// the result is one golden case.
QString goldenDir()
{
    return QStringLiteral(BX_TEST_DATA_DIR "/edit_blocks");
}

// Returns an empty array when the file can't be opened, so an unreadable expected or refusal file
// compares as empty instead of failing here.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// As the tool reads a file: a byte order mark is kept as a character, not dropped by the decoder.
QString decode(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

} // namespace

class TestEditBlocks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each folder under data/edit_blocks is one case: "input" (the file), "patch", and either
    // "expected" with "applied" (the new file, byte for byte, and the count) or "refusal" (the
    // text the agent reads after "ERROR: ").
    void golden_data()
    {
        QTest::addColumn<QString>("dir");
        // Subfolders are listed by name, so rows run in alphabetical order. An empty list fails
        // with the folder path as the message, so a wrong data path can't pass silently with zero
        // rows.
        const QStringList cases = QDir(goldenDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        QVERIFY2(!cases.isEmpty(), qPrintable(goldenDir()));
        for (const QString &name : cases)
            QTest::newRow(qPrintable(name)) << goldenDir() + QLatin1Char('/') + name;
    }

    void golden()
    {
        QFETCH(QString, dir);
        // Both files must exist, because readBytes alone would turn a missing file into an empty
        // string and hide the mistake.
        QVERIFY(QFile::exists(dir + QStringLiteral("/input")));
        QVERIFY(QFile::exists(dir + QStringLiteral("/patch")));
        const QString input = decode(readBytes(dir + QStringLiteral("/input")));
        const QString patch = decode(readBytes(dir + QStringLiteral("/patch")));

        const edit_blocks::Outcome outcome = edit_blocks::applyPatch(input, patch);
        // Only the presence of a refusal file picks the branch; expected and applied are not read
        // in that case.
        if (QFile::exists(dir + QStringLiteral("/refusal"))) {
            // If the patch wrongly applied, the failure message shows the text it produced.
            QVERIFY2(!outcome.ok(), qPrintable(outcome.ok() ? outcome.result->text : QString()));
            QCOMPARE(outcome.refusal, decode(readBytes(dir + QStringLiteral("/refusal"))));
        } else {
            QVERIFY2(outcome.ok(), qPrintable(outcome.refusal));
            // Compared as UTF-8 bytes, so line endings and a kept byte order mark must match
            // exactly.
            QCOMPARE(outcome.result->text.toUtf8(), readBytes(dir + QStringLiteral("/expected")));
            // The applied file must hold exactly the decimal digits, with no trailing newline or
            // blank, since it is compared as text with QString::number.
            QCOMPARE(QString::number(outcome.result->applied), QString::fromUtf8(readBytes(dir + "/applied")));
            QVERIFY(outcome.refusal.isEmpty());
        }
    }

    // Sections keep their lines as written: blanks and a CRLF patch's "\r" stay, the markers go.
    void parseKeepsSectionText()
    {
        const QList<edit_blocks::Block> blocks = edit_blocks::parseEditBlocks(
            QStringLiteral("intro\r\n<<<<<<< SEARCH\r\n  a \r\n\r\nb\r\n=======\r\n\tc\r\n>>>>>>> REPLACE\r\ntail"));
        QCOMPARE(blocks.size(), 1);
        // Lines split on '\n' keep their '\r', and the newline before the divider goes with the
        // marker. Text before the first marker and after the last, intro and tail, belongs to no
        // block.
        QCOMPARE(blocks.at(0).search, QStringLiteral("  a \r\n\r\nb\r"));
        QCOMPARE(blocks.at(0).replace, QStringLiteral("\tc\r"));
    }

    void parseRefusesWithMessage()
    {
        try {
            edit_blocks::parseEditBlocks(QStringLiteral("<<<<<<< SEARCH\nx\n"));
            QFAIL("no refusal");
        } catch (const edit_blocks::EditError &e) {
            QCOMPARE(e.message, QStringLiteral("unterminated SEARCH block (missing a '=======' divider)"));
        }
    }

    void leadWs_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("lead");
        QTest::newRow("spaces") << QStringLiteral("    x = 1") << QStringLiteral("    ");
        QTest::newRow("tabs and spaces") << QStringLiteral("\t  x") << QStringLiteral("\t  ");
        // Trailing whitespace is not lead, so 'x ' gives an empty string.
        QTest::newRow("none") << QStringLiteral("x ") << QString();
        // A line of only whitespace, '\r' included, is returned whole.
        QTest::newRow("blank is all lead") << QStringLiteral(" \t \r") << QStringLiteral(" \t \r");
        QTest::newRow("empty") << QString() << QString();
    }

    void leadWs()
    {
        QFETCH(QString, line);
        QFETCH(QString, lead);
        QCOMPARE(edit_blocks::leadWs(line), lead);
    }

    void reindent_data()
    {
        // Columns: replace is the REPLACE text, search the SEARCH text, and matched the file lines
        // found for each SEARCH line; expected is the shifted replace text split into lines. In
        // the first row the SEARCH line '  x' was matched as '      x', four spaces more, so '  a'
        // becomes '      a' while the empty replace line stays empty.
        QTest::addColumn<QString>("replace");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("matched");
        QTest::addColumn<QStringList>("expected");
        // The first non-blank SEARCH line sets the shift, blank lines before it included.
        QTest::newRow("leading blank search line")
            << QStringLiteral("  a\n\n  b") << QStringLiteral("\n  x")
            << QStringList{QString(), QStringLiteral("      x")}
            << QStringList{QStringLiteral("      a"), QString(), QStringLiteral("      b")};
        // The matched line has the same lead as the SEARCH line, so nothing shifts and the
        // whitespace-only replace line '  ' is kept as written.
        QTest::newRow("same indentation keeps blanks")
            << QStringLiteral("  a\n  \n  b") << QStringLiteral("  x") << QStringList{QStringLiteral("  x")}
            << QStringList{QStringLiteral("  a"), QStringLiteral("  "), QStringLiteral("  b")};
        // When every SEARCH line is blank there is no lead to measure, so the replace lines come
        // back unshifted.
        QTest::newRow("all blank search")
            << QStringLiteral("a\n b") << QStringLiteral("  \n") << QStringList{QStringLiteral("    "), QString()}
            << QStringList{QStringLiteral("a"), QStringLiteral(" b")};
        // The matched line's extra lead, a tab, is prepended to each replace line with inner
        // indentation kept, so '  b' becomes '\t  b'.
        QTest::newRow("unindented search gains")
            << QStringLiteral("a\n  b") << QStringLiteral("x") << QStringList{QStringLiteral("\tx")}
            << QStringList{QStringLiteral("\ta"), QStringLiteral("\t  b")};
    }

    void reindent()
    {
        QFETCH(QString, replace);
        QFETCH(QString, search);
        QFETCH(QStringList, matched);
        QFETCH(QStringList, expected);
        QCOMPARE(edit_blocks::reindent(replace, search, matched), expected);
    }

    // The engine on its own, as the tool's frame calls it: a refusal is thrown there and turned
    // into text only by applyPatch.
    void applyEditBlocksThrowsWhereApplyPatchAnswers()
    {
        const QString patch = QStringLiteral("<<<<<<< SEARCH\nzz\n=======\ny\n>>>>>>> REPLACE\n");
        // 'zz' does not occur in 'a\n', so the engine throws EditError rather than returning
        // refusal text.
        QVERIFY_THROWS_EXCEPTION(edit_blocks::EditError, edit_blocks::applyEditBlocks(QStringLiteral("a\n"), patch));
        const edit_blocks::EditResult r = edit_blocks::applyEditBlocks(QStringLiteral("zz\n"), patch);
        QCOMPARE(r.text, QStringLiteral("y\n"));
        QCOMPARE(r.applied, 1);
    }

    void fuzzyReplaceFindsNothing()
    {
        // A search with more lines than the text, or an empty text, yields no replacement.
        QVERIFY(!edit_blocks::fuzzyReplace(QStringLiteral("a\nb"), QStringLiteral("a\nb\nc"), QStringLiteral("x")));
        QVERIFY(!edit_blocks::fuzzyReplace(QString(), QStringLiteral("a"), QStringLiteral("x")));
    }
};

QTEST_GUILESS_MAIN(TestEditBlocks)
#include "tst_edit_blocks.moc"
