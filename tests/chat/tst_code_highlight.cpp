/*
 * Checks the code highlighter's spans in three ways: against hand-written expected colourings,
 * against a rule that the runs tile the input, and against a reference regular expression that
 * spells out the same grammar. coloured() turns spans into a compact letter:text list, covers()
 * checks the tiling, and referenceSpans() rebuilds the expected span list from the regular
 * expression. The table test, a seeded random test, a size-cap test and an input full of unclosed
 * openers all call highlightSpans(). The first two also compare its output with referenceSpans()
 * span for span.
 */
#include "chat/code_highlight.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

using code_highlight::Group;
using code_highlight::Span;

namespace {

// The coloured runs as "C:text|S:text": comment, string, keyword, number and call (F).
QString coloured(const QString &code)
{
    // Indexed by int(Group), so the order must follow the enum: Plain first, then the five
    // coloured groups in the same order as the reference's capture groups 1 to 5.
    static const char letters[] = {'P', 'C', 'S', 'K', 'N', 'F'};
    QStringList out;
    // Plain runs are left out; each coloured run's text is cut from the original code by its start
    // and length.
    for (const Span &s : code_highlight::highlightSpans(code))
        if (s.group != Group::Plain)
            out << QStringLiteral("%1:%2").arg(QChar::fromLatin1(letters[int(s.group)]), code.mid(s.start, s.length));
    // Input with no coloured run gives an empty string, which is what the "empty" row expects.
    return out.join(u'|');
}

// The runs must cover the code exactly, in order.
bool covers(const QList<Span> &spans, const QString &code)
{
    int at = 0;
    for (const Span &s : spans) {
        // A gap, an overlap or a zero-length run fails at once; an empty list for empty code
        // passes because at stays 0.
        if (s.start != at || s.length <= 0)
            return false;
        at += s.length;
    }
    // Text left uncovered after the last run fails the check.
    return at == code.size();
}

// The grammar written as one regular expression, group by group; the scanner must agree with it.
const QRegularExpression &reference()
{
    static const QRegularExpression re(QStringLiteral(
        "(\\/\\/[^\\n]*|#[^\\n]*|\\/\\*[\\s\\S]*?\\*\\/)"
        "|(\"(?:\\\\[\\s\\S]|[^\"\\\\])*\"|'(?:\\\\[\\s\\S]|[^'\\\\])*'|`(?:\\\\[\\s\\S]|[^`\\\\])*`)"
        "|\\b(def|class|return|if|elif|else|for|while|import|from|as|try|except|finally|with|await|async|function|"
        "const|let|var|new|this|self|None|True|False|null|true|false|undefined|in|is|not|and|or|lambda|yield|raise|"
        "throw|catch|switch|case|break|continue|export|default|typeof|instanceof|void|public|private|protected|"
        "static|type|interface|struct|func|package|nil|pass|global|nonlocal|del|match|enum|impl|fn|use|mut)\\b"
        "|\\b(\\d[\\w.]*)\\b"
        "|\\b([A-Za-z_]\\w*)(?=\\s*\\()"));
    return re;
}

QList<Span> referenceSpans(const QString &code)
{
    QList<Span> out;
    int at = 0;
    auto it = reference().globalMatch(code);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        int group = 1;
        // The alternative that matched is the first capture group that has a start; its number is
        // used directly as the Group value.
        while (group <= 5 && m.capturedStart(group) < 0)
            ++group;
        // Text between the previous match and this one becomes a plain run.
        if (m.capturedStart() > at) {
            if (!out.isEmpty() && out.last().group == Group::Plain)
                out.last().length += int(m.capturedStart()) - at;
            else
                out.append({at, int(m.capturedStart()) - at, Group::Plain});
        }
        out.append({int(m.capturedStart()), int(m.capturedLength(group)), Group(group)});
        // The next gap starts right after this match, since global matching never overlaps
        // matches.
        at = int(m.capturedStart() + m.capturedLength(group));
    }
    // Text after the last match, or the whole input when nothing matched, becomes a plain run;
    // empty input gives an empty list.
    if (at < code.size()) {
        if (!out.isEmpty() && out.last().group == Group::Plain)
            out.last().length += int(code.size()) - at;
        else
            out.append({at, int(code.size()) - at, Group::Plain});
    }
    return out;
}

} // namespace

