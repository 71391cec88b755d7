/*
 * Collects marks in sets and flags and tells them in one flush when the single-shot timer fires,
 * so a chat marked twice in a frame is told once.
 */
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

void FrameCoalescer::schedule()
{
    // A running timer is not restarted, so the frame's first mark sets when the flush comes.
    if (!m_frame.isActive())
        m_frame.start();
}

void FrameCoalescer::markRun(const QString &chatId)
{
    m_dirty.insert(chatId);
    schedule();
}

void FrameCoalescer::markChat(const QString &chatId)
{
    m_dirtyChats.insert(chatId);
    schedule();
}

void FrameCoalescer::markView()
{
    m_viewPending = true;
    schedule();
}

void FrameCoalescer::requestScroll(bool force)
{
    m_scrollPending = true;
    // One forcing request makes the whole frame's scroll force.
    m_scrollForce = m_scrollForce || force;
    schedule();
}

void FrameCoalescer::flush()
{
    // A listener may end the page, and this with it.
    const QPointer<FrameCoalescer> self(this);
    if (std::exchange(m_viewPending, false)) {
        Q_EMIT viewChanged();
        if (!self)
            return;
    }
    // Emptied before the signals go out, so marks a listener makes restart the timer for the next
    // frame.
    const QSet<QString> chats = std::exchange(m_dirtyChats, {});
    for (const QString &chatId : chats) {
        Q_EMIT chatChanged(chatId);
        if (!self)
            return;
    }
    const QSet<QString> dirty = std::exchange(m_dirty, {});
    for (const QString &chatId : dirty) {
        Q_EMIT runChanged(chatId);
        if (!self)
            return;
    }
    // The scroll goes last, after the view has heard every change.
    if (std::exchange(m_scrollPending, false))
        Q_EMIT scrollToEndRequested(std::exchange(m_scrollForce, false));
}

#include "moc_frame_coalescer.cpp"
