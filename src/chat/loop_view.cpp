/*
 * Folds a run's loop events one at a time into keyed display rows, reporting for each event which
 * keys were added, changed or removed. LoopFolder keeps state across events: the live answer being
 * streamed, the sub-agent lanes, the thoughts already seen, the run cards and whether the final
 * answer came. Row keys carry the index of the event that opened them, so a row keeps its place
 * while later events update it. buildItems refolds a whole list; extendsFolded tells whether a
 * list still begins with what was folded.
 */
#include "chat/loop_view.h"

#include "core/text_util.h"

namespace {

using loop_view::Row;
using loop_view::RowKey;
using loop_view::RowType;

const Json &asMap(const Json &payload)
{
    static const Json empty = Json::object();
    // A non-object payload reads as a shared empty object, so every member lookup on it finds
    // nothing.
    return payload.is_object() ? payload : empty;
}

QString presentText(const Json &map, const char *key, const QString &fallback)
{
    const Json *m = json::present(map, key);
    // The fallback is used only when json::present finds nothing for the key.
    return m ? json::textForm(*m) : fallback;
}

// Every run of white space one blank, the ends kept.
QString collapseRuns(const QString &text)
{
    // Example: "  a \n b " becomes " a b ": a run turns into one blank once the next character or
    // the end is reached.
    QString out;
    out.reserve(text.size());
    bool blank = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            blank = true;
            continue;
        }
        if (blank)
            out.append(QLatin1Char(' '));
        blank = false;
        out.append(c);
    }
    if (blank)
        out.append(QLatin1Char(' '));
    return out;
}

bool isWholeNumber(const Json &value)
{
    if (value.is_number_integer())
        return true;
    if (!value.is_number_float())
        return false;
    const double d = value.get<double>();
    // Example: 3 and 3.0 count; 3.5, NaN and infinity do not.
    return std::isfinite(d) && d == std::trunc(d);
}

Row row(RowType type, LoopPhase phase)
{
    Row r;
    r.type = type;
    r.phase = phase;
    return r;
}

} // namespace

