#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

// Coalesces what the view is told to at most once per frame: that it shows another chat, the
// chats whose own fields changed, the chats whose run (or thread) changed, and whether the thread
// should follow to its end (and whether following is turned back on).
class FrameCoalescer : public QObject {
    Q_OBJECT
public:
    explicit FrameCoalescer(QObject *parent = nullptr);

    void setFrameMs(int ms);
    void markRun(const QString &chatId);
    void markChat(const QString &chatId);
    void markView();
    void requestScroll(bool force);
    // Nothing pending is told any more.
    void stop() { m_frame.stop(); }

Q_SIGNALS:
    // Told first: everything the view shows may differ.
    void viewChanged();
    void chatChanged(const QString &chatId);
    void runChanged(const QString &chatId);
    void scrollToEndRequested(bool force);

private:
    void schedule();
    void flush();

    QTimer m_frame;
    QSet<QString> m_dirty;
    QSet<QString> m_dirtyChats;
    bool m_viewPending = false;
    bool m_scrollPending = false;
    bool m_scrollForce = false;
};
