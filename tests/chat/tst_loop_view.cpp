// The rows of the detailed run view: the rules per event kind, sub-agent lanes, the live answer
// and its phases, ordering and headings; and the folder against the whole-list walk.
#include "chat/loop_view.h"

#include "core/text_util.h"
#include "random_events.h"

#include <QTest>

#include <algorithm>

using loop_view::Item;
using loop_view::Row;
using loop_view::RowKey;
using loop_view::RowType;

namespace {

// The payload defaults to JSON null, for events that carry no data.
LoopEvent ev(LoopKind kind, Json payload = Json(nullptr))
{
    return LoopEvent{kind, std::move(payload)};
}

// Wraps a sub-agent's inner event in a subagent event; "call" is set only when given, so
// unnumbered events of one name share a lane.
LoopEvent sub(const char *name, const char *kind, Json payload, std::optional<int> call = std::nullopt)
{
    Json p{{"name", name}, {"kind", kind}, {"payload", std::move(payload)}};
    if (call)
        p["call"] = *call;
    return ev(LoopKind::subagent, p);
}

// Shorthand for building the items of a whole event list in one call.
QList<Item> of(const QList<LoopEvent> &events)
{
    return loop_view::buildItems(events);
}

// The walk as the rules give it for a whole list: one pass for the rows, one for the live
// answer, then the cards and markers, then a stable sort by position.
QList<Item> referenceItems(const QList<LoopEvent> &events)
{
    // Event rows and lanes come from the folder's rules for single events; what differs in the
    // whole-list walk is when lanes close, when the answer flushes and the final sort. So rows
    // other than lanes and the answer are taken from a fold of each event alone, at its position.
    QList<Item> items;
    // index is the position of the token that opened the lane, where its row sorts; text gathers
    // every non-empty piece streamed into it.
    struct Lane {
        qsizetype index;
        QString name;
        QString text;
    };
    // Keys are the display name plus "#call" when the event has an integer call number, e.g.
    // "scout#1"; without one, every event of that name shares "scout".
    QList<QPair<QString, Lane>> lanes; // in order of opening
    // Normalised keys of the thoughts already shown, used to drop repeats.
    QSet<QString> thoughts;
    for (qsizetype i = 0; i < events.size(); ++i) {
        const LoopEvent &e = events.at(i);
        if (e.kind == LoopKind::subagent) {
            const Json &p = e.payload;
            const QString name = json::optText(p, "name").value_or(QString());
            const QString display = name.isEmpty() ? QStringLiteral("sub-agent") : name;
            const QString inner = json::optText(p, "kind").value_or(QString());
            QString key = display;
            // A call number that is not an integer is ignored, so that event joins the shared
            // lane.
            if (const Json *call = json::member(p, "call"); call && call->is_number_integer())
                key += QLatin1Char('#') + QString::number(call->get<qint64>());
            const Json *payload = json::member(p, "payload");
            if (inner == QLatin1String("token")) {
                // A token's text is the payload itself when it is a string, otherwise its "text"
                // member; a missing payload gives an empty piece.
                QString piece = payload && payload->is_string() ? json::toQString(payload->get<std::string>())
                                : payload                       ? json::optText(*payload, "text").value_or(QString())
                                                                : QString();
                // An empty piece neither opens nor extends a lane and gives no row.
                if (piece.isEmpty())
                    continue;
                auto it = std::find_if(lanes.begin(), lanes.end(), [&](const auto &l) { return l.first == key; });
                if (it == lanes.end())
                    lanes.append({key, Lane{i, display, piece}});
                else
                    it->second.text += piece;
                // Tokens never get event rows; the lane's row is added after the walk, and only if
                // the lane is still open then.
                continue;
            }
            // A named non-token inner event closes its key's lane and drops the streamed text,
            // then falls through so its own line row comes from the single-event fold. An empty
            // inner kind closes nothing and, per the tests, gives no row.
            if (!inner.isEmpty()) {
                auto it = std::find_if(lanes.begin(), lanes.end(), [&](const auto &l) { return l.first == key; });
                if (it != lanes.end())
                    lanes.erase(it);
            }
        }
        if (e.kind == LoopKind::think) {
            // Thoughts are compared after trimming, collapsing white space and lowercasing: "Plan
            // the\tWORK" and " plan the work " both become "plan the work", so only the first
            // keeps a row; a blank thought gives an empty key and no row.
            const QString key = text::trimmed(e.text()).simplified().toLower();
            if (key.isEmpty() || thoughts.contains(key))
                continue;
            thoughts.insert(key);
        }
        // These kinds come from the passes below: tokens and phases through the live-answer pass,
        // actions and observations through cards; a final answer only hides the live answer.
        if (e.kind == LoopKind::token || e.kind == LoopKind::phase || e.kind == LoopKind::finalAnswer
            || e.kind == LoopKind::action || e.kind == LoopKind::observe)
            continue;
        // A single event folded alone at position i gives its event row and its marker.
        loop_view::LoopFolder alone;
        // Padding with message events, which give no rows, puts the event at index i in a fresh
        // folder without any earlier event affecting it.
        for (qsizetype pad = 0; pad < i; ++pad)
            alone.append(ev(LoopKind::message));
        alone.append(e);
        // Only event rows are kept here; markers and cards are added once, further down, from the
        // whole list.
        for (const Item &item : alone.items()) {
            if (item.key.group == RowKey::eventRow)
                items.append(item);
        }
    }

    // The live answer.
    const bool final = std::any_of(events.begin(), events.end(),
                                   [](const LoopEvent &e) { return e.kind == LoopKind::finalAnswer; });
    // A final answer anywhere, even one followed by more tokens, removes the whole live answer.
    if (!final) {
        LoopPhase phase = LoopPhase::answer;
        QString buffer;
        std::optional<qsizetype> start;
        // The emptiness check uses the trimmed text, but the row keeps the raw buffer, leading
        // white space included.
        auto flush = [&] {
            if (!text::trimmed(buffer).isEmpty()) {
                Row r;
                r.type = RowType::liveAnswer;
                r.phase = phase;
                r.text = buffer;
                // The row sits at the index of its first token, not at the flush point.
                items.append(Item{RowKey{start.value_or(events.size()), RowKey::liveAnswer, 0}, r});
            }
            buffer.clear();
            start.reset();
        };
        for (qsizetype i = 0; i < events.size(); ++i) {
            const LoopEvent &e = events.at(i);
            if (e.kind == LoopKind::phase) {
                // A phase change ends the current row, so text before and after it goes to
                // separate rows, each in the phase that was in force when its tokens arrived.
                flush();
                const QString name = e.payload.is_string() ? json::toQString(e.payload.get<std::string>())
                                                           : json::optText(e.payload, "name").value_or(QString());
                // Any other name, a missing one included, returns to the answer phase.
                phase = name == QLatin1String("image_description") ? LoopPhase::imageDescription : LoopPhase::answer;
            } else if (e.kind == LoopKind::token) {
                // start marks the first token since the last flush: tokens at 0, a phase at 1 and
                // tokens at 2 and 3 give rows at 0 and 2.
                if (!start)
                    start = i;
                buffer += e.text();
            }
        }
        flush();
    }

    // Only lanes still open when the list ends remain to be shown.
    for (const auto &[key, lane] : lanes) {
        // simplified() collapses and trims white space, so the pieces "Hello  " and "world" become
        // "Hello world".
        QString text = lane.text.simplified();
        if (text.isEmpty())
            continue;
        // Longer text keeps only its tail: 400 'z' become "…" followed by the last 160.
        if (text.size() > 160)
            text = QStringLiteral("…") + text.right(160);
        Row r;
        r.type = RowType::subagent;
        r.text = QStringLiteral("🔹 ") + lane.name + QStringLiteral(" · ") + text;
        items.append(Item{RowKey{lane.index, RowKey::lane, 0}, r});
    }
    const QList<RunCard> cards = run_cards::deriveCards(events);
    for (qsizetype n = 0; n < cards.size(); ++n) {
        Row r;
        r.type = RowType::card;
        r.card = n;
        // A card is keyed by its event's index, with its call number as seq, so two calls of one
        // action both sit at that index with seq 0 and 1.
        items.append(Item{RowKey{cards.at(n).index, RowKey::card, cards.at(n).call}, r});
    }
    for (const SecurityMarker &m : run_cards::securityMarkers(events)) {
        Row r;
        r.type = RowType::marker;
        r.phase = LoopPhase::security;
        r.marker = m;
        items.append(Item{RowKey{m.index, RowKey::marker, 0}, r});
    }
    // The sort uses the index alone, and the stable sort keeps insertion order at equal indexes:
    // event rows, then the live answer, lanes, cards and markers. That is why a refused sub-agent
    // event shows its line before its marker.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &a, const Item &b) { return a.key.index < b.key.index; });
    return items;
}

// Each item becomes "type@index", so a failed comparison shows a readable order.
QStringList types(const QList<Item> &items)
{
    QStringList out;
    for (const Item &i : items)
        out << QString(enum_names::name(i.row.type)) + QLatin1Char('@') + QString::number(i.key.index);
    return out;
}

} // namespace

