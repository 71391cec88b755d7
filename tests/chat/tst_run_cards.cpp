// The cards of a run's tool calls, the lines of an edit and the security markers, and the
// one-event-at-a-time folder against the whole-list pairing rule.
#include "chat/run_cards.h"

#include "random_events.h"

#include <QTest>

// Registers Json and CardKind as metatypes so they can be used as QTest data columns.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(CardKind)

namespace {

// Wraps a loop event. When no payload is given, it is JSON null.
LoopEvent ev(LoopKind kind, Json payload = Json(nullptr))
{
    return LoopEvent{kind, std::move(payload)};
}

// Builds an observe event with the "observation" text. A "tool" key is added only when tool is
// non-null, so observe(nullptr, ...) tests pairing without a tool.
LoopEvent observe(const char *tool, const char *text)
{
    Json p = Json{{"observation", text}};
    if (tool)
        p["tool"] = tool;
    return ev(LoopKind::observe, p);
}

// Builds one action event holding one call map per name. Each call's arguments have the path
// "p/<name>", so act({"a","b"}) gives two calls.
LoopEvent act(std::initializer_list<const char *> tools)
{
    Json list = Json::array();
    for (const char *t : tools)
        list.push_back(Json{{"name", t}, {"arguments", {{"path", std::string("p/") + t}}}});
    return ev(LoopKind::action, list);
}

// The pairing rule as written: a linear search of the open cards, in creation order.
QList<RunCard> referenceCards(const QList<LoopEvent> &events)
{
    // all holds every card in creation order. open holds the indices into all of the cards still
    // waiting for an observation, oldest first.
    QList<RunCard> all;
    QList<qsizetype> open;
    for (qsizetype i = 0; i < events.size(); ++i) {
        const LoopEvent &e = events.at(i);
        if (e.kind == LoopKind::action) {
            const std::vector<run_cards::Call> calls = run_cards::calls(e.payload);
            for (std::size_t c = 0; c < calls.size(); ++c) {
                // A call without a name makes no card. Its position still counts in c, so the call
                // index of later cards follows the action's own list.
                if (calls[c].name.isEmpty())
                    continue;
                open.append(all.size());
                all.append(run_cards::cardFor(calls[c], i, qsizetype(c)));
            }
        } else if (e.kind == LoopKind::observe) {
            const run_cards::Observation o = run_cards::observationOf(e.payload);
            // chosen is a position in open, not an index into all.
            qsizetype chosen = -1;
            // Without a tool, or with an empty one, the search is skipped and the oldest open card
            // is used.
            if (o.tool && !o.tool->isEmpty()) {
                for (qsizetype n = 0; n < open.size() && chosen < 0; ++n) {
                    if (all.at(open.at(n)).tool == *o.tool)
                        chosen = n;
                }
            }
            // When no open card has the observed tool, the oldest open card takes the observation.
            if (chosen < 0 && !open.isEmpty())
                chosen = 0;
            // takeAt closes the chosen card. When every card is already closed, the last card gets
            // the observation again and its earlier text is overwritten. Before any card exists,
            // the observation is dropped.
            if (chosen >= 0)
                run_cards::applyObservation(all[open.takeAt(chosen)], o);
            else if (!all.isEmpty())
                run_cards::applyObservation(all.last(), o);
        }
    }
    return all;
}

} // namespace

class TestRunCards : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void callsOfAnAction_data();
    void callsOfAnAction();
    void kinds_data();
    void kinds();
    void pairing();
    void failures_data();
    void failures();
    void diffLines_data();
    void diffLines();
    void markers_data();
    void markers();
    void foldedEqualsWholeList();
};

