/*
 * Tests the Markdown kit: MarkdownDocument turns Markdown text into a QTextDocument, MarkdownView
 * shows one with copy buttons and a "Show all" button, and MarkdownSlicer brings a long text into
 * a document in slices. Most tests build the same text in two ways and compare the results:
 * streamed by prefixes, appended by parts, sliced, or measured at another width, against a fresh
 * build laid out at that width. The helpers at the top flatten a QTextDocument into strings so
 * that two builds can be compared block by block. Other tests cover the limits: deep nesting,
 * giant texts held back behind a notice, and caps on table rows, code blocks and styled runs. init
 * resets the theme, language and direction before every test, because several tests switch to
 * dark, Arabic or right-to-left.
 */
#include "core/i18n/strings.h"
#include "kit_fixture.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"
#include "waits.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextList>
#include <QTextTable>
#include <QVBoxLayout>

namespace {

// Covers most block and inline constructs in one text: headings, emphasis, a link, inline code,
// strike-out, a numbered list with a nested bullet list, task items, a fenced code block with a
// language, a nested quote, an aligned table, a rule, raw HTML, an image, indented code and a bare
// address. ordinaryTextIsNotLimited expects 3 table rows from it (the head plus two), and
// viewSizesToItsContent expects 2 copy buttons (the fence and the indented block).
const QString kSample = QStringLiteral(
    "# Deploying the service\n"
    "\n"
    "The build runs in **three** steps; see the [guide](https://example.com/guide) and `make deploy`.\n"
    "A second line of the *same* paragraph with ~~old~~ text.\n"
    "\n"
    "## Steps\n"
    "\n"
    "1. Install the tools\n"
    "2. Run the tests\n"
    "   - unit tests\n"
    "   - the `e2e` suite\n"
    "3. Ship it\n"
    "\n"
    "- [x] tests pass\n"
    "- [ ] changelog written\n"
    "\n"
    "```python\n"
    "def main(args):\n"
    "    # the entry point\n"
    "    return run(\"deploy\", count=3)\n"
    "```\n"
    "\n"
    "> Note: keep the old release until the new one answers.\n"
    ">\n"
    "> > A nested remark.\n"
    "\n"
    "| Step | Time | Result |\n"
    "|:-----|-----:|:------:|\n"
    "| build | 12 s | ok |\n"
    "| test | 40 s | ok |\n"
    "\n"
    "---\n"
    "\n"
    "<b>raw</b> html stays text, and ![a diagram](file:///etc/passwd) is never loaded.\n"
    "\n"
    "    indented code\n"
    "\n"
    "### Done\n"
    "Visit https://example.org for more.\n");

// The right-to-left counterpart, with Latin inline code, a link, a bash fence, a quote and a table
// of a head and one row, which gives the 2 rows ordinaryTextIsNotLimited expects.
// codeStaysLeftToRight relies on its fence and its `make deploy` run staying left to right.
const QString kArabicSample = QStringLiteral(
    "# نشر الخدمة\n"
    "\n"
    "يعمل البناء في **ثلاث** خطوات؛ شغّل `make deploy` ثم راجع [الدليل](https://example.com/guide).\n"
    "\n"
    "1. ثبّت الأدوات\n"
    "2. شغّل الاختبارات\n"
    "\n"
    "```bash\n"
    "cd /srv/app && ./deploy.sh --env prod # the release\n"
    "```\n"
    "\n"
    "> ملاحظة: أبقِ الإصدار القديم حتى يجيب الجديد.\n"
    "\n"
    "| الخطوة | الوقت |\n"
    "|---|---|\n"
    "| build | 12 s |\n");

// Constructs whose meaning a later line changes: a paragraph that becomes a heading, a list that
// becomes loose, table rows, lazy lines, a fence, raw HTML and a late link definition.
const QString kTricky = QStringLiteral("Intro paragraph\n"
                                       "continued lazily\n"
                                       "===\n"
                                       "\n"
                                       "- a\n"
                                       "- b\n"
                                       "\n"
                                       "- c, the list is loose now\n"
                                       "  more of c\n"
                                       "\n"
                                       "| x | y |\n"
                                       "|---|---|\n"
                                       "| 1 | 2 |\n"
                                       "|\n"
                                       "| 3 | 4 |\n"
                                       "\n"
                                       "``` with `info`\n"
                                       "code\n"
                                       "```\n"
                                       "\n"
                                       "<div>\n"
                                       "html block\n"
                                       "</div>\n"
                                       "\n"
                                       "> quote\n"
                                       "lazy line\n"
                                       "---\n"
                                       "1) one\n"
                                       "2) two\n"
                                       "\n"
                                       "See [ref] here.\n"
                                       "\n"
                                       "[ref]: https://example.com\n"
                                       "hard  \n"
                                       "break\n");

// Everything a reader sees of a document, block by block and run by run: text, block kind and
// spacing, list and table membership, and each run's colours and font.
QString structure(QTextDocument *doc)
{
    // One string per block, so the line numbers of two documents' outputs line up with their block
    // numbers.
    QStringList out;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const QTextBlockFormat bf = b.blockFormat();
        // The header records heading level, indent, left, right, top and bottom margins, layout
        // direction as an int, and line height. For example, a level-2 heading with indent 1
        // starts "[h2 i1".
        QString line = QStringLiteral("[h%1 i%2 l%3 r%4 t%5 b%6 d%7 lh%8")
                           .arg(bf.headingLevel())
                           .arg(bf.indent())
                           .arg(bf.leftMargin())
                           .arg(bf.rightMargin())
                           .arg(bf.topMargin())
                           .arg(bf.bottomMargin())
                           .arg(int(bf.layoutDirection()))
                           .arg(bf.lineHeight());
        // The list part records the list style as an int, the list indent and the item's index;
        // QTextList::itemNumber counts from 0, so a list's first item shows "#0".
        if (QTextList *list = b.textList())
            line += QStringLiteral(" list%1/%2#%3")
                        .arg(int(list->format().style()))
                        .arg(list->format().indent())
                        .arg(list->itemNumber(b));
        // A cursor at the block's start reports the table the block sits in, if there is one. The
        // cell's row and column then place the block inside that table.
        QTextCursor c(b);
        if (QTextTable *table = c.currentTable())
            line += QStringLiteral(" cell%1,%2").arg(table->cellAt(c).row()).arg(table->cellAt(c).column());
        line += u']';
        // Each fragment is a run of uniform character format, so a bold word between plain words
        // adds three braces.
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QTextCharFormat cf = f.charFormat();
            // The first arg call fills %1 to %3 with the text and the foreground and background
            // colour names; each later call fills the next lowest placeholder with the weight,
            // italic, strike-out, anchor target and point size.
            line += QStringLiteral("{%1|%2|%3|%4|%5|%6|%7|%8}")
                        .arg(f.text(), cf.foreground().color().name(), cf.background().color().name())
                        .arg(cf.fontWeight())
                        .arg(cf.fontItalic())
                        .arg(cf.fontStrikeOut())
                        .arg(cf.anchorHref())
                        .arg(cf.fontPointSize());
        }
        out << line;
    }
    // Joined with line feeds so that differenceFromFresh can split the result back into one entry
    // per block.
    return out.join(u'\n');
}

// What tells a document from a fresh build of the same text: the first block whose structure
// differs, or a code block's text or place; empty when none does.
QString differenceFromFresh(const MarkdownDocument &live, const MarkdownDocument &fresh)
{
    // Structure is compared first, because a code block's rect only means something when the
    // blocks above it match.
    const QStringList got = structure(live.document()).split(u'\n');
    const QStringList want = structure(fresh.document()).split(u'\n');
    if (got != want) {
        qsizetype i = 0;
        // Finds the first index where the two lists differ, or the shorter list's length when one
        // list is a prefix of the other.
        while (i < got.size() && i < want.size() && got[i] == want[i])
            ++i;
        // QStringList::value returns an empty string past the end. So if the live document has 5
        // blocks and the fresh one has 4 equal ones, the report reads "block 4", with the live
        // line against an empty want.
        return QStringLiteral("block %1:\n got  %2\n want %3").arg(i).arg(got.value(i), want.value(i));
    }
    // The code block lists are compared by count, then by text and rectangle in order, because a
    // copy button's place follows the rect.
    const QList<MarkdownDocument::CodeBlock> liveCode = live.codeBlocks();
    const QList<MarkdownDocument::CodeBlock> freshCode = fresh.codeBlocks();
    if (liveCode.size() != freshCode.size())
        return QStringLiteral("%1 code blocks, fresh %2").arg(liveCode.size()).arg(freshCode.size());
    for (qsizetype i = 0; i < liveCode.size(); ++i)
        if (liveCode[i].code != freshCode[i].code || liveCode[i].rect != freshCode[i].rect)
            return QStringLiteral("code block %1 differs").arg(i);
    // An empty string means no difference, which is what callers test with isEmpty.
    return {};
}

// The visible text blocks, each by kind: h1..h6, code, li (a list item), cell, quote, rule or p.
QString kinds(QTextDocument *doc)
{
    // The order of the checks matters. Table cells come first because a cell may be empty. Rules
    // come next because a rule's block has no text and would otherwise be skipped as empty.
    QStringList out;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const QTextBlockFormat bf = b.blockFormat();
        QTextCursor c(b);
        if (c.currentTable())
            out << QStringLiteral("cell");
        else if (bf.lineHeightType() == QTextBlockFormat::FixedHeight && bf.lineHeight() == 1)
            out << QStringLiteral("rule");
        else if (b.text().isEmpty())
            continue;
        else if (bf.headingLevel() > 0)
            out << QStringLiteral("h%1").arg(bf.headingLevel());
        else if (bf.property(QTextFormat::UserProperty).toBool())
            out << QStringLiteral("code");
        else if (b.textList())
            out << QStringLiteral("li");
        else if (bf.leftMargin() > 0)
            out << QStringLiteral("quote");
        else
            out << QStringLiteral("p");
    }
    return out.join(u' ');
}

QString plain(const MarkdownDocument &doc)
{
    // Trimmed so that leading or trailing empty blocks do not change what the tests compare.
    return doc.document()->toPlainText().trimmed();
}

bool hasImage(QTextDocument *doc)
{
    // Every fragment of every block is checked for an image format, so one inline image anywhere
    // returns true.
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                return true;
    return false;
}

// The point at the middle of the first occurrence of a text in a view.

} // namespace

