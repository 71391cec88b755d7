/*
 * Checks how history_compose turns earlier chat messages and the newly typed text into one prompt:
 * the header and footer around the recent conversation, the separate block for the original
 * request, the per-message limits, whitespace folding, role labels and the cap on the whole
 * composed text. Expected strings are built by hand from fixed lengths, so each case shows exactly
 * where a cut falls, and several cases put a surrogate pair on a cut to show that pairs are not
 * split. typedCut is checked against the text that composeWithHistory really produces. msg,
 * letters, readData and lineStarting are small builders and finders shared by the cases.
 */
#include "core/history_compose.h"
#include "core/json_util.h"
#include "core/text_util.h"

#include <QFile>
#include <QTest>

using namespace history_compose;
using text::headUnits;
using text::tailUnits;

namespace {

// Must match the composer's header exactly; the layout and window tests compare against it
// character for character.
const QString header = QStringLiteral(
    "[recent conversation — background; the task is the final line below. A short follow-up that ASKS for "
    "something refers to this thread, not a new subject; a bare acknowledgement (thanks / ok / good job) asks "
    "for nothing — answer it in one line and do not redo the work]");

// Builds a message with only role and content set.
ChatMessage msg(const QString &role, const QString &content)
{
    ChatMessage m;
    m.role = role;
    m.content = content;
    return m;
}

// Distinct letters so that a wrong offset shows.
QString letters(int n, char first = 'a')
{
    QString s;
    s.reserve(n);
    for (int i = 0; i < n; ++i)
        s.append(QLatin1Char(char(first + i % 26)));
    return s;
}

QByteArray readData(const char *name)
{
    // BX_TEST_DATA_DIR is joined to the name as a string literal; a missing file gives an empty
    // array, which the callers check.
    QFile f(QStringLiteral(BX_TEST_DATA_DIR "/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// The line of the composed text that starts with the given label, without its line feed.
QString lineStarting(const QString &composed, const QString &label)
{
    // Returns the first matching line, or an empty string when no line starts with label.
    for (const QString &line : composed.split(QLatin1Char('\n'))) {
        if (line.startsWith(label))
            return line;
    }
    return {};
}

} // namespace

class TestHistoryCompose : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void emptyHistoryIsTheCappedText_data();
    void emptyHistoryIsTheCappedText();
    void layoutOfAShortHistory();
    void originalRequestBlock_data();
    void originalRequestBlock();
    void userCut_data();
    void userCut();
    void assistantClip_data();
    void assistantClip();
    void clipTrimsAtTheCut();
    void whitespaceFolds();
    void otherRolesAreAssistant();
    void capOfAComposedText();
    void capNeverSplitsAPair();
    void unitCutsKeepPairsWhole();
    void typedCutTellsWhatTheCapLeftOut_data();
    void typedCutTellsWhatTheCapLeftOut();
};

void TestHistoryCompose::emptyHistoryIsTheCappedText_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("expected");
    QTest::newRow("short") << 12 << 12;
    QTest::newRow("at the cap") << 44000 << 44000;
    // 44001 units go over the 44000 cap: the first 31000 and last 12000 stay with the 15-unit
    // marker between, 31000 + 15 + 12000 = 43015.
    QTest::newRow("one over") << 44001 << 43015;
}

void TestHistoryCompose::emptyHistoryIsTheCappedText()
{
    QFETCH(int, length);
    QFETCH(int, expected);
    const QString text = letters(length);
    const QString out = composeWithHistory({}, text);
    QCOMPARE(out.size(), expected);
    // Up to the cap the text comes back unchanged; with no history there is no header either.
    if (length <= 44000) {
        QCOMPARE(out, text);
    } else {
        QCOMPARE(out, text.left(31000) + QStringLiteral("\n …[trimmed] …\n") + text.right(12000));
    }
}

void TestHistoryCompose::layoutOfAShortHistory()
{
    const QList<ChatMessage> history{msg("user", "Fix the build"), msg("assistant", "Done.\nIt was a typo.")};
    // The typed text is appended as is, leading blanks and final line feed included, while the
    // line feed inside the history message folds to a space.
    const QString out = composeWithHistory(history, QStringLiteral("  thanks\n"));
    QCOMPARE(out, header
                      + QStringLiteral("\nUser: Fix the build\nAssistant: Done. It was a typo.\n"
                                       "[/recent conversation]\n\n  thanks\n"));
}

void TestHistoryCompose::originalRequestBlock_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("firstRole");
    QTest::addColumn<bool>("block");
    // The window keeps the last 14 messages; 14 fit, so the first user message is still shown
    // inside it.
    QTest::newRow("14 messages") << 14 << "user" << false;
    // With 15 the first message falls out of the window and returns in its own block above the
    // header.
    QTest::newRow("15 messages") << 15 << "user" << true;
    // Roles alternate from an assistant, so the first user message is at index 1 and still inside
    // the window of the last 14.
    QTest::newRow("first is assistant, first user still in the window") << 15 << "assistant" << false;
    QTest::newRow("40 messages") << 40 << "user" << true;
}