void TestRunCards::callsOfAnAction_data()
{
    // The rows cover how a call's name is found: from "name", "tool" or "function.name". Arguments
    // may sit under "arguments" or "args", either as a map or as JSON text.
    QTest::addColumn<Json>("payload");
    QTest::addColumn<int>("cards");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("body");
    QTest::newRow("one map") << Json{{"name", "read_file"}, {"arguments", {{"path", "a.txt"}}}} << 1 << "a.txt"
                             << "";
    QTest::newRow("three calls") << Json::array(
        {Json{{"name", "a"}}, Json{{"tool", "b"}}, Json{{"function", {{"name", "c"}}}}})
                                 << 3 << ""
                                 << "";
    // A map with no name gives no card.
    QTest::newRow("no name") << Json{{"arguments", {{"path", "a"}}}} << 0 << ""
                             << "";
    QTest::newRow("absent payload") << Json(nullptr) << 0 << ""
                                    << "";
    QTest::newRow("not a map") << Json::array({Json(3), Json("x")}) << 0 << ""
                               << "";
    QTest::newRow("arguments as JSON text")
        << Json{{"name", "write_file"}, {"arguments", R"({"path":"x.py","content":"hi"})"}} << 1 << "x.py"
        << "hi";
    // Argument text that does not decode to a map still gives a card, but with no target or body.
    QTest::newRow("arguments not JSON") << Json{{"name", "write_file"}, {"arguments", "{nope"}} << 1 << ""
                                        << "";
    QTest::newRow("arguments decode to a list") << Json{{"name", "write_file"}, {"arguments", "[1,2]"}} << 1 << ""
                                                << "";
    // "path" wins over "command" as the target.
    QTest::newRow("path before command") << Json{{"name", "x"}, {"args", {{"command", "ls"}, {"path", "p"}}}} << 1
                                         << "p"
                                         << "";
    QTest::newRow("empty target is none") << Json{{"name", "x"}, {"args", {{"path", ""}}}} << 1 << ""
                                          << "";
    // A numeric target is turned into text, so 42 becomes "42".
    QTest::newRow("number target in text form") << Json{{"name", "x"}, {"args", {{"query", 42}}}} << 1 << "42"
                                                << "";
    // When "content" is not text, "patch" supplies the body.
    QTest::newRow("patch when no content")
        << Json{{"name", "apply_patch"}, {"args", {{"content", 3}, {"patch", "P"}}}} << 1 << ""
        << "P";
    QTest::newRow("function arguments") << Json{{"function", {{"name", "f"}, {"arguments", {{"url", "http://h"}}}}}}
                                        << 1 << "http://h"
                                        << "";
}

void TestRunCards::callsOfAnAction()
{
    QFETCH(Json, payload);
    QFETCH(int, cards);
    QFETCH(QString, target);
    QFETCH(QString, body);
    // The action is the second event, after a say, so each of its cards must carry event index 1.
    const QList<RunCard> out = run_cards::deriveCards({ev(LoopKind::say), ev(LoopKind::action, payload)});
    QCOMPARE(out.size(), cards);
    for (const RunCard &c : out) {
        QCOMPARE(c.index, 1);
        QVERIFY(c.ok);
        QVERIFY(!c.observation);
        QVERIFY(!c.tool.isEmpty());
    }
    // Target and body are checked only for single-card rows. An empty expected target means the
    // target must be absent, not merely empty.
    if (cards == 1) {
        QCOMPARE(out.first().target.value_or(QString()), target);
        QCOMPARE(out.first().target.has_value(), !target.isEmpty());
        QCOMPARE(out.first().body.value_or(QString()), body);
    }
}

void TestRunCards::kinds_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<Json>("args");
    QTest::addColumn<CardKind>("kind");
    // The rows expect a test runner in the command to be matched regardless of case, and through
    // either "command" or "cmd".
    QTest::newRow("upper-case pytest") << "run_shell" << Json{{"command", "PYTEST -q"}} << CardKind::test;
    QTest::newRow("cmd cargo test") << "bash" << Json{{"cmd", "cargo test --all"}} << CardKind::test;
    QTest::newRow("npm run build") << "run_shell" << Json{{"command", "npm run build"}} << CardKind::terminal;
    // "jester" merely begins with a test runner's name and stays a terminal card, so a match needs
    // the whole word.
    QTest::newRow("word goes on") << "shell" << Json{{"command", "jester"}} << CardKind::terminal;
    QTest::newRow("append_file") << "append_file" << Json::object() << CardKind::diff;
    QTest::newRow("str_replace") << "str_replace" << Json::object() << CardKind::diff;
    QTest::newRow("fetch_url") << "fetch_url" << Json::object() << CardKind::browser;
    QTest::newRow("grep") << "grep" << Json::object() << CardKind::search;
    QTest::newRow("search_files") << "search_files" << Json::object() << CardKind::search;
    // A tool that is not a shell gives a plain tool card, even when its command says "pytest".
    QTest::newRow("other") << "git_status" << Json{{"command", "pytest"}} << CardKind::tool;
}