// Each private slot is run as a test; colours_data feeds colours one row at a time.
class TestCodeHighlight : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void colours_data();
    void colours();
    void agreesWithTheGrammarOnRandomCode();
    void colouringStopsAtTheCap();
    void unclosedOpenersStayPlain();
};

void TestCodeHighlight::colours_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("expected");
    // No code gives no spans, and covers() still holds because there is nothing to cover.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("comment to the end of the line") << QStringLiteral("a // b\nc") << QStringLiteral("C:// b");
    QTest::newRow("slashes inside a string stay the string")
        << QStringLiteral("x = \"a // b\"") << QStringLiteral("S:\"a // b\"");
    QTest::newRow("a hash before a string makes one comment")
        << QStringLiteral("# say \"hi\"\nx") << QStringLiteral("C:# say \"hi\"");
    // "#" opens a comment even in the middle of a word, since the comment group needs no word
    // boundary.
    QTest::newRow("hash inside a word") << QStringLiteral("a#b") << QStringLiteral("C:#b");
    QTest::newRow("keyword only as a whole word") << QStringLiteral("format for x") << QStringLiteral("K:for");
    QTest::newRow("keywords are case-sensitive") << QStringLiteral("None none NONE") << QStringLiteral("K:None");
    // "in" is tried first, but its closing \b fails before the "s", so the alternation goes on and
    // "instanceof" wins.
    QTest::newRow("longer keyword after a shorter prefix")
        << QStringLiteral("instanceof in") << QStringLiteral("K:instanceof|K:in");
    QTest::newRow("a name before a parenthesis is a call") << QStringLiteral("print (x)") << QStringLiteral("F:print");
    // The lookahead's \s* spans the newline, so the name still counts as a call.
    QTest::newRow("the call may wait a line") << QStringLiteral("foo\n(") << QStringLiteral("F:foo");
    QTest::newRow("a keyword before a parenthesis stays a keyword")
        << QStringLiteral("if (x)") << QStringLiteral("K:if");
    QTest::newRow("keyword then call") << QStringLiteral("def main():") << QStringLiteral("K:def|F:main");
    QTest::newRow("method call") << QStringLiteral("self.run()") << QStringLiteral("K:self|F:run");
    // \b fails between "x" and "1", so a digit inside a word never starts a number.
    QTest::newRow("a word with digits is no number")
        << QStringLiteral("x1 = 0x1F + 3.14") << QStringLiteral("N:0x1F|N:3.14");
    // \d[\w.]* first takes "1.", but the closing \b fails between "." and the space, so
    // backtracking leaves just "1".
    QTest::newRow("a trailing dot is not the number's") << QStringLiteral("1. 2") << QStringLiteral("N:1|N:2");
    QTest::newRow("version numbers") << QStringLiteral("v 1.2.3") << QStringLiteral("N:1.2.3");
    QTest::newRow("block comment over lines is one run")
        << QStringLiteral("/* a\nb */ x") << QStringLiteral("C:/* a\nb */");
    QTest::newRow("the shortest block comment")
        << QStringLiteral("/* a */ b /* c */") << QStringLiteral("C:/* a */|C:/* c */");
    QTest::newRow("unterminated block comment is no comment") << QStringLiteral("/* a if") << QStringLiteral("K:if");
    QTest::newRow("unterminated string is no string") << QStringLiteral("\"abc if") << QStringLiteral("K:if");
    // The escape branch consumes the backslash and the quote after it together, so that quote does
    // not end the string.
    QTest::newRow("escaped quote") << QStringLiteral("\"a\\\"b\" c") << QStringLiteral("S:\"a\\\"b\"");
    QTest::newRow("string over lines") << QStringLiteral("'a\nb'") << QStringLiteral("S:'a\nb'");
    QTest::newRow("backquotes") << QStringLiteral("`x` y") << QStringLiteral("S:`x`");
    QTest::newRow("other quotes inside a string")
        << QStringLiteral("\"it's\" 'a\"b'") << QStringLiteral("S:\"it's\"|S:'a\"b'");
    // "é" is not a word character, so a word boundary falls right after it and "foo" and "if" are
    // whole words.
    QTest::newRow("non-ASCII letters are no word") << QStringLiteral("éfoo( éif") << QStringLiteral("F:foo|K:if");
}