void TestHistoryCompose::originalRequestBlock()
{
    QFETCH(int, count);
    QFETCH(QString, firstRole);
    QFETCH(bool, block);
    QList<ChatMessage> history;
    for (int i = 0; i < count; ++i) {
        // Alternates roles, starting with firstRole.
        const bool user = (i % 2 == 0) == (firstRole == QLatin1String("user"));
        history << msg(user ? "user" : "assistant", QStringLiteral("m%1").arg(i));
    }
    if (firstRole == QLatin1String("user"))
        history[0].content = QStringLiteral("  the\n\nfirst\trequest ");
    const QString out = composeWithHistory(history, QStringLiteral("next"));
    if (block) {
        QVERIFY(out.startsWith(QStringLiteral("[the original request that started this conversation]\n"
                                              "the first request\n[/original request]\n\n")
                               + header + QLatin1Char('\n')));
    } else {
        QVERIFY(out.startsWith(header + QLatin1Char('\n')));
    }
    // The window holds the last 14 messages exactly.
    QCOMPARE(out.count(QStringLiteral("\nUser: ")) + out.count(QStringLiteral("\nAssistant: ")), qMin(count, 14));
    // The newest message is present and, past 14, the one just before the window is gone.
    QVERIFY(out.contains(QStringLiteral(": m%1\n").arg(count - 1)));
    if (count > 14)
        QVERIFY(!out.contains(QStringLiteral(": m%1\n").arg(count - 15)));
}

void TestHistoryCompose::userCut_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("cut");
    // 1200 units pass whole; from 1201 the message keeps 1200 units and gets an ellipsis.
    QTest::newRow("1200") << 1200 << false;
    QTest::newRow("1201") << 1201 << true;
}

void TestHistoryCompose::userCut()
{
    QFETCH(int, length);
    QFETCH(bool, cut);
    const QString content = letters(length);
    const QString line = lineStarting(composeWithHistory({msg("user", content)}, QStringLiteral("t")),
                                      QStringLiteral("User: "));
    QCOMPARE(line, QStringLiteral("User: ") + (cut ? content.left(1200) + QStringLiteral("…") : content));

    // The original request obeys the same limit.
    QList<ChatMessage> history{msg("user", content)};
    // One user message plus 14 assistant ones make 15, so the user message leaves the window and
    // is shown as the original request.
    for (int i = 0; i < 14; ++i)
        history << msg("assistant", QStringLiteral("a"));
    const QString out = composeWithHistory(history, QStringLiteral("t"));
    QVERIFY(out.contains(QLatin1Char('\n') + (cut ? content.left(1200) + QStringLiteral("…") : content)
                         + QStringLiteral("\n[/original request]\n")));
}

void TestHistoryCompose::assistantClip_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("newest");
    QTest::addColumn<int>("head");
    QTest::addColumn<int>("tail");
    // -1 marks no clip: 700 units or fewer come back as they are.
    QTest::newRow("700 newest") << 700 << true << -1 << -1;
    // A clipped message holds 681 units plus the 19-unit marker, 700 in all; the newest puts 477
    // of them, about 0.7, after the marker.
    QTest::newRow("701 newest") << 701 << true << 204 << 477;
    // An older message splits the same 681 units the other way, 409 before the marker and 272
    // after.
    QTest::newRow("701 older") << 701 << false << 409 << 272;
    // The clip does not grow with the message: 5000 units give the same pieces as 701.
    QTest::newRow("5000 older") << 5000 << false << 409 << 272;
}

