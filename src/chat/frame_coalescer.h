#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

// Coalesces what the view is told to at most once per frame: the chats whose run changed, and
// whether the thread should follow to its end (and whether following is turned back on).
class FrameCoalescer : public QObject {
    Q_OBJECT
public:
    explicit FrameCoalescer(QObject *parent = nullptr);

    void setFrameMs(int ms);
    void markRun(const QString &chatId);
    void requestScroll(bool force);
    // Nothing pending is told any more.
    void stop() { m_frame.stop(); }

Q_SIGNALS:
    void runChanged(const QString &chatId);
    void scrollToEndRequested(bool force);

private:
    void flush();

    QTimer m_frame;
    QSet<QString> m_dirty;
    bool m_scrollPending = false;
    bool m_scrollForce = false;
};