void TestCodeHighlight::colours()
{
    QFETCH(QString, code);
    QFETCH(QString, expected);
    QCOMPARE(coloured(code), expected);
    QVERIFY(covers(code_highlight::highlightSpans(code), code));
    // Equality with the reference also fixes where the plain runs begin and end, which the
    // coloured text alone does not show.
    QCOMPARE(code_highlight::highlightSpans(code), referenceSpans(code));
}

void TestCodeHighlight::agreesWithTheGrammarOnRandomCode()
{
    // The pieces mix openers, closers, the escape, newlines, keywords and words that begin with
    // them, number forms and a non-ASCII letter, so random joins hit the grammar's edge cases.
    const QStringList pieces = {QStringLiteral("//"),    QStringLiteral("#"),      QStringLiteral("/*"),
                                QStringLiteral("*/"),    QStringLiteral("\""),     QStringLiteral("'"),
                                QStringLiteral("`"),     QStringLiteral("\\"),     QStringLiteral("\n"),
                                QStringLiteral(" "),     QStringLiteral("("),      QStringLiteral("if"),
                                QStringLiteral("for"),   QStringLiteral("format"), QStringLiteral("x1"),
                                QStringLiteral("0x1F"),  QStringLiteral("3.14"),   QStringLiteral("1."),
                                QStringLiteral("print"), QStringLiteral("_a"),     QStringLiteral("é"),
                                QStringLiteral("."),     QStringLiteral("\t"),     QStringLiteral("None")};
    // A fixed seed makes every round repeatable, so the printed code reproduces a failure.
    QRandomGenerator rng(20261216);
    for (int round = 0; round < 2000; ++round) {
        QString code;
        // The upper bound is exclusive, so each round joins 1 to 39 pieces.
        const int n = int(rng.bounded(1, 40));
        for (int i = 0; i < n; ++i)
            code += pieces[int(rng.bounded(int(pieces.size())))];
        const QList<Span> got = code_highlight::highlightSpans(code);
        // On a mismatch the failing code is printed so it can be added as a table row.
        if (got != referenceSpans(code))
            QFAIL(qPrintable(QStringLiteral("differs on: ") + code));
        QVERIFY(covers(got, code));
    }
}

void TestCodeHighlight::colouringStopsAtTheCap()
{
    QString code;
    // Each line holds a keyword, a call, a number and a comment, so coloured runs occur up to the
    // cap, and the text runs at least 5000 characters past it.
    while (code.size() < code_highlight::maxHighlighted + 5000)
        code += QStringLiteral("if x(1) # note\n");
    const QList<Span> spans = code_highlight::highlightSpans(code);
    QVERIFY(covers(spans, code));
    const Span &last = spans.last();
    QCOMPARE(last.group, Group::Plain);
    // Past the cap everything is one plain run, which may begin before the cap; no coloured run
    // crosses the cap.
    QVERIFY(last.start <= code_highlight::maxHighlighted);
    QCOMPARE(last.start + last.length, int(code.size()));
    for (const Span &s : spans)
        QVERIFY(s.group == Group::Plain || s.start + s.length <= code_highlight::maxHighlighted);
}

void TestCodeHighlight::unclosedOpenersStayPlain()
{
    // Thousands of openers that never close (the later quotes are escaped inside the first
    // string): each fails without scanning the rest again.
    const QString code = QStringLiteral("/* ").repeated(3000) + u'"' + QStringLiteral("\\\"").repeated(3000);
    const QList<Span> spans = code_highlight::highlightSpans(code);
    // No comment or string ever closes and no word appears, so the whole input is a single plain
    // run.
    QCOMPARE(spans.size(), 1);
    QCOMPARE(spans.first().group, Group::Plain);
}

// QTEST_APPLESS_MAIN builds no application object, because only free functions are tested.
QTEST_APPLESS_MAIN(TestCodeHighlight)
#include "tst_code_highlight.moc"