void TestRunCards::kinds()
{
    QFETCH(QString, tool);
    QFETCH(Json, args);
    QFETCH(CardKind, kind);
    QCOMPARE(run_cards::cardKind(tool, args), kind);
}

void TestRunCards::pairing()
{
    // Two open read_file cards: the earlier takes the observation for read_file.
    QList<RunCard> cards = run_cards::deriveCards(
        {act({"read_file", "write_file", "read_file"}), observe("read_file", "first"), observe("read_file", "second")});
    // Both read_file cards are open when the first observation arrives, and the earlier one is
    // taken.
    QCOMPARE(cards.at(0).observation, QStringLiteral("first"));
    QCOMPARE(cards.at(2).observation, QStringLiteral("second"));
    QVERIFY(!cards.at(1).observation);
    // The call index is the card's position in its action's list of calls.
    QCOMPARE(cards.at(2).call, 2);

    // No tool, or a tool that no open card has: the first open card.
    cards = run_cards::deriveCards({act({"a", "b"}), observe(nullptr, "one"), observe("zzz", "two")});
    QCOMPARE(cards.at(0).observation, QStringLiteral("one"));
    QCOMPARE(cards.at(1).observation, QStringLiteral("two"));

    // After every card is paired: the last card's observation is overwritten and may fail.
    cards = run_cards::deriveCards(
        {act({"a", "b"}), observe("a", "x"), observe("b", "y"), observe("a", "ERROR: late")});
    // The third observation for a finds no open card, so it falls on the last card, b. The
    // "ERROR:" at its start marks b as failed.
    QCOMPARE(cards.at(1).observation, QStringLiteral("ERROR: late"));
    QVERIFY(!cards.at(1).ok);
    QCOMPARE(cards.at(0).observation, QStringLiteral("x"));

    // Before any card: dropped.
    QVERIFY(run_cards::deriveCards({observe("a", "lost"), ev(LoopKind::token, "t")}).isEmpty());

    // An empty observation changes nothing but closes its card.
    cards = run_cards::deriveCards({act({"a", "b"}), observe(nullptr, ""), observe(nullptr, "for b")});
    // An empty observation closes card a but leaves it without text, so the next observation with
    // no tool goes to b.
    QVERIFY(!cards.at(0).observation);
    QCOMPARE(cards.at(1).observation, QStringLiteral("for b"));

    // A payload that is no map counts as an empty one; a number observation in text form.
    cards = run_cards::deriveCards({act({"a"}), ev(LoopKind::observe, Json{{"observation", 5}})});
    // A numeric observation is stored as text.
    QCOMPARE(cards.at(0).observation, QStringLiteral("5"));
    cards = run_cards::deriveCards({act({"a"}), ev(LoopKind::observe, "text")});
    // A string payload counts as an empty map, so no text is recorded. The next observation still
    // lands on this card.
    QVERIFY(!cards.at(0).observation);
    QCOMPARE(
        run_cards::deriveCards({act({"a"}), ev(LoopKind::observe, "text"), observe(nullptr, "next")}).at(0).observation,
        QStringLiteral("next"));

    // Sub-agent events give no cards.
    QVERIFY(run_cards::deriveCards(
                {ev(LoopKind::subagent, Json{{"kind", "action"}, {"payload", Json::array({Json{{"name", "x"}}})}})})
                .isEmpty());
}