// Each private slot is one test; a slot ending in _data supplies the rows for the slot of the same
// name. Qt Test calls init before each test function.
class TestMarkdownView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void elements_data();
    void elements();
    void codeBlocksComeFromFencesOnly();
    void agentTextIsNeverMarkup();
    void deepNestingIsCapped_data();
    void deepNestingIsCapped();
    void streamingEqualsAFreshBuild();
    void streamingRebuildsOnlyTheTail();
    void partsEqualAFreshBuild_data();
    void partsEqualAFreshBuild();
    void openBlockGrowsAsAFreshBuild_data();
    void openBlockGrowsAsAFreshBuild();
    void emphasisRunsAreHeldBackAtTheirLimit_data();
    void emphasisRunsAreHeldBackAtTheirLimit();
    void heightsAtOtherWidthsEqualAFreshLayout_data();
    void heightsAtOtherWidthsEqualAFreshLayout();
    void viewHeightsLeaveItsLayoutAlone();
    void styleFollowsTheTheme();
    void linksAreReportedNotOpened();
    void codeStaysLeftToRight();
    void copyCodeEndsAfterTheFirstTap();
    void copyAnswerEndsAfterTheLastTap();
    void viewSizesToItsContent();
    void unbrokenRunsCopyAsWritten_data();
    void unbrokenRunsCopyAsWritten();
    void giantTextIsHeldBack_data();
    void giantTextIsHeldBack();
    void heldBackRestFollowsAGrowingText();
    void heldBackTextIsCutAtItsFirstLimit_data();
    void heldBackTextIsCutAtItsFirstLimit();
    void heldBackHeightsAtOtherWidthsEqualAFreshLayout_data();
    void heldBackHeightsAtOtherWidthsEqualAFreshLayout();
    void ordinaryTextIsNotLimited_data();
    void ordinaryTextIsNotLimited();
    void rightToLeftRowsShareTheirBaseline();
    void screenshots_data();
    void screenshots();
    void heldBackScreenshots_data();
    void heldBackScreenshots();
};

void TestMarkdownView::init()
{
    // The theme, language and direction are reset here, not at the end of the tests. A failed
    // check returns early and skips a test's own restore, and the next test would then start in
    // dark, Arabic or right-to-left.
    theme::apply(theme::buildLightTheme());
    L10nX::setLanguage(QStringLiteral("en"));
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

void TestMarkdownView::elements_data()
{
    // Each row gives a Markdown text, the expected kinds string from kinds(), and the document's
    // trimmed plain text.
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("expectedKinds");
    QTest::addColumn<QString>("expectedText");
    QTest::newRow("headings") << QStringLiteral("# One\n## Two\n###### Six\n\ntext") << QStringLiteral("h1 h2 h6 p")
                              << QStringLiteral("One\nTwo\nSix\ntext");
    QTest::newRow("setext heading") << QStringLiteral("Title\n=====") << QStringLiteral("h1")
                                    << QStringLiteral("Title");
    QTest::newRow("bullets") << QStringLiteral("- a\n- b") << QStringLiteral("li li") << QStringLiteral("a\nb");
    QTest::newRow("numbers") << QStringLiteral("1. a\n2. b") << QStringLiteral("li li") << QStringLiteral("a\nb");
    // A numbered list that starts at three shows as two paragraphs that keep their written
    // numbers, so both the kinds and the text show "3." and "4.".
    QTest::newRow("numbers from three") << QStringLiteral("3. a\n4. b") << QStringLiteral("p p")
                                        << QStringLiteral("3. a\n4. b");
    QTest::newRow("nested list") << QStringLiteral("- a\n  - b\n- c") << QStringLiteral("li li li")
                                 << QStringLiteral("a\nb\nc");
    // Task items become paragraphs that start with a ballot box, U+2611 checked or U+2610 empty,
    // in place of the "[x]" and "[ ]" markers.
    QTest::newRow("tasks") << QStringLiteral("- [x] done\n- [ ] todo") << QStringLiteral("p p")
                           << QStringLiteral("\u2611 done\n\u2610 todo");
    QTest::newRow("table") << QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |") << QStringLiteral("cell cell cell cell")
                           << QStringLiteral("a\nb\n1\n2");
    QTest::newRow("quote") << QStringLiteral("> quoted\n\nafter") << QStringLiteral("quote p")
                           << QStringLiteral("quoted\nafter");
    // The rule adds an empty line to the plain text, so the expected text has a blank line between
    // a and b.
    QTest::newRow("rule") << QStringLiteral("a\n\n---\n\nb") << QStringLiteral("p rule p") << QStringLiteral("a\n\nb");
    // A line break inside inline code becomes a space, and the code stays in its paragraph.
    QTest::newRow("inline code") << QStringLiteral("use `a\nb` now") << QStringLiteral("p")
                                 << QStringLiteral("use a b now");
    QTest::newRow("fence") << QStringLiteral("```\nline\n```") << QStringLiteral("code") << QStringLiteral("line");
    QTest::newRow("fence of two lines") << QStringLiteral("```js\nlet a;\nlet b;\n```") << QStringLiteral("code")
                                        << QStringLiteral("let a;\nlet b;");
    // Two trailing spaces make a hard break, which keeps a and b on separate lines of one
    // paragraph. A plain line feed (next row) joins them with a space.
    QTest::newRow("hard break") << QStringLiteral("a  \nb") << QStringLiteral("p") << QStringLiteral("a\nb");
    QTest::newRow("soft break") << QStringLiteral("a\nb") << QStringLiteral("p") << QStringLiteral("a b");
    // Empty input gives no kinds and no text.
    QTest::newRow("empty") << QString() << QString() << QString();
}

void TestMarkdownView::elements()
{
    QFETCH(QString, markdown);
    QFETCH(QString, expectedKinds);
    QFETCH(QString, expectedText);
    // No text width is set because only structure and text are compared, not geometry.
    MarkdownDocument doc;
    doc.setMarkdown(markdown);
    QCOMPARE(kinds(doc.document()), expectedKinds);
    QCOMPARE(plain(doc), expectedText);
}

void TestMarkdownView::codeBlocksComeFromFencesOnly()
{
    MarkdownDocument doc;
    // The width is set so that code block rects have a known right edge, which is checked below
    // against 500.
    doc.setTextWidth(500);
    // Inline code never becomes a block, even when it spanned lines in the source.
    doc.setMarkdown(QStringLiteral("run `ls\n-la` here"));
    // Inline code across a line break stays inline, so codeBlocks() is empty.
    QVERIFY(doc.codeBlocks().isEmpty());

    // One trailing line break is dropped; an empty fence is still a block.
    doc.setMarkdown(QStringLiteral("```\nfirst\nsecond\n```\n\n```\n```\n\n    indented\n"));
    const QList<MarkdownDocument::CodeBlock> blocks = doc.codeBlocks();
    // The fence, the empty fence and the indented block give three entries, listed in the order
    // they appear.
    QCOMPARE(blocks.size(), 3);
    QCOMPARE(blocks[0].code, QStringLiteral("first\nsecond"));
    QCOMPARE(blocks[1].code, QString());
    QCOMPARE(blocks[2].code, QStringLiteral("indented"));
    // The rects are in document order and do not overlap, and a two-line block is taller than an
    // empty one.
    QVERIFY(blocks[0].rect.bottom() <= blocks[1].rect.top());
    QVERIFY(blocks[0].rect.height() > blocks[1].rect.height());
    // A code box spans the full text width of 500.
    QCOMPARE(blocks[0].rect.right(), 500.0);

    // Only the last of several trailing breaks goes.
    doc.setMarkdown(QStringLiteral("```\na\n\n```"));
    // The fence holds "a", an empty line and then the closing fence, so its code is "a\n\n" before
    // trimming. Only one trailing line feed is removed, which leaves "a\n".
    QCOMPARE(doc.codeBlocks().first().code, QStringLiteral("a\n"));

    // The live answer's boxes are plain preformatted text without a copy button.
    MarkdownDocument live(MarkdownOptions{false, 13});
    // The options given here make a document whose codeBlocks list stays empty while the fence's
    // text is still shown.
    live.setMarkdown(QStringLiteral("```\ncode()\n```"));
    QVERIFY(live.codeBlocks().isEmpty());
    QCOMPARE(plain(live), QStringLiteral("code()"));
}

void TestMarkdownView::agentTextIsNeverMarkup()
{
    MarkdownDocument doc;
    // The HTML block, the inline tags and the two images all have to appear as plain text. One
    // image has alt text; the other has none.
    doc.setMarkdown(QStringLiteral("<div>\n<img src=\"file:///etc/passwd\">\n</div>\n\n"
                                   "a <b>bold</b> <script>alert(1)</script>\n\n"
                                   "![a diagram](file:///etc/passwd) and ![](https://example.com/x.png)"));
    const QString text = plain(doc);
    // QVERIFY2 prints the whole plain text when this first check fails, which shows how the HTML
    // block was rendered.
    QVERIFY2(text.contains(QStringLiteral("<img src=\"file:///etc/passwd\">")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("<b>bold</b> <script>alert(1)</script>")));
    QVERIFY(text.contains(QStringLiteral("a diagram")));
    // The image without alt text shows its address in place of a name.
    QVERIFY(text.contains(QStringLiteral("https://example.com/x.png")));
    // No fragment carries an image format, and the document holds no resource for the local file
    // address, so nothing was loaded.
    QVERIFY(!hasImage(doc.document()));
    QVERIFY(
        doc.document()->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("file:///etc/passwd"))).isNull());

    // An image is a link to its address, named by its alt text.
    QTextCursor c = doc.document()->find(QStringLiteral("a diagram"));
    // The image's text sits at the start of the match, and linkAtPosition reports the link that
    // covers that position.
    const auto link = doc.linkAtPosition(c.selectionStart());
    QVERIFY(link);
    QCOMPARE(link->target, QStringLiteral("file:///etc/passwd"));
    QCOMPARE(link->text, QStringLiteral("a diagram"));

    // The document's own frame markers in the text are not taken as structure.
    doc.setMarkdown(QStringLiteral("a\uFDD0b\u2029c"));
    QCOMPARE(kinds(doc.document()), QStringLiteral("p"));
    QCOMPARE(plain(doc), QStringLiteral("a\uFFFDb c"));
}

void TestMarkdownView::deepNestingIsCapped_data()
{
    // Each row nests far past maxDepth: quote markers with and without spaces, list markers, the
    // same deep quote on three lines, and 5,000 stars on each side of a word.
    QTest::addColumn<QString>("markdown");
    QTest::newRow("10,000 quotes") << QStringLiteral(">").repeated(10000) + QStringLiteral(" deep");
    QTest::newRow("50,000 quotes") << QStringLiteral("> ").repeated(50000) + QStringLiteral("deep");
    QTest::newRow("5,000 lists") << QStringLiteral("- ").repeated(5000) + QStringLiteral("deep");
    QTest::newRow("quotes over lines") << (QStringLiteral(">").repeated(3000) + QStringLiteral(" deep\n")).repeated(3);
    QTest::newRow("emphasis") << QStringLiteral("*").repeated(5000) + QStringLiteral("deep")
                                     + QStringLiteral("*").repeated(5000);
}

void TestMarkdownView::deepNestingIsCapped()
{
    QFETCH(QString, markdown);
    MarkdownDocument doc;
    // A width is set so that height() below reflects a layout at a real width.
    doc.setTextWidth(600);
    doc.setMarkdown(markdown);
    // Some rows pass the size limit. Their deepest part lies in the held-back rest, so the rest is
    // shown and the loop waits until no slices are pending before "deep" is looked for.
    if (doc.truncated()) { // past the size limit the end of it shows on request
        doc.showAll();
        BX_TRY_VERIFY(!doc.pending());
    }
    QVERIFY(plain(doc).contains(QStringLiteral("deep")));
    // The depth on screen is measured as each block's left margin plus its indent levels counted
    // at 22 units each. The largest value over all blocks must stay within maxDepth times 40.
    qreal maxMargin = 0;
    for (QTextBlock b = doc.document()->begin(); b.isValid(); b = b.next())
        maxMargin = std::max(maxMargin, b.blockFormat().leftMargin() + b.blockFormat().indent() * 22);
    QVERIFY2(maxMargin <= MarkdownDocument::maxDepth * 40, qPrintable(QString::number(maxMargin)));
    // A positive height shows that the capped document was still laid out.
    QVERIFY(doc.height() > 0);
}

