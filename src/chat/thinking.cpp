/*
 * Implements the live status of a run. TailText keeps a whitespace-collapsed end of the streamed
 * answer. StatusFolder folds events one by one into counts, the last event and that tail, and free
 * functions turn events, durations and step counts into translated labels. For the footer,
 * footerNotice reads the server's model activity, and FooterTicker decides from repeated ticks
 * when to start and stop activity probes. liveAnswerTail runs a fresh folder over a whole event
 * list.
 */
#include "chat/thinking.h"

#include "core/i18n/strings.h"
#include "core/model_activity.h"
#include "core/text_util.h"

#include <cmath>

namespace {

const QString kEllipsis = QStringLiteral("…");

// The text of an event in one line: trimmed, every run of white space one blank.
QString oneLine(const QString &text)
{
    return text::trimmed(text.simplified());
}

} // namespace

namespace thinking {

void TailText::append(QStringView piece)
{
    for (const QChar c : piece) {
        if (c.isSpace()) {
            // A blank is owed only after kept text. Leading white space is dropped, a run of white
            // space becomes one blank even across pieces, and trailing white space is never
            // written.
            m_pendingBlank = !m_kept.isEmpty();
            continue;
        }
        if (m_pendingBlank) {
            m_kept.append(QLatin1Char(' '));
            m_pendingBlank = false;
        }
        m_kept.append(c);
    }
    // Only the end is ever shown: drop the head once it is far longer than that.
    if (m_kept.size() > 4 * m_keep + 64) {
        m_kept = text::tailUnits(m_kept, 2 * m_keep);
        // From then on text() always shows the ellipsis, since the head is gone.
        m_cut = true;
    }
}

void TailText::clear()
{
    m_kept.clear();
    m_pendingBlank = false;
    m_cut = false;
}

QString TailText::text() const
{
    // With keep 320, a 300-unit text comes back whole, and a 500-unit one as "…" and its last 320.
    if (!m_cut && m_kept.size() <= m_keep)
        return m_kept;
    return kEllipsis + text::tailUnits(m_kept, m_keep);
}

QString pretty(const QString &tool)
{
    QString out = tool;
    out.replace(QLatin1Char('_'), QLatin1Char(' '));
    // Underscores go first, so "web_search.fetch_page" becomes "web search · fetch page".
    out.replace(QLatin1Char('.'), QStringLiteral(" · "));
    return out;
}

QString labelFor(const LoopEvent &event)
{
    switch (event.kind) {
    case LoopKind::think:
        return L10nX::tr(QStringLiteral("thinking"));
    case LoopKind::subagent: {
        const QString name = event.subagentName();
        if (name.isEmpty())
            return L10nX::tr(QStringLiteral("working"));
        // A named sub-agent reads as its name, with its inner kind after a dot when it has one.
        QString label = QStringLiteral("🔹 ") + name;
        if (const QString inner = event.innerKind(); !inner.isEmpty())
            label += QStringLiteral(" · ") + inner;
        return label;
    }
    case LoopKind::say: {
        const QString text = text::trimmed(event.text());
        if (text.isEmpty())
            return L10nX::tr(QStringLiteral("working"));
        // Said text over 120 units is cut to its first 120 plus "…", and withEllipsis then adds no
        // second one.
        return text.size() > 120 ? text::headUnits(text, 120) + kEllipsis : text;
    }
    case LoopKind::action: {
        const std::optional<QString> tool = event.toolName();
        if (!tool)
            return L10nX::tr(QStringLiteral("using_a_tool"));
        return L10nX::tr(QStringLiteral("using_tool")) + QLatin1Char(' ') + pretty(*tool);
    }
    case LoopKind::observe:
        return L10nX::tr(QStringLiteral("reading_result"));
    case LoopKind::recall:
        return L10nX::tr(QStringLiteral("recalling_memory"));
    case LoopKind::critique:
        return L10nX::tr(QStringLiteral("reviewing_answer"));
    case LoopKind::policyDenied:
        return L10nX::tr(QStringLiteral("policy_check"));
    case LoopKind::breakglassDenied:
        return L10nX::tr(QStringLiteral("breakglass_refused"));
    case LoopKind::secretBlocked:
        return L10nX::tr(QStringLiteral("secret_blocked"));
    case LoopKind::egressDenied:
        return L10nX::tr(QStringLiteral("egress_blocked"));
    case LoopKind::approvalRequired:
        return L10nX::tr(QStringLiteral("waiting_for_approval"));
    case LoopKind::notice:
        return L10nX::tr(QStringLiteral("notice"));
    case LoopKind::mentor:
        return L10nX::tr(QStringLiteral("consulting_mentor"));
    case LoopKind::finalAnswer:
        return L10nX::tr(QStringLiteral("done"));
    case LoopKind::error:
        return L10nX::tr(QStringLiteral("error"));
    case LoopKind::token:
    case LoopKind::phase:
    case LoopKind::sovereignty:
    case LoopKind::message:
        // Token, phase, sovereignty and message events have no label of their own and read as
        // working.
        break;
    }
    return L10nX::tr(QStringLiteral("working"));
}

QString withEllipsis(const QString &label)
{
    return label.endsWith(kEllipsis) ? label : label + kEllipsis;
}

QString fmtDur(qint64 ms)
{
    // llround rounds halves away from zero: 59500 ms gives 60 s and so "1:00", while 1499 ms gives
    // "1s".
    const qint64 seconds = qint64(std::llround(double(ms) / 1000.0));
    if (seconds < 60)
        return QString::number(seconds) + QLatin1Char('s');
    return QString::number(seconds / 60) + QLatin1Char(':')
           + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString secondsClock(qint64 ms)
{
    // Negative times clamp to 0 and seconds truncate, so 1999 ms is "1s".
    return QString::number(qMax<qint64>(0, ms) / 1000) + QLatin1Char('s');
}

QString minutesClock(qint64 ms)
{
    const qint64 seconds = qMax<qint64>(0, ms) / 1000;
    if (seconds < 60)
        return QString::number(seconds) + QLatin1Char('s');
    // 60000 ms gives "1m 00s"; the seconds are always two digits.
    return QString::number(seconds / 60) + QStringLiteral("m ")
           + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0')) + QLatin1Char('s');
}

QString stepsText(qsizetype n)
{
    // Negative counts also give empty, so statistics shows only the clock.
    if (n <= 0)
        return {};
    return QString::number(n) + QLatin1Char(' ')
           + L10nX::tr(n == 1 ? QStringLiteral("step_one") : QStringLiteral("step_other"));
}

QString statistics(qsizetype steps, const QString &clock)
{
    const QString stepPart = stepsText(steps);
    // Without steps only the clock shows: 0 steps and "12s" give "12s", and 3 steps give "3 steps
    // · 12s".
    return stepPart.isEmpty() ? clock : stepPart + QStringLiteral(" · ") + clock;
}

QString liveAnswerTail(const QList<LoopEvent> &events)
{
    StatusFolder folder;
    for (const LoopEvent &e : events)
        folder.append(e);
    return folder.tail();
}

// ---- StatusFolder ----

void StatusFolder::append(const LoopEvent &event)
{
    // Every event counts here, tokens included.
    ++m_count;
    switch (event.kind) {
    case LoopKind::action:
        ++m_actions;
        break;
    case LoopKind::subagent:
        // Sub-agent events count as steps only when their inner kind is action.
        if (event.innerKind() == QLatin1String("action"))
            ++m_subActions;
        break;
    case LoopKind::finalAnswer:
        // After a final answer tail() stays empty until clear, even if more tokens arrive.
        m_final = true;
        break;
    case LoopKind::phase:
        // A phase change starts a fresh tail, so the tail holds only the answer since the latest
        // phase.
        m_tail.clear();
        break;
    case LoopKind::token:
        if (const QString piece = event.text(); !piece.isEmpty())
            m_tail.append(piece);
        break;
    default:
        break;
    }
    m_last = event;
}

void StatusFolder::clear()
{
    *this = StatusFolder();
}

QString StatusFolder::label() const
{
    return withEllipsis(m_last ? labelFor(*m_last) : L10nX::tr(QStringLiteral("thinking")));
}

QString StatusFolder::detail() const
{
    if (!m_last)
        return {};
    // While a token or phase is last and the tail has text, detail stays empty so the answer does
    // not show twice. A phase with nothing streamed yet shows its own text.
    const bool streaming = m_last->kind == LoopKind::token || m_last->kind == LoopKind::phase;
    if (streaming && !tail().isEmpty())
        return {};
    return oneLine(m_last->text());
}

// ---- footer ----

FooterNotice footerNotice(const std::optional<Json> &activity, qint64 quietMs)
{
    // A missing activity is read as an empty Json.
    const model_activity::ActivityView view = model_activity::activityView(activity ? *activity : Json());
    if (view.processing) {
        // A shared (unattributed) activity is checked first, then a missing prompt size. Otherwise
        // the prompt size shows in thousands.
        if (view.unattributed)
            return {true, L10nX::tr(QStringLiteral("think_working_shared"))};
        if (!view.promptTokens)
            return {true, L10nX::tr(QStringLiteral("think_working_no_events"))};
        // 12500 prompt tokens round to 13.
        const qint64 thousands = qint64(std::llround(double(*view.promptTokens) / 1000.0));
        return {true, L10nX::tr(QStringLiteral("think_working_long_prompt"),
                                strings::isolated({{QStringLiteral("n"), QString::number(thousands)}}))};
    }
    // Whole minutes of the quiet spell, floored: 179999 ms reads as 2.
    const qint64 minutes = qMax<qint64>(0, quietMs) / 60'000;
    return {false, L10nX::tr(QStringLiteral("think_no_activity"),
                             strings::isolated({{QStringLiteral("n"), QString::number(minutes)}}))};
}

FooterTicker::Action FooterTicker::tick(qint64 nowMs, qsizetype eventCount, bool toolsRunning)
{
    // The first tick only records the count, so events already present when the footer was made
    // are not a change.
    if (!m_count)
        m_count = eventCount;
    else if (*m_count != eventCount) {
        m_count = eventCount;
        m_lastChange = nowMs;
    }
    // A running tool moves the last change to now on every tick, so quiet never begins while it
    // runs.
    if (toolsRunning)
        m_lastChange = nowMs;
    // With the last change at 0, a tick at 119999 stays active, and one at 120000 with no new
    // events enters quiet and returns startProbes. Later quiet ticks return none, and the first
    // active tick after that returns stopProbes.
    if (nowMs - m_lastChange < quietAfterMs) {
        const bool wasQuiet = m_quiet;
        m_quiet = false;
        return wasQuiet ? Action::stopProbes : Action::none;
    }
    if (m_quiet)
        return Action::none;
    m_quiet = true;
    return Action::startProbes;
}

} // namespace thinking
