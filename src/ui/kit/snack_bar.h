#pragma once

#include "core/notice.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QToolButton;

// The window's one snack bar: a short notice floating at the bottom centre of its host, above the
// anchor (the composer) when one is set and shown. Notices queue and show one at a time; the next
// comes when the current one's time is up, or when it is closed or its action taken. A flood stays
// readable: identical notices fold into one with a count, and while others wait each shows for a
// short while only. A long text is cut to a few lines; the whole of it stays in the tooltip and in
// what a screen reader is told. Escape closes the notice from anywhere in the window, unless the
// control that has the keys gives Escape a meaning of its own (a dialog, a menu, the palette).
class SnackBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxLines = 4;
    static constexpr int maxWidth = 640;
    // The least time a notice shows while others wait behind it.
    static constexpr int busyMs = 2'000;

    explicit SnackBar(QWidget *host);
    ~SnackBar() override;

    void post(Notice notice);
    // The current notice goes; the next one, if any, shows.
    void dismiss();

    // The current notice's whole text and the lines shown of it; empty when nothing shows.
    QString text() const;
    QString shownText() const;
    // How many more times the current notice was posted while it showed or waited.
    int repeats() const;
    // Notices waiting behind the current one.
    int pending() const { return int(m_queue.size()); }
    bool showing() const { return m_current.has_value(); }

    QPushButton *actionButton() const { return m_action; }
    QToolButton *closeButton() const { return m_close; }

    // The bar sits above this widget while it is shown; otherwise near the host's bottom edge.
    void setAnchor(QWidget *anchor);
    // How far the showing bar reaches up from its anchor's top edge (its height and the gap under
    // it); 0 while nothing shows or the bar floats without its anchor.
    int cover() const { return m_cover; }
    // How long a notice shows at least while others wait; tests shorten it.
    void setBusyMs(int ms) { m_busyMs = ms; }

Q_SIGNALS:
    // What cover() gives changed: whoever lies above the anchor can leave that much room.
    void coverChanged(int height);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    struct Entry {
        Notice notice;
        int repeats = 0;
    };
    void showNext();
    void present();
    void onTimeout();
    void hurry();
    void place();
    void restyle();
    void retranslate();
    void announce();
    bool engaged() const;
    void setCover(int height);
    // Escape reaches the window only when no control on its way there took it.
    void watchWindowKeys(bool on);

    QPointer<QWidget> m_host;
    QPointer<QWidget> m_anchor;
    QPointer<QWidget> m_returnFocus;
    QPointer<QWidget> m_keyWindow;
    std::optional<Entry> m_current;
    QList<Entry> m_queue;
    QTimer m_timer;
    QElapsedTimer m_shown;
    bool m_timeUp = false;
    bool m_pointed = false;
    bool m_restylePending = false;
    int m_busyMs = busyMs;
    int m_cover = 0;

    QLabel *m_text = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_action = nullptr;
    QToolButton *m_close = nullptr;
};