void TestMarkdownView::streamingEqualsAFreshBuild()
{
    // A fixed seed makes a failing step size repeat on every run.
    QRandomGenerator rng(4242);
    for (const QString &sample : {kSample, kArabicSample, kTricky}) {
        // Even rounds step by 1 to 7 units, since bounded excludes its upper bound. Odd rounds
        // step by 1 to 59.
        for (int round = 0; round < 8; ++round) {
            MarkdownDocument live;
            live.setTextWidth(500);
            const int longest = round % 2 == 0 ? 8 : 60; // token-sized steps, then longer ones
            int at = 0;
            while (at < sample.size()) {
                // Each step moves the prefix end by a random amount, capped at the text's end;
                // from at = 0 a step of 5 gives a 5-unit prefix.
                at = std::min<int>(int(sample.size()), at + int(rng.bounded(1, longest)));
                const QString prefix = sample.left(at);
                live.setMarkdown(prefix);
                // The live document is reused across prefixes, so it builds incrementally, while
                // the fresh one is built from nothing each time; the two must match after every
                // step.
                MarkdownDocument fresh;
                fresh.setTextWidth(500);
                fresh.setMarkdown(prefix);
                const QString differs = differenceFromFresh(live, fresh);
                QVERIFY2(differs.isEmpty(),
                         qPrintable(QStringLiteral("after %1 characters, %2").arg(prefix.size()).arg(differs)));
            }
        }
    }
}

void TestMarkdownView::streamingRebuildsOnlyTheTail()
{
    MarkdownDocument doc;
    doc.setMarkdown(kSample);
    // topLevelCount is read after the full sample so the next steps can be compared against it.
    const int blocks = doc.topLevelCount();
    QVERIFY(blocks > 10);
    // The sample ends with a line feed after its last paragraph. "more words" is a lazy
    // continuation of that paragraph, so only the last top-level block, index blocks - 1, is
    // rebuilt.
    doc.setMarkdown(kSample + QStringLiteral("more words"));
    QCOMPARE(doc.lastRebuiltFrom(), blocks - 1);
    // A new paragraph after the extended one still rebuilds from that last block and adds exactly
    // one top-level block.
    doc.setMarkdown(kSample + QStringLiteral("more words\n\nA new paragraph"));
    QCOMPARE(doc.lastRebuiltFrom(), blocks - 1);
    QCOMPARE(doc.topLevelCount(), blocks + 1);

    // A link definition can change any link above it: then everything is built again.
    doc.setMarkdown(kSample + QStringLiteral("more words\n\nA new paragraph\n\n[guide]: https://example.net"));
    // A link reference definition, even one for a label already used at the top, forces a rebuild
    // from block 0.
    QCOMPARE(doc.lastRebuiltFrom(), 0);

    // A text that is not an extension shares what it can.
    doc.setMarkdown(QStringLiteral("# Deploying the service\n\nsomething else"));
    // The new text shares only the heading with the old one, so the rebuild starts at block 1,
    // after the heading.
    QCOMPARE(doc.lastRebuiltFrom(), 1);
    QCOMPARE(kinds(doc.document()), QStringLiteral("h1 p"));
}