namespace loop_view {

QString phaseKey(LoopPhase phase)
{
    return QStringLiteral("phase_") + QString(enum_names::name(phase));
}

QList<Item> LoopFolder::items() const
{
    QList<Item> out;
    out.reserve(qsizetype(m_rows.size()));
    for (const auto &[key, row] : m_rows)
        out.append(Item{key, row});
    return out;
}

// Resets every field, the rows, lanes, seen thoughts, cards and event count included.
void LoopFolder::clear()
{
    *this = LoopFolder();
}

void LoopFolder::put(const RowKey &key, Row row, Change &change)
{
    // A new key is reported as added, an existing one as changed, even if the row is unchanged.
    auto [it, inserted] = m_rows.insert_or_assign(key, std::move(row));
    (inserted ? change.added : change.changed).push_back(key);
}

void LoopFolder::drop(const RowKey &key, Change &change)
{
    if (m_rows.erase(key))
        change.removed.push_back(key);
}

void LoopFolder::flushAnswer()
{
    // The next answer token then opens a new live-answer row at its own index.
    m_buffer.clear();
    m_answerStart.reset();
    m_answerShown = false;
}

QString LoopFolder::laneLine(const Lane &lane)
{
    const QString text = lane.text.text();
    return text.isEmpty() ? QString() : QStringLiteral("🔹 ") + lane.name + QStringLiteral(" · ") + text;
}

void LoopFolder::subagent(const LoopEvent &event, qsizetype i, Change &change)
{
    const Json &map = asMap(event.payload);
    const QString name = json::optText(map, "name").value_or(QString());
    const QString display = name.isEmpty() ? QStringLiteral("sub-agent") : name;
    const QString inner = json::optText(map, "kind").value_or(QString());
    QString laneKey = display;
    // A whole-number "call" gives each call of one sub-agent its own lane, e.g. "search#2"; a
    // fractional call adds no suffix.
    if (const Json *call = json::member(map, "call"); call && isWholeNumber(*call))
        laneKey += QLatin1Char('#') + QString::number(json::truncatedInt(*call).value_or(0));
    // An event without a kind changes nothing, not even an open lane.
    if (inner.isEmpty())
        return;
    const Json *payload = json::member(map, "payload");
    if (inner == QLatin1String("token")) {
        QString piece;
        if (payload && payload->is_string())
            piece = json::toQString(payload->get_ref<const std::string &>());
        else if (payload)
            piece = json::optText(*payload, "text").value_or(QString());
        if (piece.isEmpty())
            return;
        auto it = m_lanes.find(laneKey);
        if (it == m_lanes.end()) {
            // The lane keeps the index of its first token, so its row stays in place while text
            // grows.
            it = m_lanes.insert(laneKey, Lane{i, display, thinking::TailText(160)});
        }
        it->text.append(piece);
        const QString line = laneLine(*it);
        if (line.isEmpty())
            return;
        Row r = row(RowType::subagent, LoopPhase::working);
        r.text = line;
        put(RowKey{it->index, RowKey::lane, 0}, std::move(r), change);
        return;
    }
    // Any other kind closes the lane: its row is dropped and the next token opens a new lane at a
    // later index.
    if (const auto it = m_lanes.constFind(laneKey); it != m_lanes.constEnd()) {
        drop(RowKey{it->index, RowKey::lane, 0}, change);
        m_lanes.erase(it);
    }
    QString detail;
    if (inner == QLatin1String("action") && payload && payload->is_array()) {
        QStringList names;
        for (const Json &entry : *payload)
            names << json::optText(entry, "name").value_or(QStringLiteral("tool"));
        detail = names.join(QStringLiteral(", "));
    } else if (inner == QLatin1String("observe") && payload && payload->is_object()
               && json::optText(*payload, "tool")) {
        detail = QStringLiteral("↳ ") + *json::optText(*payload, "tool");
    } else if (payload && payload->is_string()) {
        detail = json::toQString(payload->get_ref<const std::string &>());
    }
    QString line = QStringLiteral("🔹 ") + display + QStringLiteral(" · ") + inner;
    if (!detail.isEmpty())
        line += QStringLiteral(": ") + collapseRuns(detail);
    // Over 140 units, the line is cut to 140 and ends in an ellipsis.
    if (line.size() > 140)
        line = text::headUnits(line, 140) + QStringLiteral("…");
    Row r = row(RowType::subagent, LoopPhase::working);
    r.text = line;
    put(RowKey{i, RowKey::eventRow, 0}, std::move(r), change);
}

LoopFolder::Change LoopFolder::append(const LoopEvent &event)
{
    // Every event takes an index, even one that adds no row.
    const qsizetype i = m_count++;
    Change change;
    const Json &map = asMap(event.payload);
    const RowKey here{i, RowKey::eventRow, 0};
    switch (event.kind) {
    case LoopKind::think: {
        const QString text = text::trimmed(event.text());
        // Thoughts are deduplicated across the run by their white-space-collapsed, lowercased
        // text.
        const QString key = text.simplified().toLower();
        if (text.isEmpty() || m_thoughts.contains(key))
            break;
        m_thoughts.insert(key);
        Row r = row(RowType::thought, LoopPhase::reasoning);
        r.text = text::headUnits(text, 4'000);
        // Only a positive duration is kept, truncated to whole milliseconds.
        if (const Json *ms = json::member(map, "ms"); ms && ms->is_number()) {
            if (const std::optional<qint64> whole = json::truncatedInt(*ms); whole && *whole > 0)
                r.thoughtMs = *whole;
        }
        put(here, std::move(r), change);
        break;
    }
    case LoopKind::token: {
        // Tokens after the final answer are ignored.
        if (m_final)
            break;
        const QString piece = event.text();
        if (!m_answerStart)
            m_answerStart = i;
        const RowKey key{*m_answerStart, RowKey::liveAnswer, 0};
        // Once shown, each token appends to the row and reports it as changed.
        if (m_answerShown) {
            m_rows[key].text.append(piece);
            change.changed.push_back(key);
            break;
        }
        m_buffer.append(piece);
        // White space alone stays buffered, so a blank lead-in opens no row; the first token with
        // content brings it along.
        if (text::trimmed(m_buffer).isEmpty())
            break;
        Row r = row(RowType::liveAnswer, m_answerPhase);
        r.text = std::move(m_buffer);
        m_buffer = QString();
        m_answerShown = true;
        m_answerRows.push_back(key);
        put(key, std::move(r), change);
        break;
    }
    case LoopKind::phase: {
        // A phase ends the answer segment, so later tokens start a new row under the new phase.
        flushAnswer();
        const QString name = event.payload.is_string() ? json::toQString(event.payload.get_ref<const std::string &>())
                                                       : json::optText(map, "name").value_or(QString());
        // Only "image_description" is told apart; any other name, or none, means answer.
        m_answerPhase = name == QLatin1String("image_description") ? LoopPhase::imageDescription : LoopPhase::answer;
        break;
    }
    case LoopKind::finalAnswer:
        m_final = true;
        for (const RowKey &key : m_answerRows)
            drop(key, change);
        m_answerRows.clear();
        flushAnswer();
        break;
    case LoopKind::subagent:
        subagent(event, i, change);
        break;
    case LoopKind::say: {
        const QString text = text::trimmed(event.text());
        if (text.isEmpty())
            break;
        Row r = row(RowType::say, LoopPhase::working);
        r.text = text::headUnits(text, 600);
        put(here, std::move(r), change);
        break;
    }
    case LoopKind::recall: {
        qint64 n = 0;
        // An array payload counts its entries, otherwise the "count" member; zero or less adds no
        // row.
        if (event.payload.is_array())
            n = qint64(event.payload.size());
        else if (const Json *count = json::member(map, "count"); count && count->is_number())
            n = json::truncatedInt(*count).value_or(0);
        if (n <= 0)
            break;
        Row r = row(RowType::recall, LoopPhase::recall);
        r.count = n;
        put(here, std::move(r), change);
        break;
    }
    case LoopKind::critique: {
        // Added even when the critique text is empty.
        Row r = row(RowType::review, LoopPhase::review);
        r.text = text::headUnits(text::trimmed(event.text()), 300);
        put(here, std::move(r), change);
        break;
    }
    case LoopKind::mentor: {
        Row r = row(RowType::mentor, LoopPhase::review);
        r.consulting = json::optText(map, "status") == QStringLiteral("consulting");
        r.model = presentText(map, "model", QStringLiteral("cloud"));
        r.caseText = presentText(map, "case", QString());
        r.confidence = presentText(map, "confidence", QStringLiteral("?"));
        put(here, std::move(r), change);
        break;
    }
    case LoopKind::error: {
        QString message;
        if (event.payload.is_string())
            message = json::toQString(event.payload.get_ref<const std::string &>());
        else if (event.payload.is_object())
            message = presentText(map, "error", QString());
        Row r = row(RowType::error, LoopPhase::working);
        // A message of only white space leaves the text empty, but the error row is still added.
        r.text = text::trimmed(message).isEmpty() ? QString() : text::headUnits(message, 300);
        r.errorId = event.errorId();
        put(here, std::move(r), change);
        break;
    }
    case LoopKind::action: {
        const run_cards::CardFolder::Change c = m_cards.append(event, i);
        // Each card from firstNew on gets a row keyed by this event's index and the card's call.
        for (qsizetype n = c.firstNew; n < m_cards.cards().size(); ++n) {
            const RunCard &card = m_cards.cards().at(n);
            Row r = row(RowType::card, LoopPhase::working);
            r.card = n;
            put(RowKey{i, RowKey::card, card.call}, std::move(r), change);
        }
        break;
    }
    case LoopKind::observe: {
        const run_cards::CardFolder::Change c = m_cards.append(event, i);
        if (c.observed >= 0) {
            const RunCard &card = m_cards.cards().at(c.observed);
            // An observation adds no row; it marks the observed card's row as changed.
            change.changed.push_back(RowKey{card.index, RowKey::card, card.call});
        }
        break;
    }
    default:
        break;
    }
    // Any event kind may also carry a security marker, kept in its own slot beside the event's
    // other row.
    if (std::optional<SecurityMarker> marker = run_cards::securityMarker(event, i)) {
        Row r = row(RowType::marker, LoopPhase::security);
        r.marker = std::move(*marker);
        put(RowKey{i, RowKey::marker, 0}, std::move(r), change);
    }
    return change;
}

bool extendsFolded(const QList<LoopEvent> &events, qsizetype folded, const std::optional<LoopEvent> &last)
{
    // Example: with 3 folded and 5 given, it holds when the third event equals the last folded
    // one; earlier events are not compared.
    if (events.size() < folded)
        return false;
    return folded == 0 || (last && events.at(folded - 1) == *last);
}

QList<Item> buildItems(const QList<LoopEvent> &events)
{
    // A fresh folder each call, so the whole list is folded again.
    LoopFolder folder;
    for (const LoopEvent &e : events)
        folder.append(e);
    return folder.items();
}

QList<bool> headings(const QList<Item> &items)
{
    QList<bool> out;
    out.reserve(items.size());
    for (qsizetype n = 0; n < items.size(); ++n)
        out.append(n == 0 || items.at(n).row.phase != items.at(n - 1).row.phase);
    return out;
}

} // namespace loop_view