void TestHistoryCompose::assistantClip()
{
    QFETCH(int, length);
    QFETCH(bool, newest);
    QFETCH(int, head);
    QFETCH(int, tail);
    const QString content = letters(length);
    const QString expected = head < 0
                                 ? content
                                 : content.left(head) + QStringLiteral(" [...truncated...] ") + content.right(tail);
    QCOMPARE(clipForHistory(content, newest), expected);

    // Inside a composition only the newest non-user message of the window gets the 0.7 share.
    QList<ChatMessage> history{msg("assistant", content), msg("user", "q"), msg("assistant", "short")};
    if (newest)
        history.removeLast();
    const QString line = lineStarting(composeWithHistory(history, QStringLiteral("t")), QStringLiteral("Assistant: "));
    QCOMPARE(line, QStringLiteral("Assistant: ") + expected);
}

void TestHistoryCompose::clipTrimsAtTheCut()
{
    // Blanks where the head ends and the tail begins are dropped beside the marker.
    QString content = letters(701);
    // Index 203 is the last unit of the 204-unit head and index 224 the first of the 477-unit
    // tail.
    content[203] = QLatin1Char(' ');
    content[701 - 477] = QLatin1Char(' ');
    const QString out = clipForHistory(content, true);
    // Each blank is removed, not replaced, so the pieces shrink to 203 and 476 units.
    QCOMPARE(out, content.left(203) + QStringLiteral(" [...truncated...] ") + content.right(476));
}

void TestHistoryCompose::whitespaceFolds()
{
    // Carriage return, tab, no-break space, line and paragraph separators, narrow no-break space,
    // ideographic space, vertical tab and form feed each fold into one space, runs collapse and
    // the ends are trimmed.
    const QString content = QStringLiteral("  a\r\n\tb   c\u00a0\u00a0d\u2028e\u2029f\u202fg\u3000h\v\fi  ");
    const QString out = composeWithHistory({msg("user", content), msg("assistant", content)}, QStringLiteral("x"));
    QCOMPARE(lineStarting(out, QStringLiteral("User: ")), QStringLiteral("User: a b c d e f g h i"));
    QCOMPARE(lineStarting(out, QStringLiteral("Assistant: ")), QStringLiteral("Assistant: a b c d e f g h i"));
    // Text made only of blanks folds to an empty string.
    QCOMPARE(normalizeSpace(QStringLiteral(" \n\t ")), QString());
}

void TestHistoryCompose::otherRolesAreAssistant()
{
    // Any role other than user is labelled Assistant.
    const QString out = composeWithHistory({msg("tool", "ran"), msg("system", "note")}, QStringLiteral("x"));
    QVERIFY(out.contains(QStringLiteral("\nAssistant: ran\nAssistant: note\n[/recent conversation]\n\nx")));
}

void TestHistoryCompose::capOfAComposedText()
{
    // The expected text comes from tests/core/data/compose_cap.py, written apart from this code.
    const Json input = json::parse(readData("compose_cap_input.json"));
    const QByteArray expected = readData("compose_cap_expected.txt");
    QVERIFY(input.is_object());
    QVERIFY(!expected.isEmpty());
    QList<ChatMessage> history;
    for (const Json &m : input.at("history"))
        history << msg(json::textOr(m, "role"), json::textOr(m, "content"));
    QCOMPARE(history.size(), 16);
    const QString out = composeWithHistory(history, json::textOr(input, "text"));
    // The input composes to one unit over the cap, so the result has the same 43015 units as the
    // bare one-over case.
    QCOMPARE(json::intOr(input, "composed_length"), qint64(44001));
    QCOMPARE(out.size(), 43015);
    QCOMPARE(out, QString::fromUtf8(expected));
}

void TestHistoryCompose::capNeverSplitsAPair()
{
    // One code point, two UTF-16 units.
    const QString emoji = QStringLiteral("\U0001F642");
    // A pair across the head cut (units 30999 and 31000) is left out whole.
    QString text = letters(30999) + emoji + letters(44001 - 31001, 'A');
    QCOMPARE(text.size(), 44001);
    QString out = capMessage(text);
    QCOMPARE(out, letters(30999) + QStringLiteral("\n …[trimmed] …\n") + text.right(12000));
    // A pair across the start of the tail (units 32000 and 32001) is left out whole.
    text = letters(32000) + emoji + letters(44001 - 32002, 'A');
    out = capMessage(text);
    QCOMPARE(out, text.left(31000) + QStringLiteral("\n …[trimmed] …\n") + letters(44001 - 32002, 'A'));
    // No unit of the output is half of a pair.
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out.at(i).isHighSurrogate())
            QVERIFY(i + 1 < out.size() && out.at(i + 1).isLowSurrogate());
        if (out.at(i).isLowSurrogate())
            QVERIFY(i > 0 && out.at(i - 1).isHighSurrogate());
    }
}