void TestMarkdownView::partsEqualAFreshBuild_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<bool>("showAll");
    // Each row gives a text and whether "Show all" is used before the parts are compared.
    QTest::newRow("sample") << kSample << false;
    QTest::newRow("later lines change earlier blocks") << kTricky << false;
    // Every line feed becomes a carriage return plus line feed, and one more lone carriage return
    // ends the text.
    QTest::newRow("carriage returns") << QString(kSample).replace(QStringLiteral("\n"), QStringLiteral("\r\n")) + u'\r'
                                      << false;
    // Twelve thousand lines of code with carriage returns and line feeds, in a fence that is never
    // closed, pass the size limits.
    QString code = QStringLiteral("Intro\r\n\r\n```cpp\r\n");
    for (int i = 0; i < 12'000; ++i)
        code += QStringLiteral("total += values[%1];\r\n").arg(i);
    QTest::newRow("code block past the limits") << code << false;
    // The same code with "Show all", so the rest past the cut is compared too.
    QTest::newRow("the same, shown whole") << code << true;
    // Nine thousand table rows, well past the table row limit.
    QTest::newRow("table past the limits")
        << QStringLiteral("| a | b |\n|---|---|\n") + QStringLiteral("| 1 | two |\n").repeated(9'000) << false;
    // A single run three times markdownLimit long, with no line breaks, shown whole.
    QTest::newRow("one long line, shown whole") << QString(MarkdownDocument::markdownLimit * 3, u'x') << true;
}

void TestMarkdownView::partsEqualAFreshBuild()
{
    // A text added part by part (carriage returns split from their line feeds among them), set
    // as a growing text, or brought in by the slicer, ends as a fresh build of the whole text.
    QFETCH(QString, markdown);
    // When showAll is true, every document has "Show all" applied and the text after the cut is
    // compared as well.
    QFETCH(bool, showAll);
    MarkdownDocument fresh;
    fresh.setTextWidth(500);
    fresh.setMarkdown(markdown);
    // The fresh build also shows all, and the test waits until its slices finish before it serves
    // as the reference.
    if (showAll)
        fresh.showAll();
    BX_TRY_VERIFY(!fresh.pending());
    // Selecting the whole document and passing the cursor to textOf gives the text a reader would
    // copy, without the breaks added for display.
    const auto written = [](MarkdownDocument &doc) {
        QTextCursor all(doc.document());
        all.select(QTextCursor::Document);
        return doc.textOf(all);
    };
    // QVERIFY and QCOMPARE inside a lambda return only from the lambda. That is why the caller
    // checks currentTestFailed after each call.
    const auto same = [&](MarkdownDocument &doc, const char *how) {
        if (showAll)
            doc.showAll();
        // Slices may still be arriving, so the comparison waits until none are pending.
        QVERIFY2(waits::until([&] { return !doc.pending(); }), how);
        QVERIFY2(doc.markdown() == fresh.markdown(), how);
        QCOMPARE(doc.truncated(), fresh.truncated());
        QCOMPARE(doc.markdownLength(), fresh.markdownLength());
        // The rest shown whole is cut into blocks where its slices ended: its text is compared.
        if (showAll)
            QVERIFY2(written(doc) == written(fresh), how);
        else
            QVERIFY2(structure(doc.document()) == structure(fresh.document()), how);
        // The code block counts must also match; this catches a fence split across parts that
        // became two blocks.
        QCOMPARE(doc.codeBlocks().size(), fresh.codeBlocks().size());
    };
    // A fixed seed so the chunk boundaries repeat between runs.
    QRandomGenerator rng(77);
    MarkdownDocument parts;
    parts.setTextWidth(500);
    MarkdownDocument growing;
    growing.setTextWidth(500);
    // "Show all" is applied before any text arrives, so the rest past the cut must follow each
    // later addition.
    if (showAll) { // the rest grows while it is shown
        parts.showAll();
        growing.showAll();
    }
    for (qsizetype at = 0; at < markdown.size();) {
        // Chunks of 1 to 8,999 units are cut anywhere, so a carriage return can end one part while
        // its line feed starts the next.
        const qsizetype n = std::min<qsizetype>(markdown.size() - at, rng.bounded(1, 9'000));
        // appendMarkdown receives a view of only the new units, while growing receives the whole
        // prefix up to the same point.
        parts.appendMarkdown(QStringView(markdown).mid(at, n));
        at += n;
        growing.setMarkdown(markdown.left(at));
    }
    same(parts, "appended");
    // An early return after a failure keeps later comparisons from piling more messages onto the
    // first fault.
    if (QTest::currentTestFailed())
        return;
    same(growing, "grown");
    if (QTest::currentTestFailed())
        return;

    MarkdownDocument sliced;
    sliced.setTextWidth(500);
    // The sliced document starts with unrelated text, so the slicer has to replace it rather than
    // append to it.
    sliced.setMarkdown(QStringLiteral("something else first"));
    MarkdownSlicer slicer;
    QSignalSpy finished(&slicer, &MarkdownSlicer::finished);
    slicer.start(&sliced, markdown);
    // finished marks the end of slicing; the shared check then waits for any pending work.
    QVERIFY(waits::emitted(finished));
    same(sliced, "sliced");
}

void TestMarkdownView::openBlockGrowsAsAFreshBuild_data()
{
    QTest::addColumn<QString>("opening");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("repeat");
    // Plain lines with indentation, numbers, Arabic, and unclosed brackets and angles, which must
    // stay plain while more lines follow.
    const QStringList words{QStringLiteral("and the paragraph goes on with plain words\n"),
                            QStringLiteral("  indented 2 lines, 3 numbers and كلمات\n"),
                            QStringLiteral("more words [unclosed and <angle and ! marks\n")};
    // Each row gives an opening text, lines appended in order on each round, and the number of
    // rounds; here 20 rounds of 3 lines.
    QTest::newRow("paragraph") << QStringLiteral("Intro\n\nThe answer begins here\n") << words << 20;
    // An open star and an open backtick in the first line may be closed by a later line, so
    // earlier runs change style as the text grows.
    QTest::newRow("paragraph with styled runs")
        << QStringLiteral("Some *open and `code\n")
        << QStringList{QStringLiteral("words then a closing* mark\n"), QStringLiteral("plain words\n"),
                       QStringLiteral("a `span` and **strong** text\n"), QStringLiteral("www.example.com here\n")}
        << 10;
    // One round in which the paragraph first becomes a setext heading and then gets table lines
    // below it.
    QTest::newRow("paragraph that turns into a heading or a table")
        << QStringLiteral("Title words\n")
        << QStringList{QStringLiteral("more title\n"), QStringLiteral("===\n"), QStringLiteral("| a | b |\n"),
                       QStringLiteral("|---|---|\n"), QStringLiteral("| 1 | 2 |\n")}
        << 1;
    // Hard breaks by two spaces and by a backslash, then lines that start lists with either "." or
    // ")".
    QTest::newRow("paragraph with line breaks")
        << QStringLiteral("Lines  \n")
        << QStringList{QStringLiteral("a hard break follows  \n"), QStringLiteral("then a backslash\\\n"),
                       QStringLiteral("and plain words\n"), QStringLiteral("1. a list\n"), QStringLiteral("2) two\n")}
        << 2;
    // Code lines with a blank line, markup characters, a shorter backtick run and a tilde line,
    // none of which may close a backtick fence.
    const QStringList code{QStringLiteral("int x = 1; // a line\n"), QStringLiteral("\n"),
                           QStringLiteral("\t*tabbed* `not` <markup>\n"), QStringLiteral("  ``not a fence\n"),
                           QStringLiteral("~~~ another fence's mark\n")};
    QTest::newRow("open backtick fence") << QStringLiteral("Code:\n\n```cpp\n") << code << 12;
    // A tilde fence with an info string, whose body contains a backtick line that must not close
    // it.
    QTest::newRow("open tilde fence with an info string")
        << QStringLiteral("~~~ python title\n")
        << QStringList{QStringLiteral("def main():\n"), QStringLiteral("    return 1\n"),
                       QStringLiteral("```not the fence\n")}
        << 12;
    // A four-backtick fence survives a three-backtick line, closes on four, and then a new fence
    // opens after the paragraph.
    QTest::newRow("fence that closes") << QStringLiteral("````\n")
                                       << QStringList{QStringLiteral("code\n"),
                                                      QStringLiteral("```\n"),
                                                      QStringLiteral("still code\n"),
                                                      QStringLiteral("````\n"),
                                                      QStringLiteral("a paragraph after it\n"),
                                                      QStringLiteral("```\n")}
                                       << 3;
    // An item's continuation, a second item, a lazy line, and after a blank line an indented line
    // that makes the list loose.
    QTest::newRow("list") << QStringLiteral("- one\n")
                          << QStringList{QStringLiteral("  continued item\n"), QStringLiteral("- two\n"),
                                         QStringLiteral("lazy line\n"), QStringLiteral("\n"),
                                         QStringLiteral("  now loose\n")}
                          << 4;
    // Past the block limit the Markdown part stays as it was cut, while the rest grows after it.
    QTest::newRow("paragraph past the block limit")
        << QStringLiteral("Start\n") << QStringList{QStringLiteral("a line of plain words that goes on and on\n")}
        << 300;
    // Four hundred code lines in an open fence, which pass the block limit.
    QTest::newRow("code past the block limit")
        << QStringLiteral("```\n") << QStringList{QStringLiteral("total += values[i] * weights[i];\n")} << 400;
    // The opening star stays open past the block limit, and each second line of a round holds a
    // closing star.
    QTest::newRow("paragraph past the block limit, then styled runs")
        << QStringLiteral("Start *here\n")
        << QStringList{QStringLiteral("a line of plain words that goes on and on\n"),
                       QStringLiteral("and one *that closes\n")}
        << 150;
    // Past the limit of styled runs, the same: a later closer may match a delimiter left open.
    QTest::newRow("styled runs past their limit")
        << QStringLiteral("Runs\n")
        << QStringList{QStringLiteral("*emphasis* **strong** `code` ~~old~~ and [a link](https://example.com)\n"),
                       QStringLiteral("an *open star and a `tick\n"), QStringLiteral("closing* it ` here\n")}
        << 40;
}

void TestMarkdownView::openBlockGrowsAsAFreshBuild()
{
    // A text that grows by lines at an open last block, as the live answer does, ends each line as
    // a fresh build of the same text would, in both kinds of documents.
    QFETCH(QString, opening);
    // The lines are appended whole, one at a time, so every check happens at a line end.
    QFETCH(QStringList, lines);
    QFETCH(int, repeat);
    // Both kinds of document are tested: with code blocks, and without, where fences show as plain
    // preformatted text.
    for (const bool codeBlocks : {false, true}) {
        MarkdownOptions options;
        options.codeBlocks = codeBlocks;
        MarkdownDocument live(options);
        live.setTextWidth(500);
        live.heightAt(320); // a document at another width takes each addition too
        // The opening is set as a whole text, and every later line arrives through appendMarkdown.
        live.setMarkdown(opening);
        QString text = opening;
        for (int round = 0; round < repeat; ++round) {
            for (const QString &line : std::as_const(lines)) {
                text += line;
                live.appendMarkdown(line);
                // A fresh document with the same options is built from the whole text after each
                // line as the reference.
                MarkdownDocument fresh(options);
                fresh.setTextWidth(500);
                fresh.setMarkdown(text);
                const QString how = QStringLiteral("code blocks %1, after %2 units").arg(codeBlocks).arg(text.size());
                // The live document's stored text must equal everything appended so far, unit for
                // unit.
                QVERIFY2(live.markdown() == text, qPrintable(how));
                QVERIFY2(live.truncated() == fresh.truncated(), qPrintable(how));
                QVERIFY2(live.markdownLength() == fresh.markdownLength(), qPrintable(how));
                // After the text and limit checks, the structure and code blocks must match the
                // fresh build block by block.
                const QString differs = differenceFromFresh(live, fresh);
                QVERIFY2(differs.isEmpty(), qPrintable(how + QStringLiteral(", ") + differs));
                // Heights at 320 are compared on rounds 0, 5, 10 and so on; for a 12-round row
                // that means rounds 0, 5 and 10. The width is then set back to 500 before the next
                // line.
                if (round % 5 == 0) {
                    QCOMPARE(live.heightAt(320), fresh.heightAt(320));
                    live.setTextWidth(500);
                }
            }
        }
    }
}

void TestMarkdownView::emphasisRunsAreHeldBackAtTheirLimit_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<int>("limit");
    // One line holds five styled runs: emphasis, strong, code, strike-out and a link.
    const QString line = QStringLiteral("*emphasis* **strong** `code` ~~old~~ [link](https://example.com) end\n");
    // Two hundred lines without blank lines form one paragraph of 1,000 source runs, which are
    // capped by the per-block limit.
    QTest::newRow("one paragraph") << line.repeated(200) << MarkdownDocument::blockStyleLimit;
    // Two lines and a blank line, 200 times, make 200 paragraphs of 10 runs each. That is 2,000
    // runs across blocks, so the document-wide limit applies.
    QTest::newRow("paragraphs") << (line + line + u'\n').repeated(200) << MarkdownDocument::styleLimit;
    // Two thousand pairs on one line give 4,000 runs in one block.
    QTest::newRow("one line") << QStringLiteral("*a* **b** ").repeated(2'000) << MarkdownDocument::blockStyleLimit;
    // Four hundred list items with two runs each, counted against the per-block limit.
    QTest::newRow("a list") << QStringLiteral("- item *one* and **two**\n").repeated(400)
                            << MarkdownDocument::blockStyleLimit;
}

void TestMarkdownView::emphasisRunsAreHeldBackAtTheirLimit()
{
    // Thousands of styled runs cost their layout whatever their length: past the limit the text is
    // held back at the run that passes it, the same way when it is built at once, streamed by
    // parts or brought in by slices.
    QFETCH(QString, markdown);
    QFETCH(int, limit);
    MarkdownDocument fresh;
    fresh.setTextWidth(500);
    // Built at once, the text must be cut, and some of it must still be rendered as Markdown.
    fresh.setMarkdown(markdown);
    QVERIFY(fresh.truncated());
    QVERIFY(fresh.markdownLength() > 0);
    // A run is counted as any fragment that is italic, bold, struck out, a link or fixed pitch;
    // adjacent fragments with the same format form one fragment.
    int runs = 0;
    QTextCharFormat previous;
    for (QTextBlock b = fresh.document()->begin(); b.isValid(); b = b.next()) {
        // The held-back notice is matched by its localised text and skipped, so that its own
        // italics are not counted as a run.
        if (b.text() == L10nX::tr(QStringLiteral("markdown_held_back")))
            continue; // the notice, in italics
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.fontItalic() || f.fontWeight() == QFont::Bold || f.fontStrikeOut() || f.isAnchor()
                || f.fontFixedPitch())
                ++runs;
        }
    }
    // The count may not pass the limit, and it must reach three quarters of it in integer
    // division; a limit of 10 would need at least 7.
    QVERIFY2(runs <= limit, qPrintable(QString::number(runs)));
    QVERIFY2(runs >= limit * 3 / 4, qPrintable(QString::number(runs))); // held back at the limit, not far before

    // Streamed and sliced documents must end with the same text, the same cut and the same
    // structure as the fresh build.
    const auto same = [&](MarkdownDocument &doc, const char *how) {
        QVERIFY2(waits::until([&] { return !doc.pending(); }), how);
        QVERIFY2(doc.markdown() == markdown, how);
        QCOMPARE(doc.markdownLength(), fresh.markdownLength());
        QVERIFY2(structure(doc.document()) == structure(fresh.document()), how);
    };
    MarkdownDocument parts;
    parts.setTextWidth(500);
    for (qsizetype at = 0; at < markdown.size();) {
        // Each part ends just after a line feed. When no line feed is left, the rest is sent in
        // pieces of 37 units.
        qsizetype end = markdown.indexOf(u'\n', at);
        end = end < 0 ? std::min<qsizetype>(markdown.size(), at + 37) : end + 1;
        parts.appendMarkdown(QStringView(markdown).mid(at, end - at));
        at = end;
    }
    same(parts, "streamed");
    if (QTest::currentTestFailed())
        return;
    MarkdownDocument sliced;
    sliced.setTextWidth(500);
    // The slicer fills an empty document here, unlike in partsEqualAFreshBuild.
    MarkdownSlicer slicer;
    QSignalSpy finished(&slicer, &MarkdownSlicer::finished);
    slicer.start(&sliced, markdown);
    QVERIFY(waits::emitted(finished));
    same(sliced, "sliced");
}

void TestMarkdownView::heightsAtOtherWidthsEqualAFreshLayout_data()
{
    QTest::addColumn<QString>("sample");
    QTest::newRow("english") << kSample;
    QTest::newRow("arabic") << kArabicSample;
    QTest::newRow("tricky") << kTricky;
}

// A document laid out at 500 answers for other widths as a document built afresh and laid out
// at each of them would: while it grows, after an edit above its last block and after a change
// of style. Four widths take turns, more than it keeps laid out at once.
void TestMarkdownView::heightsAtOtherWidthsEqualAFreshLayout()
{
    QFETCH(QString, sample);
    // 500 is the document's own width. The three others cover narrow and wide layouts, so four
    // widths are asked in turn.
    const QList<qreal> widths{180, 333, 500, 640};
    // The default style is kept in a variable, so that the fresh documents can later take the
    // changed style the live one gets.
    MarkdownStyle style = markdown_style::bxMarkdownStyle();
    MarkdownDocument live;
    live.setTextWidth(500);
    auto check = [&](const QString &text, const char *when) {
        for (qreal w : widths) {
            // A new document for each width and each check, with the same style and text, is the
            // reference height.
            MarkdownDocument fresh;
            fresh.setStyle(style);
            fresh.setTextWidth(w);
            fresh.setMarkdown(text);
            // heightAt answers for a width without moving the live document; the check after the
            // loop confirms the width stayed 500.
            const qreal got = live.heightAt(w);
            QVERIFY2(qFuzzyCompare(got, fresh.height()),
                     qPrintable(QStringLiteral("%1, %2 characters, width %3: %4, afresh %5")
                                    .arg(QLatin1String(when))
                                    .arg(text.size())
                                    .arg(w)
                                    .arg(got)
                                    .arg(fresh.height())));
        }
        QCOMPARE(live.textWidth(), 500.0); // asking never moved the document itself
    };
    QRandomGenerator rng(77);
    int at = 0;
    // The sample is grown by 1 to 39 units at a time, and all four widths are checked after every
    // step.
    while (at < sample.size()) {
        at = std::min<int>(int(sample.size()), at + int(rng.bounded(1, 40)));
        live.setMarkdown(sample.left(at));
        check(sample.left(at), "growing");
        if (QTest::currentTestFailed())
            return;
    }
    // An edit in the first block, then a longer second line there.
    QString edited = sample;
    // The insertion goes before the first line feed, so it lengthens the sample's first line.
    edited.insert(edited.indexOf(u'\n'),
                  QStringLiteral(" with a much longer first line that wraps at the narrow widths"));
    live.setMarkdown(edited);
    // A change in the first block forces a rebuild from block 0.
    QCOMPARE(live.lastRebuiltFrom(), 0);
    check(edited, "edited above");
    // Another style (the dark theme's), then the answer goes on.
    style = markdown_style::bxMarkdownStyle(theme::buildDarkTheme(), BXColors::dark());
    style.textSize += 2;
    live.setStyle(style);
    check(edited, "restyled");
    // Text is appended after the restyle, so the new block has to take the new style as well.
    live.setMarkdown(edited + QStringLiteral("\n\nOne more paragraph after the restyle, long enough to wrap twice."));
    check(live.markdown(), "restyled and grown");
}

// A view asked for its height at a width it is not at keeps its own layout; its answers match a
// fresh layout of its document, also in right-to-left text and after a change of font.
void TestMarkdownView::viewHeightsLeaveItsLayoutAlone()
{
    // Both the application and the host are right to left, so the view lays out Arabic in its
    // natural direction.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    QWidget host;
    host.setLayoutDirection(Qt::RightToLeft);
    auto *layout = new QVBoxLayout(&host);
    auto *view = new MarkdownView;
    layout->addWidget(view);
    // The stretch lets the view take its preferred height rather than fill the 2000-high host.
    layout->addStretch();
    view->setMarkdown(kArabicSample);
    host.resize(520, 2000);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    QTextDocument *doc = view->document();
    // Sets the document's own width for a moment, rounds the height up, and restores the width, so
    // it measures without leaving a change behind.
    auto afresh = [doc](int w) {
        const qreal old = doc->textWidth();
        doc->setTextWidth(w);
        const int h = int(std::ceil(doc->size().height()));
        doc->setTextWidth(old);
        return h;
    };
    // The view's own layout width, which must stay the same while other widths are asked.
    const qreal own = doc->textWidth();
    QVERIFY(own > 0);
    // Any layout update emitted while heights are asked would mean the view laid its own document
    // out again.
    QSignalSpy relaid(doc->documentLayout(), &QAbstractTextDocumentLayout::update);
    QString text = kArabicSample;
    for (int round = 0; round < 3; ++round) {
        text += QStringLiteral("\n\nفقرة جديدة رقم %1 تطول حتى تلتف على أكثر من سطر واحد في العرض الضيق.").arg(round);
        view->setMarkdown(text);
        // The spy is cleared after setMarkdown, so only the height questions are counted.
        relaid.clear();
        const QList<int> asked{240, 333, 700};
        QList<int> got;
        for (int w : asked)
            got << view->heightForWidth(w);
        // Three questions at other widths cause no update of the view's layout, and its width is
        // unchanged.
        QCOMPARE(relaid.count(), 0);
        QCOMPARE(doc->textWidth(), own);
        // Each answer must equal the document laid out afresh at that width and rounded up the
        // same way.
        for (qsizetype i = 0; i < asked.size(); ++i)
            QCOMPARE(got[i], afresh(asked[i]));
    }
    // A 1.5 times larger font has to reach the height answers too, which shows they do not come
    // from stale measurements.
    QFont bigger = view->font();
    bigger.setPointSizeF(bigger.pointSizeF() * 1.5);
    view->setFont(bigger);
    QCOMPARE(view->heightForWidth(333), afresh(333));
    // Restores the direction at the end, although init resets it again before the next test.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

void TestMarkdownView::styleFollowsTheTheme()
{
    // Both styles are built from explicit themes and palettes, so the checks do not depend on the
    // theme applied at the time.
    const MarkdownStyle light = markdown_style::bxMarkdownStyle(theme::buildLightTheme(), BXColors::light());
    const MarkdownStyle dark = markdown_style::bxMarkdownStyle(theme::buildDarkTheme(), BXColors::dark());
    // The light accent must be exactly this colour, while the dark accent is compared against a
    // reference colour by lightness and hue.
    QCOMPARE(light.accent, QColor(0x25, 0x63, 0xEB));
    // The dark blue and the dark comment green would sink into the dark fill of quotes and code:
    // each takes a lighter shade of its hue there (every pair is measured in tst_contrast).
    QVERIFY(dark.accent.lightness() > QColor(0x3B, 0x82, 0xF6).lightness());
    // The hue may move by at most 4 degrees while the lightness rises.
    QVERIFY(std::abs(dark.accent.hslHue() - QColor(0x3B, 0x82, 0xF6).hslHue()) <= 4);
    QVERIFY(dark.codeColor(code_highlight::Group::Comment).lightness() > QColor(0x6A, 0x99, 0x55).lightness());
    QCOMPARE(dark.codeColor(code_highlight::Group::Call), QColor(0xDC, 0xDC, 0xAA));
    // The light fill behind quotes and code is the light palette's hover colour, and the first
    // heading size is 21.
    QCOMPARE(light.fill, BXColors::light().hover);
    QCOMPARE(light.headingSizes[0], 21.0);

    // Code stays readable on the light fill: at least 4.5:1, hue kept near the dark colour's.
    auto luminance = [](const QColor &c) {
        // The standard relative-luminance formula: each channel is linearised with the 0.03928
        // threshold and then weighted 0.2126, 0.7152 and 0.0722.
        auto ch = [](qreal v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    // Groups 1 to 5 of the code colours are checked; for each, the contrast ratio against the
    // light fill must reach 4.5 and the hue must stay within 8 degrees of the dark colour's.
    for (int g = 1; g <= 5; ++g) {
        const QColor fg = light.codeColors[size_t(g)];
        const qreal a = luminance(fg), b = luminance(light.fill);
        // The ratio puts the lighter luminance over the darker, both plus 0.05. Luminances of 0.4
        // and 0.05 give 0.45 / 0.1 = 4.5, just enough.
        const qreal ratio = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("group %1: %2").arg(g).arg(ratio)));
        QVERIFY(std::abs(fg.hslHue() - dark.codeColors[size_t(g)].hslHue()) <= 8);
    }

    // A view restyles on a theme change.
    MarkdownView view;
    // A view with the light theme shows the link in the light accent first.
    view.setMarkdown(QStringLiteral("[link](https://example.com)"));
    QTextCursor c = view.document()->find(QStringLiteral("link"));
    QCOMPARE(c.charFormat().foreground().color(), light.accent);
    theme::apply(theme::buildDarkTheme());
    // The theme change reaches the view through posted events, so they are delivered before the
    // link colour is read again.
    QCoreApplication::sendPostedEvents();
    c = view.document()->find(QStringLiteral("link"));
    QCOMPARE(c.charFormat().foreground().color(), markdown_style::bxMarkdownStyle().accent);
    // After the switch, the default style must be the dark one, so the view restyled to the dark
    // accent.
    QCOMPARE(markdown_style::bxMarkdownStyle().accent, dark.accent);
}

void TestMarkdownView::linksAreReportedNotOpened()
{
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *view = new MarkdownView;
    layout->addWidget(view);
    // A relative file target, a javascript target, an empty target and an angle-bracket address
    // with a space in it.
    view->setMarkdown(QStringLiteral("Open [the script](deploy.bat), [js](javascript:alert(1)) or [nothing]() and "
                                     "<https://example.com/a b>."));
    // The host is shown so that the view has geometry, which clicks by position need.
    host.resize(600, 200);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    // The spy records each linkActivated signal as target and text.
    QSignalSpy spy(view, &MarkdownView::linkActivated);

    // A click at the middle of the text "the script" sends its target, then its text.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pointOf(*view, QStringLiteral("the script")));
    QCOMPARE(spy.size(), 1);
    // The target comes out exactly as written in the link.
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("deploy.bat"));
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("the script"));

    // The target goes out exactly as written: the thread judges it.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pointOf(*view, QStringLiteral("js")));
    QCOMPARE(spy.size(), 2);
    QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("javascript:alert(1)"));

    // A link without a target reports nothing.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pointOf(*view, QStringLiteral("nothing")));
    // Clicking a link with an empty target adds no signal, so the count stays at 2.
    QCOMPARE(spy.size(), 2);

    // Text that is no link reports nothing either.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pointOf(*view, QStringLiteral("Open")));
    QCOMPARE(spy.size(), 2);
    // A point near the bottom right of the 600 by 200 host lies outside any link, so linkAt
    // reports nothing.
    QVERIFY(!view->markdownDocument()->linkAt(QPointF(590, 190)));
}

