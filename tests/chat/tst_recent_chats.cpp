/*
 * Data-driven Qt tests for the recent_chats helpers: relative time text, short model names,
 * workspace names, the arranged sidebar list with its search, and which chat "New chat" reuses.
 * Every chat is built by chat() at a fixed offset before kNow, so each expected result stays the
 * same whatever the real clock says. The arranged list is flattened by shape() into one compact
 * string, and each row compares that string. Each *_data slot fills its table of rows, and the
 * slot with the same name fetches one row at a time and compares the result.
 */
#include "chat/recent_chats.h"

#include <QDateTime>
#include <QTest>

using recent_chats::Entry;

namespace {

// A fixed "now" and chats at offsets before it, so that every row is independent of the clock.
const qint64 kNow = QDateTime(QDate(2026, 3, 20), QTime(12, 0)).toMSecsSinceEpoch();

// Builds a Conversation updated secondsAgo seconds before kNow. An empty title becomes "Chat "
// followed by the id, so chat("a", 10) gets the title "Chat a" and updatedAt kNow - 10000.
Conversation chat(const QString &id, qint64 secondsAgo, std::optional<QString> workspace = std::nullopt,
                  bool pinned = false, const QString &title = {})
{
    Conversation c;
    c.id = id;
    c.title = title.isEmpty() ? QStringLiteral("Chat ") + id : title;
    c.workspace = std::move(workspace);
    // updatedAt is kept in milliseconds, so the offset in seconds is multiplied by 1000.
    c.updatedAt = kNow - secondsAgo * 1000;
    c.pinned = pinned;
    return c;
}

// The arranged list in a short form: "#label" for a section (P pinned, W:name a workspace, C the
// chats label), the chat id for a row.
QString shape(const recent_chats::Arranged &arranged)
{
    // Each token is joined with one space. For example, pinned chat b followed by unpinned chat a
    // flattens to "#P b #C a".
    QStringList out;
    for (const Entry &e : arranged.entries) {
        if (e.kind == Entry::Kind::Chat) {
            out.append(e.id);
            continue;
        }
        // Every entry that is not a chat is a section label, and its kind decides the token. A
        // workspace section carries its display name in label.
        switch (e.section) {
        case Entry::Section::Pinned:
            out.append(QStringLiteral("#P"));
            break;
        case Entry::Section::Workspace:
            out.append(QStringLiteral("#W:") + e.label);
            break;
        case Entry::Section::Chats:
            out.append(QStringLiteral("#C"));
            break;
        }
    }
    return out.join(QLatin1Char(' '));
}

} // namespace

class TestRecentChats : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reusableNewChat();
    void timeAgo_data();
    void timeAgo();
    void shortModel_data();
    void shortModel();
    void workspaceName_data();
    void workspaceName();
    void arrange_data();
    void arrange();
};

// The rows pin the boundaries. Anything under 60 s, or in the future, reads "now". Minutes, hours
// and days are rounded down, so 3599 s gives "59m" and 6 d 23 h gives "6d". From 7 days on, the
// text is month/day.
void TestRecentChats::timeAgo_data()
{
    QTest::addColumn<qint64>("updated");
    QTest::addColumn<QString>("text");
    const qint64 s = 1000;
    QTest::newRow("59 s") << kNow - 59 * s << "now";
    QTest::newRow("in the future") << kNow + 3600 * s << "now";
    QTest::newRow("60 s") << kNow - 60 * s << "1m";
    QTest::newRow("59 min 59 s") << kNow - 3599 * s << "59m";
    QTest::newRow("1 h") << kNow - 3600 * s << "1h";
    QTest::newRow("23 h 59 min") << kNow - (23 * 3600 + 59 * 60) * s << "23h";
    QTest::newRow("6 d 23 h") << kNow - (6 * 86400 + 23 * 3600) * s << "6d";
    // The expected month/day is taken from the same local date that 7 days before kNow falls on,
    // so the row holds in any time zone.
    const QDateTime weekAgo = QDateTime::fromMSecsSinceEpoch(kNow - 7 * 86400 * s);
    QTest::newRow("exactly 7 d") << kNow - 7 * 86400 * s
                                 << QStringLiteral("%1/%2").arg(weekAgo.date().month()).arg(weekAgo.date().day());
    // March 7 must read "3/7", not "03/07".
    QTest::newRow("no leading zeros") << QDateTime(QDate(2026, 3, 7), QTime(9, 0)).toMSecsSinceEpoch() << "3/7";
}

void TestRecentChats::timeAgo()
{
    QFETCH(qint64, updated);
    QFETCH(QString, text);
    QCOMPARE(recent_chats::timeAgo(updated, kNow), text);
}

// The rows expect a ".gguf" suffix to be removed in any letter case, together with a trailing
// upper-case Q quantisation tag after "-" or "_". A lower-case "q4" is kept, and an absent model
// gives empty text.
void TestRecentChats::shortModel_data()
{
    QTest::addColumn<std::optional<QString>>("model");
    QTest::addColumn<QString>("name");
    QTest::newRow("none") << std::optional<QString>() << "";
    QTest::newRow("quantised gguf") << std::optional<QString>(QStringLiteral("llama-3.1-8b-instruct-Q4_K_M.gguf"))
                                    << "llama-3.1-8b-instruct";
    QTest::newRow("upper-case suffix") << std::optional<QString>(QStringLiteral("mistral-7B_Q8_0.GGUF"))
                                       << "mistral-7B";
    QTest::newRow("lower-case q stays") << std::optional<QString>(QStringLiteral("qwen-q4")) << "qwen-q4";
    QTest::newRow("plain") << std::optional<QString>(QStringLiteral("gpt-oss")) << "gpt-oss";
}

