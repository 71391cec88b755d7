#pragma once

#include "chat/loop_view.h"
#include "ui/chat/live_status.h"

#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <map>
#include <optional>
#include <set>

class LiveFooter;
class QVBoxLayout;

// The detailed view of one agent run: every event so far as rows under phase headings, the tool
// calls as output cards, the refusals as security markers and the answer as it streams in, closed
// by the live footer while the run is live. Events are folded as they come; the rows they touch
// are laid out again once per frame, and a row keeps what the user did with it (an opened card)
// while rows come before it.
class LoopStream : public QWidget {
    Q_OBJECT
public:
    explicit LoopStream(LiveServices services = {}, QWidget *parent = nullptr);
    ~LoopStream() override;

    // Folds what is new in the list; a list that does not extend the one folded so far (a new
    // run) is folded afresh.
    void setEvents(const QList<LoopEvent> &events);
    void append(const LoopEvent &event);
    void setLive(bool live);
    bool isLive() const { return m_live; }

    const loop_view::LoopFolder &model() const { return m_folder; }
    // Applies the folded events to the rows now instead of on the next frame.
    void flush();
    // The row widgets in order (headings are part of their rows).
    QList<QWidget *> rows() const;
    // The widget of a row, or null.
    QWidget *rowWidget(const loop_view::RowKey &key) const;
    LiveFooter *footer() const { return m_footer; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void frame();
    void apply(int drops);
    void fold(const LoopEvent &event);
    void note(const loop_view::LoopFolder::Change &change);
    void schedule();
    void reset();
    void place(QWidget *row, QWidget *before);
    void unplace(QWidget *row);
    void reap();
    QWidget *makeRow(const loop_view::RowKey &key, const loop_view::Row &row);
    void fillRow(QWidget *widget, const loop_view::Row &row);
    void restyleLater();
    void restyleAll();
    void syncFooter();

    LiveServices m_services;
    loop_view::LoopFolder m_folder;
    std::optional<LoopEvent> m_lastFolded;
    qsizetype m_actions = 0; // top-level actions: the footer's steps
    bool m_live = true;
    bool m_restyle = false;
    std::set<loop_view::RowKey> m_touched;
    std::map<loop_view::RowKey, QWidget *> m_rows;
    QList<QWidget *> m_blocks;
    QVBoxLayout *m_column = nullptr;
    LiveFooter *m_footer = nullptr;
    QTimer m_frame;
    // Rows (and emptied blocks) taken out of the column, deleted a few at a time after it.
    QList<QPointer<QWidget>> m_dropped;
    QTimer m_reap;
};