void TestMarkdownView::codeStaysLeftToRight()
{
    // Right to left is set for the application, so the Arabic heading comes out right to left
    // while the code block must not.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    MarkdownView view;
    view.setMarkdown(kArabicSample);
    // The view is sized to its own height for a 600 width, so all of its content is laid out.
    view.resize(600, view.heightForWidth(600));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, waits::kLimitMs));
    QTextDocument *doc = view.document();
    // The heading's block takes right-to-left direction from its Arabic text.
    QCOMPARE(doc->find(QStringLiteral("نشر الخدمة")).block().textDirection(), Qt::RightToLeft);
    // The bash fence stays left to right although it sits in a right-to-left document.
    QCOMPARE(doc->find(QStringLiteral("./deploy.sh")).block().textDirection(), Qt::LeftToRight);
    // Inline code and bare addresses inside Arabic text are isolated left to right.
    QVERIFY(doc->find(QString(QChar(0x2066)) + QStringLiteral("make deploy") + QChar(0x2069)).hasSelection());
    // A bare address and an image with no alt text inside an Arabic sentence.
    view.setMarkdown(QStringLiteral("راجع https://example.com/a?b=1 و ![](https://example.com/x.png)"));
    for (const QString &address :
         {QStringLiteral("https://example.com/a?b=1"), QStringLiteral("https://example.com/x.png")}) {
        // Each address appears wrapped in U+2066, the left-to-right isolate, and U+2069, the pop
        // directional isolate.
        QTextCursor c = doc->find(QString(QChar(0x2066)) + address + QChar(0x2069));
        QVERIFY2(c.hasSelection(), qPrintable(address));
        // Two past the match start, past the isolate mark, lands inside the address, and the
        // link's text and target come without the isolate marks.
        const auto link = view.markdownDocument()->linkAtPosition(c.selectionStart() + 2);
        QVERIFY(link);
        QCOMPARE(link->text, address);
        QCOMPARE(link->target, address);
    }
    // The Arabic sample is set again because its one fence is what the copy-button check needs.
    view.setMarkdown(kArabicSample);
    // The copy button sits at the code's top right.
    QCOMPARE(view.copyButtons().size(), 1);
    // In a 600-wide view the button's centre lies past 500, at the right edge, even in a
    // right-to-left layout.
    QVERIFY(view.copyButtons().first()->geometry().center().x() > 500);
}