// Each private slot is a test; rowsPerKind_data feeds rowsPerKind.
class TestLoopView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void thoughts();
    void rowsPerKind_data();
    void rowsPerKind();
    void liveAnswer();
    void subagents();
    void orderAndHeadings();
    void cardsAndMarkersFollowTheirEvents();
    void changesNameTheRowsTouched();
    void foldedEqualsWholeList();
};

void TestLoopView::thoughts()
{
    const QList<Item> items = of({ev(LoopKind::think, "Plan  the\tWORK"), ev(LoopKind::think, " plan the work "),
                                  ev(LoopKind::think, "   "),
                                  ev(LoopKind::think, Json{{"text", "Timed"}, {"ms", 65'000}}),
                                  ev(LoopKind::think, Json{{"text", "Zero"}, {"ms", 0}}),
                                  ev(LoopKind::think, Json{{"text", QString(5000, QLatin1Char('t')).toStdString()}})});
    // The second thought repeats the first after normalising and the third is blank, so rows
    // remain only at 0, 3, 4 and 5.
    QCOMPARE(types(items), (QStringList{"thought@0", "thought@3", "thought@4", "thought@5"}));
    // The row keeps the original spacing and case; normalising is used only to spot repeats.
    QCOMPARE(items.at(0).row.text, QStringLiteral("Plan  the\tWORK"));
    QCOMPARE(items.at(1).row.thoughtMs, 65'000);
    // A duration of 0 ms gives no duration at all.
    QVERIFY(!items.at(2).row.thoughtMs);
    // A 5000-character thought is cut to 4000.
    QCOMPARE(items.at(3).row.text.size(), 4'000);
    QCOMPARE(items.at(0).row.phase, LoopPhase::reasoning);
}

void TestLoopView::rowsPerKind_data()
{
    QTest::addColumn<LoopEvent>("event");
    // A count above zero is expected only for recall rows.
    QTest::addColumn<QString>("type"); // empty: no row
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("count");
    QTest::newRow("say") << ev(LoopKind::say, "  Looking ") << "say"
                         << "Looking" << qint64(0);
    QTest::newRow("say blank") << ev(LoopKind::say, "  ") << ""
                               << "" << qint64(0);
    // Say text is trimmed and cut to 600 characters.
    QTest::newRow("say cut") << ev(LoopKind::say, QString(700, QLatin1Char('s')).toStdString()) << "say"
                             << QString(600, QLatin1Char('s')) << qint64(0);
    // For a list payload, the count is the list's length.
    QTest::newRow("recall list of three") << ev(LoopKind::recall, Json::array({1, 2, 3})) << "recall"
                                          << "" << qint64(3);
    QTest::newRow("recall empty list") << ev(LoopKind::recall, Json::array()) << ""
                                       << "" << qint64(0);
    // A fractional count is truncated, so 2.9 gives 2.
    QTest::newRow("recall count") << ev(LoopKind::recall, Json{{"count", 2.9}}) << "recall"
                                  << "" << qint64(2);
    // A critique shows as a "review" row, cut to 300 characters.
    QTest::newRow("critique") << ev(LoopKind::critique, QString(400, QLatin1Char('c')).toStdString()) << "review"
                              << QString(300, QLatin1Char('c')) << qint64(0);
    // Unlike a blank say, a critique with no payload still gets a row.
    QTest::newRow("critique empty") << ev(LoopKind::critique) << "review"
                                    << "" << qint64(0);
    QTest::newRow("error blank") << ev(LoopKind::error, "   ") << "error"
                                 << "" << qint64(0);
    // Error text is shown as sent, without trimming, and even blank errors keep a row.
    QTest::newRow("error as sent") << ev(LoopKind::error, Json{{"error", " boom "}}) << "error"
                                   << " boom " << qint64(0);
    QTest::newRow("approval") << ev(LoopKind::approvalRequired, Json::object()) << ""
                              << "" << qint64(0);
    QTest::newRow("message") << ev(LoopKind::message, "x") << ""
                             << "" << qint64(0);
    QTest::newRow("observe alone") << ev(LoopKind::observe, Json{{"observation", "x"}}) << ""
                                   << "" << qint64(0);
}

void TestLoopView::rowsPerKind()
{
    QFETCH(LoopEvent, event);
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(qint64, count);
    const QList<Item> items = of({event});
    // Rows that expect no item return here, so the mentor and error checks below run only for rows
    // that have a type.
    if (type.isEmpty()) {
        QVERIFY(items.isEmpty());
        return;
    }
    QCOMPARE(items.size(), 1);
    QCOMPARE(QString(enum_names::name(items.first().row.type)), type);
    QCOMPARE(items.first().row.text, text);
    QCOMPARE(items.first().row.count, count);

    // Mentor and error details.
    const Row consulting =
        of({ev(LoopKind::mentor, Json{{"status", "consulting"}, {"model", "m"}, {"case", "k"}})}).first().row;
    QVERIFY(consulting.consulting);
    QCOMPARE(consulting.model, QStringLiteral("m"));
    QCOMPARE(consulting.caseText, QStringLiteral("k"));
    // An empty mentor payload falls back to the model "cloud" and the confidence "?".
    const Row advised = of({ev(LoopKind::mentor, Json::object())}).first().row;
    QVERIFY(!advised.consulting);
    QCOMPARE(advised.model, QStringLiteral("cloud"));
    QCOMPARE(advised.confidence, QStringLiteral("?"));
    QCOMPARE(of({ev(LoopKind::error, Json{{"error", "x"}, {"error_id", "E-7"}})}).first().row.errorId,
             QStringLiteral("E-7"));
    // An error id made only of white space is dropped.
    QVERIFY(!of({ev(LoopKind::error, Json{{"error", "x"}, {"error_id", " "}})}).first().row.errorId);
}

void TestLoopView::liveAnswer()
{
    // A first line, a break and the start of a second: one answer row.
    QList<Item> items = of({ev(LoopKind::token, "# Title"), ev(LoopKind::token, "\nSecond li")});
    // Both tokens form one row at the first token's index.
    QCOMPARE(types(items), QStringList{"liveAnswer@0"});
    QCOMPARE(items.first().row.text, QStringLiteral("# Title\nSecond li"));
    QCOMPARE(items.first().row.phase, LoopPhase::answer);

    // A final answer hides it.
    QVERIFY(
        of({ev(LoopKind::token, "x"), ev(LoopKind::finalAnswer, Json::object()), ev(LoopKind::token, "y")}).isEmpty());

    // A phase change starts a second row in its own phase, each at its first token.
    items = of({ev(LoopKind::token, "a"), ev(LoopKind::phase, "image_description"), ev(LoopKind::token, "b"),
                ev(LoopKind::token, "c")});
    // Each phase's row sits at its own first token: "a" at 0, "bc" at 2.
    QCOMPARE(types(items), (QStringList{"liveAnswer@0", "liveAnswer@2"}));
    QCOMPARE(items.at(1).row.phase, LoopPhase::imageDescription);
    QCOMPARE(items.at(1).row.text, QStringLiteral("bc"));
    // Two answer rows in different phases each get their own heading.
    QCOMPARE(loop_view::headings(items), (QList<bool>{true, true}));

    // Only white space: no row; leading white space stays in the row, which sits at its first token.
    QVERIFY(of({ev(LoopKind::token, "  "), ev(LoopKind::token, "\n")}).isEmpty());
    // The answer row sits at index 0, before say@1, although its "x" arrived after the say.
    items = of({ev(LoopKind::token, " "), ev(LoopKind::say, "s"), ev(LoopKind::token, "x")});
    QCOMPARE(types(items), (QStringList{"liveAnswer@0", "say@1"}));
    QCOMPARE(items.first().row.text, QStringLiteral(" x"));
}

void TestLoopView::subagents()
{
    // A lane shows the latest text; once long, "…" and its last 160.
    QList<Item> items = of({sub("scout", "token", "Hello  "), sub("scout", "token", Json{{"text", "world"}})});
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.first().row.text, QStringLiteral("🔹 scout · Hello world"));
    // The row is in the lane group, not an event row.
    QCOMPARE(items.first().key.group, int(RowKey::lane));
    items = of({sub("scout", "token", QString(400, QLatin1Char('z')).toStdString())});
    QCOMPARE(items.first().row.text, QStringLiteral("🔹 scout · …") + QString(160, QLatin1Char('z')));

    // The next non-token event replaces the lane with a line.
    items = of({sub("scout", "token", "streaming"),
                sub("scout", "action", Json::array({Json{{"name", "read_file"}}, Json{{"name", "write_file"}}}))});
    // The lane's row is gone, and the action's line sits at the action's own index, 1.
    QCOMPARE(types(items), QStringList{"subagent@1"});
    QCOMPARE(items.first().row.text, QStringLiteral("🔹 scout · action: read_file, write_file"));
    // An empty name shows as "sub-agent"; an observation with a tool shows "↳ grep".
    QCOMPARE(of({sub("", "observe", Json{{"tool", "grep"}})}).first().row.text,
             QStringLiteral("🔹 sub-agent · observe: ↳ grep"));
    // Said text has its white space collapsed.
    QCOMPARE(of({sub("s", "say", "a \n b")}).first().row.text, QStringLiteral("🔹 s · say: a b"));
    const QString longLine = of({sub("s", "say", QString(300, QLatin1Char('d')).toStdString())}).first().row.text;
    // A long said text is cut so the whole line is 141 characters and ends with "…".
    QCOMPARE(longLine.size(), 141);
    QVERIFY(longLine.endsWith(QStringLiteral("…")));
    QVERIFY(of({sub("s", "", "x")}).isEmpty());

    // Separate lanes per call number; without one, a shared lane.
    QCOMPARE(of({sub("s", "token", "a", 1), sub("s", "token", "b", 2)}).size(), 2);
    QCOMPARE(of({sub("s", "token", "a"), sub("s", "token", "b")}).size(), 1);

    // A refusal: its line, then its marker, each under its own heading.
    items = of({sub("s", "policy_denied", Json{{"tool", "run_shell"}})});
    QCOMPARE(types(items), (QStringList{"subagent@0", "marker@0"}));
    QCOMPARE(items.at(1).row.marker.label, QStringLiteral("Policy blocked"));
    QCOMPARE(loop_view::headings(items), (QList<bool>{true, true}));
}

void TestLoopView::orderAndHeadings()
{
    const QList<Item> items = of({ev(LoopKind::recall, Json::array({1})), ev(LoopKind::think, "t"),
                                  ev(LoopKind::say, "s"), ev(LoopKind::say, "s2"), ev(LoopKind::token, "ans"),
                                  ev(LoopKind::say, "after")});
    QCOMPARE(types(items), (QStringList{"recall@0", "thought@1", "say@2", "say@3", "liveAnswer@4", "say@5"}));
    // Only say@3 lacks a heading: it follows a row of the same type, while every change of type
    // opens a new heading.
    QCOMPARE(loop_view::headings(items), (QList<bool>{true, true, true, false, true, true}));
    QCOMPARE(loop_view::phaseKey(LoopPhase::imageDescription), QStringLiteral("phase_imageDescription"));
    // Message and approval events give no rows.
    QVERIFY(of({ev(LoopKind::message), ev(LoopKind::approvalRequired)}).isEmpty());
}

void TestLoopView::cardsAndMarkersFollowTheirEvents()
{
    const QList<Item> items = of(
        {ev(LoopKind::say, "s"), ev(LoopKind::action, Json::array({Json{{"name", "a"}}, Json{{"name", "b"}}})),
         ev(LoopKind::observe, Json{{"observation", "x"}}), ev(LoopKind::egressDenied, Json{{"tool", "t"}})});
    // An action with two tool calls gives two cards at its index; the observation gives no row of
    // its own; the denied egress gives a marker at its own index.
    QCOMPARE(types(items), (QStringList{"say@0", "card@1", "card@1", "marker@3"}));
    // The second card's seq is its call number, 1.
    QCOMPARE(items.at(2).key.seq, 1);
    QCOMPARE(items.at(3).row.marker.detail, QStringLiteral("t"));
}

void TestLoopView::changesNameTheRowsTouched()
{
    // The folder takes events one by one; each append returns the keys of the rows it added,
    // changed or removed.
    loop_view::LoopFolder folder;
    folder.append(ev(LoopKind::action, Json{{"name", "a"}}));
    // An observation updates the existing card instead of adding a row.
    loop_view::LoopFolder::Change c = folder.append(ev(LoopKind::observe, Json{{"observation", "done"}}));
    QCOMPARE(c.changed.size(), std::size_t(1));
    QCOMPARE(c.changed.front().group, int(RowKey::card));
    QCOMPARE(folder.cards().first().observation, QStringLiteral("done"));

    // The first token adds the live-answer row, and the next one only changes it.
    c = folder.append(ev(LoopKind::token, "a"));
    QCOMPARE(c.added.size(), std::size_t(1));
    c = folder.append(ev(LoopKind::token, "b"));
    QCOMPARE(c.changed.size(), std::size_t(1));
    QVERIFY(c.added.empty());
    // A final answer removes the live-answer row.
    c = folder.append(ev(LoopKind::finalAnswer));
    QCOMPARE(c.removed.size(), std::size_t(1));

    c = folder.append(sub("s", "token", "x"));
    QCOMPARE(c.added.size(), std::size_t(1));
    // A sub-agent's action closes its lane, so that row is removed and the action's line row is
    // added.
    c = folder.append(sub("s", "action", Json::array()));
    QCOMPARE(c.removed.size(), std::size_t(1));
    QCOMPARE(c.added.size(), std::size_t(1));
    // Every appended event counts, including those that give no row.
    QCOMPARE(folder.eventCount(), 7);
}

void TestLoopView::foldedEqualsWholeList()
{
    // The seeds run from 1 to 400, and the lengths 5 + seed % 120 cover 5 to 124 events.
    for (quint32 seed = 1; seed <= 400; ++seed) {
        RandomEvents random(seed);
        const QList<LoopEvent> events = random.run(5 + int(seed % 120));
        loop_view::LoopFolder folder;
        for (const LoopEvent &e : events)
            folder.append(e);
        // The items after all appends must equal the whole-list reference exactly.
        const QList<Item> folded = folder.items();
        const QList<Item> reference = referenceItems(events);
        // Both type lists are logged, and the seed is printed so the failing list can be rebuilt.
        if (folded != reference) {
            qWarning() << "folded" << types(folded);
            qWarning() << "whole " << types(reference);
            QFAIL(qPrintable(QStringLiteral("seed %1").arg(seed)));
        }
    }
}

// QTEST_GUILESS_MAIN creates a non-GUI application object before running the tests.
QTEST_GUILESS_MAIN(TestLoopView)
#include "tst_loop_view.moc"
