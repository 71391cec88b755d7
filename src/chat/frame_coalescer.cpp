#include "chat/frame_coalescer.h"

#include <QPointer>

#include <algorithm>
#include <utility>

FrameCoalescer::FrameCoalescer(QObject *parent) : QObject(parent)
{
    m_frame.setObjectName(QStringLiteral("chatFrame"));
    m_frame.setSingleShot(true);
    connect(&m_frame, &QTimer::timeout, this, &FrameCoalescer::flush);
}

void FrameCoalescer::setFrameMs(int ms)
{
    m_frame.setInterval(std::max(0, ms));
}

void FrameCoalescer::markRun(const QString &chatId)
{
    m_dirty.insert(chatId);
    if (!m_frame.isActive())
        m_frame.start();
}

void FrameCoalescer::requestScroll(bool force)
{
    m_scrollPending = true;
    m_scrollForce = m_scrollForce || force;
    if (!m_frame.isActive())
        m_frame.start();
}

void FrameCoalescer::flush()
{
    // A listener may end the page, and this with it.
    const QPointer<FrameCoalescer> self(this);
    const QSet<QString> dirty = std::exchange(m_dirty, {});
    for (const QString &chatId : dirty) {
        Q_EMIT runChanged(chatId);
        if (!self)
            return;
    }
    if (std::exchange(m_scrollPending, false))
        Q_EMIT scrollToEndRequested(std::exchange(m_scrollForce, false));
}

#include "moc_frame_coalescer.cpp"