void TestMarkdownView::copyCodeEndsAfterTheFirstTap()
{
    MarkdownView view;
    // Long enough that the second tap lands well inside the first tap's mark on a busy machine too.
    view.setCopiedMs(2000);
    view.setMarkdown(QStringLiteral("```\necho hi\n```"));
    view.resize(400, view.heightForWidth(400));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, waits::kLimitMs));
    // One fence gives exactly one copy button.
    QCOMPARE(view.copyButtons().size(), 1);
    CopyCodeButton *button = view.copyButtons().first();
    QCOMPARE(button->toolTip(), QStringLiteral("Copy code"));
    QCOMPARE(button->accessibleName(), QStringLiteral("Copy code"));

    // The clock starts just before the first tap, so the timings below are measured from it.
    QElapsedTimer clock;
    clock.start();
    button->click();
    // A tap puts the code on the clipboard without the fence lines.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("echo hi"));
    QVERIFY(button->copied());
    QCOMPARE(button->toolTip(), QStringLiteral("Copied"));
    // The second tap comes about 600 ms after the first, well inside the 2,000 ms mark.
    QTest::qWait(600);
    const qint64 secondTap = clock.elapsed();
    button->click();
    // The second tap keeps the mark, and the test then waits until it clears.
    QVERIFY(button->copied());
    // If the second tap had restarted the timer, the mark would clear near secondTap + 2000, about
    // 2,600 ms. The bound below requires the first tap's reset, near 2,000 ms.
    BX_TRY_VERIFY(!button->copied());
    // Cleared by the first tap's reset (at 2 s), not 2 s after the second.
    QVERIFY2(clock.elapsed() < secondTap + 2000,
             qPrintable(QStringLiteral("%1 ms, second tap at %2 ms").arg(clock.elapsed()).arg(secondTap)));
    // Once the mark clears, the tooltip returns to its normal text.
    QCOMPARE(button->toolTip(), QStringLiteral("Copy code"));
}

void TestMarkdownView::copyAnswerEndsAfterTheLastTap()
{
    CopyAnswerButton button(QStringLiteral("the whole answer"));
    // A 400 ms mark for the answer button.
    button.setCopiedMs(400);
    QCOMPARE(button.toolTip(), QStringLiteral("Copy answer"));
    QCOMPARE(button.accessibleName(), QStringLiteral("Copy answer"));
    // The whole answer text given at construction goes to the clipboard.
    button.click();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("the whole answer"));
    QCOMPARE(button.toolTip(), QStringLiteral("Copied"));
    // The second tap comes 250 ms after the first, while the mark is still on.
    QTest::qWait(250);
    QElapsedTimer clock;
    clock.start();
    // Unlike the code button, the answer button restarts its mark on each tap. It must stay marked
    // for about the full 400 ms after this tap.
    button.click();
    BX_TRY_VERIFY(!button.copied());
    // 380 rather than 400 leaves 20 ms for timer slack; a reset from the first tap would clear
    // after about 150 ms and fail here.
    QVERIFY2(clock.elapsed() >= 380, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(button.toolTip(), QStringLiteral("Copy answer"));

    // Changing the language retranslates the tooltip in place.
    L10nX::setLanguage(QStringLiteral("ar"));
    QCOMPARE(button.toolTip(), L10nX::trIn(QStringLiteral("ar"), QStringLiteral("copy_answer")));

    // A reset after the button went does nothing.
    auto *gone = new CopyAnswerButton(QStringLiteral("x"));
    // A 10 ms mark, after which the button is deleted before the reset is due.
    gone->setCopiedMs(10);
    gone->click();
    delete gone;
    // Waiting 30 ms lets the 10 ms reset come due after the button is gone.
    QTest::qWait(30);
}

void TestMarkdownView::viewSizesToItsContent()
{
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *view = new MarkdownView;
    layout->addWidget(view);
    layout->addStretch();
    // The one-line height is the baseline that the full sample must pass more than tenfold.
    view->setMarkdown(QStringLiteral("one line"));
    const int one = view->heightForWidth(400);
    view->setMarkdown(kSample);
    const int many = view->heightForWidth(400);
    QVERIFY(one > 10);
    QVERIFY(many > one * 10);
    QVERIFY(view->heightForWidth(250) > many); // narrower wraps more
    // The host is shown at 400 wide, so the view's width matches the heights asked above.
    host.resize(400, 3000);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    // The layout gives the view exactly its height for its own width, so it neither scrolls nor
    // leaves empty space.
    BX_TRY_COMPARE(view->height(), view->heightForWidth(view->width()));
    QCOMPARE(view->copyButtons().size(), 2); // the fence and the indented block
}

// The number of display breaks in a document.
int displayBreaks(QTextDocument *doc)
{
    // Display breaks are fragments marked with UserProperty + 1, and each counts by its length.
    int n = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().hasProperty(QTextFormat::UserProperty + 1))
                n += it.fragment().length();
    return n;
}

// What a reader copies from a view after selecting all of it with the keyboard.
QString copiedAll(MarkdownView *view)
{
    // Focus and select all as a keyboard user would. The clipboard is cleared first so a stale
    // copy cannot pass.
    view->setFocus();
    view->selectAll();
    QGuiApplication::clipboard()->clear();
    view->copy();
    return QGuiApplication::clipboard()->text();
}

void TestMarkdownView::unbrokenRunsCopyAsWritten_data()
{
    // Each row gives a long unbroken run and what copying the whole view must return.
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("copied"); // what selecting all copies: the text without its markup
    // Three thousand units with no place to break, long enough that breaks are added for display.
    const QString run(3000, u'x');
    QTest::newRow("paragraph") << run << run;
    // A zero-width space in the source must survive copying, while the ones added for display are
    // removed.
    QTest::newRow("paragraph with a zero-width space of its own")
        << run + QChar(0x200B) + run << run + QChar(0x200B) + run;
    // Breaks never split a pair, a combining sequence or a joined emoji.
    const QString marks = QStringLiteral("é👍🏽👨‍👩🇫🇷").repeated(400);
    // A letter with an accent, an emoji with a skin tone, a family emoji joined by zero-width
    // joiners and a flag pair, repeated 400 times.
    QTest::newRow("marks and emoji") << marks << marks;
    const QString shorter(2000, u'x');
    // Two thousand x's as bold and as link text; the copy loses the markup and keeps the space
    // between them.
    QTest::newRow("inside emphasis and a link")
        << QStringLiteral("**%1** [%1](https://example.com/%1)").arg(shorter) << QStringLiteral("%1 %1").arg(shorter);
    QTest::newRow("no-break spaces do not break")
        << QStringLiteral("a ").repeated(2000) << QStringLiteral("a ").repeated(2000);
}

void TestMarkdownView::unbrokenRunsCopyAsWritten()
{
    QFETCH(QString, markdown);
    QFETCH(QString, copied);
    MarkdownView view;
    // The view is shown at a fixed size so that the breaks for display are added at a real width.
    view.resize(500, 400);
    view.show();
    view.setMarkdown(markdown);
    // None of these rows may be held back; the breaks alone must handle them.
    QVERIFY(!view.markdownDocument()->truncated());
    QVERIFY(displayBreaks(view.markdownDocument()->document()) > 0); // the run was broken for display
    QCOMPARE(copiedAll(&view), copied);
    // Every break sits where a line may break: the text on either side is whole characters.
    const QString shown = view.document()->toPlainText();
    // Each zero-width space from index 1 on is checked against the characters around it; the loop
    // ends at the last one or if one sits at index 0.
    for (qsizetype i = shown.indexOf(QChar(0x200B)); i > 0; i = shown.indexOf(QChar(0x200B), i + 1)) {
        // A break in the last position has nothing after it to check.
        if (i + 1 >= shown.size())
            break;
        // The next character must not be a low surrogate, a combining mark or a zero-width joiner,
        // and the previous one must not be a joiner. So no pair, combining sequence or joined
        // emoji is split.
        QVERIFY2(!shown.at(i + 1).isLowSurrogate() && !shown.at(i + 1).isMark() && shown.at(i + 1) != QChar(0x200D)
                     && shown.at(i - 1) != QChar(0x200D),
                 qPrintable(QString::number(i)));
    }
    // A link's text is reported as written.
    if (markdown.contains(QStringLiteral("](")))
        QCOMPARE(view.markdownDocument()->linkAtPosition(int(shown.lastIndexOf(u'x')))->text, QString(2000, u'x'));

    // Code keeps its copy button's text exact too.
    MarkdownView code;
    code.resize(500, 400);
    code.show();
    code.setMarkdown(QStringLiteral("```\n") + markdown + QStringLiteral("\n```"));
    QCOMPARE(code.copyButtons().size(), 1);
    // Inside a fence the same text reaches the copy button and the clipboard unit for unit.
    QCOMPARE(code.copyButtons().first()->code(), markdown);
    code.copyButtons().first()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), markdown);
}