void TestHistoryCompose::unitCutsKeepPairsWhole()
{
    const QString s = QStringLiteral("ab\U0001F680cd");
    // "ab", the pair, "cd" make six units; a cut at 3 falls inside the pair, so the pair is left
    // out rather than split.
    QCOMPARE(headUnits(s, 3), QStringLiteral("ab"));
    QCOMPARE(headUnits(s, 4), QStringLiteral("ab\U0001F680"));
    QCOMPARE(tailUnits(s, 3), QStringLiteral("cd"));
    QCOMPARE(tailUnits(s, 4), QStringLiteral("\U0001F680cd"));
    // A count beyond the size gives the whole string and a count of zero gives nothing.
    QCOMPARE(headUnits(s, 99), s);
    QCOMPARE(tailUnits(s, 0), QString());
    // A user message cut at 1200 with a pair on the boundary keeps 1199 units and "…".
    const QString content = letters(1199) + QStringLiteral("\U0001F680") + letters(10);
    const QString line = lineStarting(composeWithHistory({msg("user", content)}, QStringLiteral("t")),
                                      QStringLiteral("User: "));
    QCOMPARE(line, QStringLiteral("User: ") + letters(1199) + QStringLiteral("…"));
}

void TestHistoryCompose::typedCutTellsWhatTheCapLeftOut_data()
{
    QTest::addColumn<QList<ChatMessage>>("history");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<qsizetype>("head");
    QTest::addColumn<qsizetype>("tail");
    const QString emoji = QStringLiteral("\U0001F642");
    // head and tail are read only when cut is true.
    QTest::newRow("at the cap") << QList<ChatMessage>() << letters(44000) << false << qsizetype(0) << qsizetype(0);
    QTest::newRow("one over") << QList<ChatMessage>() << letters(44001) << true << qsizetype(31000) << qsizetype(12000);
    QTest::newRow("a large paste") << QList<ChatMessage>() << letters(500000) << true << qsizetype(31000)
                                   << qsizetype(12000);
    // The history block takes its share of the head: fewer of the typed units go from the start.
    const QList<ChatMessage> history{msg("user", letters(900)), msg("assistant", letters(300, 'A'))};
    // Composing the history with empty typed text gives the size of the history part alone, which
    // comes out of the 31000-unit head.
    const qsizetype block = composeWithHistory(history, QString()).size();
    QTest::newRow("after a history") << history << letters(60000) << true << qsizetype(31000 - block)
                                     << qsizetype(12000);
    QTest::newRow("history, typed text under the cap")
        << history << letters(44000 - int(block)) << false << qsizetype(0) << qsizetype(0);
    // The pair sits on units 30999 and 31000, so the typed head stops at 30999.
    QTest::newRow("pair at the head cut") << QList<ChatMessage>() << letters(30999) + emoji + letters(20000, 'A')
                                          << true << qsizetype(30999) << qsizetype(12000);
    // 52001 units: the tail would start at 40001, the pair's low half, so it keeps 11999.
    QTest::newRow("pair at the tail cut") << QList<ChatMessage>() << letters(40000) + emoji + letters(11999, 'A')
                                          << true << qsizetype(31000) << qsizetype(11999);
}

void TestHistoryCompose::typedCutTellsWhatTheCapLeftOut()
{
    QFETCH(QList<ChatMessage>, history);
    QFETCH(QString, text);
    QFETCH(bool, cut);
    QFETCH(qsizetype, head);
    QFETCH(qsizetype, tail);
    // An empty optional means the cap left all of the typed text in.
    const std::optional<SentCut> got = typedCut(history, text);
    QCOMPARE(got.has_value(), cut);
    if (!cut)
        return;
    QCOMPARE(got->head, head);
    QCOMPARE(got->tail, tail);
    // leftOut is what lies between the two kept pieces.
    QCOMPARE(got->leftOut, text.size() - head - tail);
    // What the message really holds of the typed text: its first `head` units before the marker,
    // its last `tail` units after it.
    const QString out = composeWithHistory(history, text);
    const QString marker = QStringLiteral("\n …[trimmed] …\n");
    const qsizetype at = out.indexOf(marker);
    QVERIFY(at > 0);
    // The typed head ends just before the marker, after the history part.
    QVERIFY(out.left(at).endsWith(text.left(head)));
    QCOMPARE(out.mid(at + marker.size()), text.right(tail));
}

QTEST_GUILESS_MAIN(TestHistoryCompose)
#include "tst_history_compose.moc"
