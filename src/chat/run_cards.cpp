/*
 * Turns an agent run's loop events into the cards and security markers the chat shows. CardFolder
 * takes the events in order: an action event opens one card per named tool call, and an observe
 * event closes one open card and writes the observation into it. The closed card is the observed
 * tool's oldest open card, else the first entry of the open set, else the last card. deriveCards
 * replays a whole list through a fresh folder. securityMarkers separately picks out refusal,
 * secret, egress and notice events, lifting refusals wrapped in a sub-agent event. parseDiffLines
 * splits a write's body into removed and added lines.
 */
#include "chat/run_cards.h"

#include "core/text_util.h"

#include <QRegularExpression>

#include <cmath>

namespace {

const QRegularExpression &failRe()
{
    // Matches a leading ERROR, DENIED or BLOCKED in any case, followed by a colon or space:
    // "Error: no such file" fails, "an error occurred" does not.
    static const QRegularExpression re(QStringLiteral("^\\s*(ERROR|DENIED|BLOCKED)[: ]"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &testRe()
{
    // cardKind lower-cases the command first, so "NPM TEST" matches as well.
    static const QRegularExpression re(
        QStringLiteral("\\b(pytest|jest|vitest|npm test|npm run test|go test|cargo test|mocha|unittest)\\b"));
    return re;
}

// "$" of the rule means the end of the whole text only, hence \z.
const QRegularExpression &hunkRe()
{
    // Group 1 is the SEARCH text and group 2 its replacement; lazy groups keep each hunk to its
    // own markers, and a missing REPLACE marker lets the last hunk run to the end of the text.
    static const QRegularExpression re(QStringLiteral(
        "<{3,}\\s*SEARCH\\s*\\n([\\s\\S]*?)\\n?={3,}[^\\n]*\\n([\\s\\S]*?)(?:\\n?>{3,}\\s*REPLACE|\\z)"));
    return re;
}

QString callName(const Json &call)
{
    // The name is looked up in "name", then "tool", then the nested "function.name".
    for (const char *key : {"name", "tool"}) {
        if (const Json *m = json::present(call, key))
            return json::textForm(*m);
    }
    const Json *function = json::member(call, "function");
    if (function && function->is_object()) {
        if (const Json *m = json::present(*function, "name"))
            return json::textForm(*m);
    }
    return {};
}

Json callArgs(const Json &call)
{
    const Json *raw = json::present(call, "arguments");
    if (!raw)
        raw = json::present(call, "args");
    if (!raw) {
        const Json *function = json::member(call, "function");
        if (function && function->is_object())
            raw = json::present(*function, "arguments");
    }
    if (!raw)
        return Json::object();
    if (raw->is_string()) {
        // Arguments given as a JSON string are decoded; an invalid string or one that is not an
        // object gives an empty object, so callers always get an object.
        std::optional<Json> decoded = json::tryParse(QByteArray::fromStdString(raw->get_ref<const std::string &>()));
        if (decoded && decoded->is_object())
            return std::move(*decoded);
        return Json::object();
    }
    return raw->is_object() ? *raw : Json::object();
}

std::optional<QString> firstTextForm(const Json &map, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (const Json *m = json::present(map, key))
            return json::textForm(*m);
    }
    return std::nullopt;
}

const Json &asMap(const Json &payload)
{
    // A static empty object lets a reference be returned for any non-object payload.
    static const Json empty = Json::object();
    return payload.is_object() ? payload : empty;
}

// A sub-agent's refusal as the refusal itself, at the same position.
std::optional<LoopEvent> unwrapRefusal(const LoopEvent &event)
{
    if (event.kind != LoopKind::subagent)
        return std::nullopt;
    // Only the four refusal kinds are lifted; the lifted payload is the sub-agent's "payload"
    // member, or null when that is absent.
    const LoopKind inner = models::loopKindFromEvent(event.innerKind());
    if (inner != LoopKind::policyDenied && inner != LoopKind::breakglassDenied && inner != LoopKind::secretBlocked
        && inner != LoopKind::egressDenied)
        return std::nullopt;
    const Json *payload = json::member(event.payload, "payload");
    return LoopEvent{inner, payload ? *payload : Json()};
}

qint64 wholeOr0(const Json &value)
{
    if (!value.is_number())
        return 0;
    // Values that are not numbers count as zero, so they add nothing to a tally.
    return json::truncatedInt(value).value_or(0);
}

QString secretDetail(const Json &map)
{
    QString summary;
    const Json *categories = json::optList(map, "categories");
    if (categories && !categories->empty()) {
        QStringList names;
        for (const Json &c : *categories)
            names << json::textForm(c);
        summary = names.join(QStringLiteral(", "));
    } else if (const Json *count = json::member(map, "count"); count && count->is_number()) {
        const double value = count->get<double>();
        // A count below 1 gives no summary; a count of 3 gives "3 findings", 1 gives "1 finding".
        // Categories, when listed, win over the count.
        if (value >= 1) {
            const qint64 n = json::truncatedInt(*count).value_or(0);
            summary = QString::number(n) + (n == 1 ? QStringLiteral(" finding") : QStringLiteral(" findings"));
        }
    }
    const QString where = firstTextForm(map, {"where"}).value_or(QString());
    QStringList parts;
    // Joins whichever of the summary and "where" are non-empty, e.g. "api_key, token · config".
    for (const QString &part : {summary, where}) {
        if (!part.isEmpty())
            parts << part;
    }
    return parts.join(QStringLiteral(" · "));
}

} // namespace

namespace run_cards {

std::vector<Call> calls(const Json &payload)
{
    std::vector<Call> out;
    auto add = [&out](const Json &call) {
        // A non-object call still takes a slot with an empty name, so later calls keep their
        // positions; CardFolder skips nameless calls.
        if (!call.is_object()) {
            out.push_back(Call{});
            return;
        }
        out.push_back(Call{callName(call), callArgs(call)});
    };
    if (payload.is_array()) {
        out.reserve(payload.size());
        for (const Json &call : payload)
            add(call);
    } else if (!payload.is_null()) {
        add(payload);
    }
    return out;
}

CardKind cardKind(const QString &tool, const Json &args)
{
    const QString command = firstTextForm(args, {"command", "cmd"}).value_or(QString()).toLower();
    static const QStringList shells{QStringLiteral("run_shell"), QStringLiteral("execute"), QStringLiteral("bash"),
                                    QStringLiteral("shell")};
    static const QStringList writers{QStringLiteral("write_file"),  QStringLiteral("apply_patch"),
                                     QStringLiteral("edit_file"),   QStringLiteral("create_file"),
                                     QStringLiteral("str_replace"), QStringLiteral("save_file"),
                                     QStringLiteral("append_file")};
    static const QStringList fetchers{QStringLiteral("fetch_page"), QStringLiteral("browser_render"),
                                      QStringLiteral("fetch_url")};
    static const QStringList searchers{QStringLiteral("web_search"), QStringLiteral("search_files"),
                                       QStringLiteral("search"), QStringLiteral("grep")};
    if (shells.contains(tool))
        return testRe().match(command).hasMatch() ? CardKind::test : CardKind::terminal;
    if (writers.contains(tool))
        return CardKind::diff;
    if (fetchers.contains(tool))
        return CardKind::browser;
    if (searchers.contains(tool))
        return CardKind::search;
    return CardKind::tool;
}

RunCard cardFor(const Call &call, qsizetype index, qsizetype callNo)
{
    RunCard card;
    card.tool = call.name;
    // The first key present wins even when its text is empty; that empty text is then dropped,
    // leaving the card with no target.
    card.target = firstTextForm(call.args, {"path", "file_path", "command", "cmd", "query", "url", "pattern"});
    if (card.target && card.target->isEmpty())
        card.target.reset();
    for (const char *key : {"content", "patch"}) {
        // "content" is preferred over "patch".
        if (std::optional<QString> text = json::optText(call.args, key)) {
            card.body = std::move(text);
            break;
        }
    }
    card.kind = cardKind(call.name, call.args);
    card.index = index;
    card.call = callNo;
    return card;
}

Observation observationOf(const Json &payload)
{
    const Json &map = asMap(payload);
    Observation o;
    if (const Json *m = json::present(map, "observation"))
        o.text = json::textForm(*m);
    // Failure is judged from the observation text alone.
    o.failure = failRe().match(o.text).hasMatch();
    o.tool = firstTextForm(map, {"tool"});
    return o;
}

void applyObservation(RunCard &card, const Observation &observation)
{
    // An empty text keeps any earlier observation; ok is only ever set to false here, never back
    // to true.
    if (!observation.text.isEmpty())
        card.observation = observation.text;
    if (observation.failure)
        card.ok = false;
}

QList<RunCard> deriveCards(const QList<LoopEvent> &events)
{
    CardFolder folder;
    for (qsizetype i = 0; i < events.size(); ++i)
        folder.append(events.at(i), i);
    return folder.cards();
}

QList<DiffLine> parseDiffLines(const QString &text)
{
    // Only the first 24,000 units are parsed, which bounds the work on huge bodies.
    const QString source = text::headUnits(text, 24'000);
    QList<DiffLine> lines;
    auto addLines = [&lines](const QString &section, const QString &sign) {
        for (const QString &line : section.split(QLatin1Char('\n')))
            lines.append(DiffLine{sign, line});
    };
    QRegularExpressionMatchIterator it = hunkRe().globalMatch(source);
    bool any = false;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        any = true;
        addLines(m.captured(1), QStringLiteral("-"));
        addLines(m.captured(2), QStringLiteral("+"));
    }
    // A body with no SEARCH/REPLACE hunk, such as a whole new file, is shown entirely as added
    // lines.
    if (!any)
        addLines(source, QStringLiteral("+"));
    return lines;
}

std::optional<SecurityMarker> securityMarker(const LoopEvent &original, qsizetype index)
{
    const std::optional<LoopEvent> lifted = unwrapRefusal(original);
    // The lifted event supplies the kind and payload, while the marker keeps the sub-agent event's
    // own index.
    const LoopEvent &event = lifted ? *lifted : original;
    const Json &map = asMap(event.payload);
    auto marker = [index](QString label, std::optional<QString> detail) {
        return SecurityMarker{std::move(label), std::move(detail), index};
    };
    auto detailOf = [&map](std::initializer_list<const char *> keys) {
        return firstTextForm(map, keys).value_or(QString());
    };
    switch (event.kind) {
    case LoopKind::policyDenied:
        return marker(QStringLiteral("Policy blocked"), detailOf({"tool", "reason"}));
    case LoopKind::breakglassDenied:
        return marker(QStringLiteral("Break-glass refused"), detailOf({"capability", "tool", "reason"}));
    case LoopKind::secretBlocked:
        return marker(QStringLiteral("Secret stopped from leaving the box"), secretDetail(map));
    case LoopKind::egressDenied:
        return marker(QStringLiteral("Egress blocked"), detailOf({"tool", "reason"}));
    case LoopKind::notice: {
        const QString message = text::trimmed(firstTextForm(map, {"message"}).value_or(QString()));
        // A notice with a blank message gives no marker.
        if (message.isEmpty())
            return std::nullopt;
        return marker(message, std::nullopt);
    }
    case LoopKind::sovereignty: {
        const Json *denied = json::member(map, "denied_egress");
        if (!denied || !denied->is_object())
            return std::nullopt;
        qint64 total = 0;
        // Sums the denied-egress counts under every key, e.g. {"dns":2,"http":3} gives "5 egress
        // blocked"; a total of zero gives no marker.
        for (const auto &[key, value] : denied->items())
            total += wholeOr0(value);
        if (total <= 0)
            return std::nullopt;
        return marker(QString::number(total) + QStringLiteral(" egress blocked"), std::nullopt);
    }
    default:
        return std::nullopt;
    }
}

QList<SecurityMarker> securityMarkers(const QList<LoopEvent> &events)
{
    QList<SecurityMarker> markers;
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (std::optional<SecurityMarker> m = securityMarker(events.at(i), i))
            markers.append(std::move(*m));
    }
    return markers;
}

// ---- CardFolder ----

CardFolder::Change CardFolder::append(const LoopEvent &event, qsizetype index)
{
    // The change starts at the index the first new card would take, with no card observed (-1).
    Change change{m_cards.size(), -1};
    if (event.kind == LoopKind::action) {
        const std::vector<Call> found = calls(event.payload);
        for (std::size_t c = 0; c < found.size(); ++c) {
            // A nameless call gets no card but still advances c, so each card's call number is its
            // position in the event.
            if (found[c].name.isEmpty())
                continue;
            const qsizetype at = m_cards.size();
            m_cards.append(cardFor(found[c], index, qsizetype(c)));
            m_open.push_back(true);
            m_openOrder.insert(at);
            // Each tool's queue lists its cards in the order they were opened.
            m_byTool[json::toStd(found[c].name)].push_back(at);
        }
    } else if (event.kind == LoopKind::observe) {
        // An observation before any card exists is dropped.
        if (m_cards.isEmpty())
            return change;
        const Observation o = observationOf(event.payload);
        qsizetype chosen = takeOpen(o.tool);
        if (chosen < 0)
            chosen = m_cards.size() - 1;
        applyObservation(m_cards[chosen], o);
        change.observed = chosen;
    }
    return change;
}

qsizetype CardFolder::takeOpen(const std::optional<QString> &tool)
{
    qsizetype chosen = -1;
    if (tool && !tool->isEmpty()) {
        const auto it = m_byTool.find(json::toStd(*tool));
        if (it != m_byTool.end()) {
            std::deque<qsizetype> &queue = it->second;
            // Entries whose card was already closed through the fallback below are discarded here,
            // so the front is the tool's oldest card still open.
            while (!queue.empty() && !m_open[queue.front()])
                queue.pop_front();
            if (!queue.empty()) {
                chosen = queue.front();
                queue.pop_front();
            }
        }
    }
    if (chosen < 0 && !m_openOrder.empty())
        chosen = *m_openOrder.begin();
    if (chosen >= 0) {
        // Both records of openness are cleared together, so the per-tool queues and the open set
        // agree on which cards are still open.
        m_open[chosen] = false;
        m_openOrder.erase(chosen);
    }
    return chosen;
}

void CardFolder::clear()
{
    // All four are indexed by card position and must be emptied together to stay in step.
    m_cards.clear();
    m_open.clear();
    m_openOrder.clear();
    m_byTool.clear();
}

} // namespace run_cards