void TestMarkdownView::giantTextIsHeldBack_data()
{
    QTest::addColumn<QString>("markdown");
    // Three hundred thousand units without a space make the base for most rows.
    const QString line(300'000, u'x');
    // A fence that never closes, holding one long line.
    QTest::newRow("unclosed fence with one long line") << QStringLiteral("```\n") + line;
    // An HTML comment that never closes, holding the same line.
    QTest::newRow("unclosed HTML comment") << QStringLiteral("<!--\n") + line;
    QTest::newRow("line without spaces") << line;
    // Ten thousand three-word groups in one paragraph.
    QTest::newRow("paragraph of words") << QStringLiteral("lorem ipsum dolor ").repeated(10'000);
    QTest::newRow("table of 2,000 rows") << QStringLiteral("| a | b |\n|---|---|\n")
                                                + QStringLiteral("| 1 | two |\n").repeated(2000);
    // Thirty thousand nested list markers before one word.
    QTest::newRow("list nested 30,000 deep") << QStringLiteral("1. ").repeated(30'000) + QStringLiteral("deep");
    QTest::newRow("2,000 code blocks") << QStringLiteral("```\nint x = 1;\n```\n\n").repeated(2000);
    // Twenty thousand short paragraphs, far past any block count.
    QTest::newRow("20,000 short lines") << QStringLiteral("line\n\n").repeated(20'000) + QStringLiteral("end");
    QTest::newRow("Arabic without spaces") << QStringLiteral("سلام").repeated(50'000);
}

void TestMarkdownView::giantTextIsHeldBack()
{
    QFETCH(QString, markdown);
    // As in the report view: the text in a scroll area, as tall as its content.
    QScrollArea page;
    // The scroll area resizes the view to its content, so a held-back text makes a tall view that
    // must still show the button.
    page.setWidgetResizable(true);
    auto *view = new MarkdownView;
    page.setWidget(view);
    page.resize(700, 900);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    view->setMarkdown(markdown);
    MarkdownDocument *doc = view->markdownDocument();
    QVERIFY(doc->truncated());
    // The 2,000 code blocks row is the only one allowed to render no Markdown at all.
    QVERIFY(doc->markdownLength() > 0 || markdown.startsWith(QStringLiteral("```\nint")));
    // The document must hold fewer than half as many characters as the text, so most of it was
    // held back.
    QVERIFY(doc->document()->characterCount() < markdown.size() / 2);
    // The notice is found by its localised text in the shown document.
    QVERIFY(view->document()->toPlainText().contains(L10nX::tr(QStringLiteral("markdown_held_back"))));

    // The control is a named button the keyboard reaches.
    QAbstractButton *showAll = view->showAllButton();
    QVERIFY(showAll);
    // The button is visible within the viewport and placed below the notice's rect.
    BX_TRY_VERIFY(showAll->isVisible());
    QCOMPARE(showAll->text(), QStringLiteral("Show all"));
    QCOMPARE(showAll->accessibleName(), QStringLiteral("Show all"));
    // Tab focus lets a keyboard user reach the button.
    QVERIFY(showAll->focusPolicy() & Qt::TabFocus);
    BX_TRY_VERIFY2(view->viewport()->rect().contains(showAll->geometry()),
                   qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                  .arg(showAll->x())
                                  .arg(showAll->y())
                                  .arg(showAll->width())
                                  .arg(showAll->height())
                                  .arg(view->viewport()->width())
                                  .arg(view->viewport()->height())));
    QVERIFY2(showAll->geometry().top() >= doc->noticeRect()->bottom(),
             qPrintable(QStringLiteral("%1 %2").arg(showAll->y()).arg(doc->noticeRect()->top())));
    showAll->setFocus();
    // Space on the focused button activates it, as a click would.
    QTest::keyClick(showAll, Qt::Key_Space);

    // The rest follows in slices, as plain text, until the whole text is there.
    QVERIFY(doc->showingAll());
    // Showing all starts at once; the test waits until every slice has arrived.
    BX_TRY_VERIFY(!doc->pending());
    // Once everything is shown, the button goes and the notice leaves the text.
    QVERIFY(!view->showAllButton());
    QVERIFY(!view->document()->toPlainText().contains(L10nX::tr(QStringLiteral("markdown_held_back"))));
    const QString copied = copiedAll(view);
    // The rest is everything from markdownLength on, and the copied text must end with it exactly.
    const QString rest = markdown.mid(doc->markdownLength());
    QVERIFY2(copied.endsWith(rest), qPrintable(copied.right(80)));
    // After the rest arrives, the view grows to its new content height.
    BX_TRY_COMPARE(view->height(), view->heightForWidth(view->width()));
}

void TestMarkdownView::heldBackRestFollowsAGrowingText()
{
    // The answer goes on streaming after "Show all": the rest grows with it, its last line
    // written again as it grows, and ends as a fresh build of the whole text does.
    QString full = QString(MarkdownDocument::markdownLimit + 10, u'a');
    // markdownLimit + 10 a's form one run past the limit. Three thousand numbered words follow,
    // with a line feed after words 0, 7, 14 and so on, and then 20,000 z's.
    for (int i = 0; i < 3000; ++i)
        full += QStringLiteral("word%1 ").arg(i) + (i % 7 == 0 ? QStringLiteral("\n") : QString());
    full += QString(20'000, u'z');
    MarkdownDocument live;
    live.setTextWidth(600);
    // The first text is 20 units past markdownLimit, so it is held back before "Show all" is
    // applied.
    live.setMarkdown(full.left(MarkdownDocument::markdownLimit + 20));
    QVERIFY(live.truncated());
    live.showAll();
    for (qsizetype at = MarkdownDocument::markdownLimit + 20; at < full.size();) {
        // The text grows by 1,733 units each step, and the last step is capped at the text's
        // length.
        at = std::min(full.size(), at + 1733);
        live.setMarkdown(full.left(at));
        // Waiting only on steps whose end is divisible by three means the text sometimes grows
        // while slices are still pending and sometimes after they finish.
        if (at % 3 == 0)
            BX_TRY_VERIFY(!live.pending());
    }
    BX_TRY_VERIFY(!live.pending());
    QTextCursor all(live.document());
    all.select(QTextCursor::Document);
    // Everything past the Markdown part must follow as written.
    const QString rest = full.mid(live.markdownLength());
    QVERIFY(live.textOf(all).endsWith(rest));

    MarkdownDocument fresh;
    fresh.setTextWidth(600);
    fresh.setMarkdown(full);
    // A fresh build of the whole text, shown whole and finished, must give the same copied text as
    // the live document.
    fresh.showAll();
    BX_TRY_VERIFY(!fresh.pending());
    QTextCursor freshAll(fresh.document());
    freshAll.select(QTextCursor::Document);
    QCOMPARE(live.textOf(all), fresh.textOf(freshAll));
}

namespace {

// The lines of a text, each with its line break.
QString joined(const QStringList &lines)
{
    // Each line gets a line feed, including the last, so joined(lines.mid(0, n)) is the exact
    // prefix up to the start of line n.
    QString out;
    for (const QString &line : lines)
        out += line + u'\n';
    return out;
}

int tableRowsOf(QTextDocument *doc)
{
    int rows = 0;
    // Only direct child frames of the root frame are visited, so a table inside another frame is
    // not counted.
    for (QTextFrame *frame : doc->rootFrame()->childFrames())
        if (auto *table = qobject_cast<QTextTable *>(frame))
            rows += table->rows();
    return rows;
}

} // namespace

void TestMarkdownView::heldBackTextIsCutAtItsFirstLimit_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<int>("cut"); // the units rendered as Markdown
    QTest::addColumn<int>("tableRows");
    // tableRowLimit data rows are shown beneath the head row, so a held-back table has limit + 1
    // rows.
    const int limit = MarkdownDocument::tableRowLimit;
    // A table's head row and limit rows are shown; the text is cut where the next row begins.
    auto table = [limit](const QString &before, const QString &indent, const QString &cell, int rows) {
        // Builds a head and a separator, then rows numbered from 0, each with the given indent and
        // cell.
        QStringList lines{indent + QStringLiteral("| a | b |"), indent + QStringLiteral("|---|---|")};
        for (int i = 0; i < rows; ++i)
            lines << indent + QStringLiteral("| %1 | %2 |").arg(i).arg(cell);
        const QString text = before + joined(lines);
        // The cut is the length of the text before the table plus the head, the separator and
        // limit rows. With an empty prefix, a limit of 3 and "two" cells, that is 10 + 10 + 3 × 12
        // = 56.
        return std::pair{text, int(before.size() + joined(lines.mid(0, 2 + limit)).size())};
    };
    const QString words = QStringLiteral("cell text ");
    // Adds a data row from a pair of text and cut, with the expected table rows.
    auto add = [](const char *name, const std::pair<QString, int> &t, int rows) {
        QTest::newRow(name) << t.first << t.second << rows;
    };
    // Two thousand short rows, cut after limit rows.
    add("table of short rows", table({}, {}, QStringLiteral("two"), 2000), limit + 1);
    // Its limit lies past the first part of the text read, then past the second.
    QVERIFY(limit * 150 > MarkdownDocument::partParse);
    // Rows of about 150 units: 14 times the 10-unit "cell text " plus the row markup. The check
    // before it shows the cut lies beyond the first part read.
    add("table of longer rows", table({}, {}, words.repeated(14), 400), limit + 1);
    QVERIFY(limit * 320 > 4 * MarkdownDocument::partParse);
    // Rows of about 320 units put the cut beyond four parts.
    add("table of long rows", table({}, {}, words.repeated(31), 150), limit + 1);
    // Two paragraphs before the table move the cut by their length.
    add("table after paragraphs", table(QStringLiteral("An intro.\n\nAnd more of it.\n\n"), {}, words, 2000),
        limit + 1);
    // A table in a list item: the list goes on past any part of it.
    add("table in a list item", table(QStringLiteral("- item\n\n"), QStringLiteral("  "), words.repeated(8), 900),
        limit + 1);
    // The code block past the limit starts the cut.
    const QString block = QStringLiteral("```\nint x = 1; // and a comment that makes it longer\n```\n\n");
    // The blocks before the cut reach past the first part, so the limit is found after more than
    // one part has been read.
    QVERIFY(block.size() * MarkdownDocument::codeBlockLimit > MarkdownDocument::partParse);
    // Each 58-unit block is whole, so the cut falls exactly after codeBlockLimit blocks, and no
    // table rows are expected.
    QTest::newRow("code blocks") << block.repeated(1000) << int(block.size() * MarkdownDocument::codeBlockLimit) << 0;
    // A paragraph past the block limit, longer than both parts: cut after its last line break
    // within the limit.
    const QString line = QStringLiteral("lorem ipsum dolor\n");
    // Lines of 18 units, 2,000 of them, longer than four parts.
    QVERIFY(line.size() * 2000 > 4 * MarkdownDocument::partParse);
    // Integer division rounds the block limit down to whole lines: a block limit of 1,000 would
    // give 55 × 18 = 990.
    QTest::newRow("long paragraph") << line.repeated(2000) + QStringLiteral("\nafter\n")
                                    << int(MarkdownDocument::blockLimit / line.size() * line.size()) << 0;
}

// A text past a limit is cut where its first limit is, however long the rest, also when it
// arrives in pieces; "Show all" then adds the exact rest.
void TestMarkdownView::heldBackTextIsCutAtItsFirstLimit()
{
    QFETCH(QString, markdown);
    QFETCH(int, cut);
    QFETCH(int, tableRows);
    // Built at once first, as the reference for the streamed build.
    MarkdownDocument whole;
    whole.setTextWidth(600);
    whole.setMarkdown(markdown);
    QVERIFY(whole.truncated());
    QCOMPARE(whole.markdownLength(), cut);
    // Exactly the head plus the limit rows are in the table, or none for the rows without a table.
    QCOMPARE(tableRowsOf(whole.document()), tableRows);
    // A held-back document reports where its notice is drawn.
    QVERIFY(whole.noticeRect());

    MarkdownDocument streamed;
    streamed.setTextWidth(600);
    for (qsizetype at = 0; at < markdown.size();) {
        // Prefixes growing by 997 units put part boundaries at places unrelated to the rows.
        at = std::min(markdown.size(), at + 997);
        streamed.setMarkdown(markdown.left(at));
    }
    // The streamed document cuts at the same place and shows the same text as the whole build.
    QCOMPARE(streamed.markdownLength(), cut);
    QCOMPARE(plain(streamed), plain(whole));
    QCOMPARE(tableRowsOf(streamed.document()), tableRows);

    whole.showAll();
    BX_TRY_VERIFY(!whole.pending());
    QTextCursor all(whole.document());
    all.select(QTextCursor::Document);
    // "Show all" adds the exact rest after the cut.
    QVERIFY(whole.textOf(all).endsWith(markdown.mid(cut)));
    // The rest is added without new table rows, so the count is unchanged.
    QCOMPARE(tableRowsOf(whole.document()), tableRows);
}

void TestMarkdownView::heldBackHeightsAtOtherWidthsEqualAFreshLayout_data()
{
    QTest::addColumn<QString>("markdown");
    // Three hundred rows whose second cell wraps when the width is narrow.
    QTest::newRow("table") << QStringLiteral("Some rows:\n\n| a | b |\n|---|---|\n")
                                  + QStringLiteral("| 1 | two words that wrap when narrow |\n").repeated(300);
    // A heading, then one long paragraph of about 14,000 words.
    QTest::newRow("heading and long paragraph")
        << QStringLiteral("# A title first\n\n") + QStringLiteral("lorem ipsum dolor sit amet ").repeated(2000);
    // Nine thousand code lines in a fence that never closes.
    QTest::newRow("unclosed fence") << QStringLiteral("```\n") + QStringLiteral("int x = 1;\n").repeated(9000);
    // Nine thousand Arabic word pairs in one paragraph.
    QTest::newRow("arabic") << QStringLiteral("سلام عليكم ").repeated(9000);
}

// A text held back, and then shown whole, answers for other widths as its document laid out at
// each of them does, and the asking leaves its own layout alone. (The rest of one long line is
// shown in slices that vary in size, so the document itself is the measure.)
void TestMarkdownView::heldBackHeightsAtOtherWidthsEqualAFreshLayout()
{
    QFETCH(QString, markdown);
    MarkdownDocument live;
    live.setTextWidth(500);
    live.setMarkdown(markdown);
    // Every row passes a limit, so the first pass measures the held-back document.
    QVERIFY(live.truncated());
    QTextDocument *doc = live.document();
    // The first pass is held back; the second shows all and waits until every slice has arrived.
    for (bool showAll : {false, true}) {
        if (showAll) {
            live.showAll();
            BX_TRY_VERIFY(!live.pending());
        }
        // 333 is asked twice, around 640, so a width asked again after another width must give the
        // same answer.
        const QList<qreal> widths{333, 640, 333};
        QList<qreal> got;
        // The spy counts layout updates on the document during the questions only.
        QSignalSpy relaid(doc->documentLayout(), &QAbstractTextDocumentLayout::update);
        for (qreal w : widths)
            got << live.heightAt(w);
        // Asking caused no layout update, and the width stayed at 500.
        QCOMPARE(relaid.count(), 0);
        QCOMPARE(live.textWidth(), 500.0);
        for (qsizetype i = 0; i < widths.size(); ++i) {
            // The document itself is then laid out at each width, and the two heights are
            // compared.
            doc->setTextWidth(widths[i]);
            QVERIFY2(qFuzzyCompare(got[i], doc->size().height()),
                     qPrintable(QStringLiteral("%1 at %2: %3, laid out there %4")
                                    .arg(showAll ? "whole" : "held back")
                                    .arg(widths[i])
                                    .arg(got[i])
                                    .arg(doc->size().height())));
        }
        // The own width is restored before the second pass.
        doc->setTextWidth(500);
    }
}

void TestMarkdownView::ordinaryTextIsNotLimited_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<int>("tableRows");
    // The sample's table is a head and two rows.
    QTest::newRow("sample") << kSample << 3;
    QTest::newRow("Arabic sample") << kArabicSample << 2;
    // A table exactly at the row limit is shown whole, head included, so the limit is inclusive.
    QTest::newRow("table at the row limit")
        << QStringLiteral("| a | b |\n|---|---|\n")
               + QStringLiteral("| 1 | 2 |\n").repeated(MarkdownDocument::tableRowLimit)
        << MarkdownDocument::tableRowLimit + 1;
    // One hundred fifty sections, each with a heading, a styled paragraph, a list and a fence.
    QTest::newRow("a long answer") << QStringLiteral("## Part\n\nSome *text* with `code` and more words.\n\n"
                                                     "- one\n- two\n\n```\nx = 1\ny = 2\n```\n\n")
                                          .repeated(150)
                                   << 0;
    // A fence of 200 lines, closed.
    QTest::newRow("a long code listing") << QStringLiteral("```cpp\n")
                                                + QStringLiteral("int value = compute(a, b); // note\n").repeated(200)
                                                + QStringLiteral("```\n")
                                         << 0;
    // A run of exactly runLimit units gets no display breaks, so that limit is inclusive too.
    QTest::newRow("a run just at the limit") << QString(MarkdownDocument::runLimit, u'x') << 0;
    // An address inside a sentence is not treated as a long run.
    QTest::newRow("an address in a sentence") << QStringLiteral("See https://example.com/a/b/c?d=e#f now.") << 0;
}

void TestMarkdownView::ordinaryTextIsNotLimited()
{
    QFETCH(QString, markdown);
    QFETCH(int, tableRows);
    MarkdownView view;
    // A fixed size lays the view out at a real width, as in the held-back tests.
    view.resize(600, 400);
    view.show();
    view.setMarkdown(markdown);
    MarkdownDocument *doc = view.markdownDocument();
    QVERIFY(!doc->truncated());
    // The whole text is rendered as Markdown.
    QCOMPARE(doc->markdownLength(), int(markdown.size()));
    // It is checked right after setMarkdown, so an ordinary text never waits on slices.
    QVERIFY(!doc->pending());
    QVERIFY(!view.showAllButton());
    // No display breaks were added anywhere.
    QCOMPARE(displayBreaks(doc->document()), 0);
    int rows = 0;
    for (QTextFrame *frame : doc->document()->rootFrame()->childFrames())
        if (auto *table = qobject_cast<QTextTable *>(frame))
            rows += table->rows();
    QCOMPARE(rows, tableRows);
    // Neither the button nor the notice text appears.
    QVERIFY(!doc->document()->toPlainText().contains(L10nX::tr(QStringLiteral("markdown_held_back"))));
}

void TestMarkdownView::rightToLeftRowsShareTheirBaseline()
{
    // Right to left is set for the application for the numbered list and the table.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    MarkdownView view;
    view.setMarkdown(QStringLiteral("1. ثبّت الأدوات\n2. شغّل الاختبارات\n\n"
                                    "| الخطوة | الوقت |\n|---|---|\n| بناء | 12 s |\n| deploy | ثلاث دقائق |\n"));
    // The view is sized to its content at 600 wide, so each row and item is laid out.
    view.resize(600, view.heightForWidth(600));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, waits::kLimitMs));
    QTextDocument *doc = view.document();

    // An Arabic list's number is written into the item's first line, on the text's baseline.
    const QList<QPair<QString, QString>> items{{QStringLiteral("1."), QStringLiteral("ثبّت")},
                                               {QStringLiteral("2."), QStringLiteral("شغّل")}};
    // Each item's number and its first word.
    for (const auto &[number, word] : items) {
        const QTextCursor c = doc->find(word);
        QVERIFY(c.hasSelection());
        const QTextBlock b = c.block();
        // The number is written as text at the start of the item's block, followed by a space.
        QVERIFY2(b.text().startsWith(number + QLatin1Char(' ')), qPrintable(b.text()));
        QCOMPARE(b.textDirection(), Qt::RightToLeft);
        // The number and the first word are on the same line of the block's layout.
        QCOMPARE(b.layout()->lineForTextPosition(0).lineNumber(),
                 b.layout()->lineForTextPosition(c.selectionStart() - b.position()).lineNumber());
    }

    // The cells of a row share their baseline, Arabic, Latin and numbers alike.
    QTextTable *table = QTextCursor(doc->find(QStringLiteral("بناء"))).currentTable();
    QVERIFY(table);
    for (int r = 0; r < table->rows(); ++r) {
        QList<qreal> baselines;
        for (int col = 0; col < table->columns(); ++col) {
            // Each cell's first block is found through the cell's first position.
            const QTextBlock b = doc->findBlock(table->cellAt(r, col).firstPosition());
            QVERIFY(b.layout() && b.layout()->lineCount() > 0);
            const QTextLine line = b.layout()->lineAt(0);
            // A baseline is the block's layout y plus the first line's y plus its ascent, in
            // document coordinates.
            baselines << b.layout()->position().y() + line.y() + line.ascent();
        }
        // Every cell in a row must lie within 0.75 of the first cell's baseline.
        for (qreal y : std::as_const(baselines))
            QVERIFY2(std::abs(y - baselines.first()) < 0.75,
                     qPrintable(QStringLiteral("row %1: %2 and %3").arg(r).arg(y).arg(baselines.first())));
    }
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

void TestMarkdownView::screenshots_data()
{
    addLookRows();
}

void TestMarkdownView::screenshots()
{
    // Each row gives a dark flag and a language.
    QFETCH(bool, dark);
    QFETCH(QString, language);
    // The theme, language and direction are set here for the row; init restores them before the
    // next test.
    theme::apply(dark ? theme::buildDarkTheme() : theme::buildLightTheme());
    L10nX::setLanguage(language);
    const bool rtl = strings::isRightToLeft(language);
    QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);

    QWidget page;
    // The page fills its own background, so the grab shows the theme's colour behind the view.
    page.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&page);
    auto *view = new MarkdownView;
    view->setMarkdown(rtl ? kArabicSample : kSample);
    layout->addWidget(view);
    // The copy button under the view takes the view's whole text.
    auto *copy = new CopyAnswerButton(view->markdown());
    layout->addWidget(copy, 0, Qt::AlignLeading);
    layout->addStretch();
    // The page is sized to the layout's height for 640 wide plus 20.
    page.resize(640, layout->heightForWidth(640) + 20);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    // The look is "dark" or "light" plus the language, for example "dark_ar".
    const QString look = QStringLiteral("%1_%2").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    // The grab is saved as "markdown_view_<look>.png", and saving must succeed.
    QVERIFY(page.grab().save(screenshotPath(QStringLiteral("markdown_view_%1.png").arg(look))));
}

