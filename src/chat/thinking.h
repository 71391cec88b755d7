#pragma once

#include "core/models.h"

#include <QList>
#include <QString>

#include <optional>

// The rules of the live status of a run: the compact status beside a running turn and the footer
// of the detailed event view. Both fold the run's events one at a time.
namespace thinking {

// The end of a growing text with every run of white space made one blank and the ends trimmed,
// kept short enough that appending costs the same however long the text has grown.
class TailText {
public:
    explicit TailText(qsizetype keep = 320) : m_keep(keep) {}
    void append(QStringView piece);
    void clear();
    bool isEmpty() const { return m_kept.isEmpty(); }
    // The whole text up to `keep` characters; a longer one is "…" and its last `keep`.
    QString text() const;

private:
    qsizetype m_keep;
    QString m_kept;
    bool m_pendingBlank = false;
    bool m_cut = false;
};

// Every "_" a blank and every "." " · ": a tool name for display.
QString pretty(const QString &tool);
// The short label of an event, translated.
QString labelFor(const LoopEvent &event);
// The label with "…" after it, unless it already ends in one.
QString withEllipsis(const QString &label);
// A duration as "45s" below a minute, else minutes ":" seconds ("1:05"); halves round away from 0.
QString fmtDur(qint64 ms);
// The status clock: whole seconds at any length ("125s").
QString secondsClock(qint64 ms);
// The footer clock: "59s", then "2m 05s".
QString minutesClock(qint64 ms);
// "N step"/"N steps" translated; empty for 0.
QString stepsText(qsizetype n);
// The steps and the clock as the status and the footer show them, joined by " · ".
QString statistics(qsizetype steps, const QString &clock);

// The streamed answer after the latest phase change, as one line of at most 320 characters
// behind an optional "…"; empty once a final answer is in the list.
QString liveAnswerTail(const QList<LoopEvent> &events);

// What the compact status and the footer read from the events so far.
class StatusFolder {
public:
    void append(const LoopEvent &event);
    void clear();

    qsizetype count() const { return m_count; }
    const std::optional<LoopEvent> &last() const { return m_last; }
    // Top-level actions and sub-agent actions: the compact status's count.
    qsizetype statusSteps() const { return m_actions + m_subActions; }
    // Top-level actions only: the footer's count.
    qsizetype footerSteps() const { return m_actions; }
    QString tail() const { return m_final ? QString() : m_tail.text(); }
    // "Thinking…", or the last event's label with "…".
    QString label() const;
    // The last event's text in one line; empty while the answer streams.
    QString detail() const;

private:
    qsizetype m_count = 0;
    qsizetype m_actions = 0;
    qsizetype m_subActions = 0;
    bool m_final = false;
    TailText m_tail;
    std::optional<LoopEvent> m_last;
};

// The footer's notice after a quiet spell, from the server's model activity (none before the
// first answer of a probe).
struct FooterNotice {
    bool processing = false; // the model still works: the calm look; otherwise the stalled look
    QString text;
};
FooterNotice footerNotice(const std::optional<Json> &activity, qint64 quietMs);

// The footer's clock of activity: it goes quiet 120 s after the last new event, and a running
// client tool counts as activity. Times are milliseconds on one clock.
class FooterTicker {
public:
    static constexpr qint64 quietAfterMs = 120'000;

    // lastChangeMs: the run's last event time when known (a footer made later keeps the true
    // quiet spell), else when the footer was made.
    explicit FooterTicker(qint64 lastChangeMs) : m_lastChange(lastChangeMs) {}

    enum class Action { none, startProbes, stopProbes };
    // One tick: the event count now, and whether a client tool runs. startProbes on entering
    // the quiet state, stopProbes on leaving it.
    Action tick(qint64 nowMs, qsizetype eventCount, bool toolsRunning);
    // A change known from elsewhere (the run record's latest event); an older one is ignored.
    void noteChange(qint64 atMs) { m_lastChange = qMax(m_lastChange, atMs); }
    bool quiet() const { return m_quiet; }
    qint64 lastChange() const { return m_lastChange; }

private:
    qint64 m_lastChange;
    std::optional<qsizetype> m_count;
    bool m_quiet = false;
};

} // namespace thinking