void TestRunCards::failures_data()
{
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("ok");
    // The rows expect a failure when the observation begins, after any leading blanks, with ERROR,
    // DENIED or BLOCKED in any case, followed by a colon or a blank.
    QTest::newRow("error colon") << "error: no such file" << false;
    QTest::newRow("blanks then DENIED blank") << "  DENIED by policy" << false;
    QTest::newRow("BLOCKED colon") << "BLOCKED: password" << false;
    // "Errors:" does not count, and neither does the word in the middle of the text.
    QTest::newRow("Errors colon") << "Errors: none" << true;
    QTest::newRow("OK") << "OK" << true;
    QTest::newRow("word in the middle") << "no ERROR: here" << true;
}

void TestRunCards::failures()
{
    QFETCH(QString, observation);
    QFETCH(bool, ok);
    const QList<RunCard> cards = run_cards::deriveCards(
        {act({"a"}), ev(LoopKind::observe, Json{{"observation", json::toStd(observation)}})});
    QCOMPARE(cards.at(0).ok, ok);
    QCOMPARE(cards.at(0).observation, observation);
}

void TestRunCards::diffLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines"); // sign and text run together
    // Each SEARCH line becomes "-" and each REPLACE line "+". Several hunks follow one another in
    // order.
    QTest::newRow("two hunks")
        << "<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n<<<<<<< SEARCH\nc\n=======\nd\n>>>>>>> REPLACE"
        << QStringList{"-a", "+b", "-c", "+d"};
    QTest::newRow("multi-line replace") << "<<<<<<< SEARCH\nold\n=======\nn1\nn2\nn3\n>>>>>>> REPLACE"
                                        << QStringList{"-old", "+n1", "+n2", "+n3"};
    // Text without markers is read entirely as added lines.
    QTest::newRow("no markers") << "x\ny" << QStringList{"+x", "+y"};
    // Shorter three-character markers are also recognised. An empty search section still yields a
    // single "-" line with empty text.
    QTest::newRow("empty search section") << "<<< SEARCH\n\n===\nnew\n>>> REPLACE" << QStringList{"-", "+new"};
    // A REPLACE section with no closing marker runs to the end of the text.
    QTest::newRow("replace runs to the end") << "<<<<<<< SEARCH\na\n=======\nb\nc" << QStringList{"-a", "+b", "+c"};
    // Empty text still gives one "+" line, with empty text.
    QTest::newRow("empty text") << "" << QStringList{"+"};
}