void TestMarkdownView::heldBackScreenshots_data()
{
    addLookRows();
}

void TestMarkdownView::heldBackScreenshots()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    // The look scope gets the row's dark flag and language.
    LookScope look(dark, language);
    QScrollArea page;
    page.setWidgetResizable(true);
    auto *view = new MarkdownView;
    page.setWidget(view);
    // A short answer, then a giant unbroken line in an unclosed fence.
    view->setMarkdown(QStringLiteral("Here is the **minified** bundle:\n\n```\n") + QString(200'000, u'q'));
    // A 520-high page is shorter than the held-back view, so the button has to be scrolled into
    // view.
    page.resize(640, 520);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    // The button appears, is visible and is scrolled to before each grab.
    BX_TRY_VERIFY(view->showAllButton() && view->showAllButton()->isVisible());
    page.ensureWidgetVisible(view->showAllButton());
    // Events are processed so that the scroll and the repaint happen before the grab.
    QCoreApplication::processEvents();
    QVERIFY(
        page.grab().save(screenshotPath(LookScope::fileName(QStringLiteral("markdown_held_back"), dark, language))));

    // A giant table: its first rows as a table, then the notice.
    view->setMarkdown(QStringLiteral("| step | time | result |\n|---|---:|---|\n")
                      + QStringLiteral("| build | 12 s | ok |\n").repeated(5000));
    // Five thousand rows, so the table is held back at the row limit.
    BX_TRY_VERIFY(view->showAllButton() && view->showAllButton()->isVisible());
    page.ensureWidgetVisible(view->showAllButton());
    QCoreApplication::processEvents();
    QVERIFY(page.grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("markdown_held_back_table"), dark, language))));

    // Thousands of styled runs: the runs up to the limit, then the notice.
    view->setMarkdown(QStringLiteral("*emphasis* **strong** `code` and ~~old~~ words\n").repeated(400));
    // Four hundred lines of styled runs pass the run limit.
    BX_TRY_VERIFY(view->showAllButton() && view->showAllButton()->isVisible());
    page.ensureWidgetVisible(view->showAllButton());
    QCoreApplication::processEvents();
    QVERIFY(page.grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("markdown_held_back_runs"), dark, language))));
}

// QTEST_MAIN supplies main, which creates the application object and runs every test slot. The moc
// include is needed because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestMarkdownView)
#include "tst_markdown_view.moc"
