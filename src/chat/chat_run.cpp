#include "chat/chat_run.h"

#include "core/stream.h"

#include <QTimer>

#include <chrono>

qint64 RunTimings::now() const
{
    if (nowMs)
        return nowMs();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

ChatRun::ChatRun(const RunTimings *timings) : m_timings(timings)
{
}

ChatRun::~ChatRun() = default;

bool ChatRun::holdsChat() const
{
    return loop || toolsRunning || starting || pendingApproval || submitting || queued;
}

bool ChatRun::working() const
{
    return loop || toolsRunning || starting || submitting;
}

bool ChatRun::live() const
{
    return loop || toolsRunning;
}

bool ChatRun::watchdogRunning() const
{
    return m_watchdog != nullptr;
}

void ChatRun::beat()
{
    lastBeat = m_timings->now();
    stalled = false;
}

void ChatRun::startWatchdog(std::function<bool()> pageShown, std::function<void()> onStall)
{
    beat();
    if (m_watchdog)
        return;
    m_pageShown = std::move(pageShown);
    m_onStall = std::move(onStall);
    m_watchdog = std::make_unique<QTimer>();
    m_watchdog->setInterval(m_timings->watchdogMs);
    QObject::connect(m_watchdog.get(), &QTimer::timeout, m_watchdog.get(), [this] { tick(); });
    m_watchdog->start();
}

void ChatRun::stopWatchdog()
{
    if (m_watchdog) {
        m_watchdog->stop();
        // Not deleted here: a stop may come from inside the tick's own callback.
        m_watchdog.release()->deleteLater();
    }
    m_pageShown = nullptr;
    m_onStall = nullptr;
    lastBeat.reset();
    stalled = false;
}

void ChatRun::tick()
{
    if (m_pageShown && !m_pageShown())
        return;
    if (!loop || stalled)
        return;
    if (toolsRunning) {
        // A run that executes tools is busy on this machine, never stalled.
        lastBeat = m_timings->now();
        return;
    }
    if (lastBeat && m_timings->now() - *lastBeat >= m_timings->stallMs) {
        stalled = true;
        // A copy: the callback may stop this watchdog.
        const std::function<void()> onStall = m_onStall;
        if (onStall)
            onStall();
    }
}
