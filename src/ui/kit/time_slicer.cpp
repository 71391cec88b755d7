#include "ui/kit/time_slicer.h"

#include <QElapsedTimer>

#include <algorithm>
#include <utility>

TimeSlicer::TimeSlicer(Budget budget, Step step, After after)
    : m_budget(budget), m_step(std::move(step)), m_after(std::move(after))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(0);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { slice(); });
}

void TimeSlicer::start()
{
    m_active = true;
    m_timer.start();
}

void TimeSlicer::startAfresh()
{
    m_scale = 1;
    start();
}

void TimeSlicer::stop()
{
    m_timer.stop();
    m_active = false;
}

void TimeSlicer::slice()
{
    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = m_step(qsizetype(m_budget.units * m_scale), m_scale);
    if (outcome == Outcome::Idle) {
        stop();
        return;
    }
    const qint64 ms = clock.elapsed();
    if (ms < m_budget.ms / 2)
        m_scale = std::min<qreal>(m_scale * 2, m_budget.maxScale);
    else if (ms > m_budget.ms)
        m_scale = std::max<qreal>(m_scale / 2, 0.25);
    // Settled before `after` is told, so that it may start or stop the slices again; a stop or a
    // start during the step stands.
    if (outcome == Outcome::More && m_active)
        m_timer.start();
    else if (!m_timer.isActive())
        m_active = false;
    m_after(outcome);
}