void TestRecentChats::shortModel()
{
    QFETCH(std::optional<QString>, model);
    QFETCH(QString, name);
    QCOMPARE(recent_chats::shortModel(model), name);
}

// Either separator splits the path, and a trailing separator is ignored. A path made only of
// separators comes back unchanged.
void TestRecentChats::workspaceName_data()
{
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<QString>("name");
    QTest::newRow("windows") << "C:\\work\\alpha"
                             << "alpha";
    QTest::newRow("posix, trailing slash") << "/home/me/alpha/"
                                           << "alpha";
    QTest::newRow("only separators") << "//"
                                     << "//";
}

void TestRecentChats::workspaceName()
{
    QFETCH(QString, workspace);
    QFETCH(QString, name);
    QCOMPARE(recent_chats::workspaceName(workspace), name);
}

void TestRecentChats::arrange_data()
{
    QTest::addColumn<QList<Conversation>>("chats");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<bool>("anyVisible");

    // With no chats there are no entries, and anyVisible is false.
    QTest::newRow("no chats") << QList<Conversation>{} << ""
                              << "" << false;
    // Section labels appear only once a pinned chat or a workspace exists. Otherwise the rows are
    // listed alone.
    QTest::newRow("no workspace, none pinned: no labels") << QList<Conversation>{chat("a", 10), chat("b", 20)} << ""
                                                          << "a b" << true;
    // A single pinned chat brings in both the pinned label and the chats label for the rest.
    QTest::newRow("one pinned adds both labels")
        << QList<Conversation>{chat("a", 10), chat("b", 20, std::nullopt, true)} << ""
        << "#P b #C a" << true;
    QTest::newRow("pinned newest first") << QList<Conversation>{chat("a", 30, std::nullopt, true),
                                                                chat("b", 20, std::nullopt, true)}
                                         << ""
                                         << "#P b a" << true;
    // a and c share /w/one, and a is seen first, so that group comes first, with c (5 s ago)
    // before a (50 s). b is the first chat with no workspace, so the chats section comes next. d's
    // group was seen last.
    QTest::newRow("groups in first-seen order, each newest first")
        << QList<Conversation>{chat("a", 50, QStringLiteral("/w/one")), chat("b", 10),
                               chat("c", 5, QStringLiteral("/w/one")), chat("d", 1, QStringLiteral("C:\\x\\two"))}
        << ""
        << "#W:one c a #C b #W:two d" << true;
    // Groups are keyed by the full path. Two folders that both end in "alpha" therefore form two
    // groups with the same label.
    QTest::newRow("same last piece, two groups") << QList<Conversation>{chat("a", 1, QStringLiteral("C:\\work\\alpha")),
                                                                        chat("b", 2, QStringLiteral("/home/me/alpha"))}
                                                 << ""
                                                 << "#W:alpha a #W:alpha b" << true;
    // The search text is trimmed and compared without regard to case, so "  Report " finds
    // "Quarterly report".
    QTest::newRow("search ignores case and spaces")
        << QList<Conversation>{chat("a", 1, std::nullopt, false, QStringLiteral("Quarterly report")),
                               chat("b", 2, std::nullopt, false, QStringLiteral("Other"))}
        << "  Report "
        << "a" << true;
    QTest::newRow("search matching nothing") << QList<Conversation>{chat("a", 1)} << "zzz"
                                             << "" << false;
}

void TestRecentChats::arrange()
{
    QFETCH(QList<Conversation>, chats);
    QFETCH(QString, search);
    QFETCH(QString, shape);
    QFETCH(bool, anyVisible);
    const recent_chats::Arranged arranged = recent_chats::arrange(chats, search);
    // The "::" reaches the helper function, because the local QString named shape hides it here.
    QCOMPARE(::shape(arranged), shape);
    QCOMPARE(arranged.anyVisible, anyVisible);
}

// "New chat" opens the newest chat without a message that no run holds.
void TestRecentChats::reusableNewChat()
{
    // written holds a message, so it can never be reused, even though it is the newest chat.
    Conversation written = chat("w", 1);
    written.messages.append(ChatMessage{});
    const Conversation empty = chat("e", 5);
    const Conversation older = chat("o", 50);
    // The predicate tells whether a run holds the chat with a given id. "none" says no run holds
    // any chat.
    const auto none = [](const QString &) { return false; };
    QCOMPARE(recent_chats::reusableNewChat({written}, none), std::nullopt);
    // Both e and o have no messages, and e is newer, so e is the one chosen.
    QCOMPARE(recent_chats::reusableNewChat({written, empty, older}, none), std::optional<QString>("e"));
    // A turn on its way into the empty chat: it is not new any more.
    const auto holdsE = [](const QString &id) { return id == QLatin1String("e"); };
    QCOMPARE(recent_chats::reusableNewChat({written, empty, older}, holdsE), std::optional<QString>("o"));
    // An empty chat list gives no chat to reuse.
    QCOMPARE(recent_chats::reusableNewChat({}, none), std::nullopt);
}

// QTEST_GUILESS_MAIN runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestRecentChats)
#include "tst_recent_chats.moc"
