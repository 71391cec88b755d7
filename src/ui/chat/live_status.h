#pragma once

#include "chat/thinking.h"
#include "core/json_util.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

// The run's own clock: its start and its last event as the run record keeps them, so that a view
// made later (after a chat switch) shows the true age and quiet spell.
struct RunClock {
    // Fixed values, for a view of no run record; a view takes its own making as the start when
    // nothing gives one.
    std::optional<qint64> startedAtMs;
    std::optional<qint64> lastEventAtMs;
    // Milliseconds since the epoch; none: the system's clock.
    std::function<qint64()> nowMs;
    // Read at every tick, before the fixed values: a view kept across the runs of one record (the
    // chat's next turn reuses it) shows each run's own start and quiet spell.
    std::function<std::optional<qint64>()> liveStartedAtMs = {};
    std::function<std::optional<qint64>()> liveLastEventAtMs = {};

    qint64 now() const;
    std::optional<qint64> startedAt() const;
    std::optional<qint64> lastEventAt() const;
};

// What the live controls ask of the page: whether a client tool of the run works now, and the
// server's model activity (none: never asked; the page hands ApiClient::modelActivity).
struct LiveServices {
    std::function<bool()> toolsRunning;
    std::function<QCoro::Task<Json>()> probeActivity;
    RunClock clock;
    int tickMs = 1'000;
    int probeMs = 15'000;
};

// The compact status of a running run: a spinner, the label of the latest event with the step
// count and a seconds clock, the latest event's text, and the tail of the answer as it streams.
// It takes no space while the run is not live.
class ThinkingStatus : public QWidget {
    Q_OBJECT
public:
    explicit ThinkingStatus(LiveServices services, QWidget *parent = nullptr);

    // Folds what is new in the list (the whole list again when it is not an extension of the last).
    void setEvents(const QList<LoopEvent> &events);
    void append(const LoopEvent &event);
    void setLive(bool live);
    bool isLive() const { return m_live; }

    QString label() const { return m_status.label(); }
    QString statistics() const;
    QString detail() const { return m_status.detail(); }
    QString tail() const { return m_status.tail(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void changed();
    void syncTimer();
    qint64 startedAt() const;

    LiveServices m_services;
    thinking::StatusFolder m_status;
    bool m_live = true;
    QString m_shownLabel, m_fadingLabel;
    QVariantAnimation *m_fade = nullptr;
    QTimer m_tick;
    QElapsedTimer m_spin;
    mutable int m_cachedWidth = -1;
    mutable int m_cachedHeight = 0;
};

// Closes the detailed event view while the run is live: a spinner, "Thinking…", the step count
// and a minutes clock, and after 120 quiet seconds a notice from the server's model activity.
class LiveFooter : public QWidget {
    Q_OBJECT
public:
    explicit LiveFooter(LiveServices services, QWidget *parent = nullptr);

    // The number of events so far and the top-level actions among them.
    void setProgress(qsizetype events, qsizetype steps);
    // One tick of the quiet clock (the timer calls it every second).
    void tick();

    QString statistics() const;
    // The notice shown after a quiet spell; none while the run is active.
    std::optional<thinking::FooterNotice> notice() const;
    bool probing() const { return m_probe.isActive(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QCoro::Task<> probeOnce(quint64 generation);
    qint64 startedAt() const;

    LiveServices m_services;
    thinking::FooterTicker m_ticker;
    qsizetype m_events = 0;
    qsizetype m_steps = 0;
    QTimer m_tick;
    QTimer m_probe;
    QTimer m_spinTimer;
    QElapsedTimer m_spin;
    std::optional<Json> m_activity;
    // Answers of probes sent before the last return to activity are dropped.
    quint64 m_generation = 0;
};

class ChatRun;

// The live services of a chat's run record: its clock and its running-tools flag, both read from
// the record while the view shows it. The record is kept for the page's life.
LiveServices liveServicesOf(const ChatRun &run, std::function<QCoro::Task<Json>()> probeActivity);