void TestRunCards::diffLines()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QStringList got;
    for (const DiffLine &l : run_cards::parseDiffLines(text))
        got << l.sign + l.text;
    QCOMPARE(got, lines);

    // A 30,000-character text is parsed on its first 24,000.
    const QList<DiffLine> big = run_cards::parseDiffLines(QString(30'000, QLatin1Char('x')));
    QCOMPARE(big.size(), 1);
    QCOMPARE(big.first().text.size(), 24'000);
}

void TestRunCards::markers_data()
{
    QTest::addColumn<LoopEvent>("event");
    QTest::addColumn<QString>("label"); // empty: no marker
    QTest::addColumn<QString>("detail");
    // The policy marker's detail is the tool, not the reason. A payload that is not a map still
    // gives the label, with an empty detail.
    QTest::newRow("policy") << ev(LoopKind::policyDenied, Json{{"reason", "r"}, {"tool", "t"}}) << "Policy blocked"
                            << "t";
    QTest::newRow("policy bare") << ev(LoopKind::policyDenied, "x") << "Policy blocked"
                                 << "";
    QTest::newRow("break-glass") << ev(LoopKind::breakglassDenied, Json{{"tool", "t"}, {"capability", "c"}})
                                 << "Break-glass refused"
                                 << "c";
    // The category names are joined with ", ", and " · " comes before "where".
    QTest::newRow("secret two categories")
        << ev(LoopKind::secretBlocked, Json{{"categories", {"aws", "gh"}}, {"where", "body"}})
        << "Secret stopped from leaving the box"
        << "aws, gh · body";
    QTest::newRow("secret count 1") << ev(LoopKind::secretBlocked, Json{{"count", 1}})
                                    << "Secret stopped from leaving the box"
                                    << "1 finding";
    // A count of 3.6 reads "3 findings", so it is rounded down. A count of 1 takes the singular. A
    // count of 0 with no categories leaves the detail empty.
    QTest::newRow("secret count 3.6") << ev(LoopKind::secretBlocked, Json{{"count", 3.6}, {"where", "w"}})
                                      << "Secret stopped from leaving the box"
                                      << "3 findings · w";
    QTest::newRow("secret neither") << ev(LoopKind::secretBlocked, Json{{"count", 0}})
                                    << "Secret stopped from leaving the box"
                                    << "";
    // A sub-agent event is read by its inner kind and payload. An inner egress refusal names its
    // tool.
    QTest::newRow("sub-agent egress") << ev(LoopKind::subagent, Json{{"name", "s"},
                                                                     {"kind", "egress_denied"},
                                                                     {"payload", {{"tool", "fetch_url"}}}})
                                      << "Egress blocked"
                                      << "fetch_url";
    QTest::newRow("sub-agent refusal without map")
        << ev(LoopKind::subagent, Json{{"kind", "policy_denied"}, {"payload", 3}}) << "Policy blocked"
        << "";
    QTest::newRow("sub-agent other") << ev(LoopKind::subagent, Json{{"kind", "action"}}) << ""
                                     << "";
    // Notice text is trimmed, and a notice that is only blanks gives no marker.
    QTest::newRow("notice") << ev(LoopKind::notice, Json{{"message", "  Heads up \n"}}) << "Heads up"
                            << "";
    QTest::newRow("notice blank") << ev(LoopKind::notice, Json{{"message", "  "}}) << ""
                                  << "";
    // These rows give the expected labels for a denied_egress map of three entries, a map with a
    // single 0.5 entry, and a list.
    QTest::newRow("sovereignty 3") << ev(LoopKind::sovereignty,
                                         Json{{"denied_egress", {{"a", 2}, {"b", 1.7}, {"c", "x"}}}})
                                   << "3 egress blocked"
                                   << "";
    QTest::newRow("sovereignty 0") << ev(LoopKind::sovereignty, Json{{"denied_egress", {{"a", 0.5}}}}) << ""
                                   << "";
    QTest::newRow("sovereignty list") << ev(LoopKind::sovereignty, Json{{"denied_egress", {1, 2}}}) << ""
                                      << "";
    QTest::newRow("say") << ev(LoopKind::say, "x") << ""
                         << "";
}

void TestRunCards::markers()
{
    QFETCH(LoopEvent, event);
    QFETCH(QString, label);
    QFETCH(QString, detail);
    // The event under test comes second, so its marker must have index 1.
    const QList<SecurityMarker> out = run_cards::securityMarkers({ev(LoopKind::say, "first"), event});
    if (label.isEmpty()) {
        QVERIFY(out.isEmpty());
        return;
    }
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().label, label);
    QCOMPARE(out.first().index, 1);
    // Notice and sovereignty markers never carry a detail. Every other marker has one, even when
    // it is empty, as in "policy bare".
    const bool detailed = event.kind != LoopKind::notice && event.kind != LoopKind::sovereignty;
    QCOMPARE(out.first().detail.has_value(), detailed);
    QCOMPARE(out.first().detail.value_or(QString()), detail);
}

void TestRunCards::foldedEqualsWholeList()
{
    // 400 seeded runs, each of 10 to 99 events (10 + seed % 90). Each event is fed to the folder
    // with its index, and the folder must match referenceCards over the whole list. A failure
    // names the seed so the run can be repeated.
    for (quint32 seed = 1; seed <= 400; ++seed) {
        RandomEvents random(seed);
        const QList<LoopEvent> events = random.run(10 + int(seed % 90));
        run_cards::CardFolder folder;
        for (qsizetype i = 0; i < events.size(); ++i)
            folder.append(events.at(i), i);
        if (folder.cards() != referenceCards(events))
            QFAIL(qPrintable(QStringLiteral("seed %1").arg(seed)));
    }
}

QTEST_GUILESS_MAIN(TestRunCards)
#include "tst_run_cards.moc"
