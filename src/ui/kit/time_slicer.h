#pragma once

#include <QString>
#include <QTimer>

#include <functional>

// Work done in slices, one per turn of the event loop, so that no slice holds the window for long.
// The first slice is of a given number of units; each next one doubles or halves as the last took
// under half the time budget or over it. The step does the slice (laid out, when it lays out, so
// that the time counts it) and says whether work remains; `after` is told of each slice made once
// it is timed, and what it does (a signal, a paint) is not.
class TimeSlicer {
public:
    struct Budget {
        int units;      // of the first slice
        int ms;         // each slice is sized to take about this long
        qreal maxScale; // the largest slice, in first slices; the smallest is a quarter of one
    };
    enum class Outcome {
        Idle, // nothing to do: no slice was made
        More, // a slice was made and work remains
        Last, // a slice was made and ended the work
    };
    // A slice of `units` units, `scale` times the first one.
    using Step = std::function<Outcome(qsizetype units, qreal scale)>;
    using After = std::function<void(Outcome)>;

    TimeSlicer(Budget budget, Step step, After after);
    TimeSlicer(const TimeSlicer &) = delete;
    TimeSlicer &operator=(const TimeSlicer &) = delete;

    // Slices on the next turn, of the size reached so far, or from the first size again.
    void start();
    void startAfresh();
    void stop();
    // Slices are still to come; so during the last one.
    bool active() const { return m_active; }
    void setObjectName(const QString &name) { m_timer.setObjectName(name); }

private:
    void slice();

    Budget m_budget;
    Step m_step;
    After m_after;
    qreal m_scale = 1;
    bool m_active = false;
    QTimer m_timer;
};
