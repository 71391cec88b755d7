/*
 * Wraps one run's trace in either a LoopStream or a ThinkingStatus, built once from the run's live
 * services. Each refresh passes the run's events and liveness to whichever child exists, and size
 * queries go to that same child.
 */
#include "ui/chat/run_trace_child.h"

#include "chat/chat_run.h"
#include "ui/chat/live_status.h"
#include "ui/chat/loop_stream.h"

#include <QVBoxLayout>

RunTraceChild::RunTraceChild(const ChatRun *run, bool showLogs, std::function<QCoro::Task<Json>()> probeActivity,
                             QWidget *parent)
    : QWidget(parent), m_run(run)
{
    setObjectName(QStringLiteral("runTraceChild"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const LiveServices services = liveServicesOf(*run, std::move(probeActivity));
    if (showLogs) {
        m_stream = new LoopStream(services, this);
        layout->addWidget(m_stream);
    } else {
        m_status = new ThinkingStatus(services, this);
        layout->addWidget(m_status);
    }
    refresh();
}

void RunTraceChild::refresh()
{
    // With no run record, refresh leaves the child as it is.
    if (!m_run)
        return;
    // A run counts as live while its tools still run, even when live() is already false.
    const bool live = m_run->live() || m_run->toolsRunning();
    if (m_stream) {
        m_stream->setEvents(m_run->events());
        m_stream->setLive(live);
    } else if (m_status) {
        m_status->setEvents(m_run->events());
        m_status->setLive(live);
    }
    // New events can change the child's height, so the layout is told to ask for it again.
    updateGeometry();
}

int RunTraceChild::heightForWidth(int width) const
{
    if (m_stream)
        return m_stream->heightForWidth(width);
    return m_status ? m_status->heightForWidth(width) : 0;
}

QSize RunTraceChild::sizeHint() const
{
    if (m_stream)
        return m_stream->sizeHint();
    return m_status ? m_status->sizeHint() : QSize();
}
